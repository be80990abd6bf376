#!/usr/bin/env python3
"""gdb on the driver in real firmware: the whole-life boot (OVMF under QEMU) under QEMU's gdb stub,
with Debian's gdb in batch mode, the unoptimised image and its symbol file.

The harness (COMMAND, the build's life-gdb, given a free port) holds the boot once the firmware
has loaded the driver and prints the gdb commands; the session gives them, then: a hardware
breakpoint at ImageEntry, a step into the start-up steps and lines stepped over them, the
backtrace (RunStartupSteps, ImageEntry, the firmware's frame, 0: nothing beyond), a finish back
into the entry, a line stepped over the driver entry, its status (a local) printed, and a detach, after which the life must go on and pass as without gdb.

usage: LifeGdbSession.py GDB COMMAND...
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading

LIMIT = 600  # seconds for the whole session (TCG, two breakpoints, a full life)


def fail(text, output=""):
    print("FAIL: " + text)
    if output:
        print(output)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main(gdb, command):
    port = free_port()
    # In a session of its own, so that a failure ends QEMU with the harness (stop()).
    harness = subprocess.Popen(command + [str(port)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               start_new_session=True)

    def stop():
        try:
            os.killpg(harness.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    notes, rest, told = [], [], threading.Event()

    def read():
        for line in harness.stdout:
            line = line.rstrip("\n")
            (rest if told.is_set() else notes).append(line)
            if line.startswith("RunLifeTest: gdb: (the boot waits"):
                told.set()
        told.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    if not told.wait(LIMIT) or not any(n.startswith("RunLifeTest: gdb: target remote") for n in notes):
        stop()
        fail("the harness never said how to connect", "\n".join(notes + rest))
    prefix = "RunLifeTest: gdb: "
    given = [n[len(prefix):] for n in notes if n.startswith(prefix) and not n[len(prefix):].startswith("(")]
    session = ["set pagination off", "set confirm off", "set width 0"] + given + [
        "step",
        "next", "next", "next", "next", "next", "next", "next", "next",
        "backtrace",
        "finish",
        "next",
        "print Status",
        "delete",
        "detach",
    ]
    with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as script:
        script.write("\n".join(session) + "\n")
    try:
        out = subprocess.run([gdb, "-nx", "-batch", "-x", script.name], capture_output=True, text=True,
                             timeout=LIMIT)
    except subprocess.TimeoutExpired:
        stop()
        fail("gdb did not finish within %d seconds" % LIMIT)
    finally:
        os.unlink(script.name)
    text = out.stdout + out.stderr

    checks = [
        ("the breakpoint at the entry", r"Breakpoint 1, ImageEntry \(ImageHandle=0x[0-9a-f]+, SystemTable=0x[0-9a-f]+\)"
                                        r" at Entry/ImageEntry\.cpp:\d+"),
        ("a step into the start-up steps", r"RunStartupSteps \(ImageHandle=0x[0-9a-f]+, SystemTable=0x[0-9a-f]+\) at "
                                           r"Entry/ImageEntry\.cpp:\d+"),
        ("the lines stepped over the start-up steps", r"\d+\s+FindHobList\(\);\n\d+\s+InitHeapBufferList\(\);\n\d+\s+"
                                                      r"DebugOutputConstructor\(\);\n\d+\s+return QelS3SaveLibConstructor"),
        ("the backtrace: the start-up steps, the entry, the firmware, nothing more",
         r"#0  RunStartupSteps \(ImageHandle=0x[0-9a-f]+, SystemTable=0x[0-9a-f]+\) at Entry/ImageEntry\.cpp:\d+\n"
         r"#1  0x[0-9a-f]+ in ImageEntry \(ImageHandle=0x[0-9a-f]+, SystemTable=0x[0-9a-f]+\) at Entry/ImageEntry\.cpp:\d+\n"
         r"#2  0x[0-9a-f]+ in \?\? \(\)\n"
         r"#3  0x0000000000000000 in \?\? \(\)\n(?!#4)"),
        ("a finish back in the entry with the start-up steps' status, EFI_SUCCESS",
         r"ImageEntry \(ImageHandle=0x[0-9a-f]+, SystemTable=0x[0-9a-f]+\) at Entry/ImageEntry\.cpp:\d+\n"
         r"\d+\s+EFI_STATUS Status = PlatformConfigEntry\(ImageHandle, SystemTable\);\nValue returned is \$1 = 0\n"),
        ("a local of the entry, the driver entry's status, EFI_SUCCESS",
         r"\d+\s+if \(EFI_ERROR\(Status\)\) \{\n\$2 = 0\n"),
    ]
    for what, pattern in checks:
        if not re.search(pattern, text):
            stop()
            fail("gdb session: no %s" % what, text)
    try:
        harness.wait(LIMIT)
    except subprocess.TimeoutExpired:
        stop()
        fail("the life did not end after gdb detached", text)
    reader.join(10)
    ending = "\n".join(rest)
    if harness.returncode != 0 or "life test passed" not in ending:
        fail("the life under gdb did not pass (harness exit status %s)" % harness.returncode, text + "\n" + ending)
    print("gdb in real firmware: breakpoint at the entry, start-up steps stepped over, backtrace to the firmware, "
          "a local printed; the life passed after the detach")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2:]))
