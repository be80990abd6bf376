#!/usr/bin/env python3
"""gdb on the virtual board: Debian's gdb in batch mode against `boardsim --gdb`.

  session BOARDSIM GDB SOURCE_DIR
      The default board under gdb with the release image's symbol file: a breakpoint at a
      routine by name, lines stepped over a platform routine, a local variable, the backtrace, a
      watchpoint, a step, a finish and the run to its end; gdb sees the exit status, and the
      report is the one of a run without gdb.
  finding BOARDSIM GDB IMAGE MAP
      A planted use-after-free: the run stops at the instruction that made the access, then ends
      with the memory checker's exit status.
  no-gdb BOARDSIM
      Nobody connects: boardsim gives up after its time-out with one line and exit status 1.
  packets BOARDSIM
      The remote protocol spoken directly: answers as the protocol defines them to packets gdb
      rarely sends (a watchpoint range that wraps, qCRC), code written at the stop address
      runs as written, and the connection closes after the exit however the client goes on.

Every wait is bounded; everything runs on the loopback interface.
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

LIMIT = 60  # seconds for any one process


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


class Board:
    """boardsim --gdb 0, its stderr read as it comes until the connection notes are out."""

    def __init__(self, command):
        self.process = subprocess.Popen(command + ["--gdb", "0", "--gdb-timeout", "30"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.notes, self.rest = [], []
        ready = threading.Event()

        def read():
            for line in self.process.stderr:
                (self.rest if ready.is_set() else self.notes).append(line.rstrip("\n"))
                if line.startswith("boardsim: gdb: add-symbol-file") or line.startswith("boardsim: gdb: no symbol"):
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not ready.wait(LIMIT):
            self.process.kill()
            fail("boardsim never said where to connect")
        self.stdout = ""

    def note(self, prefix):
        for line in self.notes:
            if line.startswith("boardsim: gdb: " + prefix):
                return line[len("boardsim: gdb: "):]
        fail("no note '%s' from boardsim: %r" % (prefix, self.notes))

    def port(self):
        found = re.search(r"waiting on 127\.0\.0\.1:(\d+)", self.note("waiting"))
        return int(found.group(1))

    def finish(self):
        try:
            self.stdout, _ = self.process.communicate(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            fail("boardsim did not end after gdb was done")
        self.reader.join(LIMIT)
        return self.process.returncode


def run_gdb(gdb, commands):
    with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as script:
        script.write("\n".join(["set pagination off", "set confirm off", "set width 0"] + commands) + "\n")
    try:
        out = subprocess.run([gdb, "-nx", "-batch", "-x", script.name], capture_output=True, text=True,
                             timeout=LIMIT)
    except subprocess.TimeoutExpired:
        fail("gdb did not end")
    finally:
        os.unlink(script.name)
    return out.stdout + out.stderr


# Prints where gdb stands: routine, file and line.
WHERE = ["python",
         "def boardsim_where(tag):",
         "    frame = gdb.selected_frame()",
         "    sal = frame.find_sal()",
         "    name = sal.symtab.filename if sal.symtab else '?'",
         "    print('WHERE %s %s %s:%d' % (tag, frame.name(), name, sal.line))",
         "end"]


def where(output, tag):
    found = re.search(r"^WHERE %s (\S+) (\S+):(\d+)$" % tag, output, re.M)
    if not found:
        fail("gdb did not say where it stood (%s):\n%s" % (tag, output))
    return found.group(1), found.group(2), int(found.group(3))


def session(boardsim, gdb, source_dir):
    source = os.path.join(source_dir, "PlatformConfig", "SetupConfig.cpp")
    lines = open(source).read().splitlines()
    # The line after the Setup variable is read (GetVariable): its buffer size is what the
    # variable holds.
    after_read = next(i + 1 for i, text in enumerate(lines) if "Config->SetupMissing = 1;" in text)
    setup_size = json.loads(subprocess.run([boardsim, "--print-default-board"], capture_output=True, text=True,
                                           timeout=LIMIT).stdout)["setup"]["size"]

    board = Board([boardsim])
    output = run_gdb(gdb, WHERE + [
        "target remote 127.0.0.1:%d" % board.port(),
        board.note("source"),
        board.note("add-symbol-file"),
        "directory " + source_dir,
        "break ReadSetupConfig",
        "continue",
        # Line by line over the call of GetVariable, a platform routine, which runs whole.
        "python",
        "for _ in range(20):",
        "    if gdb.selected_frame().find_sal().line == %d: break" % after_read,
        "    gdb.execute('next')",
        "end",
        "print DataSize",
        "backtrace",
        "python boardsim_where('before-step')",
        # The store of that line, seen by a watchpoint: gdb stops after it.
        "watch -l Config->SetupMissing",
        "continue",
        "delete 2",
        "step",
        "python boardsim_where('after-step')",
        "python print('CALLER', gdb.selected_frame().older().name())",
        "finish",
        "python boardsim_where('after-finish')",
        "continue",
    ])
    status = board.finish()
    checks = [
        ("the breakpoint by name is hit", re.search(r"Breakpoint 1, ReadSetupConfig \(Config=0x", output)),
        ("the local variable holds the Setup variable's size", re.search(r"^\$1 = %d$" % setup_size, output, re.M)),
        ("the backtrace reaches the entry", re.search(r"^#0  ReadSetupConfig .*\n(#\d+ .*\n)*#\d+ .*ImageEntry \(",
                                                      output, re.M)),
        ("the source is shown", re.search(r"^%d\s+Config->SetupMissing = 1;" % after_read, output, re.M)),
        ("the watchpoint sees the store", re.search(r"Hardware watchpoint 2: -location Config->SetupMissing\n\n"
                                                    r"Old value = .*\nNew value = 1 '\\001'", output)),
        ("gdb sees the run end with its status", "[Inferior 1 (Remote target) exited normally]" in output),
    ]
    for what, ok in checks:
        if not ok:
            fail("%s:\n%s" % (what, output))
    routine, _, line = where(output, "before-step")
    if (routine, line) != ("ReadSetupConfig", after_read):
        fail("stopped at %s line %d, not ReadSetupConfig line %d:\n%s" % (routine, line, after_read, output))
    routine, name, line = where(output, "after-step")
    if name != "PlatformConfig/SetupConfig.cpp" or (routine == "ReadSetupConfig" and line == after_read):
        fail("the step did not go on to another line of SetupConfig.cpp:\n" + output)
    caller = re.search(r"^CALLER (\S+)$", output, re.M).group(1)
    if where(output, "after-finish")[0] != caller:
        fail("finish did not return to %s:\n%s" % (caller, output))
    if status != 0:
        fail("boardsim under gdb ended with %d: %r" % (status, board.rest))
    alone = subprocess.run([boardsim], capture_output=True, text=True, timeout=LIMIT)
    if alone.stdout != board.stdout or alone.returncode != status:
        fail("the report under gdb differs from the report of a run without gdb")
    print("gdb session: breakpoint, local, backtrace, watchpoint, step, finish and exit as expected; "
          "the report is unchanged")


def finding(boardsim, gdb, image, map_path):
    board = Board([boardsim, image, "--map", map_path])
    output = run_gdb(gdb, [
        "target remote 127.0.0.1:%d" % board.port(),
        "continue",
        "print/x $pc",
        "continue",
    ])
    status = board.finish()
    # boardsim's own line names the instruction, by routine and offset from the map.
    message = next((line for line in board.rest if line.startswith("boardsim: memory checker:")), "")
    found = re.search(r"use-after-free read at 0x([0-9A-F]+) by (\w+)\+0x([0-9A-F]+)", message)
    if not found:
        fail("boardsim did not report the use after free: %r" % board.rest)
    routine = re.search(r"^\s*\d+:[0-9a-f]+\s+%s\s+([0-9a-f]+)\s" % found.group(2), open(map_path).read(), re.M)
    # The map's addresses are the preferred ones; boardsim loads the image at 0x30000000.
    preferred = int(re.search(r"Preferred load address is ([0-9a-f]+)", open(map_path).read()).group(1), 16)
    checks = [
        ("gdb shows the finding", "boardsim: memory checker: use-after-free read of 1 byte at 0x%s" % found.group(1)
         in output),
        ("gdb stops as at a memory fault", "Program received signal SIGSEGV" in output),
        ("gdb sees the memory checker's exit status", "[Inferior 1 (Remote target) exited with code 04]" in output),
    ]
    for what, ok in checks:
        if not ok:
            fail("%s:\n%s" % (what, output))
    if not routine:
        fail("the map does not name %s" % found.group(2))
    expected = 0x30000000 + int(routine.group(1), 16) - preferred + int(found.group(3), 16)
    if "$1 = 0x%x" % expected not in output:
        fail("gdb did not stop at the instruction 0x%x that read freed memory:\n%s" % (expected, output))
    if status != 4:
        fail("boardsim ended with %d, not 4" % status)
    print("gdb stopped at the use after free and saw exit status 4")


def no_gdb(boardsim):
    out = subprocess.run([boardsim, "--gdb", "0", "--gdb-timeout", "1"], capture_output=True, text=True,
                         timeout=LIMIT)
    errors = [line for line in out.stderr.splitlines() if not line.startswith("boardsim: gdb: ")]
    if out.returncode != 1 or out.stdout or len(errors) != 1 or \
            not re.match(r"boardsim: --gdb: no gdb connected to 127\.0\.0\.1:\d+ within 1 second$", errors[0]):
        fail("without gdb: status %d, stdout %r, stderr %r" % (out.returncode, out.stdout[:200], out.stderr))
    print("without gdb: one line and exit status 1 after the time-out")


class Remote:
    """A client of the remote protocol on a socket, without acknowledgements."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        self.buffer = b""
        assert self.ask("QStartNoAckMode", ack=True) == "OK"

    def send(self, body, ack=False):
        self.sock.sendall(b"$%s#%02x" % (body.encode("latin-1"), sum(body.encode("latin-1")) & 0xFF))
        if ack:
            self.sock.sendall(b"+")

    def reply(self):
        """The next packet's body, console output ("O" packets) skipped."""
        while True:
            while b"#" not in self.buffer or len(self.buffer) < self.buffer.index(b"#") + 3:
                data = self.sock.recv(4096)
                if not data:
                    fail("the connection closed while a reply was due")
                self.buffer += data
            start = self.buffer.index(b"$")
            end = self.buffer.index(b"#", start)
            body = self.buffer[start + 1:end].decode("latin-1")
            self.buffer = self.buffer[end + 3:]
            if not (body.startswith("O") and body != "OK"):
                return body

    def ask(self, body, ack=False):
        self.send(body, ack)
        return self.reply()


def gdb_crc(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def packets(boardsim):
    board = Board([boardsim])
    remote = Remote(board.port())
    assert remote.ask("?").startswith("T05")
    rip = int.from_bytes(bytes.fromhex(remote.ask("p10")), "little")
    code = bytes.fromhex(remote.ask("m%x,40" % rip))
    cases = [
        ("watchpoint range that wraps the address space", "Z2,ffffffffffffff00,200", "E01"),
        ("watchpoint range that ends at the top", "Z3,fffffffffffffff8,8", "E01"),
        ("watchpoint on the guest's code", "Z2,%x,4" % rip, "OK"),
        ("its removal", "z2,%x,4" % rip, "OK"),
        ("CRC of the entry's code", "qCRC:%x,40" % rip, "C%x" % gdb_crc(code)),
        ("CRC of memory gdb cannot read", "qCRC:8,10", "E14"),
        ("CRC without a length", "qCRC:%x" % rip, "E01"),
        ("the current thread", "qC", "QC1"),
        ("a packet qC begins", "qCx", ""),
    ]
    for what, packet, expected in cases:
        got = remote.ask(packet)
        if got != expected:
            fail("%s: %s answered %r, not %r" % (what, packet, got, expected))
    # ud2 over the instruction the guest stopped at: it runs, and the run ends as a fault.
    if remote.ask("M%x,2:0f0b" % rip) != "OK":
        fail("the write at the stop address was refused")
    stop = remote.ask("c")
    if not stop.startswith("T0b"):
        fail("the guest went on past the ud2 written at its stop address: %r" % stop)
    exit_reply = remote.ask("c")
    if exit_reply != "W02":
        fail("after the fault: %r, not W02" % exit_reply)
    # A client that keeps talking after the exit does not keep the server: it closes.
    remote.sock.settimeout(0.5)
    closed = False
    for _ in range(20):  # ten seconds of a byte every half second
        try:
            remote.sock.sendall(b"+")
            if remote.sock.recv(4096) == b"":
                closed = True
                break
        except socket.timeout:
            continue
        except OSError:
            closed = True
            break
    if not closed:
        fail("the server kept the connection open while the client sent bytes")
    status = board.finish()
    if status != 2:
        fail("boardsim ended with %d, not 2" % status)
    print("%d packets answered as the protocol defines; code written at the stop ran; the server closed" %
          len(cases))


if __name__ == "__main__":
    mode, arguments = sys.argv[1], sys.argv[2:]
    {"session": session, "finding": finding, "no-gdb": no_gdb, "packets": packets}[mode](*arguments)
