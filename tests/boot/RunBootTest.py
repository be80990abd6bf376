#!/usr/bin/env python3
"""Boots real firmware (OVMF under QEMU, q35, software emulation, no network) from a FAT drive
whose removable-media boot file is the volume-dispatch application and which holds a driver's
firmware volume as \\DRIVER.FV. The application hands the volume to the firmware's dispatcher,
which loads and starts the driver.

The run passes only when the machine ends through the exit device on port 0x80 with the status
of the expected stop code, within the time bound, after 0xDEAD reached port 0xE0 and after the
application's dispatch line and the driver's load address stand in the firmware's serial log. Any other ending fails with the
reason and the tail of the serial log, which is kept in the work folder.

The exit device (isa-debug-exit at port 0x80, four bytes wide) ends QEMU on the first write there
with the status ((value << 1) | 1) & 0xFF. QEMU's test device (pc-testdev) takes the writes to
port 0xE0, and QEMU traces every device register write to a file, so the run shows which values
reached ports 0xE0 and 0x80, of which width and in which order. Reads of the TPM's window, where
nothing on q35 decodes, are answered with all ones through QEMU's gdb stub, as on a board without a
TPM (GdbWatch.py).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

import GdbWatch

from QemuRun import (EXCEPTION_BANNER, build_boot_drive, exit_status, log_tail, qemu_command, read_text,
                     traced_writes, write_command)

APP_LINE = "PlatformConfigDxe boot test: "
DISPATCH_LINE = APP_LINE + "dispatching"
# Where the firmware loaded the driver (what gdb's add-symbol-file needs).
LOADED_LINE = re.compile(re.escape(APP_LINE) + r"image loaded at 0x[0-9A-F]+$", re.M)
# The application's own endings (the values it writes to port 0x80).
APP_ENDINGS = {
    0x21: "the application found no DXE services table",
    0x22: "the application could not read \\DRIVER.FV from its drive",
    0x23: "the firmware rejected the volume (ProcessFirmwareVolume failed)",
    0x24: "the driver returned to the dispatcher without stopping",
    0x25: "the dispatcher started no driver (dependency expression not met, or no driver in the volume)",
    0x26: "the application could not stand in for the driver's PCD tokens",
}
STOP_MARKER = (0xE0, 0xDEAD, 2)
# The regions of the two ports: QEMU's test device (port 0xE0) and the exit device (port 0x80).
PORT_REGIONS = ("pc-testdev-ioport", "isa-debug-exit")


def port_writes(trace_log):
    """The writes to ports 0xE0 and 0x80, in order, as (port, value, width)."""
    return [(port, value, width) for region, port, value, width in traced_writes(trace_log) if region in PORT_REGIONS]


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--qemu", default="qemu-system-x86_64")
    p.add_argument("--ovmf-code", default="/usr/share/OVMF/OVMF_CODE_4M.fd")
    p.add_argument("--ovmf-vars", default="/usr/share/OVMF/OVMF_VARS_4M.fd")
    p.add_argument("--app", required=True, help="the volume-dispatch application")
    p.add_argument("--volume", required=True, help="the driver's firmware volume")
    p.add_argument("--workdir", required=True, help="folder for the drive, the variables and the logs")
    p.add_argument("--stop-code", type=lambda s: int(s, 0), default=0x90869,
                   help="the stop code the driver must write to port 0x80")
    p.add_argument("--timeout", type=float, default=120, help="seconds until the run counts as hung")
    args = p.parse_args(argv)

    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    vars_copy = os.path.join(args.workdir, "OVMF_VARS.fd")
    shutil.copyfile(args.ovmf_vars, vars_copy)
    drive = build_boot_drive(args.workdir, args.app, [(args.volume, "DRIVER.FV")])
    serial_log = os.path.join(args.workdir, "serial.log")
    trace_log = os.path.join(args.workdir, "port-writes.log")
    command = qemu_command(args.qemu, "q35", args.ovmf_code, vars_copy, drive, serial_log) + [
        "-device", "pc-testdev",
        "-device", "isa-debug-exit,iobase=0x80,iosize=4",
        "-trace", "enable=memory_region_ops_write,file=" + trace_log,
    ]
    watcher = GdbWatch.Watcher()
    command += watcher.qemu_options()
    write_command(os.path.join(args.workdir, "qemu-command.txt"), command)

    expected = exit_status(args.stop_code)
    started = time.monotonic()
    qemu = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    failure = None
    status = None
    try:
        watcher.start()
    except GdbWatch.WatchFailure as e:
        failure = "the TPM window's watchpoint: %s" % e
    while failure is None:
        status = qemu.poll()
        if status is not None:
            break
        elapsed = time.monotonic() - started
        exception = EXCEPTION_BANNER.search(read_text(serial_log))
        if exception:
            failure = "the firmware took an exception: type %s (%s)" % exception.groups()
        elif elapsed > args.timeout:
            failure = "no stop within %.0f seconds (hang)" % args.timeout
        if failure:
            break
        try:
            watcher.poll(None, 0.2)
        except GdbWatch.WatchFailure as e:
            failure = "the TPM window's watchpoint: %s" % e
    if failure:
        qemu.kill()
        qemu.wait()
    watcher.close()
    elapsed = time.monotonic() - started
    qemu_output = qemu.stdout.read().decode("utf-8", "replace").strip()
    serial = read_text(serial_log)
    writes = port_writes(trace_log)
    exit_writes = [w for w in writes if w[0] == 0x80]
    # The exit device ends the machine on the first write to port 0x80.
    ending = exit_writes[0] if exit_writes else None
    before = writes[:writes.index(ending)] if ending else writes

    if failure is None:
        app_endings = {exit_status(v): (v, text) for v, text in APP_ENDINGS.items()}
        if ending is not None and ending[1] in APP_ENDINGS and ending[2] == 4:
            failure = "%s (application code %#x)" % (APP_ENDINGS[ending[1]], ending[1])
        elif ending is not None and ending[1:] != (args.stop_code, 4):
            failure = ("a different stop: port 0x80 received %#x (%d bytes wide), expected %#x (4 bytes)"
                       % (ending[1], ending[2], args.stop_code))
        elif status == expected and ending is not None:
            if DISPATCH_LINE not in serial:
                failure = "the machine stopped before the application dispatched the volume"
            elif not LOADED_LINE.search(serial):
                failure = "the serial log does not say where the firmware loaded the driver"
            elif not before or before[-1] != STOP_MARKER:
                failure = ("port 0x80 received the stop code, but the write before it was %s, not 0xDEAD "
                           "(2 bytes wide) to port 0xE0" % (("%#x to port %#x (%d bytes wide)"
                                                            % (before[-1][1], before[-1][0], before[-1][2]))
                                                           if before else "none"))
        elif status in app_endings:
            failure = "%s (application code %#x, exit status %d)" % (app_endings[status][1], app_endings[status][0], status)
        elif status & 1:
            failure = ("a different stop: exit status %d, expected %d for %#x (no port trace)"
                       % (status, expected, args.stop_code))
        elif status == 0:
            failure = "the machine shut down or reset (QEMU exit status 0) without a stop"
        else:
            failure = "QEMU failed (exit status %d): %s" % (status, qemu_output[-2000:])

    if failure:
        print("boot test FAILED after %.1f s: %s" % (elapsed, failure))
        print("serial log %s, last lines:" % serial_log)
        print(log_tail(serial_log, 40))
        return 1
    print("boot test passed in %.1f s: the firmware dispatched the driver, which stopped with 0xDEAD on "
          "port 0xE0 and %#x on port 0x80 (exit status %d)" % (elapsed, args.stop_code, status))
    print("application's lines of the serial log %s:" % serial_log)
    print("\n".join("  | " + l for l in serial.split("\n") if APP_LINE in l))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
