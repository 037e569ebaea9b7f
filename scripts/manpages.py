#!/usr/bin/env python3
"""Turns the page sources of man/ into mdoc(7) pages for section 3.

    manpages.py OUT_DIR SOURCE... [--headers HEADER...]

Each source is one page for a family of calls, written in a small subset
of Markdown (man/README.md describes it). The page is written as
OUT_DIR/FIRST_NAME.3, and every further name of its title gets a symbolic
link to it, so `man NAME` finds the page under each name it documents.

With --headers, a page whose synopsis declares a function or variable
that none of the headers declares is left out, and so are the SEE ALSO
entries that name such a page: a page can be written before its call is,
and it is installed once the call exists.
"""
import os
import re
import sys
import time

DELIMS = set(".,:;)]?!")
KNOWN_PAGES = None  # the names of the pages being built
MACRO_NAMES = {"Fn", "Fa", "Xr", "Dv", "Ql", "Va", "Ns", "No", "Pf", "Sy", "Em"}


def escape_text(text):
    """Text for a text line: backslashes escaped, no leading control dot."""
    text = text.replace("\\", "\\e")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def wrap(text, width=76):
    """Text cut at blanks into lines of at most width bytes, where it can."""
    lines, cur = [], ""
    for word in text.split(" "):
        if cur and len(cur) + 1 + len(word) > width:
            lines.append(cur)
            cur = word
        else:
            cur = cur + " " + word if cur else word
    if cur:
        lines.append(cur)
    return lines


def quote_arg(arg):
    """One macro argument, quoted when it holds blanks."""
    arg = arg.replace("\\", "\\e").replace('"', "\\(dq")
    if arg in MACRO_NAMES or (arg and arg[0] in DELIMS | set("([")):
        arg = "\\&" + arg
    if arg and arg[-1] in DELIMS:
        arg += "\\&"
    return '"' + arg + '"' if (" " in arg or not arg) else arg


# Inline markup: `literal`, *argument*, name() for a function, name(3)
# for another page.
INLINE = re.compile(r"`([^`]+)`|\*([A-Za-z_][\w.]*)\*|\b([A-Za-z_]\w*)\(\)|\b([A-Za-z_][\w.-]*)\((\d)\)")


def inline_macro(m):
    literal, arg, func, page, section = m.groups()
    if literal is not None:
        if re.fullmatch(r"[A-Z][A-Z0-9_]+", literal):
            return ["Dv", literal]
        if re.fullmatch(r"[A-Za-z_]\w*", literal):
            return ["Va", literal]
        return ["Ql", literal]
    if arg is not None:
        return ["Fa", arg]
    if func is not None:
        return ["Fn", func]
    if section == "3" and KNOWN_PAGES is not None and page not in KNOWN_PAGES:
        return ["Fn", page]  # a page left out of this build: the call alone
    return ["Xr", page, section]


def render_paragraph(text):
    """A paragraph of running text as mdoc lines, one sentence per line."""
    lines = []
    current = []  # the text line being built

    def flush():
        s = "".join(current).strip()
        current.clear()
        if s:
            # New sentence, new line: mdoc spaces sentences by line ends.
            for part in re.split(r"(?<=[.?!])\s+(?=[A-Z(`*\"])", s):
                lines.extend(escape_text(piece) for piece in wrap(part.strip()))

    pos = 0
    for m in INLINE.finditer(text):
        before = text[pos:m.start()]
        pos = m.end()
        # Opening punctuation glued to the macro goes in front of it (Pf).
        prefix = ""
        g = re.search(r"[(\[\"]+$", before)
        if g:
            prefix = g.group(0)
            before = before[: g.start()]
        current.append(before)
        flush()
        args = inline_macro(m)
        line = "." + args[0] + " " + " ".join(quote_arg(a) if i == 0 or args[0] != "Xr" else a
                                             for i, a in enumerate(args[1:]))
        if prefix:
            line = ".Pf " + " ".join(prefix.replace('"', "\\(dq")) + " " + line[1:]
        # Closing punctuation glued to the macro: delimiters after it.
        g = re.match(r"[^\s]+", text[pos:])
        if g:
            if not all(c in DELIMS for c in g.group(0)):
                raise ValueError(f"text glued to {m.group(0)}: {g.group(0)} (only punctuation may follow)")
            line += " " + " ".join(g.group(0))
            pos += len(g.group(0))
        lines.append(line)
    current.append(text[pos:])
    flush()
    return lines


FUNC = re.compile(r"^(?P<ret>.*?[\s*])(?P<name>[A-Za-z_]\w*)\s*\((?P<args>.*)\)\s*;$")
VAR = re.compile(r"^extern\s+(?P<type>.*?[\s*])(?P<name>[A-Za-z_]\w*)\s*(?P<dim>\[\])?\s*;$")


def split_args(args):
    out, depth, cur = [], 0, ""
    for c in args:
        if c == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
            continue
        depth += c == "("
        depth -= c == ")"
        cur += c
    if cur.strip():
        out.append(cur.strip())
    return out


def synopsis_line(line):
    """(mdoc lines, declared name or None) for one line of a synopsis."""
    if line.startswith("#include"):
        return [".In " + line.split(None, 1)[1].strip('"<>')], None
    if line.startswith("#define"):
        return [".Fd " + line.replace("\\", "\\e")], None
    m = VAR.match(line)
    if m:
        return [".Vt extern " + m.group("type").strip(), ".Va " + m.group("name") + (m.group("dim") or "") + " ;"], m.group("name")
    m = FUNC.match(line)
    if m:
        ret = m.group("ret").strip()
        return [".Ft " + quote_arg(ret), ".Fn " + m.group("name") + "".join(
            " " + quote_arg(a) for a in split_args(m.group("args")))], m.group("name")
    raise ValueError("not a declaration: " + line)


class Page:
    def __init__(self, path):
        self.path = path
        with open(path, encoding="utf-8") as f:
            text = f.read()
        lines = text.split("\n")
        title = re.match(r"^# (.+?) -- (.+)$", lines[0])
        if not title:
            raise ValueError(path + ": the first line is not '# NAME, NAME -- description'")
        self.names = [n.strip() for n in title.group(1).split(",")]
        self.summary = title.group(2).strip()
        self.synopsis = []  # lines of the indented block before the first section
        i = 1
        while i < len(lines) and not lines[i].startswith("## "):
            if lines[i].startswith("    "):
                self.synopsis.append(lines[i][4:].rstrip())
            elif lines[i].strip():
                raise ValueError(f"{path}:{i + 1}: only the indented synopsis may precede the first section")
            else:
                self.synopsis.append("")
            i += 1
        self.body = lines[i:]
        self.declared = []
        for line in self.synopsis:
            if line.strip():
                self.declared.append(synopsis_line(line.strip())[1])
        self.declared = [d for d in self.declared if d]

    def render(self, date, known_pages):
        out = [f".Dd {date}", f".Dt {self.names[0].upper()} 3", ".Os", ".Sh NAME"]
        for n, name in enumerate(self.names):
            out.append(f".Nm {name}" + (" ," if n < len(self.names) - 1 else ""))
        out.append(".Nd " + escape_text(self.summary))
        out += [".Sh LIBRARY", "libkel_cgi", ".Pq Fl lkel_cgi", ".Sh SYNOPSIS"]
        first = True
        for line in self.synopsis:
            if not line.strip():
                first = True
                continue
            if first and len(out) and not out[-1] == ".Sh SYNOPSIS":
                out.append(".Pp")
            first = False
            out += synopsis_line(line.strip())[0]
        out += self.render_body(known_pages)
        return "\n".join(out) + "\n"

    def render_body(self, known_pages):
        out = []
        lines = self.body
        i = 0
        para = []
        section = None

        def end_para():
            if para:
                if out and not out[-1].startswith((".Sh", ".Ss")):
                    out.append(".Pp")
                out.extend(render_paragraph(" ".join(para)))
                para.clear()

        while i < len(lines):
            line = lines[i]
            if line.startswith("## ") or line.startswith("### "):
                end_para()
                section = line[3:].strip().upper() if line.startswith("## ") else section
                out.append((".Sh " if line.startswith("## ") else ".Ss ") + line.lstrip("#").strip())
                if section == "SEE ALSO":
                    refs = []
                    i += 1
                    while i < len(lines) and not lines[i].startswith("#"):
                        refs += re.findall(r"([A-Za-z_][\w.-]*)\((\d)\)", lines[i])
                        i += 1
                    refs = sorted({r for r in refs if r[1] != "3" or r[0] in known_pages},
                                  key=lambda r: (r[1], r[0].lower()))
                    for n, (name, sec) in enumerate(refs):
                        out.append(f".Xr {name} {sec}" + (" ," if n < len(refs) - 1 else ""))
                    continue
            elif line.startswith("```"):
                end_para()
                out += [".Bd -literal -offset indent"]
                i += 1
                while i < len(lines) and not lines[i].startswith("```"):
                    out.append(escape_text(lines[i]) if lines[i] else "")
                    i += 1
                out.append(".Ed")
            elif line.startswith("- "):
                end_para()
                out.append(".Bl -bullet")
                while i < len(lines) and lines[i].startswith("- "):
                    item = [lines[i][2:]]
                    i += 1
                    while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                        item.append(lines[i].strip())
                        i += 1
                    out.append(".It")
                    out += render_paragraph(" ".join(item))
                out.append(".El")
                continue
            elif i + 1 < len(lines) and lines[i + 1].startswith(": ") and line.strip():
                end_para()
                out.append(".Bl -tag -width Ds")
                while i + 1 < len(lines) and lines[i + 1].startswith(": ") and lines[i].strip():
                    term = render_paragraph(lines[i].strip())
                    out.append(".It " + " ".join(t[1:] if t.startswith(".") else "No " + t for t in term))
                    item = [lines[i + 1][2:]]
                    i += 2
                    while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                        item.append(lines[i].strip())
                        i += 1
                    out += render_paragraph(" ".join(item))
                    while i < len(lines) and not lines[i].strip() and i + 2 < len(lines) \
                            and lines[i + 2].startswith(": "):
                        i += 1
                out.append(".El")
                continue
            elif not line.strip():
                end_para()
            else:
                para.append(line.strip())
            i += 1
        end_para()
        return out


def declared_in(headers):
    """Names the headers mark KEL_API, comments left out."""
    names = set()
    for h in headers:
        with open(h, encoding="utf-8") as f:
            text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
        for m in re.finditer(r"\bKEL_API\b([^;]*?)\s*([A-Za-z_]\w*)\s*[(\[;]", text):
            names.add(m.group(2))
    return names


def main(argv):
    args = argv[1:]
    headers = None
    if "--headers" in args:
        k = args.index("--headers")
        headers = args[k + 1:]
        args = args[:k]
    out_dir, sources = args[0], args[1:]
    pages = [Page(s) for s in sources]
    if headers is not None:
        known = declared_in(headers)
        pages = [p for p in pages if all(d in known for d in p.declared)]
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or max(os.path.getmtime(s) for s in sources))
    date = time.strftime("%B %-d, %Y", time.gmtime(epoch))
    known_pages = {n for p in pages for n in p.names}
    global KNOWN_PAGES
    KNOWN_PAGES = known_pages
    os.makedirs(out_dir, exist_ok=True)
    for old in os.listdir(out_dir):
        if old.endswith(".3"):
            os.unlink(os.path.join(out_dir, old))
    texts = []
    for p in pages:
        try:
            texts.append(p.render(date, known_pages))
        except ValueError as e:
            sys.exit(f"{p.path}: {e}")
    for p, text in zip(pages, texts):
        with open(os.path.join(out_dir, p.names[0] + ".3"), "w", encoding="utf-8") as f:
            f.write(text)
        for alias in p.names[1:]:
            os.symlink(p.names[0] + ".3", os.path.join(out_dir, alias + ".3"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
