#!/usr/bin/env bash
# A pool of four echo.cgi workers, each listening on a TCP port of its own
# (KEL_FCGI_LISTEN), two on 127.0.0.2 and two on 127.0.0.3 standing for two
# hosts, behind one nginx upstream with a keepalive pool to them, and an
# allow-list (FCGI_WEB_SERVER_ADDRS) that names only nginx's address. Under
# wrk load one worker is stopped with SIGTERM while a slow upload runs on
# it, and one on the other host is killed with SIGKILL while another slow
# upload runs on it:
# - no GET is lost (nginx passes those that fail on the next worker);
# - the upload on the stopped worker is answered in full, and the worker
#   exits 0;
# - the upload on the killed worker fails visibly (502) and is not sent to
#   another worker;
# - no upload file is left in any worker's directory;
# - a connection from an address off the allow-list is closed unanswered.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/fcgi_servers.sh"
bash "$src/scripts/deps.sh" wrk >/dev/null || exit 1

fcgi_work_dir

# fcgi HOST PORT [SOURCE]: one FastCGI GET on its own connection, from
# SOURCE when given; prints "answered" or "closed" (no answer at all).
fcgi() {
  python3 - "$@" <<'PY'
import socket, struct, sys
host, port = sys.argv[1], int(sys.argv[2])
s = socket.socket()
s.settimeout(10)
if len(sys.argv) > 3:
    s.bind((sys.argv[3], 0))
s.connect((host, port))
rec = lambda t, c: struct.pack(">BBHHBB", 1, t, 1, len(c), 0, 0) + c
pair = lambda k, v: bytes([len(k), len(v)]) + k + v
data = b""
try:
    s.sendall(rec(1, b"\0\1\0\0\0\0\0\0") + rec(4, pair(b"REQUEST_METHOD", b"GET")) + rec(4, b"") + rec(5, b""))
    while chunk := s.recv(65536):
        data += chunk
except ConnectionResetError:
    pass
print("answered" if b"CGI.RequestMethod=GET" in data else "closed")
PY
}

# worker NAME HOST: an echo.cgi on a free port of HOST, with an upload
# directory of its own; sets NAME_pid and NAME_addr.
worker() {
  local name=$1 host=$2 port pid i
  port=$(free_port)
  mkdir -p "$work/uploads/$name"
  KEL_FCGI_LISTEN="$host:$port" FCGI_WEB_SERVER_ADDRS=127.0.0.1 ECHO_TMPDIR="$work/uploads/$name" ECHO_UNLINK=0 \
    setsid "$work/www/echo.cgi" </dev/null 2>"$work/$name.err" &
  pid=$!
  FCGI_SERVER_PIDS+=("$pid")
  printf -v "${name}_pid" %s "$pid"
  printf -v "${name}_addr" %s "$host:$port"
  for i in $(seq 200); do
    [ "$(fcgi "$host" "$port" 2>/dev/null)" = answered ] && return 0
    sleep 0.05
  done
  echo "worker $name on $host:$port did not start" >&2
  return 1
}
worker a1 127.0.0.2 && worker a2 127.0.0.2 && worker b1 127.0.0.3 && worker b2 127.0.0.3 || exit 1

# The uploads go to one chosen worker each (with another as backup, which
# nginx would use if it passed the request on), unbuffered, so that the
# worker is still reading the body when the signal comes.
NGINX_PORT=$(free_port)
NGINX_WORKERS=2 nginx_start "$work" "
  log_format pool '\$request_method \$uri \$status \$upstream_addr \$upstream_status';
  upstream pool {
    server $a1_addr max_fails=1 fail_timeout=60s;
    server $a2_addr max_fails=1 fail_timeout=60s;
    server $b1_addr max_fails=1 fail_timeout=60s;
    server $b2_addr max_fails=1 fail_timeout=60s;
    keepalive 8;
  }
  upstream on_a1 { server $a1_addr; server $b2_addr backup; keepalive 2; }
  upstream on_b1 { server $b1_addr; server $a2_addr backup; keepalive 2; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $work/www;
    access_log $work/access.log pool;
    client_max_body_size 16m;
    fastcgi_bind 127.0.0.1;
    fastcgi_keep_conn on;
    fastcgi_next_upstream error timeout;
    location ^~ /up/a1/ {
$(nginx_fastcgi_params)
      fastcgi_request_buffering off;
      fastcgi_pass on_a1;
    }
    location ^~ /up/b1/ {
$(nginx_fastcgi_params)
      fastcgi_request_buffering off;
      fastcgi_pass on_b1;
    }
    location ~ \.cgi(/|\$) {
$(nginx_fastcgi_params)
      fastcgi_pass pool;
    }
  }" || exit 1
mkdir -p "$work/www/up/a1" "$work/www/up/b1"

# upload PATH OUT: a 1 MB multipart upload sent slowly: a quarter at once,
# then the rest over about 1.5 seconds; the answer lands in OUT.
upload() {
  python3 - "$NGINX_PORT" "$1" "$2" <<'PY' &
import socket, sys, time
port, path, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
data = bytes(range(256)) * 4096
body = (b"--kelPool\r\nContent-Disposition: form-data; name=\"blob\"; filename=\"b.bin\"\r\n\r\n" + data
        + b"\r\n--kelPool--\r\n")
head = ("POST %s HTTP/1.1\r\nHost: pool\r\nConnection: close\r\nContent-Length: %d\r\n"
        "Content-Type: multipart/form-data; boundary=kelPool\r\n\r\n" % (path, len(body))).encode()
s = socket.create_connection(("127.0.0.1", port), 10)
s.settimeout(20)
s.sendall(head + body[:len(body) // 4])
rest = body[len(body) // 4:]
try:
    for i in range(0, len(rest), len(rest) // 15 + 1):
        time.sleep(0.1)
        s.sendall(rest[i:i + len(rest) // 15 + 1])
except OSError:
    pass  # the server answered early and closed
answer = b""
try:
    while chunk := s.recv(65536):
        answer += chunk
except OSError:
    pass
open(out, "wb").write(answer)
PY
}

wrk -t 2 -c 16 -d 3s "http://127.0.0.1:$NGINX_PORT/echo.cgi?x=1" >"$work/wrk.out" 2>&1 &
wrk_pid=$!
sleep 0.5
upload /up/a1/echo.cgi "$work/a1.answer"
upload_a=$!
upload /up/b1/echo.cgi "$work/b1.answer"
upload_b=$!
# receiving NAME: waits until the worker has an upload file open, that is
# until its upload is in flight.
receiving() {
  local pid_var=${1}_pid i
  for i in $(seq 200); do
    ls -l "/proc/${!pid_var}/fd" 2>/dev/null | grep -q "$work/uploads/$1/" && return 0
    sleep 0.02
  done
  fail "no upload reached worker $1"
}
receiving a1
receiving b1
kill -TERM "$a1_pid"
kill -KILL "$b1_pid"
wait "$upload_a" "$upload_b"
wait "$a1_pid"
a1_status=$?
# Both workers are gone now: every GET logged from here on must have been
# answered by another (the count of the last lines would, on a loaded
# machine, reach back to before the workers went). The pause lets nginx
# log the answers the stopped worker gave as it ended.
sleep 0.2
gone_at=$(wc -l <"$work/access.log")
wait "$wrk_pid"

cat "$work/wrk.out"
grep -q 'requests in' "$work/wrk.out" || fail "wrk did not run"
grep -q -e 'Non-2xx' -e 'Socket errors' "$work/wrk.out" && fail "the client saw errors"

# Requests still in flight when wrk stops are closed by wrk itself (499).
grep '^GET /echo.cgi ' "$work/access.log" | grep -v ' 499 ' >"$work/gets.log"
total=$(wc -l <"$work/gets.log")
not_ok=$(grep -vc '^GET /echo.cgi 200 ' "$work/gets.log")
by_a1=$(grep -c "^GET /echo.cgi 200 $a1_addr 200\$" "$work/gets.log")
by_b1=$(grep -c "^GET /echo.cgi 200 $b1_addr 200\$" "$work/gets.log")
retried=$(grep -c ', ' "$work/gets.log")
late=$(tail -n +"$((gone_at + 1))" "$work/access.log" | grep '^GET /echo.cgi ' |
  grep -c -e " $a1_addr 200\$" -e " $b1_addr 200\$")
echo "$total GETs: $by_a1 answered by the stopped worker, $by_b1 by the killed one, $retried passed on," \
  "$not_ok not answered 200"
[ "$total" -gt 200 ] || fail "only $total GETs answered"
[ "$not_ok" -eq 0 ] || fail "$not_ok GET(s) not answered 200: $(grep -v '^GET /echo.cgi 200 ' "$work/gets.log" | head -3)"
[ "$by_a1" -gt 0 ] && [ "$by_b1" -gt 0 ] || fail "the stopped and the killed workers answered no GET before"
[ "$late" -eq 0 ] || fail "$late GET(s) went to a worker after it had gone"

[ "$a1_status" -eq 0 ] || fail "the stopped worker exited with status $a1_status: $(cat "$work/a1.err")"
grep -q '^HTTP/1.1 200 ' "$work/a1.answer" && grep -q '^Query.blob.FileSize=1048576$' "$work/a1.answer" ||
  fail "the upload on the stopped worker was not answered in full: $(head -c 300 "$work/a1.answer")"
grep -q '^HTTP/1.1 502 ' "$work/b1.answer" ||
  fail "the upload on the killed worker did not fail visibly: $(head -c 300 "$work/b1.answer")"
grep -q "^POST /up/a1/echo.cgi 200 $a1_addr 200\$" "$work/access.log" ||
  fail "the upload on the stopped worker: $(grep '^POST /up/a1/' "$work/access.log")"
grep -q "^POST /up/b1/echo.cgi 502 $b1_addr 502\$" "$work/access.log" ||
  fail "the upload on the killed worker was passed on: $(grep '^POST /up/b1/' "$work/access.log")"
left=$(find "$work/uploads" -type f | wc -l)
[ "$left" -eq 0 ] || fail "$left file(s) left in the upload directories: $(find "$work/uploads" -type f)"

host=${a2_addr%:*} port=${a2_addr#*:}
[ "$(fcgi "$host" "$port" 127.0.0.4)" = closed ] || fail "a connection from 127.0.0.4 was answered"
[ "$(fcgi "$host" "$port" 127.0.0.1)" = answered ] || fail "a connection from 127.0.0.1 was not answered"
for name in a2 b2; do
  pid_var=${name}_pid
  kill -0 "${!pid_var}" 2>/dev/null || fail "worker $name has gone: $(cat "$work/$name.err")"
done

finish "a pool of four workers on two addresses, one stopped and one killed under load: ok"
