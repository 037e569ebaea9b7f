// Fuzz target for JSON bodies: two flag bytes (see fuzz::BodyInput; bit 6
// of the first sets small depth and item limits from the second), the
// content type up to the first LF, the rest the body. A document that is
// refused leaves no JSON in the tree. One that is stored must keep the
// mapping's rules (types beside values, arrays numbered from 0, escaped
// names, paths within 255 bytes), and written back from the tree as JSON
// it must read again into the very same tree.
#include <string>

#include "cgi/json.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Limits {
  int depth = 0, items = 0;  // 0: the defaults
};

// Parses body as a POST of type; null when the request fails before
// the parse.
CGI *parse(fuzz::BodyInput &in, const std::string &type, const Limits &limits, KELERR **err) {
  HDF *hdf = fuzz::body_request_tree(in, "POST", type);
  if (limits.depth) hdf_set_int_value(hdf, "Config.JSON.MaxDepth", limits.depth);
  if (limits.items) hdf_set_int_value(hdf, "Config.JSON.MaxItems", limits.items);
  CGI *cgi = nullptr;
  *err = cgi_init(&cgi, hdf);
  if (!*err) *err = cgi_register_json(cgi);
  if (!*err) *err = cgi_parse(cgi);
  return cgi;
}

std::string unescape_name(const std::string &stored) {
  if (stored == "%") return "";
  std::string out;
  for (size_t i = 0; i < stored.size(); i++) {
    if (stored[i] == '%') {
      std::string code = stored.substr(i + 1, 2);
      if (code == "25") out += '%';
      else if (code == "2E") out += '.';
      else if (code == "00") out += '\0';
      else abort();  // no other escape is ever stored
      i += 2;
    } else {
      out += stored[i];
    }
  }
  return out;
}

void write_string(const std::string &s, std::string &out) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

bool is_number_text(const char *s) {
  if (*s == '-') s++;
  if (*s == '0') s++;
  else if (*s >= '1' && *s <= '9') while (*s >= '0' && *s <= '9') s++;
  else return false;
  if (*s == '.') {
    if (!(*++s >= '0' && *s <= '9')) return false;
    while (*s >= '0' && *s <= '9') s++;
  }
  if (*s == 'e' || *s == 'E') {
    s++;
    if (*s == '+' || *s == '-') s++;
    if (!(*s >= '0' && *s <= '9')) return false;
    while (*s >= '0' && *s <= '9') s++;
  }
  return *s == '\0';
}

// Checks the node at path (below "JSON") against the mapping's rules and
// appends it, written as JSON, to out; dump gets one line per node.
void check_and_write(CGI *cgi, HDF *node, const std::string &path, std::string &out,
                     std::string &dump) {
  if (4 + (path.empty() ? 0 : 1 + path.size()) > 255) abort();
  const char *type = cgi_json_type(cgi, path.c_str());
  const char *value = hdf_obj_value(node);
  if (!type) abort();
  std::string t = type;
  dump += path + "\t" + t + "\t" + (value ? value : "<none>") + "\n";
  HDF *child = hdf_obj_child(node);
  if (t == "string" || t == "number" || t == "boolean") {
    if (!value || child) abort();
    if (t == "string") write_string(value, out);
    else if (t == "number" && !is_number_text(value)) abort();
    else if (t == "boolean" && strcmp(value, "true") != 0 && strcmp(value, "false") != 0) abort();
    if (t != "string") out += value;
  } else if (t == "null") {
    if (value || child) abort();
    out += "null";
  } else if (t == "array" || t == "object") {
    if (value) abort();
    out += t == "array" ? '[' : '{';
    int i = 0;
    for (; child; child = hdf_obj_next(child), i++) {
      std::string name = hdf_obj_name(child);
      if (name.empty() || name.find('.') != std::string::npos) abort();
      if (i) out += ',';
      if (t == "array") {
        if (name != std::to_string(i)) abort();
      } else {
        write_string(unescape_name(name), out);
        out += ':';
      }
      check_and_write(cgi, child, path.empty() ? name : path + "." + name, out, dump);
    }
    out += t == "array" ? ']' : '}';
  } else {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::BodyInput in;
  if (!fuzz::split_body_input(data, size, in)) return 0;
  Limits limits;
  if (in.flags & 0x40) {
    unsigned n = static_cast<unsigned>(in.offset) & 0xff;
    limits.depth = 1 + static_cast<int>(n % 8);
    limits.items = 1 + static_cast<int>((n / 8) % 6);
  }
  KELERR *err = nullptr;
  CGI *cgi = parse(in, in.head, limits, &err);
  std::string text, dump;
  if (cgi && err) {
    if (hdf_get_obj(cgi->hdf, "JSON")) abort();
  } else if (cgi) {
    if (HDF *json = hdf_get_obj(cgi->hdf, "JSON")) check_and_write(cgi, json, "", text, dump);
  }
  kerr_ignore(&err);
  cgi_destroy(&cgi);
  if (text.empty()) return 0;

  // The document written back from the tree reads into the same tree.
  fuzz::BodyInput again;
  again.flags = 0x20;
  again.body.data = text;
  cgi = parse(again, "application/json", limits, &err);
  if (!cgi || err) abort();
  std::string text2, dump2;
  check_and_write(cgi, hdf_get_obj(cgi->hdf, "JSON"), "", text2, dump2);
  if (dump2 != dump || text2 != text) abort();
  cgi_destroy(&cgi);
  return 0;
}
