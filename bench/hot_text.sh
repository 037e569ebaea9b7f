#!/usr/bin/env bash
# Writes cmake/hot_text.ld: the library's functions that a CGI GET page
# runs (bench/peers/kel_page, with and without gzip), in one output section
# at the front of the text. A CGI process faults in the library's code a
# window of pages at a time; with the page's functions side by side it
# takes two or three windows instead of one for each corner of the
# library that the page happens to call. A function missing from the list
# (renamed, or new) is only placed among the others; rerun this after
# changing the GET path:
#
#   bash bench/hot_text.sh BUILD_DIR   (a Release tree with KEL_BENCH=ON)
set -euo pipefail
build=$(cd "${1:?usage: hot_text.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The request of the peer comparison's GET page (bench/peers/run.py).
export REQUEST_METHOD=GET REQUEST_URI=/page.cgi SCRIPT_NAME=/page.cgi SERVER_NAME=localhost \
  SERVER_PORT=80 SERVER_PROTOCOL=HTTP/1.1 SERVER_SOFTWARE=bench GATEWAY_INTERFACE=CGI/1.1 \
  REMOTE_ADDR=127.0.0.1 HTTP_HOST=localhost PAGE_TEMPLATE="$src/bench/peers/page.tpl" \
  QUERY_STRING="q0=value+0&q1=value+1&q2=value+2&q3=value+3&q4=value+4&q5=value+5&q6=value+6&q7=value+7&q=red+shoes&page=2"
run() {
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/$1" \
    "$build/bench/peers/kel_page" >/dev/null 2>&1
  # Every function that ran: the library's are picked out by name below,
  # since the profiler names no object for code outside .text.
  callgrind_annotate --threshold=100 "$work/$1" | awk '/%\)/ && $NF ~ /^\[/ {print $(NF-1)}'
}
{
  run plain
  HTTP_ACCEPT_ENCODING=gzip HTTP_USER_AGENT=Mozilla/5.0 run gzip
} | sed "s/^[^:]*://; s/'[0-9]*$//" | grep -E '^[A-Za-z_][A-Za-z0-9_.]*$' |
  grep -vxE '_init|_fini' | sort -u >"$work/ran"
# A profile names one of the names at an address (a destructor's D1 for
# its D2, say); the section is named after any of them, so all are listed.
nm --defined-only "$build/libkel_cgi.so" | awk '$2 ~ /^[tTwW]$/ {print $1, $3}' >"$work/symbols"
awk 'NR == FNR {ran[$1] = 1; next} {names[$1] = names[$1] " " $2; if ($2 in ran) hit[$1] = 1}
     END {for (a in hit) {n = split(names[a], list, " "); for (i = 1; i <= n; i++) print list[i]}}' \
  "$work/ran" "$work/symbols" | sort -u >"$work/names"

# The sections that hold them: a function of the library, or of the C++
# runtime, sits in a section of its own named after it (the library is
# compiled with -ffunction-sections); a constructor in .text.startup.NAME.
{
  cat <<'HEAD'
/* The functions of a CGI GET page, placed together at the front of the
 * library's text (bench/hot_text.sh writes this file from a profile).
 * Used in the shared library's link and the archive's. */
SECTIONS
{
  .text.hot.kel :
  {
HEAD
  while read -r name; do
    case $name in
      _GLOBAL__sub_I_*) printf '    *(.text.startup.%s)\n' "$name" ;;
      *) printf '    *(.text.%s)\n' "$name" ;;
    esac
  done <"$work/names"
  # The C runtime's frame_dummy, which the loader calls first.
  printf '    *crtbeginS.o(.text)\n'
  # zlib's archive is built without a section per function: the members
  # that compress a small page, whole.
  if grep -qx deflate "$work/names"; then
    for member in deflate trees crc32 adler32 zutil; do
      printf '    *libz.a:%s.o(.text)\n' "$member"
    done
  fi
  # The last of the library's code a process runs, on its way out.
  printf '    KEEP (*(SORT_NONE(.fini)))\n'
  cat <<'TAIL'
  }
}
INSERT BEFORE .text;

/* The constant strings and numbers, which the page reads from all over
 * the library, and the library's own tables (its objects are the *.cc.o),
 * side by side instead of between the large tables of the number
 * formatting, the signing code and the compressors. (Placed after
 * .rodata: before it they would fall into the executable segment.) */
SECTIONS
{
  .rodata.hot.kel :
  {
    *(.rodata.str*)
    *(.rodata.cst*)
    *.cc.o(.rodata .rodata.*)
  }
}
INSERT AFTER .rodata;
TAIL
} >"$src/cmake/hot_text.ld"
echo "cmake/hot_text.ld: $(wc -l <"$work/names") functions"
