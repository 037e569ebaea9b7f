// Statistics shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <vector>

namespace kel_bench {

// Machines are shared, so besides mean and median the benchmarks report
// the fastest repetition, the least disturbed figure
// (--benchmark_repetitions=N).
inline double fastest(const std::vector<double> &v) {
  return *std::min_element(v.begin(), v.end());
}

}  // namespace kel_bench
