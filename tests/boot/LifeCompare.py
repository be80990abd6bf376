"""The whole-life run in real firmware compared with boardsim's run of the same board.

The board gives boardsim what the firmware run had: the same Setup bytes, the MSR answer, the PCD
stand-in's tokens (all 0 but the SMM message buffer), q35's view of the PCI functions the driver
reads (none of them exists on q35: every read gave all ones), the same save table, the same slot
calls in order, ready-to-lock, slot 0 once more (refused by both), ready-to-boot and an S3 resume. Compared, reporting
every line that differs, each with both values: the record's 1511 bytes (entry points as offsets into the image, the data table's
address left out), its data table, the PCD writes in order with their values (715's value is an
address), the SMM message's 40 bytes apart from the address in it, what slot 3's nine registers
read back after the wake against what boardsim's S3 report brought them back to, and the boot script
as replayed: every write the firmware made after the suspend that is not its own resume work, with
the reads and writes watched where nothing on q35 decodes (RunLifeTest.py, GdbWatch.py), line by
line against boardsim's replay of the recorded entries (a MEM_READ_WRITE entry is a read and a
write). The board says what q35 is there: the fixed window at 0xE0000000 reaches no function and
reads 0; the chipset registers read 0.
"""
import json
import os
import re
import struct
import subprocess
import uuid



class Failure(Exception):
    """A difference between the firmware's run and boardsim's, or a boardsim run that failed."""

RECORD_SIZE = 1511
ENTRY_POINT_OFFSETS = [5 + 8 * slot for slot in range(8)]
DATA_TABLE_FIELD = 137
SMM_GUID = uuid.UUID("5C4061F0-D051-4F43-BC23-5E5E89B3CEC0").bytes_le
PCD_OPS = {"Set8": 1, "Set16": 2, "Set32": 4, "Set64": 8, "SetBool": 0}
ADDRESS_TOKENS = {715}


def board_devices(plant_register=None):
    """The devices of the firmware run at slot 3's functions, each register as slot 3 finds it
    (RunLifeTest.SLOT3_REGISTERS), one of them planted if asked ("0:D.F/REG=VALUE")."""
    from RunLifeTest import SLOT3_DEVICES, SLOT3_REGISTERS
    registers = {(d, f, r): v for d, f, r, v in SLOT3_REGISTERS}
    if plant_register:
        where, value = plant_register.split("=")
        function, register = where.split("/")
        device, function = (int(x) for x in function.split(":")[1].split("."))
        key = (device, function, int(register, 0))
        if key not in registers:
            raise Failure("--plant-register names %s, which slot 3 does not read" % where)
        registers[key] = int(value, 0)
    devices = []
    for (device, function), _, vendor, device_id in SLOT3_DEVICES:
        devices.append({"device": device, "function": function, "vendor_id": "%#x" % vendor,
                        "device_id": "%#x" % device_id,
                        "registers32": {"%#x" % r: "%#x" % v for (d, f, r), v in registers.items()
                                        if (d, f) == (device, function)}})
    return devices


def write_board(workdir, setup, life, plant=None, plant_register=None):
    setup_file = os.path.join(workdir, "board-setup.bin")
    data = bytearray(setup)
    if plant:
        offset, value = (int(x, 0) for x in plant.split("="))
        data[offset] = value
    with open(setup_file, "wb") as f:
        f.write(data)
    board = {
        "description": "the whole-life test's board: OVMF on q35 as the driver saw it",
        "setup": {"file": os.path.basename(setup_file), "format": "raw"},
        "msrs": {"0xC0010058": "0xB0000021"},
        "protocols": ["s3_save_state", "pci_root_bridge_io", "status_code", "smm_communication"],
        "pci_devices": board_devices(plant_register),
        # q35 decodes nothing at the driver's fixed window (its PCI Express window lies at
        # 0xB0000000), and an address nothing decodes reads 0 there.
        "ecam_window": {"decodes": False, "unmapped_reads": "0x0"},
        "probe": {"answers": False},
        "s3_save_table": {"signature": "QS3T", "size": 256, "boundary_offset": 128,
                          "boundary_marker": "0x01558844", "end_offset": 240},
        "sequence": [{"action": "call_slot", "slot": s} for s in (0, 3, 4, 1, 7)]
        + [{"action": "install_protocol", "protocol": "ready_to_lock"}, {"action": "call_slot", "slot": 0},
           {"action": "ready_to_boot"}, {"action": "s3_resume"}],
    }
    path = os.path.join(workdir, "board.json")
    with open(path, "w") as f:
        json.dump(board, f, indent=2)
    return path


def run_boardsim(boardsim, image, board):
    run = subprocess.run([boardsim, image, "--board", board, "--json"], capture_output=True, text=True)
    if run.returncode != 0:
        raise Failure("boardsim ended with status %d: %s" % (run.returncode, run.stderr.strip()[-500:]))
    return json.loads(run.stdout)


def firmware_record(life):
    record = bytearray(life["record"])
    for at in ENTRY_POINT_OFFSETS:
        address, = struct.unpack_from("<Q", record, at)
        struct.pack_into("<Q", record, at, address - life["image_base"])
    record[DATA_TABLE_FIELD:DATA_TABLE_FIELD + 8] = bytes(8)
    return bytes(record)


def boardsim_record(report):
    r = report["record"]
    record = bytearray(RECORD_SIZE)
    record[0] = r["byte_0"]
    struct.pack_into("<I", record, 1, r["field_1"])
    base = report["image"]["loaded_at"]
    for e in r["entry_points"]:
        struct.pack_into("<Q", record, e["offset"], e["address"] - base)
    for c in r["config"]:
        width = 4 if c["name"] == "Field313" else 1
        record[c["offset"]:c["offset"] + width] = c["value"].to_bytes(width, "little")
    for b in r["other_nonzero_bytes"]:
        record[b["offset"]] = b["value"]
    record[1510] = r["setup_missing"]
    return bytes(record)


def replay_firmware(life):
    """The firmware's replay as QEMU traced it, every write that is not the firmware's own."""
    return [describe(w) for w in life["replay"]]


def replay_boardsim(report):
    """boardsim's replay of the recorded script, entry by entry, with the values recorded (its replay
    skips a PCI write to a function the board lacks; the firmware's executor makes it all the same,
    and the PCI Express window takes it)."""
    recorded = [e for e in report["boot_script"] if e.get("recorded")]
    replayed = report["s3_resumes"][0]["script"]
    if len(recorded) != len(replayed):
        raise Failure("boardsim replayed %d entries of %d recorded" % (len(replayed), len(recorded)))
    out = []
    for entry, script in zip(recorded, replayed):
        width = script["width"] // 8
        if script["name"] == "MEM_READ_WRITE":
            if not script["writes"]:
                out.append("MEM_READ_WRITE %#x: %s" % (script["address"], script.get("note", "not replayed")))
                continue
            w = script["writes"][0]
            out.append(describe(("mem", "read", script["address"], width, w["before"])))
            out.append(describe(("mem", "write", script["address"], width, w["value"])))
        elif script["name"] == "MEM_WRITE":
            for w in script["writes"] or [{"value": None}]:
                out.append(describe(("mem", "write", script["address"], width, w["value"]))
                           if w["value"] is not None else "MEM_WRITE %#x: %s" % (script["address"],
                                                                             script.get("note", "not replayed")))
        elif script["name"] == "IO_WRITE":
            out.append(describe(("io", entry["address"], entry["value"], entry["width"] // 8)))
        elif script["name"] == "PCI_CONFIG_WRITE":
            a = entry["address"]
            out.append(describe(("pci", (a >> 24) & 0xFF, (a >> 16) & 0x1F, (a >> 8) & 7, a & 0xFF,
                                 entry["width"] // 8, entry["value"])))
    return out


def devices_firmware(life):
    from RunLifeTest import SLOT3_REGISTERS, register_name
    return ["%s = %#x" % (register_name(d, f, r), v) for (d, f, r, _), v in zip(SLOT3_REGISTERS, life["after_resume"])]


def devices_boardsim(report):
    """What boardsim's S3 report says each of slot 3's registers was brought back to."""
    from RunLifeTest import SLOT3_REGISTERS, register_name
    back = {}
    for r in report["s3_resumes"][0]["written_by_script"]:
        if r.get("kind") == "pci":
            back[(r["device"], r["function"], r["offset"])] = r["after_resume"]
    return ["%s = %s" % (register_name(d, f, reg), "%#x" % back[(d, f, reg)] if (d, f, reg) in back
                         else "(not written by the replay)") for d, f, reg, _ in SLOT3_REGISTERS]


def describe(w):
    if w[0] == "io":
        return "IO_WRITE port %#x <- %#x (%d byte)" % (w[1], w[2], w[3])
    if w[0] == "mem":
        if w[1] == "read":
            return "MEM read %#x (%d bytes) = %#x" % (w[2], w[3], w[4])
        return "MEM write %#x <- %#x (%d bytes)" % (w[2], w[4], w[3])
    if w[0] == "other":
        return "a write to %s at %#x <- %#x (%d bytes)" % (w[1], w[2], w[3], w[4])
    return "PCI_CONFIG_WRITE %d:%d.%d reg %#x <- %#x (%d bytes)" % (w[1], w[2], w[3], w[4], w[6], w[5])


# At most this many differing lines of one part are shown.
SHOWN_DIFFERENCES = 8


def differences(what, firmware, boardsim):
    """Every line at which the firmware's and boardsim's differ, each with both values, and the
    numbers of lines when those differ."""
    found = ["%s differs at line %d:\n  firmware: %s\n  boardsim: %s" % (what, i + 1, a, b)
             for i, (a, b) in enumerate(zip(firmware, boardsim)) if a != b]
    if len(found) > SHOWN_DIFFERENCES:
        found[SHOWN_DIFFERENCES:] = ["%s: %d lines more differ" % (what, len(found) - SHOWN_DIFFERENCES)]
    if len(firmware) != len(boardsim):
        n = min(len(firmware), len(boardsim))
        found.append("%s: the firmware has %d lines, boardsim %d; line %d:\n  firmware: %s\n  boardsim: %s"
                     % (what, len(firmware), len(boardsim), n + 1,
                        firmware[n] if n < len(firmware) else "(none)", boardsim[n] if n < len(boardsim) else "(none)"))
    return found


# The driver's messages on the serial port (UART 0x3F8), each up to its line feed, among the
# firmware's own output and its console's escape sequences.
DRIVER_MESSAGE = re.compile(rb"m?QelS3[^\n]*\n")


def serial_messages(path):
    with open(path, "rb") as f:
        return [m.decode("latin-1") for m in DRIVER_MESSAGE.findall(f.read())]


def compare(life, report):
    """Fails with every difference, part by part; returns the number of lines compared."""
    fw, bs = firmware_record(life), boardsim_record(report)
    found = differences("the record", ["byte %d: %#04x" % (i, b) for i, b in enumerate(fw)],
                        ["byte %d: %#04x" % (i, b) for i, b in enumerate(bs)])
    table = [struct.unpack_from("<I", life["data_table"], 4 * i)[0] for i in range(28)]
    found += differences("the data table", ["entry %d: %#010x" % (i, v) for i, v in enumerate(table)],
                         ["entry %d: %#010x" % (i, v) for i, v in enumerate(report["record"]["data_table"]["entries"])])

    def pcd(width, token, value):
        return "PCD %d (width %d) <- %s" % (token, width, "(an address)" if token in ADDRESS_TOKENS else "%#x" % value)

    found += differences("the PCD writes", [pcd(*w) for w in life["pcd_writes"]],
                         [pcd(PCD_OPS[w["op"]], w["token"], w["value"]) for w in report["pcd_writes"]])

    m = report["smm_messages"]
    if len(m) != 1:
        raise Failure("\n".join(found + ["boardsim sent %d SMM messages, the firmware one" % len(m)]))
    m = m[0]
    expected = SMM_GUID + struct.pack("<QII", m["message_length"], m["command"], m["reserved"])
    if m["header_guid"] != "QEL_S3_LIB_SMM_COMM":
        raise Failure("\n".join(found + ["boardsim's SMM message has the header GUID %s" % m["header_guid"]]))
    message = life["message"]
    found += differences("the SMM message", ["bytes 0-31: " + message[:32].hex(), "length: %d" % len(message)],
                         ["bytes 0-31: " + expected.hex(), "length: %d" % m["comm_size"]])
    # Read back after a wake into the boot application's waking vector; Linux puts back what it
    # saved of the functions it knows before anything can read them.
    if life["after_resume"] is not None:
        found += differences("the read-back of slot 3's registers", devices_firmware(life), devices_boardsim(report))
    found += differences("the boot script as replayed", replay_firmware(life), replay_boardsim(report))
    # The printing image's debug-port transfers (OUT to 0x99CC, watched by breakpoint 2 as an I/O
    # breakpoint) are not compared: QEMU's software emulation takes no I/O breakpoint, so the
    # firmware run shows none of them.
    uart = report["debug_output"].get("uart_0x3F8", "")
    found += differences("the driver's messages on UART 0x3F8", [repr(m) for m in serial_messages(life["serial"])],
                         [repr(m) for m in re.findall(r"[^\n]*\n", uart)])
    if found:
        raise Failure("\n".join(found))
    return (len(fw) + len(table) + len(life["pcd_writes"]) + 2 + len(replay_firmware(life))
            + (len(life["after_resume"]) if life["after_resume"] is not None else 0))
