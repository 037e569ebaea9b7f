// The white-space stripper alone, at both levels, on the benchmark page
// and on a page of a megabyte (bench/ws_strip_pages.h): time per page and
// per byte.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "stats.h"
#include "ws_strip_pages.h"

namespace {

using kel_bench::fastest;

void strip(benchmark::State &state, const std::string &page) {
  const int level = static_cast<int>(state.range(0));
  STRING s;
  string_init(&s);
  kel_bench::die_on(string_appendn(&s, page.data(), static_cast<int>(page.size())));
  for (auto _ : state) {
    // Restoring the page is a copy, small beside the strip and the same
    // for every version of it; pausing the timer would cost more.
    memcpy(s.buf, page.data(), page.size() + 1);
    s.len = static_cast<int>(page.size());
    cgi_html_ws_strip(&s, level);
    benchmark::DoNotOptimize(s.len);
  }
  string_clear(&s);
  const double bytes = static_cast<double>(page.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  // Seconds per 1e-9 of the page's bytes: nanoseconds per byte.
  state.counters["ns_per_byte"] =
      benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                           benchmark::Counter::kInvert);
}

void BM_WsStripPage(benchmark::State &state) {
  static const std::string page = kel_bench::rendered_page();
  strip(state, page);
}
BENCHMARK(BM_WsStripPage)->Arg(1)->Arg(2)->ComputeStatistics("min", fastest)->Unit(benchmark::kMicrosecond);

void BM_WsStripMegabyte(benchmark::State &state) {
  static const std::string page = kel_bench::megabyte_page();
  strip(state, page);
}
BENCHMARK(BM_WsStripMegabyte)->Arg(1)->Arg(2)->ComputeStatistics("min", fastest)->Unit(benchmark::kMicrosecond);

}  // namespace
