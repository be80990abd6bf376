#!/usr/bin/env python3
"""The whole-life test's initramfs for Linux: busybox and an /init that suspends the machine to S3
once, says when it is back, and powers off. Written as a newc cpio archive (Python standard
library only), at test time, from the installed busybox.

The kernel boots quiet (its boot messages cost emulated time on the UART); /init lets its messages
reach the console again before the suspend, so that the kernel's own suspend and resume lines stand
there in order among /init's.

/init's lines on the console (ttyS0): "LIFE-OS suspending" before the suspend, "LIFE-OS resumed"
after it, "LIFE-OS no-deep-sleep" when the kernel offers no S3 ("deep") and "LIFE-OS suspend-failed"
when the suspend request fails.
"""
import argparse
import gzip
import os
import sys

INIT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo "LIFE-OS sleep states: $(cat /sys/power/mem_sleep)"
if ! grep -q deep /sys/power/mem_sleep; then
  echo "LIFE-OS no-deep-sleep"
  poweroff -f
fi
echo deep > /sys/power/mem_sleep
echo 7 > /proc/sys/kernel/printk
echo "LIFE-OS suspending"
if echo mem > /sys/power/state; then
  echo "LIFE-OS resumed"
else
  echo "LIFE-OS suspend-failed"
fi
poweroff -f
"""


def entry(name, mode, data=b"", ino=1):
    name = name.encode() + b"\0"
    header = b"070701" + b"".join(b"%08X" % v for v in (
        ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name), 0))
    out = header + name
    out += b"\0" * (-len(out) % 4)
    out += data
    out += b"\0" * (-len(out) % 4)
    return out


def archive(busybox):
    with open(busybox, "rb") as f:
        binary = f.read()
    parts = [entry("bin", 0o40755, ino=1), entry("bin/busybox", 0o100755, binary, ino=2),
             entry("init", 0o100755, INIT.encode(), ino=3), entry("TRAILER!!!", 0, ino=0)]
    return b"".join(parts)


def write(busybox, out):
    data = gzip.compress(archive(busybox), compresslevel=1, mtime=0)
    with open(out + ".new", "wb") as f:
        f.write(data)
    os.replace(out + ".new", out)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--busybox", default="/bin/busybox", help="a statically linked busybox")
    p.add_argument("--out", required=True)
    args = p.parse_args(argv)
    write(args.busybox, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
