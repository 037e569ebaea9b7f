# The whole GET page of kel_page.c from Python's standard library: the
# query string parsed by urllib.parse, the same rows escaped with
# html.escape and urllib.parse.quote_plus, gzip.compress (level 6) when the
# client accepts it.
import gzip
import html
import os
import sys
import urllib.parse

query = urllib.parse.parse_qs(os.environ.get("QUERY_STRING", ""), keep_blank_values=True)
title = html.escape("Items & prices")
out = ["<!DOCTYPE html>\n<html>\n  <head>\n  <title>%s</title>\n  </head>\n  <body>\n"
       "  <h1>%s</h1>\n  <p>Search: %s, page %s</p>\n  <table>\n" % (
           title, title, html.escape(query.get("q", [""])[0]), html.escape(query.get("page", [""])[0]))]
for i in range(100):
    out.append('  <tr id="r%d">\n  <td>%s</td>\n  <td><a href="/item?id=%s">%s</a></td>\n  </tr>\n' % (
        i, html.escape("item <%d>" % i), html.escape(urllib.parse.quote_plus("id %d/%d" % (i, i * 7), safe="/")),
        html.escape("%d.%02d EUR" % (i * 3, i % 100))))
out.append("  </table>\n  </body>\n</html>\n")
body = "".join(out).encode()
head = "Vary: Accept-Encoding\r\nContent-Type: text/html\r\n"
if "gzip" in os.environ.get("HTTP_ACCEPT_ENCODING", ""):
    body = gzip.compress(body, 6)
    head = "Content-Encoding: gzip\r\n" + head
sys.stdout.buffer.write(head.encode() + b"\r\n" + body)
