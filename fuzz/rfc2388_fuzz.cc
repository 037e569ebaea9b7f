// Fuzz target for multipart bodies through cgi_parse: the first byte picks
// the size of the host's reads (bits 0-4; 0: whatever is asked for),
// whether Content-Length is sent (bit 5), whether upload paths are kept
// (bit 6) and whether the announced length is off by the signed second
// byte (bit 7); the text up to the first LF is the content type, the rest
// the body. Every run must leave the upload directory empty once the
// record is destroyed.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  unsigned flags = data[0];
  int offset = static_cast<int8_t>(data[1]);
  std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return 0;
  fuzz::Body body;
  body.data = text.substr(nl + 1);
  if (flags & 0x1f) body.pieces = {static_cast<int>(flags & 0x1f)};
  fuzz::current_body() = &body;
  cgiwrap_init_emu(nullptr, fuzz::read_body, nullptr, nullptr, nullptr, nullptr, nullptr);

  HDF *hdf = nullptr;
  if (hdf_init(&hdf)) abort();
  hdf_set_value(hdf, "Config.Upload.TmpDir", fuzz::upload_dir());
  hdf_set_int_value(hdf, "Config.Upload.Unlink", (flags & 0x40) ? 0 : 1);
  hdf_set_value(hdf, "CGI.RequestMethod", "POST");
  hdf_set_value(hdf, "CGI.ContentType", text.substr(0, nl).c_str());
  if (flags & 0x20) {
    int length = static_cast<int>(body.data.size()) + ((flags & 0x80) ? offset : 0);
    hdf_set_int_value(hdf, "CGI.ContentLength", length);
  }
  CGI *cgi = nullptr;
  KELERR *err = cgi_init(&cgi, hdf);
  if (!err) err = cgi_parse(cgi);
  std::string seen = fuzz::describe_request(cgi, err);
  kerr_ignore(&err);
  cgi_destroy(&cgi);
  if (!fuzz::upload_dir_empty()) abort();
  return 0;
}
