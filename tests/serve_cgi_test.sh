#!/usr/bin/env bash
# kel::serve as a plain CGI program, built against the library and run as
# a web server runs it: a handler that throws before writing anything is
# answered with the visitor page (500, or 413 for a request too large),
# never the trace, and the trace goes to standard error, the server's log.
# One that has written its answer keeps it as it was.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"
work_dir

flags=(-std=c++20 -Wall -Wextra -Werror -I"$src")
[ "${KEL_SANITIZE:-OFF}" = "ON" ] && flags+=(-fsanitize=address,undefined)
${CXX:-c++} "${flags[@]}" "$src/tests/programs/serve.cpp" -o "$work/serve.cgi" \
  -L"$bin" -lkel_cgi -Wl,-rpath,"$bin" 2>"$work/cc.log" ||
  { fail "serve.cpp does not compile:"; cat "$work/cc.log" >&2; finish ""; }

# run NAME QUERY [BODY]: the answer in $work/NAME.out, the log in NAME.err.
run() {
  local name=$1 query=$2 body=${3:-}
  local method=GET
  [ -n "$body" ] && method=POST
  printf '%s' "$body" | env -i REQUEST_METHOD="$method" QUERY_STRING="$query" \
    CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH="${#body}" \
    GATEWAY_INTERFACE=CGI/1.1 "$work/serve.cgi" >"$work/$name.out" 2>"$work/$name.err"
  local status=$?
  verdict "$name: exit status $status" "$status"
}

# page NAME STATUS: the visitor page with that status line, and no trace.
page() {
  local name=$1 status=$2
  head -c ${#status} "$work/$name.out" | cmp -s - <(printf '%s' "$status") ||
    fail "$name: the answer does not begin with '$status': $(head -c 200 "$work/$name.out")"
  grep -q '</body></html>' "$work/$name.out" || fail "$name: no page"
  if grep -qE 'Traceback|app/store|secret|gave up|MaxFormSize' "$work/$name.out"; then
    fail "$name: the page shows the error: $(cat "$work/$name.out")"
  fi
}

run error 'do=error'
page error $'Status: 500 Internal Server Error\r\n'
grep -q 'Unable to read /srv/app/secret.db' "$work/error.err" || fail "error: not logged: $(cat "$work/error.err")"
grep -q 'app/store' "$work/error.err" || fail "error: the trace is not logged"

run std 'do=std'
page std $'Status: 500 Internal Server Error\r\n'
grep -q 'Uncaught exception: the handler gave up' "$work/std.err" || fail "std: not logged: $(cat "$work/std.err")"

run large 'do=parse' 'a=0123456789abcdef'
page large $'Status: 413 Payload Too Large\r\n'
grep -q 'Form body of 18 bytes exceeds Config.MaxFormSize (10)' "$work/large.err" ||
  fail "large: not logged: $(cat "$work/large.err")"

run late 'do=late'
cmp -s "$work/late.out" <(printf 'Content-Type: text/plain\r\n\r\npartial') ||
  fail "late: the handler's answer was changed: $(cat "$work/late.out")"
grep -q 'failed after writing' "$work/late.err" || fail "late: not logged"

# A cookie line is no answer yet: the visitor page follows it, and the
# cookie line is one line of that page's header block.
run cookie 'do=cookie'
page cookie $'Set-Cookie: seen=1; path=/\r\nStatus: 500 Internal Server Error\r\n'

run ok 'do=parse' 'a=1'
grep -q '<p>ok</p>' "$work/ok.out" || fail "ok: $(cat "$work/ok.out")"
[ -s "$work/ok.err" ] && fail "ok: something logged: $(cat "$work/ok.err")"

finish "kel::serve as CGI: failing handlers answered with the visitor page, traces logged"
