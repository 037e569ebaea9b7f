// Fuzz target comparing a body read whole with the same body read in short
// pieces: the first four bytes are the sizes of the host's reads (1 to 64
// bytes each, in turn), the text up to the next LF the content type of a
// POST (multipart or URL-encoded), the rest the body. Both runs must give
// the same fields, the same uploads with the same contents and the same
// error.
#include "fuzz/fuzz_support.h"

namespace {

std::string run(const std::string &ctype, const std::string &data, std::vector<int> pieces) {
  fuzz::BodyInput in;
  in.flags = 0x20;  // the body's exact length is announced
  in.body.data = data;
  in.body.pieces = std::move(pieces);
  HDF *hdf = fuzz::body_request_tree(in, "POST", ctype);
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
