#!/usr/bin/env bash
# echo.cgi killed (SIGKILL or SIGTERM, as a server sends when the client
# goes away) at a random point of a two-file post with
# Config.Upload.Unlink 0 leaves no file in the upload directory, with
# Config.Upload.Anonymous 1 (O_TMPFILE) and 0 (the way of file systems
# without it); a post that is not killed leaves none either once the
# program ends, after it had both files under their names.
#
# KILLS=N sets the number of kills per setting (default 10).
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"
work_dir
prog=$bin/examples/echo.cgi
[ -x "$prog" ] || { fail "no $prog"; finish ""; }

python3 - "$prog" "$work" "${KILLS:-10}" <<'PY' || fail "kills left files behind (above)"
import os, random, signal, subprocess, sys, time
prog, work, kills = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(os.getpid())
b = "KillBoundary"
def part(name, data):
    return (f"--{b}\r\nContent-Disposition: form-data; name=\"{name}\"; filename=\"{name}.bin\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + data + b"\r\n"
body = part("one", os.urandom(300000)) + part("two", os.urandom(300000)) + f"--{b}--\r\n".encode()
chunk = 16384
bad = 0

def run(tmp, anonymous, kill_at=None, sig=None):
    env = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "POST",
           "CONTENT_TYPE": f"multipart/form-data; boundary={b}",
           "CONTENT_LENGTH": str(len(body)), "ECHO_TMPDIR": tmp, "ECHO_UNLINK": "0",
           "ECHO_ANONYMOUS": str(anonymous), "PATH": "/usr/bin:/bin"}
    p = subprocess.Popen([prog], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env)
    sent = 0
    try:
        while sent < len(body):
            n = min(chunk, len(body) - sent)
            if kill_at is not None and sent + n >= kill_at:
                # The bytes before the kill point go in, the rest never
                # does: the program is still reading its body.
                p.stdin.write(body[sent:kill_at])
                p.stdin.flush()
                time.sleep(rng.uniform(0, 0.02))
                p.send_signal(sig)
                break
            p.stdin.write(body[sent:sent + n])
            p.stdin.flush()
            sent += n
            time.sleep(0.001)
        p.stdin.close()
    except BrokenPipeError:
        pass
    out = p.stdout.read().decode("latin-1")
    p.wait()
    return p.returncode, out

for anonymous in (1, 0):
    tmp = os.path.join(work, f"anon{anonymous}")
    os.mkdir(tmp)
    code, out = run(tmp, anonymous)
    names = [l for l in out.splitlines() if ".FileName=" in l]
    if code != 0 or len(names) != 2 or os.listdir(tmp):
        print(f"anonymous {anonymous}: a whole post exits {code}, FileName lines {names}, "
              f"left {os.listdir(tmp)}", file=sys.stderr)
        bad += 1
    for i in range(kills):
        sig = rng.choice([signal.SIGKILL, signal.SIGTERM])
        # Anywhere from the first part's data to the last bytes.
        kill_at = rng.randrange(200, len(body) - 1)
        code, _ = run(tmp, anonymous, kill_at, sig)
        left = os.listdir(tmp)
        if code != -sig or left:
            print(f"anonymous {anonymous}: {sig.name} at byte {kill_at}: exit {code}, "
                  f"left {left}", file=sys.stderr)
            bad += 1
        for name in left:
            os.unlink(os.path.join(tmp, name))
sys.exit(1 if bad else 0)
PY
finish "upload kill test passed"
