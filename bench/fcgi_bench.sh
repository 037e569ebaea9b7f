#!/usr/bin/env bash
# Requests per second of the hello page (examples/hello_fcgi.cpp) behind nginx
# and lighttpd: as a CGI program (fcgiwrap for nginx, mod_cgi for
# lighttpd), as a FastCGI responder, and, for comparison, the same page
# from Go's net/http/fcgi (bench/go/hello_fcgi.go) behind the same server;
# and the message board's list page (board_cpp.cgi, ten stored messages)
# as CGI and as FastCGI.
# wrk drives each for a fixed time; the table goes to standard output and,
# with --doc, into that page between "<!-- bench-fcgi begin -->" and
# "<!-- bench-fcgi end -->" (replaced, or added at the end; make
# bench-peers keeps the section when it rewrites docs/benchmarks.md).
#
#   bench/fcgi_bench.sh BUILD_DIR [SECONDS] [--doc FILE]    (make bench-fcgi)
#
# Both servers run FCGI_PROCS workers (nginx worker_processes, lighttpd
# server.max-worker). Both FastCGI forms get the same CPU budget:
# FCGI_PROCS single-threaded processes of hello_fcgi.cgi (spawn-fcgi, one Unix
# socket each, balanced by the server), and one Go process with
# GOMAXPROCS=FCGI_PROCS. CGI is not held back by the gateway: nginx
# balances over as many fcgiwrap processes as wrk has connections, and
# lighttpd's mod_cgi starts a program per request anyway. Each rate is the
# best of REPEAT rounds, the machine being shared.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: fcgi_bench.sh BUILD_DIR [SECONDS] [--doc FILE]"
build=${1:?$usage}
build=$(cd "$build" && pwd)
shift
seconds=5
doc=
while [ $# -gt 0 ]; do
  case $1 in
    --doc) doc=${2:?$usage}; shift 2 ;;
    *) seconds=$1; shift ;;
  esac
done
procs=${FCGI_PROCS:-4}
threads=${WRK_THREADS:-4}
conns=${WRK_CONNECTIONS:-32}
repeat=${REPEAT:-3}
. "$here/tests/support/fcgi_servers.sh"

work=$(mktemp -d)
trap 'servers_stop; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/sock"
cp "$build/examples/hello_fcgi.cgi" "$build/examples/hello_fcgi.tpl" "$build/examples/board_cpp.cgi" \
  "$work/www/"
GOCACHE="$work/gocache" GOFLAGS= GO111MODULE=off go build -o "$work/hello_go" "$here/bench/go/hello_fcgi.go" ||
  { echo "go build failed" >&2; exit 1; }

path="/hello_fcgi.cgi?name=bench"
board_path="/board_cpp.cgi"
# The board keeps its messages here, handed to it by both servers.
board_data=$work/board-data
declare -A rate

# backends KIND: starts what answers behind the servers; its socket paths
# go into sockets[KIND], separated by spaces.
declare -A sockets
backends() {
  local kind=$1 i n=$procs
  [ "$kind" = cgi ] && n=$conns
  case $kind in
    cgi|fcgi|board)
      for i in $(seq "$n"); do
        case $kind in
          cgi) fcgiwrap_start "$work/sock/cgi$i" || return 1 ;;
          fcgi) fcgi_spawn "$work/sock/fcgi$i" "$work/www/hello_fcgi.cgi" || return 1 ;;
          board) fcgi_spawn "$work/sock/board$i" "$work/www/board_cpp.cgi" || return 1 ;;
        esac
        sockets[$kind]+=" $work/sock/$kind$i"
      done ;;
    go)
      # Go logs every connection that the server closes first.
      GOMAXPROCS=$procs fcgi_spawn "$work/sock/go" "$work/hello_go" 2>>"$work/go.log" || return 1
      sockets[$kind]=$work/sock/go ;;
  esac
}

nginx_bench_conf() {
  local servers="" s
  for s in "$@"; do servers+="server unix:$s; "; done
  cat <<CONF
  upstream backend { $servers }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $work/www;
    location ~ \.cgi\$ {
$(nginx_fastcgi_params)
      fastcgi_param BOARD_DATA_DIR $board_data;
      fastcgi_pass backend;
    }
  }
CONF
}

lighttpd_bench_conf() {
  local kind=$1 hosts="" s
  shift
  for s in "$@"; do hosts+="(\"socket\" => \"$s\"), "; done
  cat <<CONF
server.modules = ("mod_setenv", "mod_cgi", "mod_fastcgi")
setenv.add-environment = ("BOARD_DATA_DIR" => "$board_data")
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $LIGHTTPD_PORT
server.errorlog = "$work/lighttpd.$kind/lighttpd/error.log"
server.max-fds = 4096
server.max-worker = $procs
CONF
  if [ "$kind" = cgi ]; then
    echo 'cgi.assign = (".cgi" => "")'
  else
    echo "fastcgi.server = (\".cgi\" => ($hosts))"
  fi
}

# start SERVER KIND: the server in front of KIND's backends, checked
# once; its URL goes into url[SERVER.KIND] (for the board's backends, and
# the board as CGI, url[SERVER.board] and url[SERVER.cgi-board]).
declare -A url
start() {
  local server=$1 kind=$2 port
  [ "$kind" = cgi-board ] && return 0
  if [ "$server" = nginx ]; then
    NGINX_PORT=$(free_port)
    port=$NGINX_PORT
    NGINX_WORKERS=$procs nginx_start "$work/$server.$kind" "$(nginx_bench_conf ${sockets[$kind]})" || return 1
  else
    LIGHTTPD_PORT=$(free_port)
    port=$LIGHTTPD_PORT
    lighttpd_run "$work/$server.$kind" "$(lighttpd_bench_conf "$kind" ${sockets[$kind]})" || return 1
  fi
  if [ "$kind" = board ]; then
    url[$server.$kind]="http://127.0.0.1:$port$board_path"
  else
    url[$server.$kind]="http://127.0.0.1:$port$path"
    curl -s "${url[$server.$kind]}" | grep -q 'Hello, bench!' ||
      { echo "$server $kind: no hello page at ${url[$server.$kind]}" >&2; return 1; }
  fi
  [ "$kind" = cgi ] && url[$server.cgi-board]="http://127.0.0.1:$port$board_path"
  wrk -t "$threads" -c "$conns" -d 1s "${url[$server.$kind]}" >/dev/null 2>&1
}

# Ten messages for the board's list page, posted through the first server.
seed_board() {
  local i
  for i in $(seq 10); do
    curl -s -o /dev/null -F name=Bench -F "text=Message $i of the benchmark, with <markup> & more." \
      "${url[nginx.cgi-board]}" || return 1
  done
  for config in nginx.cgi-board nginx.board lighttpd.cgi-board lighttpd.board; do
    [ "$(curl -s "${url[$config]}" | grep -c 'Message [0-9]* of the benchmark')" -eq 10 ] ||
      { echo "$config: the list page does not show the ten messages" >&2; return 1; }
  done
}

# One run of each configuration per round, so that a change in the load
# of the machine falls on all of them alike; each keeps its best run.
declare -A rate
configs=(nginx.cgi nginx.fcgi nginx.go lighttpd.cgi lighttpd.fcgi lighttpd.go
  nginx.cgi-board nginx.board lighttpd.cgi-board lighttpd.board)
bash "$here/scripts/deps.sh" wrk golang-go >/dev/null || exit 1
for kind in cgi fcgi go board; do backends "$kind" || exit 1; done
for config in "${configs[@]}"; do start "${config%.*}" "${config#*.}" || exit 1; done
seed_board || exit 1
for round in $(seq "$repeat"); do
  for config in "${configs[@]}"; do
    out="$work/wrk.$config"
    wrk -t "$threads" -c "$conns" -d "${seconds}s" "${url[$config]}" >"$out" 2>&1
    grep -q -e 'Non-2xx' -e 'Socket errors' "$out" && { echo "$config: errors:" >&2; cat "$out" >&2; }
    r=$(awk '/^Requests\/sec:/ {printf "%d", $2}' "$out")
    [ "${r:-0}" -gt "${rate[$config]:-0}" ] && rate[$config]=$r
  done
done

status=0
{
  echo "Requests per second (wrk -t$threads -c$conns, best of $repeat rounds of" \
    "${seconds}s; $procs server workers; $procs FastCGI processes, Go with GOMAXPROCS=$procs; CGI:" \
    "$conns fcgiwrap processes, mod_cgi), measured $(date -u '+%Y-%m-%d %H:%M UTC') with a load" \
    "average of $(cut -d' ' -f1 /proc/loadavg) on $(nproc) cores:"
  echo
  echo "| page | server | CGI | FastCGI | Go net/http/fcgi | FastCGI / CGI | FastCGI / Go |"
  echo "|---|---|---:|---:|---:|---:|---:|"
  for server in nginx lighttpd; do
    c=${rate[$server.cgi]} f=${rate[$server.fcgi]} g=${rate[$server.go]}
    echo "| hello | $server | $c | $f | $g | $(awk -v a="$f" -v b="$c" 'BEGIN {printf "%.1fx", a / b}') |" \
      "$(awk -v a="$f" -v b="$g" 'BEGIN {printf "%.2fx", a / b}') |"
  done
  for server in nginx lighttpd; do
    c=${rate[$server.cgi-board]} f=${rate[$server.board]}
    echo "| board list (10 messages) | $server | $c | $f | | $(awk -v a="$f" -v b="$c" 'BEGIN {printf "%.1fx", a / b}') | |"
  done
} >"$work/table"
for server in nginx lighttpd; do
  awk -v f="${rate[$server.fcgi]}" -v c="${rate[$server.cgi]}" -v g="${rate[$server.go]}" \
    'BEGIN {exit !(f >= 10 * c && f >= g)}' || status=1
done
cat "$work/table"
[ $status -eq 0 ] || echo "goal missed: FastCGI should reach 10 times the CGI rate and the Go rate" >&2

if [ -n "$doc" ]; then
  {
    echo "<!-- bench-fcgi begin -->"
    echo "## FastCGI and CGI behind real servers"
    echo
    echo "Made by \`make bench-fcgi\` (bench/fcgi_bench.sh; how it measures, and why the"
    echo "FastCGI form is fast: docs/fastcgi.md). Goals: FastCGI at least 10 times the"
    echo "CGI rate and at least the Go rate$([ $status -eq 0 ] && echo ", met" || echo ": **missed**")."
    echo
    cat "$work/table"
    echo "<!-- bench-fcgi end -->"
  } >"$work/section"
  python3 - "$doc" "$work/section" <<'PY'
import os, re, sys
doc, section = sys.argv[1], open(sys.argv[2]).read().rstrip("\n")
old = open(doc).read() if os.path.exists(doc) else "# Benchmarks\n"
pattern = re.compile(r"^<!-- bench-fcgi begin -->$.*?^<!-- bench-fcgi end -->$", re.M | re.S)
new = pattern.sub(lambda m: section, old) if pattern.search(old) else old.rstrip("\n") + "\n\n" + section + "\n"
open(doc, "w").write(new)
PY
  echo "wrote $doc"
fi
exit $status
