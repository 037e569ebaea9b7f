#!/usr/bin/env bash
# Counts the instructions of each part of the whole GET page
# (bench/page_parts.h) under callgrind: the tree of a hundred rows set
# below their nodes and at full paths, the template rendered over it
# (through a callback), and the white-space stripper over the rendered
# page; then cgi_display as the page program bench/peers/kel_page.c runs
# it (parse, render into the page, strip, compress, write), without gzip
# and with.
# Usage: page_instructions.sh BUILD_DIR
set -euo pipefail
build="${1:?build dir}"
counter="$build/bench/page_count"
command -v valgrind >/dev/null || { echo "page_instructions: valgrind not installed, skipped"; exit 0; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
source "$(dirname "$0")/instructions.sh"
for part in tree paths render strip; do
  printf '%-16s %9d instr\n' "$part" "$(instructions "$counter" part_once "$part")"
done
for enc in identity gzip; do
  count=$(
    export REQUEST_METHOD=GET GATEWAY_INTERFACE=CGI/1.1 SERVER_NAME=localhost SERVER_PORT=80 \
      SCRIPT_NAME=/page.cgi HTTP_USER_AGENT="Mozilla/5.0 bench" HTTP_ACCEPT_ENCODING=$enc \
      QUERY_STRING="q0=value+0&q1=value+1&q2=value+2&q3=value+3&q4=value+4&q5=value+5&q6=value+6&q7=value+7&q=red+shoes&page=2" \
      PAGE_TEMPLATE="$(cd "$(dirname "$0")" && pwd)/peers/page.tpl"
    instructions "$build/bench/peers/kel_page" cgi_display)
  printf '%-16s %9d instr\n' "display $enc" "$count"
done
