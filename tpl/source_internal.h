// Internal to the template parser: the texts it parses (a template and the
// files it includes), how they are read, and how a place in one is named.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/kerr.h"

namespace kel_tpl {

// One template text: the one parsed, or a file it includes.
struct Source {
  std::string path;       // for messages
  std::string dir;        // includes are resolved against it: "" or ending in "/"
  std::string storage;    // the bytes of a file
  std::string_view text;  // the template
  bool has_id = false;    // dev and ino identify the file
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime = {};    // with has_id: the file's as it was read
  off_t size = 0;
};

// The directory part of path, ending in "/", or "" when it has none.
std::string dir_of(std::string_view path);

// "PATH:LINE:COLUMN: " of the byte at offset at of src; a column counts
// characters, not the bytes of one.
std::string position(const Source &src, size_t at);

// Reads the file at src->path into src->storage, points src->text at it
// and notes the file's identity. KERR_IO when the file cannot be opened or
// read, or holds more than INT_MAX bytes; when from is not null (the file
// is included by the tag at offset at of from), the message begins with
// the tag's position.
KELERR *read_file(Source *src, const Source *from, size_t at);

}  // namespace kel_tpl
