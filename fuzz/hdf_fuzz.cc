// Fuzz target for tree paths: each input line is an operation on one tree,
// a letter and a path ("=" and a value for the setters): s set, i set an
// int, g get, c copy, o walk the node's children, d dump a subtree. A value
// that was set reads back unchanged through the same path until the next
// set.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "util/kel_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  HDF *hdf = nullptr;
  if (hdf_init(&hdf)) return 0;
  std::string last_path, last_value;
  bool have_last = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    char op = line[0];
    std::string rest = line.substr(1);
    size_t eq = rest.find('=');
    std::string path = rest.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : rest.substr(eq + 1);
    KELERR *err = nullptr;
    switch (op) {
      case 's':
        err = hdf_set_value(hdf, path.c_str(), value.c_str());
        have_last = err == nullptr;
        last_path = path;
        last_value = value.c_str();  // up to a NUL, as the tree stores it
        break;
      case 'i':
        err = hdf_set_int_value(hdf, path.c_str(), atoi(value.c_str()));
        have_last = false;
        break;
      case 'g':
        hdf_get_value(hdf, path.c_str(), nullptr);
        hdf_get_int_value(hdf, path.c_str(), 0);
        break;
      case 'c': {
        char *copy = nullptr;
        err = hdf_get_copy(hdf, path.c_str(), &copy, "dflt");
        free(copy);
        break;
      }
      case 'o':
        if (HDF *node = hdf_get_obj(hdf, path.c_str())) {
          hdf_obj_child_count(node);
          for (HDF *c = hdf_obj_child(node); c; c = hdf_obj_next(c)) {
            hdf_obj_name(c);
            hdf_obj_value(c);
          }
        }
        break;
      case 'd': {
        STRING dump;
        string_init(&dump);
        if (HDF *node = hdf_get_obj(hdf, path.c_str())) err = hdf_dump_str(node, value.c_str(), 0, &dump);
        string_clear(&dump);
        break;
      }
    }
    kerr_ignore(&err);
    if (have_last) {
      const char *back = hdf_get_value(hdf, last_path.c_str(), nullptr);
      if (back == nullptr || last_value != back) abort();
    }
  }
  hdf_destroy(&hdf);
  return 0;
}
