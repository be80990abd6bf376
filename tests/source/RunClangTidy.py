#!/usr/bin/env python3
"""Runs clang-tidy (checks from .clang-tidy) over the driver's sources as the images compile them.

Reads the images' entries of compile_commands.json (the shipped image and the printing image,
so both DebugPrintEnabled values are seen), runs one clang-tidy per entry in parallel and
exits 1 when any of them reports a finding or fails, printing what it said.
"""
import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

IMAGES = ("/PlatformConfigDxe.objs/", "/PlatformConfigDxeDebug.objs/")


def tidy_command(clang_tidy, entry):
    args = shlex.split(entry["command"])[1:]
    if "-o" in args:
        at = args.index("-o")
        del args[at:at + 2]
    args = [a for a in args if a not in ("-c", entry["file"])]
    return [clang_tidy, "--quiet", entry["file"], "--"] + args


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clang-tidy", required=True)
    parser.add_argument("--database", required=True)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()
    with open(args.database, encoding="utf-8") as f:
        entries = [e for e in json.load(f) if any(image in e.get("output", "") for image in IMAGES)]
    if not entries:
        print(f"{args.database}: no entries of the images (build first)")
        return 1

    def run(entry):
        result = subprocess.run(tidy_command(args.clang_tidy, entry), capture_output=True, text=True,
                                cwd=entry["directory"])
        return entry, result

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        for entry, result in pool.map(run, entries):
            if result.returncode != 0 or "warning:" in result.stdout or "error:" in result.stdout:
                failed += 1
                print(f"== {entry['file']} ({entry['output']})\n{result.stdout}{result.stderr}")
    print(f"clang-tidy: {len(entries)} compilations, {failed} with findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
