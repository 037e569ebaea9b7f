// Query string, form body and multipart body decoding with many pairs:
// distinct names, and one name repeated (which builds numbered children). The cost per pair
// should stay flat as the count grows: compare items_per_second of the
// "_min" rows across 1,000, 10,000 and 100,000 pairs. Times also grow with
// the working set leaving the caches; decode_scaling.sh counts
// instructions, which do not.
#include <benchmark/benchmark.h>

#include "decode_request.h"
#include "stats.h"

namespace {

using kel_bench::Request;
using kel_bench::Source;

void run(benchmark::State &state, bool repeated, Source source) {
  Request req;
  kel_bench::prepare(req, static_cast<int>(state.range(0)), repeated, source);
  size_t bytes = source == Source::Query ? req.query.size() : req.body.size();
  for (auto _ : state) {
    KELERR *err = kel_bench::serve(req);
    if (err) {
      kerr_log_error(err);
      kerr_ignore(&err);
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_QueryDistinct(benchmark::State &s) { run(s, false, Source::Query); }
void BM_QueryRepeated(benchmark::State &s) { run(s, true, Source::Query); }
void BM_FormDistinct(benchmark::State &s) { run(s, false, Source::Form); }
void BM_FormRepeated(benchmark::State &s) { run(s, true, Source::Form); }
void BM_MultipartDistinct(benchmark::State &s) { run(s, false, Source::Multipart); }
void BM_MultipartRepeated(benchmark::State &s) { run(s, true, Source::Multipart); }

}  // namespace

BENCHMARK(BM_QueryDistinct)->Arg(1000)->Arg(10000)->Arg(100000)->Repetitions(5)->ComputeStatistics("min", kel_bench::fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryRepeated)->Arg(1000)->Arg(10000)->Arg(100000)->Repetitions(5)->ComputeStatistics("min", kel_bench::fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormDistinct)->Arg(1000)->Arg(10000)->Arg(100000)->Repetitions(5)->ComputeStatistics("min", kel_bench::fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormRepeated)->Arg(1000)->Arg(10000)->Arg(100000)->Repetitions(5)->ComputeStatistics("min", kel_bench::fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultipartDistinct)->Arg(1000)->Arg(10000)->Arg(100000)->Repetitions(5)->ComputeStatistics("min", kel_bench::fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultipartRepeated)->Arg(1000)->Arg(10000)->Arg(100000)->Repetitions(5)->ComputeStatistics("min", kel_bench::fastest)->Unit(benchmark::kMillisecond);
