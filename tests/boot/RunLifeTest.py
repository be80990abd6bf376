#!/usr/bin/env python3
"""The driver's whole life in real firmware (OVMF under QEMU, q35), then a real S3 suspend and
resume that replays its boot script, compared with boardsim's run of the same board.

The code flash is OVMF's own with PlatformConfigDxe's firmware file and the test's two drivers in its
DXE volume (RebuildOvmf.py). Two boots share one variable store: the first writes Setup through the
firmware's variable services (the boot application, from \\SETUP.BIN); in the second the driver reads
it, and the test's drivers log on the debug console (port 0x402) what happened: the driver loaded,
its MSR read answered, each PCD write, the record and its data table, the slot calls, EndOfDxe, the
SMM ready-to-lock point, ready-to-boot, the SMM message and the save table when it was freed. The
boot application then suspends to S3; on QMP's SUSPEND event the harness sends system_wakeup, the
firmware replays the boot script and jumps to the waking vector, which says "LIFE woke" on the
debug console and halts. QEMU's trace shows the replay.

Devices sit at the PCI functions that slot 3 reads (SLOT3_DEVICES); the slot caller writes distinct
values into their writable registers just before slot 3 runs and logs the nine registers as slot 3
finds them. The harness reads the nine back through the PCI Express window (HMP's xp) when QEMU
reports the suspend and once the machine has woken: each must hold what slot 3 read (the replay
brought it back), and with --slot3-at-end-of-dxe (slot 3 called at EndOfDxe, after the firmware
enumerated PCI) also what it held before the suspend.

With --kernel the operating system suspends instead: the firmware boots Linux from QEMU's
-kernel/-initrd (an initramfs of busybox built here, BuildInitramfs.py), whose /init selects S3
("deep") and suspends; woken, the firmware replays the boot script and resumes Linux, which says so
on the serial console and powers off. The boot application's suspend step is then the OS's lines
("LIFE-OS suspending", the kernel's "PM: suspend entry (deep)" and "PM: suspend exit", "LIFE-OS
resumed"). Linux writes port 0x80 for its I/O delays, so no exit device sits there.

The replay is every write after the suspend (the last PM1a control write that enters S3) until
the first write of what runs after the firmware (the UART, which release OVMF leaves alone while
it resumes, the debug console, or the exit device), with the firmware's own resume writes set aside
(FIRMWARE_RESUME_WRITES): whatever else the firmware wrote stands in it, each at its own line.
Among those writes stand the reads and writes of the chipset registers and of the driver's fixed
window at 0xE0000000, where nothing on q35 decodes and the trace shows nothing: watchpoints through
QEMU's gdb stub catch them (GdbWatch.py).

With --gdb PORT, QEMU serves gdb on 127.0.0.1:PORT, and the first driver (its gdb-wait build) holds
the boot once the firmware has loaded PlatformConfigDxe, before its entry: the harness prints the
gdb commands that connect, load the symbol file at the image's load address and let the boot go
on, and the life goes on under gdb as without it.

Failure reasons, the first that applies: an exception banner on the serial log, a stop code on port
0x80 (0xDEAD on port 0xE0 before it), the time bound, a missing step of the life, a missing replay,
no wake. Then the comparison with boardsim, which reports every line that differs.
"""
import argparse
import json
import os
import pickle
import re
import shutil
import socket
import subprocess
import sys
import time

import BuildInitramfs
import GdbWatch
from QemuRun import (EXCEPTION_BANNER, build_boot_drive, connect_when_open, exit_status, log_tail, qemu_command,
                     read_text, socket_folder, traced_writes, traced_writes_in, write_command)

SETUP_WRITTEN_CODE = 0x31
APP_ENDINGS = {
    0x32: "the boot application found no \\SETUP.BIN",
    0x33: "the firmware refused to write Setup",
    0x34: "the boot application found no FACS",
    0x35: "the boot application found no page below 1 MiB for the waking vector",
    0x36: "the machine did not suspend",
}
TRACE_PCI = re.compile(r"pci_cfg_write (\S+) (\d+):(\d+) @0x([0-9a-f]+) <- 0x([0-9a-f]+)")
# q35's PCI Express window (MCFG; the host bridge's PCIEXBAR).
ECAM_BASE = 0xB0000000
# What OVMF writes of its own while it resumes from S3, by QEMU region (None: any address): the
# host bridge and LPC set-up through the legacy configuration ports, the interrupt controllers,
# the RTC, fw_cfg, the CPU hotplug register, the A20 gate, and with SMM the SMI enable register and
# the LPC's register 0xA0 (through the PCI Express window).
FIRMWARE_RESUME_WRITES = {
    "pci-conf-idx": None, "pci-conf-data": None, "pic": None, "apic-msi": None, "rtc-index": None,
    "rtc": None, "fwcfg": None, "fwcfg.dma": None, "acpi-cpu-hotplug": None, "port92": None,
    "acpi-smi": None, "pcie-mmcfg-mmio": {ECAM_BASE + (31 << 15) + 0xA0},
}
# The devices at the functions slot 3 reads (QEMU's -device lines), with their vendor and device
# IDs, and the nine registers it reads in its order: (device, function, register, the value the
# slot caller writes there before slot 3, or the device's read-only value). LifeTestDriver.cpp's
# kSlot3Registers holds the same values.
SLOT3_DEVICES = [
    ((16, 0), "pci-testdev,addr=0x10.0", 0x1B36, 0x0005),
    ((17, 0), "pcie-root-port,addr=0x11.0,chassis=17", 0x1B36, 0x000C),
    ((18, 2), "virtio-rng-pci,addr=0x12.2", 0x1AF4, 0x1005),
    ((20, 0), "pcie-root-port,addr=0x14.0,multifunction=on,chassis=20", 0x1B36, 0x000C),
    ((20, 3), "pcie-root-port,addr=0x14.3,chassis=23", 0x1B36, 0x000C),
    ((20, 4), "pcie-root-port,addr=0x14.4,chassis=24", 0x1B36, 0x000C),
    ((20, 6), "pcie-root-port,addr=0x14.6,chassis=26", 0x1B36, 0x000C),
]
SLOT3_REGISTERS = [(17, 0, 0x2C, 0x1100112C), (20, 0, 0x2C, 0x1400142C), (18, 2, 0x10, 0x0000D0C1),
                   (18, 2, 0x2C, 0x00041AF4), (20, 3, 0x2C, 0x1403142C), (20, 4, 0x2C, 0x1404142C),
                   (16, 0, 0x10, 0xC0DE0000), (16, 0, 0x2C, 0x11001AF4), (20, 6, 0x2C, 0x1406142C)]
# Writes that start what runs after the firmware: the UART, the debug console (the waking
# vector's line), the exit device.
AFTER_FIRMWARE = ("serial", "isa-debugcon", "isa-debug-exit")
OS_LINES = [("LIFE-OS suspending", "the operating system's suspend"),
            ("PM: suspend entry (deep)", "the kernel's suspend to S3"),
            ("PM: suspend exit", "the kernel's resume"),
            ("LIFE-OS resumed", "the operating system back after the resume")]
OS_ENDINGS = {"LIFE-OS no-deep-sleep": "the kernel offers no S3 (no \"deep\" in /sys/power/mem_sleep)",
              "LIFE-OS suspend-failed": "the kernel refused the suspend",
              "Kernel panic": "the kernel panicked"}
SETUP_SIZE = 681


class Failure(Exception):
    pass


def setup_bytes():
    """The Setup variable of the test: every byte has a value of its own."""
    data = bytearray((i * 37 + 11) & 0xFF for i in range(SETUP_SIZE))
    data[669:677] = bytes([0x00, 0x10, 0, 0, 0, 0, 0, 0])  # PCD 781 written (not 0xFF)
    return bytes(data)


def build_drive(workdir, app, setup):
    setup_file = os.path.join(workdir, "SETUP.BIN")
    with open(setup_file, "wb") as f:
        f.write(setup)
    return build_boot_drive(workdir, app, [(setup_file, "SETUP.BIN")])


class Qmp:
    def __init__(self, path, deadline):
        self.sock = connect_when_open(socket.AF_UNIX, path, deadline,
                                      lambda: Failure("QEMU's QMP socket did not open"))
        self.buffer = b""
        self.pending = []
        self.sock.setblocking(False)
        self.send({"execute": "qmp_capabilities"})

    def send(self, message):
        self.sock.setblocking(True)
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        self.sock.setblocking(False)

    def command(self, message):
        """Sends a command and waits for its answer (the events meanwhile are kept for events())."""
        self.send(message)
        self.sock.setblocking(True)
        try:
            while True:
                while b"\n" not in self.buffer:
                    chunk = self.sock.recv(65536)
                    if not chunk:
                        raise Failure("QEMU closed its QMP socket")
                    self.buffer += chunk
                line, self.buffer = self.buffer.split(b"\n", 1)
                if not line.strip():
                    continue
                answer = json.loads(line)
                if "event" in answer:
                    self.pending.append(answer["event"])
                elif "return" in answer or "error" in answer:
                    if "error" in answer:
                        raise Failure("QMP refused %s: %s" % (message, answer["error"]))
                    if message["execute"] != "qmp_capabilities" and answer["return"] == {}:
                        continue  # the answer to qmp_capabilities, sent unanswered at the start
                    return answer["return"]
        finally:
            self.sock.setblocking(False)

    def slot3_registers(self):
        """The nine registers slot 3 reads, through q35's PCI Express window, as HMP's xp reads them."""
        values = []
        for device, function, register, _ in SLOT3_REGISTERS:
            address = ECAM_BASE + (device << 15) + (function << 12) + register
            text = self.command({"execute": "human-monitor-command",
                                 "arguments": {"command-line": "xp /1wx %#x" % address}})
            values.append(int(text.split(":")[1].split()[0], 16))
        return values

    def events(self):
        while self.pending:
            yield self.pending.pop(0)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.buffer += chunk
        except BlockingIOError:
            pass
        except OSError:
            pass
        lines = self.buffer.split(b"\n")
        self.buffer = lines.pop()
        for line in lines:
            if line.strip():
                message = json.loads(line)
                if "event" in message:
                    yield message["event"]


def run_qemu(args, workdir, name, drive, vars_copy, timeout, wake):
    """One boot. Returns (exit status or None, what ended it, seconds, suspended, woken)."""
    with socket_folder() as sockets:
        return run_qemu_with_qmp(args, workdir, name, drive, vars_copy, timeout, wake,
                                 os.path.join(sockets, name + ".qmp"))


def run_qemu_with_qmp(args, workdir, name, drive, vars_copy, timeout, wake, qmp_path):
    serial = os.path.join(workdir, name + "-serial.log")
    debug = os.path.join(workdir, name + "-debug.log")
    trace = os.path.join(workdir, name + "-trace.log")
    events = os.path.join(workdir, "trace-events")
    with open(events, "w") as f:
        f.write("memory_region_ops_write\npci_cfg_write\n")
    for p in (serial, debug, trace):
        if os.path.exists(p):
            os.unlink(p)
    machine = "q35,smm=on" if args.smm else "q35"
    command = qemu_command(args.qemu, machine, args.flash, vars_copy, None if args.kernel else drive, serial)
    if args.kernel:
        command += ["-kernel", args.kernel, "-initrd", os.path.join(workdir, "initrd.gz"),
                    "-append", "console=ttyS0 no_console_suspend quiet"]
    for (device, function), line, _, _ in SLOT3_DEVICES:
        if "%d:%d.%d" % (0, device, function) not in args.without_device:
            command += ["-device", line]
    command += [
               "-chardev", "file,id=life,path=" + debug, "-device", "isa-debugcon,iobase=0x402,chardev=life",
               "-device", "pc-testdev",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
               "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
               "-trace", "events=%s,file=%s" % (events, trace)]
    if args.port80_exit:
        command += ["-device", "isa-debug-exit,iobase=0x80,iosize=4"]
    if args.smm:
        command += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
    # The watcher answers the TPM window's reads from the start (GdbWatch.py). With --gdb the stub is
    # on TCP instead, for the user's gdb first and the watcher at the suspend after it.
    watcher = GdbWatch.Watcher(args.gdb) if wake or args.gdb is None else None
    if watcher:
        command += watcher.qemu_options()
    elif args.gdb is not None:
        command += ["-gdb", "tcp:127.0.0.1:%d" % args.gdb]
    gdb_told = False
    write_command(os.path.join(workdir, name + "-qemu-command.txt"), command)
    started = time.monotonic()
    qemu = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    suspended = woken = False
    at_suspend = after_resume = None
    ended = None
    stop_seen = None
    tail = TraceTail(trace)
    try:
        if watcher and args.gdb is None:
            watcher.start()
        qmp = Qmp(qmp_path, started + timeout)
        while True:
            status = qemu.poll()
            if status is not None:
                break
            for event in qmp.events():
                if event == "SUSPEND":
                    suspended = True
                    if wake:
                        if not args.kernel:
                            at_suspend = qmp.slot3_registers()
                        if watcher:
                            watcher.arm()
                        qmp.send({"execute": "system_wakeup"})
                        woken = time.monotonic()
            elapsed = time.monotonic() - started
            if args.gdb is not None and not gdb_told:
                gdb_told = tell_gdb(args, debug)
            banner = EXCEPTION_BANNER.search(read_text(serial))
            if banner:
                ended = "exception"
            elif stop_code(tail.from_stop_marker()) is not None:
                ended = "stop"
            elif tail.from_stop_marker():
                stop_seen = stop_seen or time.monotonic()
                # The stop code follows its marker at once; without it the stop is one all the same.
                if time.monotonic() - stop_seen > 2:
                    ended = "stop"
            elif woken and not args.kernel and "LIFE woke\n" in read_text(debug):
                after_resume = qmp.slot3_registers()
                ended = "woke"
            elif woken and time.monotonic() - woken > args.wake_timeout:
                ended = "no-wake"
            elif elapsed > timeout:
                ended = "timeout"
            if ended:
                qemu.terminate()  # QEMU writes out its trace
                try:
                    qemu.wait(5)
                except subprocess.TimeoutExpired:
                    qemu.kill()
                    qemu.wait()
                break
            if watcher:
                watcher.poll(trace, 0.1)
            else:
                time.sleep(0.1)
    except (Failure, GdbWatch.WatchFailure) as e:
        qemu.kill()
        qemu.wait()
        if watcher:
            watcher.close()
        raise e if isinstance(e, Failure) else Failure("watching the resume: %s" % e)
    if watcher:
        watcher.close()
    writes_at = tail.writes_at()
    if ended is None and stop_code([w for _, w in writes_at]) is not None:
        ended = "stop"
    status = qemu.returncode if ended is None else None
    output = qemu.stdout.read().decode("utf-8", "replace").strip()
    return {"status": status, "ended": ended, "wake_timeout": args.wake_timeout, "seconds": time.monotonic() - started, "suspended": suspended,
            "woken": woken, "serial": serial, "debug": debug, "trace": trace, "output": output,
            "at_suspend": at_suspend, "after_resume": after_resume, "linux": args.kernel is not None,
            "watched": watcher.accesses if watcher else [], "writes_at": writes_at}


class TraceTail:
    """The trace's writes as QEMU appends them, each line read once, with where each line ends."""

    def __init__(self, path):
        self.path, self.at, self.partial, self.seen, self.ends = path, 0, b"", [], []
        self.marker, self.searched = None, 0

    def writes(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.at)
                chunk = f.read()
        except FileNotFoundError:
            return self.seen
        base = self.at - len(self.partial)
        self.at += len(chunk)
        data = self.partial + chunk
        whole = data.rfind(b"\n") + 1
        self.partial = data[whole:]
        for end, write in traced_writes_in(data[:whole], base):
            self.ends.append(end)
            self.seen.append(write)
        return self.seen

    def writes_at(self):
        """Every write of the trace, each with the offset where its line ends (once QEMU has ended
        and written out its trace)."""
        self.writes()
        at = list(zip(self.ends, self.seen))
        if self.partial:
            at += traced_writes_in(self.partial, self.at - len(self.partial))
        return at

    def from_stop_marker(self):
        """The writes from the first stop marker (0xDEAD on port 0xE0) on; [] while there is none."""
        writes = self.writes()
        while self.marker is None and self.searched < len(writes):
            w = writes[self.searched]
            if w[0] == "pc-testdev-ioport" and w[2] == 0xDEAD:
                self.marker = self.searched
            self.searched += 1
        return writes[self.marker:] if self.marker is not None else []


GDB_WAIT = re.compile(r"^LIFE gdb-wait ([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+)$", re.M)


def tell_gdb(args, debug):
    """Once the first driver holds the boot: the gdb commands, on stdout. True once told."""
    found = GDB_WAIT.search(read_text(debug))
    if not found:
        return False
    base, size, flag = (int(x, 16) for x in found.groups())
    symbols = args.symbols or os.path.splitext(args.image or "PlatformConfigDxe.efi")[0] + ".debug"
    unwinder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "LifeGdbUnwind.py")
    sources = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for line in ["target remote 127.0.0.1:%d" % args.gdb, "directory %s" % sources,
                 "add-symbol-file %s -o 0x%x-0x140000000" % (os.path.abspath(symbols), base),
                 "set $life_image_base = 0x%x" % base, "set $life_image_size = 0x%x" % size,
                 "source %s" % unwinder,
                 "hbreak ImageEntry",
                 "set {unsigned char} 0x%x = 1" % flag,
                 "continue"]:
        print("RunLifeTest: gdb: " + line)
    print("RunLifeTest: gdb: (the boot waits at the driver's load until the last two)", flush=True)
    return True


def stop_code(writes):
    """A fatal stop: 0xDEAD on port 0xE0, then the stop code's bytes on port 0x80."""
    for i, w in enumerate(writes):
        if w[0] == "pc-testdev-ioport" and w[2] == 0xDEAD:
            code = [x for x in writes[i + 1:] if x[0] == "isa-debug-exit" and x[1] == 0x80][:1]
            if code:
                return code[0][2]
    return None


def life_log(path):
    """The test's lines on the debug console, in order: [(what, [values])]."""
    lines = []
    for line in read_text(path).split("\n"):
        if line.startswith("LIFE "):
            parts = line.split()
            lines.append((parts[1], parts[2:]))
    return lines


def fail_reason(boot, lines, expect_wake=True):
    if boot["ended"] == "exception":
        m = EXCEPTION_BANNER.search(read_text(boot["serial"]))
        return "the firmware took an exception: type %s (%s)" % m.groups()
    if boot["ended"] == "stop":
        code = stop_code(traced_writes(boot["trace"]))
        return "a stop code on port 0x80: %s" % ("%#x" % code if code is not None else "(0xDEAD on port 0xE0, code not seen)")
    if boot["ended"] == "no-wake":
        return ("no wake: suspended and woken through QMP, but %s within %.0f seconds"
                % ("the operating system did not power the machine off" if boot["linux"]
                   else "the waking vector did not say so", boot["wake_timeout"]))
    if boot["ended"] == "timeout":
        return "time-out: the run did not end within the time bound (%s)" % (
            "suspended and woken" if boot["woken"] else "last step: %s" % (lines[-1][0] if lines else "none"))
    return None


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--qemu", default="qemu-system-x86_64")
    p.add_argument("--flash", required=True, help="the rebuilt code flash")
    p.add_argument("--vars", default="/usr/share/OVMF/OVMF_VARS_4M.fd")
    p.add_argument("--app", help="the boot application (not with --kernel)")
    p.add_argument("--smm", action="store_true", help="the SMM build of OVMF")
    p.add_argument("--workdir", required=True)
    p.add_argument("--timeout", type=float, default=150, help="seconds for each boot (about 6 on a quiet machine)")
    p.add_argument("--wake-timeout", type=float, default=30,
                   help="seconds from system_wakeup until the waking vector must have ended the run")
    p.add_argument("--port80-exit", action="store_true",
                   help="an exit device on port 0x80, so that a stop ends the run with its code (not for the "
                        "printing image, whose post-code channel writes there)")
    p.add_argument("--write-setup", metavar="VARS",
                   help="the first boot only: write Setup, then keep the variable store as VARS")
    p.add_argument("--setup-written", metavar="VARS",
                   help="a variable store that holds Setup already (from --write-setup): the second boot only")
    p.add_argument("--boardsim", help="boardsim, for the comparison")
    p.add_argument("--image", help="the driver image boardsim runs (the one in the flash)")
    p.add_argument("--gdb", type=int, metavar="PORT",
                   help="serve gdb on 127.0.0.1:PORT; the flash's first driver must be its gdb-wait build")
    p.add_argument("--symbols", help="the image's symbol file for gdb (default: --image with .debug)")
    p.add_argument("--plant-setup", help="OFFSET=VALUE: the board's Setup byte differs from the firmware's, so "
                   "that a PCD write differs (the comparison must then fail at that write)")
    p.add_argument("--kernel", help="a Linux kernel: it boots from the flash and suspends itself (an initramfs "
                   "of busybox is built in the work folder)")
    p.add_argument("--busybox", default="/bin/busybox", help="the statically linked busybox of the initramfs")
    p.add_argument("--without-device", action="append", default=[], metavar="0:D.F",
                   help="leave out the device at this function (the comparison must then fail there)")
    p.add_argument("--slot3-at-end-of-dxe", action="store_true",
                   help="the flash's slot caller calls slot 3 at EndOfDxe: the devices must read back after the "
                        "resume what they held before the suspend")
    p.add_argument("--plant-register", metavar="0:D.F/REG=VALUE",
                   help="the board's value of one of slot 3's registers differs from the device's (the comparison "
                        "must then fail at that register)")
    p.add_argument("--from-run", metavar="WORKDIR",
                   help="no boot: compare the life that an earlier passing run kept in WORKDIR (life.pickle) with "
                        "boardsim again, on this run's board (for the planted differences)")
    args = p.parse_args(argv)
    if args.kernel and args.port80_exit:
        p.error("--kernel and --port80-exit: Linux writes port 0x80 for its I/O delays")
    if args.kernel and not args.setup_written:
        p.error("--kernel needs --setup-written: Linux boots in place of the application that writes Setup")

    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    if args.from_run:
        return compare_again(args)
    vars_copy = os.path.join(args.workdir, "OVMF_VARS.fd")
    shutil.copyfile(args.setup_written or args.vars, vars_copy)
    setup = setup_bytes()
    drive = build_drive(args.workdir, args.app, setup) if args.app else None
    if args.kernel:
        BuildInitramfs.write(args.busybox, os.path.join(args.workdir, "initrd.gz"))
    started = time.monotonic()
    first = {"seconds": 0}
    try:
        if not args.setup_written:
            first = run_qemu(args, args.workdir, "boot1", drive, vars_copy, args.timeout, wake=False)
            reason = fail_reason(first, life_log(first["debug"]))
            if reason:
                raise Failure("first boot: " + reason, first)
            if first["status"] != exit_status(SETUP_WRITTEN_CODE):
                raise Failure("first boot: did not end with Setup written (QEMU exit status %s)" % first["status"],
                              first)
            if args.write_setup:
                shutil.copyfile(vars_copy, args.write_setup + ".new")
                os.replace(args.write_setup + ".new", args.write_setup)
                print("Setup written through the firmware's variable services in %.1f s: %s"
                      % (first["seconds"], args.write_setup))
                return 0
        second = run_qemu(args, args.workdir, "boot2", drive, vars_copy, args.timeout, wake=True)
        lines = life_log(second["debug"])
        reason = fail_reason(second, lines)
        if reason:
            raise Failure(reason, second)
        life = check_life(second, lines, args.kernel is not None)
        if not args.kernel:
            check_devices(second, lines, args.slot3_at_end_of_dxe)
        with open(os.path.join(args.workdir, "life.pickle"), "wb") as f:
            pickle.dump({"setup": setup, "life": life}, f)
        if args.boardsim:
            import LifeCompare
            board = LifeCompare.write_board(args.workdir, setup, life, args.plant_setup, args.plant_register)
            try:
                report = LifeCompare.run_boardsim(args.boardsim, args.image, board)
                compared = LifeCompare.compare(life, report)
            except LifeCompare.Failure as e:
                raise Failure("compared with boardsim: " + str(e))
            print("boardsim agrees with the firmware on %d lines (board %s)" % (compared, board))
    except Failure as e:
        boot = e.args[1] if len(e.args) > 1 else None
        print("life test FAILED after %.1f s: %s" % (time.monotonic() - started, e.args[0]))
        if boot:
            print("debug console %s, last lines:" % boot["debug"])
            print(log_tail(boot["debug"], 25, 200))
            print("serial log %s, last lines:" % boot["serial"])
            print(log_tail(boot["serial"], 10, 200))
        return 1
    print("life test passed in %.1f s (%s)" % (time.monotonic() - started, (
        "boots of %.1f and %.1f s" % (first["seconds"], second["seconds"]) if first["seconds"]
        else "one boot, Setup from %s" % args.setup_written)))
    return 0


def compare_again(args):
    import LifeCompare
    try:
        with open(os.path.join(args.from_run, "life.pickle"), "rb") as f:
            kept = pickle.load(f)
    except FileNotFoundError:
        print("life test FAILED: %s holds no life of a passing run" % args.from_run)
        return 1
    board = LifeCompare.write_board(args.workdir, kept["setup"], kept["life"], args.plant_setup, args.plant_register)
    try:
        report = LifeCompare.run_boardsim(args.boardsim, args.image, board)
        compared = LifeCompare.compare(kept["life"], report)
    except LifeCompare.Failure as e:
        print("life test FAILED: the run of %s compared with boardsim: %s" % (args.from_run, e))
        return 1
    print("boardsim agrees with the run of %s on %d lines (board %s)" % (args.from_run, compared, board))
    return 0


def values(lines, what):
    return [v for w, v in lines if w == what]


def first_index(lines, what):
    for i, (w, _) in enumerate(lines):
        if w == what:
            return i
    return None


def check_os(boot):
    """The operating system's lines on the serial console, in order, after the firmware's."""
    text = read_text(boot["serial"])
    for line, meaning in OS_ENDINGS.items():
        if line in text:
            raise Failure("%s ('%s' on the serial console)" % (meaning, line), boot)
    at = 0
    for line, meaning in OS_LINES:
        found = text.find(line, at)
        if found < 0:
            raise Failure("missing step: %s (no '%s' on the serial console%s)"
                          % (meaning, line, " after the one before" if line in text else ""), boot)
        at = found + len(line)
    if boot["status"] != 0:
        raise Failure("the operating system did not power the machine off (QEMU exit status %s)" % boot["status"],
                      boot)


def register_name(device, function, register):
    return "0:%d.%d reg %#x" % (device, function, register)


def check_devices(boot, lines, at_end_of_dxe):
    """The nine registers after the resume: what slot 3 read when it ran (the replay brought each
    back), and, when slot 3 ran at EndOfDxe, what they held before the suspend."""
    read = [[int(x, 16) for x in v] for v in values(lines, "slot3-register")]
    if at_end_of_dxe and "slot3-at-end-of-dxe" not in [w for w, _ in lines]:
        raise Failure("missing step: slot 3 at EndOfDxe (no 'slot3-at-end-of-dxe' on the debug console)", boot)
    if len(read) != len(SLOT3_REGISTERS):
        raise Failure("the slot caller logged %d of slot 3's registers, not %d" % (len(read), len(SLOT3_REGISTERS)),
                      boot)
    for (device, function, register, value), back, before in zip(read, boot["after_resume"], boot["at_suspend"]):
        name = register_name(device, function, register)
        if back != value:
            raise Failure("%s reads %#x after the resume; slot 3 read %#x (the replay did not bring it back)"
                          % (name, back, value), boot)
        if at_end_of_dxe and back != before:
            raise Failure("%s reads %#x after the resume, %#x before the suspend" % (name, back, before), boot)


def check_life(boot, lines, linux=False):
    """The second boot's life, step by step; returns what the comparison needs."""
    def need(what, meaning):
        i = first_index(lines, what)
        if i is None:
            raise Failure("missing step: %s (no '%s' on the debug console)" % (meaning, what), boot)
        return i

    status = boot["status"]
    if not linux and status is not None:
        for code, text in APP_ENDINGS.items():
            if status == exit_status(code):
                raise Failure("%s (boot application code %#x)" % (text, code), boot)
    order = [("before-driver-started", "the test's driver ran before the driver (the rebuilt volume booted)"),
             ("driver-loaded", "the firmware loaded the driver from the rebuilt volume"),
             ("msr-answered", "the driver read MSR 0xC0010058"),
             ("record", "the driver published its record (its entry succeeded)"),
             ("slots-called", "the record's slots were called"),
             ("end-of-dxe", "EndOfDxe"),
             ("ready-to-lock", "the SMM ready-to-lock point"),
             ("ready-to-boot-first", "ready-to-boot"),
             ("ready-to-boot-last", "ready-to-boot, after the driver's close")]
    if not linux:
        order.append(("suspending", "the boot application's suspend"))
    at = [need(what, meaning) for what, meaning in order]
    for (a, b), (i, j) in zip(zip(order, order[1:]), zip(at, at[1:])):
        if i > j:
            raise Failure("out of order: %s came after %s" % (a[1], b[1]), boot)
    record = bytes.fromhex(values(lines, "record")[0][0])
    if record[1510] != 0:
        raise Failure("the driver found no Setup (record byte 1510 is %d)" % record[1510], boot)
    private_rtb = bytes.fromhex(values(lines, "private-at-ready-to-boot")[0][0])
    private_after = bytes.fromhex(values(lines, "private-after-close")[0][0])
    if private_rtb[0] != 1 or private_rtb[1] != 0:
        raise Failure("at ready-to-boot the S3 library's data was Locked %d, Closed %d (expected 1, 0)"
                      % (private_rtb[0], private_rtb[1]), boot)
    if private_after[1] != 1:
        raise Failure("the driver's close did not mark the S3 library's data Closed", boot)
    table = values(lines, "table-at-free")
    if not table:
        raise Failure("the driver did not free the save table at ready-to-boot", boot)
    table = bytes.fromhex(table[0][0])
    if table[0xF0:0xF2] != b"\xff\xff":
        raise Failure("the save table's terminator is %s, not FFFF" % table[0xF0:0xF2].hex(), boot)
    if not boot["suspended"]:
        raise Failure("no suspend: QMP reported no SUSPEND", boot)
    replay = replayed(boot["writes_at"], boot["watched"])
    if not [w for w in replay if w[0] == "io" and w[1] == 0xB2]:
        raise Failure("missing replay: no software SMI of the driver's boot script after the suspend", boot)
    if linux:
        check_os(boot)
    elif boot["ended"] != "woke":
        raise Failure("no wake: the waking vector did not say so (QEMU exit status %s)" % boot["status"], boot)
    image_base = int(values(lines, "image")[0][0], 16)
    message = values(lines, "communicate-message") or values(lines, "message-buffer")
    return {"record": record, "data_table": bytes.fromhex(values(lines, "data-table")[0][0]),
            "image_base": image_base, "image_size": int(values(lines, "image")[0][1], 16),
            "pcd_writes": [(int(w, 16), int(t, 16), int(v, 16)) for w, t, v in values(lines, "pcd-set")],
            "message": bytes.fromhex(message[0][0]), "message_buffer": bytes.fromhex(values(lines, "message-buffer")[0][0]),
            "private": int(values(lines, "private-address")[0][0], 16) if values(lines, "private-address") else None,
            "destination": bytes.fromhex(values(lines, "slot7-destination")[0][0]),
            "replay": replay, "serial": boot["serial"], "after_resume": boot["after_resume"], "watched": boot["watched"], "agent_transfers": values(lines, "debug-agent-transfer"),
            "agent_texts": values(lines, "debug-agent-text"), "smm_firmware": values(lines, "smm-communication")[0][0] == "1",
            "communicated": bool(values(lines, "communicate"))}


def replayed(at, watched=()):
    """The firmware's writes after the suspend (of the trace's writes at, each with where its
    line ends), its own resume writes set aside, in order: the
    software SMIs (port 0xB2, region apm-io) and PCI configuration writes through the PCI Express
    window as ("io", ...) and ("pci", ...); any other traced write as ("other", region, address,
    value, width); among them, where the trace stood when each was made, the watched reads and
    writes of the memory nothing decodes (GdbWatch.py) as ("mem", "read" or "write", address,
    width, value)."""
    writes = [w for _, w in at]
    suspend = None
    for i, (region, address, value, size) in enumerate(writes):
        if value == 0x2401 and size == 2 and region.startswith("acpi-cnt"):
            suspend = i
    if suspend is None:
        return []
    out = []
    pending = list(watched)
    for end, (region, address, value, size) in at[suspend + 1:]:
        while pending and pending[0][0] < end:
            _, kind, where, width, seen, _ = pending.pop(0)
            out.append(("mem", kind, where, width, seen))
        if region in AFTER_FIRMWARE:
            break
        known = FIRMWARE_RESUME_WRITES.get(region, ())
        if known is None or address in known:
            continue
        if region == "apm-io" and address in (0, 0xB2):
            out.append(("io", 0xB2, value, size))
        elif region == "pcie-mmcfg-mmio":
            address -= ECAM_BASE if address >= ECAM_BASE else 0
            out.append(("pci", address >> 20, (address >> 15) & 0x1F, (address >> 12) & 7, address & 0xFFF, size, value))
        else:
            out.append(("other", region, address, value, size))
    return out


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.exit(main(sys.argv[1:]))
