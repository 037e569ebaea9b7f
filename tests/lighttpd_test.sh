#!/usr/bin/env bash
# echo.cgi behind lighttpd, driven by curl: a GET with query and cookies, a
# form POST, a multipart upload with files and a PUT, checked against the
# lines echo.cgi prints, with no upload file left behind.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"
. "$src/tests/support/servers.sh"

work_dir
at_exit server_stop
mkdir -p "$work/www" "$work/uploads"
chmod 755 "$work" "$work/www"
chmod 1777 "$work/uploads"
cp "$bin/examples/echo.cgi" "$work/www/echo.cgi"
server_start lighttpd "$work/srv" "$work/www" "ECHO_TMPDIR=$work/uploads" "ECHO_UNLINK=0" || exit 1
url="http://127.0.0.1:$SERVER_PORT/echo.cgi"

no_files_left() {
  local left
  left=$(ls -A "$work/uploads" | wc -l)
  [ "$left" -eq 0 ] || fail "$1: $left file(s) left"
}

curl -s -b 'sid=abc; theme=dark' "$url/extra/path?a=1&a=2&name=J%C3%B6rg+M" >"$work/get"
expect "$work/get" 'CGI.RequestMethod=GET' 'CGI.PathInfo=/extra/path' \
  'Query.a=2' 'Query.a.0=1' 'Query.a.1=2' 'Query.name=J\xc3\xb6rg M' \
  'Cookie.sid=abc' 'Cookie.theme=dark' "CGI.ServerPort=$SERVER_PORT"

curl -s --data-urlencode 'msg=a&b=c' -d 'n=1' "$url?n=0" >"$work/post"
expect "$work/post" 'CGI.RequestMethod=POST' 'Query.msg=a&b=c' 'Query.n=1' 'Query.n.0=0' 'Query.n.1=1'

printf 'line one\r\nline two\n\r\n' >"$work/text.txt"
head -c 1000000 /dev/urandom >"$work/blob.bin"
: >"$work/empty.dat"
curl -s -F 'title=Hello' -F "doc=@$work/text.txt" -F "blob=@$work/blob.bin;type=application/octet-stream" \
  -F "none=@$work/empty.dat" "$url" >"$work/upload"
expect "$work/upload" 'Query.title=Hello' 'Query.doc=text.txt' 'Query.doc.FileSize=21' \
  "Query.doc.FileCRC32=$(crc32 "$work/text.txt")" 'Query.blob.FileSize=1000000' \
  "Query.blob.FileCRC32=$(crc32 "$work/blob.bin")" 'Query.blob.Type=application/octet-stream' \
  'Query.none.FileSize=0'
no_files_left upload

curl -s -T "$work/blob.bin" -H 'Content-Type: application/x-test' "$url/res/item" >"$work/put"
expect "$work/put" 'CGI.RequestMethod=PUT' 'PUT=/res/item' 'PUT.Type=application/x-test' \
  'PUT.FileSize=1000000' "PUT.FileCRC32=$(crc32 "$work/blob.bin")"
no_files_left put

# An early answer: the upload is cancelled after its first bytes, and the
# answer comes with the rest of the body drained (within the drain limit)
# or left unread (past it); lighttpd delivers it either way.
head -c 5000000 /dev/urandom >"$work/five.bin"
early() {  # early NAME DRAIN_LIMIT
  server_stop
  server_start lighttpd "$work/srv-$1" "$work/www" "ECHO_TMPDIR=$work/uploads" "ECHO_UNLINK=0" \
    "ECHO_CANCEL_AFTER=1" "ECHO_DRAIN_LIMIT=$2" || { fail "early answer ($1): lighttpd did not start"; return; }
  local status
  status=$(curl -s -o "$work/early-$1" -w '%{http_code}' -F "f=@$work/five.bin" -F 'after=1' \
    "http://127.0.0.1:$SERVER_PORT/echo.cgi")
  [ "$status" = 200 ] || fail "early answer ($1): status $status"
  grep -qx '#error=Upload Cancelled' "$work/early-$1" ||
    { fail "early answer ($1): no cancellation line"; cat "$work/early-$1" >&2; }
  grep -q '^Query\.' "$work/early-$1" && fail "early answer ($1) stored fields"
  no_files_left "early answer ($1)"
}
early drained 16777216
early past-limit 1000

finish "echo.cgi behind lighttpd: ok"
