#!/usr/bin/env python3
"""Makes the release bundle: a gzip-compressed tar archive holding the given files and a
SHA256SUMS of them, all under one folder named after the archive.

The archive is deterministic: entries in name order, owner and group 0 without names, fixed
modes, every time stamp 0 (in the tar headers and in the gzip header, which names no file), so
that the same files give the same bytes. Only the Python standard library is used.

usage: mkbundle.py --out DIR/NAME.tar.gz FILE...
"""
import argparse
import gzip
import hashlib
import io
import os
import sys
import tarfile

SUMS = "SHA256SUMS"


def entry(name, size, mode, kind=tarfile.REGTYPE):
    info = tarfile.TarInfo(name)
    info.size = size
    info.mode = mode
    info.type = kind
    info.mtime = 0
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    return info


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="the archive to write, NAME.tar.gz")
    parser.add_argument("files", nargs="+", help="the files to bundle (their names must differ)")
    args = parser.parse_args(argv)

    if not args.out.endswith(".tar.gz"):
        parser.error("the archive's name must end in .tar.gz")
    folder = os.path.basename(args.out)[: -len(".tar.gz")]
    contents = {}
    for path in args.files:
        name = os.path.basename(path)
        if name in contents or name == SUMS:
            parser.error("two files named %s" % name)
        with open(path, "rb") as f:
            contents[name] = f.read()
    sums = "".join("%s  %s\n" % (hashlib.sha256(contents[n]).hexdigest(), n) for n in sorted(contents))
    contents[SUMS] = sums.encode("ascii")

    raw = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=9) as gz:
        with tarfile.open(fileobj=gz, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            tar.addfile(entry(folder, 0, 0o755, tarfile.DIRTYPE))
            for name in sorted(contents):
                tar.addfile(entry(folder + "/" + name, len(contents[name]), 0o644), io.BytesIO(contents[name]))
    with open(args.out + ".tmp", "wb") as f:
        f.write(raw.getvalue())
    os.replace(args.out + ".tmp", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
