// The template engine: a parser that turns a template file into a tree of
// nodes, a renderer that walks that tree once against an HDF tree, and a
// dump of the parsed tree. The language is documented in docs/templates.md.
#include "tpl/tpl.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "util/kalloc.h"
#include "util/kstring.h"

#define KERR_SOURCE "tpl/tpl"

namespace {

struct Func {
  std::string name;
  TPL_STRFUNC fn;
  bool esc;
};

enum class Kind { Text, Var, If, Each, Escape, Comment };

struct Node {
  Kind kind = Kind::Text;
  int line = 0;
  // Text: the bytes to copy. Var: the path or the literal. If: the path.
  // Each: the path iterated. Comment: the comment text.
  std::string text;
  bool literal = false;           // Var: text is a quoted literal
  std::vector<int> pipe;          // Var: indexes into the function table
  std::string var;                // Each: the loop variable
  int esc = -1;                   // Escape: index of the escaping function
  std::vector<Node> body;         // If (then part), Each, Escape
  std::vector<Node> else_body;    // If
  bool has_else = false;
  int else_line = 0;
};

struct FreeDeleter {
  void operator()(char *p) const { free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;

}  // namespace

struct kel_tpl_parse {
  HDF *hdf = nullptr;
  std::vector<Func> funcs;
  std::vector<Node> nodes;
};

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

int find_func(const TPLPARSE *tpl, std::string_view name) {
  for (size_t i = 0; i < tpl->funcs.size(); i++)
    if (tpl->funcs[i].name == name) return static_cast<int>(i);
  return -1;
}

KELERR *register_func(TPLPARSE *tpl, const char *name, TPL_STRFUNC fn,
                      bool esc) {
  if (tpl == nullptr || name == nullptr || *name == '\0' || fn == nullptr)
    return KERR_RAISE(KERR_ASSERT, "Invalid string function registration");
  try {
    int i = find_func(tpl, name);
    if (i >= 0) {
      tpl->funcs[i].fn = fn;
      tpl->funcs[i].esc = esc;
    } else {
      tpl->funcs.push_back(Func{name, fn, esc});
    }
  } catch (const std::bad_alloc &) {
    return KERR_RAISE(KERR_NOMEM, "Unable to register string function %s",
                      name);
  }
  return nullptr;
}

// A path names a node of the tree ("Page.Title") or, when its first part
// is a loop variable, a node below the current child of that loop.
bool valid_path(std::string_view p) {
  if (p.empty() || p.front() == '.' || p.back() == '.') return false;
  for (size_t i = 0; i < p.size(); i++) {
    char c = p[i];
    if (is_space(c) || c == '|' || c == '"' || c == '{' || c == '}')
      return false;
    if (c == '.' && i + 1 < p.size() && p[i + 1] == '.') return false;
  }
  return p.front() != '#' && p.front() != '/' && p.front() != '!';
}

bool valid_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          (c >= '0' && c <= '9')))
      return false;
  return true;
}

constexpr size_t kMaxDepth = 200;

class Parser {
 public:
  Parser(TPLPARSE *tpl, const char *path, std::string_view src)
      : tpl_(tpl), path_(path), src_(src) {}

  // Parses the whole source into out. Returns null or the error.
  KELERR *run(std::vector<Node> &out);

 private:
  struct Open {
    Node node;
    bool in_else = false;
  };

  KELERR *fail(int line, const char *fmt, ...)
      __attribute__((format(printf, 3, 4)));
  KELERR *tag(std::string_view inner, int line);
  KELERR *expression(std::string_view s, int line, Node &node);
  std::vector<Node> &current();
  void add(Node &&n);

  TPLPARSE *tpl_;
  const char *path_;
  std::string_view src_;
  std::vector<Node> *root_ = nullptr;
  std::vector<Open> stack_;
};

KELERR *Parser::fail(int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *msg = vsprintf_alloc(fmt, ap);
  va_end(ap);
  KELERR *err = kerr_raisef("tpl_parse_file", KERR_SOURCE, __LINE__,
                            KERR_PARSE, "%s:%d: %s", path_, line,
                            msg ? msg : "syntax error");
  free(msg);
  return err;
}

std::vector<Node> &Parser::current() {
  if (stack_.empty()) return *root_;
  Open &o = stack_.back();
  return o.in_else ? o.node.else_body : o.node.body;
}

void Parser::add(Node &&n) {
  std::vector<Node> &cur = current();
  if (n.kind == Kind::Text && !cur.empty() && cur.back().kind == Kind::Text) {
    cur.back().text += n.text;
    return;
  }
  cur.push_back(std::move(n));
}

// operand ( "|" function )*, the operand a path or a quoted literal.
KELERR *Parser::expression(std::string_view s, int line, Node &node) {
  s = trim(s);
  node.kind = Kind::Var;
  node.line = line;
  if (!s.empty() && s.front() == '"') {
    size_t i = 1;
    std::string lit;
    for (; i < s.size() && s[i] != '"'; i++) {
      char c = s[i];
      if (c == '\\' && i + 1 < s.size()) {
        c = s[++i];
        if (c == 'n') c = '\n';
        else if (c == 't') c = '\t';
        else if (c == 'r') c = '\r';
      }
      lit += c;
    }
    if (i >= s.size()) return fail(line, "unterminated string literal");
    node.literal = true;
    node.text = std::move(lit);
    s.remove_prefix(i + 1);
  } else {
    size_t bar = s.find('|');
    std::string_view p = trim(s.substr(0, bar));
    if (!valid_path(p))
      return fail(line, "invalid path \"%.*s\"", static_cast<int>(p.size()),
                  p.data());
    node.text = p;
    s = bar == std::string_view::npos ? std::string_view() : s.substr(bar);
  }
  s = trim(s);
  while (!s.empty()) {
    if (s.front() != '|')
      return fail(line, "expected \"|\" before \"%.*s\"",
                  static_cast<int>(s.size()), s.data());
    s.remove_prefix(1);
    size_t bar = s.find('|');
    std::string_view name = trim(s.substr(0, bar));
    int f = find_func(tpl_, name);
    if (f < 0)
      return fail(line, "unknown function \"%.*s\"",
                  static_cast<int>(name.size()), name.data());
    node.pipe.push_back(f);
    s = bar == std::string_view::npos ? std::string_view() : s.substr(bar);
  }
  return nullptr;
}

KELERR *Parser::tag(std::string_view inner, int line) {
  std::string_view t = trim(inner);
  auto keyword = [&](std::string_view kw, std::string_view &rest) {
    if (t.substr(0, kw.size()) != kw) return false;
    std::string_view r = t.substr(kw.size());
    if (!r.empty() && !is_space(r.front())) return false;
    rest = trim(r);
    return true;
  };
  std::string_view rest;

  // Rendering and releasing walk the blocks recursively; a bound on the
  // nesting keeps that within the stack.
  auto open = [&](Open &&o) -> KELERR * {
    if (stack_.size() >= kMaxDepth)
      return fail(line, "blocks nested deeper than %zu levels", kMaxDepth);
    stack_.push_back(std::move(o));
    return nullptr;
  };
  if (!t.empty() && t.front() == '!') {
    Node n;
    n.kind = Kind::Comment;
    n.line = line;
    n.text = trim(t.substr(1));
    add(std::move(n));
    return nullptr;
  }
  if (keyword("#if", rest)) {
    if (!valid_path(rest)) return fail(line, "{{#if}} needs a path");
    Open o;
    o.node.kind = Kind::If;
    o.node.line = line;
    o.node.text = rest;
    return open(std::move(o));
  }
  if (keyword("#else", rest)) {
    if (!rest.empty()) return fail(line, "{{#else}} takes no argument");
    if (stack_.empty() || stack_.back().node.kind != Kind::If ||
        stack_.back().in_else)
      return fail(line, "{{#else}} outside {{#if}}");
    stack_.back().in_else = true;
    stack_.back().node.has_else = true;
    stack_.back().node.else_line = line;
    return nullptr;
  }
  if (keyword("#each", rest)) {
    size_t sp = 0;
    while (sp < rest.size() && !is_space(rest[sp])) sp++;
    std::string_view var = rest.substr(0, sp);
    std::string_view after = trim(rest.substr(sp));
    if (!valid_name(var) || after.substr(0, 2) != "in" ||
        after.size() < 3 || !is_space(after[2]) ||
        !valid_path(trim(after.substr(2))))
      return fail(line, "expected {{#each NAME in PATH}}");
    Open o;
    o.node.kind = Kind::Each;
    o.node.line = line;
    o.node.var = var;
    o.node.text = trim(after.substr(2));
    return open(std::move(o));
  }
  if (keyword("#escape", rest)) {
    int f = find_func(tpl_, rest);
    if (f < 0)
      return fail(line, "unknown function \"%.*s\"",
                  static_cast<int>(rest.size()), rest.data());
    if (!tpl_->funcs[f].esc)
      return fail(line, "\"%.*s\" is not an escaping function",
                  static_cast<int>(rest.size()), rest.data());
    Open o;
    o.node.kind = Kind::Escape;
    o.node.line = line;
    o.node.esc = f;
    o.node.text = rest;
    return open(std::move(o));
  }
  if (!t.empty() && t.front() == '/') {
    std::string_view what = trim(t.substr(1));
    Kind k;
    if (what == "if") k = Kind::If;
    else if (what == "each") k = Kind::Each;
    else if (what == "escape") k = Kind::Escape;
    else
      return fail(line, "unknown closing tag \"{{/%.*s}}\"",
                  static_cast<int>(what.size()), what.data());
    if (stack_.empty() || stack_.back().node.kind != k)
      return fail(line, "{{/%.*s}} without a matching opening tag",
                  static_cast<int>(what.size()), what.data());
    Node n = std::move(stack_.back().node);
    stack_.pop_back();
    add(std::move(n));
    return nullptr;
  }
  if (!t.empty() && t.front() == '#')
    return fail(line, "unknown block \"%.*s\"", static_cast<int>(t.size()),
                t.data());
  Node n;
  if (KELERR *err = expression(t, line, n)) return err;
  add(std::move(n));
  return nullptr;
}

KELERR *Parser::run(std::vector<Node> &out) {
  root_ = &out;
  size_t pos = 0;
  int line = 1;
  while (pos < src_.size()) {
    size_t open = src_.find("{{", pos);
    size_t text_end = open == std::string_view::npos ? src_.size() : open;
    if (text_end > pos) {
      Node n;
      n.kind = Kind::Text;
      n.line = line;
      n.text = src_.substr(pos, text_end - pos);
      for (char c : n.text) line += c == '\n';
      add(std::move(n));
    }
    if (open == std::string_view::npos) break;
    size_t close = src_.find("}}", open + 2);
    if (close == std::string_view::npos)
      return fail(line, "\"{{\" without a closing \"}}\"");
    std::string_view inner = src_.substr(open + 2, close - open - 2);
    if (KELERR *err = tag(inner, line)) return err;
    for (char c : inner) line += c == '\n';
    pos = close + 2;
  }
  if (!stack_.empty()) {
    const Node &n = stack_.back().node;
    const char *what = n.kind == Kind::If     ? "if"
                       : n.kind == Kind::Each ? "each"
                                              : "escape";
    return fail(n.line, "{{#%s}} is not closed", what);
  }
  return nullptr;
}

KELERR *read_file(const char *path, std::string &out) {
  FILE *fp = fopen(path, "rb");
  if (fp == nullptr)
    return KERR_RAISE_ERRNO(KERR_IO, "Unable to open template file %s", path);
  std::unique_ptr<FILE, int (*)(FILE *)> guard(fp, fclose);
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0) {
    // Rendered pieces go into STRINGs whose lengths are ints.
    if (out.size() + n > static_cast<size_t>(INT_MAX))
      return KERR_RAISE(KERR_IO, "Template file %s is too big", path);
    out.append(chunk, n);
  }
  if (ferror(fp))
    return KERR_RAISE_ERRNO(KERR_IO, "Unable to read template file %s", path);
  return nullptr;
}

// ---- Rendering ----

struct Scope {
  const std::string *name;
  HDF *node;
};

class Renderer {
 public:
  Renderer(TPLPARSE *tpl, void *ctx, TPL_OUTFUNC out)
      : tpl_(tpl), ctx_(ctx), out_(out) {}
  KELERR *nodes(const std::vector<Node> &list, int esc);

 private:
  HDF *scope_node(std::string_view path, std::string_view &rest) const;
  const char *value(const std::string &path) const;
  HDF *object(const std::string &path) const;
  KELERR *var(const Node &n, int esc);

  TPLPARSE *tpl_;
  void *ctx_;
  TPL_OUTFUNC out_;
  std::vector<Scope> scopes_;
};

// The loop child named by the first part of path, innermost loop first;
// rest receives what follows the first part and its dot.
HDF *Renderer::scope_node(std::string_view path, std::string_view &rest) const {
  size_t dot = path.find('.');
  std::string_view first = path.substr(0, dot);
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if (*it->name == first) {
      rest = dot == std::string_view::npos ? std::string_view()
                                           : path.substr(dot + 1);
      return it->node;
    }
  }
  return nullptr;
}

const char *Renderer::value(const std::string &path) const {
  std::string_view rest;
  if (HDF *child = scope_node(path, rest)) {
    if (rest.empty()) return hdf_obj_value(child);
    if (rest == "__name") return hdf_obj_name(child);
    return hdf_get_value(child, path.c_str() + (path.size() - rest.size()),
                         nullptr);
  }
  return hdf_get_value(tpl_->hdf, path.c_str(), nullptr);
}

HDF *Renderer::object(const std::string &path) const {
  std::string_view rest;
  if (HDF *child = scope_node(path, rest)) {
    if (rest.empty()) return child;
    return hdf_get_obj(child, path.c_str() + (path.size() - rest.size()));
  }
  return hdf_get_obj(tpl_->hdf, path.c_str());
}

KELERR *Renderer::var(const Node &n, int esc) {
  const char *v = n.literal ? n.text.c_str() : value(n.text);
  if (v == nullptr) return nullptr;
  CharPtr owned;
  bool escaped = false;
  auto apply = [&](int f) -> KELERR * {
    char *res = nullptr;
    if (KELERR *err = tpl_->funcs[f].fn(v, &res)) {
      free(res);
      return err;
    }
    owned.reset(res);
    v = res ? res : "";
    return nullptr;
  };
  for (int f : n.pipe) {
    if (KELERR *err = apply(f)) return KERR_PASS(err);
    escaped = escaped || tpl_->funcs[f].esc;
  }
  if (esc >= 0 && !escaped)
    if (KELERR *err = apply(esc)) return KERR_PASS(err);
  if (*v == '\0') return nullptr;
  return KERR_PASS(out_(ctx_, v));
}

KELERR *Renderer::nodes(const std::vector<Node> &list, int esc) {
  for (const Node &n : list) {
    KELERR *err = nullptr;
    switch (n.kind) {
      case Kind::Text:
        err = out_(ctx_, n.text.c_str());
        break;
      case Kind::Comment:
        break;
      case Kind::Var:
        err = var(n, esc);
        break;
      case Kind::If: {
        const char *v = value(n.text);
        bool truth = v != nullptr && *v != '\0' && strcmp(v, "0") != 0;
        err = nodes(truth ? n.body : n.else_body, esc);
        break;
      }
      case Kind::Each: {
        HDF *parent = object(n.text);
        for (HDF *c = parent ? hdf_obj_child(parent) : nullptr; c && !err;
             c = hdf_obj_next(c)) {
          scopes_.push_back(Scope{&n.var, c});
          err = nodes(n.body, esc);
          scopes_.pop_back();
        }
        break;
      }
      case Kind::Escape:
        err = nodes(n.body, n.esc);
        break;
    }
    if (err) return KERR_PASS(err);
  }
  return nullptr;
}

// ---- Dump ----

void quote(std::string &out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[5];
          snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

KELERR *dump_nodes(const TPLPARSE *tpl, const std::vector<Node> &list,
                   int depth, void *ctx, TPL_OUTFUNC out) {
  for (const Node &n : list) {
    std::string line(static_cast<size_t>(depth) * 2, ' ');
    static const char *const kNames[] = {"text", "var",    "if",
                                         "each", "escape", "comment"};
    line += kNames[static_cast<int>(n.kind)];
    line += ' ';
    line += std::to_string(n.line);
    line += ": ";
    switch (n.kind) {
      case Kind::Text:
        quote(line, n.text);
        break;
      case Kind::Var:
        if (n.literal) quote(line, n.text);
        else line += n.text;
        for (int f : n.pipe) line += " | " + tpl->funcs[f].name;
        break;
      case Kind::Each:
        line += n.var + " in " + n.text;
        break;
      case Kind::If:
      case Kind::Escape:
      case Kind::Comment:
        line += n.text;
        break;
    }
    line += '\n';
    if (KELERR *err = out(ctx, line.c_str())) return KERR_PASS(err);
    if (KELERR *err = dump_nodes(tpl, n.body, depth + 1, ctx, out))
      return err;
    if (n.has_else) {
      std::string el(static_cast<size_t>(depth) * 2, ' ');
      el += "else " + std::to_string(n.else_line) + "\n";
      if (KELERR *err = out(ctx, el.c_str())) return KERR_PASS(err);
      if (KELERR *err = dump_nodes(tpl, n.else_body, depth + 1, ctx, out))
        return err;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

KELERR *tpl_init(TPLPARSE **tpl, HDF *hdf) {
  *tpl = nullptr;
  void *mem = kel_malloc(sizeof(TPLPARSE));
  if (mem == nullptr)
    return KERR_RAISE(KERR_NOMEM, "Unable to allocate template context");
  TPLPARSE *t = new (mem) TPLPARSE;
  t->hdf = hdf;
  *tpl = t;
  return nullptr;
}

KELERR *tpl_register_strfunc(TPLPARSE *tpl, const char *name, TPL_STRFUNC fn) {
  return KERR_PASS(register_func(tpl, name, fn, false));
}

KELERR *tpl_register_esc_strfunc(TPLPARSE *tpl, const char *name,
                                 TPL_STRFUNC fn) {
  return KERR_PASS(register_func(tpl, name, fn, true));
}

KELERR *tpl_parse_file(TPLPARSE *tpl, const char *path) {
  try {
    std::string src;
    if (KELERR *err = read_file(path, src)) return KERR_PASS(err);
    std::vector<Node> parsed;
    Parser p(tpl, path, src);
    if (KELERR *err = p.run(parsed)) return KERR_PASS(err);
    tpl->nodes.reserve(tpl->nodes.size() + parsed.size());
    for (Node &n : parsed) tpl->nodes.push_back(std::move(n));
  } catch (const std::bad_alloc &) {
    return KERR_RAISE(KERR_NOMEM, "Unable to parse template file %s", path);
  }
  return nullptr;
}

KELERR *tpl_render(TPLPARSE *tpl, void *ctx, TPL_OUTFUNC out) {
  try {
    Renderer r(tpl, ctx, out);
    return KERR_PASS(r.nodes(tpl->nodes, -1));
  } catch (const std::bad_alloc &) {
    return KERR_RAISE(KERR_NOMEM, "Unable to render template");
  }
}

KELERR *tpl_dump(TPLPARSE *tpl, void *ctx, TPL_OUTFUNC out) {
  try {
    return KERR_PASS(dump_nodes(tpl, tpl->nodes, 0, ctx, out));
  } catch (const std::bad_alloc &) {
    return KERR_RAISE(KERR_NOMEM, "Unable to dump template");
  }
}

void tpl_destroy(TPLPARSE **tpl) {
  if (tpl == nullptr || *tpl == nullptr) return;
  (*tpl)->~TPLPARSE();
  free(*tpl);
  *tpl = nullptr;
}

}  // extern "C"
