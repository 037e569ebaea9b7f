// Fuzz target for the JSON writer: the input is a program of writer calls
// (one byte picks the call, the bytes after a string or name call are its
// text, up to a zero byte, valid UTF-8 or not). Whatever the order, a
// document that cgi_json_finish accepts must read as JSON with an
// independent parser (simdjson), and one it refuses must leave nothing in
// the output. simdjson refuses numbers past 64-bit integers and doubles,
// which JSON allows: a number text the writer took is checked against the
// grammar here instead, and such a document may fail only on a number.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "cgi/cgi.h"
#include "cgi/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static simdjson::dom::parser parser;
  if (size == 0) return 0;
  STRING out;
  string_init(&out);
  if (string_append(&out, "x")) abort();
  CGI_JSON *w = nullptr;
  if (cgi_json_init(&w, &out, data[0] & 1 ? CGI_JSON_HTML_SAFE : 0)) abort();
  const bool html_safe = data[0] & 1;
  static const std::regex number(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
  bool own_numbers = false;
  for (size_t i = 1; i < size;) {
    const uint8_t op = data[i++];
    // The text of a string, name or number call: the bytes up to a zero.
    size_t n = 0;
    while (i + n < size && data[i + n] != 0) n++;
    const std::string text(reinterpret_cast<const char *>(data) + i, n);
    KELERR *err = nullptr;
    switch (op % 12) {
      case 0: err = cgi_json_object_begin(w); break;
      case 1: err = cgi_json_object_end(w); break;
      case 2: err = cgi_json_array_begin(w); break;
      case 3: err = cgi_json_array_end(w); break;
      case 4: err = cgi_json_membern(w, text.data(), text.size()); i += n + 1; break;
      case 5: err = cgi_json_stringn(w, text.data(), text.size()); i += n + 1; break;
      case 6:
        err = cgi_json_number(w, text.c_str());
        if (!err && !std::regex_match(text, number)) abort();
        own_numbers |= !err;
        i += n + 1;
        break;
      case 7:
      case 8: {
        // The bits of an int64 or a double: the text's first eight bytes
        // (an infinity when it has fewer).
        char bits[8] = {0, 0, 0, 0, 0, 0, '\xf0', '\x7f'};
        if (n >= sizeof bits) memcpy(bits, text.data(), sizeof bits);
        long long v;
        double d;
        memcpy(&v, bits, sizeof v);
        memcpy(&d, bits, sizeof d);
        err = op % 12 == 7 ? cgi_json_int(w, v) : cgi_json_double(w, d);
        i += n + 1;
        break;
      }
      case 9: err = cgi_json_bool(w, op & 16); break;
      case 10: err = cgi_json_null(w); break;
      default: err = cgi_json_finish(w); break;
    }
    kerr_ignore(&err);
  }
  KELERR *err = cgi_json_finish(w);
  const std::string doc(out.buf + 1, out.len - 1);
  if (err) {
    if (!doc.empty()) abort();  // a refused document leaves nothing
  } else {
    simdjson::dom::element root;
    const auto result = parser.parse(doc).get(root);
    if (result != simdjson::SUCCESS && !(own_numbers && result == simdjson::NUMBER_ERROR)) abort();
    if (html_safe && doc.find_first_of("<>&") != std::string::npos) abort();
  }
  kerr_ignore(&err);
  cgi_json_destroy(&w);
  string_clear(&out);
  return 0;
}
