#!/usr/bin/env python3
"""Keeps README.md and docs/ true to the build: each check holds a part of them against what
the built tools print or do, or what the code holds.

  examples      every fenced block after a line "<!-- checked output -->" (or
                "<!-- checked output: COMMAND -->") is what its command prints on stdout, run
                with bash in the source tree: the block's leading "$ " line (with "\\"
                continuation lines), or the mark's COMMAND (then the lines a reader types, "$ "
                and "(gdb) ", are not compared). The block is an excerpt: its lines must appear
                in the output in order and in a row; a line "..." stands for any number of lines,
                "..." within a line for any text, PORT for a port number and /path/to/tree for
                the source tree's path.
  pcd_tokens    the token table of docs/integration.md against the PCD calls the release image
                makes on the default board: the same tokens, each with the width it is read or
                written with, and whether it is read, written or both. (The integration note's
                table is written from the same calls, and kit.pcds_match_the_binary holds it.)
  exit_statuses docs/board.md's exit-status table against the ExitStatus enum, and a run that
                ends each way against its row.
  sizes         docs/measurements.md's table of the images' sizes against the images and their
                budgets.
  limits        the limits table of docs/board.md, and the limits its text names, against the
                limit constants of the code.
  paths         every path of the source tree that README/docs name (a whole backtick span, or a
                word of a fenced block) exists, and every link between them leads to its page
                and heading.
  quick_start   the README's Quick start opens with a block of exactly ./run-board.sh and
                ./run-tests.sh, one a line, and both are executable.
  self_test     the example matcher on a table of cases.
"""
import argparse
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

MARK = re.compile(r'^<!-- checked output(?:: (.*))? -->$')


# --- example outputs -------------------------------------------------------------------------

# What an example may write in place of what varies from run to run or clone to clone.
MASKS = {'...': '.*', 'PORT': '[0-9]+', '/path/to/tree': None}  # None: the source tree's path


def LineMatches(Expected, Actual, Tree=''):
    Pieces = re.split('(' + '|'.join(re.escape(M) for M in MASKS) + ')', Expected)
    Pattern = ''.join(re.escape(Tree) if MASKS.get(P, 0) is None else MASKS.get(P) or re.escape(P)
                      for P in Pieces)
    return re.fullmatch(Pattern, Actual) is not None


def ExcerptMatches(Expected, Actual, Tree=''):
    """Whether the lines Expected appear in Actual in order and in a row ("..." lines skip)."""
    Memo = {}

    def From(I, J):
        if I == len(Expected):
            return True
        if (I, J) in Memo:
            return Memo[(I, J)]
        if Expected[I] == '...':
            Result = any(From(I + 1, K) for K in range(J, len(Actual) + 1))
        else:
            Result = J < len(Actual) and LineMatches(Expected[I], Actual[J], Tree) and From(I + 1, J + 1)
        Memo[(I, J)] = Result
        return Result

    return any(From(0, J) for J in range(len(Actual) + 1))


def Blocks(Path):
    """(line number, command, expected lines) of each checked block of the file at Path."""
    Lines = open(Path, encoding='utf-8').read().split('\n')
    Found = []
    for N, Line in enumerate(Lines):
        M = MARK.match(Line.strip())
        if not M:
            continue
        Start = N + 1
        if Start >= len(Lines) or not Lines[Start].strip().startswith('```'):
            raise SystemExit(f'{Path}:{N + 1}: a checked-output mark must stand right before a fenced block')
        Indent = Lines[Start][:len(Lines[Start]) - len(Lines[Start].lstrip())]
        Body = []
        for Inner in Lines[Start + 1:]:
            if Inner.strip().startswith('```'):
                break
            Body.append(Inner[len(Indent):] if Inner.startswith(Indent) else Inner)
        Command = M.group(1)
        if Command is not None:  # what a reader types ("$ ", "(gdb) ") is not compared
            Kept, Continued = [], False
            for L in Body:
                Typed = Continued or L.startswith(('$ ', '(gdb) '))
                Continued = Typed and L.endswith('\\')
                if not Typed:
                    Kept.append(L)
            Body = Kept
        else:
            if not Body or not Body[0].startswith('$ '):
                raise SystemExit(f'{Path}:{N + 1}: the block shows no "$ " command and the mark names none')
            Parts = [Body.pop(0)[2:]]
            while Parts[-1].endswith('\\') and Body:
                Parts.append(Body.pop(0))
            Command = '\n'.join(Parts)
        Found.append((N + 1, Command, Body))
    return Found


def Docs(Source):
    return [os.path.join(Source, 'README.md')] + sorted(glob.glob(os.path.join(Source, 'docs', '*.md')))


def CheckExamples(Source, Build):
    Failures = 0
    for Doc in Docs(Source):
        for Line, Command, Expected in Blocks(Doc):
            # The examples name the release build's folder, or the test command's (build/sanitize)
            # for what only the tests build; each is run on this build's programs and files, and
            # this build's folder reads back as the release build's in the output.
            Folder = os.path.relpath(Build, Source) + '/'
            Run = re.sub(r'build/(?:release|sanitize)/', lambda _: Folder, Command)
            Result = subprocess.run(['bash', '-c', Run], cwd=Source, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, errors='replace')
            Output = Result.stdout.replace(Folder, 'build/release/')
            Actual = Output.rstrip('\n').split('\n')
            if not ExcerptMatches(Expected, Actual, Source):
                Failures += 1
                Where = os.path.relpath(Doc, Source)
                Agrees = max(K for K in range(len(Expected) + 1) if ExcerptMatches(Expected[:K], Actual, Source))
                print(f'{Where}:{Line}: the example is not what `{Command}` prints now; '
                      f'from its line {Agrees + 1} on: {Expected[Agrees]!r}')
                print('  the example:\n' + ''.join(f'    {L}\n' for L in Expected))
                print(f'  the output (exit status {Result.returncode}):\n' +
                      ''.join(f'    {L}\n' for L in Actual[:80]) + Result.stderr[-2000:])
    return Failures == 0


# --- tables in Markdown ----------------------------------------------------------------------

def TableAfter(Path, Heading):
    """The rows (lists of cells) of the first table after the heading line Heading."""
    Lines = open(Path, encoding='utf-8').read().split('\n')
    At = Lines.index(Heading)
    Rows = []
    for Line in Lines[At + 1:]:
        S = Line.strip()
        if S.startswith('#'):
            break
        if S.startswith('|'):
            Rows.append([C.strip() for C in S.strip('|').split(' | ')])
        elif Rows:
            break
    if len(Rows) < 3:
        raise SystemExit(f'{Path}: no table after "{Heading}"')
    return Rows[2:]  # past the header and its rule


def Tokens(Text):
    """Token numbers of a list such as "225, 728, 755 to 766" or "755-766 771"."""
    Out = set()
    for First, Last in re.findall(r'(\d+)(?:\s*(?:to|-)\s*(\d+))?', Text):
        Out.update(range(int(First), int(Last or First) + 1))
    return Out


# --- PCD tokens ------------------------------------------------------------------------------

WIDTH = {'8': 'UINT8', '16': 'UINT16', '32': 'UINT32', '64': 'UINT64', 'Bool': 'BOOLEAN'}


def PcdUse(Boardsim, Image):
    """Token -> (size, {'read', 'written'}) from the image's PCD calls on the default board."""
    Report = json.loads(subprocess.run([Boardsim, Image, '--json'], stdout=subprocess.PIPE,
                                       check=True, text=True).stdout)
    Use = {}
    for Call in Report['services']:
        M = re.fullmatch(r'Pcd\.(Get|Set)(8|16|32|64|Bool)', Call['service'])
        if not M:
            continue
        Token = Call['args'][0]
        Size, Access = Use.setdefault(Token, (WIDTH[M.group(2)], set()))
        if Size != WIDTH[M.group(2)]:
            raise SystemExit(f'token {Token} is used as {Size} and as {WIDTH[M.group(2)]}')
        Access.add('read' if M.group(1) == 'Get' else 'written')
    return Use


def CheckPcdTokens(Source, Boardsim, Image):
    Use = PcdUse(Boardsim, Image)
    Stated = {}  # token -> (size, {'read', 'written'}) as the table gives it
    for Row in TableAfter(os.path.join(Source, 'docs', 'integration.md'), '### PCD tokens'):
        Access = {W for W in ('read', 'written') if re.match(rf'(read and )?{W}\b', Row[2])}
        for Token in Tokens(Row[0]):
            Stated[Token] = (Row[1], Access)
    Ok = True
    for Token in sorted(set(Stated) | set(Use)):
        Said, Done = Stated.get(Token), Use.get(Token)
        if Said == Done:
            continue
        Ok = False
        if Said is None:
            print(f'docs/integration.md: token {Token} ({Done[0]}, {" and ".join(sorted(Done[1]))}) is not listed')
        elif Done is None:
            print(f'docs/integration.md: token {Token} is listed but the driver never reads or writes it')
        else:
            print(f'docs/integration.md: token {Token} is listed as {Said[0]} {sorted(Said[1])}, '
                  f'the driver uses it as {Done[0]} {sorted(Done[1])}')
    return Ok


# --- exit statuses ---------------------------------------------------------------------------

def FindSource(Source, Name):
    Found = glob.glob(os.path.join(Source, 'tools', '**', Name), recursive=True)
    if len(Found) != 1:
        raise SystemExit(f'{Name}: {len(Found)} files of that name under tools/')
    return Found[0]


def CheckExitStatuses(Source, Boardsim, Image, Planted, PlantedHost):
    Enum = open(FindSource(Source, 'ExitStatus.h'), encoding='utf-8').read()
    Values = {int(V) for V in re.findall(r'\bkExit\w+\s*=\s*(\d+)', Enum)}
    Doc = os.path.join(Source, 'docs', 'board.md')
    Rows = {int(R[0]): R[1] for R in TableAfter(Doc, '## Exit status')}
    Ok = True
    if set(Rows) != Values:
        print(f'docs/board.md: the exit-status table lists {sorted(Rows)}, ExitStatus has {sorted(Values)}')
        Ok = False
    with tempfile.TemporaryDirectory() as Tmp:
        def Board(Name, Text):
            Path = os.path.join(Tmp, Name)
            with open(Path, 'w') as F:
                F.write(Text)
            return Path
        # Slot 4 reads the subsystem-ID list at the address in PCD 27.
        Slot4ListAt = '{"pcds": {"27": "%s"}, "sequence": [{"action": "call_slot", "slot": 4}]}'
        # (what the row says, a run that ends so)
        Cases = [
            ('the run ended', [Boardsim, Image]),
            ('bad input', [Boardsim, Image, '--board', os.path.join(Tmp, 'missing.json')]),
            ('an emulation fault', [Boardsim, Image, '--board', Board('unmapped.json', Slot4ListAt % '0xF0000000')]),
            ('a budget ran out', [Boardsim, Image, '--board', Board('budget.json', '{"instruction_budget": 1}')]),
            ('the memory checker found something',
             [Boardsim, Image, '--board', Board('outside.json', Slot4ListAt % '0x43000000')]),
            ('`--differential` only', [Boardsim, Planted[0], '--map', Planted[1], '--differential',
                                       '--host-build', PlantedHost, '--board',
                                       os.path.join(Source, 'tests', 'differential', 'pci-read-fails.json')]),
        ]
        for Words, Command in Cases:
            Status = subprocess.run(Command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
            Row = Rows.get(Status, '')
            if not Row.startswith(Words):
                print(f'docs/board.md: a run that ends with "{Words}" exits {Status}, whose row says: {Row[:70]}')
                Ok = False
    return Ok


# --- limits ----------------------------------------------------------------------------------

SOURCES = {}


def Constant(Source, Name):
    if not SOURCES:
        for Folder in ('tools', 'VirtualPlatform', 'tests/fuzz'):
            for Ext in ('h', 'cpp'):
                for Path in glob.glob(os.path.join(Source, Folder, '**', '*.' + Ext), recursive=True):
                    SOURCES[Path] = open(Path, encoding='utf-8').read()
    for Path in sorted(SOURCES):
        M = re.search(rf'\b{Name}\s*=\s*([^;,]+)[;,]', SOURCES[Path])
        if M:
            Expression = re.sub(r'(?<=[0-9A-Fa-f])(ull|u|ll)\b', '', M.group(1))
            return eval(Expression, {'__builtins__': {}})  # integer arithmetic only
    raise SystemExit(f'{Name}: no such constant under tools/, VirtualPlatform/ or tests/fuzz/')


def Size(Value):
    for Unit, Shift in (('MiB', 20), ('KiB', 10)):
        if Value >= 1 << Shift and Value % (1 << Shift) == 0:
            return f'{Value >> Shift} {Unit}'
    return f'{Value:,}'


def Section(Path, Heading):
    Text = open(Path, encoding='utf-8').read()
    After = Text.split('\n' + Heading + '\n', 1)[1]
    return re.split(r'\n#{1,3} ', After, 1)[0]


# (the doc, its section, the table row's first cell or None for the section's text, the constant,
# how the doc writes it)
BOARD, CHECKS = 'docs/board.md', 'docs/checks.md'
LIMITS = [
    (BOARD, '## Limits', 'image file, linker map', 'kImageFileLimit', Size),
    (BOARD, '## Limits', 'image file, linker map', 'kMapFileLimit', Size),
    (BOARD, '## Limits', 'board file', 'kBoardFileLimit', Size),
    (BOARD, '## Limits', 'board file', 'kNestingLimit', lambda V: f'nested at most {V} levels'),
    (BOARD, '## Limits', 'Setup file', 'kSetupFileLimit', lambda V: f'{Size(V - 4)} of data (raw), plus the 4-byte prefix'),
    (BOARD, '## Limits', 'image in memory', 'kImageSizeLimit', lambda V: f'SizeOfImage up to {Size(V)}'),
    (BOARD, '## Limits', 'image in memory', 'kSectionAlignmentLimit', lambda V: f'4 KiB to {V >> 20} MiB'),
    (BOARD, '## Limits', 'image in memory', 'kSectionLimit', lambda V: f'at most {V} sections'),
    (BOARD, '## Limits', 'heap buffers', 'kHeapBufferLimit', lambda V: f'{V:,}, each'),
    (BOARD, '## Limits', 'heap buffers', 'kHeapBufferDataLimit', lambda V: f'at most 0x{V:X} bytes'),
    (BOARD, '## Limits', 'heap buffers', 'kHeapBufferBytesLimit', lambda V: f'{Size(V)} together'),
    (BOARD, '## Limits', 'PCD buffers', 'kPcdBufferLimit', lambda V: f'{V}, each'),
    (BOARD, '## Limits', 'PCD buffers', 'kPcdBufferBytesLimit', lambda V: f'{Size(V)} together'),
    (BOARD, '## Limits', 'subsystem IDs, PCI functions, fault rules', 'kSubsystemIdLimit', lambda V: f'{V:,} entries;'),
    (BOARD, '## Limits', 'subsystem IDs, PCI functions, fault rules', 'kPciDeviceLimit', lambda V: f'; {V};'),
    (BOARD, '## Limits', 'subsystem IDs, PCI functions, fault rules', 'kFaultLimit', lambda V: f'; {V}'),
    (BOARD, '## Limits', 'sequence', 'kSequenceLimit', lambda V: f'{V:,} steps'),
    (BOARD, '## Limits', '`instruction_budget`', 'kInstructionBudgetLimit', lambda V: f'1 to {V:,}'),
    (BOARD, '## Limits', 'what a run keeps (`kept_bytes_budget`)', 'kKeptBytesBudgetLimit', Size),
    (BOARD, '## Limits', 'what a run keeps (`kept_bytes_budget`)', 'kRecordCost', lambda V: f'counted at {V} bytes'),
    (BOARD, '## Limits', 'what a run keeps (`kept_bytes_budget`)', 'kDebugTransferCopyLimit',
     lambda V: f'the first {Size(V)} of each debug-port transfer'),
    (BOARD, '## Limits', 'S3 resume work (`s3_resume_work_budget`)', 'kResumeWorkBudgetLimit', lambda V: f'{V:,} units'),
    (BOARD, '## Limits', 'report', 'kReportLimit', Size),
    (BOARD, '## Limits', 'linker map', 'kNameLimit', lambda V: f'symbol names of at most {V} characters'),
    (BOARD, '## Limits', 'linker map', 'kNamesShownLength', lambda V: f'first names up to {V} characters'),
    (BOARD, '## Limits', 'pool', 'kPoolReserve', lambda V: f'less than {Size(V)} of the arena'),
    (BOARD, '## Endless loops and guest memory', None, 'kSpinLimit', lambda V: f'stops after {V:,} rounds'),
    (BOARD, '## Endless loops and guest memory', None, 'kServiceCallLimit', lambda V: f'after {V:,} calls'),
    (BOARD, '## Endless loops and guest memory', None, 'kCodeStoreLimit', lambda V: f'after {V:,} stores'),
    (CHECKS, '## Memory checker', None, 'kMaxFindings', lambda V: f'keeps the first {V} findings'),
    (CHECKS, '## Fuzzing the image on the board', None, 'kInstructionBudget', lambda V: f'the instruction budget ({V:,} instructions'),
]


def CheckLimits(Source):
    Ok = True
    for Doc, Heading, What, Name, Written in LIMITS:
        Path = os.path.join(Source, Doc)
        Text = Written(Constant(Source, Name))
        if What is None:
            Where, Said = f'{Heading[3:]}', ' '.join(Section(Path, Heading).split())
        else:
            Where, Said = f'the limits row "{What}"', {R[0]: R[1] for R in TableAfter(Path, Heading)}.get(What)
        if Said is None:
            print(f'{Doc}: the limits table has no row "{What}" ({Name})')
            Ok = False
        elif Text not in Said:
            print(f'{Doc}: {Where} should say "{Text}" ({Name} is {Constant(Source, Name)})')
            Ok = False
    return Ok


# --- image sizes ---------------------------------------------------------------------------

def CheckSizes(Source, Images):
    """docs/measurements.md's size table against the images built and their budgets."""
    Rows = {re.match(r'`([^`]+)`', R[0]).group(1): R for R in TableAfter(os.path.join(Source, 'docs', 'measurements.md'), '## Image sizes')}
    Ok = True
    for Image, Budget in Images:
        Name = os.path.basename(Image)
        Row = Rows.get(Name)
        Size = os.path.getsize(Image)
        if Row is None:
            print(f'docs/measurements.md: the size table has no row for {Name}')
            Ok = False
        elif Row[1] != f'{Size} bytes' or Row[2] != Budget:
            print(f'docs/measurements.md: {Name} is {Size} bytes with a budget of {Budget}; '
                  f'the table says {Row[1]}, budget {Row[2]}')
            Ok = False
    return Ok


# --- paths -----------------------------------------------------------------------------------

TOP = r'(?:Entry|Firmware|PlatformConfig|S3EntryPoints|S3SaveLib|HeapBufferList|DebugOutput|VirtualPlatform|tests|tools|benchmarks|cmake|docs|\.ci|\.clusterfuzzlite|\.github)'
PATH = re.compile(rf'^{TOP}/[\w./-]*$')


def NamedPaths(Text):
    """The repository paths a doc names: whole backtick spans, and words of its fenced blocks."""
    Names = set()
    InBlock = False
    for Line in Text.split('\n'):
        if Line.strip().startswith('```'):
            InBlock = not InBlock
            continue
        Words = Line.split() if InBlock else re.findall(r'`([^`\n]+)`', Line)
        for Word in Words:
            Word = Word.strip('"\'(),;:')
            if PATH.match(Word):
                Names.add(Word.rstrip('.'))
    return Names


def Anchors(Path):
    """The link anchors of a Markdown file's headings, as its renderer makes them."""
    Out = set()
    InBlock = False
    for Line in open(Path, encoding='utf-8').read().split('\n'):
        if Line.strip().startswith('```'):
            InBlock = not InBlock
        elif not InBlock and re.match(r'#{1,6} ', Line):
            Out.add(re.sub(r'[^\w\- ]', '', Line.lstrip('#').strip().lower()).replace(' ', '-'))
    return Out


def CheckLinks(Source, Doc):
    """Each relative link of Doc leads to a file of the tree and, with #anchor, to its heading."""
    Ok = True
    for Target in re.findall(r'\]\(([^)\s]+)\)', open(Doc, encoding='utf-8').read()):
        if re.match(r'[a-z]+:', Target):
            continue
        File, _, Anchor = Target.partition('#')
        Path = os.path.normpath(os.path.join(os.path.dirname(Doc), File)) if File else Doc
        if not os.path.exists(Path):
            print(f'{os.path.relpath(Doc, Source)}: the link {Target} leads to no file')
            Ok = False
        elif Anchor and Anchor not in Anchors(Path):
            print(f'{os.path.relpath(Doc, Source)}: the link {Target} leads to no heading of {File or "this page"}')
            Ok = False
    return Ok


def CheckPaths(Source):
    Ok = True
    for Doc in Docs(Source):
        Ok &= CheckLinks(Source, Doc)
        for Name in sorted(NamedPaths(open(Doc, encoding='utf-8').read())):
            if os.path.exists(os.path.join(Source, Name)):
                continue
            Stem = os.path.basename(Name).split('.')[0]
            if Stem.isupper():  # a placeholder such as NEW.json
                continue
            print(f'{os.path.relpath(Doc, Source)}: names {Name}, which is not in the source tree')
            Ok = False
    return Ok


# --- the Quick start -------------------------------------------------------------------------

QUICK_START = ['./run-board.sh', './run-tests.sh']


def CheckQuickStart(Source):
    """The README's Quick start opens with the two commands, one a line, and both run."""
    Lines = open(os.path.join(Source, 'README.md'), encoding='utf-8').read().split('\n')
    Commands = None
    if '## Quick start' in Lines:
        Rest = Lines[Lines.index('## Quick start') + 1:]
        Fence = next((I for I, L in enumerate(Rest) if L.startswith(('```', '#'))), None)
        if Fence is not None and Rest[Fence].startswith('```'):
            End = next((I for I in range(Fence + 1, len(Rest)) if Rest[I].startswith('```')), len(Rest))
            Commands = Rest[Fence + 1:End]
    Ok = Commands == QUICK_START
    if not Ok:
        print(f'README.md: the first block of the Quick start is {Commands}, not {QUICK_START}')
    for Command in QUICK_START:
        if not os.access(os.path.join(Source, Command), os.X_OK):
            print(f'{Command} is not an executable file of the source tree')
            Ok = False
    return Ok


# --- self-test -------------------------------------------------------------------------------

def SelfTest():
    Output = ['Image x.efi: 20480 bytes', 'Guest stack 0x1 to 0x2', '', 'Outcome: completed; 5750 instructions', 'end']
    Cases = [  # (example, whether it matches)
        (['Outcome: completed; 5750 instructions'], True),
        (['Guest stack 0x1 to 0x2', '', 'Outcome: completed; 5750 instructions'], True),
        (['Image ...: 20480 bytes', '...', 'end'], True),
        (['Outcome: completed; ... instructions'], True),
        (['Image x.efi: 20480 bytes', '...', 'Guest stack 0x1 to 0x2'], True),
        (['Outcome: completed; 5400 instructions'], False),          # a stale figure
        (['Image x.efi: 20480 bytes', 'Outcome: completed; 5750 instructions'], False),  # a line left out
        (['end', 'Image x.efi: 20480 bytes'], False),                   # out of order
        (['Outcome: completed; 5750 instructions and more'], False),
        (['Guest stack 0x1 to 0xPORT'], True),
        (['Image /path/to/tree: 20480 bytes'], False),                  # the tree is not x.efi
    ]
    Ok = True
    for Example, Expected in Cases:
        if ExcerptMatches(Example, Output) != Expected:
            print(f'self-test: {Example} should {"" if Expected else "not "}match')
            Ok = False
    Ok &= LineMatches('source /path/to/tree/GdbUnwind.py', 'source /src/GdbUnwind.py', '/src')
    Ok &= not LineMatches('source /path/to/tree/GdbUnwind.py', 'source /elsewhere/GdbUnwind.py', '/src')
    assert Tokens('225, 728, 755 to 757') == {225, 728, 755, 756, 757}
    assert Tokens('809 227 755-757') == {809, 227, 755, 756, 757}
    return Ok


def main():
    P = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    P.add_argument('check', choices=['examples', 'pcd_tokens', 'exit_statuses', 'limits', 'sizes', 'paths', 'quick_start',
                                      'self_test'])
    P.add_argument('--source', default=os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    P.add_argument('--build', help='the release build folder')
    P.add_argument('--boardsim')
    P.add_argument('--image', help='the release image')
    P.add_argument('--planted', nargs=2, metavar=('IMAGE', 'MAP'), help="the differential's planted image")
    P.add_argument('--planted-host', help="the differential's planted host build")
    P.add_argument('--sized', nargs=2, action='append', metavar=('IMAGE', 'BUDGET'), help='an image and its budget')
    A = P.parse_args()
    if A.check == 'examples':
        Ok = CheckExamples(A.source, A.build)
    elif A.check == 'pcd_tokens':
        Ok = CheckPcdTokens(A.source, A.boardsim, A.image)
    elif A.check == 'exit_statuses':
        Ok = CheckExitStatuses(A.source, A.boardsim, A.image, A.planted, A.planted_host)
    elif A.check == 'limits':
        Ok = CheckLimits(A.source)
    elif A.check == 'quick_start':
        Ok = CheckQuickStart(A.source)
    elif A.check == 'paths':
        Ok = CheckPaths(A.source)
    elif A.check == 'sizes':
        Ok = CheckSizes(A.source, A.sized)
    else:
        Ok = SelfTest()
    sys.exit(0 if Ok else 1)


if __name__ == '__main__':
    main()
