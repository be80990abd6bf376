#!/usr/bin/env python3
"""Line coverage of the images as a web page: runs every given board (and the default board) on
every given image under boardsim, each run writing an lcov tracefile of the source lines it ran
(from the image's symbol file beside it) and its report as a page (in pages/, its source lines
linked into the line coverage), merges the tracefiles with lcov and builds the HTML report with
genhtml. Source files are named relative to the source tree, where genhtml reads them.

usage: coverage_html.py --boardsim EXE --sources DIR --out DIR [--lcov LCOV] [--genhtml GENHTML]
                        --image IMAGE... --board BOARD...
"""
import argparse
import os
import shutil
import subprocess
import sys

# boardsim's exit statuses that still come with a report (a fault, a budget, a memory finding).
REPORTED = (0, 2, 3, 4)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--boardsim", required=True)
    p.add_argument("--sources", required=True, help="the source tree, where the tracefiles' files lie")
    p.add_argument("--out", required=True, help="folder for the tracefiles and the HTML report")
    p.add_argument("--lcov", default="lcov")
    p.add_argument("--genhtml", default="genhtml")
    p.add_argument("--image", action="append", required=True)
    p.add_argument("--board", action="append", default=[])
    args = p.parse_args(argv)

    traces = os.path.join(args.out, "tracefiles")
    html = os.path.join(args.out, "html")
    pages = os.path.join(args.out, "pages")
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(traces)
    os.makedirs(pages)
    tracefiles = []
    for image in args.image:
        for board in [None] + args.board:
            name = "%s.%s.info" % (os.path.splitext(os.path.basename(image))[0],
                                   os.path.splitext(os.path.basename(board))[0] if board else "default")
            trace = os.path.join(traces, name)
            page = os.path.join(pages, name[:-len(".info")] + ".html")
            command = [args.boardsim, image, "--coverage", trace, "--coverage-format", "lcov",
                       "--html", page, "--html-coverage", "../html"]
            if board:
                command += ["--board", board]
            run = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            if run.returncode not in REPORTED or not os.path.exists(trace):
                sys.exit("%s: exit status %d: %s" % (" ".join(command), run.returncode, run.stderr.strip()))
            tracefiles.append(trace)

    merged = os.path.join(args.out, "coverage.info")
    command = [args.lcov, "--quiet", "--output-file", merged]
    for trace in tracefiles:
        command += ["--add-tracefile", trace]
    subprocess.run(command, check=True, cwd=args.sources)
    subprocess.run([args.genhtml, "--quiet", "--title", "PlatformConfigDxe on the virtual board",
                    "--output-directory", html, merged], check=True, cwd=args.sources)
    print("%d runs; line coverage: %s; each run's page: %s" % (len(tracefiles), os.path.join(html, "index.html"),
                                                              pages))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
