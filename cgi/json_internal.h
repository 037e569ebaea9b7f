// Internal to the library: the JSON type of a value in the request's
// "JSON" tree, which the reader keeps in each node's tag (hdf_tag) and
// the writer and cgi_json_type read back. Not installed.
#pragma once

#include <cstring>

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

// The tag whose name is name; kNone when it names no JSON type.
inline JsonTag json_tag_named(const char *name) {
  for (unsigned t = 1; t <= static_cast<unsigned>(JsonTag::kNull); t++)
    if (strcmp(name, json_tag_name(static_cast<JsonTag>(t))) == 0) return static_cast<JsonTag>(t);
  return JsonTag::kNone;
}

// The type of node: its tag, or for an untagged node (one the program
// built) an object when it has children and a string when it has none.
inline JsonTag json_type_tag(HDF *node) {
  const JsonTag tag = json_tag(node);
  if (tag != JsonTag::kNone) return tag;
  return hdf_obj_child(node) ? JsonTag::kObject : JsonTag::kString;
}
inline const char *json_type_of(HDF *node) { return json_tag_name(json_type_tag(node)); }

// Copies the constant tables of the loaded libsimdjson lib that the
// parser's code compiled into this library reads; false when lib lacks
// one of them.
bool json_copy_simdjson_tables(void *lib);

}  // namespace kel
