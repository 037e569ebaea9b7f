#!/usr/bin/env bash
# libkel_cgi runs nothing at load time that a request may not need: every
# CGI request is a new process, and whatever the library's constructors do
# is paid by every page. The functions its .init_array calls are those of
# the toolchain alone: crt's frame_dummy and the C++ runtime's emergency
# exception pool. A constructor of our own, or the compiler's processor
# probe (__cpu_indicator_init, pulled in by __builtin_cpu_supports, which
# asks the processor for every feature it knows), fails.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"
lib="$bin/libkel_cgi.so"

# The sanitizers' runtimes add constructors of their own.
if [ "${KEL_SANITIZE:-OFF}" = "ON" ]; then
  echo "skipped: sanitizer build"
  exit 0
fi

# The .init_array entries are relative relocations: their addends are the
# functions' addresses, which the symbol table names.
called="$(python3 - "$lib" <<'PY'
import re, subprocess, sys
lib = sys.argv[1]
sections = subprocess.run(["readelf", "-SW", lib], capture_output=True, text=True, check=True).stdout
m = re.search(r"\.init_array\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", sections)
if not m:
    sys.exit(0)
start, size = int(m.group(1), 16), int(m.group(2), 16)
addrs = []
relocs = subprocess.run(["readelf", "-rW", lib], capture_output=True, text=True, check=True).stdout
for line in relocs.splitlines():
    f = line.split()
    if len(f) >= 4 and f[2] == "R_X86_64_RELATIVE" and start <= int(f[0], 16) < start + size:
        addrs.append(int(f[3], 16))
names = {}
for line in subprocess.run(["nm", lib], capture_output=True, text=True, check=True).stdout.splitlines():
    f = line.split()
    if len(f) == 3 and f[1] in "tT":
        names.setdefault(int(f[0], 16), f[2])
for a in addrs:
    print(names.get(a, hex(a)))
PY
)" || fail "could not read the constructors of $lib"

[ -n "$called" ] || fail "no .init_array entry found (frame_dummy is always there)"
while read -r name; do
  case "$name" in
    frame_dummy | _GLOBAL__sub_I_eh_alloc.cc) ;;
    *) fail "libkel_cgi.so runs $name at load time" ;;
  esac
done <<<"$called"
finish "constructors at load: $(echo $called)"
