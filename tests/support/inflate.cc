// Decompression of response bodies in tests.
#include "support/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace kel_test {

std::string gunzip(const std::string &body) {
  z_stream s;
  memset(&s, 0, sizeof s);
  // 31 is zlib's largest window, 15, plus 16, which makes it accept a gzip wrapper.
  EXPECT_EQ(inflateInit2(&s, 31), Z_OK);
  s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
  s.avail_in = static_cast<uInt>(body.size());
  std::string out(1 << 20, '\0');
  s.next_out = reinterpret_cast<Bytef *>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH decodes in one call; data that overruns the output buffer does not give Z_STREAM_END.
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

}  // namespace kel_test
