// The template engine beside loops written by hand that build the same
// 1,000-row page with the same escaping (bench/tpl_page.h). The engine
// must stay within 1.5 times the hand-written loop; tpl_ratio.sh checks
// that on instruction counts, these on time.
#include <benchmark/benchmark.h>

#include <string>

#include "stats.h"
#include "tpl_page.h"

namespace {

using kel_bench::fastest;

struct Page {
  HDF *hdf = nullptr;
  TPLPARSE *tpl = nullptr;
  std::string engine;  // the page the engine renders, for comparing
  Page() {
    hdf_init(&hdf);
    kel_bench::fill_rows(hdf, 1000);
    KELERR *err = kel_bench::rows_template(hdf, &tpl);
    STRING s;
    string_init(&s);
    if (!err) err = tpl_render(tpl, &s, kel_bench::append_piece);
    if (err) {
      kerr_log_error(err);
      kerr_ignore(&err);
      abort();
    }
    engine.assign(s.buf, s.len);
    string_clear(&s);
  }
  ~Page() {
    tpl_destroy(&tpl);
    hdf_destroy(&hdf);
  }
};

Page &page() {
  static Page p;
  return p;
}

template <class Build>
void run(benchmark::State &state, Build build) {
  Page &p = page();
  STRING out;
  string_init(&out);
  if (KELERR *err = build(p, &out)) {
    kerr_ignore(&err);
    state.SkipWithError("page failed");
  } else if (std::string(out.buf, out.len) != p.engine) {
    state.SkipWithError("not the bytes the engine writes");
  }
  const size_t bytes = out.len;
  string_clear(&out);
  for (auto _ : state) {
    string_init(&out);
    KELERR *err = build(p, &out);
    kerr_ignore(&err);
    string_clear(&out);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void BM_TplEngine1000Rows(benchmark::State &state) {
  run(state, [](Page &p, STRING *out) { return tpl_render(p.tpl, out, kel_bench::append_piece); });
}
BENCHMARK(BM_TplEngine1000Rows)->ComputeStatistics("min", fastest)->Unit(benchmark::kMicrosecond);

void BM_TplHandLoop1000Rows(benchmark::State &state) {
  run(state, [](Page &p, STRING *out) { return kel_bench::hand_page(p.hdf, out); });
}
BENCHMARK(BM_TplHandLoop1000Rows)->ComputeStatistics("min", fastest)->Unit(benchmark::kMicrosecond);

void BM_TplTightLoop1000Rows(benchmark::State &state) {
  run(state, [](Page &p, STRING *out) { return kel_bench::tight_page(p.hdf, out); });
}
BENCHMARK(BM_TplTightLoop1000Rows)->ComputeStatistics("min", fastest)->Unit(benchmark::kMicrosecond);

}  // namespace
