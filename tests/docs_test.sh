#!/usr/bin/env bash
# The documentation against the code: every C block marked "```c program"
# in README.md and docs/ compiles and links as written (C11, warnings as
# errors); docs/request.md names every key the environment import writes;
# docs/response.md names every Config and cgiout key the library reads,
# as its table of known keys does; docs/api.md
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

# The keys under Config. and cgiout that the library knows: its one table
# (cgi/cgi_keys.cc, which warns about every other key), the keys
# docs/response.md lists and the keys the sources name, all in step. An
# open entry ("cgiout.other", true) stands for every key below it, written
# KEY.NAME on the page.
sed -n '/kKnownKeys\[\] = {/,/^};/p' "$src/cgi/cgi_keys.cc" |
  sed -nE 's/^ *\{"([^"]+)"(, true)?\},?$/\1\2/p' | sed 's/, true$/.*/' | sort -u >"$work/table"
[ -s "$work/table" ] || fail "no key table found in cgi/cgi_keys.cc"
grep -oE '^\| `(Config|cgiout)\.[A-Za-z0-9.]+`' "$src/docs/response.md" | tr -d '|` ' |
  sed 's/\.NAME$/.*/' | sort -u >"$work/listed"
grep -ohE '"(Config|cgiout)\.[A-Za-z0-9.]+"' "$src"/cgi/*.cc "$src"/tpl/*.cc "$src"/util/*.cc |
  tr -d '"' | sort -u >"$work/read"
known() {  # KEY: in the table, or below one of its open entries
  grep -qxF "$1" "$work/table" && return 0
  local open
  while read -r open; do
    [[ $1 == "${open%.\*}" || $1 == "${open%\*}"* ]] && return 0
  done < <(grep '\*$' "$work/table")
  return 1
}
while read -r key; do known "$key" || echo "$key"; done <"$work/read" >"$work/missing"
[ -s "$work/missing" ] && fail "cgi/cgi_keys.cc lacks keys the sources read: $(tr '\n' ' ' <"$work/missing")"
while read -r key; do known "$key" || echo "$key"; done <"$work/listed" >"$work/missing"
[ -s "$work/missing" ] && fail "cgi/cgi_keys.cc lacks keys docs/response.md lists: $(tr '\n' ' ' <"$work/missing")"
comm -23 "$work/table" "$work/listed" >"$work/missing"
[ -s "$work/missing" ] && fail "docs/response.md lacks: $(tr '\n' ' ' <"$work/missing")"

# Exported functions and variables.
nm -D --defined-only "$bin/libkel_cgi.so" | awk '$2 ~ /^[TDBR]$/ && $3 !~ /^_/ { print $3 }' |
  sort -u | while read -r sym; do
  grep -qE "\\b$sym\\b" "$src/docs/api.md" || echo "$sym"
done >"$work/missing"
[ -s "$work/missing" ] && fail "docs/api.md lacks: $(tr '\n' ' ' <"$work/missing")"

finish "docs: $programs programs compile; every key and export is documented"
