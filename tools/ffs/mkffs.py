#!/usr/bin/env python3
"""Packs a PE32+ driver image into a firmware file (FFS) and a firmware volume holding it.

The file is of type EFI_FV_FILETYPE_DRIVER and holds, in this order, a DXE dependency section,
the PE32 section (the image aligned to 4 KiB, with a raw pad section before it), a user-interface
section and a version section. The volume is an FFS2 volume with erase polarity 1 and 4 KiB blocks
whose first file is a pad file that places the driver file's data on a 4 KiB boundary.
Only the Python standard library is used.
"""
import argparse
import struct
import sys
import uuid

# Firmware file types
FV_FILETYPE_DRIVER = 0x07
FV_FILETYPE_FFS_PAD = 0xF0

# File attributes
FFS_ATTRIB_CHECKSUM = 0x40
FFS_ATTRIB_DATA_ALIGNMENT_SHIFT = 3
# Data alignment field values, indexed by log2 of the alignment in bytes.
FFS_DATA_ALIGNMENT_CODES = {0: 0, 4: 1, 7: 2, 9: 3, 10: 4, 12: 5, 15: 6, 16: 7}
FFS_FIXED_CHECKSUM = 0xAA

# File state bits; with erase polarity 1 they are stored inverted.
EFI_FILE_HEADER_CONSTRUCTION = 0x01
EFI_FILE_HEADER_VALID = 0x02
EFI_FILE_DATA_VALID = 0x04

# Section types
SECTION_PE32 = 0x10
SECTION_DXE_DEPEX = 0x13
SECTION_VERSION = 0x14
SECTION_USER_INTERFACE = 0x15
SECTION_RAW = 0x19

# Dependency expression opcodes
DEPEX_BEFORE = 0x00
DEPEX_PUSH = 0x02
DEPEX_AND = 0x03
DEPEX_END = 0x08

# Volume
FIRMWARE_FILE_SYSTEM2_GUID = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
FVH_SIGNATURE = b"_FVH"
FVH_REVISION = 2
FV_BLOCK_SIZE = 0x1000
EFI_FVB2_READ_DISABLED_CAP = 0x00000001
EFI_FVB2_READ_ENABLED_CAP = 0x00000002
EFI_FVB2_READ_STATUS = 0x00000004
EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008
EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010
EFI_FVB2_WRITE_STATUS = 0x00000020
EFI_FVB2_LOCK_CAP = 0x00000040
EFI_FVB2_LOCK_STATUS = 0x00000080
EFI_FVB2_STICKY_WRITE = 0x00000200
EFI_FVB2_MEMORY_MAPPED = 0x00000400
EFI_FVB2_ERASE_POLARITY = 0x00000800
EFI_FVB2_READ_LOCK_CAP = 0x00001000
EFI_FVB2_READ_LOCK_STATUS = 0x00002000
EFI_FVB2_WRITE_LOCK_CAP = 0x00004000
EFI_FVB2_WRITE_LOCK_STATUS = 0x00008000
EFI_FVB2_ALIGNMENT_SHIFT = 16

FFS_FILE_HEADER_SIZE = 24
SECTION_HEADER_SIZE = 4
FV_HEADER_SIZE = 56  # up to the block map
IMAGE_ALIGNMENT_LOG2 = 12  # the PE32 image starts on a 4 KiB boundary of the volume
MAX_24BIT_SIZE = 0xFFFFFF


def guid_bytes(text):
    """A GUID in its registry form, as the mixed-endian bytes firmware stores."""
    return uuid.UUID(text).bytes_le


def align_up(value, alignment):
    return (value + alignment - 1) & ~(alignment - 1)


def checksum8(data):
    """The byte that makes the 8-bit sum of data and itself zero."""
    return (0x100 - (sum(data) & 0xFF)) & 0xFF


def checksum16(data):
    """The word that makes the 16-bit sum of the little-endian words of data and itself zero."""
    words = struct.unpack("<%dH" % (len(data) // 2), data)
    return (0x10000 - (sum(words) & 0xFFFF)) & 0xFFFF


def size24(size, what):
    if size > MAX_24BIT_SIZE:
        raise ValueError("%s of %d bytes needs an extended-size header" % (what, size))
    return struct.pack("<I", size)[:3]


def section(section_type, body):
    return size24(SECTION_HEADER_SIZE + len(body), "section") + bytes([section_type]) + body


def ucs2z(text):
    return text.encode("utf-16-le") + b"\0\0"


def depex_and_all(guids):
    """PUSH each GUID, AND them together, END."""
    if not guids:
        raise ValueError("a dependency expression needs at least one protocol")
    expr = b""
    for i, g in enumerate(guids):
        expr += bytes([DEPEX_PUSH]) + guid_bytes(g)
        if i > 0:
            expr += bytes([DEPEX_AND])
    return expr + bytes([DEPEX_END])


def depex_before(guid):
    """BEFORE the file GUID, END: the dispatcher starts the file just before that file."""
    return bytes([DEPEX_BEFORE]) + guid_bytes(guid) + bytes([DEPEX_END])


def join_sections(sections):
    """Concatenates sections, each starting on a 4-byte boundary of the file data."""
    data = b""
    for s in sections:
        data += b"\0" * (align_up(len(data), 4) - len(data))
        data += s
    return data


def pe32_section_after(data_so_far, image, alignment):
    """A raw pad section (if needed) and the PE32 section, so that the image starts at a
    multiple of alignment from the start of the file data."""
    start = align_up(len(data_so_far), 4)
    image_at = start + SECTION_HEADER_SIZE
    if image_at % alignment == 0:
        return [section(SECTION_PE32, image)]
    # The pad section itself needs room for its header.
    pad_at = start
    target = align_up(pad_at + SECTION_HEADER_SIZE + SECTION_HEADER_SIZE, alignment)
    pad_body = b"\0" * (target - SECTION_HEADER_SIZE - pad_at - SECTION_HEADER_SIZE)
    return [section(SECTION_RAW, pad_body), section(SECTION_PE32, image)]


def ffs_file(name_guid, file_type, attributes, data, erase_polarity=True):
    """A firmware file with valid header and data checksums and its state bits set."""
    size = FFS_FILE_HEADER_SIZE + len(data)
    if attributes & FFS_ATTRIB_CHECKSUM:
        file_sum = checksum8(data)
    else:
        file_sum = FFS_FIXED_CHECKSUM
    header = bytearray(guid_bytes(name_guid) + bytes([0, 0, file_type, attributes])
                       + size24(size, "file") + b"\0")
    # The header checksum is taken with the file checksum and the state counted as zero.
    header[16] = checksum8(header)
    header[17] = file_sum
    state = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID
    header[23] = (~state & 0xFF) if erase_polarity else state
    return bytes(header) + data


def build_driver_ffs(image, name_guid, ui_name, version, build_number, depends, before=None):
    alignment = 1 << IMAGE_ALIGNMENT_LOG2
    sections = [section(SECTION_DXE_DEPEX, depex_before(before) if before else depex_and_all(depends))]
    sections += pe32_section_after(join_sections(sections), image, alignment)
    sections.append(section(SECTION_USER_INTERFACE, ucs2z(ui_name)))
    sections.append(section(SECTION_VERSION, struct.pack("<H", build_number) + ucs2z(version)))
    data = join_sections(sections)
    attributes = FFS_ATTRIB_CHECKSUM | (FFS_DATA_ALIGNMENT_CODES[IMAGE_ALIGNMENT_LOG2]
                                        << FFS_ATTRIB_DATA_ALIGNMENT_SHIFT)
    return ffs_file(name_guid, FV_FILETYPE_DRIVER, attributes, data)


def ffs_data_alignment(ffs):
    code = (ffs[19] >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT) & 7
    log2 = {v: k for k, v in FFS_DATA_ALIGNMENT_CODES.items()}[code]
    return 1 << log2


def pad_file(size):
    """A pad file of exactly size bytes, its data erased (0xFF)."""
    return ffs_file("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", FV_FILETYPE_FFS_PAD, 0,
                    b"\xff" * (size - FFS_FILE_HEADER_SIZE))


def build_fv(ffs):
    """An FFS2 volume holding the file, its data placed at the file's alignment."""
    alignment = ffs_data_alignment(ffs)
    header_length = FV_HEADER_SIZE + 16  # one block map entry and the terminating entry
    body = b""
    offset = header_length
    data_at = align_up(offset + FFS_FILE_HEADER_SIZE, alignment)
    if data_at - FFS_FILE_HEADER_SIZE != offset:
        # A pad file needs room for its own header.
        while data_at - FFS_FILE_HEADER_SIZE - offset < FFS_FILE_HEADER_SIZE:
            data_at += alignment
        pad = pad_file(data_at - FFS_FILE_HEADER_SIZE - offset)
        body += pad
        offset += len(pad)
    body += ffs
    offset += len(ffs)
    fv_length = align_up(offset, FV_BLOCK_SIZE)
    # The volume must be at least as aligned as the files in it.
    fv_alignment_log2 = max(IMAGE_ALIGNMENT_LOG2, alignment.bit_length() - 1)
    attributes = (EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS
                  | EFI_FVB2_WRITE_DISABLED_CAP | EFI_FVB2_WRITE_ENABLED_CAP | EFI_FVB2_WRITE_STATUS
                  | EFI_FVB2_LOCK_CAP | EFI_FVB2_LOCK_STATUS | EFI_FVB2_STICKY_WRITE
                  | EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_ERASE_POLARITY | EFI_FVB2_READ_LOCK_CAP
                  | EFI_FVB2_READ_LOCK_STATUS | EFI_FVB2_WRITE_LOCK_CAP | EFI_FVB2_WRITE_LOCK_STATUS
                  | (fv_alignment_log2 << EFI_FVB2_ALIGNMENT_SHIFT))
    header = bytearray(b"\0" * 16 + guid_bytes(FIRMWARE_FILE_SYSTEM2_GUID)
                       + struct.pack("<Q", fv_length) + FVH_SIGNATURE
                       + struct.pack("<IHHHBB", attributes, header_length, 0, 0, 0, FVH_REVISION)
                       + struct.pack("<II", fv_length // FV_BLOCK_SIZE, FV_BLOCK_SIZE)
                       + struct.pack("<II", 0, 0))
    assert len(header) == header_length
    struct.pack_into("<H", header, 50, checksum16(bytes(header)))
    volume = bytes(header) + body
    return volume + b"\xff" * (fv_length - len(volume))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image", help="the PE32+ driver image")
    parser.add_argument("--guid", required=True, help="the file name GUID")
    parser.add_argument("--name", required=True, help="the user-interface name")
    parser.add_argument("--version", default="1.0", help="the version string")
    parser.add_argument("--build-number", type=int, default=0, help="the version section's build number")
    parser.add_argument("--depends", action="append", default=[], metavar="GUID",
                        help="a protocol the driver needs at entry (repeat; all are ANDed)")
    parser.add_argument("--before", metavar="GUID",
                        help="instead of --depends: start the driver just before the file of this GUID")
    parser.add_argument("--ffs", required=True, help="the firmware file to write")
    parser.add_argument("--fv", help="the firmware volume to write")
    parser.add_argument("--depex", help="the dependency expression to write as a file of its own "
                        "(the dependency section's body, as an EDK2 binary module's DXE_DEPEX file)")
    args = parser.parse_args(argv)

    with open(args.image, "rb") as f:
        image = f.read()
    if image[:2] != b"MZ":
        parser.error("%s is not a PE image" % args.image)
    if args.before and args.depends:
        parser.error("--before stands alone in a dependency expression")
    ffs = build_driver_ffs(image, args.guid, args.name, args.version, args.build_number, args.depends, args.before)
    with open(args.ffs, "wb") as f:
        f.write(ffs)
    if args.fv:
        with open(args.fv, "wb") as f:
            f.write(build_fv(ffs))
    if args.depex:
        with open(args.depex, "wb") as f:
            f.write(depex_and_all(args.depends))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
