// GNU cgicc (Debian's libcgicc-dev) as its documentation shows for file
// uploads: one Cgicc object reads the request, getFiles() lists the file
// parts and FormFile::writeToStream saves each into a file in UPLOAD_DIR.
// Prints the same summary as every other peer (see kel_upload.c) and, with
// KEEP_UPLOADS set, leaves the stored files for the caller to remove.
#include <cgicc/Cgicc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/peers/crc32.h"

int main() {
  const char *dir = getenv("UPLOAD_DIR");
  bool check = getenv("CHECK") != nullptr;
  bool keep = getenv("KEEP_UPLOADS") != nullptr;
  cgicc::Cgicc cgi;
  long fields = 0, bytes = 0;
  for (const cgicc::FormEntry &e : *cgi) {
    fields++;
    bytes += static_cast<long>(e.getName().size() + e.getValue().size());
  }
  int serial = 0;
  for (const cgicc::FormFile &f : cgi.getFiles()) {
    std::string path = std::string(dir) + "/cgicc_upload." + std::to_string(getpid()) + "." +
                       std::to_string(serial++);
    {
      std::ofstream out(path, std::ios::binary);
      f.writeToStream(out);
      if (!out.flush()) {
        perror(path.c_str());
        return 1;
      }
    }
    printf("file %s %lu", f.getName().c_str(), static_cast<unsigned long>(f.getDataLength()));
    if (check) {
      std::ifstream in(path, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      printf(" %08lx", static_cast<unsigned long>(bench_crc32(0, data.data(), data.size())));
    }
    printf("\n");
    if (!keep) unlink(path.c_str());
  }
  printf("fields %ld %ld\n", fields, bytes);
  return 0;
}
