// Shared entry point of the benchmark programs.
//
// Each program serves many requests in one process. Left to itself, malloc
// hands large blocks (long strings, child indexes, zlib's state) back to
// the kernel after every iteration and faults them in again on the next,
// while smaller sizes reuse warm heap pages; keeping freed memory in the
// heap measures every size the same way.
#include <malloc.h>

#include <benchmark/benchmark.h>

int main(int argc, char **argv) {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
