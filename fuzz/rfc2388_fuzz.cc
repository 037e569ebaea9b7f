// Fuzz target for multipart bodies through cgi_parse: two flag bytes (see
// fuzz::BodyInput), the text up to the first LF the content type, the rest
// the body. Every run must leave the upload directory empty once the
// record is destroyed.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::BodyInput in;
  if (!fuzz::split_body_input(data, size, in)) return 0;
  HDF *hdf = fuzz::body_request_tree(in, "POST", in.head);
  CGI *cgi = nullptr;
  KELERR *err = cgi_init(&cgi, hdf);
  if (!err) err = cgi_parse(cgi);
  std::string seen = fuzz::describe_request(cgi, err);
  kerr_ignore(&err);
  cgi_destroy(&cgi);
  if (!fuzz::upload_dir_empty()) abort();
  return 0;
}
