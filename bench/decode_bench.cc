// Query string and form body decoding with many pairs: distinct names, and
// one name repeated (which builds numbered children). The cost per pair
// should stay flat as the count grows: compare items_per_second of the
// "_min" rows across 1,000, 10,000 and 100,000 pairs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/cgi.h"
#include "stats.h"

namespace {

struct Request {
  std::string query;
  std::string body;
  std::string length;
  size_t pos = 0;
};

Request *current = nullptr;

char *bench_getenv(void *, const char *name) {
  if (strcmp(name, "QUERY_STRING") == 0 && !current->query.empty()) {
    return strdup(current->query.c_str());
  }
  if (!current->body.empty()) {
    if (strcmp(name, "REQUEST_METHOD") == 0) return strdup("POST");
    if (strcmp(name, "CONTENT_TYPE") == 0) {
      return strdup("application/x-www-form-urlencoded");
    }
    if (strcmp(name, "CONTENT_LENGTH") == 0) return strdup(current->length.c_str());
  }
  return nullptr;
}

int bench_read(void *, char *buf, int len) {
  size_t n = std::min(static_cast<size_t>(len), current->body.size() - current->pos);
  memcpy(buf, current->body.data() + current->pos, n);
  current->pos += n;
  return static_cast<int>(n);
}

std::string make_pairs(int count, bool repeated) {
  std::string s;
  for (int i = 0; i < count; i++) {
    if (i) s += '&';
    s += repeated ? "name" : "name" + std::to_string(i);
    s += "=value%20" + std::to_string(i);
  }
  return s;
}

void run(benchmark::State &state, bool repeated, bool form) {
  Request req;
  std::string pairs = make_pairs(static_cast<int>(state.range(0)), repeated);
  if (form) {
    req.body = pairs;
    req.length = std::to_string(pairs.size());
  } else {
    req.query = pairs;
  }
  current = &req;
  cgiwrap_init_emu(nullptr, bench_read, nullptr, nullptr, bench_getenv, nullptr,
                   nullptr);
  for (auto _ : state) {
    req.pos = 0;
    CGI *cgi = nullptr;
    KELERR *err = cgi_init(&cgi, nullptr);
    if (!err && form) err = cgi_parse(cgi);
    if (err) {
      kerr_log_error(err);
      kerr_ignore(&err);
      state.SkipWithError("request failed");
      break;
    }
    cgi_destroy(&cgi);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pairs.size()));
}

void BM_QueryDistinct(benchmark::State &s) { run(s, false, false); }
void BM_QueryRepeated(benchmark::State &s) { run(s, true, false); }
void BM_FormDistinct(benchmark::State &s) { run(s, false, true); }
void BM_FormRepeated(benchmark::State &s) { run(s, true, true); }

}  // namespace

BENCHMARK(BM_QueryDistinct)->Arg(1000)->Arg(10000)->Arg(100000)->Repetitions(5)->ComputeStatistics("min", kel_bench::fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryRepeated)->Arg(1000)->Arg(10000)->Arg(100000)->Repetitions(5)->ComputeStatistics("min", kel_bench::fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormDistinct)->Arg(1000)->Arg(10000)->Arg(100000)->Repetitions(5)->ComputeStatistics("min", kel_bench::fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormRepeated)->Arg(1000)->Arg(10000)->Arg(100000)->Repetitions(5)->ComputeStatistics("min", kel_bench::fastest)->Unit(benchmark::kMillisecond);
