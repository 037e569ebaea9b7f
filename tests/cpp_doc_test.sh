#!/usr/bin/env bash
# docs/cpp.md against cgi/cgi.hpp: every public type of the header has a
# heading of its own, every public member is named under it (each parameter
# of each overload in a call form, `redirect(path, status)`), every free
# function and alias is named, and every kel:: name the page uses exists.
# The whole program of the page compiles as C++17, stores the files of a
# multipart POST, sets its cookie, redirects with 303, and lists them from
# the page's template.
set -uo pipefail
src=${KEL_SOURCE_DIR:?}
bin=${KEL_BINARY_DIR:?}
. "$src/tests/support/lib.sh"
work_dir
doc=$src/docs/cpp.md

python3 - "$src/cgi/cgi.hpp" "$doc" >"$work/report" <<'PY' || fail "docs/cpp.md and cgi/cgi.hpp differ:"$'\n'"$(cat "$work/report")"
import re, sys

header, doc = open(sys.argv[1]).read(), open(sys.argv[2]).read()

# The header without comments and string literals, and without the
# detail namespace, which is no part of the interface.
text = re.sub(r'"(?:\\.|[^"\\])*"', '""', re.sub(r"//[^\n]*|/\*.*?\*/", "", header, flags=re.S))
def drop_block(text, opening):
    while (m := re.search(opening, text)):
        depth, i = 0, text.index("{", m.start())
        while True:
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
            if depth == 0:
                break
        text = text[:m.start()] + text[i:]
    return text
text = drop_block(text, r"namespace detail\s*\{")
body = text[text.index("namespace kel {") + len("namespace kel {"):]

types, members, free = [], {}, set()
# The parameter names of each function, per scope and name, one list per
# overload: a parameter added to a call must be named where the call is.
params = {}

def member_name(decl, scope):
    decl = re.sub(r"template\s*<[^>]*>", "", decl).strip()
    # Out of its class, a member's definition (Children::iterator::operator*)
    # declares nothing new.
    if "(" in decl and re.search(r"\w::(operator\b.*|~?\w+\s*)$", decl.split("(")[0]):
        return None
    if not decl or "= delete" in decl or decl.startswith(("friend", "~")) or re.match(r"(class|struct)\s+\w+$", decl):
        return None
    m = re.search(r"\boperator\s*(\w+|[^\s(]+)\s*\(", decl)
    if m:
        op = m.group(1)
        return "operator " + op if op[0].isalpha() else "operator" + op
    m = re.match(r"using\s+(\w+)\s*=", decl)
    if m:
        return m.group(1)
    head = decl.split("(")[0] if "(" in decl else decl.split("=")[0]
    names = re.findall(r"[A-Za-z_]\w*", head)
    return names[-1] if names else None

def split_top(text):
    pieces, depth, cur = [], 0, ""
    for c in text:
        depth += {"(": 1, "<": 1, ")": -1, ">": -1}.get(c, 0)
        if c == "," and depth == 0:
            pieces.append(cur)
            cur = ""
        else:
            cur += c
    return pieces + [cur] if cur.strip() else pieces

def parameters(decl, name):
    """The names of a declaration's parameters; a moved-from parameter
    (Request &&other) and a nameless one are no part of the documented call."""
    decl = re.sub(r"template\s*<[^>]*>", "", decl)
    m = re.search(r"(?<!\w)" + re.escape(name) + r"\s*\(", decl)
    if not m or name.startswith("operator"):
        return []
    depth, i = 0, m.end() - 1
    while True:
        depth += {"(": 1, ")": -1}.get(decl[i], 0)
        i += 1
        if depth == 0:
            break
    names = []
    for piece in split_top(decl[m.end():i - 1]):
        piece = split_top(piece.replace("=", ",", 1))[0] if "=" in piece else piece
        p = re.search(r"([A-Za-z_]\w*)\s*$", piece)
        if p and "&&" not in piece and re.search(r"\w", piece[:p.start()]):
            names.append(p.group(1))
    return names

def record(decl, scope, access):
    name = member_name(decl, scope)
    if not name or access != "public":
        return
    (members[scope] if scope else free).add(name)
    params.setdefault((scope, name), []).append(parameters(decl, name))

def parse(text, scope, access):
    """Walks one scope's body: nested types, members and their access."""
    i, decl = 0, ""
    while i < len(text):
        c = text[i]
        if c == "{":
            m = re.search(r"\b(?:enum\s+class|class|struct)\s+(\w+)[^{;]*$", decl)
            depth, j = 0, i
            while True:
                depth += {"{": 1, "}": -1}.get(text[j], 0)
                j += 1
                if depth == 0:
                    break
            inner = text[i + 1:j - 1]
            if m and "(" not in decl:
                name = (scope + "::" if scope else "") + m.group(1)
                if access == "public":
                    types.append(name)
                    members[name] = set()
                    if decl.strip().startswith("enum"):
                        members[name] = {e.split("=")[0].strip() for e in inner.split(",") if e.strip()}
                    else:
                        parse(inner, name, "private" if decl.strip().startswith("class") else "public")
                decl = ""
                i = j
                while i < len(text) and text[i] in " \n;":
                    i += 1
                continue
            record(decl, scope, access)
            decl = ""
            i = j
            continue
        if c == ";":
            record(decl, scope, access)
            decl = ""
        elif c == ":" and re.fullmatch(r"\s*(public|private|protected)\s*", decl) and text[i + 1] != ":":
            access, decl = decl.strip(), ""
        else:
            decl += c
        i += 1

parse(body[:body.rindex("}")], "", "public")

# The page, section by section.
sections, current = {}, None
for line in doc.split("\n"):
    h = re.match(r"#+\s+(.*)", line)
    if h:
        current = h.group(1)
        sections[current] = ""
    elif current:
        sections[current] += line + "\n"
def section_of(t):
    for title, text in sections.items():
        if re.search(r"`kel::" + re.escape(t) + r"`", title):
            return text
    return None
def named(name, text):
    return re.search(r"`[^`]*(?<!\w)" + re.escape(name) + r"(?!\w)[^`]*`", text)

problems = []
for t in types:
    text = section_of(t)
    if text is None:
        problems.append(f"no heading for the type kel::{t} (a '### `kel::{t}`' section)")
        continue
    for m in sorted(members[t]):
        if not named(m, text):
            problems.append(f"kel::{t}::{m} is not named under the heading of kel::{t}")
for f in sorted(free):
    if f not in types and not re.search(r"`kel::" + re.escape(f) + r"\b", doc):
        problems.append(f"kel::{f} is not named (as `kel::{f}...`)")
# Each parameter of each overload is named in a call form of the page,
# `redirect(path, status)`, under the type's heading (a free function's
# anywhere, as `kel::serve(...)`); a constructor's call form is the type's
# own name.
for (scope, name), overloads in sorted(params.items()):
    text = section_of(scope) if scope else doc
    if text is None:
        continue
    call = (r"kel::" if not scope else r"(?<!\w)") + re.escape(name) + r"\("
    forms = [s for s in re.findall(r"`([^`]*)`", text) if re.search(call, s)]
    for names in overloads:
        for p in names:
            if not any(re.search(r"(?<!\w)" + re.escape(p) + r"(?!\w)", f) for f in forms):
                where = f"kel::{scope}::{name}" if scope else f"kel::{name}"
                problems.append(f"{where}: its parameter '{p}' is named in no call form `{name}(...{p}...)`")
# The other way round: what the page calls kel:: exists.
known = set(types) | free | {f"{t}::{m}" for t in types for m in members[t]}
for used in sorted(set(re.findall(r"kel::(\w+(?:::\w+)*)", doc))):
    if used not in known:
        problems.append(f"the page names kel::{used}, which cgi/cgi.hpp does not declare")
if len(sys.argv) > 3:
    for t in types:
        print(t, sorted(members[t]))
    print("free", sorted(free))
    for key, overloads in sorted(params.items()):
        print(key, overloads)
print("\n".join(problems))
sys.exit(1 if problems else 0)
PY

# The program of the page and its template.
awk -v out="$work" '
  /^```cpp program$/ { file = out "/drop.cpp"; inside = 1; next }
  /^```html template$/ { file = out "/drop.tpl"; inside = 1; next }
  inside && /^```$/ { inside = 0; close(file); next }
  inside { print > file }
' "$doc"
[ -s "$work/drop.cpp" ] && [ -s "$work/drop.tpl" ] || { fail "no cpp program or html template block in docs/cpp.md"; finish ""; }
flags=(-std=c++17 -Wall -Wextra -Werror -I"$src")
[ "${KEL_SANITIZE:-OFF}" = "ON" ] && flags+=(-fsanitize=address,undefined)
${CXX:-c++} "${flags[@]}" "$work/drop.cpp" -o "$work/drop.cgi" -L"$bin" -lkel_cgi -Wl,-rpath,"$bin" \
  2>"$work/cc.log" || { fail "the program of docs/cpp.md does not compile:"; cat "$work/cc.log" >&2; finish ""; }

# A POST of the form: two files under one name, and an empty file input.
python3 - "$work/body" <<'PY'
import sys
b = "XyZ"
parts = [('who', None, b'Ada <L>'), ('remember', None, b'on'), ('kind', None, b'photo'),
         ('files', 'one.txt', b'first file\n'), ('files', 'two.bin', bytes(range(256)) * 3),
         ('files', '', b'')]
out = b""
for name, filename, data in parts:
    out += b"--" + b.encode() + b"\r\nContent-Disposition: form-data; name=\"" + name.encode() + b"\""
    if filename is not None:
        out += b"; filename=\"" + filename.encode() + b"\"\r\nContent-Type: application/octet-stream"
    out += b"\r\n\r\n" + data + b"\r\n"
out += b"--" + b.encode() + b"--\r\n"
open(sys.argv[1], "wb").write(out)
PY
mkdir -p "$work/app"
cp "$work/drop.tpl" "$work/app/"
run() {
  (cd "$work/app" && env -i PATH="$PATH" GATEWAY_INTERFACE=CGI/1.1 SERVER_NAME=drop.test SERVER_PORT=80 \
    SCRIPT_NAME=/drop.cgi "$@" "$work/drop.cgi")
}
run REQUEST_METHOD=POST CONTENT_TYPE="multipart/form-data; boundary=XyZ" \
  CONTENT_LENGTH="$(stat -c %s "$work/body")" <"$work/body" >"$work/post.out" 2>"$work/post.err"
grep -q '^Status: 303 See Other' "$work/post.out" || fail "the POST is not answered with a 303 redirect: $(cat "$work/post.out" "$work/post.err")"
grep -q '^Location: http://drop.test/drop.cgi' "$work/post.out" || fail "no Location to the listing: $(cat "$work/post.out")"
grep -q '^Set-Cookie: who=Ada+%3CL%3E; path=/; Max-Age=2592000; HttpOnly; SameSite=Lax' "$work/post.out" ||
  fail "no cookie line: $(cat "$work/post.out")"
index=$work/app/drop-files/index
if [ "$(wc -l <"$index" 2>/dev/null)" = 2 ]; then
  read -r stored size kind name < <(sed -n 2p "$index")
  [ "$size $kind $name" = "768 photo two.bin" ] || fail "index line: $(sed -n 2p "$index")"
  cmp -s <(python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 3)') "$work/app/drop-files/$stored" ||
    fail "the second file is not stored as sent"
else
  fail "the index does not list the two files: $(cat "$index" 2>&1)"
fi

run REQUEST_METHOD=GET HTTP_COOKIE='who=Ada+%3CL%3E' >"$work/get.out" 2>"$work/get.err"
grep -q 'Welcome back, Ada &lt;L&gt;' "$work/get.out" || fail "the listing does not greet the cookie's name: $(cat "$work/get.out" "$work/get.err")"
grep -q '<li>two.bin (photo, 768 bytes)</li>' "$work/get.out" || fail "the listing lacks a file: $(cat "$work/get.out")"

finish "docs/cpp.md: every public type and member of cgi/cgi.hpp is named; its program runs"
