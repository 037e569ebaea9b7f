// The JSON body reader: a POST, PUT or PATCH body of a JSON media type,
// checked by simdjson's DOM parser and stored under "JSON", the type of
// each value in its own node's tag.
//
// simdjson is loaded on the first JSON body, not linked: it is a C++
// library that needs the shared C++ runtime, which a program that never
// reads JSON then does not load at its start. The parser's code is in its
// header and compiled here; what it calls of the shared library, the
// implementation that suits the processor (whose parsing stages are then
// called through its virtual functions) and the slow path of number
// parsing, is defined below as calls through the loaded library.
#include "cgi/json.h"

#include <dlfcn.h>

#include <simdjson.h>

#include <cstring>
#include <string_view>

#include "cgi/cgi_internal.h"
#include "cgi/json_internal.h"
#include "util/ascii_internal.h"
#include "util/prefault_internal.h"

#define KERR_SOURCE "cgi/json_read"

namespace {

using ActiveImplementation = simdjson::internal::atomic_ptr<const simdjson::implementation>;

// The library's functions that the header's code calls.
struct Simdjson {
  ActiveImplementation &(*active_implementation)();
  double (*from_chars)(const char *);
  double (*from_chars_to)(const char *, const char *);
};

constexpr char kSimdjsonSoname[] = KEL_SIMDJSON_SONAME;
Simdjson g_simdjson;
bool g_simdjson_loaded = false;

template <typename F>
bool _resolve(void *lib, const char *name, F *fn) {
  *fn = reinterpret_cast<F>(dlsym(lib, name));
  return *fn != nullptr;
}

KELERR *_load_simdjson() {
  if (g_simdjson_loaded) return nullptr;
  void *lib = dlopen(kSimdjsonSoname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char *why = dlerror();
    return KERR_RAISE(KERR_SYSTEM, "Unable to load %s (JSON bodies need libsimdjson): %s",
                      kSimdjsonSoname, why ? why : "not found");
  }
  Simdjson loaded;
  const char *missing = nullptr;
  if (!_resolve(lib, "_ZN8simdjson25get_active_implementationEv", &loaded.active_implementation))
    missing = "get_active_implementation";
  else if (!_resolve(lib, "_ZN8simdjson8internal10from_charsEPKc", &loaded.from_chars) ||
           !_resolve(lib, "_ZN8simdjson8internal10from_charsEPKcS2_", &loaded.from_chars_to))
    missing = "from_chars";
  if (missing) {
    dlclose(lib);
    return KERR_RAISE(KERR_SYSTEM, "Unable to load %s: it has no %s", kSimdjsonSoname, missing);
  }
  // The library stays loaded for the process: the implementation it hands
  // out is one of its own objects.
  g_simdjson = loaded;
  g_simdjson_loaded = true;
  return nullptr;
}

}  // namespace

// Only called once _load_simdjson has succeeded: every parse goes through
// it first.
namespace simdjson {
internal::atomic_ptr<const implementation> &get_active_implementation() {
  return g_simdjson.active_implementation();
}
namespace internal {
double from_chars(const char *first) noexcept { return g_simdjson.from_chars(first); }
double from_chars(const char *first, const char *end) noexcept {
  return g_simdjson.from_chars_to(first, end);
}
}  // namespace internal
}  // namespace simdjson

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr int kDefaultMaxFormSize = 10 * 1048576;
constexpr int kDefaultMaxDepth = 64;
constexpr int kDeepest = 1024;
constexpr int kDefaultMaxItems = 100000;
// Containers of up to this many entries get no child index: most objects
// of a document are records of a few more members than the tree's own
// threshold, which a scan finds as fast, and an index would take more
// memory than the members themselves. A member name is looked for
// (duplicates) only among at most this many.
constexpr size_t kScanned = 16;
// The longest path the tree's keys may have, "JSON" and the dots included.
constexpr size_t kMaxPath = 255;

// A JSON media type: application/json, or a type with the structured
// syntax suffix "+json" (RFC 6839), such as application/ld+json.
bool _is_json_type(const char *content_type) {
  if (!content_type) return false;
  std::string_view type = kel::media_type(content_type);
  if (kel::iequals(type, "application/json")) return true;
  size_t slash = type.find('/');
  constexpr std::string_view kSuffix = "+json";
  return slash != std::string_view::npos && slash > 0 &&
         type.size() - slash - 1 > kSuffix.size() &&
         kel::iequals(type.substr(type.size() - kSuffix.size()), kSuffix);
}

bool _is_body_method(const char *method) {
  return method && (kel::iequals(method, "POST") || kel::iequals(method, "PUT") ||
                    kel::iequals(method, "PATCH"));
}

unsigned _tag(element_type type) {
  using kel::JsonTag;
  JsonTag tag = JsonTag::kNull;
  switch (type) {
    case element_type::ARRAY: tag = JsonTag::kArray; break;
    case element_type::OBJECT: tag = JsonTag::kObject; break;
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: tag = JsonTag::kNumber; break;
    case element_type::STRING: tag = JsonTag::kString; break;
    case element_type::BOOL: tag = JsonTag::kBoolean; break;
    case element_type::NULL_VALUE: tag = JsonTag::kNull; break;
  }
  return static_cast<unsigned>(tag);
}

bool _is_number(element_type type) {
  return type == element_type::INT64 || type == element_type::UINT64 ||
         type == element_type::DOUBLE;
}

// n in decimal, written at the end of buf.
std::string_view _decimal(size_t n, char (&buf)[24]) {
  char *end = buf + sizeof buf, *p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  return {p, static_cast<size_t>(end - p)};
}

// The text of the numbers of a document that has been parsed, one after
// the other in document order: the parser keeps their values only, and a
// number is stored as it was written. The parser's first stage left the
// offset of every token in order; a token that starts with a digit or
// "-" is a number (a string's starts with its quote), which runs to the
// first byte that no number holds.
class NumberTexts {
 public:
  NumberTexts(const char *text, size_t len, const uint32_t *tokens, size_t ntokens)
      : text_(text), len_(len), token_(tokens), end_(tokens + ntokens) {}
  std::string_view next() {
    while (token_ < end_) {
      size_t at = *token_++;
      if (at >= len_) break;
      char c = text_[at];
      if (c == '-' || kel::is_digit(static_cast<unsigned char>(c))) {
        size_t stop = at + 1;
        while (stop < len_ && _in_number(text_[stop])) stop++;
        return {text_ + at, stop - at};
      }
    }
    return {};
  }

 private:
  static bool _in_number(char c) {
    return kel::is_digit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' ||
           c == 'e' || c == 'E';
  }
  const char *text_;
  size_t len_;
  const uint32_t *token_;
  const uint32_t *end_;
};

// A member name as the tree stores it: as it is unless it is empty or
// holds a byte that a path cannot carry in a component (".", which
// separates components, and NUL, which ends the path) or the escape
// byte "%". In such a name those three become "%2E", "%00" and "%25",
// and the empty name is the lone "%", which no escaped name can be. The
// result is at most kMaxPath bytes, or the name is refused.
class StoredName {
 public:
  // False when the stored name would pass kMaxPath bytes.
  bool set(std::string_view name) {
    if (name.empty()) {
      view_ = "%";
      return true;
    }
    bool plain = true;
    for (char c : name)
      if (c == '.' || c == '%' || c == '\0') plain = false;
    if (plain) {
      view_ = name;
      return name.size() <= kMaxPath;
    }
    size_t n = 0;
    for (char c : name) {
      const char *escape = c == '.' ? "%2E" : c == '%' ? "%25" : c == '\0' ? "%00" : nullptr;
      size_t len = escape ? 3 : 1;
      if (n + len > kMaxPath) return false;
      if (escape)
        memcpy(buf_ + n, escape, 3);
      else
        buf_[n] = c;
      n += len;
    }
    view_ = {buf_, n};
    return true;
  }
  std::string_view view() const { return view_; }

 private:
  char buf_[kMaxPath];
  std::string_view view_;
};

class Builder {
 public:
  Builder(NumberTexts numbers, int max_depth, int max_items)
      : numbers_(numbers), max_depth_(max_depth), max_items_(max_items) {
    memcpy(path_, "JSON", 4);
    path_len_ = 4;
  }

  // The value a node of this element holds: text for a string or number,
  // "true" or "false", none (a null data pointer) for the others. A NUL
  // in a string cannot be held by a value, and is refused.
  KELERR *value_of(element el, element_type type, std::string_view *value) {
    *value = {};
    if (type == element_type::STRING) {
      std::string_view s = el.get_string().value_unsafe();
      if (memchr(s.data(), '\0', s.size()))
        return KERR_RAISE(KERR_PARSE, "JSON string at %.*s holds a NUL character (\\u0000)",
                          static_cast<int>(path_len_), path_);
      *value = s.data() ? s : std::string_view("");
    } else if (_is_number(type)) {
      *value = numbers_.next();
    } else if (type == element_type::BOOL) {
      *value = el.get_bool().value_unsafe() ? std::string_view("true") : std::string_view("false");
    }
    return nullptr;
  }

  // Stores the members or elements of the container el below node.
  KELERR *fill(element el, element_type type, HDF *node) {
    // The parser's own limit counts the scalars inside the deepest
    // container as one level more, so it is set a level higher and the
    // containers are counted here.
    if (++depth_ > max_depth_) {
      return KERR_RAISE(CGIRequestTooLarge,
                        "JSON body nests deeper than Config.JSON.MaxDepth (%d) at %.*s", max_depth_,
                        static_cast<int>(path_len_), path_);
    }
    KELERR *err = fill_entries(el, type, node);
    depth_--;
    return err ? KERR_PASS(err) : nullptr;
  }

 private:
  KELERR *fill_entries(element el, element_type type, HDF *node) {
    if (type == element_type::ARRAY) {
      simdjson::dom::array array = el.get_array().value_unsafe();
      if (KELERR *err = check_items(array.size())) return KERR_PASS(err);
      const bool index = array.size() > kScanned;
      if (index) kel::hdf_expect_children(node, array.size());
      size_t i = 0;
      for (element child : array) {
        char digits[24];
        std::string_view name = _decimal(i++, digits);
        if (KELERR *err = check_items(i)) return KERR_PASS(err);
        if (KELERR *err = add(name, child, false, index, node)) return KERR_PASS(err);
      }
      return nullptr;
    }
    simdjson::dom::object object = el.get_object().value_unsafe();
    if (KELERR *err = check_items(object.size())) return KERR_PASS(err);
    const bool index = object.size() > kScanned;
    if (index) kel::hdf_expect_children(node, object.size());
    size_t i = 0;
    for (simdjson::dom::key_value_pair member : object) {
      if (KELERR *err = check_items(++i)) return KERR_PASS(err);
      StoredName name;
      if (!name.set(member.key)) {
        return KERR_RAISE(KERR_PARSE,
                          "JSON member name at %.*s is longer than %zu bytes as stored: \"%.40s...\"",
                          static_cast<int>(path_len_), path_, kMaxPath, member.key.data());
      }
      if (KELERR *err = add(name.view(), member.value, true, index, node)) return KERR_PASS(err);
    }
    return nullptr;
  }

  KELERR *check_items(size_t count) {
    if (max_items_ > 0 && count > static_cast<size_t>(max_items_)) {
      return KERR_RAISE(CGIRequestTooLarge,
                        "JSON container at %.*s has more than Config.JSON.MaxItems (%d) entries",
                        static_cast<int>(path_len_), path_, max_items_);
    }
    return nullptr;
  }

  // One member (named by its stored name) or element of node: its node,
  // tagged with its type, and what it holds.
  KELERR *add(std::string_view name, element el, bool member, bool index, HDF *node) {
    if (path_len_ + 1 + name.size() > kMaxPath) {
      return KERR_RAISE(KERR_PARSE, "JSON path %.*s.%.*s... is longer than %zu bytes",
                        static_cast<int>(path_len_), path_,
                        static_cast<int>(name.size() < 40 ? name.size() : 40), name.data(),
                        kMaxPath);
    }
    const size_t parent_len = path_len_;
    path_[path_len_++] = '.';
    memcpy(path_ + path_len_, name.data(), name.size());
    path_len_ += name.size();

    element_type type = el.type();
    std::string_view value;
    KELERR *err = value_of(el, type, &value);
    HDF *child = nullptr;
    if (!err && member) {
      bool created = false;
      err = kel::hdf_child_store(node, name, value, &child, &created, nullptr, index);
      if (!err && !created)
        err = KERR_RAISE(KERR_PARSE, "JSON object at %.*s has the member name \"%.*s\" twice",
                         static_cast<int>(parent_len), path_, static_cast<int>(name.size()),
                         name.data());
    } else if (!err) {
      err = kel::hdf_child_append(node, name, value, &child, index);
    }
    if (!err) kel::hdf_set_tag(child, _tag(type));
    if (!err && (type == element_type::ARRAY || type == element_type::OBJECT))
      err = fill(el, type, child);
    path_len_ = parent_len;
    return err ? KERR_PASS(err) : nullptr;
  }

  NumberTexts numbers_;
  int depth_ = 0;
  int max_depth_;
  int max_items_;
  char path_[kMaxPath + 1];
  size_t path_len_;
};

KELERR *_parse_error(simdjson::error_code code, int max_depth) {
  using simdjson::error_code;
  switch (code) {
    case error_code::DEPTH_ERROR:
      return KERR_RAISE(CGIRequestTooLarge, "JSON body nests deeper than Config.JSON.MaxDepth (%d)",
                        max_depth);
    case error_code::MEMALLOC:
      return KERR_RAISE(KERR_NOMEM, "Unable to allocate memory to parse the JSON body");
    case error_code::EMPTY:
      return KERR_RAISE(KERR_PARSE, "JSON body holds no value");
    case error_code::UTF8_ERROR:
      return KERR_RAISE(KERR_PARSE, "JSON body is not valid UTF-8");
    case error_code::UNESCAPED_CHARS:
      return KERR_RAISE(KERR_PARSE, "JSON body has a control character inside a string");
    case error_code::UNCLOSED_STRING:
      return KERR_RAISE(KERR_PARSE, "JSON body has a string that is not closed");
    case error_code::STRING_ERROR:
      return KERR_RAISE(KERR_PARSE, "JSON body has an invalid escape in a string");
    case error_code::NUMBER_ERROR:
      return KERR_RAISE(KERR_PARSE,
                        "JSON body has a number that is invalid or beyond a 64-bit integer "
                        "or double");
    case error_code::T_ATOM_ERROR:
    case error_code::F_ATOM_ERROR:
    case error_code::N_ATOM_ERROR:
      return KERR_RAISE(KERR_PARSE, "JSON body has an invalid literal (true, false or null)");
    default:
      return KERR_RAISE(KERR_PARSE,
                        "JSON body is not a JSON document (a missing or extra comma, "
                        "bracket, brace or value, a comment, or text after the value)");
  }
}

// Reads the whole body into a new buffer with the parser's padding
// behind it.
KELERR *_read_body(CGI *cgi, long long announced, char **out) {
  *out = nullptr;
  const size_t length = static_cast<size_t>(announced);
  char *buf = static_cast<char *>(kel_malloc(length + simdjson::SIMDJSON_PADDING));
  if (!buf) {
    return KERR_RAISE(KERR_NOMEM, "Unable to allocate memory to read a JSON body of %lld bytes",
                      announced);
  }
  kel::want_huge_pages(buf, length);
  kel::prefault(buf, length);
  cgi->body_expected = announced;
  size_t have = 0;
  int got = 0;
  while (have < length) {
    size_t want = length - have < (1u << 30) ? length - have : (1u << 30);
    cgiwrap_read(buf + have, static_cast<int>(want), &got);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
    cgi->body_read += got;
  }
  if (have < length) {
    free(buf);
    if (got < 0) {
      return KERR_RAISE(KERR_IO, "Short read on JSON input (%zu < %zu): read_cb returned %d", have,
                        length, got);
    }
    return KERR_RAISE(KERR_IO, "Short read on JSON input (%zu < %zu)", have, length);
  }
  memset(buf + length, 0, simdjson::SIMDJSON_PADDING);
  *out = buf;
  return nullptr;
}

// Parses text and stores it under "JSON", which is not in the tree yet.
KELERR *_store(CGI *cgi, const char *text, size_t length, int max_depth, int max_items) {
  simdjson::dom::parser parser;
  // The document's buffers are made here rather than by the parse, so
  // that they exist to be advised below.
  if (parser.allocate(length, static_cast<size_t>(max_depth) + 1) != simdjson::SUCCESS ||
      parser.doc.allocate(length) != simdjson::SUCCESS)
    return KERR_RAISE(KERR_NOMEM, "Unable to allocate memory to parse the JSON body");
  // The parser writes its index of the document's structure, its tape
  // and its copy of the strings front to back, a large body's megabytes
  // of each; what it leaves unused of them is never touched.
  kel::want_huge_pages(parser.implementation->structural_indexes.get(), length * sizeof(uint32_t));
  kel::want_huge_pages(parser.doc.tape.get(), length * sizeof(uint64_t));
  kel::want_huge_pages(parser.doc.string_buf.get(), length);
  element root;
  if (simdjson::error_code code = parser.parse(text, length, false).get(root))
    return _parse_error(code, max_depth);

  // The parser's tape has a word for each string, literal and container
  // end and two for each number and container start, about as many as
  // the nodes: the size they will take, so that the tree
  // maps its pages in large steps.
  constexpr size_t kBytesPerNode = 56;
  kel::hdf_expect_bytes(cgi->hdf,
                        (parser.doc.tape[0] & simdjson::internal::JSON_VALUE_MASK) * kBytesPerNode);
  const simdjson::internal::dom_parser_implementation &stage1 = *parser.implementation;
  NumberTexts numbers(text, length, stage1.structural_indexes.get(), stage1.n_structural_indexes);
  Builder builder(numbers, max_depth, max_items);
  element_type type = root.type();
  std::string_view value;
  KELERR *err = builder.value_of(root, type, &value);
  if (err) return KERR_PASS(err);
  HDF *json = nullptr;
  if ((err = kel::hdf_child_append(cgi->hdf, "JSON", value, &json))) return KERR_PASS(err);
  kel::hdf_set_tag(json, _tag(type));
  if (type == element_type::ARRAY || type == element_type::OBJECT)
    err = builder.fill(root, type, json);
  return err ? KERR_PASS(err) : nullptr;
}

KELERR *_parse_json(CGI *cgi, char *method, char *ctype, void *) {
  if (!_is_body_method(method) || !_is_json_type(ctype))
    return KERR_RAISE(CGIParseNotHandled, "not a JSON body");
  HDF *hdf = cgi->hdf;
  if (hdf_get_obj(hdf, "JSON"))
    return KERR_RAISE(KERR_ASSERT, "The tree already holds JSON");

  long long announced = kel::cgi_detail::content_length(hdf);
  int limit = hdf_get_int_value(hdf, "Config.MaxFormSize", kDefaultMaxFormSize);
  if (limit > 0 && announced > limit) {
    return KERR_RAISE(CGIRequestTooLarge,
                      "JSON body of %lld bytes exceeds Config.MaxFormSize (%d)", announced, limit);
  }
  if (announced > INT_MAX) {
    return KERR_RAISE(CGIRequestTooLarge,
                      "JSON body of %lld bytes exceeds the largest JSON body (%d)", announced,
                      INT_MAX);
  }
  if (announced <= 0) return KERR_RAISE(KERR_PARSE, "JSON body is empty");
  int max_depth = hdf_get_int_value(hdf, "Config.JSON.MaxDepth", kDefaultMaxDepth);
  if (max_depth <= 0 || max_depth > kDeepest) max_depth = kDeepest;
  int max_items = hdf_get_int_value(hdf, "Config.JSON.MaxItems", kDefaultMaxItems);

  KELERR *err = _load_simdjson();
  if (err) return KERR_PASS(err);
  char *text = nullptr;
  if ((err = _read_body(cgi, announced, &text))) return KERR_PASS(err);
  err = _store(cgi, text, static_cast<size_t>(announced), max_depth, max_items);
  free(text);
  if (err) {
    // A document is stored whole or not at all: no part of one that was
    // refused may pass for the request's data.
    kel::hdf_remove_child(hdf, "JSON");
    return KERR_PASS(err);
  }
  return nullptr;
}

}  // namespace

KELERR *cgi_register_json(CGI *cgi) {
  if (!cgi) return KERR_RAISE(KERR_ASSERT, "cgi_register_json: null argument");
  for (PARSE_HANDLER *h = cgi->parse_handlers; h; h = h->next_entry)
    if (h->body_cb == _parse_json) return nullptr;
  // Every method and type: the registered parsers compare the content
  // type whole, and a JSON body comes with parameters ("; charset=utf-8")
  // and under "+json" types; _parse_json declines the others.
  return KERR_PASS(cgi_register_parse_cb(cgi, "*", "*", nullptr, _parse_json));
}

const char *cgi_json_type(CGI *cgi, const char *path) {
  if (!cgi || !cgi->hdf) return nullptr;
  HDF *json = hdf_get_obj(cgi->hdf, "JSON");
  if (json && path && *path) json = hdf_get_obj(json, path);
  return json ? kel::json_type_of(json) : nullptr;
}

const char *cgi_json_node_type(HDF *node) { return node ? kel::json_type_of(node) : nullptr; }
