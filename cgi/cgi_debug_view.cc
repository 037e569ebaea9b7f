// The password-gated debug views: the gate itself, and the tree and
// environment listings with every entry that would reveal a password left out.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/cgi_internal.h"

#define KERR_SOURCE "cgi/cgi_debug_view"

namespace {

// The debug views show the tree and the environment, which hold the two
// passwords (the configuration, and "Query.debug" and the raw query string
// once a password was given). Instead of editing the dumped text, every
// entry whose name or value holds a password, as it stands or URL-decoded,
// is left out before anything is written.
class Secrets {
 public:
  explicit Secrets(HDF *hdf) {
    for (const char *key : {"Config.DebugPassword", "Config.DumpPassword"}) {
      const char *v = hdf_get_value(hdf, key, nullptr);
      if (v && *v) values_.emplace_back(v);
    }
  }

  static bool is_password_node(std::string_view path) {
    return path == "Config.DebugPassword" || path == "Config.DumpPassword";
  }

  bool reveals(std::string_view text) const {
    if (values_.empty()) return false;
    for (const std::string &v : values_)
      if (text.find(v) != std::string_view::npos) return true;
    std::string decoded(text);
    cgi_url_unescape(decoded.data());
    decoded.resize(strlen(decoded.c_str()));
    for (const std::string &v : values_)
      if (decoded.find(v) != std::string::npos) return true;
    return false;
  }

 private:
  std::vector<std::string> values_;
};

KELERR *copy_visible(HDF *node, HDF *dst, std::string &path,
                     const Secrets &secrets) {
  for (HDF *c = hdf_obj_child(node); c; c = hdf_obj_next(c)) {
    size_t mark = path.size();
    if (!path.empty()) path += '.';
    path += hdf_obj_name(c);
    KELERR *err = nullptr;
    const char *value = hdf_obj_value(c);
    if (value && !Secrets::is_password_node(path) && !secrets.reveals(path) &&
        !secrets.reveals(value))
      err = hdf_set_value(dst, path.c_str(), value);
    if (!err) err = copy_visible(c, dst, path, secrets);
    path.resize(mark);
    if (err) return KERR_PASS(err);
  }
  return nullptr;
}

}  // namespace

namespace kel::cgi_detail {

bool password_gate(HDF *hdf, const char *password_key) {
  if (!hdf_get_int_value(hdf, "Config.DebugEnabled", 0)) return false;
  const char *given = hdf_get_value(hdf, "Query.debug", nullptr);
  const char *password = hdf_get_value(hdf, password_key, nullptr);
  return given && password && strcmp(given, password) == 0;
}

// Appends the dump of the request's tree without the password entries:
// the visible nodes are copied into a scratch tree, which is dumped.
KELERR *dump_tree_safe(HDF *hdf, const char *prefix, STRING *str) {
  HDF *copy = nullptr;
  if (KELERR *err = hdf_init(&copy)) return KERR_PASS(err);
  KELERR *err = nullptr;
  try {
    Secrets secrets(hdf);
    std::string path;
    err = copy_visible(hdf, copy, path, secrets);
  } catch (const std::bad_alloc &) {
    err = KERR_RAISE(KERR_NOMEM, "Unable to copy the tree for its dump");
  }
  if (!err) err = hdf_dump_str(copy, prefix, 0, str);
  hdf_destroy(&copy);
  return KERR_PASS(err);
}

KELERR *string_append_html(STRING *str, const char *text, size_t len) {
  // A page string counts in int. Every piece is part of the text or an
  // entity, so a text within that range has no piece beyond it.
  if (len > INT_MAX) return KERR_RAISE(KERR_NOMEM, "Text too long for a page");
  return KERR_PASS(put_html_text(text, len, [str](const char *piece, size_t n) {
    return string_appendn(str, piece, static_cast<int>(n));
  }));
}

KELERR *dump_tree_html(HDF *hdf, STRING *str) {
  STRING dump;
  string_init(&dump);
  KELERR *err = dump_tree_safe(hdf, nullptr, &dump);
  if (!err && dump.buf) err = string_append_html(str, dump.buf, dump.len);
  string_clear(&dump);
  return KERR_PASS(err);
}

KELERR *append_environment(HDF *hdf, STRING *str) {
  try {
    Secrets secrets(hdf);
    for (int i = 0;; i++) {
      char *name = nullptr, *value = nullptr;
      if (KELERR *err = cgiwrap_iterenv(i, &name, &value)) return KERR_PASS(err);
      if (name == nullptr) {
        free(value);
        return nullptr;
      }
      kel::CharPtr n(name), v(value);
      const char *shown = value ? value : "";
      if (secrets.reveals(name) || secrets.reveals(shown)) continue;
      KELERR *err = string_append_html(str, name, strlen(name));
      if (!err) err = string_append(str, " = ");
      if (!err) err = string_append_html(str, shown, strlen(shown));
      if (!err) err = string_append(str, "<br>");
      if (err) return KERR_PASS(err);
    }
  } catch (const std::bad_alloc &) {
    return KERR_RAISE(KERR_NOMEM, "Unable to list the environment");
  }
}

}  // namespace kel::cgi_detail
