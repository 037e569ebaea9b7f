#!/usr/bin/env bash
# echo.cgi killed (SIGKILL or SIGTERM, as a server sends when the client
# goes away) at a random point of a two-file post with
# Config.Upload.Unlink 0 leaves no file in the upload directory, with
# Config.Upload.Anonymous 1 (O_TMPFILE) and 0 (the way of file systems
# without it); so does one killed during a PUT body, and with Unlink 1
# and Anonymous 0. A request that is not killed leaves none either once
# the program ends, after it had its files under their names.
#
# KILLS=N sets the number of kills of a post per setting (default 10; a
# PUT is killed half as often).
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
post = part("one", os.urandom(300000)) + part("two", os.urandom(300000)) + f"--{b}--\r\n".encode()
chunk = 16384
bad = 0

def run(tmp, method, body, unlink, anonymous, kill_at=None, sig=None):
    env = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": method,
           "CONTENT_TYPE": f"multipart/form-data; boundary={b}" if method == "POST" else "text/plain",
           "CONTENT_LENGTH": str(len(body)), "ECHO_TMPDIR": tmp, "ECHO_UNLINK": str(unlink),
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

for method, unlink, anonymous, kills_here in (("POST", 0, 1, kills), ("POST", 0, 0, kills),
                                             ("POST", 1, 0, kills // 2), ("PUT", 0, 1, kills // 2),
                                             ("PUT", 0, 0, kills // 2)):
    setting = f"{method} unlink {unlink} anonymous {anonymous}"
    body = post if method == "POST" else os.urandom(400000)
    tmp = os.path.join(work, f"{method}{unlink}{anonymous}")
    os.mkdir(tmp)
    code, out = run(tmp, method, body, unlink, anonymous)
    names = [l for l in out.splitlines() if ".FileName=" in l]
    want = 0 if unlink else 2 if method == "POST" else 1
    if code != 0 or len(names) != want or os.listdir(tmp):
        print(f"{setting}: a whole request exits {code}, FileName lines {names}, "
              f"left {os.listdir(tmp)}", file=sys.stderr)
        bad += 1
    for i in range(kills_here):
        sig = rng.choice([signal.SIGKILL, signal.SIGTERM])
        # Anywhere from the first part's data to the last bytes.
        kill_at = rng.randrange(200, len(body) - 1)
        code, _ = run(tmp, method, body, unlink, anonymous, kill_at, sig)
        left = os.listdir(tmp)
        if code != -sig or left:
            print(f"{setting}: {sig.name} at byte {kill_at}: exit {code}, left {left}",
                  file=sys.stderr)
            bad += 1
        for name in left:
            os.unlink(os.path.join(tmp, name))
sys.exit(1 if bad else 0)
PY
finish "upload kill test passed"
