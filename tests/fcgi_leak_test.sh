#!/usr/bin/env bash
# One FastCGI echo.cgi process behind nginx: 1,000 requests of alternating
# kinds with nothing of one request visible in the next, no descriptor or
# upload file left behind and memory flat; then requests that fail halfway,
# after which the process still answers. A handler that fails answers 500
# and the process goes on; SIGTERM ends it cleanly. (The checks of the
# requests are in support/fcgi_leak.py.) A page rendered from the template
# the process keeps shows its own request's values and nobody else's.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"
. "$src/tests/support/fcgi_servers.sh"

fcgi_work_dir
mkdir -p "$work/www/stream" "$work/uploads" "$work/broken"
chmod 1777 "$work/uploads"
cp "$bin/examples/echo.cgi" "$work/www/stream/echo.cgi"
# hello_fcgi.cgi without its template: every request fails in the handler.
cp "$bin/examples/hello_fcgi.cgi" "$work/broken/hello_fcgi.cgi"

echo_port=$(free_port)
ECHO_TMPDIR="$work/uploads" ECHO_UNLINK=0 fcgi_spawn "$echo_port" "$work/www/echo.cgi" || exit 1
echo_pid=$SPAWNED_PID
hello_port=$(free_port)
fcgi_spawn "$hello_port" "$work/broken/hello_fcgi.cgi" || exit 1
hello_pid=$SPAWNED_PID
# hello_fcgi.cgi with its template, which the process keeps parsed from
# one request to the next.
mkdir -p "$work/kept"
cp "$bin/examples/hello_fcgi.cgi" "$src/examples/hello_fcgi.tpl" "$work/kept/"
kept_port=$(free_port)
fcgi_spawn "$kept_port" "$work/kept/hello_fcgi.cgi" || exit 1
kept_pid=$SPAWNED_PID

NGINX_PORT=$(free_port)
nginx_start "$work" "
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $work/www;
    client_max_body_size 64m;
    location ^~ /stream/ {
$(nginx_fastcgi_params)
      fastcgi_request_buffering off;
      fastcgi_pass 127.0.0.1:$echo_port;
    }
    location = /hello_fcgi.cgi {
$(nginx_fastcgi_params)
      fastcgi_pass 127.0.0.1:$hello_port;
    }
    location = /kept/hello_fcgi.cgi {
$(nginx_fastcgi_params)
      fastcgi_pass 127.0.0.1:$kept_port;
    }
    location ~ \.cgi(/|\$) {
$(nginx_fastcgi_params)
      fastcgi_pass 127.0.0.1:$echo_port;
    }
  }" || exit 1

rss=()
[ "${KEL_SANITIZE:-OFF}" = "ON" ] && rss=(--no-rss)
python3 "$src/tests/support/fcgi_leak.py" "$NGINX_PORT" "$echo_pid" "$work/uploads" 1000 "${rss[@]}" ||
  fail "fcgi_leak.py: the checks above failed"

for i in 1 2; do
  status=$(curl -s -o "$work/hello.out" -w '%{http_code}' "http://127.0.0.1:$NGINX_PORT/hello_fcgi.cgi")
  [ "$status" = 500 ] || fail "failing handler, request $i: status $status"
done
grep -q 'hello_fcgi.tpl' "$work/nginx/error.log" || fail "the handler's error is not in the server's log"
kill -0 "$hello_pid" 2>/dev/null || fail "a failing handler ended the process"

# The kept template takes each request's values: a page names its own
# visitor and never the one before.
for k in $(seq 1 200); do
  curl -s -o "$work/kept.out" "http://127.0.0.1:$NGINX_PORT/kept/hello_fcgi.cgi?name=visitor$k"
  grep -q "Hello, visitor$k!" "$work/kept.out" || { fail "kept template, request $k: $(cat "$work/kept.out")"; break; }
  ! grep -q "visitor$((k - 1))!" "$work/kept.out" || { fail "request $k shows request $((k - 1))'s name"; break; }
done
kill -TERM "$kept_pid"
wait "$kept_pid"
status=$?
[ "$status" -eq 0 ] || fail "hello_fcgi.cgi ended with status $status after SIGTERM"

# SIGTERM ends the loop after the request in progress and the program
# returns from main; a sanitizer build checks for leaks on the way out.
kill -TERM "$echo_pid"
wait "$echo_pid"
status=$?
[ "$status" -eq 0 ] || fail "echo.cgi ended with status $status after SIGTERM"

finish "1,000 requests in one FastCGI process, and requests that fail: ok"
