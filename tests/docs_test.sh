#!/usr/bin/env bash
# The documentation against the code: every C block marked "```c program"
# in README.md and docs/ compiles and links as written (C11, warnings as
# errors); docs/request.md names every key the environment import writes;
# docs/response.md names every Config key the library reads; docs/api.md
# names every function and variable the library exports.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"
work_dir

flags=(-std=c11 -Wall -Wextra -Werror -pedantic-errors -I"$src")
[ "${KEL_SANITIZE:-OFF}" = "ON" ] && flags+=(-fsanitize=address,undefined)
compile() {  # compile SOURCE OUTPUT
  ${CC:-cc} "${flags[@]}" "$1" -o "$2" -L"$bin" -lkel_cgi -Wl,-rpath,"$bin"
}

# Programs in the documentation.
programs=0
for doc in "$src/README.md" "$src"/docs/*.md; do
  name=$(basename "$doc" .md)
  awk -v out="$work/$name" '
    /^```c program$/ { n++; file = out "-" n ".c"; inside = 1; start = NR + 1; next }
    inside && /^```$/ { inside = 0; close(file); print file ":" start; next }
    inside { print > file }
  ' "$doc" >"$work/$name.list"
  while IFS=: read -r file line; do
    programs=$((programs + 1))
    compile "$file" "${file%.c}" 2>"$work/cc.log" ||
      { fail "$(basename "$doc") line $line does not compile:"; cat "$work/cc.log" >&2; }
  done <"$work/$name.list"
done
[ "$programs" -gt 0 ] || fail "no program found in the documentation"

# Keys of the environment import, from the library's own tables.
cat >"$work/keys.c" <<'C'
#include <stdio.h>

#include "cgi/cgi.h"

int main(void) {
  for (CGI_VAR *v = CGIVars; v->env_name; v++) printf("CGI.%s\n", v->hdf_name);
  for (CGI_VAR *v = HTTPVars; v->env_name; v++) printf("HTTP.%s\n", v->hdf_name);
  return 0;
}
C
if compile "$work/keys.c" "$work/keys" 2>"$work/cc.log"; then
  "$work/keys" | sort -u | while read -r key; do
    grep -qF "\`$key\`" "$src/docs/request.md" || echo "$key"
  done >"$work/missing"
  [ -s "$work/missing" ] && fail "docs/request.md lacks: $(tr '\n' ' ' <"$work/missing")"
else
  fail "the key lister does not compile:"; cat "$work/cc.log" >&2
fi

# Configuration keys the library reads.
grep -ohE '"Config\.[A-Za-z0-9.]+"' "$src"/cgi/*.cc "$src"/tpl/*.cc "$src"/util/*.cc | tr -d '"' | sort -u |
  while read -r key; do
    grep -qF "\`$key\`" "$src/docs/response.md" || echo "$key"
  done >"$work/missing"
[ -s "$work/missing" ] && fail "docs/response.md lacks: $(tr '\n' ' ' <"$work/missing")"

# Exported functions and variables.
nm -D --defined-only "$bin/libkel_cgi.so" | awk '$2 ~ /^[TDBR]$/ && $3 !~ /^_/ { print $3 }' |
  sort -u | while read -r sym; do
  grep -qE "\\b$sym\\b" "$src/docs/api.md" || echo "$sym"
done >"$work/missing"
[ -s "$work/missing" ] && fail "docs/api.md lacks: $(tr '\n' ' ' <"$work/missing")"

finish "docs: $programs programs compile; every key and export is documented"
