#!/usr/bin/env bash
# Compiles the public headers, each on its own and then all together, with
# the compiler and language standard named by the arguments, warnings as
# errors. Usage: headers.sh COMPILER LANG STD [FLAGS...], with the headers
# in KEL_PUBLIC_HEADERS (paths below KEL_SOURCE_DIR, space-separated).
set -euo pipefail
compiler=$1 lang=$2 std=$3
shift 3
read -r -a headers <<<"$KEL_PUBLIC_HEADERS"
check() {
  local text=$1
  shift
  printf '%s' "$text" | "$compiler" -x "$lang" -std="$std" "$@" -Wall -Wextra -Werror \
    -fsyntax-only -I"$KEL_SOURCE_DIR" - || { printf 'failed on:\n%s' "$text"; exit 1; }
}
all=""
for h in "${headers[@]}"; do
  check "#include \"$h\""$'\n' "$@"
  all+="#include \"$h\""$'\n'
done
check "$all"$'int main(void) { return 0; }\n' "$@"
echo "${#headers[@]} headers compile as $lang $std"
