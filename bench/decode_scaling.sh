#!/usr/bin/env bash
# Counts the instructions of one request of 10,000 and of 100,000 pairs
# under callgrind and checks that ten times the pairs cost at most 12
# times the work.
# Usage: decode_scaling.sh BUILD_DIR
set -euo pipefail
counter="${1:?build dir}/bench/decode_count"
command -v valgrind >/dev/null || { echo "decode_scaling: valgrind not installed, skipped"; exit 0; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
source "$(dirname "$0")/instructions.sh"
count() { instructions "$counter" serve_once "$@"; }
status=0
for mode in "distinct query" "repeated query" "distinct form" "repeated form" \
    "distinct multipart" "repeated multipart"; do
  small=$(count 10000 $mode)
  large=$(count 100000 $mode)
  ratio=$(awk -v a="$small" -v b="$large" 'BEGIN { printf "%.2f", b / a }')
  printf '%-19s 10,000 pairs: %11d instr  100,000 pairs: %12d instr  ratio %s\n' \
    "$mode" "$small" "$large" "$ratio"
  awk -v r="$ratio" 'BEGIN { exit !(r <= 12) }' || { echo "  ratio above 12"; status=1; }
done
exit $status
