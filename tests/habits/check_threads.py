#!/usr/bin/env python3
"""Fails when code under src/ starts or names a thread other than through util/thread.hpp
(start_thread, start_jthread, start_task), so that every thread carries its name from its
first line and the threads table of ARCHITECTURE.md can list them all.

    check_threads.py ROOT
"""
import os
import re
import sys

ALLOWED = {"src/util/thread.hpp", "src/util/thread.cpp"}
RULES = [
    (re.compile(r"\bstd::j?thread\s*[({]"), "a std::thread or std::jthread built directly"),
    # `std::thread t(fn, ...)` inside a body (an unindented line is a function returning one)
    (re.compile(r"^\s+.*\bstd::j?thread\s+\w+\s*[({]\s*[^)}\s]"), "a std::thread or std::jthread built directly"),
    (re.compile(r"\bstd::async\b"), "std::async (its thread has no name; use util::start_task)"),
    (re.compile(r"\b(pthread_create|pthread_setname_np|thrd_create)\b|PR_SET_NAME"), "a thread started or named by hand"),
]
# Building a thread in place inside a container of threads.
THREAD_VECTOR = re.compile(r"std::(vector|deque|list)<std::j?thread>\s+(\w+)")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def main():
    root = sys.argv[1]
    bad = []
    for folder, _, files in os.walk(os.path.join(root, "src")):
        for name in files:
            if not name.endswith((".cpp", ".hpp", ".h", ".c")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if rel in ALLOWED:
                continue
            with open(path, encoding="utf-8", errors="replace") as fh:
                lines = strip_comments(fh.read()).split("\n")
            text = "\n".join(lines)
            vectors = [m.group(2) for m in THREAD_VECTOR.finditer(text)]
            for number, line in enumerate(lines, 1):
                for rule, why in RULES:
                    if rule.search(line):
                        bad.append(f"{rel}:{number}: {why}: {line.strip()}")
                for v in vectors:
                    if re.search(r"\b%s\.emplace_back\(" % re.escape(v), line):
                        bad.append(f"{rel}:{number}: a thread built in place in `{v}`: {line.strip()}")
    for b in bad:
        print(b)
    if bad:
        print(f"check_threads: {len(bad)} threads bypass util::start_thread / start_jthread / start_task")
        return 1
    print("check_threads: every thread under src/ starts through util/thread.hpp")
    return 0


if __name__ == "__main__":
    sys.exit(main())
