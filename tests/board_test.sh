#!/usr/bin/env bash
# The message board behind the demo server (scripts/demo.sh on a free
# port), driven by curl through the cases a browser does not reach: the
# problem pages, hostile file names and types, downloads that do not exist,
# posts from another site, and no upload left behind. curl sends neither
# Origin nor Sec-Fetch-Site, so its posts carry the form's token and its
# cookie, as a browser without those headers does.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"

# The C board (board.cgi) and its C++ twin (board_cpp.cgi) are held to the
# same cases, each behind a demo server and with a directory of its own.
work_dir
pid=
stop_demo() {
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=
}
at_exit stop_demo

# check NAME FILE PATTERN...: every pattern (grep -E) is found in FILE.
check() {
  local name=$1 file=$2 pattern
  shift 2
  for pattern in "$@"; do
    grep -qE -- "$pattern" "$file" || { fail "$name: no '$pattern' in:"; cat "$file" >&2; }
  done
}
messages() { find "$work/data" -mindepth 1 -maxdepth 1 -name '[0-9]*' | wc -l; }

# A multipart body with exact bytes: a name, a text and one attachment
# whose file name parameter (quoted or not) and type are given as the
# client sent them.
post_raw() {  # post_raw OUT TEXT FILENAME_PARAM TYPE CONTENT_FILE
  local out=$1 text=$2 filename=$3 type=$4 content=$5 b=xyzzyBOUNDARY
  {
    printf -- '--%s\r\nContent-Disposition: form-data; name="csrf_token"\r\n\r\n%s\r\n' "$b" "$token"
    printf -- '--%s\r\nContent-Disposition: form-data; name="name"\r\n\r\nTester\r\n' "$b"
    printf -- '--%s\r\nContent-Disposition: form-data; name="text"\r\n\r\n%s\r\n' "$b" "$text"
    printf -- '--%s\r\nContent-Disposition: form-data; name="attachment.0"; filename=%s\r\n' "$b" "$filename"
    printf -- 'Content-Type: %s\r\n\r\n' "$type"
    cat "$content"
    printf -- '\r\n--%s--\r\n' "$b"
  } >"$work/body"
  curl -s -D "$out.head" -o "$out" -b "$work/jar" -H "Content-Type: multipart/form-data; boundary=$b" \
    --data-binary "@$work/body" "$url"
}
# post OUT CURL_ARGS...: a form post with the board's cookie and token.
post() {
  local out=$1
  shift
  curl -s -D "$out.head" -o "$out" -b "$work/jar" -F "csrf_token=$token" "$@" "$url"
}

board_cases() {  # board_cases PROGRAM
  prog=$1
  FAIL_CONTEXT=$prog
  # This program's files (post_raw and messages see this directory too).
  local work=$work/$prog
  mkdir "$work"
  port=$(free_port)
  BUILD=$bin PORT=$port DEMO_DIR=$work/demo BOARD_DATA_DIR=$work/data BOARD_MAX_ATTACHMENT=2000 \
    bash "$src/scripts/demo.sh" >"$work/demo.out" 2>&1 &
  pid=$!
  url="http://127.0.0.1:$port/$prog"
  wait_http "$url" "$pid" || { fail "the demo server did not start:"; cat "$work/demo.out" >&2; }
  grep -q "http://127.0.0.1:$port/" "$work/demo.out" || fail "the demo does not print its address"

  # The form's token, and its cookie: signed, HttpOnly, SameSite=Lax.
  curl -s -D "$work/form.head" -c "$work/jar" -o "$work/form" "$url"
  token=$(sed -n 's/.*name="csrf_token" value="\([A-Za-z0-9_-]*\)".*/\1/p' "$work/form")
  [ ${#token} -eq 43 ] || fail "no token in the form"
  check token-cookie "$work/form.head" '^Set-Cookie: kel_csrf=[A-Za-z0-9_-]+\.0\.[A-Za-z0-9_-]{43}; path=/; HttpOnly; SameSite=Lax'

  # Posts from another site, or without the token, are refused with 403
  # and store nothing; one the browser says comes from this page passes
  # the check (and is refused for its empty text).
  refused() {  # refused WHAT CURL_ARGS...: a post that gets 403
    local what=$1 code
    shift
    code=$(curl -s -o "$work/csrf" -w '%{http_code}' "$@" -F name=Eve -F text=forged "$url")
    [ "$code" = 403 ] || fail "post $what: status $code"
  }
  refused "from another origin" -H 'Origin: http://evil.example' -b "$work/jar" -F "csrf_token=$token"
  refused "from another port" -H "Origin: http://127.0.0.1:$((port + 1))" -b "$work/jar" -F "csrf_token=$token"
  refused "from a null origin" -H 'Origin: null' -b "$work/jar" -F "csrf_token=$token"
  refused "cross-site" -H 'Sec-Fetch-Site: cross-site' -b "$work/jar" -F "csrf_token=$token"
  refused "same-site" -H 'Sec-Fetch-Site: same-site' -b "$work/jar" -F "csrf_token=$token"
  refused "without a token" -b "$work/jar"
  refused "without the cookie" -F "csrf_token=$token"
  refused "with another token" -b "$work/jar" -F "csrf_token=${token%?}$([ "${token: -1}" = A ] && echo B || echo A)"
  check forbidden "$work/csrf" 'Forbidden</h1>'
  for header in "Origin: http://127.0.0.1:$port" 'Sec-Fetch-Site: same-origin'; do
    code=$(curl -s -o /dev/null -w '%{http_code}' -H "$header" -F 'text= ' "$url")
    [ "$code" = 400 ] || fail "post with $header: status $code"
  done
  [ "$(messages)" -eq 0 ] || fail "a refused post was stored"

  # Problem pages: clear text, the right status, what was typed kept, and
  # nothing stored.
  post "$work/empty" -F name=Ann -F 'text=   '
  check empty "$work/empty.head" '^HTTP/1.1 400'
  check empty "$work/empty" 'The message is empty' 'value="Ann"'
  head -c 3000 /dev/urandom >"$work/big.bin"
  post "$work/big" -F name=Ann -F 'text=keep <this>' -F "attachment.0=@$work/big.bin"
  check oversize "$work/big.head" '^HTTP/1.1 413'
  check oversize "$work/big" 'The attachment &quot;big.bin&quot; is larger than 2.0 KB' 'keep &lt;this&gt;</textarea>'
  head -c 200000 /dev/urandom >"$work/huge.bin"
  post "$work/huge" -F name=Ann -F text=hi -F "attachment.0=@$work/huge.bin"
  check too-large "$work/huge.head" '^HTTP/1.1 413'
  check too-large "$work/huge" 'The post is too large'
  [ "$(messages)" -eq 0 ] || fail "a refused post was stored"

  # A file name with a client's path, a quote, a backslash and non-ASCII
  # bytes (sent unquoted, so the quote arrives) is only shown and offered as
  # the download name; the type is kept when it is a media type and replaced
  # when it is not.
  printf 'plain text\n' >"$work/note.txt"
  post_raw "$work/ok" 'first' '..\..\C:\x/../a"q"Ünï.txt' 'text/plain' "$work/note.txt"
  check post "$work/ok.head" '^HTTP/1.1 303' "^Location: http://127\\.0\\.0\\.1:[0-9]+/$prog" \
    "^Set-Cookie: board_name=Tester; path=/$prog; Max-Age=31536000; HttpOnly; SameSite=Lax"
  post_raw "$work/ok2" 'second' 'page.html' 'text/html"><script>' "$work/note.txt"
  [ "$(messages)" -eq 2 ] || fail "expected 2 stored messages, found $(messages)"
  curl -s -o "$work/board" "$url"
  check board "$work/board" '>a&quot;q&quot;Ünï\.txt</a>' '>page\.html</a>'
  # Newest first.
  [ "$(grep -o 'message-0000000[12]' "$work/board" | head -1)" = message-00000002 ] || fail "newest message not first"
  stored=$(ls -A "$work/data/00000001" | sort | tr '\n' ' ')
  [ "$stored" = '0 meta text ' ] || fail "files stored under other names: $stored"

  curl -s -D "$work/dl.head" -o "$work/dl" "$url/file?m=1&f=0"
  cmp -s "$work/dl" "$work/note.txt" || fail "downloaded bytes differ"
  check download "$work/dl.head" '^Content-Type: text/plain' \
    "^Content-Disposition: attachment; filename=\"a_q___n__\\.txt\"; filename\\*=UTF-8''a%22q%22%C3%9Cn%C3%AF\\.txt" \
    '^Content-Length: 11' '^X-Content-Type-Options: nosniff'
  curl -s -D "$work/dl2.head" -o /dev/null "$url/file?m=2&f=0"
  check download-type "$work/dl2.head" '^Content-Type: application/octet-stream'
  # Only types known safe are kept (letter case and parameters aside):
  # markup that could run script on the board's origin is stored and served
  # as application/octet-stream.
  n=2
  for pair in 'text/html=application/octet-stream' 'image/svg+xml=application/octet-stream' \
    'application/xhtml+xml=application/octet-stream' 'text/xml=application/octet-stream' \
    'TEXT/HTML; charset=utf-8=application/octet-stream' 'IMAGE/PNG=image/png' \
    'text/plain; charset=utf-8=text/plain'; do
    sent=${pair%=*} want=${pair##*=}
    n=$((n + 1))
    post_raw "$work/t$n" "type $n" "t$n.bin" "$sent" "$work/note.txt"
    grep -q "^file 0 11 $want " "$work/data/$(printf %08d $n)/meta" ||
      fail "$prog: type '$sent' stored as $(grep '^file' "$work/data/$(printf %08d $n)/meta")"
    curl -s -D "$work/t$n.head" -o /dev/null "$url/file?m=$n&f=0"
    check "type $sent" "$work/t$n.head" "^Content-Type: $want"
  done

  # Downloads and pages that do not exist.
  for query in 'm=99&f=0' 'm=1&f=1' 'm=../00000001&f=0' 'm=1&f=../meta' 'm=1' 'f=0' 'm=123456789&f=0'; do
    code=$(curl -s -o "$work/nf" -w '%{http_code}' "$url/file?$query")
    [ "$code" = 404 ] || fail "download $query: status $code"
  done
  check not-found "$work/nf" 'There is no such attachment'
  code=$(curl -s -o /dev/null -w '%{http_code}' "$url/elsewhere")
  [ "$code" = 404 ] || fail "unknown path: status $code"

  # A server-side failure (a data directory that cannot be made) is the
  # visitor's 500 page, the trace only in the log.
  : >"$work/not-a-dir"
  env -i REQUEST_METHOD=GET SCRIPT_NAME="/$prog" BOARD_DATA_DIR="$work/not-a-dir/data" \
    "$bin/examples/$prog" >"$work/500" 2>"$work/500.log"
  check server-error "$work/500" '^Status: 500 Internal Server Error' 'Internal Server Error</h1>'
  grep -q 'not-a-dir' "$work/500" && fail "$prog: server-error: the page shows the error"
  check server-error-log "$work/500.log" 'Unable to create directory .*not-a-dir/data'
  # So is a key file that others may read; the log says what to do.
  head -c 32 /dev/urandom >"$work/loose.key"
  chmod 644 "$work/loose.key"
  env -i REQUEST_METHOD=GET SCRIPT_NAME="/$prog" BOARD_DATA_DIR="$work/data" \
    BOARD_SECRET_FILE="$work/loose.key" "$bin/examples/$prog" >"$work/500" 2>"$work/500.log"
  check loose-key "$work/500" '^Status: 500 Internal Server Error'
  check loose-key-log "$work/500.log" 'loose\.key may be read or written by its group or others \(mode 644\): chmod 600 it'

  # The store as the list page reads it: a message whose meta file is not
  # in place yet is passed over; an attachment's line is read field by
  # field, and one that does not fit the form is passed over; a text over
  # the limit, or missing, is a server error that names the file.
  store=$work/store
  mkdir -p "$store/00000001" "$store/00000002"
  head -c 32 /dev/urandom >"$store/secret.key"
  chmod 600 "$store/secret.key"
  printf 'time 0\nname Bob\nfile 1   1500 text/plain   a b.txt\nfile 7 5 text/plain seven.txt\nfile x\nfile 2 5\n' \
    >"$store/00000001/meta"
  printf 'hello' >"$store/00000001/text"
  printf 'not yet' >"$store/00000002/text"
  list_store() {
    env -i REQUEST_METHOD=GET SCRIPT_NAME="/$prog" BOARD_DATA_DIR="$store" \
      "$bin/examples/$prog" >"$work/list" 2>"$work/list.log"
  }
  list_store
  check store "$work/list" '>hello<' '>Bob<' 'f=1">a b\.txt</a>' '\(1\.5 KB\)'
  grep -qE 'seven|not yet|f=2"|Status: 500' "$work/list" && fail "$prog: store: a line or message not passed over:" && cat "$work/list" >&2
  [ "$(grep -c '<li><a href' "$work/list")" -eq 1 ] || fail "$prog: store: not one attachment listed"
  head -c 10001 /dev/zero | tr '\0' x >"$store/00000001/text"
  list_store
  check long-text "$work/list" '^Status: 500 Internal Server Error'
  check long-text-log "$work/list.log" '00000001/text is larger than 10000 bytes'
  head -c 10000 /dev/zero | tr '\0' x >"$store/00000001/text"
  list_store
  check text-at-limit "$work/list" 'xxxxxxxxxx<'
  rm "$store/00000001/text"
  list_store
  check no-text "$work/list" '^Status: 500 Internal Server Error'
  check no-text-log "$work/list.log" 'Unable to open .*store/00000001/text'

  # The library's upload files are gone once each request is over.
  left=$(ls -A "$work/data/tmp" | wc -l)
  [ "$left" -eq 0 ] || fail "$left upload file(s) left in the data directory"

  stop_demo
}

for program in board.cgi board_cpp.cgi; do
  board_cases "$program"
done
finish "board.cgi and board_cpp.cgi behind the demo server: ok"
