// Fuzz target for the response: the input, split at NUL bytes, gives the
// "cgiout" values (Status, Location, ContentType, charset, two "other"
// lines), the client's Accept-Encoding and the page; the first byte picks
// compression, no-cache, the whitespace level and a cookie line. The header
// block cgi_output writes must be whole: lines ended by CR LF up to an empty
// line, none holding a CR or LF of a value, with its Content-Type line; a
// refused value writes nothing. A compressed body must decompress.
#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgi/cgi.h"
#include "fuzz/fuzz_support.h"

namespace {

// cgi_output checks the header values before it writes them; a false here
// would switch the header-block checks off.
constexpr bool kHeaderValuesChecked = true;

std::string env_encoding;
char *fuzz_getenv(void *, const char *name) {
  if (!strcmp(name, "HTTP_ACCEPT_ENCODING")) return strdup(env_encoding.c_str());
  if (!strcmp(name, "REQUEST_METHOD")) return strdup("GET");
  return nullptr;
}

// Lines ended by CR LF up to the first empty one, none holding another CR
// or LF, and a Content-Type line among them: no value added a line or
// ended the block early. (An "other" line is the application's whole
// header line, so its form beyond that is not checked.)
bool header_block_ok(const std::string &out, size_t *body_at) {
  size_t pos = 0;
  bool content_type = false;
  for (;;) {
    size_t end = out.find("\r\n", pos);
    if (end == std::string::npos) return false;
    std::string line = out.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    if (line.find_first_of("\r\n") != std::string::npos) return false;
    if (line.rfind("Content-Type: ", 0) == 0) content_type = true;
  }
  *body_at = pos;
  return content_type;
}

bool inflates(const std::string &body, bool gzip) {
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateInit2(&z, gzip ? 16 + 15 : -15) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef *>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  unsigned flags = data[0];
  std::vector<std::string> fields;
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  size_t pos = 0;
  while (fields.size() < 7) {
    size_t nul = text.find('\0', pos);
    if (nul == std::string::npos) break;
    fields.push_back(text.substr(pos, nul - pos));
    pos = nul + 1;
  }
  std::string page = text.substr(pos);
  fields.resize(7);
  env_encoding = fields[6];

  std::string out;
  CGI *cgi = fuzz::captured_request(out, fuzz_getenv);
  if (!cgi) return 0;
  HDF *hdf = cgi->hdf;
  static const char *const kKeys[] = {"cgiout.Status", "cgiout.Location", "cgiout.ContentType",
                                      "cgiout.charset", "cgiout.other.a", "cgiout.other.b"};
  for (int i = 0; i < 6; i++) {
    if (!fields[i].empty()) hdf_set_value(hdf, kKeys[i], fields[i].c_str());
  }
  hdf_set_int_value(hdf, "Config.CompressionEnabled", flags & 1);
  hdf_set_int_value(hdf, "Config.NoCache", (flags >> 1) & 1);
  hdf_set_int_value(hdf, "Config.WhiteSpaceStrip", (flags >> 2) & 3);
  hdf_set_int_value(hdf, "Config.TimeFooter", (flags >> 4) & 1);
  if (flags & 0x20) {
    KELERR *err = cgi_cookie_set(cgi, fields[4].c_str(), fields[5].c_str(), nullptr, nullptr,
                                 nullptr, 0, 0);
    kerr_ignore(&err);
  }
  size_t before = out.size();
  STRING str;
  string_init(&str);
  KELERR *err = string_appendn(&str, page.data(), static_cast<int>(page.size()));
  if (!err) err = cgi_output(cgi, &str);
  bool refused = err && kerr_type(err) == KERR_ASSERT;
  bool failed = err != nullptr;
  kerr_ignore(&err);
  string_clear(&str);
  cgi_destroy(&cgi);

  bool injected = false;
  for (int i = 0; i < 6; i++) injected |= fields[i].find_first_of("\r\n") != std::string::npos;
  if (injected && !kHeaderValuesChecked) return 0;
  if (failed) {
    if (kHeaderValuesChecked && refused && out.size() != before) abort();
    return 0;
  }
  std::string response = out.substr(before);
  size_t body_at = response.find("\r\n\r\n");
  if (body_at == std::string::npos) abort();
  body_at += 4;
  if (kHeaderValuesChecked && !header_block_ok(response, &body_at)) {
    fprintf(stderr, "malformed header block:\n%s\n", response.substr(0, body_at).c_str());
    abort();
  }
  std::string head = response.substr(0, body_at), body = response.substr(body_at);
  // An application's own "other" line may claim an encoding for a body it
  // encoded itself; only the library's own compression is checked.
  for (int i = 4; i < 6; i++) {
    std::string line = fields[i];
    for (char &c : line) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (line.find("content-encoding") != std::string::npos) return 0;
  }
  // At a line's start: a Status value may hold the same text.
  head.insert(0, "\r\n");
  if (head.find("\r\nContent-Encoding: gzip\r\n") != std::string::npos && !inflates(body, true))
    abort();
  if (head.find("\r\nContent-Encoding: deflate\r\n") != std::string::npos && !inflates(body, false))
    abort();
  return 0;
}
