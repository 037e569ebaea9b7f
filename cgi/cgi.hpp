// The C++ face of the library: a request object over the C record, views
// of the data tree, uploads as objects, and serve() over the request loop
// of cgi/fcgi.h.
//
// Everything here is inline over the C ABI, so the library itself exports
// no C++ symbol and a program built with another compiler or standard
// library links the same library. Errors of the C calls surface as
// kel::Error; no exception ever crosses back into the C code (serve()
// catches what a handler throws and hands it to the loop as a KELERR).
//
//   int main(int argc, char **argv, char **envp) {
//     return kel::serve(argc, argv, envp, [](kel::Request &req) {
//       req.parse();
//       req.set("Page.Name", req.query("name").value_or("world"));
//       req.display("hello.tpl");
//     });
//   }
#ifndef KEL_CGI_CGI_HPP
#define KEL_CGI_CGI_HPP

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <istream>
#include <memory>
#include <new>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgi/cgi.h"
#include "cgi/fcgi.h"
#include "cgi/html.h"
#include "cgi/json.h"
#include "cgi/rfc2388.h"

namespace kel {

// An error of the library on the C++ side: its KELERR type (KERR_IO,
// CGIUploadCancelled, ...), message and trace. Copies share the original
// KELERR, which is freed with the last of them unless release() handed
// it on.
class Error : public std::exception {
 public:
  // Takes over err (not null).
  explicit Error(KELERR *err) : type_(kerr_type(err)) {
    try {
      held_ = std::make_shared<Held>(err);
    } catch (...) {
      kerr_ignore(&err);
      throw;
    }
    message_ = kerr_message(err);
    STRING text;
    string_init(&text);
    kerr_error_traceback(err, &text);
    if (text.buf) trace_.assign(text.buf, text.len);
    string_clear(&text);
  }

  int type() const noexcept { return type_; }
  const std::string &message() const noexcept { return message_; }
  // The trace, innermost call first, then the message.
  const std::string &trace() const noexcept { return trace_; }
  const char *what() const noexcept override { return message_.c_str(); }
  // The KELERR itself while no copy has released it, else null.
  const KELERR *raw() const noexcept { return held_->err; }

  // Hands the error to C code as a KELERR the caller owns: the original
  // one with its trace, or, once a copy has released that, a new error of
  // the same type and message.
  KELERR *release() const noexcept {
    KELERR *err = held_->err;
    held_->err = nullptr;
    if (err) return err;
    return kerr_raisef(__func__, "cgi/cgi.hpp", __LINE__, type_, "%s", message_.c_str());
  }

 private:
  struct Held {
    explicit Held(KELERR *e) : err(e) {}
    ~Held() { kerr_ignore(&err); }
    KELERR *err;
  };
  int type_;
  std::shared_ptr<Held> held_;
  std::string message_;
  std::string trace_;
};

// Throws the error, if any.
inline void check(KELERR *err) {
  if (err) throw Error(err);
}

namespace detail {

// The length of a text for a C call that takes an int length; a longer
// text throws instead of being cut or turning negative.
inline int c_length(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX))
    check(kerr_raisef(__func__, "cgi/cgi.hpp", __LINE__, KERR_ASSERT,
                      "A text of %zu bytes is longer than a C call takes", text.size()));
  return static_cast<int>(text.size());
}

// The C calls take NUL-terminated text.
inline std::string join(std::string_view prefix, std::string_view name) {
  std::string path;
  path.reserve(prefix.size() + name.size());
  path.append(prefix).append(name);
  return path;
}

// A malloc'd result of the C library as a std::string.
inline std::string take(char *text) {
  std::unique_ptr<char, decltype(&free)> owned(text, &free);
  return text ? std::string(text) : std::string();
}

}  // namespace detail

class Node;

// The children of a node, in tree order: for (kel::Node child : node.children()).
class Children {
 public:
  class iterator {
   public:
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(HDF *node) : node_(node) {}
    inline Node operator*() const;
    iterator &operator++() {
      node_ = hdf_obj_next(node_);
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator &other) const { return node_ == other.node_; }
    bool operator!=(const iterator &other) const { return node_ != other.node_; }

   private:
    HDF *node_ = nullptr;
  };

  explicit Children(HDF *parent) : first_(parent ? hdf_obj_child(parent) : nullptr) {}
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(); }
  bool empty() const { return first_ == nullptr; }

 private:
  HDF *first_;
};

// A view of one node of a tree; it stays valid as long as the tree does.
// Values are views into the tree: setting a node's value again ends the
// view of its old one. A default Node stands for a missing node.
class Node {
 public:
  Node() = default;
  explicit Node(HDF *node) : node_(node) {}

  explicit operator bool() const { return node_ != nullptr; }
  HDF *raw() const { return node_; }

  std::string_view name() const { return node_ ? hdf_obj_name(node_) : std::string_view(); }
  std::optional<std::string_view> value() const {
    const char *v = node_ ? hdf_obj_value(node_) : nullptr;
    return v ? std::optional<std::string_view>(v) : std::nullopt;
  }
  // The value at path below this node.
  std::optional<std::string_view> value(const std::string &path) const { return at(path).value(); }
  // The value read as a decimal integer, dflt when missing or not a number.
  int int_value(const std::string &path, int dflt) const {
    return node_ ? hdf_get_int_value(node_, path.c_str(), dflt) : dflt;
  }
  // The node at path below this node (a missing one when there is none).
  Node at(const std::string &path) const {
    return Node(node_ ? hdf_get_obj(node_, path.c_str()) : nullptr);
  }
  Children children() const { return Children(node_); }

  // Stores a copy of value at path, creating the nodes on the way.
  void set(const std::string &path, std::string_view value) const {
    std::string copy(value);
    check(hdf_set_value(node_, path.c_str(), copy.c_str()));
  }
  void set(const std::string &path, const char *value) const {
    check(hdf_set_value(node_, path.c_str(), value));
  }
  void set(const std::string &path, int value) const {
    check(hdf_set_int_value(node_, path.c_str(), value));
  }

 private:
  HDF *node_ = nullptr;
};

inline Node Children::iterator::operator*() const { return Node(node_); }

// A tree of one's own, such as the configuration handed to serve().
class Tree {
 public:
  Tree() { check(hdf_init(&hdf_)); }
  ~Tree() { hdf_destroy(&hdf_); }
  Tree(Tree &&other) noexcept : hdf_(std::exchange(other.hdf_, nullptr)) {}
  Tree &operator=(Tree &&other) noexcept {
    std::swap(hdf_, other.hdf_);
    return *this;
  }
  Tree(const Tree &) = delete;
  Tree &operator=(const Tree &) = delete;

  HDF *raw() const { return hdf_; }
  Node root() const { return Node(hdf_); }
  std::optional<std::string_view> value(const std::string &path) const { return root().value(path); }
  template <class V>
  void set(const std::string &path, V value) const {
    root().set(path, value);
  }

 private:
  HDF *hdf_ = nullptr;
};

// Reads an open file through a buffer of its own; the file stays open.
class FileBuf : public std::streambuf {
 public:
  explicit FileBuf(FILE *fp) : fp_(fp) { setg(buf_, buf_, buf_); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    size_t n = fp_ ? fread(buf_, 1, sizeof buf_, fp_) : 0;
    setg(buf_, buf_, buf_ + n);
    return n ? traits_type::to_int_type(*gptr()) : traits_type::eof();
  }

 private:
  FILE *fp_;
  char buf_[8192];
};

// An upload's bytes from the start, as a std::istream.
class UploadStream : public std::istream {
 public:
  explicit UploadStream(FILE *fp) : std::istream(nullptr), buf_(fp) {
    if (fp) fseeko(fp, 0, SEEK_SET);
    rdbuf(&buf_);
    if (!fp) setstate(std::ios::badbit);
  }

 private:
  FileBuf buf_;
};

// One uploaded file (or the body of a PUT). The file belongs to the
// request: it goes when the request does.
class Upload {
 public:
  Upload(std::string field, std::optional<std::string_view> file_name,
         std::optional<std::string_view> type, FILE *fp,
         std::optional<std::string_view> path = std::nullopt)
      : field_(std::move(field)),
        file_name_(file_name.value_or("")),
        type_(type.value_or("")),
        path_(path.value_or("")),
        fp_(fp) {}

  // The name cgi_filehandle knows it by: the form field ("doc", or "doc.1"
  // for the second of several files under one name); empty for a PUT body.
  const std::string &field() const { return field_; }
  // The file name the client sent (for a PUT body, the request's path).
  const std::string &file_name() const { return file_name_; }
  // The content type the client sent, empty when none.
  const std::string &type() const { return type_; }
  // The temporary file's path while "Config.Upload.Unlink" is 0 keeps
  // one (removed with the request), empty otherwise.
  const std::string &path() const { return path_; }
  // Size in bytes, -1 when the file cannot be examined.
  long long size() const {
    struct stat st;
    if (!fp_ || fstat(fileno(fp_), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
  }
  // A stream over the bytes, from the start; one at a time per upload.
  UploadStream stream() const { return UploadStream(fp_); }
  // The whole file.
  std::string contents() const {
    UploadStream in = stream();
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  FILE *file() const { return fp_; }

 private:
  std::string field_;
  std::string file_name_;
  std::string type_;
  std::string path_;
  FILE *fp_;
};

// The SameSite attribute of a cookie (RFC 6265bis).
enum class SameSite {
  Unset = CGI_SAMESITE_UNSET,
  Strict = CGI_SAMESITE_STRICT,
  Lax = CGI_SAMESITE_LAX,
  None = CGI_SAMESITE_NONE,  // needs secure
};

// Cookie attributes for Request::set_cookie (RFC 6265 section 4.1); the
// defaults make a session cookie for the path "/".
struct CookieOptions {
  std::string path = "/";
  std::optional<std::string> domain;
  std::optional<std::string> expires;  // an HTTP date, written as given
  long long max_age = 0;               // seconds; 0: no Max-Age
  bool secure = false;
  bool http_only = false;  // hidden from scripts
  SameSite same_site = SameSite::Unset;
};

// One JSON document written value by value (cgi/json.h); each call
// returns the writer, so that calls chain, and throws kel::Error where
// the C call fails (a call out of order, a string that is not UTF-8).
//
//   kel::JsonWriter w;
//   w.begin_object().member("ok").boolean(true).member("n").number(3).end_object();
//   req.output_json(w);
class JsonWriter {
 public:
  // html_safe: "<", ">" and "&" escaped too, for a script element.
  explicit JsonWriter(bool html_safe = false) {
    string_init(&out_);
    check(cgi_json_init(&json_, &out_, html_safe ? CGI_JSON_HTML_SAFE : 0));
  }
  ~JsonWriter() {
    cgi_json_destroy(&json_);
    string_clear(&out_);
  }
  JsonWriter(const JsonWriter &) = delete;
  JsonWriter &operator=(const JsonWriter &) = delete;

  JsonWriter &begin_object() { return step(cgi_json_object_begin(json_)); }
  JsonWriter &end_object() { return step(cgi_json_object_end(json_)); }
  JsonWriter &begin_array() { return step(cgi_json_array_begin(json_)); }
  JsonWriter &end_array() { return step(cgi_json_array_end(json_)); }
  JsonWriter &member(std::string_view name) {
    return step(cgi_json_membern(json_, name.data(), name.size()));
  }
  JsonWriter &string(std::string_view text) {
    return step(cgi_json_stringn(json_, text.data(), text.size()));
  }
  JsonWriter &number(int value) { return step(cgi_json_int(json_, value)); }
  JsonWriter &number(long long value) { return step(cgi_json_int(json_, value)); }
  JsonWriter &number(double value) { return step(cgi_json_double(json_, value)); }
  // A JSON number's text, written as it stands.
  JsonWriter &number_text(const std::string &text) { return step(cgi_json_number(json_, text.c_str())); }
  JsonWriter &boolean(bool value) { return step(cgi_json_bool(json_, value ? 1 : 0)); }
  JsonWriter &null() { return step(cgi_json_null(json_)); }
  // A subtree by the mapping of the request's "JSON" tree (cgi_json_hdf),
  // each node as the reader typed it; types, for a tree the program
  // built, is the root of a tree of types shaped like it.
  JsonWriter &tree(Node node, Node types = Node()) {
    return step(cgi_json_hdf(json_, node.raw(), types.raw()));
  }

  // The whole document; throws while it is not whole (cgi_json_finish).
  std::string_view text() const {
    check(cgi_json_finish(json_));
    return std::string_view(out_.buf, static_cast<size_t>(out_.len));
  }

 private:
  JsonWriter &step(KELERR *err) {
    check(err);
    return *this;
  }
  STRING out_;
  CGI_JSON *json_ = nullptr;
};

// One request: the CGI record and its tree. A Request made by its
// constructor owns the record and destroys it with itself; the one serve()
// hands to a handler belongs to the loop, which destroys it after the
// handler. The calls throw kel::Error where the C calls fail.
class Request {
 public:
  // A record of its own (cgi_init) for a program that drives the request
  // itself; configuration goes into its tree before parse().
  Request() {
    check(cgi_init(&cgi_, nullptr));
    owned_ = true;
  }
  // A view of a record someone else owns.
  static Request borrow(CGI *cgi) { return Request(cgi, false); }

  ~Request() {
    if (owned_) cgi_destroy(&cgi_);
  }
  Request(Request &&other) noexcept
      : cgi_(std::exchange(other.cgi_, nullptr)),
        owned_(std::exchange(other.owned_, false)),
        wrote_(other.wrote_) {}
  Request &operator=(Request &&) = delete;
  Request(const Request &) = delete;
  Request &operator=(const Request &) = delete;

  CGI *raw() const { return cgi_; }
  Node root() const { return Node(cgi_->hdf); }

  // Reads the body (cgi_parse): form fields, uploads, a PUT body.
  void parse() { check(cgi_parse(cgi_)); }
  // Before parse(): a JSON body is read into "JSON" (cgi_register_json).
  void register_json() { check(cgi_register_json(cgi_)); }

  // Values of the tree. The views stay valid until the node is set again
  // or the request ends.
  std::optional<std::string_view> value(const std::string &path) const { return root().value(path); }
  std::optional<std::string_view> query(std::string_view name) const { return lookup("Query.", name); }
  std::optional<std::string_view> cookie(std::string_view name) const { return lookup("Cookie.", name); }
  std::optional<std::string_view> cgi(std::string_view name) const { return lookup("CGI.", name); }
  std::optional<std::string_view> http(std::string_view name) const { return lookup("HTTP.", name); }
  Node node(const std::string &path) const { return root().at(path); }
  Children children(const std::string &path) const { return root().at(path).children(); }
  template <class V>
  void set(const std::string &path, V value) const {
    root().set(path, value);
  }

  // A JSON body read into the tree (cgi_register_json before parse()):
  // the document's root node "JSON", a missing node when there is none.
  Node json() const { return root().at("JSON"); }
  // The JSON type of the value at path below "JSON" ("" for the root,
  // stored names): "object", "array", "string", "number", "boolean" or
  // "null", empty when there is no such value (cgi_json_type).
  std::optional<std::string_view> json_type(const std::string &path = "") const {
    const char *type = cgi_json_type(cgi_, path.c_str());
    return type ? std::optional<std::string_view>(type) : std::nullopt;
  }

  // Every uploaded file of the form, in the order of the tree; each file
  // once, under its numbered name when a field holds several.
  std::vector<Upload> uploads() const {
    std::vector<std::pair<std::string, HDF *>> found;
    collect_uploads(hdf_get_obj(cgi_->hdf, "Query"), "", found);
    std::vector<Upload> result;
    for (size_t i = 0; i < found.size(); i++) {
      const char *handle = hdf_get_value(found[i].second, "FileHandle", "");
      bool later = false;
      for (size_t j = i + 1; j < found.size() && !later; j++) {
        later = strcmp(hdf_get_value(found[j].second, "FileHandle", ""), handle) == 0;
      }
      if (!later) result.push_back(make_upload(found[i].first, found[i].second));
    }
    return result;
  }
  // The files uploaded under one form field, in the order the client sent
  // them (cgi_upload_count, cgi_upload_get): a single file under the
  // field's name, each of several once under its numbered name ("doc.0",
  // "doc.1", ...); none for a plain field. An empty field is the PUT body.
  std::vector<Upload> uploads(std::string_view field) const {
    const std::string name(field);
    std::vector<Upload> result;
    const int n = cgi_upload_count(cgi_, name.c_str());
    for (int i = 0; i < n; i++) {
      CGI_UPLOAD up;
      if (cgi_upload_get(cgi_, name.c_str(), i, &up) != 0) continue;
      auto text = [](const char *s) -> std::optional<std::string_view> {
        if (!s) return std::nullopt;
        return std::string_view(s);
      };
      result.emplace_back(n == 1 ? name : numbered_field(name, up.fp), text(up.file_name),
                          text(up.type), up.fp, text(up.path));
    }
    return result;
  }
  // The upload of one field ("doc", "doc.1"), if there is one.
  std::optional<Upload> upload(std::string_view field) const {
    std::string name(field);
    HDF *node = hdf_get_obj(cgi_->hdf, detail::join("Query.", field).c_str());
    if (!node || !hdf_get_obj(node, "FileHandle")) return std::nullopt;
    return make_upload(name, node);
  }
  // The body of a PUT request, if there is one.
  std::optional<Upload> put_body() const {
    HDF *node = hdf_get_obj(cgi_->hdf, "PUT");
    if (!node || !hdf_get_obj(node, "FileHandle")) return std::nullopt;
    return Upload("", Node(node).value(), Node(node).value("Type"), cgi_filehandle(cgi_, nullptr),
                  Node(node).value("FileName"));
  }

  // ---- The response: one of these per request ----
  // Once a header block has gone out, each of these (and set_cookie,
  // clear_cookie) throws a KERR_ASSERT kel::Error "The response has
  // already been sent" and writes nothing.

  // Renders the template file against the tree and sends it (cgi_display).
  void display(const std::string &tpl_file) { check(cgi_display(cgi_, tpl_file.c_str())); }
  // Sends page as the body, with the header block that "cgiout" describes
  // (cgi_output: footer, white space, compression).
  void output(std::string_view page) { send(page, cgi_output); }
  // Sends a JSON document as the body (cgi_output_json): application/json,
  // the "cgiout" lines and compression of a page, no footer or stripping.
  void output_json(std::string_view json) { send(json, cgi_output_json); }
  // The writer's document; throws while it is not whole.
  void output_json(const JsonWriter &json) { output_json(json.text()); }
  // A redirect to a path on this server ("/list?page=2") with status 301,
  // 302, 303 (after a POST: the browser follows with a GET), 307 or 308
  // (cgi_redirect_status). Throws, with nothing written, for any other
  // status and for a location holding a control byte.
  void redirect(std::string_view path, int status = 302) {
    check(cgi_redirect_status(cgi_, status, "%.*s", detail::c_length(path), path.data()));
  }
  // The same to a whole URI (cgi_redirect_uri_status).
  void redirect_uri(std::string_view uri, int status = 302) {
    check(cgi_redirect_uri_status(cgi_, status, "%.*s", detail::c_length(uri), uri.data()));
  }
  // A 500 page holding message (cgi_error: "&", "<" and ">" escaped).
  void error_page(std::string_view message) {
    refuse_second_response();
    cgi_error(cgi_, "%.*s", detail::c_length(message), message.data());
  }
  // The answer to an error that ends the request (cgi_error_response):
  // the error and its trace go to the log, the visitor gets a page with
  // the status alone, 413 for CGIRequestTooLarge, 403 for CGIForbidden,
  // 500 for any other.
  void error_page(const Error &error) {
    refuse_second_response();
    if (const KELERR *err = error.raw()) {
      cgi_error_response(cgi_, const_cast<KELERR *>(err));
      return;
    }
    // The original was handed on; one of the same type and message stands
    // in for it.
    KELERR *copy = kerr_raisef(__func__, "cgi/cgi.hpp", __LINE__, error.type(), "%s",
                               error.message().c_str());
    cgi_error_response(cgi_, copy);
    kerr_ignore(&copy);
  }
  // A "Set-Cookie" line (cgi_cookie_set_attrs); before the page, a
  // redirect or an error page. Throws for a text holding a control byte or
  // ";", and for SameSite::None without secure.
  void set_cookie(const std::string &name, const std::string &value,
                  const CookieOptions &options = CookieOptions()) {
    const CGI_COOKIE_ATTRS attrs = attrs_of(options);
    check(cgi_cookie_set_attrs(cgi_, name.c_str(), value.c_str(), &attrs));
  }
  // A cookie whose value is signed with the key of "Config.SecretFile"
  // (cgi_cookie_set_signed), so that verified_cookie can tell it from one
  // the client made; a max_age is also its expiry for the server. Throws
  // as set_cookie does, and when the key file cannot be used.
  void set_signed_cookie(const std::string &name, const std::string &value,
                         const CookieOptions &options = CookieOptions()) {
    const CGI_COOKIE_ATTRS attrs = attrs_of(options);
    check(cgi_cookie_set_signed(cgi_, name.c_str(), value.c_str(), &attrs));
  }
  // The value of the request's cookie name when its signature verifies
  // and it has not expired (cgi_cookie_verified); none for any other
  // cookie, and when the key file cannot be used (logged). The view lasts
  // as long as the request.
  std::optional<std::string_view> verified_cookie(const std::string &name) const {
    const char *value = cgi_cookie_verified(cgi_, name.c_str());
    if (!value) return std::nullopt;
    return std::string_view(value);
  }
  // Throws a CGIForbidden kel::Error for a request that another site's
  // page made (cgi_csrf_check), which error_page answers with 403; for a
  // method other than GET, HEAD and OPTIONS. After parse(), which reads
  // the form's token.
  void csrf_check() { check(cgi_csrf_check(cgi_)); }
  // The request's token for its forms, posted back as the field
  // "csrf_token" (cgi_csrf_token); sets its cookie when the request
  // brought none, so before the page. Throws KERR_ASSERT when there is
  // none (the reason, a key file or a response already sent, is logged).
  std::string_view csrf_token() {
    const char *token = cgi_csrf_token(cgi_);
    if (!token)
      check(kerr_raisef(__func__, "cgi/cgi.hpp", __LINE__, KERR_ASSERT,
                        "No cross-site token for the request (the log says why)"));
    return token;
  }
  // The lines that expire a cookie at once.
  void clear_cookie(const std::string &name, const std::optional<std::string> &domain = std::nullopt,
                    const std::string &path = "/") {
    check(cgi_cookie_clear(cgi_, name.c_str(), domain ? domain->c_str() : nullptr, path.c_str()));
  }
  // Raw response bytes, header block included: for a response of one's own.
  // Before the first of them, what is left of the request body is read and
  // dropped (cgi_drain_body), as the library's own responses do, and the
  // record counts the response as sent (cgi_mark_response_sent). Throws
  // when the library has sent one already.
  void write(std::string_view bytes) {
    if (!wrote_) {
      refuse_second_response();
      cgi_drain_body(cgi_);
      cgi_mark_response_sent(cgi_);
      wrote_ = true;
    }
    while (!bytes.empty()) {
      int n = bytes.size() > (1u << 30) ? 1 << 30 : static_cast<int>(bytes.size());
      check(cgiwrap_write(bytes.data(), n));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  Request(CGI *cgi, bool owned) : cgi_(cgi), owned_(owned) {}

  static CGI_COOKIE_ATTRS attrs_of(const CookieOptions &options) {
    CGI_COOKIE_ATTRS attrs = {};
    attrs.path = options.path.c_str();
    attrs.domain = options.domain ? options.domain->c_str() : nullptr;
    attrs.expires = options.expires ? options.expires->c_str() : nullptr;
    attrs.max_age = options.max_age;
    attrs.secure = options.secure;
    attrs.http_only = options.http_only;
    attrs.same_site = static_cast<int>(options.same_site);
    return attrs;
  }

  // Sends body through one of the C calls that take the body in a STRING.
  void send(std::string_view body, KELERR *(*out)(CGI *, STRING *)) {
    STRING str;
    string_init(&str);
    KELERR *err = string_appendn(&str, body.data(), detail::c_length(body));
    if (!err) err = out(cgi_, &str);
    string_clear(&str);
    check(err);
  }

  // The C calls that return nothing only log a second response; here it
  // throws, as the others do.
  void refuse_second_response() const {
    if (cgi_->response_sent)
      check(kerr_raisef(__func__, "cgi/cgi.hpp", __LINE__, KERR_ASSERT,
                        "The response has already been sent"));
  }

  std::optional<std::string_view> lookup(std::string_view prefix, std::string_view name) const {
    return root().value(detail::join(prefix, name));
  }

  static void collect_uploads(HDF *node, const std::string &rel,
                              std::vector<std::pair<std::string, HDF *>> &found) {
    for (HDF *child = node ? hdf_obj_child(node) : nullptr; child; child = hdf_obj_next(child)) {
      std::string name = rel.empty() ? hdf_obj_name(child) : rel + "." + hdf_obj_name(child);
      if (hdf_get_obj(child, "FileHandle")) found.emplace_back(name, child);
      collect_uploads(child, name, found);
    }
  }

  Upload make_upload(const std::string &field, HDF *node) const {
    return Upload(field, Node(node).value(), Node(node).value("Type"),
                  cgi_filehandle(cgi_, field.c_str()), Node(node).value("FileName"));
  }

  // The numbered name ("doc.1") of the one of several uploads of field
  // whose file is fp.
  std::string numbered_field(const std::string &field, FILE *fp) const {
    HDF *node = hdf_get_obj(cgi_->hdf, detail::join("Query.", field).c_str());
    for (HDF *child = node ? hdf_obj_child(node) : nullptr; child; child = hdf_obj_next(child)) {
      std::string name = field + "." + hdf_obj_name(child);
      if (cgi_filehandle(cgi_, name.c_str()) == fp) return name;
    }
    return field;
  }

  CGI *cgi_ = nullptr;
  bool owned_ = false;
  bool wrote_ = false;
};

// A handler of serve(): answers one request, or throws.
using Handler = std::function<void(Request &)>;

namespace detail {

inline KELERR *raise_from(const char *what, int type) noexcept {
  return kerr_raisef("kel::serve", "cgi/cgi.hpp", __LINE__, type, "Uncaught exception: %s", what);
}

// The loop's SERVE_FUNC: runs the C++ handler on a borrowed Request and
// turns whatever it throws into a KELERR.
inline KELERR *run_handler(CGI *cgi, void *data) noexcept {
  try {
    Request req = Request::borrow(cgi);
    (*static_cast<const Handler *>(data))(req);
    return nullptr;
  } catch (const Error &e) {
    return kerr_passf("kel::serve", "cgi/cgi.hpp", __LINE__, e.release());
  } catch (const std::bad_alloc &e) {
    return raise_from(e.what(), KERR_NOMEM);
  } catch (const std::exception &e) {
    return raise_from(e.what(), KERR_ASSERT);
  } catch (...) {
    return raise_from("not a std::exception", KERR_ASSERT);
  }
}

}  // namespace detail

// The request loop of fcgi_serve with a C++ handler: answers the one
// request of a CGI process, or every request of a FastCGI one, each with
// a tree that starts as a copy of config. What the handler throws is
// logged and, when the handler wrote nothing, answered with the page of
// cgi_error_response (413 for CGIRequestTooLarge, 403 for CGIForbidden,
// 500 otherwise), as
// plain CGI and as FastCGI alike. Returns the
// exit status for main: 0, or 1 when the loop itself failed (logged to
// standard error).
inline int serve(const Handler &handler, const Tree *config = nullptr) {
  KELERR *err = fcgi_serve(config ? config->raw() : nullptr, detail::run_handler,
                           const_cast<Handler *>(&handler));
  if (!err) return 0;
  kerr_log_error(err);
  kerr_ignore(&err);
  return 1;
}

// The same, first handing main's arguments to the gateway.
inline int serve(int argc, char **argv, char **envp, const Handler &handler,
                 const Tree *config = nullptr) {
  cgiwrap_init_std(argc, argv, envp);
  return serve(handler, config);
}

// ---- Escapes, for text a handler writes itself ----

inline std::string html_escape(std::string_view text) {
  char *out = nullptr;
  check(html_escape_alloc(text.data(), detail::c_length(text), &out));
  return detail::take(out);
}

inline std::string url_escape(const std::string &text) {
  char *out = nullptr;
  check(cgi_url_escape(text.c_str(), &out));
  return detail::take(out);
}

inline std::string js_escape(const std::string &text) {
  char *out = nullptr;
  check(cgi_js_escape(text.c_str(), &out));
  return detail::take(out);
}

}  // namespace kel

#endif
