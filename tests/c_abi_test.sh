#!/usr/bin/env bash
# Compiles a C program against the public headers with the C compiler and
# runs it as a web server would run a CGI program.
set -euo pipefail
src="$KEL_SOURCE_DIR/tests/c_abi/request.c"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
flags=()
[ "${KEL_SANITIZE:-OFF}" = "ON" ] && flags+=(-fsanitize=address,undefined)
gcc -std=c11 -Wall -Wextra -Werror -pedantic-errors \
  "${flags[@]}" -I"$KEL_SOURCE_DIR" "$src" -o "$out/request.cgi" \
  -L"$KEL_BINARY_DIR" -lkel_cgi -Wl,-rpath,"$KEL_BINARY_DIR" 2>"$out/cc.log" || {
  cat "$out/cc.log"; exit 1; }
got="$(env -i REQUEST_METHOD=GET QUERY_STRING='a=1&a=two%20x' HTTP_COOKIE='s=abc' \
  "$out/request.cgi")"
want_lines=("method=GET" "a=two x" "a.1=two x" "cookie.s=abc" "error matched")
for line in "${want_lines[@]}"; do
  grep -qxF "$line" <<<"$got" || { echo "missing line: $line"; echo "$got"; exit 1; }
done
grep -qF $'Set-Cookie: sid=x1; path=/; Max-Age=3600; HttpOnly; SameSite=Lax\r' <<<"$got" || {
  echo "missing cookie line"; echo "$got"; exit 1; }
echo "C program ran: ok"
