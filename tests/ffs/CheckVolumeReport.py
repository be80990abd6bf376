#!/usr/bin/env python3
"""Reads the driver's firmware volume with UEFIExtract and checks what that parser reports: no
complaint, the volume with a valid checksum, the driver file with valid checksums and its state
bits, its sections in order, the dependency expression, the names, and the PE32 section holding
exactly the image. The file UEFIExtract extracts by GUID is compared with our .ffs as well.

usage: CheckVolumeReport.py UEFIEXTRACT VOLUME FFS IMAGE WORKDIR VERSION BUILD_NUMBER
"""
import os
import re
import shutil
import subprocess
import sys

FILE_GUID = "87BB13BB-B7E8-4561-9DD7-3F658CBDADAF"
FFS2_GUID = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
EXPECTED_DEPEX = [
    "PUSH 11B34006-D85B-4D0A-A290-D5A571310EF7",
    "PUSH 1E5668E2-8481-11D4-BCF1-0080C73C8881",
    "AND",
    "END",
]
# UEFIExtract says this of every image that is not a whole flash image (a volume holding DXE
# drivers has no volume top file); any other message is a complaint about our volume.
STANDALONE_VOLUME_NOTE = re.compile(r"not a single Volume Top File is found")

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def run(args, cwd):
    p = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    return p.returncode, p.stdout


def info(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def field(text, name):
    """The value of the last line "name: value" (the item type comes first, the raw type later)."""
    values = re.findall(r"^%s: (.*)$" % re.escape(name), text, re.M)
    return values[-1].strip() if values else None


def main(uefiextract, volume, ffs, image, workdir, version, build_number):
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    fv = os.path.join(workdir, os.path.basename(volume))
    shutil.copyfile(volume, fv)

    rc, out = run([uefiextract, fv, "all"], workdir)
    check(rc == 0, "UEFIExtract exit status %d" % rc)
    messages = [l for l in out.splitlines() if l.strip() and not STANDALONE_VOLUME_NOTE.search(l)]
    check(not messages, "UEFIExtract complained:\n  " + "\n  ".join(messages))

    # The report: one row per item, in volume order.
    report = info(fv + ".report.txt")
    rows = [[c.strip() for c in l.split("|")] for l in report.splitlines()[1:] if "|" in l]
    kinds = [(r[0], r[1]) for r in rows]
    check(("Volume", "FFSv2") in kinds, "no FFSv2 volume in the report")
    driver_rows = [r for r in rows if r[0] == "File" and r[1] == "DXE driver"]
    check(len(driver_rows) == 1, "expected one DXE driver file, report has %d" % len(driver_rows))
    if driver_rows:
        name = " | ".join(driver_rows[0][5:])
        check(FILE_GUID in name and "PlatformConfigDxe" in name, "driver file row: %s" % name)
    sections = [r[1] for r in rows if r[0] == "Section"]
    # A raw section may pad the PE32 image to its alignment.
    check([s for s in sections if s != "Raw"] == ["DXE dependency", "PE32 image", "UI", "Version"],
          "sections in the report: %s" % sections)
    check(all(r[0] in ("Image", "Volume", "File", "Section", "Free space") for r in rows),
          "unexpected items in the report: %s" % [r[0] for r in rows])

    # The per-item details of the dump.
    dump = fv + ".dump"
    vol_dir = os.path.join(dump, "0 " + FFS2_GUID)
    vol = info(os.path.join(vol_dir, "info.txt"))
    check(field(vol, "Checksum") is not None and field(vol, "Checksum").endswith("valid")
          and "invalid" not in field(vol, "Checksum"), "volume checksum: %s" % field(vol, "Checksum"))
    check(field(vol, "Erase polarity") == "1", "erase polarity: %s" % field(vol, "Erase polarity"))
    file_dirs = [d for d in os.listdir(vol_dir) if d.endswith(" PlatformConfigDxe")]
    check(len(file_dirs) == 1, "driver file folder in the dump: %s" % os.listdir(vol_dir))
    if not file_dirs:
        return
    file_dir = os.path.join(vol_dir, file_dirs[0])
    fil = info(os.path.join(file_dir, "info.txt"))
    check(field(fil, "File GUID") == FILE_GUID, "file GUID: %s" % field(fil, "File GUID"))
    check(field(fil, "Type") == "07h", "file type: %s" % field(fil, "Type"))
    check(field(fil, "State") == "F8h", "file state: %s" % field(fil, "State"))
    for name in ("Header checksum", "Data checksum"):
        value = field(fil, name) or ""
        check(value.endswith(", valid"), "%s: %s" % (name, value))

    def section_info(kind):
        dirs = [d for d in os.listdir(file_dir) if d.endswith(" " + kind + " section")]
        check(len(dirs) == 1, "%s section folder: %s" % (kind, os.listdir(file_dir)))
        return os.path.join(file_dir, dirs[0]) if dirs else None

    d = section_info("DXE dependency")
    if d:
        text = info(os.path.join(d, "info.txt"))
        parsed = text.split("Parsed expression:", 1)
        check(len(parsed) == 2, "no parsed dependency expression")
        if len(parsed) == 2:
            lines = [l.strip() for l in parsed[1].strip().splitlines()]
            check(lines == EXPECTED_DEPEX, "dependency expression: %s" % lines)
    d = section_info("PE32 image")
    if d:
        text = info(os.path.join(d, "info.txt"))
        check(field(text, "Subsystem") == "000Bh", "PE32 subsystem: %s" % field(text, "Subsystem"))
        base = int(field(text, "Base").rstrip("h"), 16)
        check((base + 4) % 0x1000 == 0, "PE32 image at volume offset %#x, not 4 KiB aligned" % (base + 4))
        with open(os.path.join(d, "body.bin"), "rb") as f, open(image, "rb") as g:
            check(f.read() == g.read(), "PE32 section body differs from the image")
    d = section_info("UI")
    if d:
        check(field(info(os.path.join(d, "info.txt")), "Text") == "PlatformConfigDxe", "UI text")
    d = section_info("Version")
    if d:
        text = info(os.path.join(d, "info.txt"))
        check(field(text, "Version string") == version and field(text, "Build number") == build_number,
              "version: %s build %s" % (field(text, "Version string"), field(text, "Build number")))

    # The file as UEFIExtract finds it by GUID is our .ffs, byte for byte.
    extracted = os.path.join(workdir, "extracted.ffs")
    run([uefiextract, fv, FILE_GUID, "-o", extracted, "-m", "file"], workdir)
    path = extracted if os.path.isfile(extracted) else None
    if path is None and os.path.isdir(extracted):
        found = [os.path.join(r, f) for r, _, fs in os.walk(extracted) for f in fs]
        path = found[0] if len(found) == 1 else None
    check(path is not None, "UEFIExtract did not extract the file by its GUID")
    if path:
        with open(path, "rb") as f, open(ffs, "rb") as g:
            check(f.read() == g.read(), "the file in the volume differs from %s" % ffs)


if __name__ == "__main__":
    if len(sys.argv) != 8:
        sys.exit(__doc__)
    main(*sys.argv[1:])
    if failures:
        print("volume check failed:\n- " + "\n- ".join(failures))
        sys.exit(1)
    print("UEFIExtract reads the volume, the driver file, its sections and its dependency expression")
