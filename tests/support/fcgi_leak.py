#!/usr/bin/env python3
"""Drives one FastCGI echo.cgi process through nginx and checks that no
request leaves anything behind for the next one.

  fcgi_leak.py PORT PID UPLOAD_DIR COUNT [--no-rss]

Sends COUNT requests in turn, cycling through four kinds (a GET with a
query field and a cookie, a URL-encoded POST, a multipart upload, a PUT),
each with names and values of its own request number. Every answer must
hold exactly that request's fields, cookies and uploads (byte counts and
CRC-32), nothing of any earlier request, and the upload directory must be
empty after it. Then requests that fail halfway: a client that goes away
in the middle of its body (through the location /stream/, which passes the
body on as it comes) and one that goes away in the middle of the answer;
the process must still answer the next request. At the end, the process
holds the same descriptors as after the first requests, and (unless
--no-rss, for sanitizer builds) its resident memory did not grow from the
first requests to the last of the COUNT.
"""
import http.client
import os
import random
import socket
import sys
import time
import zlib

PORT, PID, UPLOADS, COUNT = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
CHECK_RSS = "--no-rss" not in sys.argv
RSS_GROWTH_LIMIT_KB = 1024
failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL:", msg, file=sys.stderr)


def descriptors():
    fd_dir = "/proc/%d/fd" % PID
    return sorted(os.readlink(os.path.join(fd_dir, fd)) for fd in os.listdir(fd_dir))


def rss_kb():
    with open("/proc/%d/status" % PID) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def settle():
    """The answer reaches the client before the process has closed its end
    of the connection; give it a moment before looking at it."""
    time.sleep(0.2)


def request(conn, method, path, body=None, headers=None):
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    return resp.status, resp.read().decode("latin-1")


def keys(answer, prefix):
    """Top-level names below prefix ("Query", "Cookie") in an echo answer."""
    names = set()
    for line in answer.splitlines():
        if line.startswith(prefix + "."):
            names.add(line[len(prefix) + 1:].split("=", 1)[0].split(".", 1)[0])
    return names


def one(conn, k, rnd):
    kind = k % 4
    size = rnd.randrange(0, 20000)
    data = bytes(rnd.randrange(256) for _ in range(size))
    want_lines, want_query, want_cookie = [], set(), set()
    if kind == 0:
        status, answer = request(conn, "GET", "/echo.cgi?f%d=v%d" % (k, k),
                                 headers={"Cookie": "c%d=v%d" % (k, k)})
        want_lines = ["Query.f%d=v%d" % (k, k), "Cookie.c%d=v%d" % (k, k)]
        want_query, want_cookie = {"f%d" % k}, {"c%d" % k}
    elif kind == 1:
        body = "f%d=v%d&pad=%s" % (k, k, "x" * size)
        status, answer = request(conn, "POST", "/echo.cgi", body,
                                 {"Content-Type": "application/x-www-form-urlencoded"})
        want_lines = ["Query.f%d=v%d" % (k, k)]
        want_query = {"f%d" % k, "pad"}
    elif kind == 2:
        body = (b"--B\r\nContent-Disposition: form-data; name=\"f%d\"\r\n\r\nv%d\r\n" % (k, k)
                + b"--B\r\nContent-Disposition: form-data; name=\"u%d\"; filename=\"n%d\"\r\n\r\n" % (k, k)
                + data + b"\r\n--B--\r\n")
        status, answer = request(conn, "POST", "/echo.cgi", body,
                                 {"Content-Type": "multipart/form-data; boundary=B"})
        want_lines = ["Query.f%d=v%d" % (k, k), "Query.u%d=n%d" % (k, k),
                      "Query.u%d.FileSize=%d" % (k, size),
                      "Query.u%d.FileCRC32=%08x" % (k, zlib.crc32(data))]
        want_query = {"f%d" % k, "u%d" % k}
    else:
        status, answer = request(conn, "PUT", "/echo.cgi/item%d" % k, data,
                                 {"Content-Type": "application/x-k%d" % k})
        want_lines = ["PUT=/item%d" % k, "PUT.Type=application/x-k%d" % k,
                      "PUT.FileSize=%d" % size, "PUT.FileCRC32=%08x" % zlib.crc32(data)]
    lines = set(answer.splitlines())
    if status != 200:
        fail("request %d: status %d" % (k, status))
    for line in want_lines:
        if line not in lines:
            fail("request %d: no line %r" % (k, line))
    if keys(answer, "Query") != want_query:
        fail("request %d: Query names %s, want %s" % (k, sorted(keys(answer, "Query")), sorted(want_query)))
    if keys(answer, "Cookie") != want_cookie:
        fail("request %d: Cookie names %s" % (k, sorted(keys(answer, "Cookie"))))
    if kind != 3 and any(line.startswith("PUT") for line in lines):
        fail("request %d: PUT keys of an earlier request" % k)
    if any(line.startswith("#error") for line in lines):
        fail("request %d: %s" % (k, [l for l in lines if l.startswith("#error")]))
    left = os.listdir(UPLOADS)
    if left:
        settle()
        left = os.listdir(UPLOADS)
        if left:
            fail("request %d: files left: %s" % (k, left))


def raw_http(head, body_part, read_answer_bytes=0):
    """Sends head and body_part on a fresh connection, optionally reads a
    little of the answer, and goes away."""
    s = socket.create_connection(("127.0.0.1", PORT), 10)
    s.sendall(head + body_part)
    if read_answer_bytes:
        s.recv(read_answer_bytes)
    s.close()


def still_answers(label):
    settle()
    try:
        os.kill(PID, 0)
    except OSError:
        fail("%s: the process has gone" % label)
        return
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    status, answer = request(conn, "GET", "/echo.cgi?after=1")
    conn.close()
    if status != 200 or "Query.after=1" not in answer.splitlines():
        fail("%s: the next request got %d %r" % (label, status, answer[:200]))
    if os.listdir(UPLOADS):
        fail("%s: files left: %s" % (label, os.listdir(UPLOADS)))


def main():
    rnd = random.Random(1000)
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    warm = min(100, COUNT // 2)
    fds_before = rss_before = None
    for k in range(COUNT):
        one(conn, k, rnd)
        if k + 1 == warm:
            settle()
            fds_before, rss_before = descriptors(), rss_kb()
    conn.close()
    settle()
    rss_after = rss_kb()

    # A body cut off halfway: the process reads an end of input that comes
    # too early (or a broken stream) and must go on.
    head = (b"POST /stream/echo.cgi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            b"Content-Type: multipart/form-data; boundary=B\r\nContent-Length: 2000000\r\n\r\n")
    part = b"--B\r\nContent-Disposition: form-data; name=\"cut\"; filename=\"c\"\r\n\r\n" + b"x" * 300000
    raw_http(head, part)
    still_answers("a client gone in the middle of its body")

    # An answer that the client stops reading: the process's writes fail.
    form = b"big=" + b"y" * 3000000
    head = (b"POST /echo.cgi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % len(form))
    raw_http(head, form, read_answer_bytes=100)
    still_answers("a client gone in the middle of the answer")

    settle()
    fds_after = descriptors()
    if fds_after != fds_before:
        fail("descriptors before %s, after %s" % (fds_before, fds_after))
    print("resident memory after %d requests: %d kB, after %d: %d kB" % (warm, rss_before, COUNT, rss_after))
    if CHECK_RSS and rss_after - rss_before > RSS_GROWTH_LIMIT_KB:
        fail("resident memory grew by %d kB" % (rss_after - rss_before))
    return 1 if failures else 0


sys.exit(main())
