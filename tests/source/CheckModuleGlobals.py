#!/usr/bin/env python3
"""Finds writable globals in object files that are not marked MODULE_GLOBAL.

Host builds gather the driver's module globals in the section "driver_globals", which the
virtual platform restores before every test, as if the image had just been loaded. Writable
state anywhere else (.data, .bss and their thread-local forms, common symbols: globals,
file statics and function statics alike) would survive from one test into the next.

  CheckModuleGlobals.py --objdump llvm-objdump LIB.a OBJ.o ...
      exit 0 when none is found, 1 with one line per symbol otherwise.
  ... --expect NAME ...
      exit 0 only when exactly the named symbols (demangled) are found: the check of the check.
"""
import argparse
import re
import subprocess
import sys

WRITABLE = re.compile(r"^\.(data|bss|tdata|tbss)(\.|$)")
READ_ONLY = re.compile(r"^\.data\.rel\.ro(\.|$)")
# Symbols the compiler's instrumentation adds (sanitizer builds), never the driver's own.
INSTRUMENTATION = re.compile(r"^(\.L|_+asan|__odr_asan|__sancov|__ubsan|__llvm)")
# "ADDRESS FLAGS SECTION SIZE NAME": flags are seven columns, then the section.
LINE = re.compile(r"^[0-9a-fA-F]+ (.{7}) (\S+)\s+[0-9a-fA-F]+\s+(.+)$")
MEMBER = re.compile(r"^(.*):\s+file format ")


def unmarked_globals(objdump, paths):
    found = []
    for path in paths:
        out = subprocess.run([objdump, "-t", "-C", path], check=True, capture_output=True, text=True).stdout
        member = path
        for line in out.splitlines():
            if m := MEMBER.match(line):
                member = m.group(1)
                continue
            m = LINE.match(line)
            if not m:
                continue
            flags, section, name = m.groups()
            is_object = "O" in flags or section == "*COM*"
            writable = section == "*COM*" or (WRITABLE.match(section) and not READ_ONLY.match(section))
            if is_object and writable and not INSTRUMENTATION.match(name):
                found.append((member, section, name))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--expect", nargs="*")
    parser.add_argument("objects", nargs="+")
    args = parser.parse_args()
    found = unmarked_globals(args.objdump, args.objects)
    if args.expect is not None:
        names = sorted(name for _, _, name in found)
        if names != sorted(args.expect):
            print(f"expected exactly {sorted(args.expect)}, found {names}")
            return 1
        return 0
    for member, section, name in found:
        print(f"{member}: {name} is writable ({section}) but not MODULE_GLOBAL")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
