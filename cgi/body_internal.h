// Internal to the library: helpers that the body readers of cgi/cgi and
// cgi/rfc2388 share. Not installed; applications never include it.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdio_ext.h>

#include "util/hdf.h"

namespace kel_cgi {

// "CGI.ContentLength" read as a decimal count the way atoi reads it
// (leading white space and a sign allowed, trailing text ignored), but
// without overflow: -1 when absent or not a number, otherwise the full
// value, so that a length beyond the int range can be told apart from a
// negative one.
inline long long content_length(HDF *hdf) {
  const char *text = hdf_get_value(hdf, "CGI.ContentLength", nullptr);
  if (!text) return -1;
  char *end = nullptr;
  errno = 0;
  long long value = strtoll(text, &end, 10);
  if (end == text) return -1;
  if (errno == ERANGE) return value > 0 ? LLONG_MAX : -1;
  return value;
}

// Standard input gets a 64 KiB buffer before its first read, so that the
// body readers' reads of at most 4096 bytes cost a copy out of the stdio
// buffer rather than a system call each. A stream that has a buffer
// already has been read from, and is left alone.
inline void buffer_stdin() {
  static char block[64 * 1024];
  if (__fbufsize(stdin) == 0) setvbuf(stdin, block, _IOFBF, sizeof block);
}

}  // namespace kel_cgi
