// Reading errors in tests.
#pragma once

#include <string>

#include "util/kerr.h"

namespace kel_test {

// The error's message, or "" for null.
std::string error_message(const KELERR *err);

}  // namespace kel_test
