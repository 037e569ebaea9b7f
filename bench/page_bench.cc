// The parts of the whole GET page (bench/page_parts.h), each timed alone:
// building its tree, rendering its template, stripping its white space.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "page_parts.h"
#include "stats.h"

namespace {

using kel_bench::fastest;

// Each iteration times a full life of the tree: hdf_init, the fill and hdf_destroy. Fill takes the
// HDF and returns a KELERR, and an error aborts the run through die_on.
template <class Fill>
void tree(benchmark::State &state, Fill fill) {
  for (auto _ : state) {
    HDF *hdf = nullptr;
    kel_bench::die_on(hdf_init(&hdf));
    kel_bench::die_on(fill(hdf));
    hdf_destroy(&hdf);
  }
}

void BM_PageTreeBelowNodes(benchmark::State &state) { tree(state, kel_bench::page_tree); }
BENCHMARK(BM_PageTreeBelowNodes)->ComputeStatistics("min", fastest)->Unit(benchmark::kMicrosecond);

void BM_PageTreeFullPaths(benchmark::State &state) { tree(state, kel_bench::page_tree_paths); }
BENCHMARK(BM_PageTreeFullPaths)->ComputeStatistics("min", fastest)->Unit(benchmark::kMicrosecond);

struct Rendered {
  HDF *hdf = nullptr;
  TPLPARSE *tpl = nullptr;
  std::string page;
  Rendered() {
    STRING s;
    kel_bench::render_page(&hdf, &tpl, &s);
    page.assign(s.buf, s.len);
    // The page is already copied by length into a std::string, so the STRING's buffer can go.
    string_clear(&s);
  }
  ~Rendered() {
    // The template was parsed over hdf, so it goes before the tree.
    tpl_destroy(&tpl);
    hdf_destroy(&hdf);
  }
};

Rendered &rendered() {
  // Built on the first call and shared by the render and strip benchmarks, which both call this
  // before their timed loop.
  static Rendered r;
  return r;
}

void BM_PageRender(benchmark::State &state) {
  Rendered &r = rendered();
  for (auto _ : state) {
    // A fresh STRING each time, since append_text would otherwise add every page after the last;
    // growing its buffer is therefore part of the time.
    STRING s;
    string_init(&s);
    kel_bench::die_on(tpl_render(r.tpl, &s, kel_bench::append_text));
    string_clear(&s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.page.size()));
}
BENCHMARK(BM_PageRender)->ComputeStatistics("min", fastest)->Unit(benchmark::kMicrosecond);

void BM_PageWhiteSpaceStrip(benchmark::State &state) {
  Rendered &r = rendered();
  STRING s;
  string_init(&s);
  // Sizes the buffer once for the page and its terminating NUL, the size() + 1 bytes each
  // iteration copies back.
  kel_bench::die_on(string_appendn(&s, r.page.data(), static_cast<int>(r.page.size())));
  for (auto _ : state) {
    // Restoring the page is a copy of 10 KB, small beside the strip.
    memcpy(s.buf, r.page.data(), r.page.size() + 1);
    // The strip edits s in place, so the length has to be restored with the bytes.
    s.len = static_cast<int>(r.page.size());
    cgi_html_ws_strip(&s, 1);
    benchmark::DoNotOptimize(s.len);
  }
  string_clear(&s);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.page.size()));
}
BENCHMARK(BM_PageWhiteSpaceStrip)->ComputeStatistics("min", fastest)->Unit(benchmark::kMicrosecond);

}  // namespace
