#!/usr/bin/env python3
"""Compares two builds: their images and boardsim's reports, byte for byte.

Each side is a release build folder (holding tools/boardsim/boardsim, both images with their
maps and both host libraries) or a commit, which is exported (git archive) and built in a folder
of its own (only the targets needed). Both images (release and printing) and their linker maps
must be the same files on both sides. Every board file under tests/ (any *.json there that holds
a JSON object) and the default board run on the release and the printing image and on both host
builds, as text and as --json, with and without --s3-resume; stdout, stderr and the exit status
must be the same on both sides (the build folder's path read as one word; address randomisation
off, so that the host build loads at one address). The first difference is printed with the command line and the
first differing line of each side; the exit status is 1 then, 0 when everything agrees.

  CompareReports.py main .                  # main (built afresh) against this tree's build/release
  CompareReports.py HEAD~1 HEAD             # two commits, each built
  CompareReports.py --build A_DIR --build B_DIR
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TARGETS = ["boardsim", "PlatformConfigDxe", "PlatformConfigDxeDebug", "PlatformConfigDxeHost",
           "PlatformConfigDxeHostDebug"]


def run(command, **kw):
    return subprocess.run(command, check=True, **kw)


def build_commit(rev, cache, jobs):
    """The release build folder of a commit, built (once per commit) from its exported tree."""
    sha = run(["git", "-C", str(ROOT), "rev-parse", "--verify", rev + "^{commit}"], capture_output=True,
              text=True).stdout.strip()
    source = cache / sha[:12]
    if not (source / "CMakePresets.json").exists():
        source.mkdir(parents=True, exist_ok=True)
        archive = subprocess.Popen(["git", "-C", str(ROOT), "archive", sha], stdout=subprocess.PIPE)
        run(["tar", "-x", "-C", str(source)], stdin=archive.stdout)
        if archive.wait() != 0:
            sys.exit(f"CompareReports: cannot export {rev}")
    print(f"building {rev} ({sha[:12]}) in {source}", file=sys.stderr)
    run(["cmake", "--preset", "release"], cwd=source, stdout=subprocess.DEVNULL)
    run(["cmake", "--build", "--preset", "release", "-j", str(jobs), "--target", *TARGETS], cwd=source,
        stdout=subprocess.DEVNULL)
    return source / "build" / "release"


def side(spec, cache, jobs):
    if spec == ".":
        return ROOT / "build" / "release"
    if Path(spec).is_dir() and (Path(spec) / "tools" / "boardsim" / "boardsim").exists():
        return Path(spec).resolve()
    return build_commit(spec, cache, jobs)


def boards(tree):
    """Every board file under tests/: *.json holding a JSON object."""
    found = []
    for path in sorted((tree / "tests").rglob("*.json")):
        try:
            if isinstance(json.loads(path.read_bytes()), dict):
                found.append(path)
        except (ValueError, UnicodeDecodeError):
            pass
    return found


def codes(build):
    """What runs: each image with its map, each host build with the matching image's map."""
    release, printing = build / "PlatformConfigDxe", build / "PlatformConfigDxeDebug"
    return [
        ("release", [f"{release}.efi", "--map", f"{release}.map"]),
        ("printing", [f"{printing}.efi", "--map", f"{printing}.map"]),
        ("host", ["--host", str(build / "libPlatformConfigDxeHost.so"), "--map", f"{release}.map"]),
        ("host-printing", ["--host", str(build / "libPlatformConfigDxeHostDebug.so"), "--map", f"{printing}.map"]),
    ]


def outcome(build, code, board, extra):
    # Without address randomisation the host build loads at the same address every run; the
    # build folder's path, which the reports name, is the same word on both sides.
    command = ["setarch", "x86_64", "-R", str(build / "tools" / "boardsim" / "boardsim"), *code, *extra]
    if board is not None:
        command += ["--board", str(board)]
    done = subprocess.run(command, capture_output=True, timeout=120)
    here = str(build).encode()
    return command, tuple(o.replace(here, b"<build>") if isinstance(o, bytes) else o
                          for o in (done.stdout, done.stderr, done.returncode))


IMAGES = ["PlatformConfigDxe.efi", "PlatformConfigDxeDebug.efi", "PlatformConfigDxe.map", "PlatformConfigDxeDebug.map"]


def compare_images(a, b):
    """The names of the image files that differ between the sides (or are missing on one)."""
    differ = []
    for name in IMAGES:
        fa, fb = a / name, b / name
        if not (fa.is_file() and fb.is_file()) or fa.read_bytes() != fb.read_bytes():
            differ.append(name)
    return differ


def first_line_difference(a, b):
    la, lb = a.split(b"\n"), b.split(b"\n")
    for i in range(max(len(la), len(lb))):
        x = la[i] if i < len(la) else b"(ended)"
        y = lb[i] if i < len(lb) else b"(ended)"
        if x != y:
            return i + 1, x.decode(errors="replace"), y.decode(errors="replace")
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("revs", nargs="*", help="two commits (or '.' for this tree's build/release, or build folders)")
    parser.add_argument("--build", action="append", default=[], help="a release build folder (give two)")
    parser.add_argument("--boards-from", default=str(ROOT), help="source tree whose tests/ boards run (default: this)")
    parser.add_argument("--cache", default=os.environ.get("TMPDIR", "/tmp") + "/boardsim-compare",
                        help="where commits are exported and built")
    parser.add_argument("-j", "--jobs", type=int, default=6)
    parser.add_argument("--all", action="store_true", help="list every difference, not only the first")
    args = parser.parse_args()
    specs = args.build + args.revs
    if len(specs) != 2:
        parser.error("give two sides: two commits, or '.', or --build DIR twice")
    a, b = (side(s, Path(args.cache), args.jobs) for s in specs)

    images_differ = compare_images(a, b)
    for name in images_differ:
        print(f"difference: {name} is not the same file on both sides")
    if images_differ and not args.all:
        return 1
    print(f"{len(IMAGES) - len(images_differ)} of {len(IMAGES)} image files identical "
          f"(release image sha256 {hashlib.sha256((a / IMAGES[0]).read_bytes()).hexdigest()[:16]})")

    cases = [None, *boards(Path(args.boards_from).resolve())]
    flags = [[], ["--json"], ["--s3-resume"], ["--json", "--s3-resume"]]
    compared = differences = 0
    digest = hashlib.sha256()
    for (name, code_a), (_, code_b) in zip(codes(a), codes(b)):
        for board in cases:
            for extra in flags:
                command, out_a = outcome(a, code_a, board, extra)
                _, out_b = outcome(b, code_b, board, extra)
                compared += 1
                digest.update(repr(out_a).encode())
                if out_a == out_b:
                    continue
                differences += 1
                board_name = board.relative_to(args.boards_from) if board else "the default board"
                print(f"difference: {name} on {board_name} {' '.join(extra)}")
                print(f"  command (side A): {' '.join(command)}")
                for label, i in (("stdout", 0), ("stderr", 1)):
                    d = first_line_difference(out_a[i], out_b[i])
                    if d:
                        print(f"  {label} line {d[0]}:\n    A: {d[1]}\n    B: {d[2]}")
                if out_a[2] != out_b[2]:
                    print(f"  exit status: A {out_a[2]}, B {out_b[2]}")
                if not args.all:
                    return 1
    print(f"{compared} reports compared ({len(cases)} boards), {differences} differ; side A's digest "
          f"{digest.hexdigest()[:16]}")
    return 1 if differences or images_differ else 0


if __name__ == "__main__":
    sys.exit(main())
