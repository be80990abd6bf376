#!/usr/bin/env python3
"""Builds a platform module's use of the driver from the release bundle alone: the bundle is
unpacked into an empty folder, and consumer/Consumer.c is compiled as C11 against the bundle's
PlatformConfigDxe.h and the test's minimal <Uefi.h> (consumer/Uefi.h), with no other include path
and no system headers. Its static assertions check the layout from the consumer's side.

usage: CheckConsumer.py CC BUNDLE
"""
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def main(cc, bundle):
    with tempfile.TemporaryDirectory() as work:
        kit = os.path.join(work, "kit")
        uefi = os.path.join(work, "uefi")
        os.mkdir(kit)
        os.mkdir(uefi)
        with tarfile.open(bundle) as tar:
            tar.extractall(kit, filter="data") if hasattr(tarfile, "data_filter") else tar.extractall(kit)
        (folder,) = os.listdir(kit)
        shutil.copy(os.path.join(HERE, "consumer", "Uefi.h"), uefi)
        command = [cc, "-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic",
                   "-ffreestanding", "-nostdinc", "-I", uefi, "-iquote", os.path.join(kit, folder),
                   "-c", os.path.join(HERE, "consumer", "Consumer.c"), "-o", os.path.join(work, "Consumer.o")]
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            print("the consumer does not compile against the bundle's header:\n" + result.stdout + result.stderr)
            return 1
    print("a consumer compiles against the bundle's PlatformConfigDxe.h and a minimal <Uefi.h>, layout as expected")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
