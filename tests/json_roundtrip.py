#!/usr/bin/env python3
"""Random JSON documents and the tree the library must make of each.

Usage: json_roundtrip.py DIR COUNT SEED

Writes DIR/N.json (a document, written here with random white space,
escapes and number spellings) and DIR/N.want: the dump that
tests/json_read_test.cc makes of the library's tree, derived here from
Python's own json module reading the same text. One line per value in
document order: the stored path below "JSON" in hex ("-" for the root),
the JSON type, and the value in hex ("-" for an empty one, "none" for
null, objects and arrays).
"""
import json
import os
import random
import sys

MAX_DEPTH = 64
MAX_PATH = 255  # bytes of "JSON" and the stored path
ODD_NAMES = ["", ".", "..", "%", "%2E", "%25", "a.b", "\0", "x\0y", "%00", " ", "=", "0",
             "\u00e9", "\u2028", "\U0001F600", "\\", "\"", "\n", "JSON", "a b"]
ODD_TEXT = ["", "\"", "\\", "/", "\b\f\n\r\t", "\u001f", "\u007f", "\u00e9", "\u2028\u2029",
            "\U0001F600", "\uffff", "<script>", "a.b", "%", " = "]


def stored_name(name):
    if name == "":
        return "%"
    if not any(c in name for c in ".%\0"):
        return name
    return name.replace("%", "%25").replace(".", "%2E").replace("\0", "%00")


def rand_char(rng):
    r = rng.random()
    if r < 0.6:
        return chr(rng.randint(0x20, 0x7e))
    if r < 0.8:
        return chr(rng.randint(0xa0, 0x7ff))
    if r < 0.95:
        c = rng.randint(0x800, 0xfffd)
        return chr(c) if not 0xd800 <= c <= 0xdfff else "x"
    return chr(rng.randint(0x10000, 0x10ffff))


def rand_text(rng, allow_nul):
    if rng.random() < 0.25:
        text = rng.choice(ODD_TEXT)
    else:
        text = "".join(rand_char(rng) for _ in range(rng.randint(0, 12)))
    if rng.random() < 0.1:
        text += chr(rng.randint(0, 0x1f))
    if not allow_nul:
        text = text.replace("\0", "0")
    return text


def rand_number(rng):
    kind = rng.randint(0, 6)
    if kind == 0:
        return str(rng.randint(-2**63, 2**63 - 1))
    if kind == 1:
        return str(rng.randint(0, 2**64 - 1))
    if kind == 2:
        return rng.choice(["0", "-0", "0.0", "-0.0", "1", "-1", "1.50", "1e5", "1E+5", "1e-5",
                           "2.5E-3", "0e0", "1.7976931348623157e308", "5e-324", "123.456e+10"])
    if kind == 3:
        return repr(rng.uniform(-1e6, 1e6))
    mantissa = str(rng.randint(0, 99999))
    if rng.random() < 0.5:
        mantissa += "." + str(rng.randint(0, 9999)).zfill(rng.randint(1, 4))
    if rng.random() < 0.5:
        mantissa += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 300))
    return rng.choice(["", "-"]) + mantissa


def write_string(rng, text):
    out = ['"']
    for c in text:
        o = ord(c)
        r = rng.random()
        short = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r",
                 "\t": "\\t", "/": "\\/"}
        if c in short and (o < 0x20 or c in '"\\' or r < 0.5):
            out.append(short[c])
        elif o < 0x20 or r < 0.15:
            if o > 0xffff:
                v = o - 0x10000
                out.append("\\u%04x\\u%04X" % (0xd800 + (v >> 10), 0xdc00 + (v & 0x3ff)))
            else:
                out.append(("\\u%04x" if rng.random() < 0.5 else "\\u%04X") % o)
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def ws(rng):
    return "".join(rng.choice(" \t\n\r") for _ in range(rng.choice([0, 0, 0, 1, 2])))


def gen_value(rng, depth, path_len):
    """The text of a random value whose node's path is path_len bytes."""
    # Room for a child's path: a dot and at least a short name.
    can_nest = depth < MAX_DEPTH and path_len + 8 <= MAX_PATH
    kinds = ["string", "number", "true", "false", "null"]
    if can_nest:
        kinds += ["object", "array"] * (4 if depth < 3 else 1)
    kind = rng.choice(kinds)
    if kind == "string":
        return write_string(rng, rand_text(rng, False))
    if kind == "number":
        return rand_number(rng)
    if kind in ("true", "false", "null"):
        return kind
    count = rng.choice([0, 1, 2, 3, 5, 8, 12]) if depth < 8 else rng.choice([0, 1, 1, 2])
    parts = []
    if kind == "array":
        for i in range(count):
            child_len = path_len + 1 + len(str(i))
            if child_len > MAX_PATH:
                break
            parts.append(ws(rng) + gen_value(rng, depth + 1, child_len) + ws(rng))
        return "[" + ",".join(parts) + ws(rng) + "]"
    names = set()
    for _ in range(count):
        name = rng.choice(ODD_NAMES) if rng.random() < 0.3 else rand_text(rng, True)
        stored = stored_name(name).encode()
        if name in names or path_len + 1 + len(stored) > MAX_PATH:
            continue
        names.add(name)
        child_len = path_len + 1 + len(stored)
        parts.append(ws(rng) + write_string(rng, name) + ws(rng) + ":" + ws(rng) +
                     gen_value(rng, depth + 1, child_len) + ws(rng))
    return "{" + ",".join(parts) + ws(rng) + "}"


def deep(rng):
    """A document nested MAX_DEPTH levels deep, arrays and objects mixed."""
    text = rand_number(rng)
    for _ in range(MAX_DEPTH):
        text = "[" + text + "]" if rng.random() < 0.5 else '{"":' + text + "}"
    return text


class Number(str):
    pass


def hexed(data):
    return data.hex() if data else "-"


def dump(value, path, out):
    if isinstance(value, Number):
        kind, text = "number", hexed(value.encode())
    elif isinstance(value, str):
        kind, text = "string", hexed(value.encode())
    elif value is True or value is False:
        kind, text = "boolean", hexed(b"true" if value else b"false")
    elif value is None:
        kind, text = "null", "none"
    elif isinstance(value, Members):
        kind, text = "object", "none"
    else:
        kind, text = "array", "none"
    out.append("%s %s %s\n" % (hexed(path.encode()), kind, text))
    if isinstance(value, Members):
        for name, child in value:
            stored = stored_name(name)
            dump(child, path + "." + stored if path else stored, out)
    elif kind == "array":
        for i, child in enumerate(value):
            dump(child, path + "." + str(i) if path else str(i), out)


class Members(list):
    pass


def main():
    directory, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    os.makedirs(directory, exist_ok=True)
    for i in range(count):
        text = deep(rng) if i % 25 == 0 else ws(rng) + gen_value(rng, 0, len("JSON")) + ws(rng)
        value = json.loads(text, object_pairs_hook=Members, parse_int=Number,
                           parse_float=Number)
        out = []
        dump(value, "", out)
        with open(os.path.join(directory, "%d.json" % i), "wb") as f:
            f.write(text.encode("utf-8"))
        with open(os.path.join(directory, "%d.want" % i), "w") as f:
            f.write("".join(out))


if __name__ == "__main__":
    main()
