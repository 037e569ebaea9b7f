# Writes WORK/lighttpd.conf for a lighttpd that listens on 127.0.0.1:PORT
# only and runs the *.cgi programs of DOCROOT with mod_cgi. Source this
# file, then:
#   lighttpd_conf WORK DOCROOT PORT [NAME=VALUE ...]
# The NAME=VALUE pairs are added to every CGI program's environment;
# LIGHTTPD_MAX_REQUEST_KB caps request bodies (default 16384, 16 MiB);
# LIGHTTPD_STREAM_REQUEST_BODY is server.stream-request-body (default 0:
# the body is buffered, then handed to the program; 2: the program reads it
# while it arrives); LIGHTTPD_HANDLER replaces the line that hands *.cgi to
# mod_cgi (the tests put mod_fastcgi there). The demo (scripts/demo.sh) and
# the integration tests share it.
lighttpd_conf() {
  local work=$1 docroot=$2 port=$3
  shift 3
  local env_pairs="" pair value
  for pair in "$@"; do
    value=${pair#*=}
    value=${value//\\/\\\\}
    env_pairs+="\"${pair%%=*}\" => \"${value//\"/\\\"}\", "
  done
  local handler=${LIGHTTPD_HANDLER:-'cgi.assign = (".cgi" => "")'}
  mkdir -p "$work/upload"
  cat >"$work/lighttpd.conf" <<CONF
server.modules = ("mod_setenv", "mod_cgi")
server.document-root = "$docroot"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/error.log"
server.upload-dirs = ("$work/upload")
server.max-request-size = ${LIGHTTPD_MAX_REQUEST_KB:-16384}
server.stream-request-body = ${LIGHTTPD_STREAM_REQUEST_BODY:-0}
server.stream-response-body = 1
index-file.names = ("index.html", "index.cgi")
mimetype.assign = (".html" => "text/html; charset=utf-8", ".css" => "text/css")
$handler
setenv.add-environment = ($env_pairs)
CONF
}
