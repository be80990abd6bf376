#!/usr/bin/env python3
"""Runs .clusterfuzzlite/build.sh as the engine's builder would, with the local clang and
libFuzzer, into a temporary $OUT, and checks what it wrote: every target, runnable from $OUT
alone (the build tree is removed first), with its seed corpus, options and dictionary.

Usage: CheckClusterFuzzLiteBuild.py SOURCE_DIR WORK_DIR [JOBS]
"""
import os
import shutil
import subprocess
import sys
import zipfile

TARGETS = ["format_text_fuzz", "board_file_fuzz", "pe_image_fuzz", "board_run_fuzz", "board_run_image_fuzz"]
DICTIONARIES = {"board_file_fuzz": "board_file_fuzz.dict"}
SANITIZER_FLAGS = ("-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address "
                   "-fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link")
RUNS = 20


def fail(message):
    print("clusterfuzzlite build: " + message, file=sys.stderr)
    sys.exit(1)


def main():
    if len(sys.argv) < 3:
        fail("usage: CheckClusterFuzzLiteBuild.py SOURCE_DIR WORK_DIR [JOBS]")
    source, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    jobs = sys.argv[3] if len(sys.argv) > 3 else "2"
    shutil.rmtree(work, ignore_errors=True)
    src, out, scratch = (os.path.join(work, d) for d in ("src", "out", "work"))
    for d in (src, out, scratch):
        os.makedirs(d)
    os.symlink(source, os.path.join(src, "platformconfigdxe"))
    env = dict(os.environ, CC="clang", CXX="clang++", CFLAGS=SANITIZER_FLAGS, CXXFLAGS=SANITIZER_FLAGS,
               LIB_FUZZING_ENGINE="-fsanitize=fuzzer", SRC=src, OUT=out, WORK=scratch, FUZZ_BUILD_JOBS=jobs)
    build = subprocess.run(["bash", os.path.join(source, ".clusterfuzzlite", "build.sh")], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if build.returncode != 0:
        print(build.stdout[-6000:])
        fail("build.sh ended with status %d" % build.returncode)
    # What runs must come from $OUT alone.
    shutil.rmtree(scratch)

    problems = []
    for target in TARGETS:
        program = os.path.join(out, target)
        if not os.access(program, os.X_OK):
            problems.append(target + ": no program in $OUT")
            continue
        seeds = os.path.join(out, target + "_seed_corpus.zip")
        if not os.path.isfile(seeds):
            problems.append(target + ": no " + os.path.basename(seeds))
            continue
        with zipfile.ZipFile(seeds) as z:
            names = [n for n in z.namelist() if not n.endswith("/")]
            if not names:
                problems.append(target + ": its seed corpus is empty")
                continue
            unpacked = os.path.join(work, "seeds", target)
            z.extractall(unpacked)
        options = os.path.join(out, target + ".options")
        if not os.path.isfile(options) or "[libfuzzer]" not in open(options).read():
            problems.append(target + ": no .options with a [libfuzzer] section")
        dictionary = DICTIONARIES.get(target)
        if dictionary:
            if not os.path.isfile(os.path.join(out, dictionary)):
                problems.append(target + ": no dictionary " + dictionary)
            elif "dict = " + dictionary not in open(options).read():
                problems.append(target + ": its options do not name " + dictionary)
        corpus = os.path.join(work, "corpus", target)
        os.makedirs(corpus)
        command = [program, "-runs=%d" % RUNS, "-timeout=60", "-rss_limit_mb=2048", corpus, unpacked]
        if dictionary:
            command.insert(1, "-dict=" + os.path.join(out, dictionary))
        run = subprocess.run(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode != 0:
            print(run.stdout[-4000:])
            problems.append("%s: ended with status %d on its %d seeds" % (target, run.returncode, len(names)))
        else:
            print("%s: %d seeds and %d runs, status 0" % (target, len(names), RUNS))
    if not any(n.startswith("libunicorn") for n in os.listdir(os.path.join(out, "lib"))):
        problems.append("$OUT/lib lacks the emulator's shared library")
    if problems:
        fail("; ".join(problems))
    print("clusterfuzzlite build: %d targets in $OUT, each runnable on its seeds" % len(TARGETS))


if __name__ == "__main__":
    main()
