// Bytes, time and page faults of page compression at 1 KB, 10 KB, 100 KB
// and 1 MB: cgi_output with gzip against a bare zlib level 6 deflate and a
// bare libdeflate level 6 of the same bytes.
//
// Two figures per method. "warm" is the fastest of many calls in one
// process, as a FastCGI worker that has served a few pages sees it.
// "cold" is the one call a CGI process makes: the program runs itself
// again for every sample, and the child times its first call and counts
// the page faults it takes (getrusage), so the compressor's state is mapped
// and touched for the first time, as in a fresh process.
//
//   compress_sizes [samples]   (a Markdown table on standard output)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#if KEL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgi/cgi.h"

namespace {

// A listing page: a table of rows whose cells vary the way a shop's or a
// forum's do (names, numbers, links), with a paragraph of prose now and
// then, so that the page neither repeats itself exactly nor looks random.
std::string make_page(size_t target) {
  static const char *const words[] = {
      "blue",  "shoes", "leather", "size",   "comfort", "walking", "summer", "sale",
      "brand", "new",   "classic", "return", "free",    "delivery", "order", "today"};
  std::string s =
      "<!DOCTYPE html>\n<html>\n<head>\n<title>Items &amp; prices</title>\n"
      "<link rel=\"stylesheet\" href=\"/static/site.css\">\n</head>\n<body>\n"
      "<h1>Items &amp; prices</h1>\n<table class=\"items\">\n";
  unsigned seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  char row[512];
  for (int i = 0; s.size() + 40 < target; i++) {
    const char *a = words[next() % 16], *b = words[next() % 16];
    snprintf(row, sizeof row,
             "<tr id=\"r%d\"><td>%s %s &lt;%u&gt;</td>"
             "<td><a href=\"/item?id=%u&amp;ref=list\">%u.%02u EUR</a></td></tr>\n",
             i, a, b, next() % 1000, next(), next() % 500, next() % 100);
    s += row;
    if (i % 20 == 19) {
      s += "<tr><td colspan=\"2\"><p>";
      for (int w = 0; w < 30; w++) {
        s += words[next() % 16];
        s += ' ';
      }
      s += "</p></td></tr>\n";
    }
  }
  s += "</table>\n</body>\n</html>\n";
  if (s.size() > target) s.resize(target);
  return s;
}

// The deflate stream's length, or 0 on failure.
size_t zlibw(const std::string &page, std::vector<unsigned char> &out, int w, int m) {
  z_stream z;
  memset(&z, 0, sizeof z);
  if (deflateInit2(&z, 6, Z_DEFLATED, -w, m, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  out.resize(deflateBound(&z, page.size()));
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(page.data()));
  z.avail_in = static_cast<uInt>(page.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t n = z.total_out;
  deflateEnd(&z);
  crc32(0, reinterpret_cast<const Bytef *>(page.data()), static_cast<uInt>(page.size()));
  return rc == Z_STREAM_END ? n : 0;
}

size_t zlib6(const std::string &page, std::vector<unsigned char> &out) {
  return zlibw(page, out, 15, 8);
}
#if KEL_HAVE_LIBDEFLATE
size_t libdeflate6(const std::string &page, std::vector<unsigned char> &out) {
  libdeflate_compressor *c = libdeflate_alloc_compressor(6);
  if (c == nullptr) return 0;
  out.resize(libdeflate_deflate_compress_bound(c, page.size()));
  size_t n = libdeflate_deflate_compress(c, page.data(), page.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  libdeflate_crc32(0, page.data(), page.size());
  return n;
}
#endif

// cgi_output's gateway: header text is dropped, body bytes are counted.
long long g_body = 0;
int drop_writef(void *, const char *, va_list) { return 0; }
int count_write(void *, const char *, int len) {
  g_body += len;
  return len;
}

CGI *g_cgi = nullptr;

// A request that takes gzip; the page goes out as it is given (no footer,
// no stripping), so that only compression and the frame are timed.
void init_request() {
  setenv("REQUEST_METHOD", "GET", 1);
  setenv("HTTP_ACCEPT_ENCODING", "gzip", 1);
  setenv("HTTP_USER_AGENT", "Mozilla/5.0 (X11; Linux x86_64)", 1);
  cgiwrap_init_emu(nullptr, nullptr, drop_writef, count_write, nullptr, nullptr, nullptr);
  HDF *hdf = nullptr;
  KELERR *err = hdf_init(&hdf);
  if (!err) err = hdf_set_value(hdf, "Config.CompressionEnabled", "1");
  if (!err) err = hdf_set_value(hdf, "Config.WhiteSpaceStrip", "0");
  if (!err) err = hdf_set_value(hdf, "Config.TimeFooter", "0");
  if (!err) err = cgi_init(&g_cgi, hdf);
  if (err) {
    kerr_log_error(err);
    exit(1);
  }
}

// The deflate stream's length (the gzip member less its 18 bytes of frame),
// or the page's when it went out uncompressed.
size_t ours(const std::string &page, std::vector<unsigned char> &) {
  STRING str;
  string_init(&str);
  if (KELERR *err = string_appendn(&str, page.data(), static_cast<int>(page.size()))) {
    kerr_log_error(err);
    exit(1);
  }
  // cgi_output answers once per request: each call here is a new one.
  g_cgi->response_sent = 0;
  g_body = 0;
  if (KELERR *err = cgi_output(g_cgi, &str)) {
    kerr_log_error(err);
    exit(1);
  }
  string_clear(&str);
  if (g_body == static_cast<long long>(page.size())) return page.size();
  return g_body > 18 ? static_cast<size_t>(g_body - 18) : 0;
}

struct Method {
  const char *name;
  size_t (*run)(const std::string &, std::vector<unsigned char> &);
};
const Method kMethods[] = {
    {"zlib -6", zlib6},
#if KEL_HAVE_LIBDEFLATE
    {"libdeflate 6", libdeflate6},
#endif
    {"cgi_output", ours},
};
const size_t kSizes[] = {1024, 10 * 1024, 100 * 1024, 1024 * 1024};

double now_us() {
  using namespace std::chrono;
  return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

long minor_faults() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// The child of a cold sample: one call, then "bytes microseconds faults".
int cold_child(int method, size_t size) {
  std::string page = make_page(size);
  std::vector<unsigned char> out;
  if (kMethods[method].run == ours) {
    // One page without compression first, so that only the compressor
    // meets its code and state for the first time in the timed call.
    init_request();
    hdf_set_value(g_cgi->hdf, "Config.CompressionEnabled", "0");
    ours(page, out);
    hdf_set_value(g_cgi->hdf, "Config.CompressionEnabled", "1");
  }
  long f0 = minor_faults();
  double t0 = now_us();
  size_t n = kMethods[method].run(page, out);
  double t1 = now_us();
  long f1 = minor_faults();
  printf("%zu %.1f %ld\n", n, t1 - t0, f1 - f0);
  return 0;
}

// Median time and faults of `samples` fresh processes.
void cold(const char *self, int method, size_t size, int samples, double *us, double *faults) {
  std::vector<double> t, f;
  for (int i = 0; i < samples; i++) {
    std::string cmd = std::string(self) + " --cold " + std::to_string(method) + " " +
                      std::to_string(size);
    FILE *p = popen(cmd.c_str(), "r");
    size_t n;
    double tu;
    long fl;
    if (p == nullptr || fscanf(p, "%zu %lf %ld", &n, &tu, &fl) != 3) {
      fprintf(stderr, "cold sample failed\n");
      exit(1);
    }
    pclose(p);
    t.push_back(tu);
    f.push_back(static_cast<double>(fl));
  }
  std::sort(t.begin(), t.end());
  std::sort(f.begin(), f.end());
  *us = t[t.size() / 2];
  *faults = f[f.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "--cold") == 0)
    return cold_child(atoi(argv[2]), strtoul(argv[3], nullptr, 10));
  int samples = argc > 1 ? atoi(argv[1]) : 31;
  init_request();
  // A table in Markdown, for docs/benchmarks.md.
  printf("| page | method | bytes | warm µs | cold µs | cold page faults |\n"
         "|---:|---|---:|---:|---:|---:|\n");
  for (size_t size : kSizes) {
    std::string page = make_page(size);
    for (size_t m = 0; m < sizeof kMethods / sizeof kMethods[0]; m++) {
      std::vector<unsigned char> out;
      size_t n = kMethods[m].run(page, out);
      // Enough calls for about 50 ms, the fastest of them.
      double best = 1e30;
      double spent = 0;
      for (int i = 0; i < 5 || spent < 50000; i++) {
        double t0 = now_us();
        kMethods[m].run(page, out);
        double dt = now_us() - t0;
        best = std::min(best, dt);
        spent += dt;
      }
      double cold_us, faults;
      cold(argv[0], static_cast<int>(m), size, samples, &cold_us, &faults);
      printf("| %zu KiB | %s | %zu | %.0f | %.0f | %.0f |\n", size >> 10, kMethods[m].name, n,
             best, cold_us, faults);
    }
  }
  return 0;
}
