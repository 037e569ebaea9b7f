#!/usr/bin/env bash
# Installs the build and test dependencies that this machine lacks.
# As root it runs apt-get; otherwise it prints the command to run.
set -euo pipefail

packages=(cmake g++ gcc make pkg-config zlib1g-dev libgtest-dev libgmock-dev lighttpd python3
          libbenchmark-dev curl tzdata clang apache2 nginx fcgiwrap wrk valgrind
          libfcgi-dev spawn-fcgi)
packages+=("$@")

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
