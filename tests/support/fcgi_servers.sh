# Private servers for the FastCGI tests and benchmarks: FastCGI programs
# under spawn-fcgi, fcgiwrap, nginx and lighttpd, each on 127.0.0.1 at a
# port chosen at run time. Source this file; every process started here is
# started in a process group of its own (setsid), recorded, and stopped
# with its whole group by servers_stop (at_exit servers_stop, lib.sh), so
# that no worker or child outlives the test. Ports come from free_port
# (lib.sh).
#
#   fcgi_spawn ADDR PROGRAM [ARGS]     spawn-fcgi, in the foreground, on a loopback
#                                      port or a Unix socket path: sets SPAWNED_PID
#   fcgiwrap_start ADDR                fcgiwrap, runs CGI programs for nginx
#   nginx_start WORK HTTP_BLOCK        nginx with the given http { } content
#   lighttpd_run WORK CONF_TEXT        lighttpd with the given configuration
#   wait_port ADDR PID                 waits until ADDR (port or socket path)
#                                      accepts, or PID died
#   fcgi_work_dir                      sets work to a new directory holding
#                                      www/echo.cgi, with servers_stop and its
#                                      removal at exit

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

FCGI_SERVER_PIDS=()

wait_port() {
  local addr=$1 pid=$2 i
  for i in $(seq 400); do
    if python3 -c '
import socket, sys
a = sys.argv[1]
if a.isdigit():
    socket.create_connection(("127.0.0.1", int(a)), 1).close()
else:
    s = socket.socket(socket.AF_UNIX)
    s.connect(a)
    s.close()' "$addr" 2>/dev/null; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# The program gets the listening socket on descriptor 0 and the caller's
# environment, as a server's process manager would give it.
fcgi_spawn() {
  local addr=$1 where
  shift
  if [[ $addr =~ ^[0-9]+$ ]]; then where=(-a 127.0.0.1 -p "$addr"); else where=(-s "$addr"); fi
  setsid spawn-fcgi -n "${where[@]}" -- "$@" &
  SPAWNED_PID=$!
  FCGI_SERVER_PIDS+=("$SPAWNED_PID")
  wait_port "$addr" "$SPAWNED_PID" || { echo "spawn-fcgi $* did not start" >&2; return 1; }
}

# One fcgiwrap process runs one CGI program at a time; start several for
# more. (Its -c option forks children that outlive their parent when it is
# stopped.)
fcgiwrap_start() {
  local addr=$1 socket
  if [[ $addr =~ ^[0-9]+$ ]]; then socket="tcp:127.0.0.1:$addr"; else socket="unix:$addr"; fi
  setsid fcgiwrap -s "$socket" &
  local pid=$!
  FCGI_SERVER_PIDS+=("$pid")
  wait_port "$addr" "$pid" || { echo "fcgiwrap did not start" >&2; return 1; }
}

# nginx in the foreground with everything it writes below WORK. NGINX_PORT
# must be set (the http block listens on it); NGINX_WORKERS defaults to 1.
nginx_start() {
  local work=$1 http=$2
  mkdir -p "$work/nginx"
  local user=""
  [ "$(id -u)" -eq 0 ] && user="user root;"
  cat >"$work/nginx/nginx.conf" <<CONF
$user
daemon off;
worker_processes ${NGINX_WORKERS:-1};
error_log $work/nginx/error.log info;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  client_body_temp_path $work/nginx/body;
  fastcgi_temp_path $work/nginx/fastcgi;
  proxy_temp_path $work/nginx/proxy;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  access_log off;
$http
}
CONF
  setsid nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  local pid=$!
  FCGI_SERVER_PIDS+=("$pid")
  wait_port "$NGINX_PORT" "$pid" || { echo "nginx did not start:" >&2; cat "$work/nginx/error.log" >&2; return 1; }
}

lighttpd_run() {
  local work=$1 conf=$2
  mkdir -p "$work/lighttpd"
  printf '%s\n' "$conf" >"$work/lighttpd/lighttpd.conf"
  setsid lighttpd -D -f "$work/lighttpd/lighttpd.conf" >"$work/lighttpd/out.log" 2>&1 &
  local pid=$!
  FCGI_SERVER_PIDS+=("$pid")
  wait_port "$LIGHTTPD_PORT" "$pid" || {
    echo "lighttpd did not start:" >&2
    cat "$work/lighttpd/out.log" "$work/lighttpd/error.log" >&2 2>/dev/null
    return 1
  }
}

# The FastCGI parameters nginx hands a program below the document root,
# with PATH_INFO split off after ".cgi".
nginx_fastcgi_params() {
  cat <<'CONF'
      fastcgi_split_path_info ^(.+?\.cgi)(/.*)$;
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
      fastcgi_param PATH_INFO $fastcgi_path_info;
CONF
}

fcgi_work_dir() {
  work_dir
  at_exit servers_stop
  mkdir -p "$work/www"
  cp "$bin/examples/echo.cgi" "$work/www/echo.cgi"
}

servers_stop() {
  local pid
  for pid in "${FCGI_SERVER_PIDS[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null; done
  for pid in "${FCGI_SERVER_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  FCGI_SERVER_PIDS=()
}
