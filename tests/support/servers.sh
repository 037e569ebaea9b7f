# Private web servers on 127.0.0.1 that run the *.cgi programs of a
# document root, for the integration tests. Source this file, then:
#   server_start KIND WORK DOCROOT [NAME=VALUE ...]   sets SERVER_PORT, SERVER_URL
#   server_stop                                       stops what server_start began
#   server_work_dir NAME   sets work to a new directory under $bin/servers
#                          (open to the servers' user), with server_stop and
#                          its removal at exit
# KIND is one of
#   lighttpd         lighttpd with mod_cgi (the body is buffered, then handed over)
#   lighttpd-stream  the same with server.stream-request-body = 2 (the program
#                    reads the body while it arrives)
#   apache           Apache httpd with mod_cgid, in the foreground, with its own
#                    ServerRoot, pid file, error log and mutexes under WORK
#   nginx            nginx in the foreground, with fcgiwrap on a unix socket
#                    under WORK
#   nginx-fcgi       nginx passing requests (fastcgi_pass) to DOCROOT/echo.cgi
#                    running as a FastCGI process under spawn-fcgi
#   lighttpd-fcgi    lighttpd (mod_fastcgi) in front of the same
# The NAME=VALUE pairs are added to every CGI program's environment.
# SERVER_BODY_LIMIT, when set, is the server's own cap on request bodies in
# bytes (lighttpd server.max-request-size, in KiB, rounded up; Apache
# LimitRequestBody; nginx client_max_body_size); unset, bodies are not
# capped by the server. Every
# server listens on a port that was free a moment before; WORK ends up
# holding the configuration and the logs (see server_logs). As root the
# servers run their programs as nobody, so WORK, DOCROOT and any directory
# a program writes to must be open to it.
#
# Callers stop the servers on every exit: at_exit server_stop (lib.sh).

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lighttpd_conf.sh"

SERVER_PIDS=()

server_start() {
  local kind=$1 work=$2 docroot=$3
  shift 3
  mkdir -p "$work"
  chmod 755 "$work"
  SERVER_WORK=$work
  SERVER_PORT=$(free_port)
  SERVER_URL="http://127.0.0.1:$SERVER_PORT"
  case $kind in
    lighttpd) _server_lighttpd "$work" "$docroot" 0 "$@" ;;
    lighttpd-stream) _server_lighttpd "$work" "$docroot" 2 "$@" ;;
    apache) _server_apache "$work" "$docroot" "$@" ;;
    nginx) _server_nginx "$work" "$docroot" fcgiwrap "$@" ;;
    nginx-fcgi) _server_nginx "$work" "$docroot" fastcgi "$@" ;;
    lighttpd-fcgi) _server_lighttpd "$work" "$docroot" fastcgi "$@" ;;
    *) echo "server_start: unknown server $kind" >&2; return 1 ;;
  esac || return 1
  wait_http "$SERVER_URL/" "${SERVER_PIDS[@]}" && return 0
  echo "$kind did not start:" >&2
  server_logs >&2
  server_stop
  return 1
}

# Stops every server and helper that server_start began, newest first.
server_work_dir() {
  mkdir -p "$bin/servers"
  work_dir -p "$bin/servers" "$1.XXXXXX"
  at_exit server_stop
  chmod 755 "$work"
}

server_stop() {
  local i pid
  for ((i = ${#SERVER_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${SERVER_PIDS[i]}
    # A negative entry is a process group: its leader's id, negated.
    kill -TERM -- "$pid" 2>/dev/null
    wait "${pid#-}" 2>/dev/null
  done
  SERVER_PIDS=()
}

server_logs() {
  local f
  for f in "$SERVER_WORK"/*.log "$SERVER_WORK"/*.out; do
    [ -s "$f" ] && { echo "== $f"; tail -n 40 "$f"; }
  done
  return 0
}

_server_bin() {
  command -v "$1" 2>/dev/null || { [ -x "/usr/sbin/$1" ] && echo "/usr/sbin/$1"; } ||
    { echo "$1 is not installed (bash scripts/deps.sh)" >&2; return 1; }
}

# The third argument is the stream-request-body mode, or "fastcgi" for
# mod_fastcgi in front of a FastCGI echo.cgi (the body buffered).
_server_lighttpd() {
  local work=$1 docroot=$2 stream=$3
  shift 3
  local bin handler='cgi.assign = (".cgi" => "")'
  bin=$(_server_bin lighttpd) || return 1
  if [ "$stream" = fastcgi ]; then
    stream=0
    _server_fastcgi "$work" "$docroot" || return 1
    handler="server.modules += (\"mod_fastcgi\")
fastcgi.server = (\".cgi\" => ((\"socket\" => \"$SERVER_FASTCGI_SOCKET\")))"
  fi
  # Bodies up to 4 GiB unless asked otherwise: the tests probe the
  # library's limits, not the server's.
  local max_kb=4194304
  [ -n "${SERVER_BODY_LIMIT:-}" ] && max_kb=$(((SERVER_BODY_LIMIT + 1023) / 1024))
  LIGHTTPD_MAX_REQUEST_KB=$max_kb LIGHTTPD_STREAM_REQUEST_BODY=$stream LIGHTTPD_HANDLER=$handler \
    lighttpd_conf "$work" "$docroot" "$SERVER_PORT" "$@"
  "$bin" -D -f "$work/lighttpd.conf" >"$work/lighttpd.out" 2>&1 &
  SERVER_PIDS+=($!)
}

_server_apache() {
  local work=$1 docroot=$2
  shift 2
  local bin modules=/usr/lib/apache2/modules pair env_lines="" user_lines=""
  bin=$(_server_bin apache2) || return 1
  for pair in "$@"; do
    env_lines+="SetEnv ${pair%%=*} \"${pair#*=}\""$'\n'
  done
  # Apache refuses to serve as root; its children (and mod_cgid's programs)
  # then run as nobody.
  if [ "$(id -u)" -eq 0 ]; then
    user_lines="User nobody"$'\n'"Group $(id -gn nobody)"
  fi
  mkdir -p "$work/run"
  chmod 755 "$work/run"
  cat >"$work/apache.conf" <<CONF
ServerRoot "$work"
ServerName 127.0.0.1
Listen 127.0.0.1:$SERVER_PORT
PidFile "$work/run/httpd.pid"
Mutex file:$work/run default
ScriptSock "$work/run/cgid.sock"
ErrorLog "$work/error.log"
LogLevel warn
$user_lines
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule mime_module $modules/mod_mime.so
LoadModule env_module $modules/mod_env.so
LoadModule cgid_module $modules/mod_cgid.so
TypesConfig /dev/null
${SERVER_BODY_LIMIT:+LimitRequestBody $SERVER_BODY_LIMIT}
AddType "text/html; charset=utf-8" .html
StartServers 1
DocumentRoot "$docroot"
<Directory "$docroot">
  Options +ExecCGI
  AddHandler cgi-script .cgi
  Require all granted
</Directory>
$env_lines
CONF
  "$bin" -DFOREGROUND -f "$work/apache.conf" >"$work/apache.out" 2>&1 &
  SERVER_PIDS+=($!)
}

# DOCROOT/echo.cgi as a FastCGI process under spawn-fcgi, on a unix socket
# under WORK (SERVER_FASTCGI_SOCKET), as nobody when run as root. The
# settings reach it with each request, as the parameters the server sends.
_server_fastcgi() {
  local work=$1 docroot=$2 spawn
  spawn=$(_server_bin spawn-fcgi) || return 1
  mkdir -p "$work/sock"
  chmod 1777 "$work/sock"
  SERVER_FASTCGI_SOCKET="$work/sock/echo.sock"
  rm -f "$SERVER_FASTCGI_SOCKET"
  local as_user=()
  [ "$(id -u)" -eq 0 ] && as_user=(-u nobody -g "$(id -gn nobody)")
  setsid "$spawn" -n -s "$SERVER_FASTCGI_SOCKET" -M 0666 "${as_user[@]}" -- "$docroot/echo.cgi" \
    >"$work/fastcgi.out" 2>&1 &
  SERVER_PIDS+=(-$!)
  local i
  for i in $(seq 200); do [ -S "$SERVER_FASTCGI_SOCKET" ] && return 0; sleep 0.05; done
  echo "spawn-fcgi did not start $docroot/echo.cgi" >&2
  return 1
}

# The third argument names what runs the programs behind nginx: fcgiwrap
# (each request a CGI run), or fastcgi (one FastCGI echo.cgi).
_server_nginx() {
  local work=$1 docroot=$2 backend=$3
  shift 3
  local bin pair env_lines="" user_line=""
  bin=$(_server_bin nginx) || return 1
  for pair in "$@"; do
    env_lines+="      fastcgi_param ${pair%%=*} \"${pair#*=}\";"$'\n'
  done
  mkdir -p "$work/tmp" "$work/sock"
  chmod 1777 "$work/sock"
  [ "$(id -u)" -eq 0 ] && user_line="user nobody $(id -gn nobody);"
  local sock
  if [ "$backend" = fastcgi ]; then
    _server_fastcgi "$work" "$docroot" || return 1
    sock=$SERVER_FASTCGI_SOCKET
  else
    local fcgiwrap
    fcgiwrap=$(_server_bin fcgiwrap) || return 1
    sock="$work/sock/fcgiwrap.sock"
    rm -f "$sock"
    # fcgiwrap runs the programs as the user who starts it; as root that is
    # nobody, like the other servers' programs. Its preforked workers outlive
    # their parent, so it gets a process group of its own, stopped as a whole.
    local as_user=()
    [ "$(id -u)" -eq 0 ] && as_user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
    setsid "${as_user[@]}" "$fcgiwrap" -c 4 -s "unix:$sock" >"$work/fcgiwrap.out" 2>&1 &
    SERVER_PIDS+=(-$!)
    local i
    for i in $(seq 200); do [ -S "$sock" ] && break; sleep 0.05; done
  fi
  cat >"$work/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  client_max_body_size ${SERVER_BODY_LIMIT:-0};
  server {
    listen 127.0.0.1:$SERVER_PORT;
    root $docroot;
    location ~ ^(?<script>/[^/]*\.cgi)(?<pinfo>/.*)?\$ {
      fastcgi_param QUERY_STRING \$query_string;
      fastcgi_param REQUEST_METHOD \$request_method;
      fastcgi_param CONTENT_TYPE \$content_type if_not_empty;
      fastcgi_param CONTENT_LENGTH \$content_length if_not_empty;
      fastcgi_param REQUEST_URI \$request_uri;
      fastcgi_param DOCUMENT_ROOT \$document_root;
      fastcgi_param SERVER_PROTOCOL \$server_protocol;
      fastcgi_param GATEWAY_INTERFACE CGI/1.1;
      fastcgi_param SERVER_SOFTWARE nginx/\$nginx_version;
      fastcgi_param REMOTE_ADDR \$remote_addr;
      fastcgi_param REMOTE_PORT \$remote_port;
      fastcgi_param SERVER_ADDR \$server_addr;
      fastcgi_param SERVER_PORT \$server_port;
      fastcgi_param SERVER_NAME 127.0.0.1;
      fastcgi_param SCRIPT_FILENAME \$document_root\$script;
      fastcgi_param SCRIPT_NAME \$script;
      fastcgi_param PATH_INFO \$pinfo;
$env_lines
      fastcgi_pass unix:$sock;
    }
  }
}
CONF
  "$bin" -p "$work" -e "$work/error.log" -c "$work/nginx.conf" -g 'daemon off;' >"$work/nginx.out" 2>&1 &
  SERVER_PIDS+=($!)
}
