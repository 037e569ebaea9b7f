#!/usr/bin/env bash
# A program that answers 413 before reading the request body
# (tests/support/refuse_early.c) behind lighttpd, Apache (mod_cgid), nginx
# with fcgiwrap, and as FastCGI behind nginx and lighttpd, with each
# server's own body limit set to Config.Upload.DrainLimit (16 MiB, the
# default), as docs/security.md advises: a body of exactly the limit gets
# the program's answer (the library drains it first), one byte more the
# server's own 413, and a small body the program's answer with no drain at
# all on the servers that do not need one. The server lines come from
# docs/security.md, which must show each as the servers get it.
#
# SERVERS="apache nginx" narrows the run.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"
. "$src/tests/support/servers.sh"

server_work_dir early
mkdir -p "$work/www"
chmod 755 "$work/www"
flags=(-std=c11 -Wall -Wextra -Werror -I"$src")
[ "${KEL_SANITIZE:-OFF}" = "ON" ] && flags+=(-fsanitize=address,undefined)
# Named echo.cgi: the FastCGI servers of servers.sh start that program.
${CC:-cc} "${flags[@]}" "$src/tests/support/refuse_early.c" -o "$work/www/echo.cgi" \
  -L"$bin" -lkel_cgi -Wl,-rpath,"$bin" || { fail "refuse_early.c does not compile"; finish ""; }

limit=16777216
export SERVER_BODY_LIMIT=$limit
declare -A server_line=(
  [lighttpd]="server.max-request-size = 16384"
  [apache]="LimitRequestBody 16777216"
  [nginx]="client_max_body_size 16777216;"
)
for kind in "${!server_line[@]}"; do
  grep -qF -- "${server_line[$kind]}" "$src/docs/security.md" ||
    fail "docs/security.md does not show the $kind line '${server_line[$kind]}'"
done

head -c $((limit + 1)) /dev/zero >"$work/body"
# post SIZE QUERY: the status and who answered ("program" or "server").
post() {
  local code
  code=$(head -c "$1" "$work/body" | curl -s -m 60 -o "$work/out" -w '%{http_code}' -H 'Expect:' \
    -H 'Content-Type: application/octet-stream' --data-binary @- "$SERVER_URL/echo.cgi$2")
  if grep -qx 'refused early' "$work/out" 2>/dev/null; then echo "$code program"; else echo "$code server"; fi
  rm -f "$work/out"
}

for kind in ${SERVERS:-lighttpd apache nginx nginx-fcgi lighttpd-fcgi}; do
  server_start "$kind" "$work/srv-$kind" "$work/www" || { fail "$kind did not start"; continue; }
  base=${kind%-fcgi}
  grep -qF -- "${server_line[$base]}" "$work/srv-$kind/$base.conf" ||
    fail "$kind: the configuration lacks '${server_line[$base]}'"
  got=$(post "$limit" "")
  [ "$got" = "413 program" ]
  verdict "$kind: a body of the limit gets the program's 413 (got $got)" $?
  got=$(post $((limit + 1)) "")
  [ "$got" = "413 server" ]
  verdict "$kind: a body past the limit gets the server's 413 (got $got)" $?
  # Without the drain only the servers that take the whole body before
  # the program answers deliver it (docs/security.md).
  if [ "$kind" != apache ] && [ "$kind" != nginx ]; then
    got=$(post 1000000 "?drain=0")
    [ "$got" = "413 program" ]
    verdict "$kind: without a drain the program's 413 still arrives (got $got)" $?
  fi
  server_stop
done

finish "an early 413 reaches the client behind every server"
