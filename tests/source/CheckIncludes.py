#!/usr/bin/env python3
"""Checks the driver's #include graph.

- Every quoted include names a file that exists.
- No include cycle between the driver's files.
- The shared headers of Entry/ (all but Entry.h, the image entry) reach, directly or through
  other headers, nothing but Entry/'s shared headers and Firmware/, so that every subsystem can
  use them without depending on the image entry.
- The virtual platform and the tools (and their own tests) include of the driver only its
  interfaces: Firmware/, Include/ (the header shipped to platform teams), each subsystem's
  *Interface.h (the layouts, GUIDs, tokens and stop codes that other firmware sees) and the
  processor seam, Entry/Processor.h, which the platform implements. An interface header reaches
  nothing but Firmware/, Include/ and other interface headers, so that the platform never sees
  the declaration of a driver's internal routine.

Exit status 0 when all hold, 1 with one line per problem otherwise. --self-test runs the checks
on small trees that break each rule and fails if any break goes unnoticed.
"""
import argparse
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
DRIVER_FOLDERS = [
    "Entry", "Firmware", "Include", "PlatformConfig", "S3EntryPoints", "S3SaveLib", "HeapBufferList", "DebugOutput"
]
# Code that models the driver's surroundings or runs it: it may use only the driver's interfaces.
BOARDSIM_FOLDERS = ["base", "image", "board", "check", "machine", "simulation", "report", "debug", "differential"]
PLATFORM_FOLDERS = ["VirtualPlatform", "tools/boardsim"] + [f"tools/boardsim/{f}" for f in BOARDSIM_FOLDERS] + ["tests/boardsim"]
SEAM = "Entry/Processor.h"


def driver_files(root, folders):
    for folder in folders:
        directory = os.path.join(root, folder)
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            if name.endswith((".h", ".cpp")):
                yield f"{folder}/{name}"


def include_graph(root, folders, search=()):
    """File -> included files (root-relative); problems for includes that resolve nowhere.

    An include is looked up beside the including file, then from the root, then in the folders
    of search (the include paths of the platform's and the tools' builds)."""
    graph, problems = {}, []
    for path in driver_files(root, folders):
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        edges = []
        for target in INCLUDE.findall(text):
            candidates = [os.path.join(os.path.dirname(path), target), target] + [os.path.join(d, target) for d in search]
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


def check_reach(graph, start, allowed, rule):
    """Each file that start selects reaches, through its includes, only files that allowed selects;
    a file beyond is a problem (rule says why), and the walk does not go past it."""
    problems = []
    for first in sorted(p for p in graph if start(p)):
        seen, todo = set(), [first]
        while todo:
            node = todo.pop()
            for nxt in graph.get(node, []):
                if nxt in seen:
                    continue
                seen.add(nxt)
                if not allowed(nxt):
                    problems.append(f"{first}: reaches {nxt} (via {node}); {rule}")
                else:
                    todo.append(nxt)
    return problems


def check_shared_headers(graph):
    return check_reach(graph, shared_header, lambda p: shared_header(p) or p.startswith("Firmware/"),
                       "shared headers may use only Entry/ and Firmware/")


def interface_header(path):
    return path.startswith(("Firmware/", "Include/")) or (path.endswith("Interface.h") and path.split("/")[0] in DRIVER_FOLDERS)


def in_driver(path):
    return path.split("/")[0] in DRIVER_FOLDERS


def check_interfaces(graph):
    return check_reach(graph, interface_header, interface_header,
                       "an interface header may use only Firmware/, Include/ and other interface headers")


def check_platform(root):
    """The platform's and the tools' includes of driver files: interfaces and the seam only."""
    graph, problems = include_graph(root, PLATFORM_FOLDERS, search=PLATFORM_FOLDERS)
    for path in sorted(graph):
        for target in graph[path]:
            if in_driver(target) and not interface_header(target) and target != SEAM:
                problems.append(f"{path}: includes {target}, which declares the driver's internal routines; "
                                "the platform and the tools use only interface headers (*Interface.h, Firmware/, Include/)")
    return problems


def check(root, folders=DRIVER_FOLDERS):
    graph, problems = include_graph(root, folders)
    return problems + find_cycles(graph) + check_shared_headers(graph) + check_interfaces(graph) + check_platform(root)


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
        "an interface header reaching internal routines": (
            {**good, "PlatformConfig/AInterface.h": '#include "A.h"\n'}, "an interface header may use only"),
        "the platform including internal routines": (
            {**good, "PlatformConfig/AInterface.h": '#include "../Firmware/Base.h"\n',
             "VirtualPlatform/Model.cpp": '#include "Model.h"\n', "VirtualPlatform/Model.h": '#include "PlatformConfig/A.h"\n'},
            "the platform and the tools use only interface headers"),
        "a tool including internal routines through a header of the platform": (
            {**good, "VirtualPlatform/Model.h": '#include "PlatformConfig/A.h"\n',
             "tools/boardsim/report/Report.cpp": '#include "Model.h"\n'}, "VirtualPlatform/Model.h: includes"),
        "the platform using interfaces and the seam": (
            {**good, "PlatformConfig/AInterface.h": '#include "../Firmware/Base.h"\n', "Entry/Processor.h": "",
             "VirtualPlatform/Model.cpp": '#include "PlatformConfig/AInterface.h"\n#include "Entry/Processor.h"\n'
                                         '#include "Firmware/Base.h"\n'}, None),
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
