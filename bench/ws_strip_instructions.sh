#!/usr/bin/env bash
# Counts the instructions of the white-space stripper at level 1 on the
# benchmark page and on a page of a megabyte (bench/ws_strip_pages.h),
# under callgrind, in total and per input byte. The first of two strips in
# the process is left out of the count with the call's binding.
# Usage: ws_strip_instructions.sh BUILD_DIR
set -euo pipefail
build="${1:?build dir}"
command -v valgrind >/dev/null || { echo "ws_strip_instructions: valgrind not installed, skipped"; exit 0; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for page in page megabyte; do
  valgrind --tool=callgrind --toggle-collect=strip_once --callgrind-out-file="$out/cg.%p" \
    --dump-after=strip_once "$build/bench/ws_strip_count" "$page" >"$out/stdout" 2>"$out/log" ||
    { cat "$out/log" >&2; exit 1; }
  bytes=$(sed -n 's/^\([0-9]*\) bytes in.*/\1/p' "$out/stdout")
  # The second dump is the second strip.
  count=$(ls "$out"/cg.* | sort -V | while read -r f; do sed -n 's/^summary: //p' "$f"; done | sed -n 2p)
  rm -f "$out"/cg.*
  awk -v p="$page" -v c="$count" -v b="$bytes" \
    'BEGIN { printf "%-9s %8d bytes %9d instr %5.2f instr/byte\n", p, b, c, c / b }'
done
