#!/usr/bin/env bash
# Counts the instructions of one 1,000-row page built by the template
# engine and by the two loops written by hand (bench/tpl_page.h) under
# callgrind and checks that the engine costs at most 1.5 times either loop.
# Usage: tpl_ratio.sh BUILD_DIR
set -euo pipefail
counter="${1:?build dir}/bench/tpl_count"
command -v valgrind >/dev/null || { echo "tpl_ratio: valgrind not installed, skipped"; exit 0; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
source "$(dirname "$0")/instructions.sh"
count() { instructions "$counter" build_once "$1"; }
engine=$(count engine)
printf '%-28s %9d instr\n' "engine" "$engine"
status=0
for way in hand tight; do
  loop=$(count "$way")
  ratio=$(awk -v a="$engine" -v b="$loop" 'BEGIN { printf "%.2f", a / b }')
  printf '%-28s %9d instr  engine/loop %s\n' "$way loop" "$loop" "$ratio"
  awk -v r="$ratio" 'BEGIN { exit !(r <= 1.5) }' || { echo "  ratio above 1.5"; status=1; }
done
exit $status
