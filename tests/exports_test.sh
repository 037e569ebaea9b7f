#!/usr/bin/env bash
# libkel_cgi exports exactly the declarations that the public headers mark
# KEL_API: no C++ symbol, nothing internal, and nothing declared missing.
set -euo pipefail
lib="$KEL_BINARY_DIR/libkel_cgi.so"
# An AddressSanitizer build adds an "__odr_asan.NAME" marker beside each
# exported variable; it is the sanitizer's, not part of the interface.
exported="$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -v '^__odr_asan\.' | sort -u)"
cxx="$(grep '^_Z' <<<"$exported" || true)"
[ -z "$cxx" ] || { echo "C++ symbols exported:"; echo "$cxx"; exit 1; }
read -r -a headers <<<"$KEL_PUBLIC_HEADERS"
# Declarations start in the first column; one without the mark would stay
# hidden and fail to link in every program that calls it. A static inline
# function is compiled into its caller and needs no export.
unmarked="$(cd "$KEL_SOURCE_DIR" && grep -nE '^[A-Za-z_]' "${headers[@]}" |
  grep -vE ':(KEL_API |typedef |struct |extern "C"|static inline )' || true)"
[ -z "$unmarked" ] || { echo "declarations without KEL_API:"; echo "$unmarked"; exit 1; }
# The name of each declaration that starts with KEL_API: the identifier
# before its first "(", "[" or ";", comments and directives left out.
declared="$(cd "$KEL_SOURCE_DIR" && perl -0777 -ne '
  s{/\*.*?\*/}{}gs; s{^\s*#.*$}{}mg;
  while (/\bKEL_API\b([^;]*?)\s*([A-Za-z_]\w*)\s*[\(\[;]/g) { print "$2\n" }
' "${headers[@]}" | sort -u)"
diff <(echo "$declared") <(echo "$exported") >/dev/null || {
  echo "declared (<) and exported (>) differ:"
  diff <(echo "$declared") <(echo "$exported") || true
  exit 1
}
# simdjson is loaded by the JSON reader on the first JSON body, never with
# the library: a process that reads no JSON does not load it or the C++
# runtime it needs. So nothing of it may be needed or left to resolve.
simdjson="$( (readelf -d "$lib" | grep NEEDED; nm -D --undefined-only "$lib") | grep -i simdjson || true)"
[ -z "$simdjson" ] || { echo "libkel_cgi needs simdjson at load:"; echo "$simdjson"; exit 1; }
# The archive, where the build makes one, offers the program the same
# names and no other: the runtime and the library's own names inside it
# are local, so none of them can meet a name of the program's.
archive="$KEL_BINARY_DIR/libkel_cgi.a"
if [ -f "$archive" ]; then
  offered="$(nm --defined-only "$archive" | awk 'NF == 3 && $2 ~ /^[A-TV-Z]$/ {print $3}' | sort -u)"
  diff <(echo "$exported") <(echo "$offered") >/dev/null || {
    echo "the shared library (<) and the archive (>) offer different names:"
    diff <(echo "$exported") <(echo "$offered") | head -40 || true
    exit 1
  }
fi
echo "$(wc -l <<<"$exported") C symbols exported, all declared, no C++ symbols"
