#!/usr/bin/env bash
# What loading libkel_cgi costs a process, against an empty C program:
# instructions (callgrind, the whole process: loader, relocation,
# constructors), page faults and task clock (perf stat), the dynamic
# loader's own count of relocations and cycles (LD_DEBUG=statistics), and
# the functions the library's .init_array calls. "archive" is the program
# linked with libkel_cgi.a instead of the shared library.
#
#   bash bench/load_cost.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:?usage: load_cost.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-300}
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/empty.c" <<'C'
int main(void) { return 0; }
C
# The least a program of the library does: record the arguments of main.
cat >"$work/linked.c" <<'C'
#include "cgi/cgi.h"
int main(int argc, char **argv, char **envp) {
  cgiwrap_init_std(argc, argv, envp);
  return 0;
}
C
cc -O2 "$work/empty.c" -o "$work/empty"
cc -O2 -I"$src" "$work/linked.c" -o "$work/linked" -L"$build" -lkel_cgi -Wl,-rpath,"$build"
programs=(empty linked)
# The same program linked with the archive, where the build makes one.
if [ -f "$build/libkel_cgi.a" ]; then
  cc -O2 -I"$src" "$work/linked.c" -o "$work/archive" "$build/libkel_cgi.a" -ldl
  programs+=(archive)
fi

printf '| program | instructions | page faults | task clock ms | relocations (symbol / relative) |\n'
printf '|---|---:|---:|---:|---|\n'
for p in "${programs[@]}"; do
  ir=$(valgrind --tool=callgrind --callgrind-out-file="$work/cg" "$work/$p" 2>&1 |
    sed -n 's/.*Collected : //p')
  perf stat -x, -r "$runs" -e page-faults,task-clock "$work/$p" 2>"$work/perf" >/dev/null
  faults=$(awk -F, '/page-faults/ {print $1}' "$work/perf")
  clock=$(awk -F, '/task-clock/ {printf "%.3f", $1}' "$work/perf")
  relocs=$(LD_DEBUG=statistics "$work/$p" 2>&1 |
    awk '/number of relocations:/ {s=$NF} /relative relocations:/ {r=$NF} END {print s " / " r}')
  printf '| %s | %s | %s | %s | %s |\n' "$p" "$ir" "$faults" "$clock" "$relocs"
done

echo
echo "constructors of libkel_cgi.so (.init_array):"
KEL_SOURCE_DIR=$src KEL_BINARY_DIR=$build bash "$src/tests/constructors_test.sh"
