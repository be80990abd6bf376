"""What the boot test's and the whole-life test's harnesses (RunBootTest.py, RunLifeTest.py) share
for running OVMF under QEMU: the boot drive, the QEMU command line, the firmware's serial log and
its tail, the trace of device register writes, the exit device's status, and a short private folder
for sockets."""
import contextlib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

EXCEPTION_BANNER = re.compile(r"!!!! X64 Exception Type - ([0-9A-Fa-f]+)\(([^)]*)\)")
# A traced device register write and the rest of its line: port or offset, value, width in bytes,
# region.
TRACED_WRITE = re.compile(rb"memory_region_ops_write [^\n]*addr (0x[0-9a-f]+) value (0x[0-9a-f]+) size (\d+) name '([^'\n]*)'[^\n]*\n?")
ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]|\x1b[()][A-Z0-9]")


def exit_status(value):
    """QEMU's exit status when the machine writes value to the exit device (isa-debug-exit)."""
    return ((value << 1) | 1) & 0xFF


def read_text(path):
    """A log as text, without terminal escapes and carriage returns ("" while it does not exist)."""
    try:
        with open(path, "rb") as f:
            return ANSI.sub("", f.read().decode("latin-1")).replace("\r", "")
    except FileNotFoundError:
        return ""


def log_tail(path, lines, width=None):
    """The last non-blank lines of a log, each indented (and cut to width characters if given)."""
    text = [l for l in read_text(path).split("\n") if l.strip()]
    return "\n".join("  | " + l[:width] for l in text[-lines:]) or "  | (empty)"


def traced_writes_in(data, base=0):
    """The traced device register writes in the trace's bytes (from offset base of the trace on),
    in order, each with the offset where its line ends: [(offset, (region, address, value, width))]."""
    return [(base + m.end(), (m.group(4).decode("latin-1"), int(m.group(1), 16), int(m.group(2), 16), int(m.group(3))))
            for m in TRACED_WRITE.finditer(data)]


def read_trace(trace_log):
    """The trace's bytes (b"" while it does not exist)."""
    try:
        with open(trace_log, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def traced_writes(trace_log):
    """The traced device register writes in order, as (region, address, value, width)."""
    return [w for _, w in traced_writes_in(read_trace(trace_log))]


def build_boot_drive(workdir, app, files):
    """A FAT drive holding app as the removable-media boot file \\EFI\\BOOT\\BOOTX64.EFI and each
    (host file, name) of files in its root."""
    image = os.path.join(workdir, "boot.img")
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")

    def mtool(*args):
        subprocess.run(list(args), check=True, env=env, stdout=subprocess.DEVNULL)

    mtool("mformat", "-i", image, "-C", "-T", "16384", "-h", "16", "-s", "32", "::")
    mtool("mmd", "-i", image, "::/EFI", "::/EFI/BOOT")
    mtool("mcopy", "-i", image, app, "::/EFI/BOOT/BOOTX64.EFI")
    for path, name in files:
        mtool("mcopy", "-i", image, path, "::/" + name)
    return image


def qemu_command(qemu, machine, code_flash, vars_copy, drive, serial_log):
    """The start of the command line: the machine (TCG software emulation, one processor, no
    network, no reboot), the code flash, the variable store, the boot drive (None: none), the
    serial log."""
    command = [qemu, "-machine", machine, "-accel", "tcg", "-m", "256", "-smp", "1",
               "-nodefaults", "-display", "none", "-no-reboot", "-nic", "none",
               "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code_flash,
               "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy]
    if drive is not None:
        command += ["-drive", "if=none,id=bootdrive,format=raw,file=" + drive,
                    "-device", "virtio-blk-pci,drive=bootdrive,bootindex=0"]
    return command + ["-serial", "file:" + serial_log]


def write_command(path, command):
    """Keeps the command line in the work folder, to run it again by hand."""
    with open(path, "w") as f:
        f.write(" ".join(command) + "\n")


@contextlib.contextmanager
def socket_folder():
    """A private folder with a short path for QEMU's sockets, removed afterwards. A socket's path
    holds at most 107 bytes, and the work folder may lie deeper than that; the folder is made
    afresh, so that runs beside each other never meet."""
    folder = tempfile.mkdtemp(prefix="qemu-", dir="/tmp" if os.path.isdir("/tmp") else None)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def connect_when_open(family, address, deadline, failure):
    """A socket connected to one that QEMU opens as it starts (a Unix path or a loopback port),
    tried until it answers; failure() is raised when time.monotonic() passes deadline first."""
    while True:
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            sock.connect(address)
            return sock
        except (FileNotFoundError, ConnectionRefusedError):
            sock.close()
            if time.monotonic() > deadline:
                raise failure()
            time.sleep(0.05)
