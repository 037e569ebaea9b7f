#!/usr/bin/env bash
# Two FastCGI processes on two loopback ports stand in for two hosts behind
# one nginx upstream. Under load one of them is killed: nginx passes every
# GET that reached the dead one on to the other (FastCGI GETs are retried
# on a connection error), so the load generator sees no error and no
# status other than 200, and the log shows requests retried and the rest
# answered by the survivor.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"
. "$src/tests/support/fcgi_servers.sh"
bash "$src/scripts/deps.sh" wrk >/dev/null || exit 1

fcgi_work_dir

port_a=$(free_port)
fcgi_spawn "$port_a" "$work/www/echo.cgi" || exit 1
pid_a=$SPAWNED_PID
port_b=$(free_port)
fcgi_spawn "$port_b" "$work/www/echo.cgi" || exit 1

NGINX_PORT=$(free_port)
nginx_start "$work" "
  log_format upstreams '\$status \$upstream_addr \$upstream_status';
  upstream echo_hosts {
    server 127.0.0.1:$port_a max_fails=1 fail_timeout=60s;
    server 127.0.0.1:$port_b max_fails=1 fail_timeout=60s;
  }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $work/www;
    access_log $work/access.log upstreams;
    location ~ \.cgi(/|\$) {
$(nginx_fastcgi_params)
      fastcgi_next_upstream error timeout;
      fastcgi_pass echo_hosts;
    }
  }" || exit 1

wrk -t 2 -c 8 -d 4s "http://127.0.0.1:$NGINX_PORT/echo.cgi?x=1" >"$work/wrk.out" 2>&1 &
wrk_pid=$!
sleep 1.5
kill -9 "$pid_a"
wait "$wrk_pid"

cat "$work/wrk.out"
grep -q 'requests in' "$work/wrk.out" || fail "wrk did not run"
grep -q -e 'Non-2xx' -e 'Socket errors' "$work/wrk.out" && fail "the client saw errors"
# Requests still in flight when wrk stops are closed by wrk itself (499):
# abandoned by the client, not lost.
grep -v '^499 ' "$work/access.log" >"$work/answered.log"
total=$(wc -l <"$work/answered.log")
not_ok=$(grep -vc '^200 ' "$work/answered.log")
retried=$(grep -c "^200 127.0.0.1:$port_a, 127.0.0.1:$port_b " "$work/answered.log")
by_a=$(grep -c "^200 127.0.0.1:$port_a 200" "$work/answered.log")
after=$(tail -n 100 "$work/answered.log" | grep -vc "^200 127.0.0.1:$port_b 200")
echo "$total requests: $by_a answered by the killed process before it died, $retried retried on the other," \
  "$not_ok not answered 200"
[ "$not_ok" -eq 0 ] || fail "$not_ok request(s) not answered 200"
[ "$by_a" -gt 0 ] || fail "the first process answered nothing before it was killed"
[ "$retried" -gt 0 ] || fail "no request was retried on the second process"
[ "$after" -eq 0 ] || fail "the last requests did not all go to the second process"

finish "one of two upstream FastCGI processes killed under load, no request lost: ok"
