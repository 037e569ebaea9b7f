#!/usr/bin/python3
"""Side-by-side comparison of this library's request reader with its peers.

Every program reads the same request bodies from standard input (a file,
then a pipe fed by cat), stores file parts in the same directory on disk
and prints a summary (fields COUNT BYTES, file NAME SIZE [CRC32]) that is
checked against what the body holds. Rounds are interleaved (every body
and program once per round); the table gives the median wall time of the
rounds, the peak resident memory comes from /usr/bin/time -v.

    run.py BUILD_DIR [--rounds N] [--rows ROW,...] [--no-pipe]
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


def run_once(prog, body, ctype, upload_dir, out_path, pipe, extra_env=None, wrap=None):
    """Runs prog on body; returns (seconds, peak KiB from wait4, stdout).
    The wait4 figure of a child started by posix_spawn includes the memory
    of this script (the child shares it until exec): peak memory is taken
    with /usr/bin/time -v instead."""
    env = base_env(upload_dir)
    env.update(REQUEST_METHOD="POST", CONTENT_TYPE=ctype, CONTENT_LENGTH=str(os.path.getsize(body)))
    env.update(prog.env)
    env.update(extra_env or {})
    argv = (wrap or []) + prog.argv
    if prog.kind == "floor":
        # The floors copy the body into an unlinked file of the upload
        # directory, freed when they exit, as the peers free theirs.
        fd = os.open(upload_dir, os.O_TMPFILE | os.O_WRONLY, 0o600)
    else:
        fd = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    body_fd = os.open(body, os.O_RDONLY)
    pids = []
    t0 = time.perf_counter()
    if pipe:
        r, w = os.pipe()
        pids.append(os.posix_spawnp("cat", ["cat"], env, file_actions=[
            (os.POSIX_SPAWN_DUP2, body_fd, 0), (os.POSIX_SPAWN_DUP2, w, 1)]))
        pids.append(os.posix_spawnp(argv[0], argv, env, file_actions=[
            (os.POSIX_SPAWN_DUP2, r, 0), (os.POSIX_SPAWN_DUP2, fd, 1)]))
        os.close(r)
        os.close(w)
    else:
        pids.append(os.posix_spawnp(argv[0], argv, env, file_actions=[
            (os.POSIX_SPAWN_DUP2, body_fd, 0), (os.POSIX_SPAWN_DUP2, fd, 1)]))
    os.close(body_fd)
    os.close(fd)
    deadline = t0 + TIMEOUT
    status, rss = 0, 0
    remaining = set(pids)
    while remaining:
        for pid in list(remaining):
            done, st, ru = os.wait4(pid, os.WNOHANG)
            if done:
                remaining.discard(pid)
                if pid == pids[-1]:
                    status, rss = st, ru.ru_maxrss
                elif st:
                    status = status or st
        if remaining:
            if time.perf_counter() > deadline:
                for pid in remaining:
                    os.kill(pid, signal.SIGKILL)
                for pid in remaining:
                    os.waitpid(pid, 0)
                return None, 0, "timeout"
            time.sleep(0.0002)
    secs = time.perf_counter() - t0
    if status:
        err = "exit status %d" % (os.waitstatus_to_exitcode(status))
        return None, 0, err
    out = ""
    if prog.kind != "floor":
        with open(out_path) as f:
            out = f.read()
    return secs, rss, out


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


def peak_rss_time_v(prog, body, ctype, upload_dir, out_path, pipe):
    """Peak resident memory in KiB as /usr/bin/time -v reports it."""
    report = out_path + ".time"
    secs, _, out = run_once(prog, body, ctype, upload_dir, out_path + ".mem", pipe,
                            wrap=["/usr/bin/time", "-v", "-o", report])
    if secs is None:
        return None
    with open(report) as f:
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read())
    return int(m.group(1)) if m else None


def leftovers(upload_dir):
    names = os.listdir(upload_dir)
    for name in names:
        os.unlink(os.path.join(upload_dir, name))
    return names


# ---- the whole GET request ----

def get_bench(build, work, rounds, reps=40):
    peers = os.path.join(build, "bench", "peers")
    query = "&".join("q%d=value+%d" % (i, i) for i in range(8)) + "&q=red+shoes&page=2"
    env = base_env(os.path.join(work, "uploads"))
    env.update(REQUEST_METHOD="GET", QUERY_STRING=query, HTTP_ACCEPT_ENCODING="gzip",
               HTTP_USER_AGENT="Mozilla/5.0 (X11; Linux x86_64) bench",
               SERVER_NAME="localhost", SERVER_PORT="80", SCRIPT_NAME="/page.cgi",
               PAGE_TEMPLATE=os.path.join(HERE, "page.tpl"))
    progs = [("floor", os.path.join(peers, "fixed_page")), ("ours", os.path.join(peers, "kel_page"))]
    out_path = os.path.join(work, "out", "get")
    # Check the page once: headers, a gzip body holding the hundred rows.
    subprocess.run([progs[1][1]], env=env, stdout=open(out_path, "wb"), check=True)
    data = open(out_path, "rb").read()
    head, _, body = data.partition(b"\r\n\r\n")
    if b"Content-Encoding: gzip" not in head:
        raise SystemExit("GET page: not gzip-compressed:\n%r" % head)
    page = zlib.decompress(body, 16 + zlib.MAX_WBITS)
    if page.count(b"<tr id=") != 100 or b"red shoes" not in page:
        raise SystemExit("GET page: wrong content")
    times = {k: [] for k, _ in progs}
    peak = {}
    report = out_path + ".time"
    for key, path in progs:
        subprocess.run(["/usr/bin/time", "-v", "-o", report, path], env=env,
                       stdout=subprocess.DEVNULL, check=True)
        with open(report) as f:
            peak[key] = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1))
    for _ in range(rounds):
        for key, path in progs:
            t = []
            for _ in range(reps):
                fd = os.open(out_path, os.O_WRONLY | os.O_TRUNC)
                t0 = time.perf_counter()
                pid = os.posix_spawn(path, [path], env, file_actions=[(os.POSIX_SPAWN_DUP2, fd, 1)])
                _, st = os.waitpid(pid, 0)
                t.append(time.perf_counter() - t0)
                os.close(fd)
                if st:
                    raise SystemExit("GET %s failed" % key)
            times[key].append(statistics.median(t))
    return {k: statistics.median(v) for k, v in times.items()}, peak, len(body), len(page)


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
            t = []
            for _ in range(rounds):
                secs, rss, out = run_once(ours, body, ctype, upload_dir, out_path, False)
                bad = "failed: " + out if secs is None else check_summary(ours, out, expect, False)
                if bad:
                    raise SystemExit("scaling %s: %s" % (key, bad))
                t.append(secs)
            rss = peak_rss_time_v(ours, body, ctype, upload_dir, out_path, False)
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


def fmt_s(v):
    if v is None:
        return "fail"
    return "%.3f" % v if v >= 0.01 else "%.4f" % v


BUILD_WORK = ""


def get_section(build, work, rounds):
    """The GET table and its goal line."""
    get_times, get_peak, gz_len, page_len = get_bench(build, work, rounds)
    get_ratio = get_times["ours"] / get_times["floor"]
    get_table = "\n".join([
        "| request | exec floor (fixed page) | kelcgi page | kelcgi ÷ floor | peak MiB floor | peak MiB kelcgi |",
        "|---|---|---|---|---|---|",
        "| GET: init, 10 query pairs, 100-row template, gzip (%d → %d bytes) | %.2f ms | %.2f ms | **%.2f** | %.1f | %.1f |" % (
            page_len, gz_len, get_times["floor"] * 1e3, get_times["ours"] * 1e3, get_ratio,
            get_peak["floor"] / 1024, get_peak["ours"] / 1024)])
    return get_table, (get_ratio <= 1.3, "whole GET: kelcgi ÷ exec floor %.2f (goal <= 1.3)" % get_ratio)


def main():
    global BUILD_WORK
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--rows", default=",".join(r[0] for r in ROWS))
    ap.add_argument("--no-pipe", action="store_true")
    ap.add_argument("--scaling", action="store_true")
    ap.add_argument("--doc", default=None)
    ap.add_argument("--get-only", action="store_true", help="only the whole GET request")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    work = os.path.join(build, "peers-work")
    BUILD_WORK = work
    for d in ("bodies", "uploads", "out"):
        os.makedirs(os.path.join(work, d), exist_ok=True)
    upload_dir = os.path.join(work, "uploads")
    leftovers(upload_dir)
    if args.get_only:
        get_table, (ok, text) = get_section(build, work, args.rounds)
        print(get_table)
        print()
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
    # the peak memory under /usr/bin/time -v.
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
            peak[(key, mode, prog.key)] = peak_rss_time_v(prog, body, ctype, upload_dir, out_path,
                                                          mode == "pipe")
            leftovers(upload_dir)

    times = {}
    for rnd in range(args.rounds):
        t0 = time.perf_counter()
        for (key, label, ctype, _), mode in cells:
            body, expect = bodies[key]
            for prog in progs:
                cell = (key, mode, prog.key)
                if cell in failed:
                    continue
                out_path = os.path.join(work, "out", prog.key)
                secs, _, out = run_once(prog, body, ctype, upload_dir, out_path, mode == "pipe")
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

    get_table, get_goal = get_section(build, work, args.rounds)
    goals.append(get_goal)

    print(table)
    print()
    print(get_table)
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
        doc += ["- %d interleaved rounds; each figure is the median wall time in seconds of one "
                "process from start to exit (through a pipe: the feeding `cat` as well). Every "
                "program reads the body on standard input and stores file parts in the same "
                "directory on disk; stored files are removed before the program ends. Before the "
                "rounds, every program's stored files are checked by CRC-32 and its fields by "
                "count and size." % args.rounds,
                "- The floors copy the body into a file of the same directory: `cat`, and `dd bs=4096`.",
                "- Peak memory is the maximum resident set size reported by `/usr/bin/time -v`.",
                "", "## Request bodies", "", table, "",
                "## Peak resident memory (MiB)", "", mem_table, "",
                "## A whole GET request", "",
                "Median time of one process run (the median of %d runs per round, the median of "
                "the rounds). The exec floor is a C program that writes a fixed page. The "
                "kelcgi page (bench/peers/kel_page.c) sets each row's values below the row's "
                "node with fixed names, as an efficient page would, instead of formatting a "
                "full path with snprintf for every value." % 40, "",
                get_table, "",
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
