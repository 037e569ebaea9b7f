// Multipart parsing throughput in-process: the body comes from memory
// through an emulated reader (cgiwrap_init_emu), the upload goes to a
// temporary file in a tmpfs directory (/dev/shm, or KEL_BENCH_TMPDIR).
//
//   BM_BinaryFile  one 64 MiB file part of random bytes
//   BM_TextFile    one 32 MiB file part of short text lines
//   BM_PutBody     the 64 MiB random body as a PUT request
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "cgi/cgi.h"

namespace {

// Measures how fast cgi_parse takes in a large body held in memory. run installs read_mem with a
// Source on its own stack as the reader's context, then makes, parses and destroys a fresh CGI per
// iteration, rewinding the Source each time. It clears the gateway before returning, since the
// Source ends with the call. The data sets come from fixed seeds and are built once per process.
struct Source {
  const std::string *body;
  size_t pos;
};

int read_mem(void *p, char *buf, int len) {
  auto *s = static_cast<Source *>(p);
  // The clamp makes the last read short and later ones 0: with 10 bytes left, a len of 4096 yields
  // 10, then 0.
  size_t n = std::min(static_cast<size_t>(len), s->body->size() - s->pos);
  memcpy(buf, s->body->data() + s->pos, n);
  s->pos += n;
  return static_cast<int>(n);
}

const char *tmpdir() {
  const char *dir = getenv("KEL_BENCH_TMPDIR");
  return dir ? dir : "/dev/shm";
}

// The boundary text must match the one in the content type that the callers pass to run.
std::string multipart(const std::string &data) {
  return "--XyZzY\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nbench\r\n"
         "--XyZzY\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"f\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n--XyZzY--\r\n";
}

const std::string &random_data() {
  static const std::string data = [] {
    std::string d(64 << 20, '\0');
    std::mt19937_64 rng(1);
    // Steps of 8 fit exactly because 64 << 20 is a multiple of 8, so the last memcpy ends at the
    // string's end.
    for (size_t i = 0; i < d.size(); i += 8) {
      uint64_t v = rng();
      memcpy(&d[i], &v, 8);
    }
    return d;
  }();
  return data;
}

const std::string &text_data() {
  static const std::string data = [] {
    std::string d;
    d.reserve(32 << 20);
    std::mt19937 rng(2);
    const char *words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"};
    // The size is tested only between lines, so the text may pass 32 MiB by part of a line.
    while (d.size() < (32u << 20)) {
      int n = 2 + rng() % 8;
      for (int i = 0; i < n; i++) {
        d += words[rng() % 7];
        d += ' ';
      }
      d += "\r\n";
    }
    return d;
  }();
  return data;
}

void run(benchmark::State &state, const std::string &body, const char *method,
         const char *ctype, size_t data_len) {
  Source src{&body, 0};
  cgiwrap_init_emu(&src, read_mem, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    src.pos = 0;
    HDF *hdf = nullptr;
    CGI *cgi = nullptr;
    // The comma operator drops hdf_set_value's result; only hdf_init and cgi_init decide the
    // branch.
    if (hdf_init(&hdf) || (hdf_set_value(hdf, "Config.Upload.TmpDir", tmpdir()), cgi_init(&cgi, hdf))) {
      state.SkipWithError("cgi_init failed");
      break;
    }
    hdf_set_value(cgi->hdf, "CGI.RequestMethod", method);
    hdf_set_value(cgi->hdf, "CGI.ContentType", ctype);
    hdf_set_int_value(cgi->hdf, "CGI.ContentLength", static_cast<int>(body.size()));
    KELERR *err = cgi_parse(cgi);
    if (err) {
      kerr_log_error(err);
      kerr_ignore(&err);
      // There is no break here, so cgi_destroy still runs for the failed request.
      state.SkipWithError("parse failed");
    }
    cgi_destroy(&cgi);
  }
  // data_len leaves out the multipart framing, so the rate counts file bytes only.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data_len));
  cgiwrap_init_emu(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void BM_BinaryFile(benchmark::State &state) {
  // Static because the library may call this function several times while it settles the iteration
  // count.
  static const std::string body = multipart(random_data());
  run(state, body, "POST", "multipart/form-data; boundary=XyZzY", random_data().size());
}
BENCHMARK(BM_BinaryFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TextFile(benchmark::State &state) {
  static const std::string body = multipart(text_data());
  run(state, body, "POST", "multipart/form-data; boundary=XyZzY", text_data().size());
}
BENCHMARK(BM_TextFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PutBody(benchmark::State &state) {
  run(state, random_data(), "PUT", "application/octet-stream", random_data().size());
}
BENCHMARK(BM_PutBody)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

