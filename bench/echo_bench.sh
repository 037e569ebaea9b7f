#!/usr/bin/env bash
# echo.cgi as a web server runs it: a multipart upload on standard input
# from a file, the upload written to a tmpfs directory. Reports the time
# and peak resident memory for a 1 MiB and a 1 GiB file part, and the
# difference in peak memory (which must stay under 1 MiB).
#
#   bench/echo_bench.sh [path/to/echo.cgi]    (default: build-bench, then build)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cgi=${1:-}
if [ -z "$cgi" ]; then
  for c in "$here/build-bench/examples/echo.cgi" "$here/build/examples/echo.cgi"; do
    [ -x "$c" ] && { cgi=$c; break; }
  done
fi
[ -x "$cgi" ] || { echo "no echo.cgi; run make bench or make first" >&2; exit 1; }

shm=${KEL_BENCH_TMPDIR:-/dev/shm}
work=$(mktemp -d "$shm/echo_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/uploads"

# body FILE MIB: a multipart body with one file part of MIB MiB of random
# bytes (one random MiB repeated).
body() {
  python3 - "$1" "$2" <<'PY'
import os, sys
path, mib = sys.argv[1], int(sys.argv[2])
chunk = os.urandom(1 << 20)
with open(path, "wb") as f:
    f.write(b"--XyZzY\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"big.bin\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n")
    for _ in range(mib):
        f.write(chunk)
    f.write(b"\r\n--XyZzY--\r\n")
PY
}

declare -A peak
for mib in 1 1024; do
  body "$work/body" "$mib"
  size=$(stat -c %s "$work/body")
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/time" env -i \
    REQUEST_METHOD=POST CONTENT_TYPE='multipart/form-data; boundary=XyZzY' \
    CONTENT_LENGTH="$size" ECHO_TMPDIR="$work/uploads" "$cgi" <"$work/body" >"$work/out"
  secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  read -r rss <"$work/time"
  grep -q '^#error' "$work/out" && { grep '^#error' "$work/out" >&2; exit 1; }
  grep -q "^Query.upload.FileSize=$((mib << 20))\$" "$work/out" || { echo "wrong size" >&2; exit 1; }
  left=$(ls -A "$work/uploads" | wc -l)
  peak[$mib]=$rss
  awk -v m="$mib" -v s="$secs" -v r="$rss" -v l="$left" 'BEGIN {
    printf "%5d MiB upload: %7.3f s, %7.1f MiB/s (parse, write and CRC read-back), peak RSS %d KiB, files left %d\n",
      m, s, (s > 0 ? m / s : 0), r, l }'
  rm -f "$work/body"
done
echo "peak RSS difference 1 GiB - 1 MiB: $((peak[1024] - peak[1])) KiB (limit 1024 KiB)"
[ $((peak[1024] - peak[1])) -le 1024 ]
