// Internal to the template engine: the parsed template (a tree of nodes),
// the registered functions and the context record, shared by the parser
// (tpl/parse.cc), the renderer (tpl/render.cc) and the record (tpl/tpl.cc).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tpl/context_internal.h"
#include "tpl/tpl.h"

namespace kel_tpl {

// What a function's result is to the parser: text to escape for its place,
// text escaped by the function, HTML markup for element text, or a JSON
// text that holds no "<", ">" nor "&" (an expression in script code, text
// to escape anywhere else).
enum class FuncKind : uint8_t { Plain, Escaping, Markup, Json };

// The same rules as a registered function's, appending the result for
// text to out instead of allocating it (may throw std::bad_alloc).
using Appender = void (*)(std::string &out, std::string_view text);

// The same rules again, written into a buffer of escape_room bytes (see
// util/kels_internal.h); returns the bytes written.
using Writer = size_t (*)(char *dst, std::string_view text);

// A registration. Records never change once made: a parsed node keeps the
// record it was parsed with, and a later registration of the same name
// adds a new record. The library's own escapes come with an appender,
// which the renderer uses instead of fn, and a writer, with which it
// escapes a short value straight into the page.
struct Func {
  std::string name;
  TPL_STRFUNC fn;
  FuncKind kind;
  Appender append = nullptr;
  Writer write = nullptr;
};

// The names a loop child offers beside its own value and its children.
enum class Special : uint8_t { None, Name, Index, First, Last };

// A path or a quoted literal, resolved when parsed: a path whose first part
// names a loop starts from that loop's current child.
struct Operand {
  bool literal = false;
  std::string text;  // the literal's value, or the path as written
  int loop = -1;     // depth of the loop whose child the path starts from, -1: the tree
  std::string rest;  // the path below the loop child, or the whole path from the tree
  bool one_name = false;  // rest is a single name, without a "."
  Special special = Special::None;
};

enum class CondOp : uint8_t { Truth, Equal, NotEqual };

struct Cond {
  int line = 0;
  bool negate = false;
  CondOp op = CondOp::Truth;
  Operand left, right;
};

enum class Kind : uint8_t { Text, Var, If, Each, Escape, Include, Comment };

struct Node {
  Kind kind = Kind::Text;
  int line = 0;
  // Text: the bytes to copy. Comment: its text. Escape: the function's
  // name. Include: the name as written. Each: the loop name.
  std::string text;
  Operand value;                  // Var: what is inserted; Each: what is iterated
  std::vector<const Func *> pipe; // Var
  bool raw = false;               // Var: "| raw" ends the pipe
  Esc esc = Esc::None;            // Var: the escaping after the pipe
  // Var: how a page rendered whole writes the value straight into itself
  // (plan_writes), or both null when it takes the pipe.
  Writer write_first = nullptr;
  Writer write_then = nullptr;
  const Func *region = nullptr;   // Var: the enclosing region's function, the
                                  // last step of the pipe, or null
  int loop = 0;                   // Each: its depth among the loops
  std::vector<Cond> conds;        // If: the #if condition, then each #elif
  std::vector<std::vector<Node>> bodies;  // If: one per condition; others: one
  std::vector<Node> else_body;    // If, Each
  bool has_else = false;
  int else_line = 0;
};

}  // namespace kel_tpl

namespace kel_tpl {

// A file a template was parsed from, as it was when read: a cache of
// parsed templates compares it with the file as it is now.
struct FileStamp {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime = {};
  off_t size = 0;
};

}  // namespace kel_tpl

struct kel_tpl_parse {
  HDF *hdf = nullptr;
  bool escaping = true;
  kel_tpl::Page page = kel_tpl::Page::Html;  // what the templates parsed are
  std::vector<std::unique_ptr<kel_tpl::Func>> funcs;  // in registration order
  std::vector<kel_tpl::Node> nodes;
  std::vector<kel_tpl::FileStamp> files;  // every file read, includes too
};

namespace kel_tpl {

// The latest registration of name, or null.
const Func *find_func(const TPLPARSE *tpl, std::string_view name);

// Registers fn under name as a function of kind (what tpl_register_strfunc
// and its siblings do), with append, when not null, as the form that the
// renderer calls instead. KERR_ASSERT for a null context, a null or empty
// name, the name "raw" or a null fn; KERR_NOMEM.
KELERR *register_func(TPLPARSE *tpl, const char *name, TPL_STRFUNC fn, FuncKind kind,
                      Appender append, Writer write = nullptr);

// Sets the writers of the Var node n from its pipe and escaping: a value
// that one of the library's escapes takes care of, in the pipe or as the
// escaping of its place, can be escaped straight into a page.
void plan_writes(Node &n);

// tpl_render into str: each piece is appended as string_append would
// append it, without a callback per piece. Errors of a string function and
// of the string's growth stop the rendering and are passed on.
KELERR *render_to_string(TPLPARSE *tpl, STRING *str);

}  // namespace kel_tpl
