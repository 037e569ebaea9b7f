#!/usr/bin/env bash
# echo.cgi behind lighttpd (mod_cgi, with the request body buffered and
# streamed), Apache httpd (mod_cgid), nginx with fcgiwrap, and as a FastCGI
# process behind nginx (fastcgi_pass) and lighttpd (mod_fastcgi): the same
# requests through each, sent by curl. Every answer must match what
# echo.cgi prints for the same request run directly (the server may add
# variables of its own), uploads must arrive byte-exact, nothing may stay in
# the upload directory, an answer given before the body is read must reach
# the client, and a client that leaves halfway must leave no trace.
#
# SERVERS="apache nginx" narrows the run.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"
. "$src/tests/support/servers.sh"

server_work_dir matrix
mkdir -p "$work/www" "$work/uploads" "$work/req" "$work/out"
chmod 755 "$work/www"
chmod 1777 "$work/uploads"
cp "$bin/examples/echo.cgi" "$work/www/echo.cgi"
uploads=$work/uploads
srv_env=("ECHO_TMPDIR=$uploads" "ECHO_UNLINK=0")

# ---- The requests: bodies built here once, and the direct runs. ----
r=$work/req
head -c 5000000 /dev/urandom >"$r/big.bin"
printf 'line one\r\nline two\n\r\n' >"$r/text.txt"
head -c 1000 /dev/urandom >"$r/small.bin"
head -c 1000000 /dev/urandom >"$r/put.bin"
boundary=kelcgi-matrix-6d1e0c
mp="multipart/form-data; boundary=$boundary"
http_check multipart "$r/several.body" "$boundary" title=Hello 'note=a&b <c>' \
  "docs@$r/big.bin" "docs@$r/text.txt;type=text/plain" \
  "docs@$r/small.bin;filename=Grüße ✓.bin" "avatar@$r/small.bin;filename=me.png;type=image/png"
http_check multipart "$r/cancel.body" "$boundary" first=1 "blob@$r/big.bin" last=2
printf 'msg=a%%26b%%3Dc&n=1' >"$r/form.body"
printf 'greet=Gr%%C3%%BC%%C3%%9Fe&n=2' >"$r/charset.body"
: >"$r/empty.body"

# Each case: NAME METHOD PATH_AND_QUERY BODY CONTENT_TYPE [VAR=value ...];
# the variables go to the direct run, and the curl options in curl_opts_NAME.
cases=(
  "get GET /echo.cgi/extra/path?a=1&a=2&name=J%C3%B6rg+M empty.body -"
  "form POST /echo.cgi?n=0 form.body application/x-www-form-urlencoded"
  "charset POST /echo.cgi charset.body application/x-www-form-urlencoded;charset=UTF-8"
  "several POST /echo.cgi/up several.body $mp"
  "put PUT /echo.cgi/res/item put.bin application/x-test"
  "gzip GET /echo.cgi?echo_format=html&x=%3Cb%3E empty.body -"
  "cancel POST /echo.cgi?echo_cancel_at=100000 cancel.body $mp"
)
declare -A extra_env=(
  [get]="HTTP_COOKIE=sid=abc; theme=dark"
  [gzip]="HTTP_ACCEPT_ENCODING=gzip|HTTP_USER_AGENT=Mozilla/5.0 (X11; Linux x86_64)"
)
declare -A curl_opts=(
  [get]="-b|sid=abc; theme=dark"
  [gzip]="-H|Accept-Encoding: gzip|-A|Mozilla/5.0 (X11; Linux x86_64)"
)

# Lines a case's answer must hold (checked on the direct run and on every
# server).
want_lines() {
  case $1 in
    get) printf '%s\n' 'CGI.PathInfo=/extra/path' 'Query.a.1=2' 'Query.name=J\xc3\xb6rg M' 'Cookie.theme=dark' ;;
    form) printf '%s\n' 'Query.msg=a&b=c' 'Query.n.0=0' 'Query.n.1=1' ;;
    charset) printf '%s\n' 'Query.greet=Gr\xc3\xbc\xc3\x9fe' 'Query.n=2' ;;
    several)
      printf '%s\n' 'Query.title=Hello' 'Query.note=a&b <c>' \
        'Query.avatar.Type=image/png' "Query.avatar.FileCRC32=$(crc32 "$r/small.bin")" \
        'Query.docs=Gr\xc3\xbc\xc3\x9fe \xe2\x9c\x93.bin' 'Query.docs.FileSize=1000' \
        'Query.docs.0=big.bin' 'Query.docs.0.FileSize=5000000' \
        "Query.docs.0.FileCRC32=$(crc32 "$r/big.bin")" \
        'Query.docs.1=text.txt' 'Query.docs.1.Type=text/plain' \
        "Query.docs.1.FileCRC32=$(crc32 "$r/text.txt")" \
        'Query.docs.2=Gr\xc3\xbc\xc3\x9fe \xe2\x9c\x93.bin' "Query.docs.2.FileCRC32=$(crc32 "$r/small.bin")" ;;
    put) printf '%s\n' 'PUT=/res/item' 'PUT.Type=application/x-test' 'PUT.FileSize=1000000' \
        "PUT.FileCRC32=$(crc32 "$r/put.bin")" ;;
    gzip) printf '%s\n' 'Query.x=&lt;b&gt;' 'HTTP.AcceptEncoding=gzip' ;;
    cancel) printf '%s\n' 'Query.first=1' '#error=Upload Cancelled' ;;
  esac
}

# The answer's lines, decoded and with kept upload paths made comparable.
answer_lines() {  # HEADERS BODY
  python3 - "$1" "$2" "$src/tests/support" <<'PY'
import sys
sys.path.insert(0, sys.argv[3])
import http_check
if sys.argv[1] == "-":
    headers, body = http_check.split_response(open(sys.argv[2], "rb").read())
else:
    headers = http_check.read_headers(sys.argv[1])[1]
    body = open(sys.argv[2], "rb").read()
sys.stdout.buffer.write(http_check.decoded(body, headers))
PY
}

expect_lines() {  # CASE WHERE HEADERS BODY
  local name=$1 where=$2 line
  answer_lines "$3" "$4" >"$work/lines" 2>/dev/null
  while IFS= read -r line; do
    grep -qxF -- "$line" "$work/lines"
    verdict "$where $name: a line '$line'" $?
  done < <(want_lines "$name")
}

no_files_left() {
  local left
  left=$(ls -A "$uploads" | wc -l)
  verdict "$1: nothing left in the upload directory ($left left)" $((left != 0))
  rm -rf "${uploads:?}"/* "${uploads:?}"/.[!.]* 2>/dev/null
}

# The direct runs: the program with the environment a server gives it.
for entry in "${cases[@]}"; do
  read -r name method pathq body ctype <<<"$entry"
  path=${pathq%%\?*}
  query=
  [[ $pathq == *\?* ]] && query=${pathq#*\?}
  vars=(REQUEST_METHOD="$method" QUERY_STRING="$query" SCRIPT_NAME=/echo.cgi)
  [ "$path" != /echo.cgi ] && vars+=(PATH_INFO="${path#/echo.cgi}")
  if [ "$ctype" != - ]; then
    vars+=(CONTENT_TYPE="$ctype" CONTENT_LENGTH="$(stat -c %s "$r/$body")")
  fi
  if [ -n "${extra_env[$name]:-}" ]; then
    IFS='|' read -r -a more <<<"${extra_env[$name]}"
    vars+=("${more[@]}")
  fi
  env -i "${vars[@]}" "${srv_env[@]}" "$work/www/echo.cgi" <"$r/$body" >"$work/out/$name.direct" 2>"$work/out/$name.direct.err"
  sed -i "s#FileName=$uploads/cgi_upload\.[A-Za-z0-9]*#FileName=KEPT#" "$work/out/$name.direct"
  expect_lines "$name" direct - "$work/out/$name.direct"
  no_files_left "direct $name"
done

# A client that sends the first part of a large upload and leaves; the
# server must stay up and the program must leave no file (the servers that
# hand the body over while it arrives stop the program with a signal).
disconnect_case() {
  local kind=$1 i left
  http_check disconnect "$SERVER_PORT" /echo.cgi "$r/cancel.body" "$mp" 1500000
  for i in $(seq 100); do
    left=$(ls -A "$uploads" | wc -l)
    # A FastCGI echo.cgi stays to answer the next request.
    [ "$left" -eq 0 ] && { [[ $kind == *-fcgi ]] || ! pgrep -f "$work/www/echo.cgi" >/dev/null; } && break
    sleep 0.1
  done
  no_files_left "$kind disconnect"
  curl -s -o "$work/after" -w '%{http_code}' "$SERVER_URL/echo.cgi?after=1" >"$work/code"
  [ "$(cat "$work/code")" = 200 ] && grep -qx 'Query.after=1' "$work/after"
  verdict "$kind answers after a client left halfway" $?
}

for kind in ${SERVERS:-lighttpd lighttpd-stream apache nginx nginx-fcgi lighttpd-fcgi}; do
  server_start "$kind" "$work/srv-$kind" "$work/www" "${srv_env[@]}" || { fail "$kind did not start"; continue; }
  for entry in "${cases[@]}"; do
    read -r name method pathq body ctype <<<"$entry"
    args=(-s -X "$method" -D "$work/out/$name.$kind.h" -o "$work/out/$name.$kind")
    [ "$ctype" != - ] && args+=(--data-binary "@$r/$body" -H "Content-Type: $ctype")
    if [ -n "${curl_opts[$name]:-}" ]; then
      IFS='|' read -r -a more <<<"${curl_opts[$name]}"
      args+=("${more[@]}")
    fi
    : >"$work/out/$name.$kind.h"
    : >"$work/out/$name.$kind"
    curl "${args[@]}" "$SERVER_URL$pathq"
    sed -i "s#FileName=$uploads/cgi_upload\.[A-Za-z0-9]*#FileName=KEPT#" "$work/out/$name.$kind"
    http_check compare "$work/out/$name.direct" "$work/out/$name.$kind.h" "$work/out/$name.$kind" >"$work/diff"
    ok=$?
    [ $ok -ne 0 ] && sed 's/^/    /' "$work/diff"
    verdict "$kind $name: the same answer as the direct run" $ok
    expect_lines "$name" "$kind" "$work/out/$name.$kind.h" "$work/out/$name.$kind"
    no_files_left "$kind $name"
  done
  grep -qix 'content-encoding: gzip' <(tr -d '\r' <"$work/out/gzip.$kind.h")
  verdict "$kind gzip: the page came compressed" $?
  grep -qix 'vary: accept-encoding' <(tr -d '\r' <"$work/out/gzip.$kind.h")
  verdict "$kind gzip: a Vary: Accept-Encoding line" $?
  disconnect_case "$kind"
  server_stop
done

finish "echo.cgi behind every server: ok"
