#!/usr/bin/env bash
# Serves the example programs of a build tree behind lighttpd (mod_cgi) on
# 127.0.0.1, in the foreground until Ctrl-C. `make demo` builds first and
# then runs this with the defaults.
#
#   BUILD           the build tree holding examples/ (default: build)
#   PORT            the port on 127.0.0.1 (default: 8080)
#   DEMO_DIR        where the configuration, the logs and the served copies
#                   of the programs go (default: BUILD/demo)
#   BOARD_DATA_DIR, BOARD_MAX_ATTACHMENT
#                   handed to the message board when set (its own defaults:
#                   BUILD/board-data and 1 MiB)
#   BOARD_SECRET_FILE
#                   the key that signs the board's cookies (default: made
#                   here as DEMO_DIR/board.key, 32 random bytes, mode 600)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD:-$root/build}" && pwd)
port=${PORT:-8080}
work=${DEMO_DIR:-$build/demo}

lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
if [ ! -x "$lighttpd" ]; then
  echo "lighttpd is not installed; run: bash scripts/deps.sh lighttpd" >&2
  exit 1
fi
for program in hello board board_cpp echo page; do
  if [ ! -x "$build/examples/$program.cgi" ]; then
    echo "$build/examples/$program.cgi is missing; build first (make)" >&2
    exit 1
  fi
done
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "Something already listens on 127.0.0.1:$port; choose another port: make demo PORT=8081" >&2
  exit 1
fi

# The served copies sit beside hello.tpl and templates/, which hello.cgi and
# page.cgi read from their working directory; the board finds its templates
# in the source tree.
mkdir -p "$work/www"
cp "$build/examples/hello.cgi" "$build/examples/board.cgi" "$build/examples/board_cpp.cgi" \
  "$build/examples/echo.cgi" \
  "$build/examples/page.cgi" "$build/examples/hello.tpl" "$work/www/"
rm -rf "$work/www/templates"
cp -r "$root/examples/templates" "$work/www/templates"
cat >"$work/www/index.html" <<'HTML'
<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>kelcgi examples</title></head>
<body style="font: 16px/1.5 system-ui, sans-serif; max-width: 40rem; margin: 2rem auto">
<h1>kelcgi examples</h1>
<ul>
  <li><a href="board.cgi">board.cgi</a>: a message board with attachments
      (examples/board/board.c); <a href="board_cpp.cgi">board_cpp.cgi</a>, the
      same board written with the C++ face (examples/board/board.cpp)</li>
  <li><a href="hello.cgi?name=world">hello.cgi</a>: the smallest program
      (examples/hello.c)</li>
  <li><a href="page.cgi?q=%3Cb%3Ehello%3C%2Fb%3E">page.cgi</a>:
      a template with a shared header and footer, every value escaped for its
      place (examples/page.cc)</li>
  <li><a href="echo.cgi/some/path?a=1&amp;a=2&amp;b=x">echo.cgi</a>: everything the
      library made of a request, as text (examples/echo.cc)</li>
</ul>
</body>
</html>
HTML

board_env=()
for name in BOARD_DATA_DIR BOARD_MAX_ATTACHMENT; do
  if [ -n "${!name:-}" ]; then board_env+=("$name=${!name}"); fi
done
# The board signs its cookies with a key of the demo's own, made once per
# demo directory and readable by this user alone; no key is in the tree.
key=${BOARD_SECRET_FILE:-$work/board.key}
if [ ! -s "$key" ]; then
  (umask 077 && head -c 32 /dev/urandom >"$key")
fi
board_env+=("BOARD_SECRET_FILE=$key")
. "$root/scripts/lighttpd_conf.sh"
lighttpd_conf "$work" "$work/www" "$port" "${board_env[@]}"

cat <<EOF
Serving the kelcgi examples on http://127.0.0.1:$port/ (127.0.0.1 only).
  Open http://127.0.0.1:$port/board.cgi for the message board,
       http://127.0.0.1:$port/hello.cgi?name=you for the smallest program.
  Server errors and the programs' diagnostics: $work/error.log
Press Ctrl-C to stop.
EOF
exec "$lighttpd" -D -f "$work/lighttpd.conf"
