#!/usr/bin/env bash
# The C++ board as one FastCGI process behind nginx, over a store the test
# writes by hand: the process keeps the list of messages and the files a
# list page read, and the next page shows every change made in between (a
# new text, a new size, a file renamed into place, a message removed or
# added), a text over the limit is refused as in CGI, and a file written
# in the last moments is read again for every page.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"
. "$src/tests/support/fcgi_servers.sh"

fcgi_work_dir
data=$work/data
mkdir -p "$work/board" "$data/tmp"
cp "$bin/examples/board_cpp.cgi" "$work/board/"
head -c 32 /dev/urandom >"$data/secret.key"
chmod 600 "$data/secret.key"

# message N NAME TEXT: a message as the board stores it, written an hour
# ago, so that the process may keep its files.
message() {
  local dir=$data/$(printf %08d "$1")
  mkdir -p "$dir"
  printf 'time 0\nname %s\n' "$2" >"$dir/meta"
  printf '%s' "$3" >"$dir/text"
  touch -d '-1 hour' "$dir/meta" "$dir/text"
}
# rewrite FILE TEXT [TOUCH_ARGS]: new bytes in place, the same inode,
# with the modification time the touch arguments give.
rewrite() {
  local file=$1 text=$2
  shift 2
  printf '%s' "$text" >"$file"
  touch "$@" "$file"
}
message 1 Ann 'text one'
message 2 Bob 'text two'
message 3 Cyd 'text three'
# The data directory's list is kept too, once its time is in the past.
touch -d '-1 hour' "$data"

port=$(free_port)
fcgi_spawn "$port" "$work/board/board_cpp.cgi" || exit 1
board_pid=$SPAWNED_PID
NGINX_PORT=$(free_port)
nginx_start "$work" "
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $work;
    location = /board/board_cpp.cgi {
$(nginx_fastcgi_params)
      fastcgi_param BOARD_DATA_DIR $data;
      fastcgi_pass 127.0.0.1:$port;
    }
  }" || exit 1

# page CASE STATUS SHOWN... [-- NOT_SHOWN...]: the list page has the status
# and holds each text given, and none of those after "--".
page() {
  local name=$1 want=$2 code text
  shift 2
  code=$(curl -s -o "$work/page" -w '%{http_code}' "http://127.0.0.1:$NGINX_PORT/board/board_cpp.cgi")
  [ "$code" = "$want" ] || fail "$name: status $code"
  local absent=0
  for text in "$@"; do
    if [ "$text" = -- ]; then absent=1; continue; fi
    if [ $absent = 0 ]; then
      grep -qF -- "$text" "$work/page" || fail "$name: '$text' not shown"
    else
      grep -qF -- "$text" "$work/page" && fail "$name: '$text' shown"
    fi
  done
}

page first 200 'text one' '>Ann<' 'text two' 'text three'
page kept 200 'text one' 'text two' 'text three'
# A new modification time, a new size, a meta file renamed into place:
# each read again.
rewrite "$data/00000002/text" 'TEXT TWO' -d '-30 minutes'
rewrite "$data/00000003/text" 'text three, longer' -d '-1 hour'
printf 'time 0\nname Dee\n' >"$data/00000001/meta.tmp"
touch -d '-1 hour' "$data/00000001/meta.tmp"
mv "$data/00000001/meta.tmp" "$data/00000001/meta"
page changed 200 'TEXT TWO' 'text three, longer' '>Dee<' -- 'text two' '>Ann<'
# The same inode, size and time: the kept bytes (which is why the board
# renames its files into place).
cp -p "$data/00000002/text" "$work/ref"
rewrite "$data/00000002/text" 'text TWO' -r "$work/ref"
page unseen 200 'TEXT TWO' -- 'text TWO'
# A message removed is gone from the next page; one added shows (with
# the directory's time set back, which still is not the time it had).
rm -r "$data/00000001"
message 4 Eve 'text four'
touch -d '-30 minutes' "$data"
page removed 200 'text four' 'TEXT TWO' -- 'text one' '>Dee<'
# A text over the limit fails the page, as in CGI, and the page after it
# is whole again.
head -c 10001 /dev/zero | tr '\0' x >"$data/00000003/text"
touch -d '-1 hour' "$data/00000003/text"
page too-long 500
grep -q '00000003/text is larger than 10000 bytes' "$work/nginx/error.log" ||
  fail "too-long: the error is not in the server's log"
rewrite "$data/00000003/text" 'text three' -d '-1 hour'
page whole-again 200 'text three' 'text four'
# A file written just now is not kept: a rewrite of the same size within
# the same clock tick is still seen.
rewrite "$data/00000004/text" 'text 4444'
page fresh 200 'text 4444'
cp -p "$data/00000004/text" "$work/ref"
rewrite "$data/00000004/text" 'text 5555' -r "$work/ref"
page fresh-again 200 'text 5555' -- 'text 4444'

kill -0 "$board_pid" 2>/dev/null || fail "the board's process ended"
finish "the board as FastCGI shows every change to its store: ok"
