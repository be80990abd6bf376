#!/usr/bin/env python3
"""Writes the inputs that take boardsim's largest budgets to their ends, for measuring by hand
what they cost (docs/measurements.md, "What the largest budgets cost").

    benchmarks/largest_budgets.py IMAGE DIR

IMAGE is the release image (build/release/PlatformConfigDxe.efi). DIR receives, for each case,
the image and board file it runs with, and the command that runs it is printed, one a line:

- installs: the image's entry calls InstallProtocolInterface 120,000 times, each on a new
  handle (the platform routine call budget is 200,000), on the default board;
- indexed: a PCI function with 60,000 indexed registers, resumed from S3 1,000 times;
- resumes: 10,000 S3 resumes (the longest sequence) on the default board's devices;
- instructions: the image's entry copies bytes on its stack with rep movsb (a load and a store
  each round) until the largest instruction budget (60,000,000) ends the run;
- rewriting: the image's code section is writable and its entry stores into the page it runs
  from until the budget of stores into code ends the run;
- callers: the image's entry calls LocateProtocol 199,990 times (just within the call budget)
  from a routine that the linker map gives four names of 256 characters more, and the run
  compares the image with the host build (--differential): the longest records.

Run each with its build's boardsim and, for the last, --host-build with its host library.
"""
import json
import os
import struct
import sys

INSTALLS = 120_000
LOCATES, NAMES, NAME_LENGTH = 199_990, 4, 256
INSTRUCTION_BUDGET = 60_000_000
INDEXED_REGISTERS, INDEXED_RESUMES = 60_000, 1_000
RESUMES = 10_000
PROTOCOL_GUID = bytes(range(0x11, 0x21))


def call_loop(count, call):
    """Entry code: count x call (bytes that end in a call of a boot service, RSI holding the
    boot services, "GUID" standing for the displacement to the GUID), then a return of
    EFI_SUCCESS. The GUID follows the code."""
    back = len(call) + 4
    code = bytes([
        0x48, 0x83, 0xEC, 0x48,                                # sub rsp, 0x48
        0x48, 0x8B, 0x72, 0x60,                                # mov rsi, [rdx + 0x60]: boot services
        0xBB]) + struct.pack("<I", count) + call + bytes([     # mov ebx, count
        0xFF, 0xCB, 0x75, (256 - back) & 0xFF,                 # dec ebx; jnz back to the call
        0x48, 0x83, 0xC4, 0x48, 0x31, 0xC0, 0xC3])             # add rsp, 0x48; xor eax, eax; ret
    at = code.index(b"GUID")
    code = code.replace(b"GUID", struct.pack("<i", len(code) - (at + 4)))
    return code + PROTOCOL_GUID


# InstallProtocolInterface(&Handle = NULL, &guid, EFI_NATIVE_INTERFACE, NULL): a new handle each time.
INSTALL = bytes([
    0x48, 0xC7, 0x44, 0x24, 0x30, 0, 0, 0, 0,                  # mov qword [rsp + 0x30], 0
    0x48, 0x8D, 0x4C, 0x24, 0x30,                              # lea rcx, [rsp + 0x30]
    0x48, 0x8D, 0x15]) + b"GUID" + bytes([                     # lea rdx, [rip + guid]
    0x45, 0x31, 0xC0, 0x45, 0x31, 0xC9,                        # xor r8d, r8d; xor r9d, r9d
    0xFF, 0x96, 0x80, 0x00, 0x00, 0x00])                       # call [rsi + 0x80]
# LocateProtocol(&guid, NULL, &Interface): a protocol the board does not hold.
LOCATE = bytes([
    0x48, 0x8D, 0x0D]) + b"GUID" + bytes([                     # lea rcx, [rip + guid]
    0x31, 0xD2,                                                # xor edx, edx
    0x4C, 0x8D, 0x44, 0x24, 0x30,                              # lea r8, [rsp + 0x30]
    0xFF, 0x96, 0x40, 0x01, 0x00, 0x00])                       # call [rsi + 0x140]


def copy_loop():
    """Entry code that never ends: rep movsb of 128 bytes on the stack (a load and a store in
    each round), a count changed, and a jump back."""
    body = bytes([
        0x48, 0x8D, 0xB4, 0x24, 0x00, 0x01, 0x00, 0x00,        # lea rsi, [rsp + 0x100]
        0x48, 0x8D, 0xBC, 0x24, 0x00, 0x02, 0x00, 0x00,        # lea rdi, [rsp + 0x200]
        0xB9, 0x80, 0x00, 0x00, 0x00,                          # mov ecx, 128
        0xF3, 0xA4,                                            # rep movsb
        0x48, 0xFF, 0x84, 0x24, 0x00, 0x01, 0x00, 0x00])       # inc qword [rsp + 0x100]
    return bytes([0x48, 0x81, 0xEC, 0x00, 0x04, 0x00, 0x00]) + body + bytes([0xEB, (256 - len(body) - 2) & 0xFF])


def rewriting_loop():
    """Entry code that never ends: 12 x (mov [rip + d], rax; inc rax) into the bytes after the
    loop, on the page it runs from, then a jump back."""
    body, total = b"", 12 * 10 + 2
    for _ in range(12):
        body += bytes([0x48, 0x89, 0x05]) + struct.pack("<i", total - (len(body) + 7) + 8) + bytes([0x48, 0xFF, 0xC0])
    return body + bytes([0xEB, (256 - len(body) - 2) & 0xFF]) + bytes(64)


def writable_code(image):
    """The image with its first section (its code) writable too."""
    data = bytearray(image)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    first = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
    struct.pack_into("<I", data, first + 36, struct.unpack_from("<I", data, first + 36)[0] | 0x80000000)
    return bytes(data)


def with_long_names(map_text, names, length):
    """The linker map with as many more names (each of length characters) for the entry's routine."""
    lines = map_text.split("\n")
    at = next(i for i, line in enumerate(lines) if line.split()[1:2] == ["ImageEntry"])
    extra = [lines[at].replace("ImageEntry", ("Entry%d_" % n).ljust(length, "x")) for n in range(names)]
    return "\n".join(lines[:at] + extra + lines[at:])


def with_entry(image, code):
    """The image with its entry point's bytes replaced by code."""
    data = bytearray(image)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<HxxxxxxxxxxxxH", data, pe + 6)
    entry = struct.unpack_from("<I", data, pe + 24 + 16)[0]
    for i in range(sections):
        header = pe + 24 + optional_size + 40 * i
        size, va, raw_size, raw = struct.unpack_from("<IIII", data, header + 8)
        if va <= entry and entry + len(code) <= va + min(size, raw_size):
            data[raw + entry - va:raw + entry - va + len(code)] = code
            return bytes(data)
    sys.exit("largest_budgets: the image's entry is not followed by %d bytes of its file" % len(code))


def resumes(count, board=None):
    board = dict(board or {})
    board["sequence"] = [{"action": "s3_resume"}] * count
    return board


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().split("\n\n")[1].strip())
    image_path, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with open(image_path, "rb") as f:
        image = f.read()
    with open(os.path.splitext(image_path)[0] + ".map") as f:
        map_text = f.read()
    map_file = os.path.join(out, "callers.map")
    with open(map_file, "w") as f:
        f.write(with_long_names(map_text, NAMES, NAME_LENGTH))
    indexed = {"pci_devices": [{"device": 16, "indexed": {str(i): 1 for i in range(INDEXED_REGISTERS)}}]}
    cases = [
        ("installs", with_entry(image, call_loop(INSTALLS, INSTALL)), {}, ""),
        ("indexed", image, resumes(INDEXED_RESUMES, indexed), ""),
        ("resumes", image, resumes(RESUMES), ""),
        ("instructions", with_entry(image, copy_loop()), {"instruction_budget": INSTRUCTION_BUDGET}, ""),
        ("rewriting", with_entry(writable_code(image), rewriting_loop()), {"instruction_budget": INSTRUCTION_BUDGET}, ""),
        ("callers", with_entry(image, call_loop(LOCATES, LOCATE)), {}, " --map %s --differential" % map_file),
    ]
    for name, case_image, board, options in cases:
        image_file = os.path.join(out, name + ".efi")
        board_file = os.path.join(out, name + ".json")
        with open(image_file, "wb") as f:
            f.write(case_image)
        with open(board_file, "w") as f:
            json.dump(board, f)
        print("boardsim %s --board %s%s" % (image_file, board_file, options))


if __name__ == "__main__":
    main()
