# Starts a private lighttpd on 127.0.0.1 that runs *.cgi programs from a
# document root. Source this file, then:
#   lighttpd_start WORKDIR DOCROOT [NAME=VALUE ...]   sets LIGHTTPD_PORT
#   lighttpd_stop
# The NAME=VALUE pairs are added to every CGI program's environment.

. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lighttpd_conf.sh"

lighttpd_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

lighttpd_start() {
  local work=$1 docroot=$2
  shift 2
  local bin
  bin=$(command -v lighttpd || echo /usr/sbin/lighttpd)
  [ -x "$bin" ] || { echo "lighttpd is not installed" >&2; return 1; }
  LIGHTTPD_PORT=$(lighttpd_free_port)
  # Bodies up to 4 GiB: the tests probe the library's limits, not the server's.
  LIGHTTPD_MAX_REQUEST_KB=4194304 lighttpd_conf "$work" "$docroot" "$LIGHTTPD_PORT" "$@"
  "$bin" -D -f "$work/lighttpd.conf" >"$work/lighttpd.out" 2>&1 &
  LIGHTTPD_PID=$!
  local i
  for i in $(seq 400); do
    if curl -s -o /dev/null "http://127.0.0.1:$LIGHTTPD_PORT/"; then return 0; fi
    kill -0 "$LIGHTTPD_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "lighttpd did not start:" >&2
  cat "$work/lighttpd.out" "$work/error.log" >&2 2>/dev/null
  return 1
}

lighttpd_stop() {
  [ -n "${LIGHTTPD_PID:-}" ] || return 0
  kill "$LIGHTTPD_PID" 2>/dev/null
  wait "$LIGHTTPD_PID" 2>/dev/null
  LIGHTTPD_PID=
}
