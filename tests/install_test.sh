#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds examples/hello.c outside
# the tree against that copy, once with pkg-config and once with
# find_package(kelcgi), then runs each as a web server runs a CGI program;
# checks the manual pages are where man looks for them.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"
work_dir
prefix=$work/prefix

cmake --install "$bin" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; exit 1; }

# What is installed: the library under its soname, one include directory,
# the two package descriptions.
lib=$(find "$prefix" -name 'libkel_cgi.so' | head -1)
[ -n "$lib" ] || { fail "no libkel_cgi.so under $prefix"; exit 1; }
libdir=$(dirname "$lib")
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" =~ ^libkel_cgi\.so\.[0-9]+$ ]] || fail "soname is '$soname'"
[ -e "$libdir/$soname" ] || fail "$soname is not installed beside libkel_cgi.so"
ls "$libdir"/libkel_cgi.so.*.*.* >/dev/null 2>&1 || fail "no fully versioned libkel_cgi.so.X.Y.Z"
[ "$(ls "$prefix/include")" = kelcgi ] || fail "include/ holds more than kelcgi/: $(ls "$prefix/include")"
[ -f "$prefix/include/kelcgi/cgi/cgi.h" ] || fail "no include/kelcgi/cgi/cgi.h"
[ -f "$libdir/pkgconfig/kelcgi.pc" ] || fail "no kelcgi.pc"
[ -f "$libdir/cmake/kelcgi/kelcgiConfig.cmake" ] || fail "no kelcgiConfig.cmake"
# The manual pages, under each name they document (a link for all but
# the first), where man -M PREFIX/share/man finds them.
for page in cgi_init cgi_destroy KERR_NOMEM; do
  [ -e "$prefix/share/man/man3/$page.3" ] || fail "no share/man/man3/$page.3"
done
if command -v man >/dev/null; then
  man -M "$prefix/share/man" -w cgi_destroy >/dev/null 2>&1 || fail "man -M $prefix/share/man finds no cgi_destroy"
fi

# The names show which headers a user gets: every header of the tree is
# installed, or private and named *_internal.h, never both.
for header in "$src"/cgi/*.h* "$src"/tpl/*.h "$src"/util/*.h; do
  rel=${header#"$src"/}
  if [ -f "$prefix/include/kelcgi/$rel" ]; then
    [[ "$rel" != *_internal.h ]] || fail "$rel is installed but named private"
  else
    [[ "$rel" == *_internal.h ]] || fail "$rel is not installed and not named *_internal.h"
  fi
done

# The program, its template and nothing else of the tree.
mkdir -p "$work/app"
cp "$src/examples/hello.c" "$src/examples/hello.tpl" "$work/app/"
cat >"$work/app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(hello C)
find_package(kelcgi REQUIRED)
add_executable(hello.cgi hello.c)
target_link_libraries(hello.cgi kelcgi::kelcgi)
CMAKE

sanitize=()
[ "${KEL_SANITIZE:-OFF}" = "ON" ] && sanitize=(-fsanitize=address,undefined)

# run_hello PROGRAM HOW: linked against the installed library, run as a
# CGI program in its own directory with hello.tpl beside it.
run_hello() {
  local program=$1 how=$2 out libs
  libs=$(ldd "$program")
  grep -qF "=> $libdir/libkel_cgi.so" <<<"$libs" ||
    { fail "$how: not linked against the installed copy: $libs"; return; }
  # libfcgi is loaded only by a program that serves FastCGI.
  ! grep -q libfcgi <<<"$libs" || fail "$how: a plain CGI program loads libfcgi: $libs"
  cp "$work/app/hello.tpl" "$(dirname "$program")/" 2>/dev/null
  out=$(cd "$(dirname "$program")" && env -i REQUEST_METHOD=GET QUERY_STRING='name=Ada+%3CL%3E' "$program")
  grep -q '^Content-Type: text/html' <<<"$out" || fail "$how: no Content-Type line: $out"
  grep -q 'Hello, Ada &lt;L&gt;!' <<<"$out" || fail "$how: no greeting: $out"
}

# run_hello_static PROGRAM: the same page from a program that carries the
# library inside.
run_hello_static() {
  local out
  cp "$work/app/hello.tpl" "$(dirname "$1")/"
  out=$(cd "$(dirname "$1")" && env -i REQUEST_METHOD=GET QUERY_STRING='name=Ada+%3CL%3E' "$1")
  grep -q 'Hello, Ada &lt;L&gt;!' <<<"$out" || fail "$1: no greeting: $out"
}

PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
version=$(pkg-config --modversion kelcgi) || fail "pkg-config does not find kelcgi"
grep -q "VERSION $version" "$src/CMakeLists.txt" || fail "pkg-config version $version is not the project's"
mkdir -p "$work/pc"
# shellcheck disable=SC2046
${CC:-cc} -std=c11 -Wall -Wextra -Werror "${sanitize[@]}" "$work/app/hello.c" -o "$work/pc/hello.cgi" \
  $(pkg-config --cflags --libs kelcgi) -Wl,-rpath,"$(pkg-config --variable=libdir kelcgi)" \
  2>"$work/cc.log" || { fail "pkg-config build:"; cat "$work/cc.log" >&2; }
[ -x "$work/pc/hello.cgi" ] && run_hello "$work/pc/hello.cgi" pkg-config

flags="${sanitize[*]}"
if cmake -S "$work/app" -B "$work/app/build" -DCMAKE_PREFIX_PATH="$prefix" \
     -DCMAKE_C_COMPILER="${CC:-cc}" -DCMAKE_C_FLAGS="$flags" >"$work/cmake.log" 2>&1 &&
   cmake --build "$work/app/build" >>"$work/cmake.log" 2>&1; then
  run_hello "$work/app/build/hello.cgi" find_package
else
  fail "find_package build:"; cat "$work/cmake.log" >&2
fi

# The archive, where the build makes one (not under the sanitizers): the
# program links it with the C compiler and -ldl alone, loads no
# libkel_cgi.so, and serves the same page; kelcgi::static links it too.
archive="$libdir/libkel_cgi.a"
how="pkg-config and find_package builds run"
if [ -f "$archive" ]; then
  mkdir -p "$work/static"
  # shellcheck disable=SC2046
  ${CC:-cc} -std=c11 -Wall -Wextra -Werror "$work/app/hello.c" -o "$work/static/hello.cgi" \
    $(pkg-config --cflags kelcgi) "$archive" -ldl 2>"$work/cc-static.log" ||
    { fail "archive build:"; cat "$work/cc-static.log" >&2; }
  if [ -x "$work/static/hello.cgi" ]; then
    ! ldd "$work/static/hello.cgi" | grep -q libkel_cgi || fail "the archive build loads libkel_cgi.so"
    run_hello_static "$work/static/hello.cgi"
  fi
  sed -i 's/kelcgi::kelcgi)/kelcgi::static)/' "$work/app/CMakeLists.txt"
  if cmake -S "$work/app" -B "$work/app/build-static" -DCMAKE_PREFIX_PATH="$prefix" \
       -DCMAKE_C_COMPILER="${CC:-cc}" >"$work/cmake-static.log" 2>&1 &&
     cmake --build "$work/app/build-static" >>"$work/cmake-static.log" 2>&1; then
    ! ldd "$work/app/build-static/hello.cgi" | grep -q libkel_cgi || fail "kelcgi::static loads libkel_cgi.so"
    run_hello_static "$work/app/build-static/hello.cgi"
  else
    fail "kelcgi::static build:"; cat "$work/cmake-static.log" >&2
  fi
  how+=", and the archive's"
elif [ "${KEL_SANITIZE:-OFF}" != "ON" ] && [ -f "$bin/libkel_cgi.a" ]; then
  fail "libkel_cgi.a is built but not installed"
fi

finish "installed copy: $how"
