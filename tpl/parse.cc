// The template parser: reads a template from a file or from memory, with
// the files it includes, into nodes, and gives each insertion the escaping
// of the place in the HTML page where its tag stands.
#define KERR_SOURCE "tpl/parse"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tpl/engine_internal.h"
#include "tpl/lexer_internal.h"
#include "tpl/source_internal.h"
#include "util/kstring.h"

namespace {

using namespace kel_tpl;

// A path names a node of the tree ("Page.Title") or, when its first part
// is a loop name, a node below the current child of that loop.
bool valid_path(std::string_view p) {
  if (p.empty() || p.front() == '.' || p.back() == '.') return false;
  if (p.front() == '#' || p.front() == '/') return false;
  return p.find("..") == std::string_view::npos;
}

// What a pipe that ends in fn makes of the value.
Last last_of(const Func *fn) {
  if (fn->kind == FuncKind::Markup) return Last::Markup;
  if (fn->kind == FuncKind::Json) return Last::Json;
  if (fn->kind == FuncKind::Escaping) return fn->name == "js_escape" ? Last::JsEscape : Last::Escaping;
  return Last::Plain;
}

bool valid_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

class Parser {
 public:
  explicit Parser(TPLPARSE *tpl)
      : tpl_(tpl), escaping_(tpl->escaping), ctx_(page_start(tpl->page)) {}

  // Parses src, and the files it includes, into out.
  KELERR *parse(const Source &src, std::vector<Node> &out);

 private:
  // An open block.
  struct Open {
    Node node;
    size_t at = 0;          // offset of its opening tag
    bool in_else = false;
    Ctx start;              // where each branch starts
    Ctx joined;             // the ends of the branches closed so far, merged
    bool have_joined = false;
  };

  // The state of one source being parsed.
  struct File {
    const Source &src;
    std::vector<Node> &root;
    std::vector<Open> open;
    size_t line_off = 0;  // offset up to which lines are counted
    int line = 1;         // line at line_off
  };

  KELERR *error(const char *func, int code_line, const File &f, size_t at, const char *fmt, ...)
      __attribute__((format(printf, 6, 7)));
  int line_at(File &f, size_t at);
  std::vector<Node> &current(File &f);
  void add(File &f, Node &&n);
  KELERR *text(File &f, size_t begin, size_t end);
  KELERR *tag(File &f, size_t open, size_t begin, size_t end);
  KELERR *operand(File &f, const Token &t, Operand &op, const char *what);
  KELERR *condition(File &f, Lexer &lx, const char *what, Cond &cond);
  KELERR *insertion(File &f, size_t open, Lexer &lx);
  KELERR *open_block(File &f, Open &&o);
  KELERR *end_branch(File &f, Open &o, size_t at);
  KELERR *close_block(File &f, std::string_view what, size_t at);
  KELERR *include(File &f, size_t open, const std::string &name);

  TPLPARSE *tpl_;
  bool escaping_;
  Ctx ctx_;
  Ctx inner_;  // in a srcdoc attribute: the context in the page it holds
  std::vector<std::string> loops_;      // names of the loops open, outermost first
  std::vector<const Func *> regions_;  // escape regions open, innermost last
  std::vector<const Source *> files_;   // the file being parsed and those including it
  int depth_ = 0;                        // blocks and includes open
};

#define PARSE_ERROR(f, at, ...) error(__func__, __LINE__, (f), (at), __VA_ARGS__)

int Parser::line_at(File &f, size_t at) {
  for (; f.line_off < at; f.line_off++) f.line += f.src.text[f.line_off] == '\n';
  return f.line;
}

// Raised where the fault is found (func and code_line name that place in
// the engine); the message names the place in the template.
KELERR *Parser::error(const char *func, int code_line, const File &f, size_t at, const char *fmt,
                      ...) {
  std::string where = position(f.src, at);
  va_list ap;
  va_start(ap, fmt);
  char *msg = vsprintf_alloc(fmt, ap);
  va_end(ap);
  if (msg == nullptr)
    return kerr_raisef(func, KERR_SOURCE, code_line, KERR_NOMEM,
                       "Unable to describe a parse error at %s", where.c_str());
  KELERR *err =
      kerr_raisef(func, KERR_SOURCE, code_line, KERR_PARSE, "%s%s", where.c_str(), msg);
  free(msg);
  return err;
}

std::vector<Node> &Parser::current(File &f) {
  if (f.open.empty()) return f.root;
  Open &o = f.open.back();
  return o.in_else ? o.node.else_body : o.node.bodies.back();
}

void Parser::add(File &f, Node &&n) {
  std::vector<Node> &cur = current(f);
  if (n.kind == Kind::Text && !cur.empty() && cur.back().kind == Kind::Text) {
    cur.back().text += n.text;
    return;
  }
  cur.push_back(std::move(n));
}

KELERR *Parser::text(File &f, size_t begin, size_t end) {
  std::string_view t = f.src.text.substr(begin, end - begin);
  if (escaping_) {
    size_t at = 0;
    std::string srcdoc;
    if (const char *why = feed(ctx_, t, &at, &srcdoc)) return PARSE_ERROR(f, begin + at, "%s", why);
    // The page a srcdoc attribute holds is read as a page of its own,
    // from the start at each such attribute (marked by a NUL).
    for (size_t from = 0; from <= srcdoc.size() && !srcdoc.empty();) {
      size_t nul = srcdoc.find('\0', from);
      std::string_view piece = std::string_view(srcdoc).substr(from, nul - from);
      if (const char *why = feed(inner_, piece, &at))
        return PARSE_ERROR(f, begin, "%s (in the page of a srcdoc attribute)", why);
      if (nul == std::string::npos) break;
      inner_ = page_start(Page::Html);
      from = nul + 1;
    }
  }
  Node n;
  n.kind = Kind::Text;
  n.line = line_at(f, begin);
  n.text = t;
  add(f, std::move(n));
  return nullptr;
}

KELERR *Parser::operand(File &f, const Token &t, Operand &op, const char *what) {
  if (t.type == Token::Literal) {
    op.literal = true;
    op.text = t.value;
    return nullptr;
  }
  if (t.type != Token::Word)
    return PARSE_ERROR(f, t.at, "%s needs a path or a quoted literal", what);
  if (!valid_path(t.raw))
    return PARSE_ERROR(f, t.at, "invalid path \"%.*s\"", static_cast<int>(t.raw.size()),
                       t.raw.data());
  op.text = t.raw;
  std::string_view path = t.raw;
  size_t dot = path.find('.');
  std::string_view first = path.substr(0, dot);
  for (int d = static_cast<int>(loops_.size()) - 1; d >= 0; d--) {
    if (loops_[d] != first) continue;
    op.loop = d;
    std::string_view rest = dot == std::string_view::npos ? "" : path.substr(dot + 1);
    op.rest = rest;
    op.one_name = !rest.empty() && rest.find('.') == std::string_view::npos;
    if (rest == "__name") op.special = Special::Name;
    else if (rest == "__index") op.special = Special::Index;
    else if (rest == "__first") op.special = Special::First;
    else if (rest == "__last") op.special = Special::Last;
    return nullptr;
  }
  op.rest = path;
  op.one_name = dot == std::string_view::npos;
  return nullptr;
}

// [not] OPERAND [(== | !=) OPERAND]
KELERR *Parser::condition(File &f, Lexer &lx, const char *what, Cond &cond) {
  Token t = lx.next();
  if (t.type == Token::Word && t.raw == "not") {
    Token after = lx.peek();
    if (after.type == Token::Word || after.type == Token::Literal) {
      cond.negate = true;
      t = lx.next();
    }
  }
  if (t.type == Token::End) return PARSE_ERROR(f, t.at, "%s needs a condition", what);
  if (KELERR *err = operand(f, t, cond.left, what)) return KERR_PASS(err);
  t = lx.next();
  if (t.type == Token::Equal || t.type == Token::NotEqual) {
    cond.op = t.type == Token::Equal ? CondOp::Equal : CondOp::NotEqual;
    if (KELERR *err = operand(f, lx.next(), cond.right, "a comparison")) return KERR_PASS(err);
    t = lx.next();
  }
  if (t.type != Token::End)
    return PARSE_ERROR(f, t.at, "unexpected \"%.*s\" in the condition of %s",
                       static_cast<int>(t.raw.size()), t.raw.data(), what);
  return nullptr;
}

// OPERAND (| FUNCTION)* [| raw]
KELERR *Parser::insertion(File &f, size_t open, Lexer &lx) {
  Node n;
  n.kind = Kind::Var;
  n.line = line_at(f, open);
  if (KELERR *err = operand(f, lx.next(), n.value, "an insertion")) return KERR_PASS(err);
  Token t;
  while ((t = lx.next()).type == Token::Bar) {
    Token name = lx.next();
    if (name.type != Token::Word)
      return PARSE_ERROR(f, t.at, "expected a function name after \"|\"");
    if (n.raw) return PARSE_ERROR(f, name.at, "\"raw\" must end the pipe");
    if (name.raw == "raw") {
      n.raw = true;
      continue;
    }
    const Func *fn = find_func(tpl_, name.raw);
    if (fn == nullptr)
      return PARSE_ERROR(f, name.at, "unknown function \"%.*s\"",
                         static_cast<int>(name.raw.size()), name.raw.data());
    n.pipe.push_back(fn);
  }
  if (t.type != Token::End)
    return PARSE_ERROR(f, t.at, "expected \"|\" before \"%.*s\"", static_cast<int>(t.raw.size()),
                       t.raw.data());

  Last last = Last::Plain;
  if (n.raw) last = Last::Raw;
  else if (!n.pipe.empty()) last = last_of(n.pipe.back());
  // A region is the template's own choice of escape for the values that
  // have chosen none: its function ends their pipe, and the context then
  // treats the value as a pipe ending in that function. It keeps the URL
  // check and the script and style rules.
  const bool region = !regions_.empty() && last == Last::Plain;
  if (region) {
    n.region = regions_.back();
    n.pipe.push_back(n.region);
    last = last_of(n.region);
  }
  if (escaping_) {
    const char *why = nullptr;
    if (!choose(ctx_, last, region, &n.esc, &why))
      return PARSE_ERROR(f, open, "%s (the value is in %s)", why, describe(ctx_));
    // The srcdoc escaping is sound where the page it holds has text or a
    // plain attribute value; anywhere else in that page, no escaping of
    // the outer attribute's is.
    if (in_srcdoc(ctx_) && last != Last::Raw) {
      Esc inner = Esc::None;
      if (!choose(inner_, last, region, &inner, &why))
        return PARSE_ERROR(f, open, "%s (the value is in %s in the page of a srcdoc attribute)",
                           why, describe(inner_));
      if (inner != Esc::Html && inner != Esc::None)
        return PARSE_ERROR(f, open,
                           "a value in the page of a srcdoc attribute may stand only in its text "
                           "or a plain attribute value (the value is in %s there)",
                           describe(inner_));
      after_value(inner_);
    }
    after_value(ctx_);
  }
  plan_writes(n);
  add(f, std::move(n));
  return nullptr;
}

KELERR *Parser::open_block(File &f, Open &&o) {
  // The page of a srcdoc attribute is read once, so its text may not
  // branch or repeat.
  if (escaping_ && o.node.kind != Kind::Escape && in_srcdoc(ctx_))
    return PARSE_ERROR(f, o.at, "a block inside a srcdoc attribute");
  // Rendering and releasing walk the blocks recursively; a bound on the
  // nesting keeps that within the stack.
  if (depth_ >= TPL_MAX_NESTING)
    return PARSE_ERROR(f, o.at, "blocks nested deeper than %d levels", TPL_MAX_NESTING);
  depth_++;
  o.start = ctx_;
  f.open.push_back(std::move(o));
  return nullptr;
}

// Merges the context where the current branch of an #if ends into the
// block's, and starts the next branch where the first one started.
KELERR *Parser::end_branch(File &f, Open &o, size_t at) {
  if (!o.have_joined) {
    o.joined = ctx_;
    o.have_joined = true;
  } else if (!join(&o.joined, ctx_)) {
    return PARSE_ERROR(f, at, "the branches of {{#if}} end in different contexts (%s and %s)",
                       describe(o.joined), describe(ctx_));
  }
  ctx_ = o.start;
  return nullptr;
}

KELERR *Parser::close_block(File &f, std::string_view what, size_t at) {
  Kind k;
  if (what == "if") k = Kind::If;
  else if (what == "each") k = Kind::Each;
  else if (what == "escape") k = Kind::Escape;
  else
    return PARSE_ERROR(f, at, "unknown closing tag \"{{/%.*s}}\"", static_cast<int>(what.size()),
                       what.data());
  if (f.open.empty() || f.open.back().node.kind != k)
    return PARSE_ERROR(f, at, "{{/%.*s}} without a matching opening tag",
                       static_cast<int>(what.size()), what.data());
  Open &o = f.open.back();
  if (escaping_ && k == Kind::If) {
    if (KELERR *err = end_branch(f, o, at)) return KERR_PASS(err);
    if (!o.node.has_else)
      if (KELERR *err = end_branch(f, o, at)) return KERR_PASS(err);  // the empty else
    ctx_ = o.joined;
  } else if (escaping_ && k == Kind::Each) {
    if (!o.in_else && !same_context(o.start, ctx_))
      return PARSE_ERROR(f, at, "the body of {{#each}} ends in %s but starts in %s",
                         describe(ctx_), describe(o.start));
    // Either the body ran and ended where it starts, or the else part ran.
    Ctx end = ctx_;
    ctx_ = o.start;
    if (!join(&ctx_, end))
      return PARSE_ERROR(f, at, "the two parts of {{#each}} end in different contexts (%s and %s)",
                         describe(o.start), describe(end));
  }
  if (escaping_ && k != Kind::Escape && in_srcdoc(ctx_))
    return PARSE_ERROR(f, at, "a block that ends inside a srcdoc attribute");
  if (k == Kind::Each && !o.in_else) loops_.pop_back();
  if (k == Kind::Escape) regions_.pop_back();
  Node n = std::move(o.node);
  f.open.pop_back();
  depth_--;
  add(f, std::move(n));
  return nullptr;
}

KELERR *Parser::include(File &f, size_t open, const std::string &name) {
  Source inc;
  inc.path = name.front() == '/' ? name : f.src.dir + name;
  inc.dir = dir_of(inc.path);
  if (files_.size() > TPL_MAX_INCLUDE_DEPTH)
    return PARSE_ERROR(f, open, "includes nested deeper than %d files", TPL_MAX_INCLUDE_DEPTH);
  if (depth_ >= TPL_MAX_NESTING)
    return PARSE_ERROR(f, open, "blocks nested deeper than %d levels", TPL_MAX_NESTING);
  if (KELERR *err = read_file(&inc, &f.src, open)) return KERR_PASS(err);
  for (size_t i = 0; i < files_.size(); i++) {
    const Source *s = files_[i];
    if (!s->has_id || !inc.has_id || s->dev != inc.dev || s->ino != inc.ino) continue;
    std::string chain;
    for (size_t k = i; k < files_.size(); k++) chain += files_[k]->path + " -> ";
    chain += inc.path;
    return PARSE_ERROR(f, open, "include cycle: %s", chain.c_str());
  }
  Node n;
  n.kind = Kind::Include;
  n.line = line_at(f, open);
  n.text = name;
  n.bodies.resize(1);
  depth_++;
  KELERR *err = parse(inc, n.bodies[0]);
  depth_--;
  if (err) return KERR_PASS(err);
  add(f, std::move(n));
  return nullptr;
}

// The tag whose braces open at open; its words are at [begin, end).
KELERR *Parser::tag(File &f, size_t open, size_t begin, size_t end) {
  std::string_view whole = trim(f.src.text.substr(begin, end - begin));
  size_t at = static_cast<size_t>(whole.data() - f.src.text.data());
  if (whole.empty()) return PARSE_ERROR(f, open, "empty tag");
  if (whole.front() == '!') {
    Node n;
    n.kind = Kind::Comment;
    n.line = line_at(f, open);
    n.text = trim(whole.substr(1));
    add(f, std::move(n));
    return nullptr;
  }
  if (whole.front() == '/') {
    std::string_view what = trim(whole.substr(1));
    return KERR_PASS(close_block(f, what, open));
  }
  if (whole.front() != '#') {
    Lexer lx(f.src.text, at, at + whole.size());
    return KERR_PASS(insertion(f, open, lx));
  }
  size_t kw_end = 1;
  while (kw_end < whole.size() && !is_space(whole[kw_end])) kw_end++;
  std::string_view kw = whole.substr(1, kw_end - 1);
  Lexer lx(f.src.text, at + kw_end, at + whole.size());
  bool bare = lx.peek().type == Token::End;
  if (kw == "if") {
    Open o;
    o.at = open;
    o.node.kind = Kind::If;
    o.node.line = line_at(f, open);
    o.node.conds.resize(1);
    o.node.conds[0].line = o.node.line;
    o.node.bodies.resize(1);
    if (KELERR *err = condition(f, lx, "{{#if}}", o.node.conds[0])) return KERR_PASS(err);
    return KERR_PASS(open_block(f, std::move(o)));
  }
  if (kw == "elif") {
    if (f.open.empty() || f.open.back().node.kind != Kind::If)
      return PARSE_ERROR(f, open, "{{#elif}} outside {{#if}}");
    Open &o = f.open.back();
    if (o.in_else) return PARSE_ERROR(f, open, "{{#elif}} after {{#else}}");
    Cond cond;
    cond.line = line_at(f, open);
    if (KELERR *err = condition(f, lx, "{{#elif}}", cond)) return KERR_PASS(err);
    if (escaping_)
      if (KELERR *err = end_branch(f, o, open)) return KERR_PASS(err);
    o.node.conds.push_back(std::move(cond));
    o.node.bodies.emplace_back();
    return nullptr;
  }
  if (kw == "else") {
    if (!bare) return PARSE_ERROR(f, open, "{{#else}} takes no argument");
    if (f.open.empty() ||
        (f.open.back().node.kind != Kind::If && f.open.back().node.kind != Kind::Each))
      return PARSE_ERROR(f, open, "{{#else}} outside {{#if}} or {{#each}}");
    Open &o = f.open.back();
    if (o.in_else) return PARSE_ERROR(f, open, "a second {{#else}} in one block");
    if (o.node.kind == Kind::If && escaping_) {
      if (KELERR *err = end_branch(f, o, open)) return KERR_PASS(err);
    } else if (o.node.kind == Kind::Each) {
      if (escaping_ && !same_context(o.start, ctx_))
        return PARSE_ERROR(f, open, "the body of {{#each}} ends in %s but starts in %s",
                           describe(ctx_), describe(o.start));
      ctx_ = o.start;
      loops_.pop_back();  // the else part runs without a loop child
    }
    o.in_else = true;
    o.node.has_else = true;
    o.node.else_line = line_at(f, open);
    return nullptr;
  }
  if (kw == "each") {
    Token var = lx.next(), in = lx.next(), path = lx.next(), rest = lx.next();
    if (var.type != Token::Word || !valid_name(var.raw) || in.type != Token::Word ||
        in.raw != "in" || path.type != Token::Word || rest.type != Token::End)
      return PARSE_ERROR(f, open, "expected {{#each NAME in PATH}}");
    Open o;
    o.at = open;
    o.node.kind = Kind::Each;
    o.node.line = line_at(f, open);
    o.node.text = var.raw;
    o.node.loop = static_cast<int>(loops_.size());
    o.node.bodies.resize(1);
    if (KELERR *err = operand(f, path, o.node.value, "{{#each}}")) return KERR_PASS(err);
    if (escaping_) loop_start(ctx_);
    if (KELERR *err = open_block(f, std::move(o))) return KERR_PASS(err);
    loops_.emplace_back(var.raw);
    return nullptr;
  }
  if (kw == "escape") {
    Token name = lx.next();
    if (name.type != Token::Word || lx.next().type != Token::End)
      return PARSE_ERROR(f, open, "expected {{#escape FUNCTION}}");
    const Func *fn = find_func(tpl_, name.raw);
    if (fn == nullptr)
      return PARSE_ERROR(f, name.at, "unknown function \"%.*s\"",
                         static_cast<int>(name.raw.size()), name.raw.data());
    if (fn->kind != FuncKind::Escaping)
      return PARSE_ERROR(f, name.at, "\"%.*s\" is not an escaping function",
                         static_cast<int>(name.raw.size()), name.raw.data());
    Open o;
    o.at = open;
    o.node.kind = Kind::Escape;
    o.node.line = line_at(f, open);
    o.node.text = name.raw;
    o.node.bodies.resize(1);
    if (KELERR *err = open_block(f, std::move(o))) return KERR_PASS(err);
    regions_.push_back(fn);
    return nullptr;
  }
  if (kw == "include") {
    Token name = lx.next();
    if (name.type != Token::Literal || name.value.empty() || lx.next().type != Token::End)
      return PARSE_ERROR(f, open, "expected {{#include \"FILE\"}}");
    return KERR_PASS(include(f, open, name.value));
  }
  return PARSE_ERROR(f, open, "unknown block \"%.*s\"", static_cast<int>(whole.size()),
                     whole.data());
}

KELERR *Parser::parse(const Source &src, std::vector<Node> &out) {
  File f{src, out, {}, 0, 1};
  std::string_view s = src.text;
  if (const void *nul = memchr(s.data(), '\0', s.size()))
    return PARSE_ERROR(f, static_cast<const char *>(nul) - s.data(), "NUL byte in the template");
  files_.push_back(&src);
  if (src.has_id)
    tpl_->files.push_back(FileStamp{src.path, src.dev, src.ino, src.mtime, src.size});
  size_t pos = 0;
  while (pos < s.size()) {
    size_t open = s.find("{{", pos);
    size_t text_end = open == std::string_view::npos ? s.size() : open;
    if (text_end > pos)
      if (KELERR *err = text(f, pos, text_end)) return KERR_PASS(err);
    if (open == std::string_view::npos) break;
    // A comment ends at the first "}}"; any other tag at the first one
    // outside a quoted literal.
    size_t i = open + 2;
    while (i < s.size() && is_space(s[i])) i++;
    size_t close = std::string_view::npos;
    if (i < s.size() && s[i] == '!') {
      close = s.find("}}", i);
    } else {
      for (; i + 1 < s.size(); i++) {
        if (s[i] == '"') {
          size_t quote = i;
          for (i++; i < s.size() && s[i] != '"'; i++)
            if (s[i] == '\\') i++;
          if (i >= s.size()) return PARSE_ERROR(f, quote, "unterminated string literal");
        } else if (s[i] == '}' && s[i + 1] == '}') {
          close = i;
          break;
        }
      }
    }
    if (close == std::string_view::npos)
      return PARSE_ERROR(f, open, "\"{{\" without a closing \"}}\"");
    if (KELERR *err = tag(f, open, open + 2, close)) return KERR_PASS(err);
    pos = close + 2;
  }
  if (!f.open.empty()) {
    const Open &o = f.open.back();
    const char *what = o.node.kind == Kind::If ? "if" : o.node.kind == Kind::Each ? "each" : "escape";
    return PARSE_ERROR(f, o.at, "{{#%s}} is not closed", what);
  }
  files_.pop_back();
  return nullptr;
}

// Parses into a local list, then appends it, so a failure adds nothing.
KELERR *parse_into(TPLPARSE *tpl, const Source &src) {
  std::vector<Node> parsed;
  Parser p(tpl);
  if (KELERR *err = p.parse(src, parsed)) return KERR_PASS(err);
  tpl->nodes.reserve(tpl->nodes.size() + parsed.size());
  for (Node &n : parsed) tpl->nodes.push_back(std::move(n));
  return nullptr;
}

}  // namespace

KELERR *tpl_parse_file(TPLPARSE *tpl, const char *path) {
  if (tpl == nullptr || path == nullptr)
    return KERR_RAISE(KERR_ASSERT, "tpl_parse_file: null argument");
  try {
    Source src;
    src.path = path;
    src.dir = dir_of(path);
    if (KELERR *err = read_file(&src, nullptr, 0)) return KERR_PASS(err);
    return KERR_PASS(parse_into(tpl, src));
  } catch (const std::bad_alloc &) {
    return KERR_RAISE(KERR_NOMEM, "Unable to parse template file %s", path);
  }
}

KELERR *tpl_parse_string(TPLPARSE *tpl, const char *name, const char *text, size_t len) {
  if (len > static_cast<size_t>(INT_MAX))
    return KERR_RAISE(KERR_ASSERT, "Template of %zu bytes is too big", len);
  try {
    Source src;
    src.path = name ? name : "<string>";
    src.dir = name ? dir_of(name) : std::string();
    src.text = std::string_view(text, len);
    return KERR_PASS(parse_into(tpl, src));
  } catch (const std::bad_alloc &) {
    return KERR_RAISE(KERR_NOMEM, "Unable to parse template %s", name ? name : "<string>");
  }
}
