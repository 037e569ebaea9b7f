#!/usr/bin/env bash
# Runs one server of tests/support/servers.sh for a program that drives it
# (the browser tests): prints the server's base URL on a line of its own
# once it answers, and stops it when its standard input closes or it is
# told to end.
#   serve.sh KIND WORK DOCROOT [NAME=VALUE ...]
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/servers.sh"
at_exit server_stop
trap 'exit 0' TERM INT
server_start "$@" || exit 1
echo "$SERVER_URL"
read -r _ || true
