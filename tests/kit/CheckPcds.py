#!/usr/bin/env python3
"""Holds the kit's PCD declarations against the PCDs the binary uses: boardsim runs the release
image on the default board (every slot, ready-to-lock, ready-to-boot), and every token of its PCD
calls, with the width of the call and whether it is read or written, must be

- declared in the DEC's [PcdsDynamic] once, with that token number and type, default 0;
- in the INF's [Pcd] section under the same name, CONSUMES when only read, PRODUCES when written;
- in the integration note's PCD table (token, type, name, read / written / read and written) and
  its DSC lines;

and nothing else may be declared. --self-test plants faults in the kit's texts and fails unless
each is reported.

usage: CheckPcds.py BOARDSIM IMAGE DEC INF NOTES
       CheckPcds.py --self-test BOARDSIM IMAGE DEC INF NOTES
"""
import json
import re
import subprocess
import sys

TYPES = {"8": "UINT8", "16": "UINT16", "32": "UINT32", "64": "UINT64", "Bool": "BOOLEAN"}
TOKEN_SPACE = "gPlatformConfigDxeTokenSpaceGuid"


def binary_pcds(boardsim, image):
    report = json.loads(subprocess.run([boardsim, "--json", "--no-symbols", image], capture_output=True,
                                       text=True).stdout)
    uses = {}
    for call in report["services"]:
        m = re.fullmatch(r"Pcd\.(Get|Set)(8|16|32|64|Bool)", call["service"])
        if m:
            use = uses.setdefault(call["args"][0], {"types": set(), "read": False, "written": False})
            use["types"].add(TYPES[m.group(2)])
            use["read" if m.group(1) == "Get" else "written"] = True
    return uses


def section(text, name):
    """The lines of [name], comments and blanks dropped."""
    lines, inside = [], False
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("["):
            inside = stripped == "[%s]" % name
            continue
        code = stripped.split("#", 1)[0].strip()
        if inside and code:
            lines.append((code, stripped))
    return lines


def check(uses, dec, inf, notes):
    problems = []
    declared = {}
    for code, _ in section(dec, "PcdsDynamic"):
        parts = code.split("|")
        if len(parts) != 4 or not parts[0].startswith(TOKEN_SPACE + "."):
            problems.append("DEC: not a dynamic PCD of the token space: %s" % code)
            continue
        name, default, kind, token = parts[0].split(".", 1)[1], parts[1], parts[2], int(parts[3], 0)
        if token in declared:
            problems.append("DEC: token %d declared twice" % token)
        if name in (d[0] for d in declared.values()):
            problems.append("DEC: %s declared twice" % name)
        declared[token] = (name, kind, default)
        if default not in ("0x0", "0", "FALSE"):
            problems.append("DEC: %s defaults to %s, not 0" % (name, default))
    for token in sorted(set(uses) - set(declared)):
        problems.append("DEC: token %d, which the binary uses, is not declared" % token)
    for token in sorted(set(declared) - set(uses)):
        problems.append("DEC: token %d (%s) is declared but the binary does not use it" % (token, declared[token][0]))
    for token in sorted(set(uses) & set(declared)):
        if uses[token]["types"] != {declared[token][1]}:
            problems.append("DEC: token %d is %s, the binary uses it as %s" % (
                token, declared[token][1], "/".join(sorted(uses[token]["types"]))))

    def usage(token):
        use = uses[token]
        return {"CONSUMES"} if not use["written"] else {"CONSUMES", "PRODUCES"} if use["read"] else {"PRODUCES"}

    by_name = {name: token for token, (name, _, _) in declared.items()}
    listed = {}
    for code, full in section(inf, "Pcd"):
        name = code.split(".", 1)[1] if code.startswith(TOKEN_SPACE + ".") else code
        listed[name] = set(re.findall(r"\b(CONSUMES|PRODUCES)\b", full))
    if set(listed) != set(by_name):
        problems.append("INF [Pcd]: %s, the DEC declares %s" % (sorted(set(listed) - set(by_name)) or "nothing more",
                                                               sorted(set(by_name) - set(listed)) or "nothing more"))
    for name, marks in sorted(listed.items()):
        if name in by_name and by_name[name] in uses and marks != usage(by_name[name]):
            problems.append("INF [Pcd]: %s marked %s, the binary %s it" % (
                name, "/".join(sorted(marks)), "/".join(sorted(usage(by_name[name])))))

    rows = {}
    for m in re.finditer(r"^\s+(\d+)\s+(UINT8|UINT16|UINT32|UINT64|BOOLEAN)\s+(Pcd\w+)\s+(read and written|read|written)\s*$",
                         notes, re.M):
        rows[int(m.group(1))] = (m.group(2), m.group(3), m.group(4))
    for token in sorted(set(uses) | set(rows)):
        if token not in rows:
            problems.append("notes: token %d is missing from the PCD table" % token)
            continue
        if token not in uses:
            problems.append("notes: token %d is in the PCD table but the binary does not use it" % token)
            continue
        use = uses[token]
        how = "read and written" if use["read"] and use["written"] else "read" if use["read"] else "written"
        expected = ("/".join(sorted(use["types"])), declared.get(token, ("?",))[0], how)
        if rows[token] != expected:
            problems.append("notes: token %d reads %s, expected %s" % (token, " ".join(rows[token]), " ".join(expected)))
    dsc = set(re.findall(r"^\s+%s\.(\w+)\|" % TOKEN_SPACE, notes, re.M))
    if dsc != set(by_name):
        problems.append("notes: the DSC lines name %s, the DEC %s" % (sorted(dsc - set(by_name)) or "nothing more",
                                                                     sorted(set(by_name) - dsc) or "nothing more"))
    return problems


# Planted faults: (what, text to change, change) on the DEC, the INF or the notes.
PLANTED = [
    ("a token the binary uses left out of the DEC", "dec", lambda t: re.sub(r"^.*\|716\n", "", t, flags=re.M)),
    ("a wrong type in the DEC", "dec", lambda t: t.replace("|UINT32|27", "|UINT64|27")),
    ("a token the binary does not use", "dec", lambda t: t + "  %s.PcdUnused|0x0|UINT8|999\n" % TOKEN_SPACE),
    ("a PCD left out of the INF", "inf", lambda t: re.sub(r"^.*PcdQelS3SmmCommBuffer.*\n", "", t, flags=re.M)),
    ("a read token marked PRODUCES in the INF", "inf",
     lambda t: re.sub(r"(PcdSubsystemIdListAddress\s+## )CONSUMES", r"\1PRODUCES", t)),
    ("a wrong token in the notes' table", "notes", lambda t: re.sub(r"^(\s+)716(\s)", r"\g<1>717\2", t, flags=re.M)),
    ("a DSC line left out of the notes", "notes",
     lambda t: re.sub(r"^\s+%s\.PcdSetupMirrored\|.*\n" % TOKEN_SPACE, "", t, flags=re.M)),
]


def main(argv):
    self_test = argv[:1] == ["--self-test"]
    if self_test:
        argv = argv[1:]
    if len(argv) != 5:
        sys.exit(__doc__)
    boardsim, image, paths = argv[0], argv[1], dict(zip(("dec", "inf", "notes"), argv[2:]))
    texts = {k: open(p, encoding="utf-8").read() for k, p in paths.items()}
    uses = binary_pcds(boardsim, image)
    if not uses:
        print("boardsim saw no PCD call")
        return 1
    problems = check(uses, texts["dec"], texts["inf"], texts["notes"])
    if self_test:
        if problems:
            print("the kit's texts fail before any fault is planted:\n- " + "\n- ".join(problems))
            return 1
        missed = []
        for what, which, change in PLANTED:
            planted = dict(texts)
            planted[which] = change(texts[which])
            if planted[which] == texts[which] or not check(uses, planted["dec"], planted["inf"], planted["notes"]):
                missed.append(what)
        if missed:
            print("planted faults not reported:\n- " + "\n- ".join(missed))
            return 1
        print("each of %d planted faults is reported" % len(PLANTED))
        return 0
    if problems:
        print("the kit's PCD declarations do not match the binary:\n- " + "\n- ".join(problems))
        return 1
    print("DEC, INF [Pcd] and the notes' tables declare the %d tokens the binary uses, as it uses them" % len(uses))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
