// The JSON body reader: a POST, PUT or PATCH body of a JSON media type,
// walked by simdjson's On-Demand front end in document order and stored
// under "JSON", the type of each value in its own node's tag. Every value
// is checked as the walk reaches it, so the walk visits all of them and
// then the end of the document; a refused document is taken out whole.
//
// simdjson is loaded on the first JSON body, not linked: it is a C++
// library that needs the shared C++ runtime, which a program that never
// reads JSON then does not load at its start. The parser's code is in its
// header and compiled here; what it calls of the shared library, the
// implementation that suits the processor (whose first stage and string
// unescaping are then called through its virtual functions) and the slow
// path of number parsing, is defined below as calls through the loaded
// library, and the tables it reads are copied from it
// (cgi/json_read_tables.cc).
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
  else if (!kel::json_copy_simdjson_tables(lib))
    missing = "one of its number or character tables";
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

namespace od = simdjson::ondemand;

constexpr int kDefaultMaxFormSize = 10 * 1048576;
constexpr int kDefaultMaxDepth = 64;
constexpr int kDeepest = 1024;
constexpr int kDefaultMaxItems = 100000;
// Containers get a child index from this many entries on: most objects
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

// n in decimal, written at the end of buf.
std::string_view _decimal(size_t n, char (&buf)[24]) {
  char *end = buf + sizeof buf, *p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  return {p, static_cast<size_t>(end - p)};
}

bool _in_number(char c) {
  return kel::is_digit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' ||
         c == 'e' || c == 'E';
}

// The text of the number that starts token: the token runs to the next
// structural character, white space after the number included.
std::string_view _number_text(std::string_view token) {
  size_t n = 1;
  while (n < token.size() && _in_number(token[n])) n++;
  return token.substr(0, n);
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// A high bit in each byte of word that equals c. Bits above the lowest
// may be wrong (a borrow runs on past an equal byte), the lowest is
// exact.
inline uint64_t _bytes_equal(uint64_t word, char c) {
  uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
  return (x - kOnes) & ~x & kHighs;
}

// The length of the run of a string token's text that needs no
// unescaping: up to its closing quote, or up to its first backslash.
// The parser's first stage has checked that every string is closed,
// and the padding behind the body lets the scan read whole words past
// the quote.
size_t _plain_run(const char *s) {
  for (size_t n = 0;; n += 8) {
    uint64_t word;
    memcpy(&word, s + n, 8);
    if (uint64_t hit = _bytes_equal(word, '"') | _bytes_equal(word, '\\'))
      return n + static_cast<size_t>(__builtin_ctzll(hit)) / 8;
  }
}

// Whether name holds a byte that a stored name escapes.
bool _needs_escape(std::string_view name) {
  const char *p = name.data();
  size_t n = name.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    memcpy(&word, p, 8);
    if (_bytes_equal(word, '.') | _bytes_equal(word, '%') | _bytes_equal(word, '\0')) return true;
  }
  for (; n; p++, n--)
    if (*p == '.' || *p == '%' || *p == '\0') return true;
  return false;
}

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
    if (!_needs_escape(name)) {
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

KELERR *_parse_error(simdjson::error_code code, int max_depth);

// Stores a document's values in document order as simdjson's On-Demand
// front end walks them: each value is checked as it is reached, and
// strings without escapes go from the body to their nodes with no copy
// between. The path of a value is only spelled out for an error, from
// the names of the open containers' nodes.
class Builder {
 public:
  // key_buf and value_buf take the unescaped text of one name and one
  // string each, so they hold as much as the body and the parser's
  // padding.
  Builder(od::parser &parser, char *key_buf, char *value_buf, int max_depth, int max_items)
      : parser_(parser),
        key_buf_(key_buf),
        value_buf_(value_buf),
        max_depth_(max_depth),
        max_items_(max_items) {}

  // Stores the members or elements of the root container of doc below
  // json.
  KELERR *fill_root(od::document &doc, bool object, HDF *json) {
    open_[0] = json;
    depth_ = 1;
    return KERR_PASS(fill(doc, object, json));
  }

 private:
  KELERR *error(simdjson::error_code code) { return KERR_PASS(_parse_error(code, max_depth_)); }

  // Stores the members or elements of the container at (the document or
  // one of its values) below node.
  template <typename Container>
  KELERR *fill(Container &at, bool object, HDF *node) {
    if (object) {
      od::object members;
      if (simdjson::error_code code = at.get_object().get(members)) return error(code);
      return KERR_PASS(fill_object(members, node));
    }
    od::array elements;
    if (simdjson::error_code code = at.get_array().get(elements)) return error(code);
    return KERR_PASS(fill_array(elements, node));
  }

  // The path of the innermost open container, with "." and name behind
  // it when name is given, written into path_ (shortened to the 255
  // bytes a path may have and 40 of name).
  std::string_view path(std::string_view name = {}) {
    size_t n = 4;
    memcpy(path_, "JSON", 4);
    for (int i = 1; i < depth_; i++) {
      const char *part = hdf_obj_name(open_[i]);
      size_t len = strlen(part);
      if (n + 1 + len > kMaxPath) break;
      path_[n++] = '.';
      memcpy(path_ + n, part, len);
      n += len;
    }
    if (name.data()) {
      size_t len = name.size() < 40 ? name.size() : 40;
      path_[n++] = '.';
      memcpy(path_ + n, name.data(), len);
      n += len;
    }
    return {path_, n};
  }

  KELERR *check_items(size_t count) {
    if (max_items_ > 0 && count > static_cast<size_t>(max_items_)) {
      std::string_view at = path();
      return KERR_RAISE(CGIRequestTooLarge,
                        "JSON container at %.*s has more than Config.JSON.MaxItems (%d) entries",
                        static_cast<int>(at.size()), at.data(), max_items_);
    }
    return nullptr;
  }

  KELERR *fill_array(od::array elements, HDF *node) {
    size_t i = 0;
    for (simdjson::simdjson_result<od::value> element : elements) {
      od::value value;
      if (simdjson::error_code code = std::move(element).get(value)) return error(code);
      if (KELERR *err = check_items(i + 1)) return KERR_PASS(err);
      char digits[24];
      std::string_view name = _decimal(i++, digits);
      if (KELERR *err = add(name, value, false, false, node)) return KERR_PASS(err);
    }
    // Elements are never looked for while they come: a long array gets
    // its index in one step at its end, sized for all of them.
    if (i > kScanned) kel::hdf_index_children(node);
    return nullptr;
  }

  KELERR *fill_object(od::object members, HDF *node) {
    size_t i = 0;
    for (simdjson::simdjson_result<od::field> member : members) {
      od::field field;
      if (simdjson::error_code code = std::move(member).get(field)) return error(code);
      if (KELERR *err = check_items(++i)) return KERR_PASS(err);
      // Most names have no escape: they are stored from the body itself.
      od::raw_json_string raw = field.key();
      std::string_view key(raw.raw(), _plain_run(raw.raw()));
      if (key.data()[key.size()] != '"') {
        uint8_t *end = reinterpret_cast<uint8_t *>(key_buf_);
        if (parser_.unescape(raw, end).get(key))
          return error(simdjson::STRING_ERROR);
      }
      StoredName name;
      if (!name.set(key)) {
        std::string_view at = path();
        return KERR_RAISE(KERR_PARSE,
                          "JSON member name at %.*s is longer than %zu bytes as stored: \"%.40s...\"",
                          static_cast<int>(at.size()), at.data(), kMaxPath, key.data());
      }
      if (KELERR *err = add(name.view(), field.value(), true, i > kScanned, node))
        return KERR_PASS(err);
    }
    return nullptr;
  }

  // The text of the string value: from the body when it has no escape,
  // else unescaped into value_buf_. A NUL in a string cannot be held by
  // a value, and is refused.
  KELERR *string_of(od::value &value, std::string_view name, std::string_view *text) {
    od::raw_json_string raw;
    if (simdjson::error_code code = value.get_raw_json_string().get(raw)) return error(code);
    *text = {raw.raw(), _plain_run(raw.raw())};
    if (text->data()[text->size()] == '"') return nullptr;
    uint8_t *end = reinterpret_cast<uint8_t *>(value_buf_);
    if (parser_.unescape(raw, end).get(*text)) return error(simdjson::STRING_ERROR);
    if (memchr(text->data(), '\0', text->size())) {
      std::string_view at = path(name);
      return KERR_RAISE(KERR_PARSE, "JSON string at %.*s holds a NUL character (\\u0000)",
                        static_cast<int>(at.size()), at.data());
    }
    return nullptr;
  }

  // One member (named by its stored name) or element of node: its node,
  // tagged with its type, and what it holds: text for a string or
  // number, "true" or "false", none (a null data pointer) for the others.
  KELERR *add(std::string_view name, od::value &value, bool member, bool index, HDF *node) {
    if (path_len_ + 1 + name.size() > kMaxPath) {
      std::string_view at = path(name);
      return KERR_RAISE(KERR_PARSE, "JSON path %.*s... is longer than %zu bytes",
                        static_cast<int>(at.size()), at.data(), kMaxPath);
    }
    od::json_type type;
    if (simdjson::error_code code = value.type().get(type)) return error(code);
    using kel::JsonTag;
    JsonTag tag = JsonTag::kNull;
    std::string_view text;
    switch (type) {
      case od::json_type::object: tag = JsonTag::kObject; break;
      case od::json_type::array: tag = JsonTag::kArray; break;
      case od::json_type::string:
        tag = JsonTag::kString;
        if (KELERR *err = string_of(value, name, &text)) return KERR_PASS(err);
        break;
      case od::json_type::number: {
        tag = JsonTag::kNumber;
        // Only checked: a number is stored as the document wrote it.
        od::number number;
        if (simdjson::error_code code = value.get_number().get(number)) return error(code);
        text = _number_text(value.raw_json_token());
        break;
      }
      case od::json_type::boolean: {
        tag = JsonTag::kBoolean;
        bool truth;
        if (value.get_bool().get(truth)) return error(simdjson::T_ATOM_ERROR);
        text = truth ? std::string_view("true") : std::string_view("false");
        break;
      }
      case od::json_type::null: {
        bool null = false;
        if (value.is_null().get(null) || !null) return error(simdjson::N_ATOM_ERROR);
        break;
      }
    }
    HDF *child = nullptr;
    if (member) {
      bool created = false;
      if (KELERR *err = kel::hdf_child_store(node, name, text, &child, &created, nullptr, index))
        return KERR_PASS(err);
      if (!created) {
        std::string_view at = path();
        return KERR_RAISE(KERR_PARSE, "JSON object at %.*s has the member name \"%.*s\" twice",
                          static_cast<int>(at.size()), at.data(), static_cast<int>(name.size()),
                          name.data());
      }
    } else if (KELERR *err = kel::hdf_child_append(node, name, text, &child, index)) {
      return KERR_PASS(err);
    }
    kel::hdf_set_tag(child, static_cast<unsigned>(tag));
    if (tag != JsonTag::kObject && tag != JsonTag::kArray) return nullptr;

    // The parser does not count depth: the containers are counted here.
    if (depth_ + 1 > max_depth_) {
      open_[depth_++] = child;
      std::string_view at = path();
      depth_--;
      return KERR_RAISE(CGIRequestTooLarge,
                        "JSON body nests deeper than Config.JSON.MaxDepth (%d) at %.*s", max_depth_,
                        static_cast<int>(at.size()), at.data());
    }
    const size_t parent_len = path_len_;
    path_len_ += 1 + name.size();
    open_[depth_++] = child;
    KELERR *err = fill(value, tag == JsonTag::kObject, child);
    depth_--;
    path_len_ = parent_len;
    return err ? KERR_PASS(err) : nullptr;
  }

  od::parser &parser_;
  char *key_buf_;
  char *value_buf_;
  int depth_ = 0;
  int max_depth_;
  int max_items_;
  // The length of the innermost open container's path.
  size_t path_len_ = 4;
  // The open containers' nodes, the root's first.
  HDF *open_[kDeepest + 1];
  char path_[kMaxPath + 48];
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

// Stores a document whose root is a string, number or literal, checked by
// the DOM parser (the document is the root's text with white space
// around it), under "JSON".
KELERR *_store_scalar(CGI *cgi, const char *text, size_t length, size_t first, int max_depth) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (simdjson::error_code code = parser.parse(text, length, false).get(root))
    return KERR_PASS(_parse_error(code, max_depth));
  using kel::JsonTag;
  using simdjson::dom::element_type;
  JsonTag tag = JsonTag::kNull;
  std::string_view value;
  switch (root.type()) {
    case element_type::STRING:
      tag = JsonTag::kString;
      value = root.get_string().value_unsafe();
      if (memchr(value.data(), '\0', value.size()))
        return KERR_RAISE(KERR_PARSE, "JSON string at JSON holds a NUL character (\\u0000)");
      if (!value.data()) value = "";
      break;
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      tag = JsonTag::kNumber;
      value = _number_text({text + first, length - first});
      break;
    case element_type::BOOL:
      tag = JsonTag::kBoolean;
      value = root.get_bool().value_unsafe() ? std::string_view("true") : std::string_view("false");
      break;
    case element_type::NULL_VALUE:
    case element_type::ARRAY:
    case element_type::OBJECT: break;
  }
  HDF *json = nullptr;
  if (KELERR *err = kel::hdf_child_append(cgi->hdf, "JSON", value, &json)) return KERR_PASS(err);
  kel::hdf_set_tag(json, static_cast<unsigned>(tag));
  return nullptr;
}

// Lets huge pages back the parser's index of the structure of a document
// of length bytes, which its first stage writes front to back, 4 bytes per
// token. The parser keeps the index to itself; an iterator over a tiny
// document tells where it starts.
void _advise_index(od::parser &parser, size_t length) {
  if (length * sizeof(uint32_t) < kel::kHugePage) return;
  alignas(8) static const char kEmpty[2 + simdjson::SIMDJSON_PADDING] = "[]";
  od::json_iterator probe;
  if (parser.iterate_raw(simdjson::padded_string_view(kEmpty, 2, sizeof kEmpty)).get(probe)) return;
  kel::want_huge_pages(const_cast<uint32_t *>(probe.root_position()), length * sizeof(uint32_t));
}

// Parses text (with the parser's padding behind it) and stores it under
// "JSON", which is not in the tree yet.
KELERR *_store(CGI *cgi, const char *text, size_t length, int max_depth, int max_items) {
  size_t first = 0;
  while (first < length && (text[first] == ' ' || text[first] == '\t' || text[first] == '\n' ||
                            text[first] == '\r'))
    first++;
  const bool object = first < length && text[first] == '{';
  if (!object && !(first < length && text[first] == '['))
    return KERR_PASS(_store_scalar(cgi, text, length, first, max_depth));

  od::parser parser;
  if (parser.allocate(length, static_cast<size_t>(max_depth) + 1) != simdjson::SUCCESS)
    return KERR_RAISE(KERR_NOMEM, "Unable to allocate memory to parse the JSON body");
  // Room to unescape one member name and one string: only as much of it
  // is touched as the longest of them takes.
  const size_t room = length + simdjson::SIMDJSON_PADDING;
  char *unescaped = static_cast<char *>(kel_malloc(2 * room));
  if (!unescaped) return KERR_RAISE(KERR_NOMEM, "Unable to allocate memory to parse the JSON body");
  _advise_index(parser, length);
  od::document doc;
  KELERR *err = nullptr;
  if (simdjson::error_code code = parser.iterate(text, length, room).get(doc)) {
    err = _parse_error(code, max_depth);
  } else {
    // A document of many small values takes a few times its size in
    // nodes: the tree maps its pages in large steps.
    kel::hdf_expect_bytes(cgi->hdf, length * 4);
    HDF *json = nullptr;
    err = kel::hdf_child_append(cgi->hdf, "JSON", {}, &json);
    if (!err) {
      kel::hdf_set_tag(json, static_cast<unsigned>(object ? kel::JsonTag::kObject
                                                          : kel::JsonTag::kArray));
      Builder builder(parser, unescaped, unescaped + room, max_depth, max_items);
      err = builder.fill_root(doc, object, json);
    }
    // Nothing may follow the root: the walk has ended where the parser
    // finds no location left.
    if (!err && doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
      err = _parse_error(simdjson::TRAILING_CONTENT, max_depth);
  }
  free(unescaped);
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

// The public numbers are the tags themselves.
static_assert(static_cast<int>(kel::JsonTag::kObject) == CGI_JSON_OBJECT &&
              static_cast<int>(kel::JsonTag::kArray) == CGI_JSON_ARRAY &&
              static_cast<int>(kel::JsonTag::kString) == CGI_JSON_STRING &&
              static_cast<int>(kel::JsonTag::kNumber) == CGI_JSON_NUMBER &&
              static_cast<int>(kel::JsonTag::kBoolean) == CGI_JSON_BOOLEAN &&
              static_cast<int>(kel::JsonTag::kNull) == CGI_JSON_NULL);

CGI_JSON_KIND cgi_json_node_kind(HDF *node) {
  return node ? static_cast<CGI_JSON_KIND>(kel::json_type_tag(node)) : CGI_JSON_NONE;
}
