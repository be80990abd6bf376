# gdb's unwinder for PlatformConfigDxe in real firmware (QEMU's gdb stub): in gdb, `source` this
# file after setting $life_image_base and $life_image_size to where the firmware loaded the image
# (RunLifeTest.py --gdb prints the commands).
#
# The image has no unwind tables, and its routines set up their frames the x64 way, which gdb's own
# prologue reader does not follow: pushes, "sub rsp, N", and in the unoptimised image a frame
# pointer set with "lea rbp, [rsp+M]" (or "mov rbp, rsp"). The unwinder reads those first
# instructions of the routine (its start from the symbol file) and finds the return address from
# RSP before the frame pointer is set and from RBP after it; the stack pointer of a routine's body
# does not move otherwise. The firmware that called the image has neither symbols nor frame
# pointers here, so the first frame outside the image ends the backtrace: its caller is given as 0,
# where gdb stops.
import gdb
from gdb.unwinder import Unwinder, register_unwinder

REGISTERS = ["rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"]
# The registers a routine keeps for its caller (x64 calling convention): a caller's value is the
# one saved in the frame, or else the register's own.
KEPT = ["rbx", "rbp", "rsi", "rdi", "r12", "r13", "r14", "r15"]


class FrameId:
    def __init__(self, sp, pc):
        self.sp = sp
        self.pc = pc


def image_bounds():
    base = gdb.convenience_variable("life_image_base")
    size = gdb.convenience_variable("life_image_size")
    if base is None or size is None:
        return None
    return int(base), int(base) + int(size)


def routine_start(pc):
    try:
        block = gdb.block_for_pc(pc)
    except RuntimeError:
        return None
    while block is not None and block.function is None:
        block = block.superblock
    return block.start if block is not None else None


def prologue(start, pc):
    """What the routine's first instructions did before pc: (RSP's offset from the return address's
    slot, RBP's offset from it or None, [(register, offset of its save)])."""
    code = gdb.selected_inferior().read_memory(start, 48).tobytes()
    at, rsp, rbp, saved = 0, 0, None, []
    while at < len(code) and start + at < pc:
        b = code[at:at + 8]
        if 0x50 <= b[0] <= 0x57:  # push reg
            rsp -= 8
            saved.append((REGISTERS[b[0] - 0x50], rsp))
            at += 1
        elif b[0] == 0x41 and 0x50 <= b[1] <= 0x57:  # push r8-r15
            rsp -= 8
            saved.append(("r%d" % (8 + b[1] - 0x50), rsp))
            at += 2
        elif b[:3] == b"\x48\x83\xec":  # sub rsp, imm8
            rsp -= b[3]
            at += 4
        elif b[:3] == b"\x48\x81\xec":  # sub rsp, imm32
            rsp -= int.from_bytes(b[3:7], "little")
            at += 7
        elif b[:4] == b"\x48\x8d\x6c\x24":  # lea rbp, [rsp+disp8]
            rbp = rsp + int.from_bytes(b[4:5], "little", signed=True)
            at += 5
        elif b[:4] == b"\x48\x8d\xac\x24":  # lea rbp, [rsp+disp32]
            rbp = rsp + int.from_bytes(b[4:8], "little", signed=True)
            at += 8
        elif b[:3] in (b"\x48\x89\xe5", b"\x48\x8b\xec"):  # mov rbp, rsp
            rbp = rsp
            at += 3
        else:
            break
    return rsp, rbp, saved


def read64(address):
    return int.from_bytes(gdb.selected_inferior().read_memory(address, 8).tobytes(), "little")


class ImageUnwinder(Unwinder):
    def __init__(self):
        super().__init__("PlatformConfigDxe in firmware")

    def __call__(self, pending):
        bounds = image_bounds()
        if bounds is None:
            return None
        pc = int(pending.read_register("rip"))
        if pc == 0:
            return None
        word = pending.architecture().integer_type(64, False)
        sp = int(pending.read_register("rsp"))
        if not bounds[0] <= pc < bounds[1]:
            info = pending.create_unwind_info(FrameId(gdb.Value(sp).cast(word), gdb.Value(pc).cast(word)))
            info.add_saved_register("rip", gdb.Value(0).cast(word))
            info.add_saved_register("rsp", gdb.Value(sp).cast(word))
            for name in KEPT:
                info.add_saved_register(name, pending.read_register(name))
            return info
        start = routine_start(pc)
        if start is None:
            return None
        rsp_offset, rbp_offset, saved = prologue(start, pc)
        code = gdb.selected_inferior().read_memory(pc, 1).tobytes()
        if code == b"\xc3":  # at the return: the epilogue has undone the frame
            slot = sp
        elif rbp_offset is not None:
            slot = int(pending.read_register("rbp")) - rbp_offset
        else:
            slot = sp - rsp_offset
        info = pending.create_unwind_info(FrameId(gdb.Value(slot + 8).cast(word), gdb.Value(start).cast(word)))
        info.add_saved_register("rip", gdb.Value(read64(slot)).cast(word))
        info.add_saved_register("rsp", gdb.Value(slot + 8).cast(word))
        kept = {name: pending.read_register(name) for name in KEPT}
        if code != b"\xc3":
            for name, offset in saved:
                if name in kept:
                    kept[name] = gdb.Value(read64(slot + offset)).cast(word)
        for name, value in kept.items():
            info.add_saved_register(name, value)
        return info


register_unwinder(None, ImageUnwinder(), replace=True)
