#!/usr/bin/env python3
"""Builds the release bundle again, from a copy of the source tree in a folder of another name and
depth, configured as the release preset is (build/release), at a later second, and checks that every
file of it and the bundle itself are byte-identical to BUNDLE, the bundle of the build this check
belongs to. Only the bundle target is built (the images, their firmware files and what the bundle
holds), not the host tests. The folder is removed when the builds agree.

The kit's texts come from boardsim's runs of the images; the copy's build takes BOARDSIM (built from
the same sources) for them, so that it compiles no boardsim of its own.

usage: CheckReproducible.py SOURCE_DIR WORK_DIR CMAKE C_COMPILER CXX_COMPILER JOBS BOARDSIM BUNDLE
"""
import gzip
import io
import os
import shutil
import subprocess
import sys
import tarfile
import time

# Not copied: build trees and version-control data.
IGNORED_AT_TOP = ("build", ".git")


def copy_tree(source, destination):
    def ignore(folder, names):
        if os.path.abspath(folder) == os.path.abspath(source):
            return [n for n in names if n.startswith(IGNORED_AT_TOP)]
        return [n for n in names if n == "__pycache__"]
    shutil.copytree(source, destination, ignore=ignore, symlinks=True)


def build(tree, cmake, cc, cxx, jobs, boardsim):
    # The release preset's build folder, so that the tree and its build lie as they do there.
    binary = os.path.join(tree, "build", "release")
    steps = [
        [cmake, "--preset", "release", "-DCMAKE_C_COMPILER=" + cc, "-DCMAKE_CXX_COMPILER=" + cxx,
         "-DPLATFORM_TESTS=OFF", "-DPLATFORM_KIT_BOARDSIM=" + boardsim],
        [cmake, "--build", binary, "--target", "bundle", "-j", jobs],
    ]
    for step in steps:
        p = subprocess.run(step, cwd=tree, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if p.returncode != 0:
            sys.exit("build in %s failed:\n%s\n%s" % (tree, " ".join(step), p.stdout[-4000:]))
    bundles = [f for f in os.listdir(binary) if f.startswith("PlatformConfigDxe-") and f.endswith(".tar.gz")]
    if len(bundles) != 1:
        sys.exit("build in %s: bundles %s" % (tree, bundles))
    with open(os.path.join(binary, bundles[0]), "rb") as f:
        return bundles[0], f.read()


def members(bundle):
    tar = tarfile.open(fileobj=io.BytesIO(gzip.decompress(bundle)), mode="r:")
    return {m.name: (tar.extractfile(m).read() if m.isfile() else None) for m in tar.getmembers()}


def main(source, work, cmake, cc, cxx, jobs, boardsim, bundle):
    shutil.rmtree(work, ignore_errors=True)
    # Another name and depth than SOURCE_DIR, whose build made BUNDLE.
    tree = os.path.join(work, "second", "source-tree")
    with open(bundle, "rb") as f:
        a = f.read()
    name_a = os.path.basename(bundle)
    copy_tree(source, tree)
    time.sleep(1)  # a later second than any the first build saw, so a time stamp would show
    started = time.time()
    name_b, b = build(tree, cmake, cc, cxx, jobs, boardsim)
    print("built %s in %.0f s" % (tree, time.time() - started))
    failures = []
    if name_a != name_b:
        failures.append("bundle names differ: %s and %s" % (name_a, name_b))
    files_a, files_b = members(a), members(b)
    if sorted(files_a) != sorted(files_b):
        failures.append("bundle entries differ: %s and %s" % (sorted(files_a), sorted(files_b)))
    for name in sorted(set(files_a) & set(files_b)):
        if files_a[name] != files_b[name]:
            failures.append("%s differs between the two builds" % name)
    if a != b:
        failures.append("the bundles %s differ" % name_a)
    if failures:
        print("the two builds differ (%s, and the tree kept in %s):\n- %s" % (bundle, work, "\n- ".join(failures)))
        return 1
    print("the builds in %s and %s agree on %s and each of its %d files"
          % (os.path.dirname(bundle), tree, name_a, sum(1 for v in files_a.values() if v is not None)))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 9:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
