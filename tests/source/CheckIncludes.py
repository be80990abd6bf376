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
- boardsim's folders stand on floors (BOARDSIM_FLOORS): a file includes from its own folder and
  from folders on lower floors only, never from its floor or above, and every folder of
  tools/boardsim has a floor. Its command line (the files at the top, Main.cpp) stands above all.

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
BOARDSIM = "tools/boardsim"
# boardsim's folders from the bottom: each uses only folders on lower floors.
BOARDSIM_FLOORS = {
    "base": 0,          # names of status values and GUIDs, the user's files, the trap page
    "image": 1,         # the PE32+ image, its linker map and symbol file
    "board": 1,         # the board description and its file
    "check": 2,         # coverage, the memory checker
    "machine": 3,       # the emulated processor, the host build
    "simulation": 4,    # one run on the board, its exit status
    "debug": 4,         # the gdb server
    "report": 5,        # the report of a run
    "differential": 6,  # the image beside the host build
}
TOP_FLOOR = max(BOARDSIM_FLOORS.values()) + 1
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


def platform_folders(root):
    """The platform, boardsim with each of its folders (as found on disk), boardsim's tests."""
    directory = os.path.join(root, BOARDSIM)
    folders = sorted(d for d in os.listdir(directory) if os.path.isdir(os.path.join(directory, d))) \
        if os.path.isdir(directory) else []
    return ["VirtualPlatform", BOARDSIM] + [f"{BOARDSIM}/{d}" for d in folders] + ["tests/boardsim"]


def boardsim_floor(path):
    """(folder, floor) of a boardsim file; floor None for a folder that has none."""
    parts = path[len(BOARDSIM) + 1:].split("/")
    if len(parts) == 1:
        return "", TOP_FLOOR
    return parts[0], BOARDSIM_FLOORS.get(parts[0])


def check_floors(graph):
    """boardsim's includes run down the floors only."""
    problems = []
    inside = lambda p: p.startswith(BOARDSIM + "/")
    for folder in sorted({boardsim_floor(p)[0] for p in graph if inside(p)} - {""}):
        if folder not in BOARDSIM_FLOORS:
            problems.append(f"{BOARDSIM}/{folder}/: a folder with no floor; give it one in BOARDSIM_FLOORS")
    for path in sorted(p for p in graph if inside(p)):
        folder, floor = boardsim_floor(path)
        for target in graph[path]:
            if not inside(target):
                continue
            to_folder, to_floor = boardsim_floor(target)
            if to_folder == folder or floor is None or to_floor is None or to_floor < floor:
                continue
            problems.append(f"{path}: includes {target}, on floor {to_floor} ({to_folder or 'the top'}), which is "
                            f"not below floor {floor} ({folder or 'the top'}); a folder uses only lower floors")
    return problems


def check_platform(root):
    """The platform's and the tools' includes of driver files: interfaces and the seam only;
    boardsim's includes down its floors only."""
    folders = platform_folders(root)
    graph, problems = include_graph(root, folders, search=folders)
    problems += check_floors(graph)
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
        "boardsim's folders on their floors": (
            {**good, "tools/boardsim/base/Names.h": "", "tools/boardsim/report/Report.cpp": '#include "Names.h"\n',
             "tools/boardsim/report/Report.h": "", "tools/boardsim/Main.cpp": '#include "Report.h"\n'}, None),
        "a boardsim include running back up a floor": (
            {**good, "tools/boardsim/base/Names.cpp": '#include "Report.h"\n', "tools/boardsim/report/Report.h": ""},
            "not below floor 0 (base)"),
        "a boardsim include across one floor": (
            {**good, "tools/boardsim/image/PeImage.cpp": '#include "BoardFile.h"\n',
             "tools/boardsim/board/BoardFile.h": ""}, "not below floor 1 (image)"),
        "a boardsim folder including the command line": (
            {**good, "tools/boardsim/report/Report.cpp": '#include "Main.h"\n', "tools/boardsim/Main.h": ""},
            "(the top)"),
        "a boardsim folder with no floor": (
            {**good, "tools/boardsim/extra/Thing.cpp": ""}, "a folder with no floor"),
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
