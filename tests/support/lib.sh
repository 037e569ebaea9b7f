# Helpers of the shell tests (tests/*_test.sh) and of the server scripts
# beside this file. Source it once, near the top:
#   . "$src/tests/support/lib.sh"
#
#   fail TEXT               a failed check: "FAIL: TEXT" on standard error,
#                           counted in failures (FAIL_CONTEXT, when set,
#                           comes first: "FAIL: CONTEXT: TEXT")
#   verdict TEXT STATUS     fail TEXT unless STATUS is 0
#   expect FILE LINE...     every LINE is a whole line of FILE, and FILE
#                           holds no "#error" line (echo.cgi's report)
#   finish TEXT             prints TEXT if nothing failed; exits 0, or 1
#                           after a failure
#   work_dir [MKTEMP ARGS]  sets work to a new directory, removed when the
#                           test exits (kept when KEEP_WORK is set, for a
#                           look after a failure)
#   at_exit COMMAND         runs COMMAND when the test exits, before what
#                           was given earlier (so servers stop before their
#                           directory goes)
#   free_port               prints a loopback port that was free a moment ago
#   wait_http URL PID...    waits until URL answers (up to 20 s, for a loaded
#                           machine); fails at once when one of the PIDs has
#                           ended (a negative PID is a process group)
#   http_check COMMAND ...  tests/support/http_check.py (multipart bodies,
#                           answers compared, clients that leave halfway)
#   crc32 FILE              the CRC-32 of FILE as echo.cgi prints it

# The server scripts source it too; a second time changes nothing (the
# guard is not exported, so a test started by a test has its own).
[ -n "${_KEL_TEST_LIB_LOADED:-}" ] && return 0
_KEL_TEST_LIB_LOADED=1
KEL_TEST_SUPPORT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

failures=0
fail() {
  echo "FAIL: ${FAIL_CONTEXT:+$FAIL_CONTEXT: }$*" >&2
  failures=$((failures + 1))
}

verdict() {
  [ "$2" -eq 0 ] || fail "$1"
}

expect() {
  local out=$1 line missing=0
  shift
  for line in "$@"; do
    grep -qxF -- "$line" "$out" || { fail "$out: no line '$line'"; missing=1; }
  done
  [ $missing -eq 0 ] || cat "$out" >&2
  if grep -q '^#error' "$out"; then fail "$out: $(grep '^#error' "$out")"; fi
}

finish() {
  [ "$failures" -eq 0 ] && echo "$1"
  exit $((failures > 0))
}

_KEL_EXIT_STEPS=()
at_exit() {
  [ ${#_KEL_EXIT_STEPS[@]} -gt 0 ] || trap _kel_run_exit_steps EXIT
  _KEL_EXIT_STEPS+=("$1")
}
_kel_run_exit_steps() {
  local i
  for ((i = ${#_KEL_EXIT_STEPS[@]} - 1; i >= 0; i--)); do eval "${_KEL_EXIT_STEPS[i]}"; done
}

work_dir() {
  work=$(mktemp -d "$@") || exit 1
  at_exit "_kel_remove_work $(printf %q "$work")"
}
_kel_remove_work() {
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept $1" >&2; else rm -rf "$1"; fi
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_http() {
  local url=$1 i pid
  shift
  for i in $(seq 400); do
    curl -s -o /dev/null "$url" && return 0
    for pid in "$@"; do
      kill -0 -- "$pid" 2>/dev/null || return 1
    done
    sleep 0.05
  done
  return 1
}

http_check() {
  python3 "$KEL_TEST_SUPPORT/http_check.py" "$@"
}

crc32() {
  http_check crc32 "$1"
}
