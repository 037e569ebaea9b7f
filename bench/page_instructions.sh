#!/usr/bin/env bash
# Counts the instructions of each part of the whole GET page
# (bench/page_parts.h) under callgrind: the tree of a hundred rows set
# below their nodes and at full paths, the template rendered over it, and
# the white-space stripper over the rendered page.
# Usage: page_instructions.sh BUILD_DIR
set -euo pipefail
counter="${1:?build dir}/bench/page_count"
command -v valgrind >/dev/null || { echo "page_instructions: valgrind not installed, skipped"; exit 0; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
source "$(dirname "$0")/instructions.sh"
for part in tree paths render strip; do
  printf '%-8s %9d instr\n' "$part" "$(instructions "$counter" part_once "$part")"
done
