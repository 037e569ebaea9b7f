#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan and UBSan, libraries
# instrumented for coverage) in build-fuzz/ and runs each for FUZZ_SECONDS
# (default 60), several at once, starting from its seed corpus in
# fuzz/corpus/NAME/, with inputs up to 64 KiB (512 KiB for the stdin
# target). Prints, per target, the executions, the edges covered
# and the findings; findings (crashing inputs) are kept in
# build-fuzz/findings/, new corpus entries in build-fuzz/corpus/NAME/.
# Exits non-zero when any target found something.
#   FUZZ_SECONDS=N   time per target
#   FUZZ_JOBS=N      targets run at once (default 8)
#   FUZZ_TARGETS="a b"  only these targets (names without _fuzz)
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-8}
build=${FUZZ_BUILD:-build-fuzz}

# libFuzzer ships in the compiler runtime package of the installed clang.
clang_major=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
bash scripts/deps.sh clang ${clang_major:+libclang-rt-$clang_major-dev} || exit 1

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_FUZZ=ON \
  -DKEL_TESTS=OFF -DKEL_WERROR=ON >/dev/null || exit 1
cmake --build "$build" -j"$jobs" >"$build/build.log" 2>&1 || { tail -40 "$build/build.log"; exit 1; }

targets=()
for t in ${FUZZ_TARGETS:-$(ls fuzz/*_fuzz.cc | sed 's#fuzz/\(.*\)_fuzz.cc#\1#')}; do targets+=("$t"); done
mkdir -p "$build/findings" "$build/logs"

run_one() {  # NAME
  local name=$1 max_len=65536
  # Positioned reads of a regular standard input begin 64 KiB into a
  # file part's data: the stdin target needs inputs past that.
  [ "$name" = stdin ] && max_len=524288
  mkdir -p "$build/corpus/$name"
  rm -f "$build/findings/$name-"*
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -timeout=20 \
    -rss_limit_mb=2048 -max_len="$max_len" -artifact_prefix="$build/findings/$name-" \
    "$build/corpus/$name" "fuzz/corpus/$name" >"$build/logs/$name.log" 2>&1
  echo $? >"$build/logs/$name.status"
}
export -f run_one
export build seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

status=0
printf '%-10s %12s %8s %9s\n' target executions edges findings
for name in "${targets[@]}"; do
  log="$build/logs/$name.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  edges=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  findings=$(ls "$build/findings/$name-"* 2>/dev/null | wc -l)
  rc=$(cat "$build/logs/$name.status")
  [ "$rc" -ne 0 ] && [ "$findings" -eq 0 ] && findings="exit $rc"
  printf '%-10s %12s %8s %9s\n' "$name" "${execs:-?}" "${edges:-?}" "$findings"
  if [ "$findings" != 0 ]; then
    status=1
    echo "--- $name: $log" >&2
    grep -A 30 -m1 -E 'ERROR|runtime error|deadly signal' "$log" >&2
  fi
done
exit $status
