#!/usr/bin/python3
"""Python's json module reading a JSON request body from standard input,
then a walk. Prints the summary of bench/peers/kel_json.c."""
import json
import sys


def main():
    doc = json.load(sys.stdin.buffer)
    values = strings = string_bytes = 0
    todo = [doc]
    while todo:
        v = todo.pop()
        values += 1
        if isinstance(v, str):
            strings += 1
            string_bytes += len(v.encode("utf-8"))
        elif isinstance(v, list):
            todo.extend(v)
        elif isinstance(v, dict):
            todo.extend(v.values())
    print("json %d %d %d" % (values, strings, string_bytes))


main()
