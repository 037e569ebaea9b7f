// Reading errors in tests.
#pragma once

#include <string>
#include <vector>

#include "util/kerr.h"

namespace kel_test {

// The error's message, or "" for null.
std::string error_message(const KELERR *err);

// The trace of err as "file:function", innermost first (empty for null).
std::vector<std::string> error_frames(const KELERR *err);

}  // namespace kel_test
