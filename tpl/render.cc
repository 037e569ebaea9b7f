// The template engine's two walks over a parsed template: rendering
// against the tree, and the dump that describes it.
#define KERR_SOURCE "tpl/render"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tpl/engine_internal.h"
#include "util/hdf_internal.h"
#include "util/kalloc.h"
#include "util/kalloc_internal.h"
#include "util/kels_internal.h"
#include "util/kstring_internal.h"

namespace {

using namespace kel_tpl;

using kel::CharPtr;

// The current child of an open loop.
struct Frame {
  HDF *node = nullptr;
  int index = 0;
  bool last = false;
};

// The check of a URL that goes into an attribute as it is: the browser
// decodes its character references first, so a reference before the end of
// the scheme ("javascript&#58;") could make a scheme the check did not see.
bool url_check_raw(std::string_view url) {
  size_t amp = url.find('&');
  if (amp != std::string_view::npos && amp < url.find_first_of("/?#")) return false;
  return kel_util::url_scheme_allowed(url);
}

bool true_text(const char *v) { return v != nullptr && *v != '\0' && strcmp(v, "0") != 0; }

class Renderer {
 public:
  Renderer(TPLPARSE *tpl, void *ctx, TPL_OUTFUNC out) : tpl_(tpl), ctx_(ctx), out_(out) {}
  Renderer(TPLPARSE *tpl, STRING *str) : tpl_(tpl), str_(str) {}
  KELERR *nodes(const std::vector<Node> &list);

 private:
  HDF *object(const Operand &op) const;
  const char *value(const Operand &op);
  bool truth(const Operand &op);
  bool holds(const Cond &c);
  KELERR *var(const Node &n);
  KELERR *each(const Node &n);
  KELERR *emit(const char *text) { return emit(text, strlen(text)); }
  // Most pieces of a page fit the room its string has already: those are
  // copied here, without a call. Rendered text never lies inside the page.
  KELERR *emit(const char *text, size_t len) {
    if (str_ && str_->buf && len < static_cast<size_t>(str_->max - str_->len)) {
      memcpy(str_->buf + str_->len, text, len);
      str_->len += static_cast<int>(len);
      str_->buf[str_->len] = '\0';
      return nullptr;
    }
    return emit_slow(text, len);
  }
  KELERR *emit_slow(const char *text, size_t len);
  KELERR *write(std::string_view text, Writer first, Writer then, bool *done);

  TPLPARSE *tpl_;
  void *ctx_ = nullptr;
  TPL_OUTFUNC out_ = nullptr;
  STRING *str_ = nullptr;      // render_to_string's page, instead of out_
  std::vector<Frame> frames_;  // one per loop depth
  std::string buf_;            // the escaped value, reused
  std::string tmp_;
  std::string piped_[2];       // the results of appenders in a pipe, reused
  char num_[16];
};

HDF *Renderer::object(const Operand &op) const {
  if (op.literal || op.special != Special::None) return nullptr;
  if (op.loop < 0) return hdf_get_obj(tpl_->hdf, op.rest.c_str());
  HDF *child = frames_[op.loop].node;
  return op.rest.empty() ? child : hdf_get_obj(child, op.rest.c_str());
}

// The operand's text, or null for a missing node or value.
const char *Renderer::value(const Operand &op) {
  if (op.literal) return op.text.c_str();
  // A name found below a node (a row's "Name") is looked up as that one
  // child, without splitting the path at its dots.
  if (op.loop < 0)
    return op.one_name ? kel::hdf_child_value(tpl_->hdf, op.rest)
                       : hdf_get_value(tpl_->hdf, op.rest.c_str(), nullptr);
  const Frame &fr = frames_[op.loop];
  switch (op.special) {
    case Special::Name: return hdf_obj_name(fr.node);
    case Special::Index:
      snprintf(num_, sizeof num_, "%d", fr.index);
      return num_;
    case Special::First: return fr.index == 0 ? "1" : "0";
    case Special::Last: return fr.last ? "1" : "0";
    case Special::None: break;
  }
  if (op.rest.empty()) return hdf_obj_value(fr.node);
  return op.one_name ? kel::hdf_child_value(fr.node, op.rest)
                     : hdf_get_value(fr.node, op.rest.c_str(), nullptr);
}

// A node with children is true, so is a value that is neither empty nor 0.
bool Renderer::truth(const Operand &op) {
  if (HDF *node = object(op)) return hdf_obj_child(node) != nullptr || true_text(hdf_obj_value(node));
  if (op.literal || op.special != Special::None) return true_text(value(op));
  return false;
}

bool Renderer::holds(const Cond &c) {
  bool result;
  if (c.op == CondOp::Truth) {
    result = truth(c.left);
  } else {
    // A missing value compares as the empty text. A loop index sits in
    // num_, which reading the right one may overwrite, so only that value
    // is copied first.
    const char *l = value(c.left);
    char index[sizeof num_];
    if (l == num_) l = static_cast<const char *>(memcpy(index, num_, sizeof num_));
    const char *r = value(c.right);
    result = (strcmp(l ? l : "", r ? r : "") == 0) == (c.op == CondOp::Equal);
  }
  return result != c.negate;
}

// text holds no NUL before len.
KELERR *Renderer::emit_slow(const char *text, size_t len) {
  if (len == 0) return nullptr;
  if (str_) {
    if (len > INT_MAX) return KERR_PASS(string_append(str_, text));
    return KERR_PASS(string_appendn(str_, text, static_cast<int>(len)));
  }
  if (KELERR *err = out_(ctx_, text)) return KERR_PASS(err);
  return nullptr;
}

// Values up to this size are escaped straight into the page: the room
// made for them, six times their size, stays small.
constexpr size_t kWriteMax = 4096;

// Writes text escaped by first, when given, then by then, when given,
// into the page; *done is false, and nothing written, for a text too long
// for it. After first, then is the HTML escape.
KELERR *Renderer::write(std::string_view text, Writer first, Writer then, bool *done) {
  *done = false;
  if (text.size() > kWriteMax) return nullptr;
  if (KELERR *err = kel::string_reserve(str_, kel_util::escape_room(text.size())))
    return KERR_PASS(err);
  char *at = str_->buf + str_->len;
  size_t len = first ? first(at, text) : then(at, text);
  // The HTML escape of an attribute after an escape of the pipe (a URL
  // escape) mostly finds nothing to do; when it does, it goes over the
  // escaped text again.
  if (first && then && kel_util::html_escape_needed({at, len})) {
    tmp_.assign(at, len);
    if (KELERR *err = kel::string_reserve(str_, kel_util::escape_room(tmp_.size())))
      return KERR_PASS(err);
    at = str_->buf + str_->len;
    len = then(at, tmp_);
  }
  str_->len += static_cast<int>(len);
  str_->buf[str_->len] = '\0';
  *done = true;
  return nullptr;
}

KELERR *Renderer::var(const Node &n) {
  const char *v = value(n.value);
  if (v == nullptr) {
    // In JavaScript code a missing value is still an expression.
    if (n.esc == Esc::JsQuoted || n.esc == Esc::Quoted || n.esc == Esc::JsonQuoted ||
        n.esc == Esc::JsonText)
      return emit("\"\"");
    if (n.esc == Esc::JsQuotedAttr || n.esc == Esc::QuotedAttr || n.esc == Esc::JsonTextAttr)
      return emit("&quot;&quot;");
    return nullptr;
  }
  if (str_ && (n.write_first || n.write_then)) {
    bool done = false;
    if (KELERR *err = write(v, n.write_first, n.write_then, &done)) return KERR_PASS(err);
    if (done) return nullptr;
  }
  CharPtr owned;
  const std::string *piped = nullptr;  // the appender's result v points into
  for (const Func *f : n.pipe) {
    if (f->append) {
      std::string &into = piped == &piped_[0] ? piped_[1] : piped_[0];
      into.clear();
      f->append(into, v);
      piped = &into;
      v = into.c_str();
      owned.reset();
      continue;
    }
    piped = nullptr;
    char *res = nullptr;
    KELERR *err = f->fn(v, &res);
    if (err) {
      free(res);
      return KERR_PASS(err);
    }
    owned.reset(res);
    v = res ? res : "";
  }
  std::string_view text = piped ? std::string_view(*piped) : std::string_view(v);
  buf_.clear();
  switch (n.esc) {
    case Esc::None:
    case Esc::JsonText:
      return emit(text.data(), text.size());
    case Esc::Html:
    case Esc::JsonTextAttr:
      if (!kel_util::html_escape_needed(text)) return emit(text.data(), text.size());
      kel_util::html_escape_append(buf_, text);
      break;
    case Esc::HtmlTwice:
      tmp_.clear();
      kel_util::html_escape_append(tmp_, text);
      kel_util::html_escape_append(buf_, tmp_);
      break;
    case Esc::UrlValidate:
      if (!kel_util::url_scheme_allowed(text)) return emit("#");
      if (!kel_util::html_escape_needed(text)) return emit(text.data(), text.size());
      kel_util::html_escape_append(buf_, text);
      break;
    case Esc::UrlCheck:
      if (!url_check_raw(text)) return emit("#");
      return emit(text.data(), text.size());
    case Esc::UrlEscape:
      kel_util::url_escape_append(buf_, text);
      break;
    case Esc::Js:
      kel_util::js_escape_append(buf_, text);
      break;
    case Esc::JsQuoted:
    case Esc::JsQuotedAttr: {
      const char *q = n.esc == Esc::JsQuoted ? "\"" : "&quot;";
      buf_ += q;
      kel_util::js_escape_append(buf_, text);
      buf_ += q;
      break;
    }
    case Esc::Quoted:
      buf_ += '"';
      buf_ += text;
      buf_ += '"';
      break;
    case Esc::QuotedAttr:
      buf_ += "&quot;";
      kel_util::html_escape_append(buf_, text);
      buf_ += "&quot;";
      break;
    case Esc::UrlUnquoted:
      if (!kel_util::url_scheme_allowed(text)) return emit("#");
      kel_util::unquoted_escape_append(buf_, text);
      break;
    case Esc::Unquoted:
      kel_util::unquoted_escape_append(buf_, text);
      break;
    case Esc::Json:
      kel_util::json_escape_append(buf_, text);
      break;
    case Esc::JsonQuoted:
      buf_ += '"';
      kel_util::json_escape_append(buf_, text);
      buf_ += '"';
      break;
  }
  return emit(buf_.data(), buf_.size());
}

KELERR *Renderer::each(const Node &n) {
  HDF *parent = object(n.value);
  HDF *c = parent ? hdf_obj_child(parent) : nullptr;
  if (c == nullptr) {
    if (!n.has_else) return nullptr;
    if (KELERR *err = nodes(n.else_body)) return KERR_PASS(err);
    return nullptr;
  }
  if (frames_.size() <= static_cast<size_t>(n.loop)) frames_.resize(n.loop + 1);
  for (int i = 0; c != nullptr; i++) {
    HDF *next = hdf_obj_next(c);
    frames_[n.loop] = Frame{c, i, next == nullptr};
    if (KELERR *err = nodes(n.bodies[0])) return KERR_PASS(err);
    c = next;
  }
  return nullptr;
}

KELERR *Renderer::nodes(const std::vector<Node> &list) {
  for (const Node &n : list) {
    KELERR *err = nullptr;
    switch (n.kind) {
      case Kind::Text:
        // The parser refuses a template that holds a NUL, so a piece is
        // copied whole, its length known.
        err = str_ ? emit(n.text.data(), n.text.size()) : out_(ctx_, n.text.c_str());
        break;
      case Kind::Comment:
        break;
      case Kind::Var:
        err = var(n);
        break;
      case Kind::If: {
        size_t i = 0;
        while (i < n.conds.size() && !holds(n.conds[i])) i++;
        if (i < n.conds.size()) err = nodes(n.bodies[i]);
        else err = nodes(n.else_body);
        break;
      }
      case Kind::Each:
        err = each(n);
        break;
      case Kind::Escape:
      case Kind::Include:
        err = nodes(n.bodies[0]);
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

void operand_text(std::string &out, const Operand &op) {
  if (op.literal) quote(out, op.text);
  else out += op.text;
}

void cond_text(std::string &out, const Cond &c) {
  if (c.negate) out += "not ";
  operand_text(out, c.left);
  if (c.op == CondOp::Truth) return;
  out += c.op == CondOp::Equal ? " == " : " != ";
  operand_text(out, c.right);
}

const char *esc_name(Esc e) {
  switch (e) {
    case Esc::None: return nullptr;
    case Esc::Html: return "html";
    case Esc::HtmlTwice: return "html twice";
    case Esc::UrlValidate: return "url check, html";
    case Esc::UrlCheck: return "url check";
    case Esc::UrlEscape: return "url query";
    case Esc::Js: return "js string";
    case Esc::JsQuoted:
    case Esc::JsQuotedAttr: return "js value";
    case Esc::Quoted:
    case Esc::QuotedAttr: return "js quotes";
    case Esc::Unquoted: return "unquoted";
    case Esc::UrlUnquoted: return "url check, unquoted";
    case Esc::Json: return "json string";
    case Esc::JsonQuoted: return "json value";
    case Esc::JsonText: return "json text";
    case Esc::JsonTextAttr: return "json text, html";
  }
  return nullptr;
}

class Dumper {
 public:
  Dumper(void *ctx, TPL_OUTFUNC out) : ctx_(ctx), out_(out) {}
  KELERR *nodes(const std::vector<Node> &list, int depth);

 private:
  KELERR *line(int depth, const char *kind, int line, const std::string &content);
  void *ctx_;
  TPL_OUTFUNC out_;
};

KELERR *Dumper::line(int depth, const char *kind, int line, const std::string &content) {
  std::string text(static_cast<size_t>(depth) * 2, ' ');
  text += kind;
  text += ' ';
  text += std::to_string(line);
  if (!content.empty()) {
    text += ": ";
    text += content;
  }
  text += '\n';
  return KERR_PASS(out_(ctx_, text.c_str()));
}

KELERR *Dumper::nodes(const std::vector<Node> &list, int depth) {
  for (const Node &n : list) {
    std::string content;
    KELERR *err = nullptr;
    switch (n.kind) {
      case Kind::Text:
        quote(content, n.text);
        err = line(depth, "text", n.line, content);
        break;
      case Kind::Comment:
        // One line per node: a comment that spans lines is quoted.
        if (n.text.find_first_of("\n\r") != std::string::npos) quote(content, n.text);
        else content = n.text;
        err = line(depth, "comment", n.line, content);
        break;
      case Kind::Var:
        operand_text(content, n.value);
        // The region's function, the pipe's last step, is shown with the
        // escaping of the place.
        for (size_t i = 0; i < n.pipe.size() - (n.region ? 1 : 0); i++)
          content += " | " + n.pipe[i]->name;
        if (n.raw) content += " | raw";
        if (n.region) {
          content += " [" + n.region->name;
          if (const char *e = esc_name(n.esc)) content += std::string(", ") + e;
          content += "]";
        } else if (const char *e = esc_name(n.esc)) {
          content += std::string(" [") + e + "]";
        }
        err = line(depth, "var", n.line, content);
        break;
      case Kind::If:
        for (size_t i = 0; i < n.conds.size() && !err; i++) {
          content.clear();
          cond_text(content, n.conds[i]);
          err = line(depth, i == 0 ? "if" : "elif", n.conds[i].line, content);
          if (!err) err = nodes(n.bodies[i], depth + 1);
        }
        break;
      case Kind::Each:
        err = line(depth, "each", n.line, n.text + " in " + n.value.text);
        if (!err) err = nodes(n.bodies[0], depth + 1);
        break;
      case Kind::Escape:
        err = line(depth, "escape", n.line, n.text);
        if (!err) err = nodes(n.bodies[0], depth + 1);
        break;
      case Kind::Include:
        quote(content, n.text);
        err = line(depth, "include", n.line, content);
        if (!err) err = nodes(n.bodies[0], depth + 1);
        break;
    }
    if (!err && n.has_else) {
      err = line(depth, "else", n.else_line, "");
      if (!err) err = nodes(n.else_body, depth + 1);
    }
    if (err) return KERR_PASS(err);
  }
  return nullptr;
}

}  // namespace

void kel_tpl::plan_writes(Node &n) {
  n.write_first = n.write_then = nullptr;
  if (n.pipe.size() > 1) return;
  Writer first = n.pipe.empty() ? nullptr : n.pipe[0]->write;
  Writer then = nullptr;
  switch (n.esc) {
    case Esc::None:
    case Esc::JsonText: break;
    case Esc::Html:
    case Esc::JsonTextAttr: then = kel_util::html_escape_into; break;
    case Esc::UrlEscape: then = kel_util::url_escape_into; break;
    case Esc::Js: then = kel_util::js_escape_into; break;
    case Esc::Unquoted: then = kel_util::unquoted_escape_into; break;
    case Esc::Json: then = kel_util::json_escape_into; break;
    default: return;
  }
  // After an escape of the pipe, write() knows how to apply only the HTML
  // escape of the place.
  if (!n.pipe.empty() && (!first || (then && then != kel_util::html_escape_into))) return;
  n.write_first = first;
  n.write_then = then;
}

KELERR *tpl_render(TPLPARSE *tpl, void *ctx, TPL_OUTFUNC out) {
  try {
    Renderer r(tpl, ctx, out);
    return KERR_PASS(r.nodes(tpl->nodes));
  } catch (const std::bad_alloc &) {
    return KERR_RAISE(KERR_NOMEM, "Unable to render template");
  }
}

KELERR *kel_tpl::render_to_string(TPLPARSE *tpl, STRING *str) {
  try {
    Renderer r(tpl, str);
    return KERR_PASS(r.nodes(tpl->nodes));
  } catch (const std::bad_alloc &) {
    return KERR_RAISE(KERR_NOMEM, "Unable to render template");
  }
}

KELERR *tpl_dump(TPLPARSE *tpl, void *ctx, TPL_OUTFUNC out) {
  try {
    Dumper d(ctx, out);
    return KERR_PASS(d.nodes(tpl->nodes, 0));
  } catch (const std::bad_alloc &) {
    return KERR_RAISE(KERR_NOMEM, "Unable to dump template");
  }
}
