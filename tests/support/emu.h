// An emulated gateway for in-process request tests: the environment, the
// request body and the response all live in one Emu object, installed with
// cgiwrap_init_emu. Reads can be cut into short pieces, fail, or stop early.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cgi/cgiwrap.h"

namespace kel_test {

struct Emu {
  std::map<std::string, std::string> env;  // getenv / iterenv source
  std::string body;                        // request body
  size_t body_pos = 0;
  // Each read delivers at most this many bytes (0: whatever is asked for).
  int max_read = 0;
  // Read sizes cycled through in turn, overriding max_read when non-empty.
  std::vector<int> read_pattern;
  size_t read_pattern_pos = 0;
  // Fail the read with this index (0-based) with a negative count (-1: never).
  int fail_read_at = -1;
  // From the read with this index (0-based) on, the input ends (-1: never).
  int end_read_at = -1;
  // Sizes the library asked for, one per read call.
  std::vector<int> read_requests;
  // Response bytes, formatted and raw, in call order.
  std::string out;
  // Non-zero results to return from writef_cb / write_cb when set.
  int writef_result = 0;
  bool write_short = false;
  // Fail the write with this index (0-based; writef_cb and write_cb calls
  // counted together) and every later one (-1: never).
  int fail_write_at = -1;
  int writes = 0;  // write calls so far
  // Variables set through putenv_cb.
  std::map<std::string, std::string> putenv_log;

  // Installs this object as the gateway (all six callbacks).
  void install();
  // Restores a fully standard gateway (null callbacks).
  static void uninstall();
};

}  // namespace kel_test
