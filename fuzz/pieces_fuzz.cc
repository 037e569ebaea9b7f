// Fuzz target comparing a body read whole with the same body read in short
// pieces: the first four bytes are the sizes of the host's reads (1 to 64
// bytes each, in turn), the text up to the next LF the content type of a
// POST (multipart or URL-encoded), the rest the body. Both runs must give
// the same fields, the same uploads with the same contents and the same
// error.
#include "fuzz/fuzz_support.h"

namespace {

std::string run(const std::string &ctype, const std::string &data, std::vector<int> pieces) {
  fuzz::Body body;
  body.data = data;
  body.pieces = std::move(pieces);
  fuzz::current_body() = &body;
  cgiwrap_init_emu(nullptr, fuzz::read_body, nullptr, nullptr, nullptr, nullptr, nullptr);
  HDF *hdf = nullptr;
  if (hdf_init(&hdf)) abort();
  hdf_set_value(hdf, "Config.Upload.TmpDir", fuzz::upload_dir());
  hdf_set_value(hdf, "CGI.RequestMethod", "POST");
  hdf_set_value(hdf, "CGI.ContentType", ctype.c_str());
  hdf_set_int_value(hdf, "CGI.ContentLength", static_cast<int>(data.size()));
  CGI *cgi = nullptr;
  KELERR *err = cgi_init(&cgi, hdf);
  if (!err) err = cgi_parse(cgi);
  std::string seen = fuzz::describe_request(cgi, err);
  kerr_ignore(&err);
  cgi_destroy(&cgi);
  if (!fuzz::upload_dir_empty()) abort();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  std::vector<int> pieces;
  for (int i = 0; i < 4; i++) pieces.push_back(1 + (data[i] & 63));
  std::string text(reinterpret_cast<const char *>(data) + 4, size - 4);
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return 0;
  std::string ctype = text.substr(0, nl), body = text.substr(nl + 1);
  std::string whole = run(ctype, body, {});
  std::string cut = run(ctype, body, pieces);
  if (whole != cut) {
    fprintf(stderr, "read whole:\n%s\nread in pieces:\n%s\n", whole.c_str(), cut.c_str());
    abort();
  }
  return 0;
}
