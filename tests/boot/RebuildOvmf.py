#!/usr/bin/env python3
"""Puts firmware files into a copy of OVMF's own DXE volume, so that the firmware's DXE dispatcher
starts them with its built-in drivers: before EndOfDxe, the SMM ready-to-lock point and ready-to-boot.

OVMF's code flash (OVMF_CODE_4M.fd and its SMM build) starts with the volume FVMAIN_COMPACT. Its
firmware-volume image file holds one GUID-defined section, LZMA-compressed (the LZMA "alone" format:
5 bytes of properties, then the uncompressed size in 8 bytes, then the stream). Inside lie the PEI
and the DXE volume as firmware-volume image sections. The DXE volume has megabytes of erased space
after its last file; the new files go there, each aligned as its attributes ask (a pad file fills the
gap), the volume keeps its size and header, and the section is compressed again. The compressed file
shrinks or grows, so its size and header checksum are written anew and the rest of FVMAIN_COMPACT is
erased (0xFF) up to its end.

One run makes every flash of one code flash (each --out names a flash and its files): the code flash is
read and decompressed once, and the part of the section that every flash keeps as it is (up to the DXE
volume's first free byte, two thirds of the compressor's work) is compressed once; a child process
for each flash (as many at once as the processors this run may use) compresses the rest from there.
The compressor's output does not depend on how its input is divided, so each flash is the same, byte
for byte, as one compressed in one piece. After writing, the tool reads each output back the way the
firmware does and checks that the DXE volume holds every new file, byte for byte, after the
firmware's own files. Python standard library only.
"""
import argparse
import hashlib
import lzma
import os
import struct
import sys
import uuid

FVH_SIGNATURE = b"_FVH"
FV_FILETYPE_FFS_PAD = 0xF0
FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B
FV_FILETYPE_DXE_CORE = 0x05
FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA
SECTION_GUID_DEFINED = 0x02
SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
LZMA_SECTION_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
# Data alignment codes of a file's attributes (bits 3-5), as log2 of the alignment.
FFS_ALIGNMENT_LOG2 = [0, 4, 7, 9, 10, 12, 15, 16]
# The fastest preset with a 4 MiB dictionary: two thirds of preset 1's time on the 13.5 MB section,
# 5 % larger (1.73 MB), well inside the compact volume (3.4 MB). The firmware's decoder takes any.
LZMA_FILTERS = [{"id": lzma.FILTER_LZMA1, "preset": 0, "dict_size": 1 << 22, "lc": 3, "lp": 0, "pb": 2}]


class FlashError(Exception):
    pass


def align_up(value, alignment):
    return (value + alignment - 1) & ~(alignment - 1)


def checksum8(data):
    return (0x100 - (sum(data) & 0xFF)) & 0xFF


def volume_length(fv):
    if fv[40:44] != FVH_SIGNATURE:
        raise FlashError("no firmware volume header (_FVH)")
    return struct.unpack_from("<Q", fv, 32)[0]


def first_file_offset(fv):
    header_length, = struct.unpack_from("<H", fv, 48)
    ext_offset, = struct.unpack_from("<H", fv, 52)
    if ext_offset:
        return align_up(ext_offset + struct.unpack_from("<I", fv, ext_offset + 16)[0], 8)
    return align_up(header_length, 8)


def files(fv):
    """(offset, header size, size, type, attributes) of each file, in order."""
    end = volume_length(fv)
    at = first_file_offset(fv)
    while at + 24 <= end and fv[at:at + 24] != b"\xff" * 24:
        attributes = fv[at + 19]
        size = int.from_bytes(fv[at + 20:at + 23], "little")
        header = 24
        if attributes & FFS_ATTRIB_LARGE_FILE:
            size, = struct.unpack_from("<Q", fv, at + 24)
            header = 32
        if size < header or at + size > end:
            raise FlashError("file at %#x of the volume has a bad size %#x" % (at, size))
        yield at, header, size, fv[at + 18], attributes
        at = align_up(at + size, 8)


def used_end(fv):
    end = first_file_offset(fv)
    for at, _, size, _, _ in files(fv):
        end = at + size
    return end


def sections(data):
    """(offset, header size, size, type) of each section, in order."""
    at = 0
    while at + 4 <= len(data):
        size = int.from_bytes(data[at:at + 3], "little")
        header = 4
        if size == 0xFFFFFF:
            size, = struct.unpack_from("<I", data, at + 4)
            header = 8
        if size < header or at + size > len(data):
            raise FlashError("section at %#x has a bad size %#x" % (at, size))
        yield at, header, size, data[at + 3]
        at = align_up(at + size, 4)


def find_compressed_dxe(flash):
    """The compact volume's offset, its image file, the LZMA section and the decompressed bytes."""
    compact_length = volume_length(flash)
    compact = flash[:compact_length]
    for at, header, size, file_type, _ in files(compact):
        if file_type != FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
            continue
        body = compact[at + header:at + size]
        for s_at, s_header, s_size, s_type in sections(body):
            if s_type != SECTION_GUID_DEFINED:
                continue
            guid = uuid.UUID(bytes_le=bytes(body[s_at + s_header:s_at + s_header + 16]))
            data_offset, = struct.unpack_from("<H", body, s_at + s_header + 16)
            if guid != LZMA_SECTION_GUID:
                continue
            stream = bytes(body[s_at + data_offset:s_at + s_size])
            inner = lzma.decompress(stream, format=lzma.FORMAT_ALONE)
            return {"compact_length": compact_length, "file_at": at, "file_header": header, "file_size": size,
                    "section_at": s_at, "section_header": s_header, "data_offset": data_offset,
                    "section_bytes": bytes(body[s_at:s_at + data_offset]), "inner": bytearray(inner)}
    raise FlashError("no LZMA-compressed firmware volume image in the first volume")


def find_dxe_volume(inner):
    """Offset and length of the volume (inside the decompressed section) that holds the DXE core."""
    for at, header, size, s_type in sections(inner):
        if s_type != SECTION_FIRMWARE_VOLUME_IMAGE:
            continue
        fv = inner[at + header:at + size]
        if any(t == FV_FILETYPE_DXE_CORE for _, _, _, t, _ in files(fv)):
            return at + header, volume_length(fv)
    raise FlashError("no volume with the DXE core in the compressed section")


def pad_file(size):
    header = bytearray(b"\xff" * 16 + bytes([0, 0, FV_FILETYPE_FFS_PAD, 0]) + struct.pack("<I", size)[:3] + b"\0")
    header[16] = checksum8(header)
    header[17] = FFS_FIXED_CHECKSUM
    header[23] = 0xF8  # header and data valid, with erase polarity 1
    return bytes(header) + b"\xff" * (size - 24)


def file_alignment(ffs):
    return 1 << FFS_ALIGNMENT_LOG2[(ffs[19] >> 3) & 7]


def append_files(fv, new_files):
    """Writes the files into the erased space of the volume (a bytearray), each at its alignment."""
    at = align_up(used_end(fv), 8)
    for ffs in new_files:
        header = 32 if ffs[19] & FFS_ATTRIB_LARGE_FILE else 24
        alignment = max(8, file_alignment(ffs))
        data_at = align_up(at + header, alignment)
        if data_at - header != at:
            while data_at - header - at < 24:
                data_at += alignment
            pad = pad_file(data_at - header - at)
            fv[at:at + len(pad)] = pad
            at += len(pad)
        if at + len(ffs) > len(fv):
            raise FlashError("the DXE volume has no room for a file of %d bytes" % len(ffs))
        if fv[at:at + len(ffs)] != b"\xff" * len(ffs):
            raise FlashError("the space after the DXE volume's last file is not erased")
        fv[at:at + len(ffs)] = ffs
        at = align_up(at + len(ffs), 8)


class SharedStart:
    """The compressor with the start that every rebuilt section shares already given to it."""

    def __init__(self, found):
        inner = found["inner"]
        dxe_at, dxe_length = find_dxe_volume(inner)
        # append_files writes nothing before the volume's first free byte.
        self.length = dxe_at + align_up(used_end(inner[dxe_at:dxe_at + dxe_length]), 8)
        self.compressor = lzma.LZMACompressor(format=lzma.FORMAT_ALONE, filters=LZMA_FILTERS)
        # In pieces: given all at once, the compressor takes it in but leaves most of it to encode
        # at the next call, which would be each child's.
        piece = 1 << 16
        self.head = b"".join(self.compressor.compress(bytes(inner[at:min(at + piece, self.length)]))
                             for at in range(0, self.length, piece))

    def compress(self, inner):
        """The whole section compressed; once a process, as it goes on from the shared state."""
        stream = bytearray(self.head + self.compressor.compress(bytes(inner[self.length:])) + self.compressor.flush())
        # The writer leaves the size unknown (all ones); the firmware's decoder needs it.
        struct.pack_into("<Q", stream, 5, len(inner))
        return bytes(stream)


def rebuild(flash, new_files, found, shared):
    """The flash with the files added; found is find_compressed_dxe(flash), shared its SharedStart,
    used up by this call."""
    inner = bytearray(found["inner"])
    dxe_at, dxe_length = find_dxe_volume(inner)
    dxe = bytearray(inner[dxe_at:dxe_at + dxe_length])
    append_files(dxe, new_files)
    inner[dxe_at:dxe_at + dxe_length] = dxe
    stream = shared.compress(inner)

    section = bytearray(found["section_bytes"]) + stream
    if found["section_header"] != 4 or len(section) > 0xFFFFFF:
        raise FlashError("the compressed section needs an extended size header")
    section[0:3] = struct.pack("<I", len(section))[:3]
    file_at = found["file_at"]
    header = bytearray(flash[file_at:file_at + found["file_header"]])
    if found["file_header"] != 24 or header[19] & FFS_ATTRIB_CHECKSUM:
        raise FlashError("the compressed file's header is not of the expected plain form")
    size = 24 + found["section_at"] + len(section)
    header[20:23] = struct.pack("<I", size)[:3]
    state = header[23]
    header[16] = header[17] = header[23] = 0
    header[16] = checksum8(header)
    header[17] = FFS_FIXED_CHECKSUM
    header[23] = state
    old_body = flash[file_at + 24:file_at + 24 + found["section_at"]]
    new_file = bytes(header) + bytes(old_body) + bytes(section)
    compact_length = found["compact_length"]
    if align_up(file_at + found["file_size"], 8) < compact_length and \
            flash[align_up(file_at + found["file_size"], 8):compact_length] != b"\xff" * (
                compact_length - align_up(file_at + found["file_size"], 8)):
        raise FlashError("the compressed file is not the compact volume's last file")
    if file_at + len(new_file) > compact_length:
        raise FlashError("the recompressed file does not fit the compact volume")
    out = bytearray(flash)
    out[file_at:compact_length] = new_file + b"\xff" * (compact_length - file_at - len(new_file))
    return bytes(out)


def check(flash, new_files):
    """Reads the flash back as the firmware does: the DXE volume must end with the new files."""
    found = find_compressed_dxe(flash)
    dxe_at, dxe_length = find_dxe_volume(found["inner"])
    dxe = found["inner"][dxe_at:dxe_at + dxe_length]
    placed = [bytes(dxe[at:at + size]) for at, _, size, t, _ in files(dxe) if t != FV_FILETYPE_FFS_PAD]
    if placed[-len(new_files):] != [bytes(f) for f in new_files]:
        raise FlashError("the rebuilt DXE volume does not end with the new files")
    return len(placed)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("flash", help="OVMF's code flash (OVMF_CODE_4M.fd or its SMM build)")
    parser.add_argument("--out", nargs="+", action="append", required=True, metavar=("OUT", "FILE"),
                        help="a rebuilt code flash, then the firmware files (.ffs) to add, in dispatch-scan "
                             "order; repeated for each flash to make")
    args = parser.parse_args(argv)
    for out in args.out:
        if len(out) < 2:
            parser.error("--out %s names no firmware file" % out[0])
    with open(args.flash, "rb") as f:
        flash = f.read()
    try:
        found = find_compressed_dxe(flash)
        shared = SharedStart(found)
    except (FlashError, lzma.LZMAError) as e:
        print("RebuildOvmf: %s: %s" % (args.flash, e), file=sys.stderr)
        return 1
    at_once = max(1, len(os.sched_getaffinity(0)))
    running = []
    status = 0
    for out, *names in args.out:
        new_files = []
        for name in names:
            with open(name, "rb") as f:
                new_files.append(f.read())
        if len(running) == at_once:
            status |= finish(running.pop(0))
        running.append(start(out, make_flash, args.flash, flash, out, new_files, found, shared))
    for child in running:
        status |= finish(child)
    return status


def make_flash(flash_path, flash, out, new_files, found, shared):
    """Writes one flash; returns the line to print and the exit status."""
    try:
        rebuilt = rebuild(flash, new_files, found, shared)
        count = check(rebuilt, new_files)
    except (FlashError, lzma.LZMAError) as e:
        return "RebuildOvmf: %s: %s: %s" % (flash_path, out, e), 1
    with open(out, "wb") as f:
        f.write(rebuilt)
    return ("RebuildOvmf: %s: %d files in the DXE volume, %d added; sha256 %s"
            % (out, count, len(new_files), hashlib.sha256(rebuilt).hexdigest()), 0)


def start(out, work, *arguments):
    """Runs work(*arguments) in a child process; the line it returns comes back through a pipe."""
    sys.stdout.flush()
    sys.stderr.flush()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            try:
                line, status = work(*arguments)
            except Exception as e:  # the parent reports it
                line, status = "RebuildOvmf: %s: %s" % (out, e), 1
            with os.fdopen(write_end, "w") as pipe:
                pipe.write("%d %s" % (status, line))
        finally:
            os._exit(status)
    os.close(write_end)
    return pid, read_end


def finish(child):
    """Waits for a child of start(); prints its line (errors on stderr) and returns its status."""
    pid, read_end = child
    with os.fdopen(read_end) as pipe:
        answer = pipe.read()
    _, wait_status = os.waitpid(pid, 0)
    status, _, line = answer.partition(" ")
    if not answer or os.waitstatus_to_exitcode(wait_status) != 0 or status != "0":
        print(line or "RebuildOvmf: a child process ended without a word", file=sys.stderr)
        return 1
    print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
