"""Watchpoints through QEMU's gdb stub on the memory that nothing on q35 decodes but the driver's
boot script writes: the chipset registers and the fixed configuration window. QEMU's trace shows no
access there (nothing answers), so the harness watches the replay instead: each read and write
watchpoint stops the machine just after the instruction that made the access, whose bytes
(capstone) and registers then give the value; where the trace stood at that moment places the
access among the traced writes.

The stub is spoken to directly (the remote serial protocol over a UNIX socket). The replay's
watchpoints go in once the machine has suspended, while it sleeps: only the resume is watched.

Nothing on q35 decodes the TPM's window either (the machine has no TPM), and a read there gives 0,
which the firmware's probe for a TPM takes for one that is not ready yet: it waits out its
time-outs, about 1.5 s of emulated processor time on every boot and again on every resume. Where
nothing decodes on a board, a read gives all ones, which the probe takes for "no TPM" at once; so
from the machine's first instruction on, a read watchpoint there answers each read with all ones.
"""
import os
import re
import select
import shutil
import socket
import struct
import sys
import tempfile
import time
import types

from QemuRun import connect_when_open


def _import_capstone():
    """Debian's python3-capstone (4.0) imports distutils.sysconfig and never uses it; where
    distutils comes from setuptools, that import alone takes a quarter of a second of every run.
    An empty stand-in serves it while capstone loads."""
    stand_ins = [n for n in ("distutils", "distutils.sysconfig") if n not in sys.modules]
    for name in stand_ins:
        sys.modules[name] = types.ModuleType(name)
    try:
        try:
            import capstone
        except ImportError:  # Debian's python3-capstone, under another interpreter of the same version line
            sys.path.append("/usr/lib/python3/dist-packages")
            import capstone
    finally:
        for name in stand_ins:
            del sys.modules[name]
    return capstone


capstone = _import_capstone()
from capstone import x86_const

# Watched ranges: (first address, length).
CHIPSET_REGISTERS = [(0xFED80288, 4), (0xFED80298, 4), (0xFED802B0, 4)]
FIXED_WINDOW = (0xE0000000, 0x100000)  # bus 0 of the driver's window
WATCHED = CHIPSET_REGISTERS + [FIXED_WINDOW]
TPM_WINDOW = (0xFED40000, 0x5000)  # its five localities
STOP = re.compile(rb"T05.*?(r?)watch:([0-9a-f]+);")
# The order of the general registers in the stub's 'g' answer, and their capstone ids.
GPRS = ["rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp"] + ["r%d" % i for i in range(8, 16)]


class WatchFailure(Exception):
    pass


class StubClosed(Exception):
    pass


def checksum(data):
    return b"%02x" % (sum(data) & 0xFF)


class GdbStub:
    def __init__(self, path, timeout=10, port=None):
        family, address = (socket.AF_UNIX, path) if port is None else (socket.AF_INET, ("127.0.0.1", port))
        self.sock = connect_when_open(family, address, time.monotonic() + timeout,
                                      lambda: WatchFailure("QEMU's gdb stub did not open"))
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(b"$" + data + b"#" + checksum(data))

    def packet(self, timeout=None):
        """The next packet from the stub, acknowledged; None when none came within timeout."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            m = re.search(rb"\$([^#]*)#[0-9a-fA-F]{2}", self.buffer)
            if m:
                self.buffer = self.buffer[m.end():]
                self.sock.sendall(b"+")
                return m.group(1)
            wait = None if deadline is None else max(0, deadline - time.monotonic())
            ready, _, _ = select.select([self.sock], [], [], wait)
            if not ready:
                return None
            chunk = self.sock.recv(65536)
            if not chunk:
                raise StubClosed()
            self.buffer += chunk

    def command(self, data):
        self.send(data)
        answer = self.packet(10)
        if answer is None:
            raise WatchFailure("the gdb stub did not answer %r" % data)
        return answer

    def registers(self):
        raw = bytes.fromhex(self.command(b"g").decode())
        values = struct.unpack_from("<17Q", raw)
        regs = dict(zip(GPRS, values[:16]))
        regs["rip"] = values[16]
        # After rip: eflags and six segment selectors (4 bytes each), then three segment bases,
        # cr0, cr2, cr3, cr4, cr8 and efer (8 bytes each). Long mode active: EFER bit 10.
        regs["long_mode"] = len(raw) < 236 or bool(struct.unpack_from("<Q", raw, 228)[0] & (1 << 10))
        return regs

    def set_register(self, regs, name, value):
        """Sets one general register: the stub takes the first registers of a 'G' packet (a 'P'
        packet needs the register descriptions negotiated first)."""
        values = [value if r == name else regs[r] for r in GPRS]
        answer = self.command(b"G" + struct.pack("<16Q", *values).hex().encode())
        if answer != b"OK":
            raise WatchFailure("the gdb stub refused to set %s: %r" % (name, answer))

    def memory(self, address, length):
        answer = self.command(b"m%x,%x" % (address, length))
        if answer.startswith(b"E"):
            raise WatchFailure("the gdb stub cannot read %#x: %s" % (address, answer.decode()))
        return bytes.fromhex(answer.decode())


# The decoders of 64-bit code and of 32-bit code (the firmware's first phase runs in protected mode).
_md = {True: capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64),
       False: capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)}
for _d in _md.values():
    _d.detail = True


# Every name of a general register or of its low part: (the full register, shift).
ALIASES = {}
for _r in ("ax", "bx", "cx", "dx"):
    ALIASES.update({"r" + _r: ("r" + _r, 0), "e" + _r: ("r" + _r, 0), _r: ("r" + _r, 0),
                    _r[0] + "l": ("r" + _r, 0), _r[0] + "h": ("r" + _r, 8)})
for _r in ("si", "di", "bp", "sp"):
    ALIASES.update({"r" + _r: ("r" + _r, 0), "e" + _r: ("r" + _r, 0), _r: ("r" + _r, 0), _r + "l": ("r" + _r, 0)})
for _i in range(8, 16):
    ALIASES.update({"r%d%s" % (_i, x): ("r%d" % _i, 0) for x in ("", "d", "w", "b")})


def register_value(insn, reg, regs):
    name = insn.reg_name(reg)
    if name == "rip":
        return insn.address + insn.size
    if name not in ALIASES:
        raise WatchFailure("register %s of '%s %s'" % (name, insn.mnemonic, insn.op_str))
    full, shift = ALIASES[name]
    return regs[full] >> shift


def find_access(code, rip, watched, regs):
    """The instruction that ends at rip and reaches the watched range (first address, length):
    (the instruction, the address it reached, width in bytes)."""
    first, length = watched
    for size in range(1, len(code) + 1):
        for insn in _md[regs.get("long_mode", True)].disasm(code[len(code) - size:], rip - size, count=1):
            if insn.size != size:
                continue
            memory = [op for op in insn.operands if op.type == x86_const.X86_OP_MEM]
            if not memory:
                continue
            m = memory[0].mem
            at = m.disp
            if m.base:
                at += register_value(insn, m.base, regs)
            if m.index:
                at += register_value(insn, m.index, regs) * m.scale
            at &= (1 << 64) - 1
            width = memory[0].size
            if at + width <= first or at >= first + length:
                continue
            return insn, at, width
    raise WatchFailure("no instruction ending at %#x reaches %#x (%#x bytes)" % (rip, first, length))


def decode_access(code, rip, watched, regs):
    """The instruction that ends at rip and reaches the watched range (first address, length):
    (is a write, the address it reached, width in bytes, value written or read, its text)."""
    insn, at, width = find_access(code, rip, watched, regs)
    mask = (1 << (8 * width)) - 1
    others = [op for op in insn.operands if op.type != x86_const.X86_OP_MEM]
    write = insn.operands[0].type == x86_const.X86_OP_MEM
    if others and others[0].type == x86_const.X86_OP_IMM:
        value = others[0].imm & mask
    elif others:
        value = register_value(insn, others[0].reg, regs) & mask
    else:
        raise WatchFailure("'%s %s' at %#x: no value" % (insn.mnemonic, insn.op_str, insn.address))
    return write, at, width, value, "%s %s" % (insn.mnemonic, insn.op_str)


def all_ones_load(code, rip, watched, regs):
    """A read of the watched range that has just loaded a register, as if the memory read all ones:
    (the full register, its new value)."""
    insn, _, width = find_access(code, rip, watched, regs)
    target = insn.operands[0]
    name = insn.reg_name(target.reg) if target.type == x86_const.X86_OP_REG else None
    if insn.mnemonic not in ("mov", "movzx") or name not in ALIASES:
        raise WatchFailure("'%s %s' at %#x: not a load of a general register"
                           % (insn.mnemonic, insn.op_str, insn.address))
    full, shift = ALIASES[name]
    ones = (1 << (8 * width)) - 1
    if target.size >= 4:  # a 32-bit load clears the upper half; movzx fills with zeros
        return full, ones
    mask = ((1 << (8 * target.size)) - 1) << shift
    return full, (regs[full] & ~mask) | (ones << shift)


class Watcher:
    """Watchpoints through QEMU's gdb stub (its socket in a short private folder; on 127.0.0.1:port
    instead when a port is given, where a gdb of the user's may have been before, RunLifeTest.py --gdb)."""

    def __init__(self, port=None):
        self.port = port
        self.folder = tempfile.mkdtemp(prefix="life-gdb-", dir="/tmp")
        self.path = os.path.join(self.folder, "gdb")
        self.stub = None
        self.accesses = []  # (trace offset, "read" or "write", address, width, value, instruction)
        self.tpm_reads = 0

    def qemu_options(self):
        if self.port is not None:
            return ["-gdb", "tcp:127.0.0.1:%d" % self.port]
        # The machine waits for start() (-S).
        return ["-S", "-gdb", "unix:%s,server=on,wait=off" % self.path]

    def start(self):
        """Once QEMU has started (without a port): the TPM window's read watchpoint, then the machine
        runs."""
        self.stub = GdbStub(self.path)
        self.stub.command(b"?")
        answer = self.stub.command(b"Z3,%x,%x" % TPM_WINDOW)
        if answer != b"OK":
            raise WatchFailure("the gdb stub refused a watchpoint at %#x: %r" % (TPM_WINDOW[0], answer))
        self.stub.send(b"c")

    def arm(self):
        """While the machine sleeps: connect (unless start() has), and set a read and a write
        watchpoint on each range. A suspended machine is not running, so the stub takes them."""
        if self.stub is None:
            self.stub = GdbStub(self.path, port=self.port)
            self.stub.command(b"?")
        for address, length in WATCHED:
            for kind in (b"2", b"3"):
                answer = self.stub.command(b"Z%s,%x,%x" % (kind, address, length))
                if answer != b"OK":
                    raise WatchFailure("the gdb stub refused a watchpoint at %#x: %r" % (address, answer))

    def poll(self, trace, timeout):
        """Takes the watchpoint stops that came within timeout seconds, each continued at once.
        Once QEMU has ended (the stub's socket closes with it) there is nothing more to watch."""
        if self.stub is None:
            time.sleep(timeout)
            return
        try:
            self.take_stops(trace, timeout)
        except (OSError, StubClosed):
            self.stub.sock.close()
            self.stub = None

    def take_stops(self, trace, timeout):
        reply = self.stub.packet(timeout)
        while reply is not None:
            m = STOP.match(reply)
            if m and int(m.group(2), 16) == TPM_WINDOW[0]:
                regs = self.stub.registers()
                code = self.stub.memory(regs["rip"] - 15, 15)
                self.stub.set_register(regs, *all_ones_load(code, regs["rip"], TPM_WINDOW, regs))
                self.tpm_reads += 1
            elif m:
                offset = os.path.getsize(trace) if trace and os.path.exists(trace) else 0
                # The stub names the watchpoint's first address, not the one the access reached.
                start = int(m.group(2), 16)
                watched = [w for w in WATCHED if w[0] == start]
                if not watched:
                    raise WatchFailure("a stop at a watchpoint not set: %#x" % start)
                regs = self.stub.registers()
                code = self.stub.memory(regs["rip"] - 15, 15)
                write, address, width, value, text = decode_access(code, regs["rip"], watched[0], regs)
                self.accesses.append((offset, "write" if write else "read", address, width, value, text))
            self.stub.send(b"c")
            reply = self.stub.packet(0)

    def close(self):
        if self.stub is not None:
            self.stub.sock.close()
        shutil.rmtree(self.folder, ignore_errors=True)
