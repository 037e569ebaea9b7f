# python-multipart (Debian's python3-multipart) as its documentation
# shows for streaming: a FormParser from create_form_parser, fed the body
# in 1 MiB chunks; file parts go to temporary files in UPLOAD_DIR once
# they outgrow MAX_MEMORY_FILE_SIZE. Prints the same summary as every
# other peer (see kel_upload.c) and, with KEEP_UPLOADS set, leaves the
# stored files for the caller to remove.
import os
import sys
import urllib.parse
import zlib

import multipart

check = bool(os.environ.get("CHECK"))
# The parser hands out URL-encoded values as they came; decode them.
urlencoded = os.environ["CONTENT_TYPE"].startswith("application/x-www-form-urlencoded")
fields = [0, 0]
files = []


def on_field(field):
    name, value = field.field_name, field.value or b""
    if urlencoded:
        name, value = urllib.parse.unquote_to_bytes(name.replace(b"+", b" ")), \
            urllib.parse.unquote_to_bytes(value.replace(b"+", b" "))
    fields[0] += 1
    fields[1] += len(name) + len(value)


def on_file(file):
    files.append(file)


headers = {"Content-Type": os.environ["CONTENT_TYPE"],
           "Content-Length": os.environ.get("CONTENT_LENGTH")}
parser = multipart.create_form_parser(
    headers, on_field, on_file, config={"UPLOAD_DIR": os.environ["UPLOAD_DIR"],
                                     "UPLOAD_DELETE_TMP": not os.environ.get("KEEP_UPLOADS")})
stdin = sys.stdin.buffer
while True:
    chunk = stdin.read(1 << 20)
    if not chunk:
        break
    parser.write(chunk)
parser.finalize()

out = []
for f in files:
    fo = f.file_object
    line = "file %s %d" % (f.field_name.decode("latin-1"), f.size)
    if check:
        fo.seek(0)
        crc = 0
        while True:
            data = fo.read(1 << 20)
            if not data:
                break
            crc = zlib.crc32(data, crc)
        line += " %08x" % crc
    out.append(line)
    f.close()
out.append("fields %d %d" % tuple(fields))
sys.stdout.write("\n".join(out) + "\n")
