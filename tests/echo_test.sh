#!/usr/bin/env bash
# echo.cgi on requests captured once from curl (tests/fixtures/multipart,
# see capture.py there), on hand-made bad bodies cut from them, and behind
# a real server (Python's CGI handler) with curl sending live. Checks the
# output to the byte, and that no upload file stays in the upload
# directory after any request.
set -uo pipefail

src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"
echo_cgi="$bin/examples/echo.cgi"
fixtures="$src/tests/fixtures/multipart"
work_dir
uploads="$work/uploads"
mkdir "$uploads"

# run NAME BODYFILE [VAR=value ...]: echo.cgi with the environment of
# NAME.env (extra variables after it), the body on standard input; the
# output lands in $work/out with the upload directory written as TMPDIR.
run() {
  local name=$1 body=$2
  shift 2
  local vars=()
  while IFS= read -r line; do vars+=("$line"); done <"$fixtures/$name.env"
  env -i "${vars[@]}" ECHO_TMPDIR="$uploads" "$@" "$echo_cgi" <"$body" >"$work/raw"
  local status=$?
  [ $status -eq 0 ] || fail "$name: exit status $status"
  sed "s#$uploads#TMPDIR#g" "$work/raw" >"$work/out"
  local left
  left=$(ls -A "$uploads" | wc -l)
  [ "$left" -eq 0 ] || fail "$name $*: $left file(s) left in the upload directory"
  rm -f "$uploads"/*
}

expect_same() {
  cmp -s "$1" "$2" || { fail "$3"; diff -u "$1" "$2" | cat -A | head -40 >&2; }
}

# Captured requests, with the files unlinked at once and with kept paths.
for name in curl_form curl_put curl_put_typed curl_urlencoded; do
  run "$name" "$fixtures/$name.body"
  expect_same "$fixtures/$name.expected" "$work/out" "$name"
  run "$name" "$fixtures/$name.body" ECHO_UNLINK=0
  grep -q '^Config\.Upload\.Unlink=0$' "$work/out" || fail "$name: no Unlink key"
  if grep -q 'FileHandle=' "$work/out"; then
    grep -q 'FileName=TMPDIR/cgi_upload\.' "$work/out" || fail "$name: no kept path"
  fi
  grep -v -e '\.FileName=' -e '^Config\.Upload\.Unlink=' "$work/out" >"$work/filtered"
  expect_same "$fixtures/$name.expected" "$work/filtered" "$name with ECHO_UNLINK=0"
done

run curl_form "$fixtures/curl_form.body" ECHO_IGNORE_EMPTY=1
grep -q '^Query\.blank=' "$work/out" && fail "ECHO_IGNORE_EMPTY=1 kept the blank field"
grep -q '^Query\.title=Hello, world$' "$work/out" || fail "ECHO_IGNORE_EMPTY=1 lost a field"

# Bodies that end before their announced length: the parts before the cut
# stay, the cut part is not stored, and its file is gone.
head -c 2000 "$fixtures/curl_form.body" >"$work/short_form"
for unlink in 1 0; do
  run curl_form "$work/short_form" ECHO_UNLINK=$unlink
  tail -n 1 "$work/out" | grep -qx '#error=Short read on multipart input (2000 < 4088)' ||
    fail "short multipart: $(tail -n 1 "$work/out")"
  grep -q '^Query\.notes=notes.txt$' "$work/out" || fail "short multipart lost a complete part"
  grep -q '^Query\.data' "$work/out" && fail "short multipart stored the cut part"
done
head -c 5000 "$fixtures/curl_put.body" >"$work/short_put"
run curl_put "$work/short_put" ECHO_UNLINK=0
tail -n 1 "$work/out" | grep -qx '#error=Short read on PUT input (5000 < 10000)' ||
  fail "short PUT: $(tail -n 1 "$work/out")"
grep -q '^PUT' "$work/out" && fail "short PUT published PUT keys"

# An encoding the library does not decode.
boundary=$(sed -n 's/^CONTENT_TYPE=.*boundary=//p' "$fixtures/curl_form.env")
printf -- '--%s\r\nContent-Disposition: form-data; name="a"\r\n\r\n1\r\n--%s\r\nContent-Disposition: form-data; name="f"; filename="f"\r\nContent-Encoding: base64\r\n\r\nYWJj\r\n--%s--\r\n' \
  "$boundary" "$boundary" "$boundary" >"$work/base64"
run curl_form "$work/base64" CONTENT_LENGTH="$(stat -c %s "$work/base64")" ECHO_UNLINK=0
tail -n 1 "$work/out" | grep -qx '#error=form-data encoding is not supported' ||
  fail "base64: $(tail -n 1 "$work/out")"
grep -qx 'Query.a=1' "$work/out" || fail "base64: earlier field lost"

# Escapes in paths and values.
printf -- '--%s\r\nContent-Disposition: form-data; name="k=v"\r\n\r\nt\tb\\s\001\177\303\251 l1\r\nl2\r\n--%s--\r\n' \
  "$boundary" "$boundary" >"$work/escapes"
run curl_form "$work/escapes" CONTENT_LENGTH="$(stat -c %s "$work/escapes")"
grep -qxF 'Query.k\x3dv=t\tb\\s\x01\x7f\xc3\xa9 l1\r\nl2' "$work/out" ||
  fail "escapes: $(grep '^Query' "$work/out" | cat -A)"

# Behind a real server: Python's CGI handler runs echo.cgi for a live curl
# upload of files made here.
if python3 -c 'import http.server as h; h.CGIHTTPRequestHandler' 2>/dev/null; then
  # Run as root, the handler runs the program as nobody.
  chmod 755 "$work"
  chmod 1777 "$uploads"
  mkdir -p "$work/www/cgi-bin"
  cp "$echo_cgi" "$work/www/cgi-bin/echo.cgi"
  printf 'a\r\nb\n' >"$work/small.txt"
  head -c 300000 /dev/urandom >"$work/big.bin"
  port_file="$work/port"
  (cd "$work/www" && ECHO_TMPDIR="$uploads" ECHO_UNLINK=0 LD_LIBRARY_PATH="${LD_LIBRARY_PATH:-}" \
     python3 -W ignore -c '
import http.server, sys
class H(http.server.CGIHTTPRequestHandler):
    def log_message(self, *a): pass
with http.server.HTTPServer(("127.0.0.1", 0), H) as s:
    open(sys.argv[1], "w").write(str(s.server_address[1]))
    s.handle_request()
' "$port_file") &
  server=$!
  for _ in $(seq 400); do [ -s "$port_file" ] && break; sleep 0.05; done
  if [ -s "$port_file" ]; then
    curl -s -F 'note=live' -F "small=@$work/small.txt" -F "big=@$work/big.bin" \
      "http://127.0.0.1:$(cat "$port_file")/cgi-bin/echo.cgi?x=1" >"$work/live"
    wait "$server"
    for want in 'Query.note=live' 'Query.x=1' 'Query.small.FileSize=5' \
                "Query.small.FileCRC32=$(crc32 "$work/small.txt")" 'Query.big.FileSize=300000' \
                "Query.big.FileCRC32=$(crc32 "$work/big.bin")"; do
      grep -qxF "$want" "$work/live" || fail "live: no line $want"
    done
    grep -q '^#error' "$work/live" && fail "live: $(grep '^#error' "$work/live")"
    left=$(ls -A "$uploads" | wc -l)
    [ "$left" -eq 0 ] || fail "live: $left file(s) left"
  else
    kill "$server" 2>/dev/null
    fail "live: the server did not start"
  fi
fi

finish "all echo.cgi checks passed"
