"""boardsim's web page of a run, loaded in a real browser (Debian's chromium, headless).

The default board with an S3 resume is written as a page; chromium loads it from the file system
with a fresh, empty profile and prints the DOM it built. The page passes when chromium reported no
console message (the page has no script, so any message is a fault: a resource that could not be
loaded, a blocked request), the DOM holds the timeline's phases and the page's sections, and
nothing in it reaches outside the file. A page that logs a console error is loaded first, so that
a browser whose messages the test cannot see fails the test instead of passing it.

usage: HtmlPage.py BOARDSIM IMAGE CHROMIUM [SCREENSHOT.png]
  with SCREENSHOT, also writes a picture of the top of the page (for the documentation).
"""
import os
import re
import subprocess
import sys
import tempfile

PHASES = ["entry", "slot", "ready-to-lock", "ready-to-boot", "suspend", "resume"]
SECTIONS = ["life", "findings", "services", "pcd-writes", "boot-script", "record"]


def chromium(browser, page, profile, *extra):
    """Runs headless chromium on a file; returns (stdout, console lines)."""
    command = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")  # chromium refuses to run as root with its sandbox
    command += list(extra) + ["file://" + os.path.abspath(page)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise SystemExit("chromium failed (%d): %s" % (done.returncode, done.stderr[-2000:]))
    console = [line for line in done.stderr.splitlines() if "CONSOLE" in line]
    return done.stdout, console


def main(argv):
    boardsim, image, browser = argv[1:4]
    screenshot = argv[4] if len(argv) > 4 else None
    failures = []
    with tempfile.TemporaryDirectory() as work:
        # The check of console messages sees an error when there is one.
        control = os.path.join(work, "control.html")
        with open(control, "w") as f:
            f.write("<!DOCTYPE html><title>control</title><script>console.error('control')</script>")
        _, console = chromium(browser, control, os.path.join(work, "profile-control"), "--dump-dom")
        if not any("control" in line for line in console):
            failures.append("chromium's console messages are not seen: a page's errors would pass unnoticed")

        page = os.path.join(work, "default.html")
        run = subprocess.run([boardsim, image, "--s3-resume", "--html", page], capture_output=True, text=True)
        if run.returncode != 0:
            raise SystemExit("boardsim failed (%d): %s" % (run.returncode, run.stderr))
        with open(page, encoding="utf-8") as f:
            source = f.read()
        dom, console = chromium(browser, page, os.path.join(work, "profile"), "--dump-dom")
        failures += ["console: " + line for line in console]
        found = set(re.findall(r'data-phase="([^"]+)"', dom))
        failures += ["no phase %s in the timeline" % p for p in PHASES if p not in found]
        ids = set(re.findall(r'<section id="([^"]+)"', dom))
        failures += ["no section %s" % s for s in SECTIONS if s not in ids]
        if dom.count('class="phase') < len(PHASES):
            failures.append("the timeline has fewer phases than kinds")
        # Self-contained: no script, no stylesheet or other resource fetched, no link off the file.
        for pattern, what in [(r"<script", "a script"), (r"<link", "an external resource"),
                              (r"""(?:src|href)\s*=\s*["']?(?:https?:|//)""", "a network address"),
                              (r"@import|url\(", "a stylesheet fetching")]:
            if re.search(pattern, source, re.I):
                failures.append("the page holds %s" % what)
        if screenshot:
            chromium(browser, page, os.path.join(work, "profile-shot"), "--hide-scrollbars",
                     "--window-size=1200,900", "--screenshot=" + os.path.abspath(screenshot))
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("page loaded: %d phases, %d sections, no console message" % (len(found), len(ids)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
