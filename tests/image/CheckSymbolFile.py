#!/usr/bin/env python3
"""Checks an image's symbol file against the image:

- the image carries no debug information: no debug section, and a debug directory without a
  CodeView entry (so no PDB name or path);
- the symbol file loads as the image does (image base, entry point, alignment, each section at
  the same address with the same permissions), and its code with the constants, its data and its
  base relocations are the image's bytes: every byte of the image's sections but its debug
  directory, whose entries the symbol file extends by a CodeView entry that names no file;
- the symbol file holds DWARF, and its line table gives a source line at the first byte of
  every routine of the image's linker map (llvm-symbolizer reads it);
- gdb reads it: the entry routine's source line names its file.

usage: CheckSymbolFile.py IMAGE MAP SYMBOLS LLVM_SYMBOLIZER [GDB]
"""
import re
import struct
import subprocess
import sys

failures = []

DEBUG_TYPE_CODEVIEW = 2


def check(condition, what):
    if not condition:
        failures.append(what)


class Pe:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = data = f.read()
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            sys.exit("%s: not a PE image" % path)
        count, = struct.unpack_from("<H", data, pe + 6)
        symbols, symbol_count = struct.unpack_from("<II", data, pe + 12)
        optional_size, = struct.unpack_from("<H", data, pe + 20)
        opt = pe + 24
        self.entry, = struct.unpack_from("<I", data, opt + 16)
        self.base, self.section_alignment, self.file_alignment = struct.unpack_from("<QII", data, opt + 24)
        directories = opt + 112
        self.debug_directory = struct.unpack_from("<II", data, directories + 8 * 6)
        strings = symbols + 18 * symbol_count
        self.sections = {}
        for i in range(count):
            raw_name, vsize, rva, raw_size, raw_pointer = struct.unpack_from("<8sIIII", data, opt + optional_size + 40 * i)
            flags, = struct.unpack_from("<I", data, opt + optional_size + 40 * i + 36)
            name = raw_name.rstrip(b"\0").decode("ascii")
            if name.startswith("/"):  # a long name, in the string table
                at = strings + int(name[1:])
                name = data[at:data.index(b"\0", at)].decode("ascii")
            self.sections[name] = (rva, vsize, flags, data[raw_pointer:raw_pointer + min(vsize, raw_size)])

    def read(self, rva, size):
        for start, vsize, _, contents in self.sections.values():
            if start <= rva and rva + size <= start + vsize:
                return contents[rva - start:rva - start + size]
        return b""

    def debug_entries(self):
        rva, size = self.debug_directory
        table = self.read(rva, size)
        return [struct.unpack_from("<IIHHIIII", table, i) for i in range(0, len(table) - 27, 28)]


def routines(map_path):
    """The map's routines: (name, RVA) of every symbol inside a .text piece."""
    text = open(map_path, encoding="ascii").read()
    pieces = [(int(s, 16), int(o, 16), int(n, 16))
              for s, o, n in re.findall(r"^ (\w{4}):(\w{8}) (\w{8})H \.text\s", text, re.M)]
    found = {}
    for s, o, name, va in re.findall(r"^ (\w{4}):(\w{8})\s+(\S+)\s+(\w{16})\s", text, re.M):
        if any(int(s, 16) == ps and po <= int(o, 16) < po + n for ps, po, n in pieces):
            found.setdefault(int(va, 16), name)
    return sorted((name, va) for va, name in found.items())


def main(image_path, map_path, symbols_path, symbolizer, gdb=None):
    image, symbols = Pe(image_path), Pe(symbols_path)

    check(not [n for n in image.sections if n.startswith(".debug")], "the image has debug sections")
    check(all(e[3] != DEBUG_TYPE_CODEVIEW for e in image.debug_entries()), "the image has a CodeView entry")
    check(b".pdb" not in image.data.lower(), "the image names a PDB")

    for what in ("base", "entry", "section_alignment", "file_alignment"):
        check(getattr(image, what) == getattr(symbols, what),
              "%s: image 0x%X, symbol file 0x%X" % (what, getattr(image, what), getattr(symbols, what)))
    directory_rva, directory_size = image.debug_directory
    for name, (rva, vsize, flags, contents) in image.sections.items():
        if name not in symbols.sections:
            failures.append("the symbol file has no %s" % name)
            continue
        s_rva, s_vsize, s_flags, s_contents = symbols.sections[name]
        check((rva, flags) == (s_rva, s_flags), "%s: at 0x%X with flags 0x%X in the image, 0x%X 0x%X in the symbol file"
              % (name, rva, flags, s_rva, s_flags))
        keep = bytearray(contents)
        theirs = bytearray(s_contents[:len(contents)])
        if rva <= directory_rva < rva + vsize:  # the debug directory: the symbol file adds an entry
            at = directory_rva - rva
            keep[at:at + directory_size] = theirs[at:at + directory_size] = bytes(directory_size)
        differ = [i for i in range(len(keep)) if i >= len(theirs) or keep[i] != theirs[i]]
        check(not differ, "%s: %d bytes differ, the first at RVA 0x%X" % (name, len(differ), rva + differ[0] if differ else 0))
    entries = symbols.debug_entries()
    check(entries[:len(image.debug_entries())] and
          [e[3] for e in entries[:len(image.debug_entries())]] == [e[3] for e in image.debug_entries()],
          "the symbol file's debug directory does not begin with the image's entries")
    for e in entries:
        if e[3] == DEBUG_TYPE_CODEVIEW:
            record = symbols.read(e[5], e[4])
            check(record[:4] == b"RSDS" and record[24:].rstrip(b"\0") == b"",
                  "the CodeView entry names a file: %r" % record[24:])
    for section in (".debug_info", ".debug_line"):
        check(section in symbols.sections, "the symbol file has no %s" % section)

    listed = routines(map_path)
    check(listed, "no routines in %s" % map_path)
    addresses = "\n".join("0x%X" % va for _, va in listed)
    out = subprocess.run([symbolizer, "--obj=" + symbols_path, "--no-inlines", "--functions=none"],
                         input=addresses, capture_output=True, text=True, check=True).stdout.split()
    check(len(out) == len(listed), "llvm-symbolizer answered %d lines for %d routines" % (len(out), len(listed)))
    for (name, va), line in zip(listed, out):
        check(not line.startswith("??") and not line.endswith(":0:0"), "%s at 0x%X: no source line (%s)" % (name, va, line))

    if gdb:
        out = subprocess.run([gdb, "-nx", "-batch", "-ex", "info line ImageEntry", symbols_path],
                             capture_output=True, text=True).stdout
        check(re.search(r'^Line \d+ of "Entry/ImageEntry\.cpp" starts at address', out, re.M),
              "gdb: info line ImageEntry gave %r" % out)
    return len(listed)


if __name__ == "__main__":
    if len(sys.argv) not in (5, 6):
        sys.exit(__doc__)
    count = main(*sys.argv[1:])
    if failures:
        print("symbol file check failed:\n- " + "\n- ".join(failures))
        sys.exit(1)
    print("%s: the image's code and data, DWARF with a source line for each of %d routines"
          % (sys.argv[3], count))
