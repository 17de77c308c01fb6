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
  - a command (`scripts/test -R library`, `git config core.hooksPath .githooks`, a line of a
    ```sh block): a script of the tree it starts must be tracked and executable, and every path
    among its arguments must exist as above; `NAME=value` names a variable the tree reads;
  - anything else (a text with blanks, punctuation such as `[[nodiscard]]`) is prose and not
    checked.
A path starting with "../" lies beside the checkout and must be named by the code; one in a
build folder (`build/bench/`) must have its source folder; `.ci/run`, `.githooks` are paths, an
extension such as `.clog.gz` is not.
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
    """Every tracked path, and the set of those that are executable."""
    out = subprocess.run(["git", "-C", root, "ls-files", "-s", "-z"], capture_output=True, check=True).stdout
    paths, executable = [], set()
    for entry in out.decode().split("\0"):
        if not entry:
            continue
        meta, path = entry.split("\t", 1)
        paths.append(path)
        if meta.split()[0] == "100755":
            executable.add(path)
    return paths, executable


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
    if span.startswith("."):  # `.ci/run`, `.githooks`, `.clang-format`; not an extension (`.clog.gz`)
        return "/" in span or "." not in span[1:]
    if "/" in span and all(len(seg) <= 1 for seg in span.split("/")):  # `n/a`
        return False
    return "/" in span or re.search(r"\.(cpp|hpp|h|ts|vue|mjs|json|css|cmake|md|toml|txt)$", span) is not None


BUILD_FOLDER = re.compile(r"^build(-[a-z]+)?/")
ASSIGNMENT = re.compile(r"^([A-Z_][A-Z0-9_]*)=\S*$")


def check_path(paths, corpus, span):
    """The problems of one cited path (empty when it exists)."""
    out = []
    for p in expand(span):
        if BUILD_FOLDER.match(p):  # built output: its source folder must exist
            p = BUILD_FOLDER.sub("", p)
            if not p:
                continue
        if not path_exists(paths, corpus, p):
            out.append(f"no such file or folder ({p})")
    return out


def check_command(paths, executable, corpus, words, command):
    """The problems of one command line: the script it starts, the paths it names."""
    out = []
    tokens = command.split()
    while tokens and ASSIGNMENT.match(tokens[0]):
        name = ASSIGNMENT.match(tokens[0]).group(1)
        if name not in words:
            out.append(f"the variable {name} is read nowhere in the tree")
        tokens = tokens[1:]
    for i, token in enumerate(tokens):
        if token.startswith(("-", "/", "$", "~", "<")) or "://" in token or not looks_like_path(token):
            continue
        problems = check_path(paths, corpus, token)
        out += problems
        if i == 0 and not problems and token.strip("/") not in executable:
            out.append(f"{token} is not an executable file of the tree")
    return out


def main():
    root = sys.argv[1]
    docs = sys.argv[2:]
    text = []
    paths, executable = tracked_files(root)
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
        shell_code = False
        in_section = not section
        for number, line in enumerate(lines, 1):
            if section and line.startswith("#") and not in_code:
                in_section = line.lstrip("#").strip() == section
            if not in_section:
                continue
            if line.startswith("```"):
                in_code = not in_code
                shell_code = in_code and line[3:].strip() in ("sh", "bash", "shell", "console")
                continue
            if in_code:
                # A shell block: each line is a command a reader types (a "#" starts a comment).
                command = re.sub(r"(^|\s)#.*$", "", line).strip().removeprefix("$ ")
                if shell_code and command:
                    for problem in check_command(paths, executable, corpus, words, command):
                        missing.append(f"{doc}:{number}: `{command}`: {problem}")
                continue
            for span in re.findall(r"`([^`]+)`", line):
                s = span.strip().strip('"')
                if "…" in s:
                    continue
                if " " in s or ASSIGNMENT.match(s):
                    if ASSIGNMENT.match(s) or looks_like_path(s.split()[0]) or any(
                            t.startswith(".") and looks_like_path(t) for t in s.split()[1:]):
                        for problem in check_command(paths, executable, corpus, words, s):
                            missing.append(f"{doc}:{number}: `{span}`: {problem}")
                    continue
                if s.startswith(("$", "~", "-")):
                    continue
                if looks_like_path(s):
                    for problem in check_path(paths, corpus, s):
                        missing.append(f"{doc}:{number}: `{span}`: {problem}")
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
