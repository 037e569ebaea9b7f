// Serves one request of N pairs
// (decode_count N distinct|repeated query|form|multipart)
// for an instruction counter: decode_scaling.sh runs it under callgrind,
// collecting inside serve_once only.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decode_request.h"

extern "C" __attribute__((noinline)) KELERR *serve_once(kel_bench::Request *req) {
  return kel_bench::serve(*req);
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s PAIRS distinct|repeated query|form|multipart\n", argv[0]);
    return 2;
  }
  bool repeated = strcmp(argv[2], "repeated") == 0;
  using kel_bench::Source;
  Source source = strcmp(argv[3], "form") == 0        ? Source::Form
                  : strcmp(argv[3], "multipart") == 0 ? Source::Multipart
                                                      : Source::Query;
  kel_bench::Request req;
  kel_bench::prepare(req, atoi(argv[1]), repeated, source);
  KELERR *err = serve_once(&req);
  if (err) {
    kerr_log_error(err);
    kerr_ignore(&err);
    return 1;
  }
  return 0;
}
