#!/usr/bin/env python3
"""A copy of a driver image with bytes replaced, for the whole-life test's planted differences:
each OLD=NEW pair (hexadecimal bytes, of one length) must stand exactly once in the image."""
import argparse
import os
import sys


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("image")
    p.add_argument("--replace", action="append", required=True, metavar="OLD=NEW")
    p.add_argument("--out", required=True)
    args = p.parse_args(argv)
    with open(args.image, "rb") as f:
        data = f.read()
    for pair in args.replace:
        old, new = (bytes.fromhex(x) for x in pair.split("="))
        if len(old) != len(new):
            p.error("%s: the two sides differ in length" % pair)
        if data.count(old) != 1:
            p.error("%s: %s stands %d times in %s, not once" % (pair, old.hex(), data.count(old), args.image))
        data = data.replace(old, new)
    with open(args.out + ".new", "wb") as f:
        f.write(data)
    os.replace(args.out + ".new", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
