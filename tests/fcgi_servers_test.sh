#!/usr/bin/env bash
# echo.cgi as a FastCGI responder behind nginx (fastcgi_pass) and lighttpd
# (mod_fastcgi), one process under spawn-fcgi serving both, against the
# same binary run as plain CGI behind the same server (fcgiwrap for nginx,
# mod_cgi for lighttpd). A request header that echo.cgi never sees picks
# the form, so both forms get the same request and the same variables, and
# their answers must agree byte for byte (status, type, body) apart from
# the client's port. Uploaded files must come back byte-exact and no file
# may stay in the upload directory. Below /early/ a second FastCGI process
# (and the CGI form, through the server's environment) cancels uploads
# after 100,000 bytes and answers before the body is read to its end.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"
. "$src/tests/support/fcgi_servers.sh"

fcgi_work_dir
mkdir -p "$work/www/early" "$work/uploads" "$work/out" "$work/in"
chmod 755 "$work" "$work/www" "$work/www/early"
chmod 1777 "$work/uploads"
cp "$bin/examples/echo.cgi" "$work/www/early/echo.cgi"

# echo.cgi takes its settings from the request (the environment of the
# CGI form, the parameters the server sends the FastCGI one), else from
# the environment the process started with: the first FastCGI process
# gets them from the servers alone, the one for /early/ its upload
# cancelling from its own environment (behind lighttpd).
fcgi_port=$(free_port)
fcgi_spawn "$fcgi_port" "$work/www/echo.cgi" || exit 1
fcgi_pid=$SPAWNED_PID
early_port=$(free_port)
ECHO_TMPDIR="$work/uploads" ECHO_UNLINK=0 ECHO_CANCEL_AFTER=100000 \
  fcgi_spawn "$early_port" "$work/www/early/echo.cgi" || exit 1
early_pid=$SPAWNED_PID
wrap_port=$(free_port)
fcgiwrap_start "$wrap_port" || exit 1

NGINX_PORT=$(free_port)
nginx_start "$work" "
  upstream echo_fcgi { server 127.0.0.1:$fcgi_port; }
  upstream echo_cgi { server 127.0.0.1:$wrap_port; }
  upstream early_fcgi { server 127.0.0.1:$early_port; }
  map \$http_x_kel_mode \$echo_backend { default echo_fcgi; cgi echo_cgi; }
  map \$http_x_kel_mode \$early_backend { default early_fcgi; cgi echo_cgi; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $work/www;
    client_max_body_size 64m;
    location ^~ /early/ {
$(nginx_fastcgi_params)
      fastcgi_param ECHO_TMPDIR $work/uploads;
      fastcgi_param ECHO_UNLINK 0;
      fastcgi_param ECHO_CANCEL_AFTER 100000;
      fastcgi_pass \$early_backend;
    }
    location ~ \.cgi(/|\$) {
$(nginx_fastcgi_params)
      fastcgi_param ECHO_TMPDIR $work/uploads;
      fastcgi_param ECHO_UNLINK 0;
      fastcgi_pass \$echo_backend;
    }
  }" || exit 1

LIGHTTPD_PORT=$(free_port)
lighttpd_run "$work" "
server.modules = (\"mod_setenv\", \"mod_cgi\", \"mod_fastcgi\")
server.document-root = \"$work/www\"
server.bind = \"127.0.0.1\"
server.port = $LIGHTTPD_PORT
server.errorlog = \"$work/lighttpd/error.log\"
server.upload-dirs = (\"$work/lighttpd\")
setenv.add-environment = (\"ECHO_TMPDIR\" => \"$work/uploads\", \"ECHO_UNLINK\" => \"0\")
\$REQUEST_HEADER[\"X-Kel-Mode\"] == \"cgi\" {
  cgi.assign = (\".cgi\" => \"\")
  \$HTTP[\"url\"] =~ \"^/early/\" {
    setenv.add-environment = (\"ECHO_TMPDIR\" => \"$work/uploads\", \"ECHO_UNLINK\" => \"0\",
                              \"ECHO_CANCEL_AFTER\" => \"100000\")
  }
}
else \$HTTP[\"url\"] =~ \"^/early/\" {
  fastcgi.server = (\".cgi\" => ((\"host\" => \"127.0.0.1\", \"port\" => $early_port)))
}
else {
  fastcgi.server = (\".cgi\" => ((\"host\" => \"127.0.0.1\", \"port\" => $fcgi_port)))
}" || exit 1

# Bodies made once from a fixed seed: several files under one name (one
# with a non-ASCII name), a 5 MB binary, a field holding CR LF.
python3 - "$work/in" <<'PY'
import os, random, sys
d = sys.argv[1]
rnd = random.Random(14)
blob = bytes(rnd.randrange(256) for _ in range(5 * 1024 * 1024))
open(os.path.join(d, "blob.bin"), "wb").write(blob)
parts = [
    (b'name="title"', b"Hello, w\xc3\xb6rld"),
    (b'name="note"', b"line one\r\nline two\r\n"),
    (b'name="docs"; filename="a.txt"\r\nContent-Type: text/plain', b"first\r\n"),
    ('name="docs"; filename="Jörg – notes.txt"'.encode() + b"\r\nContent-Type: text/plain",
     b"second, no line end"),
    (b'name="docs"; filename="empty.dat"', b""),
    (b'name="blob"; filename="blob.bin"\r\nContent-Type: application/octet-stream', blob),
]
body = b""
for disposition, data in parts:
    body += b"--kelBoundary14\r\nContent-Disposition: form-data; " + disposition
    body += b"\r\n\r\n" + data + b"\r\n"
body += b"--kelBoundary14--\r\n"
open(os.path.join(d, "multipart.body"), "wb").write(body)
open(os.path.join(d, "put.bin"), "wb").write(blob[:1000000])
PY

# send SERVER NAME PATH [CURL ARGS]: the request once to each form; the
# answers land in $work/out/SERVER.NAME.{fcgi,cgi}.
send() {
  local server=$1 name=$2 path=$3 port mode
  shift 3
  [ "$server" = nginx ] && port=$NGINX_PORT || port=$LIGHTTPD_PORT
  for mode in fcgi cgi; do
    local out="$work/out/$server.$name.$mode"
    curl -s -o "$out.body" -w '%{http_code} %{content_type}\n' -H "X-Kel-Mode: $mode" "$@" \
      "http://127.0.0.1:$port$path" >"$out.meta"
    # (A HEAD answer is the server's header block, with its Date.)
    sed -e '/^CGI\.RemotePort=/d' -e '/^Date: /d' -e 's/cgi_upload\.[A-Za-z0-9]\{6\}$/cgi_upload.XXXXXX/' \
      "$out.body" >"$out.cmp"
    cat "$out.meta" >>"$out.cmp"
    local left
    left=$(ls -A "$work/uploads" | wc -l)
    [ "$left" -eq 0 ] || { fail "$server $name $mode: $left file(s) left"; rm -f "$work/uploads"/*; }
  done
  cmp -s "$work/out/$server.$name.fcgi.cmp" "$work/out/$server.$name.cgi.cmp" || {
    fail "$server $name: FastCGI and CGI answers differ"
    diff "$work/out/$server.$name.fcgi.cmp" "$work/out/$server.$name.cgi.cmp" | head -20 >&2
  }
}

# expect_answer SERVER NAME LINE...: lines the FastCGI answer must hold.
expect_answer() {
  expect "$work/out/$1.$2.fcgi.body" "${@:3}"
}

multipart_type='multipart/form-data; boundary=kelBoundary14'
for server in nginx lighttpd; do
  send $server get '/echo.cgi/extra/path?a=1&a=2&name=J%C3%B6rg+M&empty=' \
    -b 'sid=abc; theme=dark' -H 'Referer: http://example.org/x' -H 'Accept-Encoding: gzip, deflate'
  expect_answer $server get 'CGI.RequestMethod=GET' 'CGI.PathInfo=/extra/path' 'Query.a=2' 'Query.a.0=1' \
    'Query.name=J\xc3\xb6rg M' 'Cookie.sid=abc' 'HTTP.AcceptEncoding=gzip, deflate'
  send $server form '/echo.cgi?n=0' --data-urlencode 'msg=a&b=c' -d 'n=1'
  expect_answer $server form 'CGI.RequestMethod=POST' 'Query.msg=a&b=c' 'Query.n.1=1'
  send $server form_charset '/echo.cgi' -H 'Content-Type: application/x-www-form-urlencoded;charset=UTF-8' \
    -d 'x=1'
  send $server multipart '/echo.cgi' -H "Content-Type: $multipart_type" --data-binary "@$work/in/multipart.body"
  expect_answer $server multipart 'Query.title=Hello, w\xc3\xb6rld' 'Query.note=line one\r\nline two' \
    'Query.blob=blob.bin' 'Query.blob.FileSize=5242880' "Query.blob.FileCRC32=$(crc32 "$work/in/blob.bin")"
  send $server put '/echo.cgi/res/item' -T "$work/in/put.bin" -H 'Content-Type: application/x-test'
  expect_answer $server put 'CGI.RequestMethod=PUT' 'PUT=/res/item' 'PUT.FileSize=1000000' \
    "PUT.FileCRC32=$(crc32 "$work/in/put.bin")"
  send $server empty_post '/echo.cgi' -X POST -H 'Content-Type: application/x-www-form-urlencoded' -d ''
  send $server long_query "/echo.cgi?q=$(head -c 3000 /dev/zero | tr '\0' 'x')"
  send $server head '/echo.cgi?h=1' -I
  send $server early '/early/echo.cgi' -H "Content-Type: $multipart_type" --data-binary "@$work/in/multipart.body"
  grep -qx '#error=Upload Cancelled' "$work/out/$server.early.fcgi.body" ||
    fail "$server early: $(tail -n 1 "$work/out/$server.early.fcgi.body")"
  grep -q '^200 ' "$work/out/$server.early.fcgi.meta" || fail "$server early: $(cat "$work/out/$server.early.fcgi.meta")"
done

kill -0 "$fcgi_pid" 2>/dev/null || fail "the FastCGI process has gone"
kill -0 "$early_pid" 2>/dev/null || fail "the early-answering FastCGI process has gone"
finish "echo.cgi as FastCGI behind nginx and lighttpd answers as its CGI form: ok"
