#!/usr/bin/env python3
"""Writes the kit's texts from the project's own sources, so that nothing in them is typed twice:

- the package declaration (DEC): its template declares the PCDs; the GUIDs come from the shipped
  header's *_GUID macros;
- the binary module (INF): its [Packages] and [Pcd] sections come from the DEC;
- the integration note: its tables come from the DEC (PCDs, DSC lines), the shipped header (Setup
  variable, save table), the interface headers (MSR, PCI window, stop codes with the comment
  above each) and boardsim's runs of the images on the default board and on that board without
  each run-time protocol (registers recorded and written, what a missing protocol does, the
  printing image's COM1 text).

Each template's @NAME@ is replaced by the value given with --define NAME=VALUE or by a generated
block; a name that is neither is an error.

usage: mkkit.py --boardsim B --image RELEASE.efi --printing-image PRINTING.efi --header H
                --interface H... --define NAME=VALUE... --dec IN OUT --inf IN OUT --notes IN OUT
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap

PLACEHOLDER = re.compile(r"@([A-Z0-9_]+)@")
# Run-time protocols beyond the dependency expression, by the board's name for each.
RUNTIME_PROTOCOLS = [
    ("s3_save_state", "S3 Save State"),
    ("pci_root_bridge_io", "PCI Root Bridge I/O"),
    ("status_code", "Status Code Runtime"),
    ("smm_communication", "SMM Communication"),
    ("ready_to_lock", "DXE SMM Ready To Lock"),
]
WIDTH_TYPES = {"8": "UINT8", "16": "UINT16", "32": "UINT32", "64": "UINT64", "Bool": "BOOLEAN"}


def fail(message):
    sys.exit("mkkit: " + message)


# ---- Sources -------------------------------------------------------------------------------------

def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def defines(paths):
    """NAME -> (value text, the comment line just above it or None) of every #define in paths."""
    found = {}
    for path in paths:
        lines = read(path).splitlines()
        for i, line in enumerate(lines):
            m = re.match(r"#define (\w+) (.+?)(?:\s+//.*)?$", line)
            if m:
                above = lines[i - 1].strip() if i > 0 else ""
                found[m.group(1)] = (m.group(2).strip(), above[3:] if above.startswith("// ") else None)
    return found


def guid_macros(header):
    """NAME -> C initializer text of the header's multi-line *_GUID macros."""
    text = read(header)
    return {m.group(1): " ".join(m.group(2).split())
            for m in re.finditer(r"#define (\w+_GUID) \\\n\s*(\{[^\n]*\})", text)}


def guid_text(initializer):
    """'{ 0x1, 0x2, 0x3, { 0x4, ... } }' -> the registry form 00000001-0002-...."""
    n = [int(x, 16) for x in re.findall(r"0x([0-9A-Fa-f]+)", initializer)]
    return "%08X-%04X-%04X-%02X%02X-%s" % (n[0], n[1], n[2], n[3], n[4], "".join("%02X" % b for b in n[5:]))


def number(text):
    return int(text.rstrip("uUlL"), 0)


def wrapped(text, indent, width=100):
    return "\n".join(textwrap.wrap(text, width, initial_indent=indent, subsequent_indent=indent + "  "))


def dec_pcds(text):
    """[(name, default, type, token, comment)] of the DEC's [PcdsDynamic] section, in order; the
    comment is the ## block above the entry or above its group."""
    pcds, section, comment, block = [], None, "", []
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("["):
            section = stripped
            continue
        if section != "[PcdsDynamic]" or not stripped:
            continue
        if stripped.startswith("##"):
            block = [stripped[2:].strip()]
        elif stripped.startswith("#"):
            block.append(stripped[1:].strip())
        else:
            if block:
                comment, block = " ".join(block), []
            name, default, kind, token = stripped.split("|")
            pcds.append((name.split(".")[1], default, kind, int(token, 0), comment))
    return pcds


# ---- boardsim ------------------------------------------------------------------------------------

class Boardsim:
    def __init__(self, path, work):
        self.path, self.work = path, work
        self.board = json.loads(subprocess.run([path, "--print-default-board"], check=True,
                                               capture_output=True, text=True).stdout)

    def run(self, image, board=None, name="default"):
        command = [self.path, "--json", "--no-symbols"]
        if board is not None:
            path = os.path.join(self.work, name + ".json")
            with open(path, "w") as f:
                json.dump(board, f)
            command += ["--board", path]
        result = subprocess.run(command + [image], capture_output=True, text=True)
        if not result.stdout.strip():
            fail("boardsim gave no report for %s: %s" % (name, result.stderr.strip()))
        return json.loads(result.stdout)

    def without(self, protocols):
        board = json.loads(json.dumps(self.board))
        board["protocols"] = [p for p in board["protocols"] if p not in protocols]
        board["sequence"] = [s for s in board["sequence"] if s.get("protocol") not in protocols]
        return board


def pcd_uses(report):
    """token -> {"type": ..., "read": bool, "written": bool} from the report's PCD service calls."""
    uses = {}
    for call in report["services"]:
        m = re.fullmatch(r"Pcd\.(Get|Set)(8|16|32|64|Bool)", call["service"])
        if not m:
            continue
        use = uses.setdefault(call["args"][0], {"type": WIDTH_TYPES[m.group(2)], "read": False, "written": False})
        use["read" if m.group(1) == "Get" else "written"] = True
    return uses


def slot_steps(report):
    """The step of each S3 Save State Write, in order."""
    return [c["step"] for c in report["services"] if c["service"] == "S3SaveState.Write"]


def pci_place(address):
    """A boot-script PCI address (bus << 24 | device << 16 | function << 8 | register)."""
    return "bus %d, device %d, function %d, register 0x%02X" % (
        (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF)


def ecam_place(ecam_base, address):
    offset = address - ecam_base
    return "bus %d, device %d, function %d, register 0x%02X" % (
        offset >> 20, (offset >> 15) & 0x1F, (offset >> 12) & 7, offset & 0xFFF)


# ---- Blocks ----------------------------------------------------------------------------------------

def block_pcd_table(pcds, uses):
    rows = []
    for name, default, kind, token, comment in sorted(pcds, key=lambda p: p[3]):
        use = uses.get(token, {})
        how = "read and written" if use.get("read") and use.get("written") else "read" if use.get("read") else "written"
        rows.append("      %-4d %-8s %-28s %s" % (token, kind, name, how))
    return "\n".join(rows)


def block_dsc(pcds, token_space):
    return "\n".join("      %s.%s|%s" % (token_space, name, default) for name, default, _, _, _ in pcds)


def block_inf_pcds(pcds, uses, token_space):
    lines = []
    for name, _, _, token, _ in pcds:
        use = uses.get(token, {})
        usage = "CONSUMES" if use.get("read") and not use.get("written") else "PRODUCES"
        if use.get("read") and use.get("written"):
            usage = "CONSUMES ## PRODUCES"
        lines.append("  %s.%s  ## %s" % (token_space, name, usage))
    return "\n".join(lines)


def block_stop_codes(stop_defines):
    rows = []
    for name, (value, cause) in sorted(stop_defines.items(), key=lambda kv: number(kv[1][0])):
        if cause is None:
            fail("stop code %s has no comment above it to say its cause" % name)
        rows.append(wrapped("0x%05X  %s" % (number(value), cause), "      ").replace("\n        ", "\n               "))
    return "\n".join(rows)


def block_registers(report, ecam_base):
    script = report["boot_script"]
    steps = slot_steps(report)
    if len(steps) != len(script):
        fail("%d boot-script entries but %d S3 Save State writes" % (len(script), len(steps)))
    lines = []
    for step, entry in zip(steps, script):
        kind = entry["name"]
        if kind == "MEM_READ_WRITE":
            what = "memory 0x%08X (%d-bit): AND 0x%08X, OR 0x%08X" % (entry["address"], entry["width"], entry["mask"],
                                                                      entry["data"])
        elif kind == "IO_WRITE":
            what = "I/O port 0x%02X (%d-bit) <- 0x%02X" % (entry["address"], entry["width"], entry["value"])
        elif kind == "PCI_CONFIG_WRITE":
            what = "PCI %s (%d-bit) <- the value it read" % (pci_place(entry["address"]), entry["width"])
        elif kind == "MEM_WRITE":
            what = "PCI %s (%d-bit), through the window" % (ecam_place(ecam_base, entry["address"]), entry["width"])
        else:
            what = "%s at 0x%X" % (kind, entry["address"])
        lines.append("      %-7s %s" % (step, what))
    return "\n".join(lines)


def block_not_restored(report, ecam_base):
    recorded = {e["address"] for e in report["boot_script"] if e["name"] == "MEM_WRITE"}
    live = []
    for access in report["pci"]["ecam_accesses"]:
        place = "PCI %s (%d-bit)" % (ecam_place(ecam_base, access["address"]), access["width"])
        if access["write"] and access["address"] not in recorded and place not in live:
            live.append(place)
    return "\n".join("      " + p for p in live)


def block_protocols(sim, image, full):
    lines = []
    for board_name, title in RUNTIME_PROTOCOLS:
        # A name the board does not hold would describe the full board as the one without it.
        if board_name not in sim.board["protocols"] and not any(
                s.get("protocol") == board_name for s in sim.board["sequence"]):
            fail("the default board installs no protocol %r" % board_name)
        missing = [board_name]
        if board_name == "status_code":
            # It is used only on slot 3's way to its halt: show it where it is used.
            missing.append("pci_root_bridge_io")
        report = sim.run(image, sim.without(missing), "without-" + "-".join(missing))
        lines.append("    - without %s%s:" % (title, " (and without PCI Root Bridge I/O)" if len(missing) > 1 else ""))
        lines.append(wrapped(effect(report, full), "        "))
    return "\n".join(lines)


def effect(report, full):
    parts = []
    outcome = report["outcome"]
    last_step = report["services"][-1]["step"] if report["services"] else "entry"
    codes = ", ".join("0x%08X" % c["value"] for c in report["status_codes"])
    if outcome["result"] == "fatal-stop":
        stop = report["fatal_stops"][-1]
        parts.append("the machine stops with 0x%X at %s" % (stop["code"], last_step))
    elif outcome["result"] == "halted":
        parts.append("the machine halts in %s%s" % (last_step, ", after progress code " + codes if codes else
                                                     ", reporting no status code"))
    elif outcome["result"] != "completed":
        parts.append("the run ends: %s" % outcome.get("reason", outcome["result"]))
    if parts:
        return "; ".join(parts)
    recorded = sum(1 for e in report["boot_script"] if e.get("recorded"))
    full_recorded = sum(1 for e in full["boot_script"] if e.get("recorded"))
    if recorded != full_recorded:
        parts.append("%d of the %d boot-script entries are recorded" % (recorded, full_recorded))
    if report["s3_library"].get("locked") != full["s3_library"].get("locked"):
        parts.append("the shared block is never marked Locked")
    if not report["smm_messages"] and full["smm_messages"] and outcome["result"] == "completed":
        parts.append("no message reaches SMM")
    return "; ".join(parts) if parts else "no difference on the default board"


def block_com1(report):
    text = report["debug_output"].get("uart_0x3F8", "")
    lines = []
    for line in text.split("\n")[:-1]:
        lines.append("      " + line.replace("\r", "\\r") + "\\n")
    return "\n".join(lines)


def block_save_table(header_defines):
    signature = number(header_defines["QEL_S3_SAVE_TABLE_SIGNATURE"][0])
    return ("      offset 0x00  UINT32 Signature       0x%08X (\"%s\")\n"
            "      offset 0x20  UINT64 BoundaryOffset  from the table's start: a UINT32 that reads 0x%08X\n"
            "      offset 0x28  UINT64 EndOffset       from the table's start: where the driver writes the\n"
            "                                          UINT16 terminator 0x%04X"
            % (signature, signature.to_bytes(4, "little").decode("ascii"),
               number(header_defines["QEL_S3_SAVE_TABLE_BOUNDARY_MARKER"][0]),
               number(re.sub(r"^\(\(UINT16\)(.*)\)$", r"\1", header_defines["QEL_S3_SAVE_TABLE_TERMINATOR"][0]))))


# ---- Main ------------------------------------------------------------------------------------------

def fill(template, values, out):
    def replace(m):
        if m.group(1) not in values:
            fail("%s: nothing for @%s@" % (out, m.group(1)))
        return values[m.group(1)]

    text = PLACEHOLDER.sub(replace, read(template))
    with open(out + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(out + ".tmp", out)
    return text


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--boardsim", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--printing-image", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--interface", nargs="+", required=True)
    parser.add_argument("--define", action="append", default=[])
    for name in ("dec", "inf", "notes"):
        parser.add_argument("--" + name, nargs=2, metavar=("IN", "OUT"), required=True)
    args = parser.parse_args(argv)

    values = dict(d.split("=", 1) for d in args.define)
    header = defines([args.header])
    interface = defines(args.interface)
    guids = guid_macros(args.header)
    values.update(guids)

    dec_text = fill(args.dec[0], values, args.dec[1])
    pcds = dec_pcds(dec_text)
    token_space = "gPlatformConfigDxeTokenSpaceGuid"

    with tempfile.TemporaryDirectory() as work:
        sim = Boardsim(args.boardsim, work)
        full = sim.run(args.image)
        # The built-in subsystem-ID list: every device slot 4 may program.
        built_in = json.loads(json.dumps(sim.board))
        built_in.pop("subsystem_ids", None)
        registers = sim.run(args.image, built_in, "built-in-list")
        printing = sim.run(args.printing_image)
        uses = pcd_uses(full)
        ecam_base = number(interface["ECAM_BASE"][0])
        stops = {n: v for n, v in interface.items() if "STOP" in n and re.fullmatch(r"0x[0-9A-Fa-f]+u?", v[0])}
        values.update({
            "PCD_TABLE": block_pcd_table(pcds, uses),
            "DSC_PCDS": block_dsc(pcds, token_space),
            "INF_PCDS": block_inf_pcds(pcds, uses, token_space),
            "MSR": "0x%X" % number(interface["QEL_S3_REQUIRED_MSR"][0]),
            "MSR_ON_BOARD": "0x%X" % number(str(sim.board["msrs"][interface["QEL_S3_REQUIRED_MSR"][0].rstrip("uU")])),
            "MSR_STOP": "0x%X" % number(interface["QEL_S3_STOP_MSR"][0]),
            "SETUP_NAME": header["PLATFORM_SETUP_VARIABLE_NAME"][0].lstrip("L"),
            "SETUP_GUID": guid_text(guids["PLATFORM_SETUP_VARIABLE_GUID"]),
            "SETUP_SIZE": str(number(header["PLATFORM_SETUP_VARIABLE_SIZE"][0])),
            "ECAM_BASE": "0x%08X" % ecam_base,
            "REGISTERS": block_registers(registers, ecam_base),
            "NOT_RESTORED": block_not_restored(registers, ecam_base),
            "STOP_CODES": block_stop_codes(stops),
            "PROTOCOLS": block_protocols(sim, args.image, full),
            "SAVE_TABLE": block_save_table(header),
            "COM1_TEXT": block_com1(printing),
            "PROGRESS_CODE": "0x%08X" % number(interface["PLATFORM_HALT_PROGRESS_CODE"][0]),
        })
    values["SETUP_SIZE_PLUS_ONE"] = str(int(values["SETUP_SIZE"]) + 1)
    fill(args.inf[0], values, args.inf[1])
    fill(args.notes[0], values, args.notes[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
