#!/usr/bin/python3
"""Side-by-side comparison of this library's request reader and page with
their peers.

Every program reads the same request bodies from standard input (a file,
then a pipe fed by cat), stores file parts in the same directory on disk
and prints a summary (fields COUNT BYTES, file NAME SIZE [CRC32]) that is
checked against what the body holds. Rounds are interleaved (every body
and program once per round, the order of the programs rotated from round
to round); the table gives the median wall time of the rounds. Each run
is started and timed by spawn_timer (posix_spawn, clock_gettime, wait4),
which also reports the peak resident memory. Stored files outlive every
program alike: they are kept (KEEP_UPLOADS) and removed after the timed
run, so that releasing their pages falls outside every program's time.

A whole GET page is timed the same way against its peers (GNU cgicc, Go
net/http/cgi with html/template, Python) and a C program writing the same
bytes; and as FastCGI, one process and one request at a time, against Go's
net/http/fcgi and a plain libfcgi program writing the same bytes.

    run.py BUILD_DIR [--rounds N] [--rows ROW,...] [--no-pipe]
                     [--get-only] [--get-rounds N] [--fcgi-rounds N]
                     [--scaling] [--doc docs/benchmarks.md]
"""
import argparse
import datetime
import os
import platform
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PYTHON = "/usr/bin/python3"
BOUNDARY = "----KelBenchBoundary7MA4YWxkTrZu0gW"
MULTIPART = "multipart/form-data; boundary=" + BOUNDARY
URLENCODED = "application/x-www-form-urlencoded"
MIB = 1 << 20
TIMEOUT = 300
TIMER = ""  # spawn_timer of the build tree, set by main
BODY_VERSION = "1"


# ---- bodies ----

def part_head(name, filename=None):
    head = "--%s\r\nContent-Disposition: form-data; name=\"%s\"" % (BOUNDARY, name)
    if filename:
        head += "; filename=\"%s\"\r\nContent-Type: application/octet-stream" % filename
    return (head + "\r\n\r\n").encode()


def closing():
    return ("--%s--\r\n" % BOUNDARY).encode()


def write_file_body(f, chunks):
    """A note field and one file part "upload" holding the chunks."""
    f.write(part_head("note") + b"bench\r\n")
    f.write(part_head("upload", "data.bin"))
    crc, size = 0, 0
    for chunk in chunks:
        f.write(chunk)
        crc = zlib.crc32(chunk, crc)
        size += len(chunk)
    f.write(b"\r\n" + closing())
    return {"fields": (1, len("note") + len("bench")), "files": [("upload", size, crc)]}


def binary_chunks(mib, seed):
    rng = random.Random(seed)
    for _ in range(mib):
        yield rng.randbytes(MIB)


def text_chunks(mib, seed):
    """40-byte lines: 38 bytes of words and spaces, then CR LF."""
    rng = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta"]
    lines = []
    for _ in range(4096):
        line = b""
        while len(line) < 38:
            line += rng.choice(words) + b" "
        lines.append(line[:38] + b"\r\n")
    pool = b"".join(lines)
    chunk = pool * (MIB // len(pool)) + pool[: MIB % len(pool)]
    for _ in range(mib):
        yield chunk


def fields_body(f, count):
    nbytes = 0
    for i in range(count):
        name, value = "field%d" % i, "value %d of the form" % i
        f.write(part_head(name) + value.encode() + b"\r\n")
        nbytes += len(name) + len(value)
    f.write(closing())
    return {"fields": (count, nbytes), "files": []}


def urlencoded_body(f, count):
    nbytes, out = 0, []
    for i in range(count):
        # "+" and one %HH escape per value, as browsers send them.
        out.append("key%d=value+%d%%21" % (i, i))
        nbytes += len("key%d" % i) + len("value %d!" % i)
    f.write("&".join(out).encode())
    return {"fields": (count, nbytes), "files": []}


ROWS = [
    # key, label, content type, writer
    ("bin64", "64 MiB random binary file part", MULTIPART,
     lambda f: write_file_body(f, binary_chunks(64, 64))),
    ("bin256", "256 MiB random binary file part", MULTIPART,
     lambda f: write_file_body(f, binary_chunks(256, 256))),
    ("text32", "32 MiB text of 40-byte CR LF lines", MULTIPART,
     lambda f: write_file_body(f, text_chunks(32, 32))),
    ("fields10k", "10,000 small fields", MULTIPART, lambda f: fields_body(f, 10000)),
    ("url100k", "100,000 URL-encoded pairs", URLENCODED, lambda f: urlencoded_body(f, 100000)),
    ("bin1", "1 MiB random binary file part", MULTIPART,
     lambda f: write_file_body(f, binary_chunks(1, 1))),
]


def make_body(work, key, writer):
    path = os.path.join(work, "bodies", key)
    meta = path + ".expect"
    if os.path.exists(meta):
        with open(meta) as m:
            stamp, expect = m.read().split("\n", 1)
        if stamp == BODY_VERSION and os.path.exists(path):
            return path, eval(expect)
    with open(path + ".tmp", "wb") as f:
        expect = writer(f)
    os.rename(path + ".tmp", path)
    with open(meta, "w") as m:
        m.write(BODY_VERSION + "\n" + repr(expect))
    return path, expect


# ---- programs ----

class Program:
    def __init__(self, key, label, argv, kind, env=None):
        self.key, self.label, self.argv, self.kind = key, label, argv, kind
        self.env = env or {}


def programs(build, work):
    peers = os.path.join(build, "bench", "peers")
    node_dir = os.path.join(work, "node")
    progs = [
        Program("cat", "cat", ["cat"], "floor"),
        Program("dd", "dd bs=4096", ["dd", "bs=4096", "status=none"], "floor"),
        Program("busboy", "Node busboy", ["node", os.path.join(node_dir, "busboy_upload.js")], "peer"),
        Program("go", "Go mime/multipart", [os.path.join(work, "go_upload")], "peer"),
        Program("pymultipart", "python-multipart",
                [PYTHON, os.path.join(HERE, "pymultipart_upload.py")], "peer"),
        Program("pycgi", "Python cgi", [PYTHON, os.path.join(HERE, "pycgi_upload.py")], "peer"),
        Program("cgicc", "GNU cgicc", [os.path.join(peers, "cgicc_upload")], "peer"),
        Program("ours", "kelcgi", [os.path.join(peers, "kel_upload")], "ours"),
    ]
    return [p for p in progs if p.kind == "floor" or os.path.exists(p.argv[-1])]


def prepare_peers(work):
    """Builds the Go peer (standard library only, no module download) and
    installs busboy from the lock file."""
    env = dict(os.environ, GO111MODULE="off", GOPROXY="off", GOFLAGS="",
               GOCACHE=os.path.join(work, "gocache"), GOPATH=os.path.join(work, "gopath"))
    subprocess.run(["go", "build", "-o", os.path.join(work, "go_upload"),
                    os.path.join(HERE, "go_upload.go")], check=True, env=env)
    node_dir = os.path.join(work, "node")
    os.makedirs(node_dir, exist_ok=True)
    fresh = False
    for name in ("package.json", "package-lock.json", "busboy_upload.js"):
        src, dst = os.path.join(HERE, name), os.path.join(node_dir, name)
        with open(src, "rb") as a:
            data = a.read()
        old = open(dst, "rb").read() if os.path.exists(dst) else None
        if old != data:
            with open(dst, "wb") as b:
                b.write(data)
            fresh = fresh or name != "busboy_upload.js"
    if fresh or not os.path.isdir(os.path.join(node_dir, "node_modules", "busboy")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts", "--silent"],
                       check=True, cwd=node_dir)


# ---- running ----

def base_env(upload_dir):
    return {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8",
            "HOME": os.environ.get("HOME", "/root"), "TMPDIR": upload_dir,
            "UPLOAD_DIR": upload_dir, "GATEWAY_INTERFACE": "CGI/1.1"}


def run_once(prog, body, ctype, upload_dir, out_path, pipe, extra_env=None):
    """Runs prog on body under spawn_timer; returns (seconds, peak KiB,
    stdout), or (None, 0, why) when it failed."""
    env = base_env(upload_dir)
    env.update(REQUEST_METHOD="POST", CONTENT_TYPE=ctype, CONTENT_LENGTH=str(os.path.getsize(body)))
    env.update(prog.env)
    env.update(extra_env or {})
    if prog.kind == "floor":
        # The floors copy the body into a file of the upload directory,
        # removed after the run as the peers' stored files are.
        out_path = os.path.join(upload_dir, "floor.out")
    argv = [TIMER, "-i", body, "-o", out_path, "-t", str(TIMEOUT)] + (["-p"] if pipe else [])
    done = subprocess.run(argv + ["--"] + prog.argv, env=env, capture_output=True, text=True)
    fields = done.stdout.split()
    if done.returncode or len(fields) != 6:
        return None, 0, "spawn_timer: %s" % done.stderr.strip()
    if fields[5] != "0":
        return None, 0, "timeout" if fields[5] == "timeout" else "exit status %s" % fields[5]
    out = ""
    if prog.kind != "floor":
        with open(out_path) as f:
            out = f.read()
    return float(fields[1]), int(fields[4]), out


def parse_summary(text):
    fields, files = None, []
    for line in text.splitlines():
        parts = line.split()
        if parts and parts[0] == "fields":
            fields = (int(parts[1]), int(parts[2]))
        elif parts and parts[0] == "file":
            files.append((parts[1], int(parts[2])) + ((int(parts[3], 16),) if len(parts) > 3 else ()))
    return fields, sorted(files)


def check_summary(prog, text, expect, with_crc):
    if prog.kind == "floor":
        return None
    fields, files = parse_summary(text)
    want = sorted(f if with_crc else f[:2] for f in expect["files"])
    if fields != expect["fields"]:
        return "fields %r, expected %r" % (fields, expect["fields"])
    if files != want:
        return "files %r, expected %r" % (files, want)
    return None


# The timed runs keep their stored files, removed after each run.
KEEP = {"KEEP_UPLOADS": "1"}


def leftovers(upload_dir):
    names = os.listdir(upload_dir)
    for name in names:
        os.unlink(os.path.join(upload_dir, name))
    return names


# ---- the whole GET request ----

GET_QUERY = "&".join("q%d=value+%d" % (i, i) for i in range(8)) + "&q=red+shoes&page=2"


def get_params():
    """The request of the page, as a CGI environment and FastCGI parameters."""
    return {"REQUEST_METHOD": "GET", "QUERY_STRING": GET_QUERY, "REQUEST_URI": "/page.cgi?" + GET_QUERY,
            "SCRIPT_NAME": "/page.cgi", "SERVER_NAME": "localhost", "SERVER_PORT": "80",
            "SERVER_PROTOCOL": "HTTP/1.1", "SERVER_SOFTWARE": "bench", "GATEWAY_INTERFACE": "CGI/1.1",
            "REMOTE_ADDR": "127.0.0.1", "HTTP_HOST": "localhost",
            "HTTP_USER_AGENT": "Mozilla/5.0 (X11; Linux x86_64) bench"}


GZIP = {"HTTP_ACCEPT_ENCODING": "gzip"}


def page_programs(build, work):
    """The GET page programs, (key, label, argv); the floor first, then ours
    linked with the shared library and, where the build made it, with the
    archive (docs/deploy.md, "Linking statically for CGI")."""
    peers = os.path.join(build, "bench", "peers")
    progs = [("floor", "floor (same bytes)", [os.path.join(peers, "fixed_page")]),
            ("ours", "kelcgi", [os.path.join(peers, "kel_page")]),
            ("ours_static", "kelcgi, libkel_cgi.a", [os.path.join(peers, "kel_page_static")]),
            ("cgicc", "GNU cgicc", [os.path.join(peers, "cgicc_page")]),
            ("go", "Go net/http/cgi + html/template", [os.path.join(work, "go_page")]),
            ("python", "Python", [PYTHON, os.path.join(HERE, "py_page.py")])]
    return [p for p in progs if p[0] != "ours_static" or os.path.exists(p[2][0])]


OURS = ("ours", "ours_static")


def build_go(work, name):
    env = dict(os.environ, GO111MODULE="off", GOPROXY="off", GOFLAGS="",
               GOCACHE=os.path.join(work, "gocache"), GOPATH=os.path.join(work, "gopath"))
    subprocess.run(["go", "build", "-o", os.path.join(work, name), os.path.join(HERE, name + ".go")],
                   check=True, env=env)


def check_page(who, data, gzip):
    """The answer of a page program: headers, then the hundred rows (gzip
    compressed when asked for)."""
    head, _, body = data.partition(b"\r\n\r\n")
    if gzip != (b"Content-Encoding: gzip" in head):
        raise SystemExit("GET page of %s: gzip %s expected:\n%r" % (who, gzip, head))
    page = zlib.decompress(body, 16 + zlib.MAX_WBITS) if gzip else body
    if page.count(b"<tr id=") != 100 or b"red shoes" not in page or b"item &lt;99&gt;" not in page:
        raise SystemExit("GET page of %s: wrong content" % who)
    return len(body), len(page)


def page_bytes(build, work):
    """Our page's answers, gzip and not, which the floors write."""
    env = dict(base_env(os.path.join(work, "uploads")), **get_params(),
               PAGE_TEMPLATE=os.path.join(HERE, "page.tpl"))
    files = {}
    for gzip, var in ((False, "PAGE_BYTES"), (True, "PAGE_BYTES_GZIP")):
        path = os.path.join(work, "out", var.lower())
        with open(path, "wb") as out:
            subprocess.run([page_programs(build, work)[1][2][0]], env=dict(env, **(GZIP if gzip else {})),
                           stdout=out, check=True)
        check_page("kelcgi", open(path, "rb").read(), gzip)
        files[var] = path
    return files


def get_bench(build, work, rounds):
    """Median seconds and peak KiB of every page program, gzip and not, from
    one spawn_timer run of `rounds` interleaved rounds (one run of each
    program and mode per round, the order rotated)."""
    build_go(work, "go_page")
    progs = page_programs(build, work)
    env = dict(base_env(os.path.join(work, "uploads")), **get_params(), **page_bytes(build, work),
               PAGE_TEMPLATE=os.path.join(HERE, "page.tpl"))
    cmds = [(key, gzip, argv) for key, _, argv in progs for gzip in (True, False)]
    out_path = os.path.join(work, "out", "get")
    for key, gzip, argv in cmds:
        with open(out_path, "wb") as out:
            subprocess.run(argv, env=dict(env, **(GZIP if gzip else {})), stdout=out, check=True)
        gz_len, page_len = check_page(key, open(out_path, "rb").read(), gzip)
        if key == "ours" and gzip:
            sizes = (page_len, gz_len)
    argv = [TIMER, "-n", str(rounds), "-o", out_path, "-t", "10"]
    for key, gzip, cmd in cmds:
        argv += ["--"] + (["HTTP_ACCEPT_ENCODING=gzip"] if gzip else []) + cmd
    done = subprocess.run(argv, env=env, capture_output=True, text=True, check=True)
    times, peak = {}, {}
    for line in done.stdout.splitlines():
        idx, secs, _, _, kib, status = line.split()
        key, gzip, _ = cmds[int(idx)]
        if status != "0":
            raise SystemExit("GET %s (gzip %s) failed: %s" % (key, gzip, status))
        times.setdefault((key, gzip), []).append(float(secs))
        peak[(key, gzip)] = max(peak.get((key, gzip), 0), int(kib))
    return {c: statistics.median(v) for c, v in times.items()}, peak, sizes


def get_section(build, work, rounds):
    """The GET table and its goals."""
    times, peak, (page_len, gz_len) = get_bench(build, work, rounds)
    progs = page_programs(build, work)
    labels = {k: label for k, label, _ in progs}
    peer_keys = [k for k, _, _ in progs if k != "floor" and k not in OURS]
    ours = [k for k, _, _ in progs if k in OURS]
    head = ["whole GET as CGI"] + [labels[k] for k, _, _ in progs]
    for k in ours:
        head += ["fastest peer ÷ %s" % labels[k], "%s ÷ floor" % labels[k]]
    head += ["peak MiB floor"] + ["peak MiB %s" % labels[k] for k in ours]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    goals = []
    for gzip in (True, False):
        t = {k: times[(k, gzip)] for k, _, _ in progs}
        fastest = min(peer_keys, key=lambda k: t[k])
        what = "gzip (%d → %d bytes)" % (page_len, gz_len) if gzip else "no gzip (%d bytes)" % page_len
        cells = [what] + ["%.2f ms" % (t[k] * 1e3) for k, _, _ in progs]
        mode = "gzip" if gzip else "no gzip"
        limit = 1.5 if gzip else 1.3
        for k in ours:
            speedup, floor = t[fastest] / t[k], t[k] / t["floor"]
            cells += ["**%.2f** (%s)" % (speedup, labels[fastest]), "**%.2f**" % floor]
            goals.append((speedup >= 2, "whole GET, %s, %s: fastest peer ÷ kelcgi %.2f (goal >= 2)"
                          % (mode, labels[k], speedup)))
            goals.append((floor <= limit, "whole GET, %s, %s: kelcgi ÷ floor %.2f (goal <= %.1f)"
                          % (mode, labels[k], floor, limit)))
        cells += ["%.1f" % (peak[("floor", gzip)] / 1024)] + [
            "%.1f" % (peak[(k, gzip)] / 1024) for k in ours]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines), goals


# ---- the same page as FastCGI ----

def fcgi_programs(build, work):
    peers = os.path.join(build, "bench", "peers")
    return [("floor", "plain libfcgi (same bytes)", [os.path.join(peers, "fcgi_fixed_page")]),
            ("ours", "kelcgi", [os.path.join(peers, "kel_page")]),
            ("go", "Go net/http/fcgi + html/template", [os.path.join(work, "go_page"), "-fcgi"])]


class Responders:
    """FastCGI processes, each handed a listening Unix socket on standard
    input as a server or spawn-fcgi hands it; stopped with SIGTERM."""

    def __init__(self, work, cmds, env):
        import socket
        self.procs, self.sockets = [], []
        sock_dir = os.path.join(work, "sock")
        os.makedirs(sock_dir, exist_ok=True)
        for i, argv in enumerate(cmds):
            path = os.path.join(sock_dir, "fcgi%d" % i)
            if os.path.exists(path):
                os.unlink(path)
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(path)
            listener.listen(64)
            self.procs.append(subprocess.Popen(argv, stdin=listener.fileno(), stdout=subprocess.DEVNULL,
                                               env=env))
            listener.close()
            self.sockets.append(path)

    def close(self):
        for p in self.procs:
            p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def fcgi_client(build, sockets, rounds, params, prefix=None):
    """Seconds of every request, by socket index."""
    argv = [os.path.join(build, "bench", "peers", "fcgi_client"), "-n", str(rounds)]
    argv += (["-o", prefix] if prefix else []) + sockets + ["--"]
    argv += ["%s=%s" % kv for kv in params.items()]
    done = subprocess.run(argv, capture_output=True, text=True)
    if done.returncode:
        raise SystemExit("fcgi_client failed: %s" % done.stderr)
    times = {}
    for line in done.stdout.splitlines():
        idx, secs = line.split()
        times.setdefault(int(idx), []).append(float(secs))
    return times


def fcgi_section(build, work, rounds):
    """The FastCGI table and its goals: median microseconds per request of
    each responder, gzip and not, one request at a time."""
    build_go(work, "go_page")
    progs = fcgi_programs(build, work)
    env = dict(base_env(os.path.join(work, "uploads")), **page_bytes(build, work),
               PAGE_TEMPLATE=os.path.join(HERE, "page.tpl"))
    env.pop("GATEWAY_INTERFACE")
    resp = Responders(work, [argv for _, _, argv in progs], env)
    try:
        time.sleep(0.3)
        med = {}
        for gzip in (True, False):
            params = dict(get_params(), **(GZIP if gzip else {}))
            prefix = os.path.join(work, "out", "fcgi")
            fcgi_client(build, resp.sockets, 20, params, prefix)
            for i, (key, _, _) in enumerate(progs):
                data = open("%s.%d" % (prefix, i), "rb").read()
                # FastCGI answers may start with a status line of their own.
                check_page("FastCGI " + key, data, gzip)
            for i, v in fcgi_client(build, resp.sockets, rounds, params).items():
                med[(progs[i][0], gzip)] = statistics.median(v)
    finally:
        resp.close()
    labels = {k: label for k, label, _ in progs}
    head = ["the page as FastCGI, one request at a time"] + [labels[k] for k, _, _ in progs] + [
        "kelcgi ÷ libfcgi", "Go ÷ kelcgi"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    goals = []
    for gzip in (True, False):
        t = {k: med[(k, gzip)] for k, _, _ in progs}
        floor, go = t["ours"] / t["floor"], t["go"] / t["ours"]
        mode = "gzip" if gzip else "no gzip"
        lines.append("| " + " | ".join(["per request, " + mode] + ["{:,.0f} µs".format(t[k] * 1e6) for k, _, _ in progs]
                                       + ["**%.2f**" % floor, "**%.1f**" % go]) + " |")
        goals.append((floor <= 2.5, "FastCGI page, %s: kelcgi ÷ plain libfcgi %.2f (goal <= 2.5)" % (mode, floor)))
        goals.append((go >= 10, "FastCGI page, %s: Go ÷ kelcgi per request %.1f (goal >= 10)" % (mode, go)))
    return "\n".join(lines), goals


# ---- scaling of our reader ----

def scaling(build, work, rounds=3):
    ours = [p for p in programs(build, work) if p.key == "ours"][0]
    upload_dir = os.path.join(work, "uploads")
    out_path = os.path.join(work, "out", "scale")
    results = {"bytes": [], "fields": [], "pairs": []}
    series = [
        ("bytes", [1, 4, 16, 64, 256, 1024],
         lambda n: ("scale_bin%d" % n, MULTIPART, lambda f: write_file_body(f, binary_chunks(n, n)))),
        ("fields", [1000, 10000, 100000, 1000000],
         lambda n: ("scale_fields%d" % n, MULTIPART, lambda f: fields_body(f, n))),
        ("pairs", [1000, 10000, 100000, 1000000],
         lambda n: ("scale_pairs%d" % n, URLENCODED, lambda f: urlencoded_body(f, n))),
    ]
    for name, sizes, body_for in series:
        for n in sizes:
            key, ctype, writer = body_for(n)
            body, expect = make_body(work, key, writer)
            t, rss = [], 0
            for _ in range(rounds):
                secs, peak, out = run_once(ours, body, ctype, upload_dir, out_path, False)
                bad = "failed: " + out if secs is None else check_summary(ours, out, expect, False)
                if bad:
                    raise SystemExit("scaling %s: %s" % (key, bad))
                t.append(secs)
                rss = max(rss, peak)
            results[name].append((n, statistics.median(t), rss))
            print("  scaling %-18s %8.4f s  %6.1f MiB peak" % (key, statistics.median(t), rss / 1024),
                  flush=True)
            if n >= 256 and name == "bytes":
                os.unlink(body)
                os.unlink(body + ".expect")
    return results


def svg_plot(path, title, xlabel, points, unit):
    """A log-log plot of time against size, with the line of linear cost
    through the largest point."""
    import math
    w, h, ml, mr, mt, mb = 660, 420, 70, 45, 40, 50
    xs = [math.log10(p[0]) for p in points]
    ys = [math.log10(p[1]) for p in points]
    lin = [math.log10(points[-1][1] * p[0] / points[-1][0]) for p in points]
    x0, x1 = min(xs), max(xs)
    y0, y1 = math.floor(min(ys + lin)), math.ceil(max(ys + lin))

    def px(x):
        return ml + (x - x0) / (x1 - x0) * (w - ml - mr)

    def py(y):
        return h - mb - (y - y0) / (y1 - y0) * (h - mt - mb)

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="sans-serif" font-size="12">' % (w, h),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="24" font-size="15">%s</text>' % (ml, title)]
    for e in range(int(y0), int(y1) + 1):
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#ddd"/>' % (ml, w - mr, py(e), py(e)))
        out.append('<text x="%d" y="%.1f" text-anchor="end">%g s</text>' % (ml - 6, py(e) + 4, 10 ** e))
    for p, x in zip(points, xs):
        out.append('<line x1="%.1f" x2="%.1f" y1="%d" y2="%d" stroke="#ddd"/>' % (px(x), px(x), mt, h - mb))
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>' % (px(x), h - mb + 16, fmt_count(p[0], unit)))
    out.append('<text x="%d" y="%d" text-anchor="middle">%s</text>' % ((ml + w - mr) // 2, h - 10, xlabel))
    out.append('<polyline fill="none" stroke="#999" stroke-dasharray="5,4" points="%s"/>'
               % " ".join("%.1f,%.1f" % (px(x), py(y)) for x, y in zip(xs, lin)))
    out.append('<polyline fill="none" stroke="#1060c0" stroke-width="2" points="%s"/>'
               % " ".join("%.1f,%.1f" % (px(x), py(y)) for x, y in zip(xs, ys)))
    for x, y in zip(xs, ys):
        out.append('<circle cx="%.1f" cy="%.1f" r="3.5" fill="#1060c0"/>' % (px(x), py(y)))
    out.append('<text x="%d" y="%d" fill="#1060c0">measured (median wall time)</text>' % (ml + 10, mt + 14))
    out.append('<text x="%d" y="%d" fill="#777">linear cost through the largest point</text>'
               % (ml + 10, mt + 30))
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def fmt_count(n, unit):
    if unit == "MiB":
        return "%d MiB" % n if n < 1024 else "%d GiB" % (n // 1024)
    return "{:,}".format(n)


# ---- report ----

def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30)
    fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", ROOT], capture_output=True, text=True).stdout.strip()

    def version(argv, pattern=r"\S+"):
        try:
            text = subprocess.run(argv, capture_output=True, text=True).stdout + ""
        except OSError:
            return "?"
        m = re.search(pattern, text)
        return m.group(0) if m else "?"

    def deb(pkg):
        return version(["dpkg-query", "-W", "-f=${Version}", pkg])

    return [
        "%s, %d cores, %.0f GiB memory, Linux %s; bodies and uploads on %s" % (
            cpu, os.cpu_count(), mem, platform.release(), fs or "?"),
        "peers: busboy %s (Node %s), Go %s, python-multipart %s and cgi of Python %s, cgicc %s" % (
            version(["npm", "ls", "busboy", "--prefix", os.path.join(BUILD_WORK, "node")], r"(?<=busboy@)[\d.]+"),
            version(["node", "--version"]).lstrip("v"), version(["go", "version"], r"(?<=go)\d[\d.]+"),
            deb("python3-multipart"), version([PYTHON, "--version"], r"\d[\d.]+"), deb("libcgicc3")),
    ]


def write_section(doc, name, text):
    """Puts text, a block from "<!-- NAME begin -->" to "<!-- NAME end -->"
    lines, into the page doc in place of its block of that name, or at the
    end when it has none (bench/board_cpu.py and json_bench.py)."""
    old = open(doc).read() if os.path.exists(doc) else "# Benchmarks\n"
    pattern = re.compile(r"^<!-- %s begin -->$.*?^<!-- %s end -->$" % (re.escape(name), re.escape(name)),
                         re.M | re.S)
    new = pattern.sub(lambda _: text, old) if pattern.search(old) else old.rstrip("\n") + "\n\n" + text + "\n"
    with open(doc, "w") as f:
        f.write(new)
    print("wrote %s" % doc)


def fmt_s(v):
    if v is None:
        return "fail"
    return "%.3f" % v if v >= 0.01 else "%.4f" % v


BUILD_WORK = ""


def main():
    global BUILD_WORK
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--rows", default=",".join(r[0] for r in ROWS))
    ap.add_argument("--no-pipe", action="store_true")
    ap.add_argument("--scaling", action="store_true")
    ap.add_argument("--doc", default=None)
    ap.add_argument("--get-only", action="store_true", help="only the whole GET page, CGI and FastCGI")
    ap.add_argument("--get-rounds", type=int, default=500, help="interleaved rounds of the GET page")
    ap.add_argument("--fcgi-rounds", type=int, default=2000, help="requests to each FastCGI responder")
    args = ap.parse_args()

    global TIMER
    load_start = os.getloadavg()[0]
    build = os.path.abspath(args.build)
    work = os.path.join(build, "peers-work")
    BUILD_WORK = work
    TIMER = os.path.join(build, "bench", "peers", "spawn_timer")
    for d in ("bodies", "uploads", "out"):
        os.makedirs(os.path.join(work, d), exist_ok=True)
    upload_dir = os.path.join(work, "uploads")
    leftovers(upload_dir)
    if args.get_only:
        get_table, goals = get_section(build, work, args.get_rounds)
        fcgi_table, fcgi_goals = fcgi_section(build, work, args.fcgi_rounds)
        print(get_table + "\n\n" + fcgi_table + "\n")
        for ok, text in goals + fcgi_goals:
            print("%s %s" % ("met   " if ok else "MISSED", text))
        return
    prepare_peers(work)
    progs = programs(build, work)
    missing = {"busboy", "go", "pymultipart", "pycgi", "cgicc", "ours"} - {p.key for p in progs}
    if missing:
        raise SystemExit("missing programs: %s" % ", ".join(sorted(missing)))

    rows = [r for r in ROWS if r[0] in args.rows.split(",")]
    bodies = {}
    for key, _, _, writer in rows:
        bodies[key] = make_body(work, key, writer)
    modes = ["file"] if args.no_pipe else ["file", "pipe"]
    cells = [(r, m) for r in rows for m in modes]

    # Contents first: every stored file's CRC-32 and the field counts, and
    # that nothing is left behind; then the peak memory of a run as timed.
    failed, peak = {}, {}
    for (key, label, ctype, _), mode in cells:
        body, expect = bodies[key]
        for prog in progs:
            out_path = os.path.join(work, "out", prog.key)
            secs, _, out = run_once(prog, body, ctype, upload_dir, out_path, mode == "pipe",
                                    extra_env={"CHECK": "1"})
            bad = ("failed: " + out) if secs is None else check_summary(prog, out, expect, True)
            left = leftovers(upload_dir)
            if not bad and left and prog.kind != "floor":
                bad = "left files behind: %s" % ", ".join(left)
            if bad:
                failed[(key, mode, prog.key)] = bad
                print("  %s %s %s: %s" % (key, mode, prog.key, bad), file=sys.stderr, flush=True)
                continue
            secs, rss, out = run_once(prog, body, ctype, upload_dir, out_path, mode == "pipe", KEEP)
            peak[(key, mode, prog.key)] = rss if secs is not None else None
            leftovers(upload_dir)

    times = {}
    for rnd in range(args.rounds):
        t0 = time.perf_counter()
        for (key, label, ctype, _), mode in cells:
            body, expect = bodies[key]
            turn = rnd % len(progs)
            for prog in progs[turn:] + progs[:turn]:
                cell = (key, mode, prog.key)
                if cell in failed:
                    continue
                out_path = os.path.join(work, "out", prog.key)
                secs, _, out = run_once(prog, body, ctype, upload_dir, out_path, mode == "pipe", KEEP)
                bad = ("failed: " + out) if secs is None else check_summary(prog, out, expect, False)
                leftovers(upload_dir)
                if bad:
                    failed[cell] = bad
                    print("  %s %s %s: %s" % (key, mode, prog.key, bad), file=sys.stderr, flush=True)
                    continue
                times.setdefault(cell, []).append(secs)
        print("round %d of %d: %.1f s" % (rnd + 1, args.rounds, time.perf_counter() - t0),
              file=sys.stderr, flush=True)

    med = {c: statistics.median(v) for c, v in times.items() if c not in failed}
    peer_keys = [p.key for p in progs if p.kind == "peer"]
    labels = {p.key: p.label for p in progs}

    head = ["body", "stdin", "cat", "dd bs=4096"] + [labels[k] for k in peer_keys] + [
        "kelcgi", "fastest peer ÷ kelcgi", "kelcgi ÷ cat", "peak MiB kelcgi", "peak MiB fastest peer"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    goals = []
    for (key, label, ctype, _), mode in cells:
        def t(k):
            return med.get((key, mode, k))
        row = [label, mode, fmt_s(t("cat")), fmt_s(t("dd"))] + [fmt_s(t(k)) for k in peer_keys]
        ours = t("ours")
        row.append(fmt_s(ours))
        done = [k for k in peer_keys if t(k) is not None]
        fastest = min(done, key=t) if done else None
        if ours and fastest:
            speedup = t(fastest) / ours
            row.append("**%.2f** (%s)" % (speedup, labels[fastest]))
            goals.append((speedup >= 2, "%s, %s: fastest peer ÷ kelcgi %.2f (goal >= 2)" % (label, mode, speedup)))
        else:
            row.append("-")
        if ours and t("cat"):
            row.append("%.2f" % (ours / t("cat")))
            if key == "bin64":
                goals.append((ours / t("cat") <= 1.5,
                              "%s, %s: kelcgi ÷ cat %.2f (goal <= 1.5)" % (label, mode, ours / t("cat"))))
        else:
            row.append("-")
        mo = peak.get((key, mode, "ours"))
        mp = peak.get((key, mode, fastest)) if fastest else None
        row.append("%.1f" % (mo / 1024) if mo else "-")
        row.append("%.1f" % (mp / 1024) if mp else "-")
        if mo and key.startswith("bin") or mo and key == "text32":
            goals.append((mo <= 3 * 1024, "%s, %s: kelcgi peak %.1f MiB (goal <= 3)" % (label, mode, mo / 1024)))
        lines.append("| " + " | ".join(row) + " |")
    table = "\n".join(lines)

    mem_head = ["body", "stdin"] + [labels[k] for k in peer_keys] + ["kelcgi"]
    mem_lines = ["| " + " | ".join(mem_head) + " |", "|" + "---|" * len(mem_head)]
    for (key, label, ctype, _), mode in cells:
        vals = [peak.get((key, mode, k)) for k in peer_keys + ["ours"]]
        mem_lines.append("| " + " | ".join([label, mode] + ["%.1f" % (v / 1024) if v else "-" for v in vals]) + " |")
    mem_table = "\n".join(mem_lines)

    get_table, get_goals = get_section(build, work, args.get_rounds)
    fcgi_table, fcgi_goals = fcgi_section(build, work, args.fcgi_rounds)
    goals += get_goals + fcgi_goals

    print(table)
    print()
    print(get_table)
    print()
    print(fcgi_table)
    print()
    for ok, text in goals:
        print("%s %s" % ("met   " if ok else "MISSED", text))
    for cell, why in sorted(failed.items()):
        print("failed %s: %s" % (" ".join(cell), why))

    scale = scaling(build, work) if args.scaling else None

    if args.doc:
        when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        doc = ["# Benchmarks", "",
               "Made by `make bench-peers` (bench/peers/run.py) on %s." % when, ""]
        doc += ["- " + m for m in machine()]
        # A shared machine slows every program, but not all alike: the
        # load says how far to trust the ratios of a run.
        doc += ["- load average (1 minute) %.1f at the start of the run, %.1f at its end, on %d cores"
                % (load_start, os.getloadavg()[0], os.cpu_count())]
        doc += ["- %d interleaved rounds, the order of the programs rotated from round to round; "
                "each figure is the median wall time in seconds of one process from start to exit "
                "(through a pipe: the feeding `cat` as well), started and timed by "
                "bench/peers/spawn_timer.c (posix_spawn, clock_gettime and wait4, no shell or "
                "`time` wrapper). Every program reads the body on standard input and stores file "
                "parts in the same directory on disk. In the timed runs every program keeps its "
                "stored files (`KEEP_UPLOADS`) and the harness removes them after the run, so "
                "that releasing their pages counts for no program. Before the rounds, every "
                "program's stored files are checked by CRC-32, its fields by count and size, and "
                "that it removes its files by itself." % args.rounds,
                "- The floors copy the body into a file of the same directory: `cat`, and `dd bs=4096`.",
                "- Peak memory is the maximum resident set size that wait4 reports for the program.",
                "", "## Request bodies", "", table, "",
                "## Peak resident memory (MiB)", "", mem_table, "",
                "## A whole GET request", "",
                "The page of bench/peers/kel_page.c (init, 10 query pairs, 100 rows set below "
                "their nodes, bench/peers/page.tpl) and the same page from GNU cgicc (written by "
                "hand: cgicc has no templates), Go's net/http/cgi with html/template, and Python's "
                "standard library, each compressing with gzip level 6 when the client accepts it. "
                "The floor (bench/peers/fixed_page.c) writes the bytes kelcgi answered with. "
                "kelcgi is the same program twice: linked with libkel_cgi.so, and with the archive "
                "libkel_cgi.a (libc still shared, as for the floor and cgicc), the build "
                "docs/deploy.md recommends for CGI. "
                "Median wall time of %d interleaved rounds, every program and mode once per round, "
                "the order rotated." % args.get_rounds, "",
                get_table, "",
                "## The same page as FastCGI", "",
                "One process of each, one request at a time on a new Unix socket connection "
                "(bench/peers/fcgi_client.c), %d requests to each, interleaved; the median time "
                "from connect to the end of the answer. The floor (bench/peers/fcgi_fixed_page.c) "
                "is a plain libfcgi program writing the bytes kelcgi answered with as CGI." % args.fcgi_rounds, "",
                fcgi_table, "",
                "## Goals", ""]
        doc += ["- %s: %s" % ("met" if ok else "**missed**", text) for ok, text in goals]
        if failed:
            doc += ["", "Failed runs:", ""] + ["- %s: %s" % (" ".join(c), w) for c, w in sorted(failed.items())]
        if scale:
            docs = os.path.dirname(os.path.abspath(args.doc))
            svg_plot(os.path.join(docs, "scaling-bytes.svg"), "kelcgi: one binary file part",
                     "file part size", scale["bytes"], "MiB")
            svg_plot(os.path.join(docs, "scaling-fields.svg"), "kelcgi: small multipart fields",
                     "fields", scale["fields"], "count")
            svg_plot(os.path.join(docs, "scaling-pairs.svg"), "kelcgi: URL-encoded pairs",
                     "pairs", scale["pairs"], "count")
            doc += ["", "## Cost against size (kelcgi, body from a file)", "",
                    "Whole processes, as in the tables above: at the small end the start of "
                    "a process (a few milliseconds here) outweighs the body, so the cost per "
                    "unit only settles from about 10,000 fields or 16 MiB on.", "",
                    "| series | size | seconds | per unit | peak MiB |", "|---|---|---|---|---|"]
            for name, unit, per in (("bytes", "MiB", "ms/MiB"), ("fields", "count", "µs/field"),
                                    ("pairs", "count", "µs/pair")):
                for n, secs, rss in scale[name]:
                    scale_per = secs * 1e3 / n if unit == "MiB" else secs * 1e6 / n
                    doc.append("| %s | %s | %.4f | %.3f %s | %.1f |" % (
                        name, fmt_count(n, unit), secs, scale_per, per, rss / 1024))
            doc += ["", "![time against file part size](scaling-bytes.svg)",
                    "![time against fields](scaling-fields.svg)",
                    "![time against URL-encoded pairs](scaling-pairs.svg)"]
        # Sections that another benchmark writes into the same page, each
        # between "<!-- NAME begin -->" and "<!-- NAME end -->" lines
        # (bench/fcgi_bench.sh), are kept.
        if os.path.exists(args.doc):
            with open(args.doc) as f:
                old = f.read()
            for block in re.finditer(r"^<!-- ([\w-]+) begin -->$.*?^<!-- \1 end -->$", old, re.M | re.S):
                doc += ["", block.group(0)]
        with open(args.doc, "w") as f:
            f.write("\n".join(doc) + "\n")
        print("wrote %s" % args.doc)


if __name__ == "__main__":
    main()
