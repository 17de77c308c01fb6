#!/usr/bin/env python3
"""Fails when a document cites, in backticks, a file or a name that the tree does not have.

    check_doc_names.py ROOT DOC[#SECTION]...

Each backticked span is read as one of:
  - a path (it holds a "/" or ends in a file extension): a tracked file or folder must end with
    it ("db/" and "library/db/statements.hpp" both name src/library/db), or, for a file the
    program writes at run time ("config.toml"), the code must name it; "{a,b}" expands to each
    choice, and the text before a "<placeholder>" must lead a tracked path;
  - a name (`AppState`, `core::Error`, `RunOn::Task`, `rt-worker`, `ui.railCollapsed`,
    `useTimeout`): its last "::" part must appear as a whole word in a tracked source file;
  - anything else (a command line, a text with blanks, punctuation such as `[[nodiscard]]`)
    is prose and not checked.
"""
import os
import re
import subprocess
import sys

SOURCE_EXT = (".cpp", ".hpp", ".h", ".c", ".ts", ".vue", ".mjs", ".js", ".cmake", ".txt", ".json", ".sh",
              ".toml", ".css", ".py")
NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_~][A-Za-z0-9_]*)*(\(\))?$|^[a-z][a-z0-9]*(-[a-z0-9]+)+$"
                  r"|^[a-z]+\.[A-Za-z]+$")


def tracked_files(root):
    out = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True, check=True).stdout
    return [f for f in out.decode().split("\0") if f]


def expand(path):
    m = re.search(r"\{([^{}]*)\}", path)
    if not m:
        return [path]
    return [p for choice in m.group(1).split(",") for p in expand(path[: m.start()] + choice + path[m.end():])]


def path_exists(paths, corpus, path):
    """A tracked file or folder whose path ends with `path`, or a file the program names (a file
    on disk such as "library.db" appears in the code as its literal name)."""
    p = path.strip("/")
    if "<" in p:  # a placeholder: the text before it must lead a tracked path
        head = p.split("<")[0]
        base = head.rsplit("/", 1)[-1]
        return any(("/" + f).find("/" + head) >= 0 for f in paths) or head in corpus or bool(base) and base in corpus
    for f in paths:
        g = "/" + f
        if g.endswith("/" + p) or ("/" + p + "/") in g:
            return True
    return p in corpus or os.path.basename(p) in corpus and "/" not in p


def looks_like_path(span):
    return "/" in span or re.search(r"\.(cpp|hpp|h|ts|vue|mjs|json|css|cmake|md|toml|txt)$", span) is not None


def main():
    root = sys.argv[1]
    docs = sys.argv[2:]
    text = []
    paths = tracked_files(root)
    for f in paths:
        if f.endswith(".md") or "node_modules/" in f or not f.endswith(SOURCE_EXT) and "/" in f and not f.startswith("scripts/"):
            continue
        try:
            with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
                text.append(fh.read())
        except (IsADirectoryError, FileNotFoundError):
            continue
    corpus = "\n".join(text)
    words = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", corpus))

    missing = []
    for arg in docs:
        # "README.md#Where things are": only that section of the document
        doc, _, section = arg.partition("#")
        with open(os.path.join(root, doc), encoding="utf-8") as fh:
            lines = fh.read().split("\n")
        in_code = False
        in_section = not section
        for number, line in enumerate(lines, 1):
            if section and line.startswith("#"):
                in_section = line.lstrip("#").strip() == section
            if not in_section:
                continue
            if line.startswith("```"):
                in_code = not in_code
                continue
            if in_code:
                continue
            for span in re.findall(r"`([^`]+)`", line):
                s = span.strip().strip('"')
                if " " in s or s.startswith(("$", "~", "-", ".")) or "…" in s:
                    continue
                if looks_like_path(s):
                    for p in expand(s):
                        if not path_exists(paths, corpus, p):
                            missing.append(f"{doc}:{number}: `{span}`: no such file or folder ({p})")
                    continue
                if not NAME.match(s):
                    continue
                name = s.removesuffix("()").split("::")[-1]
                if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
                    found = name in words
                else:  # thread names, storage keys: the literal text
                    found = name in corpus
                if not found:
                    missing.append(f"{doc}:{number}: `{span}`: not found in the tree")
    for m in missing:
        print(m)
    if missing:
        print(f"check_doc_names: {len(missing)} citations name nothing in the tree; correct the document or the code")
        return 1
    print(f"check_doc_names: every file and name cited in {', '.join(docs)} exists")
    return 0


if __name__ == "__main__":
    sys.exit(main())
