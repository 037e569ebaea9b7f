# Python's cgi module (deprecated since 3.11, still shipped with it) as its
# documentation shows: one cgi.FieldStorage over the body; file parts go
# to temporary files (tempfile.TemporaryFile, in TMPDIR). Prints the same
# summary as every other peer (see kel_upload.c) and, with KEEP_UPLOADS
# set, stores them in named files of UPLOAD_DIR left for the caller to
# remove.
import os
import sys
import tempfile
import warnings
import zlib

warnings.simplefilter("ignore", DeprecationWarning)
import cgi  # noqa: E402

check = bool(os.environ.get("CHECK"))


class KeptFieldStorage(cgi.FieldStorage):
    def make_file(self):
        return tempfile.NamedTemporaryFile("wb+", dir=os.environ["UPLOAD_DIR"], delete=False)


storage = KeptFieldStorage if os.environ.get("KEEP_UPLOADS") else cgi.FieldStorage
form = storage(fp=sys.stdin.buffer, environ=os.environ, keep_blank_values=True)
fields = nbytes = 0
out = []
for item in form.list:
    if item.filename is not None:
        fp = item.file
        fp.seek(0, os.SEEK_END)
        line = "file %s %d" % (item.name, fp.tell())
        if check:
            fp.seek(0)
            crc = 0
            while True:
                data = fp.read(1 << 20)
                if not data:
                    break
                crc = zlib.crc32(data, crc)
            line += " %08x" % crc
        out.append(line)
    else:
        fields += 1
        nbytes += len(item.name.encode("latin-1")) + len(item.value.encode("latin-1"))
out.append("fields %d %d" % (fields, nbytes))
sys.stdout.write("\n".join(out) + "\n")
