#!/usr/bin/env bash
# The manual pages against the library: every symbol libkel_cgi exports has
# a page of section 3 under its name; every synopsis line of a page built
# says what a public header declares; mandoc finds nothing to say about
# the pages, and every page they refer to is there.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"
work_dir
man=$bin/man/man3
[ -d "$man" ] || { fail "no $man: the build makes the pages (target manpages)"; finish ""; }

# An AddressSanitizer build adds an "__odr_asan.NAME" marker beside each
# exported variable; it is the sanitizer's, not part of the interface.
nm -D --defined-only "$bin/libkel_cgi.so" | awk '$2 ~ /^[TDBR]$/ && $3 !~ /^_/ { print $3 }' |
  sort -u >"$work/exported"
[ -s "$work/exported" ] || fail "nm found no symbol in libkel_cgi.so"
while read -r sym; do
  [ -e "$man/$sym.3" ] || echo "$sym"
done <"$work/exported" >"$work/missing"
[ -s "$work/missing" ] && fail "no manual page for: $(tr '\n' ' ' <"$work/missing")"

# Synopsis lines against the headers, declaration by declaration.
read -r -a headers <<<"${KEL_PUBLIC_HEADERS:?}"
(cd "$src" && python3 - "$man" "${headers[@]}" <<'PY') >"$work/synopsis" || fail "synopsis check failed to run"
import glob, os, re, sys
man, headers = sys.argv[1], sys.argv[2:]
norm = lambda s: re.sub(r"\s*([(),*\[\]])\s*", r"\1", re.sub(r"\s+", " ", s)).strip()
declared = set()
for h in headers:
    text = re.sub(r"/\*.*?\*/", "", open(h).read(), flags=re.S)
    declared.update(norm(m) for m in re.findall(r"^#define \w+ .*$", text, flags=re.M))
    text = re.sub(r"^\s*#.*$", "", text, flags=re.M)
    for m in re.finditer(r"\bKEL_API\b\s*([^;]*;)", text):
        decl = re.sub(r"__attribute__\s*\(\((?:[^()]|\([^()]*\))*\)\)\s*", "", m.group(1))
        declared.add(norm(decl))
for page in sorted(glob.glob("man/*.3.md")):
    name = re.match(r"# ([^,]+?)[, ]", open(page).readline()).group(1).strip()
    if not os.path.exists(os.path.join(man, name + ".3")):
        continue  # left out of the build: its call is not declared yet
    for line in open(page):
        if line.startswith("## "):
            break
        decl = line.strip()
        if line.startswith("    ") and decl and not decl.startswith("#include") and norm(decl) not in declared:
            print(f"{page}: {decl}")
PY
[ -s "$work/synopsis" ] && fail "synopsis lines that no header declares so:"$'\n'"$(cat "$work/synopsis")"

# mandoc: no error, warning or style message. It looks up the pages that
# .Xr names in the system's manual only, so that check is made here, in
# the pages built.
pages=$(find "$man" -type f -name '*.3' | sort)
mandoc -Tlint $pages 2>&1 | grep -v 'STYLE: referenced manual not found' >"$work/lint"
[ -s "$work/lint" ] && fail "mandoc -Tlint:"$'\n'"$(cat "$work/lint")"
# shellcheck disable=SC2086
grep -ho '\bXr [A-Za-z_][A-Za-z0-9_.-]* 3\b' $pages | sort -u |
  while read -r _ name _; do
    [ -e "$man/$name.3" ] || echo "$name"
  done >"$work/dangling"
[ -s "$work/dangling" ] && fail "pages refer to pages that are not built: $(tr '\n' ' ' <"$work/dangling")"

finish "manual pages: $(wc -l <"$work/exported") exported symbols each have a page, $(wc -w <<<"$pages") pages lint clean"
