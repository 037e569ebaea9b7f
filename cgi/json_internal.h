// Internal to the library: the JSON type of a value in the request's
// "JSON" tree, which the reader keeps in each node's tag (hdf_tag) and
// the writer and cgi_json_type read back. Not installed.
#pragma once

#include "util/hdf_internal.h"

namespace kel {

// 0 is a node no reader marked: a node the program made itself.
enum class JsonTag : unsigned {
  kNone = 0,
  kObject,
  kArray,
  kString,
  kNumber,
  kBoolean,
  kNull,
};
static_assert(static_cast<unsigned>(JsonTag::kNull) <= kMaxTag);

inline JsonTag json_tag(const HDF *node) { return static_cast<JsonTag>(hdf_tag(node)); }

// The type's name as cgi_json_type gives it, a constant string; null
// for kNone.
inline const char *json_tag_name(JsonTag tag) {
  switch (tag) {
    case JsonTag::kObject: return "object";
    case JsonTag::kArray: return "array";
    case JsonTag::kString: return "string";
    case JsonTag::kNumber: return "number";
    case JsonTag::kBoolean: return "boolean";
    case JsonTag::kNull: return "null";
    case JsonTag::kNone: break;
  }
  return nullptr;
}

// The type of node: its tag, or for an untagged node (one the program
// built) an object when it has children and a string when it has none.
inline const char *json_type_of(HDF *node) {
  const char *name = json_tag_name(json_tag(node));
  if (name) return name;
  return hdf_obj_child(node) ? "object" : "string";
}

}  // namespace kel
