#!/usr/bin/env bash
# A C program that defines string_append, string_appendf and find_month of
# its own links libkel_cgi alone and still gets the library's pages: calls
# inside the library are bound to the library's own functions.
set -euo pipefail
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
flags=()
[ "${KEL_SANITIZE:-OFF}" = "ON" ] && flags+=(-fsanitize=address,undefined)
"${CC:-cc}" -std=c99 -Wall -Wextra -Werror -pedantic-errors "${flags[@]}" \
  -I"$KEL_SOURCE_DIR" "$KEL_SOURCE_DIR/tests/c_abi/interpose.c" -o "$out/interpose.cgi" \
  -L"$KEL_BINARY_DIR" -lkel_cgi -Wl,-rpath,"$KEL_BINARY_DIR" 2>"$out/cc.log" || {
  cat "$out/cc.log"; exit 1; }
printf '<title>{{ Page.Title | html_escape }}</title>\n<p>{{ Query.q | html_escape }}</p>\n' \
  >"$out/page.tpl"
run() { env -i REQUEST_METHOD=GET QUERY_STRING='q=a%3Cb' "$out/interpose.cgi" "$@"; }
expect() {
  local got=$1 want=$2
  [ "$got" = "$want" ] || { printf 'got:\n%s\nwant:\n%s\n' "$got" "$want"; exit 1; }
}
crlf=$'\r'
expect "$(run display "$out/page.tpl")" \
  "Content-Type: text/html$crlf
$crlf
<title>Tom &amp; Jerry</title>
<p>a&lt;b</p>"
expect "$(run output)" "Content-Type: text/html$crlf
$crlf
<p>plain page</p>"
echo "pages unchanged by the application's own functions"
