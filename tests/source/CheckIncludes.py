#!/usr/bin/env python3
"""Checks the driver's #include graph.

- Every quoted include names a file that exists.
- No include cycle between the driver's files.
- The shared headers of Entry/ (all but Entry.h, the image entry) reach, directly or through
  other headers, nothing but Entry/'s shared headers and Firmware/, so that every subsystem can
  use them without depending on the image entry.

Exit status 0 when all hold, 1 with one line per problem otherwise. --self-test runs the checks
on small trees that break each rule and fails if any break goes unnoticed.
"""
import argparse
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
DRIVER_FOLDERS = ["Entry", "Firmware", "PlatformConfig", "S3EntryPoints", "S3SaveLib", "HeapBufferList", "DebugOutput"]


def driver_files(root, folders):
    for folder in folders:
        directory = os.path.join(root, folder)
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            if name.endswith((".h", ".cpp")):
                yield f"{folder}/{name}"


def include_graph(root, folders):
    """File -> included files (root-relative); problems for includes that resolve nowhere."""
    graph, problems = {}, []
    for path in driver_files(root, folders):
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        edges = []
        for target in INCLUDE.findall(text):
            candidates = [os.path.join(os.path.dirname(path), target), target]
            resolved = next((os.path.normpath(c) for c in candidates if os.path.isfile(os.path.join(root, c))), None)
            if resolved is None:
                problems.append(f"{path}: includes \"{target}\", which does not exist")
            else:
                edges.append(resolved.replace(os.sep, "/"))
        graph[path] = edges
    return graph, problems


def find_cycles(graph):
    problems, state = [], {}

    def visit(node, stack):
        state[node] = "open"
        stack.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == "open":
                cycle = stack[stack.index(nxt):] + [nxt]
                problems.append("include cycle: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt, stack)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [])
    return problems


def shared_header(path):
    return path.startswith("Entry/") and path.endswith(".h") and path != "Entry/Entry.h"


def check_shared_headers(graph):
    problems = []
    for start in sorted(p for p in graph if shared_header(p)):
        seen, todo = set(), [start]
        while todo:
            node = todo.pop()
            for nxt in graph.get(node, []):
                if nxt in seen:
                    continue
                seen.add(nxt)
                if not (shared_header(nxt) or nxt.startswith("Firmware/")):
                    problems.append(f"{start}: reaches {nxt} (via {node}); shared headers may use only Entry/ and Firmware/")
                else:
                    todo.append(nxt)
    return problems


def check(root, folders=DRIVER_FOLDERS):
    graph, problems = include_graph(root, folders)
    return problems + find_cycles(graph) + check_shared_headers(graph)


def self_test():
    def tree(files):
        d = tempfile.mkdtemp(prefix="include-check-")
        for path, text in files.items():
            os.makedirs(os.path.join(d, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(d, path), "w", encoding="utf-8") as f:
                f.write(text)
        return d

    good = {"Firmware/Base.h": "", "Entry/Helpers.h": '#include "../Firmware/Base.h"\n',
            "Entry/Entry.h": '#include "Helpers.h"\n', "PlatformConfig/A.h": '#include "../Entry/Entry.h"\n',
            "PlatformConfig/A.cpp": '#include "A.h"\n#include <stdarg.h>\n'}
    cases = {
        "a clean tree": (good, None),
        "a cycle": ({**good, "PlatformConfig/B.h": '#include "C.h"\n', "PlatformConfig/C.h": '#include "B.h"\n'},
                    "include cycle"),
        "a missing file": ({**good, "PlatformConfig/D.h": '#include "Nowhere.h"\n'}, "does not exist"),
        "a shared header reaching a subsystem": (
            {**good, "Entry/Helpers.h": '#include "../PlatformConfig/A.h"\n'}, "may use only"),
        "a shared header reaching the image entry": (
            {**good, "Entry/FatalStop.h": '#include "Entry.h"\n'}, "may use only"),
    }
    failures = 0
    for name, (files, expected) in cases.items():
        problems = check(tree(files))
        found = any(expected in p for p in problems) if expected else not problems
        if not found:
            failures += 1
            print(f"self-test: {name}: expected {expected or 'no problem'}, got {problems}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return 1 if self_test() else 0
    problems = check(os.path.abspath(args.root))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
