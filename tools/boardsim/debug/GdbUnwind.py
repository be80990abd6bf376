# gdb's unwinder for the guest on the virtual board (boardsim --gdb): in gdb, `source` this file.
#
# The image carries no unwind tables and keeps no frame pointer, so gdb alone cannot find a
# routine's caller. boardsim watches the guest's calls as they run and shows gdb, in a window of
# memory that only gdb sees, where each return address lies; the registers a routine saved are
# those its first instructions push, in order, just below its return address.
import gdb
from gdb.unwinder import Unwinder, register_unwinder

TRAP_PAGE = 0x3F000000  # the platform routines' trap addresses; the first is the board's return
CALL_WINDOW = 0x3F010000  # the guest's calls: their number, then (slot, return, routine) each
PUSHED = ["rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"]


class FrameId:
    def __init__(self, sp, pc):
        self.sp = sp
        self.pc = pc


def read64(address):
    return int.from_bytes(gdb.selected_inferior().read_memory(address, 8).tobytes(), "little")


def guest_calls():
    """(slot of the return address, return address, routine) per call, innermost first."""
    count = read64(CALL_WINDOW)
    raw = gdb.selected_inferior().read_memory(CALL_WINDOW + 8, 24 * count).tobytes() if count else b""
    words = [int.from_bytes(raw[i:i + 8], "little") for i in range(0, len(raw), 8)]
    return [tuple(words[i:i + 3]) for i in range(0, len(words), 3)]


def pushed_registers(routine, pc):
    """The registers that the routine's leading pushes saved before pc, in push order."""
    code = gdb.selected_inferior().read_memory(routine, 32).tobytes()
    saved, at = [], 0
    while at < len(code) and routine + at < pc:
        if 0x50 <= code[at] <= 0x57:
            saved.append(PUSHED[code[at] - 0x50])
            at += 1
        elif code[at] == 0x41 and at + 1 < len(code) and 0x50 <= code[at + 1] <= 0x57:
            saved.append("r%d" % (8 + code[at + 1] - 0x50))
            at += 2
        else:
            break
    return saved


class BoardUnwinder(Unwinder):
    def __init__(self):
        super().__init__("boardsim")

    def __call__(self, pending):
        try:
            calls = guest_calls()
        except gdb.MemoryError:
            return None  # not boardsim's target
        pc = int(pending.read_register("rip"))
        sp = int(pending.read_register("rsp"))
        call = next((c for c in calls if c[0] >= sp), None)
        if call is None:
            return None
        slot, ret, routine = call
        word = pending.architecture().integer_type(64, False)
        info = pending.create_unwind_info(FrameId(gdb.Value(slot + 8).cast(word), gdb.Value(routine or pc).cast(word)))
        # The board's own call ends the backtrace (a return address of 0).
        info.add_saved_register("rip", gdb.Value(0 if ret == TRAP_PAGE else ret).cast(word))
        info.add_saved_register("rsp", gdb.Value(slot + 8).cast(word))
        if routine:
            for index, name in enumerate(pushed_registers(routine, pc)):
                if name != "rsp":
                    info.add_saved_register(name, gdb.Value(read64(slot - 8 * (index + 1))).cast(word))
        return info


register_unwinder(None, BoardUnwinder(), replace=True)
