#!/usr/bin/env bash
# echo.cgi behind lighttpd under faults and load: clients that leave halfway
# through a large upload (with the body buffered by the server and streamed
# to the program, upload paths kept and not), 200 uploads of random files
# from 20 clients at once, LOAD_SECONDS (default 5) of wrk with no error,
# and valgrind's memcheck over the integration requests (skipped in the
# sanitizer build, whose programs valgrind cannot run).
#
# `make load` runs it with LOAD_SECONDS=30.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"
. "$src/tests/support/servers.sh"
seconds=${LOAD_SECONDS:-5}

server_work_dir load
mkdir -p "$work/www" "$work/uploads" "$work/files" "$work/out"
chmod 755 "$work/www"
chmod 1777 "$work/uploads"
cp "$bin/examples/echo.cgi" "$work/www/echo.cgi"
uploads=$work/uploads

files_left() { ls -A "$uploads" | wc -l; }

# ---- A client that leaves halfway through a large upload. ----
boundary=kelcgi-load-41a7
mp="multipart/form-data; boundary=$boundary"
head -c 20000000 /dev/urandom >"$work/files/large.bin"
http_check multipart "$work/large.body" "$boundary" note=large "file@$work/files/large.bin"
for kind in lighttpd lighttpd-stream; do
  for unlink in 1 0; do
    server_start "$kind" "$work/srv-$kind-$unlink" "$work/www" "ECHO_TMPDIR=$uploads" "ECHO_UNLINK=$unlink" ||
      { fail "$kind did not start"; continue; }
    http_check disconnect "$SERVER_PORT" /echo.cgi "$work/large.body" "$mp" 8000000
    for _ in $(seq 100); do
      [ "$(files_left)" -eq 0 ] && ! pgrep -f "$work/www/echo.cgi" >/dev/null && break
      sleep 0.1
    done
    verdict "$kind Unlink=$unlink: a client left halfway, $(files_left) file(s) left" "$(files_left)"
    rm -rf "${uploads:?}"/*
    curl -s -F 'after=1' -F "f=@$work/files/large.bin" "$SERVER_URL/echo.cgi" >"$work/out/after"
    grep -qx "Query.f.FileCRC32=$(crc32 "$work/files/large.bin")" "$work/out/after"
    verdict "$kind Unlink=$unlink: a full upload after the client that left" $?
    [ "$(files_left)" -eq 0 ]
    verdict "$kind Unlink=$unlink: nothing left after the full upload" $?
    server_stop
  done
done

# ---- 200 uploads of random files, 20 clients at once, paths kept. ----
server_start lighttpd-stream "$work/srv-parallel" "$work/www" "ECHO_TMPDIR=$uploads" "ECHO_UNLINK=0" ||
  { fail "lighttpd did not start"; exit 1; }
python3 - "$work/files" <<'PY'
import os, random, sys
rng = random.Random(20)
for i in range(200):
    with open(os.path.join(sys.argv[1], f"f{i:03d}.bin"), "wb") as f:
        f.write(rng.randbytes(rng.choice([0, 1, 4095, 4096, 4097]) if i % 10 == 0 else rng.randrange(1, 600000)))
PY
upload_one() {  # INDEX: one upload, its answer checked against the file
  local f="$work/files/f$1.bin" out="$work/out/p$1"
  curl -s -F "i=$1" -F "data=@$f" "$SERVER_URL/echo.cgi" >"$out" || { echo "$1: curl failed"; return; }
  grep -qx "Query.data.FileSize=$(stat -c %s "$f")" "$out" &&
    grep -qx "Query.data.FileCRC32=$(crc32 "$f")" "$out" && grep -qx "Query.i=$1" "$out" &&
    ! grep -q '^#error' "$out" || echo "$1: $(grep -e '^Query.data.File' -e '^#error' "$out" | tr '\n' ' ')"
}
export -f upload_one crc32 http_check
export work SERVER_URL KEL_TEST_SUPPORT
seq -f %03g 0 199 | xargs -P 20 -I{} bash -c 'upload_one {}' >"$work/parallel.log"
[ -s "$work/parallel.log" ] && { fail "parallel uploads:"; head -20 "$work/parallel.log" >&2; }
[ "$(files_left)" -eq 0 ] || fail "parallel uploads: $(files_left) file(s) left"

# ---- Load: wrk against echo.cgi, with no error of any kind. ----
if command -v wrk >/dev/null; then
  wrk -t 2 -c 8 -d "${seconds}s" --latency "$SERVER_URL/echo.cgi?a=1&b=2" >"$work/wrk.out" 2>&1
  cat "$work/wrk.out"
  requests=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$work/wrk.out")
  [ "${requests:-0}" -gt 0 ] || fail "wrk made no request"
  grep -qE 'Socket errors|Non-2xx' "$work/wrk.out" && fail "wrk saw errors: $(grep -E 'Socket errors|Non-2xx' "$work/wrk.out")"
else
  fail "wrk is not installed (bash scripts/deps.sh)"
fi
server_stop

# ---- valgrind memcheck over the integration requests. ----
if [ "${KEL_SANITIZE:-OFF}" = ON ] || [[ ${CC:-} == *clang* ]]; then
  echo "valgrind skipped in the sanitizer and clang builds"
elif ! command -v valgrind >/dev/null; then
  fail "valgrind is not installed (bash scripts/deps.sh)"
else
  mkdir -p "$work/vg"
  chmod 1777 "$work/vg"
  cat >"$work/www/vg.cgi" <<SH
#!/bin/sh
exec valgrind -q --leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=99 \
  --log-file=$work/vg/%p.log $work/www/echo.cgi
SH
  chmod 755 "$work/www/vg.cgi"
  server_start lighttpd "$work/srv-vg" "$work/www" "ECHO_TMPDIR=$uploads" "ECHO_UNLINK=0" ||
    { fail "lighttpd did not start"; exit 1; }
  u="$SERVER_URL/vg.cgi"
  small=$work/files/f001.bin
  curl -s -b 'sid=abc; t=1' "$u/p/i?a=1&a=2&x=%C3%A9" >"$work/out/vg1"
  curl -s --data-urlencode 'msg=a&b' -d 'n=1' "$u?n=0" >"$work/out/vg2"
  curl -s -F t=1 -F "a=@$small" -F "b=@$work/files/f002.bin;type=image/png" "$u" >"$work/out/vg3"
  curl -s -T "$small" "$u/put" >"$work/out/vg4"
  curl -s -F t=1 -F "a=@$work/files/large.bin" "$u?echo_cancel_at=10000" >"$work/out/vg5"
  curl -s -H 'Accept-Encoding: gzip' "$u?echo_format=html&x=%3C" -o "$work/out/vg6"
  curl -s -H 'Content-Type: multipart/form-data; boundary=x' --data-binary $'--x\r\nbroken' "$u" >"$work/out/vg7"
  server_stop
  for f in "$work"/out/vg[1-5]; do grep -q '^#files' "$f" || fail "valgrind run $(basename "$f"): no answer"; done
  logs=$(cat "$work"/vg/*.log 2>/dev/null)
  [ "$(ls "$work"/vg/*.log 2>/dev/null | wc -l)" -ge 7 ] || fail "valgrind: fewer than 7 runs logged"
  [ -z "$logs" ] || { fail "valgrind reported:"; echo "$logs" | head -60 >&2; }
  [ "$(files_left)" -eq 0 ] || fail "valgrind runs: $(files_left) file(s) left"
fi

finish "echo.cgi behind lighttpd under faults and load: ok"
