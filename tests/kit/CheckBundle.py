#!/usr/bin/env python3
"""Opens the release bundle and checks it: its name carries the version; it holds, under one folder
of the same name, exactly the given build files, byte for byte, and a SHA256SUMS that lists each of
them with its checksum; its entries are in name order with owner, group and every time stamp 0
(the gzip header's too), so that the archive depends on nothing but the files.

usage: CheckBundle.py BUNDLE VERSION FILE...
"""
import gzip
import hashlib
import io
import os
import sys
import tarfile

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def main(bundle, version, files):
    folder = "PlatformConfigDxe-" + version
    check(os.path.basename(bundle) == folder + ".tar.gz", "bundle name %s" % os.path.basename(bundle))
    with open(bundle, "rb") as f:
        raw = f.read()
    check(raw[:2] == b"\x1f\x8b", "not a gzip file")
    check(raw[3] & 0x08 == 0, "the gzip header names a file")
    check(raw[4:8] == b"\0\0\0\0", "the gzip header has a time stamp")
    tar = tarfile.open(fileobj=io.BytesIO(gzip.decompress(raw)), mode="r:")
    members = tar.getmembers()
    names = [m.name for m in members]
    check(names and names[0] == folder and members[0].isdir(), "first entry: %s" % (names[:1],))
    check(names[1:] == sorted(names[1:]), "entries not in name order: %s" % names)
    for m in members:
        check(m.mtime == 0 and m.uid == 0 and m.gid == 0 and not m.uname and not m.gname,
              "%s: time %d, owner %d/%d %r/%r" % (m.name, m.mtime, m.uid, m.gid, m.uname, m.gname))
    contents = {}
    for m in members[1:]:
        check(m.isfile() and m.name.startswith(folder + "/") and "/" not in m.name[len(folder) + 1:],
              "entry %s" % m.name)
        contents[m.name[len(folder) + 1:]] = tar.extractfile(m).read() if m.isfile() else b""

    expected = {}
    for path in files:
        with open(path, "rb") as f:
            expected[os.path.basename(path)] = f.read()
    check(sorted(contents) == sorted(list(expected) + ["SHA256SUMS"]),
          "bundle holds %s, expected %s and SHA256SUMS" % (sorted(contents), sorted(expected)))
    for name, data in expected.items():
        check(contents.get(name) == data, "%s differs from the build's file" % name)

    listed = {}
    for line in contents.get("SHA256SUMS", b"").decode("ascii").splitlines():
        digest, _, name = line.partition("  ")
        listed[name] = digest
    check(sorted(listed) == sorted(expected), "SHA256SUMS lists %s" % sorted(listed))
    for name, digest in listed.items():
        check(name in contents and hashlib.sha256(contents[name]).hexdigest() == digest,
              "SHA256SUMS: wrong checksum for %s" % name)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
    if failures:
        print("bundle check failed:\n- " + "\n- ".join(failures))
        sys.exit(1)
    print("the bundle holds the build's files, their checksums, and nothing that varies")
