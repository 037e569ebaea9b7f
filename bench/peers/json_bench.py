#!/usr/bin/python3
"""JSON request bodies read by this library and by its peers, side by side.

Every program is a whole CGI process reading a JSON body (objects, arrays,
strings with escapes, numbers, literals) from standard input, a file,
and printing a summary of what it read ("json VALUES STRINGS
STRING_BYTES"), checked against Python's own count before the rounds.
Rounds are interleaved (every body and program once per round); the table
gives the median wall time of the rounds, peak resident memory comes from
/usr/bin/time -v. Writes its section of docs/benchmarks.md with --doc.

    json_bench.py BUILD_DIR [--rounds N] [--doc docs/benchmarks.md]
"""
import argparse
import datetime
import json
import os
import platform
import random
import re
import statistics
import subprocess
import sys
import time

import run  # the peer comparison beside this file, for its section writer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PYTHON = "/usr/bin/python3"
MIB = 1 << 20
BODY_VERSION = "1"
BLOCK = "json-bench"
GOAL = 2.0

WORDS = ["alpha", "beta", "gamma", "delta", "\u00e9t\u00e9", "\u65e5\u672c", "quote\"d",
         "back\\slash", "tab\tbed", "line\nbreak", "\u2028sep", "emoji \U0001F600", "slash/ed"]


def record(rng, i):
    """One record: every kind of value, escapes in the strings."""
    return {
        "id": i,
        "name": "user %d %s" % (i, rng.choice(WORDS)),
        "email": "user%d@example.org" % i,
        "score": round(rng.uniform(-1e4, 1e4), rng.randint(0, 6)),
        "ratio": float("%.3e" % rng.uniform(0, 1)),
        "active": rng.random() < 0.5,
        "parent": None if rng.random() < 0.5 else rng.randint(0, i + 1),
        "tags": [rng.choice(WORDS) for _ in range(rng.randint(0, 5))],
        "position": {"x": rng.randint(-1000, 1000), "y": rng.randint(-1000, 1000),
                     "label": rng.choice(WORDS)},
        "history": [[rng.randint(0, 99), rng.random() < 0.5] for _ in range(rng.randint(0, 3))],
    }


def write_body(path, mib, seed):
    """A document of about mib MiB: {"meta": {...}, "items": [records]}."""
    rng = random.Random(seed)
    want = mib * MIB
    items, size = [], 0
    while size < want:
        r = record(rng, len(items))
        # ensure_ascii off for some records, so that raw UTF-8 and \u
        # escapes both come.
        text = json.dumps(r, ensure_ascii=len(items) % 3 == 0)
        items.append(text)
        size += len(text.encode()) + 1
    doc = '{"meta": {"generator": "json_bench", "count": %d, "version": 1.0}, "items": [\n%s\n]}\n' % (
        len(items), ",\n".join(items))
    with open(path + ".tmp", "wb") as f:
        f.write(doc.encode())
    os.rename(path + ".tmp", path)


def summary_of(path):
    with open(path, "rb") as f:
        doc = json.load(f)
    values = strings = nbytes = 0
    todo = [doc]
    while todo:
        v = todo.pop()
        values += 1
        if isinstance(v, str):
            strings += 1
            nbytes += len(v.encode())
        elif isinstance(v, list):
            todo.extend(v)
        elif isinstance(v, dict):
            todo.extend(v.values())
    return "json %d %d %d" % (values, strings, nbytes)


def make_body(work, mib):
    path = os.path.join(work, "bodies", "json%d" % mib)
    meta = path + ".expect"
    if os.path.exists(meta) and os.path.exists(path):
        with open(meta) as m:
            stamp, expect = m.read().split("\n", 1)
        if stamp == BODY_VERSION:
            return path, expect.strip()
    write_body(path, mib, mib)
    expect = summary_of(path)
    with open(meta, "w") as m:
        m.write(BODY_VERSION + "\n" + expect + "\n")
    return path, expect


def programs(build, work):
    progs = [
        ("cat", "cat (floor)", ["cat"]),
        ("go", "Go encoding/json", [os.path.join(work, "go_json")]),
        ("python", "Python json", [PYTHON, os.path.join(HERE, "py_json.py")]),
        ("node", "Node JSON.parse", ["node", os.path.join(HERE, "node_json.js")]),
        ("ours", "kelcgi", [os.path.join(build, "bench", "peers", "kel_json")]),
    ]
    return [p for p in progs if p[0] == "cat" or os.path.exists(p[2][-1])]


def env_for(body):
    return {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8",
            "HOME": os.environ.get("HOME", "/root"), "GATEWAY_INTERFACE": "CGI/1.1",
            "REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/json",
            "CONTENT_LENGTH": str(os.path.getsize(body))}


def run_once(argv, body, out_path, wrap=None):
    """Seconds from spawn to exit, and the output."""
    argv = (wrap or []) + argv
    body_fd = os.open(body, os.O_RDONLY)
    out_fd = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    t0 = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, env_for(body), file_actions=[
        (os.POSIX_SPAWN_DUP2, body_fd, 0), (os.POSIX_SPAWN_DUP2, out_fd, 1)])
    _, status = os.waitpid(pid, 0)
    secs = time.perf_counter() - t0
    os.close(body_fd)
    os.close(out_fd)
    if status:
        raise SystemExit("%s failed on %s: status %d" % (argv, body, status))
    with open(out_path, "rb") as f:
        return secs, f.read().decode(errors="replace").strip()


def peak_kib(argv, body, out_path):
    report = out_path + ".time"
    run_once(argv, body, out_path, wrap=["/usr/bin/time", "-v", "-o", report])
    with open(report) as f:
        return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1))


def version(argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        return (out.stdout or out.stderr).strip().split("\n")[0]
    except OSError:
        return "?"


def fmt(secs):
    return "%.4f" % secs if secs < 0.01 else "%.3f" % secs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--sizes", default="1,16")
    ap.add_argument("--doc", default=None)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    work = os.path.join(build, "bench-json")
    for d in ("bodies", "out", "gocache"):
        os.makedirs(os.path.join(work, d), exist_ok=True)
    env = dict(os.environ, GO111MODULE="off", GOPROXY="off", GOFLAGS="",
               GOCACHE=os.path.join(work, "gocache"), GOPATH=os.path.join(work, "gopath"))
    subprocess.run(["go", "build", "-o", os.path.join(work, "go_json"),
                    os.path.join(HERE, "go_json.go")], check=True, env=env)

    sizes = [int(s) for s in args.sizes.split(",")]
    bodies = [(mib,) + make_body(work, mib) for mib in sizes]
    progs = programs(build, work)
    out = os.path.join(work, "out", "run")
    # Every program reads every body right, and its peak memory.
    peak = {}
    for mib, path, expect in bodies:
        for key, label, argv in progs:
            _, got = run_once(argv, path, out)
            if key != "cat" and got != expect:
                raise SystemExit("%s on %d MiB: %r, expected %r" % (label, mib, got, expect))
            peak[mib, key] = peak_kib(argv, path, out)
    times = {(mib, key): [] for mib, _, _ in bodies for key, _, _ in progs}
    for _ in range(args.rounds):
        for mib, path, _ in bodies:
            for key, _, argv in progs:
                times[mib, key].append(run_once(argv, path, out)[0])
    med = {k: statistics.median(v) for k, v in times.items()}

    labels = [label for _, label, _ in progs]
    lines = ["<!-- %s begin -->" % BLOCK, "## JSON request bodies", "",
             "Made by `make bench-json` (bench/peers/json_bench.py) on %s, load average %.1f "
             "on %d cores." % (datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                               os.getloadavg()[0], os.cpu_count()), "",
             "- peers: %s, %s, Python %s json, Node %s" % (
                 "Go encoding/json (Unmarshal into map[string]any)", version(["go", "version"]),
                 platform.python_version(), version(["node", "--version"])),
             "- %d interleaved rounds; each figure is the median wall time in seconds of one "
             "process from start to exit, the body (objects, arrays, strings with escapes and "
             "raw UTF-8, numbers, literals) on standard input from a file. Every program reads "
             "the whole document and walks it, and its count of values, strings and string bytes "
             "is checked against Python's before the rounds. kelcgi is bench/peers/kel_json.c: "
             "cgi_register_json, cgi_parse, a walk of JSON asking each node its type "
             "(cgi_json_node_kind)." % args.rounds,
             "- Peak memory is the maximum resident set size reported by `/usr/bin/time -v`.",
             "- The tree holds every value as a node, its type kept in the node (docs/json.md): "
             "for a large document, building and freeing the nodes is most of kelcgi's time and "
             "memory, the parse by simdjson a smaller part.",
             "- For a body of megabytes, the body buffer, the parser's buffers and the tree's "
             "blocks ask for transparent huge pages (a form's do not): most of the rest of "
             "kelcgi's time is the kernel clearing the pages it hands out, and huge pages take "
             "one fault per 2 MiB. On this virtual machine, whose kernel reports free memory to "
             "its host, a run right after another large process exited (as here, after Node) "
             "is slower, the more so with huge pages, so the 16 MiB figure moves with the "
             "machine's load and with what ran before it.",
             "", "| body | " + " | ".join(labels) + " | fastest peer ÷ kelcgi |",
             "|---|" + "---|" * (len(labels) + 1)]
    goals = []
    for mib, path, expect in bodies:
        peers = [(med[mib, k], label) for k, label, _ in progs if k not in ("cat", "ours")]
        best, best_label = min(peers)
        ratio = best / med[mib, "ours"]
        lines.append("| %d MiB (%s bytes, %s values) | " % (
            mib, "{:,}".format(os.path.getsize(path)), "{:,}".format(int(expect.split()[1]))) +
            " | ".join(fmt(med[mib, k]) for k, _, _ in progs) +
            " | **%.2f** (%s) |" % (ratio, best_label))
        goals.append("- %s: %d MiB: fastest peer ÷ kelcgi %.2f (goal >= %.0f)" % (
            "met" if ratio >= GOAL else "NOT met", mib, ratio, GOAL))
    lines += ["", "Peak resident memory (MiB):", "",
              "| body | " + " | ".join(labels) + " |", "|---|" + "---|" * len(labels)]
    for mib, _, _ in bodies:
        lines.append("| %d MiB | " % mib + " | ".join(
            "%.1f" % (peak[mib, k] / 1024) for k, _, _ in progs) + " |")
    lines += [""] + goals + ["<!-- %s end -->" % BLOCK]
    text = "\n".join(lines)
    print(text)
    if args.doc:
        run.write_section(args.doc, BLOCK, text)


if __name__ == "__main__":
    sys.exit(main())
