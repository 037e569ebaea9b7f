"""Helpers of the web server tests, as subcommands:

  multipart OUT BOUNDARY NAME=VALUE | NAME@PATH[;filename=F][;type=T] ...
      writes a multipart/form-data body (RFC 7578) to OUT
  compare DIRECT HEADERS BODY
      checks a response that a server delivered (its header lines in
      HEADERS, its body in BODY) against the output of the same program
      run directly (DIRECT: header block and body); see compare()
  disconnect PORT PATH BODY CONTENT_TYPE BYTES
      sends a request announcing all of BODY, then only its first BYTES
      bytes, and closes the connection
  crc32 FILE
      prints the CRC-32 of a file as echo.cgi does
"""
import gzip
import socket
import sys
import time
import zlib


def multipart(out, boundary, items):
    parts = []
    for item in items:
        if "@" in item.split("=", 1)[0] or ("=" not in item and "@" in item):
            name, rest = item.split("@", 1)
            fields = rest.split(";")
            path, filename, ctype = fields[0], fields[0].rsplit("/", 1)[-1], "application/octet-stream"
            for field in fields[1:]:
                key, value = field.split("=", 1)
                if key == "filename":
                    filename = value
                elif key == "type":
                    ctype = value
            with open(path, "rb") as f:
                data = f.read()
            head = (f'Content-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
                    f"Content-Type: {ctype}\r\n")
        else:
            name, value = item.split("=", 1)
            data = value.encode()
            head = f'Content-Disposition: form-data; name="{name}"\r\n'
        parts.append(b"--" + boundary.encode() + b"\r\n" + head.encode() + b"\r\n" + data + b"\r\n")
    with open(out, "wb") as f:
        f.write(b"".join(parts) + b"--" + boundary.encode() + b"--\r\n")


def split_response(raw):
    """Header lines (lower-cased names) and body of a CGI program's output."""
    end = raw.find(b"\r\n\r\n")
    head, body = (raw[:end], raw[end + 4:]) if end >= 0 else (raw, b"")
    headers = {}
    for line in head.decode("latin-1").split("\r\n"):
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return headers, body


def read_headers(path):
    """The last header block that curl -D wrote (after any 100 Continue)."""
    text = open(path, "rb").read().decode("latin-1")
    blocks = [b for b in text.split("\r\n\r\n") if b.strip()]
    lines = blocks[-1].split("\r\n") if blocks else []
    status = lines[0] if lines else ""
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return status, headers


def decoded(body, headers):
    if headers.get("content-encoding") == "gzip":
        return gzip.decompress(body)
    if headers.get("content-encoding") == "deflate":
        return zlib.decompress(body, -15)
    return body


def is_env_line(line):
    return line.startswith(b"CGI.") or line.startswith(b"HTTP.")


def compare(direct_path, headers_path, body_path):
    """The server's answer must carry the same status, type and encoding as
    the direct run, and the same lines, except that the server may add
    variables of its own (lines under CGI. and HTTP.): every other line is
    equal and in the same order, and every variable line of the direct run
    is in the server's answer too."""
    problems = []
    d_headers, d_body = split_response(open(direct_path, "rb").read())
    status, s_headers = read_headers(headers_path)
    s_body = open(body_path, "rb").read()
    want_status = d_headers.get("status", "200")
    if want_status.split()[0] not in status.split()[1:2]:
        problems.append(f"status: server {status!r}, direct {want_status!r}")
    for name in ("content-type", "content-encoding"):
        if d_headers.get(name) != s_headers.get(name):
            problems.append(f"{name}: server {s_headers.get(name)!r}, direct {d_headers.get(name)!r}")
    try:
        d_lines = decoded(d_body, d_headers).split(b"\n")
        s_lines = decoded(s_body, s_headers).split(b"\n")
    except (OSError, zlib.error) as e:
        problems.append(f"body does not decode: {e}")
        d_lines, s_lines = [], []
    d_rest = [l for l in d_lines if not is_env_line(l)]
    s_rest = [l for l in s_lines if not is_env_line(l)]
    if d_rest != s_rest:
        for i, (a, b) in enumerate(zip(d_rest + [b"<end>"] * len(s_rest), s_rest + [b"<end>"] * len(d_rest))):
            if a != b:
                problems.append(f"line {i}: direct {a[:120]!r}, server {b[:120]!r}")
                break
    s_env = set(l for l in s_lines if is_env_line(l))
    for line in d_lines:
        if is_env_line(line) and line not in s_env:
            problems.append(f"server lacks {line[:120]!r}")
    for p in problems:
        print(p)
    return 1 if problems else 0


def disconnect(port, path, body_path, ctype, count):
    body = open(body_path, "rb").read()
    s = socket.create_connection(("127.0.0.1", int(port)))
    s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: {ctype}\r\n"
               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode())
    s.sendall(body[:int(count)])
    # Long enough for the server to hand the first bytes to the program.
    time.sleep(0.5)
    s.close()
    return 0


def main(argv):
    cmd = argv[1]
    if cmd == "multipart":
        multipart(argv[2], argv[3], argv[4:])
        return 0
    if cmd == "compare":
        return compare(*argv[2:5])
    if cmd == "disconnect":
        return disconnect(*argv[2:7])
    if cmd == "crc32":
        print("%08x" % zlib.crc32(open(argv[2], "rb").read()))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
