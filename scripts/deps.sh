#!/usr/bin/env bash
# Installs the build and test dependencies that this machine lacks. Each
# argument is a named list ("browser" for the browser tests, "bench-peers")
# or one more package. As root it runs apt-get; otherwise it prints the
# command to run.
set -euo pipefail

packages=(cmake g++ gcc make pkg-config zlib1g-dev libgtest-dev libgmock-dev lighttpd python3
          libbenchmark-dev curl tzdata clang libdeflate-dev apache2 nginx fcgiwrap wrk valgrind
          libfcgi-dev spawn-fcgi mandoc libsimdjson-dev libsodium-dev)
# Named lists for targets that need more than the build does.
declare -A lists=(
  [bench-peers]="golang-go nodejs python3-minimal python3-multipart libcgicc-dev time"
  [bench-fcgi]="wrk golang-go"
  [browser]="chromium"
)
# Some Node builds bring npm along instead of the Debian package; a node
# installed from elsewhere is fine for the browser tests.
command -v npm >/dev/null || lists[bench-peers]+=" npm"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  lists[browser]+=" nodejs npm"
fi
for arg in "$@"; do
  if [ -n "${lists[$arg]:-}" ]; then
    read -r -a more <<<"${lists[$arg]}"
    packages+=("${more[@]}")
  else
    packages+=("$arg")
  fi
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
