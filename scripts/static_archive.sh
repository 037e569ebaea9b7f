#!/usr/bin/env bash
# Makes libkel_cgi.a: the library's objects, the C++ runtime and the
# compression and signing archives linked into one relocatable object, in
# which every name but those the shared library exports is made local. A
# program links the archive as it links the shared library, with the C
# compiler and -ldl alone, and neither the runtime nor the library's own
# C++ names can meet the program's.
#
#   static_archive.sh OUT.a SHARED_LIB CXX AR OBJCOPY NM [LINK_FLAG...] -- OBJECT... -- ARCHIVE...
#
# LINK_FLAGs go to the partial link: the --wrap options of operator new,
# so that the library's C++ allocations reach the allocation hook here as
# they do in the shared library, and the layout script of the text.
set -euo pipefail
out=$1 shared=$2 cxx=$3 ar=$4 objcopy=$5 nm=$6
shift 6
flags=()
while [ "$1" != -- ]; do flags+=("$1"); shift; done
shift
objects=()
while [ "$1" != -- ]; do objects+=("$1"); shift; done
shift
work="$out.d"
rm -rf "$work" "$out"
mkdir -p "$work"

# The runtime archives the compiler links into the shared library.
runtime=()
for name in libstdc++.a libgcc.a libgcc_eh.a; do
  runtime+=("$("$cxx" -print-file-name="$name")")
done

# Section groups (inline functions and template instances) are kept as
# plain sections: a group of the program's with the same signature would
# otherwise replace ours, whose names are local by then.
"$cxx" -r -nostdlib -Wl,--force-group-allocation "${flags[@]}" -o "$work/kel_cgi.o" \
  "${objects[@]}" -Wl,--start-group "$@" "${runtime[@]}" -Wl,--end-group

"$nm" -D --defined-only "$shared" | awk '{print $NF}' | sed 's/@.*//' | sort -u >"$work/exports"
"$objcopy" --keep-global-symbols="$work/exports" "$work/kel_cgi.o"
"$ar" rcs "$out" "$work/kel_cgi.o"
rm -rf "$work"
