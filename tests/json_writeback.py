#!/usr/bin/env python3
"""Checks that each written-back document says what its original said.

Usage: json_writeback.py DIR

For every DIR/N.json there must be a DIR/N.out, which Python's json
module must read as the same value: the same members in the same order,
the same types, strings and the exact text of every number. Prints the
first difference and exits 1, or exits 0 when all agree.
"""
import json
import os
import sys


def load(path):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    # Objects as lists of pairs keep the order; numbers as their text.
    return json.loads(text, object_pairs_hook=lambda pairs: ("object", pairs),
                      parse_int=lambda s: ("number", s), parse_float=lambda s: ("number", s))


def main():
    folder = sys.argv[1]
    count = 0
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".json"):
            continue
        stem = os.path.join(folder, name[:-5])
        want = load(stem + ".json")
        got = load(stem + ".out")
        if got != want:
            print(f"{stem}: written back as something else\nwant {want!r}\ngot  {got!r}")
            return 1
        count += 1
    if count == 0:
        print(f"no documents in {folder}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
