// Decompression of response bodies in tests, with zlib's own reader.
#pragma once

#include <string>

namespace kel_test {

// The data of the one gzip member in body (up to 1 MiB of it); a stream
// that does not end cleanly fails the current test.
std::string gunzip(const std::string &body);

}  // namespace kel_test
