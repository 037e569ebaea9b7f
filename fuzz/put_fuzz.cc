// Fuzz target for PUT bodies: two flag bytes (see fuzz::BodyInput), the
// text up to the first LF the content type and the path, split at the
// first space, the rest the body. A PUT that succeeds publishes the body
// unchanged; the upload directory is empty once the record is destroyed.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::BodyInput in;
  if (!fuzz::split_body_input(data, size, in)) return 0;
  size_t sp = in.head.find(' ');
  HDF *hdf = fuzz::body_request_tree(in, "PUT", in.head.substr(0, sp));
  if (sp != std::string::npos) hdf_set_value(hdf, "CGI.PathInfo", in.head.substr(sp + 1).c_str());
  CGI *cgi = nullptr;
  KELERR *err = cgi_init(&cgi, hdf);
  if (!err) err = cgi_parse(cgi);
  if (!err && in.exact_length() && cgi_filehandle(cgi, nullptr) &&
      fuzz::file_contents(cgi_filehandle(cgi, nullptr)) != in.body.data) {
    abort();
  }
  kerr_ignore(&err);
  cgi_destroy(&cgi);
  if (!fuzz::upload_dir_empty()) abort();
  return 0;
}
