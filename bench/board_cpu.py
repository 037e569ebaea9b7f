#!/usr/bin/python3
"""Worker CPU time per request of the message board's list page (ten
messages) served by examples/board/board.cpp as a CGI program and as one
FastCGI process.

CGI: every request is a process of its own, started by
bench/peers/spawn_timer.c; its CPU time (user and system) comes from
wait4. FastCGI: one process answers the requests one at a time
(bench/peers/fcgi_client.c, a new connection each); its CPU time is the
run time the kernel accounts to its threads (/proc/PID/task/*/schedstat)
over the timed requests, after warm-up requests that are not counted.

    board_cpu.py BUILD_DIR [--cgi-runs N] [--requests N] [--doc FILE]

With --doc, the table goes into FILE between "<!-- board-cpu begin -->"
and "<!-- board-cpu end -->" (replaced, or added at the end; run.py keeps
the section when it rewrites docs/benchmarks.md).
"""
import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "peers"))
import run  # noqa: E402  (the FastCGI processes and client of the peer comparison)

BOUNDARY = "----KelBoardBench"


def post_body(i):
    parts = [("name", "Bench"), ("text", "Message %d of the benchmark, with <markup> & more." % i)]
    body = "".join("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (BOUNDARY, k, v)
                   for k, v in parts)
    return (body + "--%s--\r\n" % BOUNDARY).encode()


def list_params(data_dir):
    return {"REQUEST_METHOD": "GET", "QUERY_STRING": "", "REQUEST_URI": "/board_cpp.cgi",
            "SCRIPT_NAME": "/board_cpp.cgi", "SERVER_NAME": "localhost", "SERVER_PORT": "80",
            "SERVER_PROTOCOL": "HTTP/1.1", "SERVER_SOFTWARE": "bench", "GATEWAY_INTERFACE": "CGI/1.1",
            "REMOTE_ADDR": "127.0.0.1", "HTTP_HOST": "localhost", "BOARD_DATA_DIR": data_dir}


def shown(page):
    return sum(page.count(b"Message %d of the benchmark" % i) for i in range(1, 11))


def cpu_ns(pid):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
            total += int(f.read().split()[0])
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--cgi-runs", type=int, default=500)
    ap.add_argument("--requests", type=int, default=5000)
    ap.add_argument("--doc")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    board = os.path.join(build, "examples", "board_cpp.cgi")
    timer = os.path.join(build, "bench", "peers", "spawn_timer")
    work = tempfile.mkdtemp(prefix="board_cpu.")
    try:
        data_dir = os.path.join(work, "data")
        os.makedirs(data_dir)
        # The board signs its form tokens with a key of its data directory.
        fd = os.open(os.path.join(data_dir, "secret.key"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, os.urandom(32))
        os.close(fd)
        base = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}
        env = dict(base, **list_params(data_dir))
        for i in range(1, 11):
            body = post_body(i)
            subprocess.run([board], input=body, stdout=subprocess.DEVNULL, check=True,
                           env=dict(env, REQUEST_METHOD="POST", CONTENT_LENGTH=str(len(body)),
                                    HTTP_SEC_FETCH_SITE="same-origin", HTTP_ORIGIN="http://localhost",
                                    CONTENT_TYPE="multipart/form-data; boundary=" + BOUNDARY))
        page = subprocess.run([board], env=env, capture_output=True, check=True).stdout
        if shown(page) != 10:
            raise SystemExit("the CGI list page does not show the ten messages")

        out = os.path.join(work, "cgi.out")
        done = subprocess.run([timer, "-n", str(args.cgi_runs), "-o", out, "--", board], env=env,
                              capture_output=True, text=True, check=True)
        cgi_cpu, cgi_wall = [], []
        for line in done.stdout.splitlines():
            _, wall, user, system, _, status = line.split()
            if status != "0":
                raise SystemExit("board as CGI: exit status %s" % status)
            cgi_cpu.append(float(user) + float(system))
            cgi_wall.append(float(wall))

        fenv = dict(base)
        resp = run.Responders(work, [[board]], fenv)
        try:
            params = list_params(data_dir)
            prefix = os.path.join(work, "fcgi")
            time.sleep(0.2)
            run.fcgi_client(build, resp.sockets, 100, params, prefix)
            if shown(open(prefix + ".0", "rb").read()) != 10:
                raise SystemExit("the FastCGI list page does not show the ten messages")
            pid = resp.procs[0].pid
            before = cpu_ns(pid)
            walls = run.fcgi_client(build, resp.sockets, args.requests, params)[0]
            fcgi_cpu = (cpu_ns(pid) - before) * 1e-9 / args.requests
        finally:
            resp.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    cgi = statistics.mean(cgi_cpu)
    ratio = cgi / fcgi_cpu
    table = "\n".join([
        "| board list (10 messages) | worker CPU per request | wall per request (median) |",
        "|---|---|---|",
        "| CGI (%d processes) | %.0f µs | %.0f µs |" % (
            args.cgi_runs, cgi * 1e6, statistics.median(cgi_wall) * 1e6),
        "| FastCGI (one process, %d requests) | %.0f µs | %.0f µs |" % (
            args.requests, fcgi_cpu * 1e6, statistics.median(walls) * 1e6)])
    goal = "FastCGI %.1f times cheaper per request than CGI (goal >= 10)" % ratio
    print(table + "\n")
    print("%s board list: %s" % ("met   " if ratio >= 10 else "MISSED", goal))
    if args.doc:
        when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        section = "\n".join([
            "<!-- board-cpu begin -->", "## The board's list page: CPU time per request", "",
            "Made by bench/board_cpu.py on %s: the list page of ten messages "
            "(examples/board/board.cpp) as CGI, each request a process, and as one FastCGI "
            "process answering one request at a time; the CPU time (user and system) that "
            "the worker spends per request. Goal: FastCGI at least 10 times cheaper, %s." % (
                when, "met" if ratio >= 10 else "**missed** (%.1f times)" % ratio), "",
            table, "<!-- board-cpu end -->"])
        run.write_section(args.doc, "board-cpu", section)


if __name__ == "__main__":
    main()
