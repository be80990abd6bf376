#!/usr/bin/env python3
"""Reads the driver's EDK2 binary-module description (INF) as a platform build would, and checks it
against the firmware files the build wrote: the file GUID, the base name (the files' UI text), the
module type, the version (the files' version text and the VERSION file), every file it names
(beside the INF), each build target's PE32 image (the PE32 section of that build's firmware file)
and the DXE_DEPEX bytes (the dependency section of both files).

usage: CheckInf.py INF RELEASE_FFS PRINTING_FFS VERSION
"""
import os
import re
import struct
import sys
import uuid

FV_FILETYPE_DRIVER = 0x07
SECTION_PE32 = 0x10
SECTION_DXE_DEPEX = 0x13
SECTION_VERSION = 0x14
SECTION_USER_INTERFACE = 0x15
# The build targets a platform builds with, and the image each of them must take.
TARGET_IMAGE = {"RELEASE": "release", "DEBUG": "printing", "NOOPT": "printing"}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def parse_inf(text):
    """Sections in order as {name: [lines]}: comments (from '#') and blank lines dropped. A section
    header [A.X64, B] gives one entry per name."""
    sections = {}
    current = None
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r"\[([^\]]+)\]", line)
        if m:
            current = [n.strip() for n in m.group(1).split(",")]
            for n in current:
                sections.setdefault(n, [])
            continue
        if current is None:
            failures.append("line %d lies outside any section: %s" % (number, line))
            continue
        for n in current:
            sections[n].append(line)
    return sections


def parse_defines(lines):
    defines = {}
    for line in lines:
        key, equals, value = line.partition("=")
        check(equals == "=", "[Defines] line without '=': %s" % line)
        key = key.strip()
        check(key not in defines, "[Defines] sets %s twice" % key)
        defines[key] = value.strip()
    return defines


def parse_ffs(path):
    """The file's name GUID, type and sections as {type: [bodies]}."""
    with open(path, "rb") as f:
        data = f.read()
    guid = uuid.UUID(bytes_le=data[:16])
    file_type = data[18]
    size = int.from_bytes(data[20:23], "little")
    check(size == len(data), "%s: header size %d, file %d bytes" % (path, size, len(data)))
    sections = {}
    at = 24
    while at + 4 <= len(data):
        length = int.from_bytes(data[at:at + 3], "little")
        if length < 4 or at + length > len(data):
            failures.append("%s: section at %#x of length %d" % (path, at, length))
            break
        sections.setdefault(data[at + 3], []).append(data[at + 4:at + length])
        at = (at + length + 3) & ~3
    return guid, file_type, sections


def ucs2(body):
    text = body.decode("utf-16-le")
    check(text.endswith("\0"), "text section without its terminating NUL")
    return text.rstrip("\0")


def only(sections, kind, path, what):
    bodies = sections.get(kind, [])
    check(len(bodies) == 1, "%s: %d %s sections" % (path, len(bodies), what))
    return bodies[0] if bodies else b""


def main(inf_path, release_ffs, printing_ffs, version):
    with open(inf_path, encoding="utf-8") as f:
        sections = parse_inf(f.read())
    check("Defines" in sections, "no [Defines] section")
    defines = parse_defines(sections.get("Defines", []))
    check(re.fullmatch(r"0x[0-9A-Fa-f]{8}", defines.get("INF_VERSION", "")) is not None,
          "INF_VERSION: %s" % defines.get("INF_VERSION"))
    check(defines.get("MODULE_TYPE") == "DXE_DRIVER", "MODULE_TYPE: %s" % defines.get("MODULE_TYPE"))
    check(defines.get("VERSION_STRING") == version,
          "VERSION_STRING %s, VERSION file %s" % (defines.get("VERSION_STRING"), version))
    try:
        inf_guid = uuid.UUID(defines.get("FILE_GUID", ""))
    except ValueError:
        inf_guid = None
        failures.append("FILE_GUID: %s" % defines.get("FILE_GUID"))

    files = {}
    for name, path in (("release", release_ffs), ("printing", printing_ffs)):
        guid, file_type, ffs_sections = parse_ffs(path)
        files[name] = ffs_sections
        check(guid == inf_guid, "%s firmware file GUID %s, INF FILE_GUID %s" % (name, guid, inf_guid))
        check(file_type == FV_FILETYPE_DRIVER, "%s firmware file type %#x" % (name, file_type))
        ui = ucs2(only(ffs_sections, SECTION_USER_INTERFACE, path, "UI"))
        check(ui == defines.get("BASE_NAME"), "%s firmware file UI %s, BASE_NAME %s" % (name, ui, defines.get("BASE_NAME")))
        body = only(ffs_sections, SECTION_VERSION, path, "version")
        text = ucs2(body[2:]) if len(body) >= 2 else ""
        check(text == version, "%s firmware file version %s, VERSION file %s" % (name, text, version))

    binaries = sections.get("Binaries.X64")
    check(binaries, "no [Binaries.X64] section")
    pe32_targets = {}
    depex_seen = False
    folder = os.path.dirname(os.path.abspath(inf_path))
    for line in binaries or []:
        fields = [f.strip() for f in line.split("|")]
        check(len(fields) >= 2, "binary line: %s" % line)
        if len(fields) < 2:
            continue
        kind, name = fields[0], fields[1]
        target = fields[2] if len(fields) > 2 else "*"
        path = os.path.join(folder, name)
        check(os.path.isfile(path), "%s names %s, which is not beside the INF" % (kind, name))
        if not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            content = f.read()
        if kind == "PE32":
            targets = TARGET_IMAGE if target == "*" else {target: TARGET_IMAGE.get(target)}
            for t, image in targets.items():
                check(image is not None, "PE32 for an unknown target %s" % t)
                check(t not in pe32_targets, "two PE32 images for target %s" % t)
                pe32_targets[t] = name
                if image:
                    pe32 = only(files[image], SECTION_PE32, image, "PE32")
                    check(content == pe32, "%s (%s) differs from the %s firmware file's image" % (name, t, image))
        elif kind == "DXE_DEPEX":
            check(target == "*", "DXE_DEPEX only for target %s" % target)
            check(not depex_seen, "two DXE_DEPEX files")
            depex_seen = True
            for image in ("release", "printing"):
                body = only(files[image], SECTION_DXE_DEPEX, image, "dependency")
                check(content == body, "%s differs from the %s firmware file's dependency section" % (name, image))
        else:
            failures.append("unexpected binary type %s" % kind)
    check(sorted(pe32_targets) == sorted(TARGET_IMAGE), "PE32 images for targets %s" % sorted(pe32_targets))
    check(depex_seen, "no DXE_DEPEX file")


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
    if failures:
        print("INF check failed:\n- " + "\n- ".join(failures))
        sys.exit(1)
    print("the INF names both images and the dependency expression as the firmware files hold them")
