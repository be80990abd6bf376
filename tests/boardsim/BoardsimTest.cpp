// End-to-end: the shipped image under boardsim, checked through its JSON report and exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BoardsimRun.h"

namespace {

using namespace boardsim_test;
using nlohmann::json;

// ---- the image file itself ------------------------------------------------------------------

uint32_t U32(const std::string &B, size_t O) {
  // memcpy reads the field at any offset, aligned or not, in the host's byte order, which has to
  // be little-endian as PE headers are. Nothing checks the range: the caller makes sure that O + 4
  // lies within B.
  uint32_t V;
  std::memcpy(&V, B.data() + O, 4);
  return V;
}

// The image with the bytes at its entry point replaced.
std::string PatchedEntry(const std::string &Name, const std::vector<uint8_t> &Code) {
  // Works on a copy of the file's bytes: finds the section that holds the entry point, turns the
  // entry's address into a file offset and overwrites the code there. The headers stay as they
  // are, so boardsim loads the result like the shipped image and the linker map still gives the
  // entry its name.
  std::string B = ReadAll(BOARDSIM_IMAGE);
  // The dword at 0x3C of the MZ header gives the file offset of the PE signature; the offsets
  // below count from there.
  uint32_t Pe = U32(B, 0x3C);
  uint16_t Sections;
  std::memcpy(&Sections, B.data() + Pe + 6, 2);
  uint16_t OptSize;
  std::memcpy(&OptSize, B.data() + Pe + 20, 2);
  // The optional header follows the 4-byte signature and the 20-byte file header, hence 24; the
  // entry point's address lies 16 bytes into it. It is relative to the image base, not a file
  // offset.
  uint32_t Entry = U32(B, Pe + 24 + 16);
  for (uint16_t i = 0; i < Sections; i++) {
    // Section headers are 40 bytes each and start right after the optional header, whose size is
    // read from the file header and not assumed.
    size_t S = Pe + 24 + OptSize + 40 * i;
    // Size is the section's size in the file, not in memory, so a match means that the entry has
    // bytes in the file to replace.
    uint32_t Va = U32(B, S + 12), Size = U32(B, S + 16), Raw = U32(B, S + 20);
    // An entry at 0x1234 in a section at 0x1000 whose bytes start at 0x400 in the file is patched
    // at 0x400 + 0x234 = 0x634. The test looks at the entry's first byte only, so Code has to be
    // short enough to end inside the section.
    if (Entry >= Va && Entry < Va + Size) std::memcpy(B.data() + Raw + (Entry - Va), Code.data(), Code.size());
  }
  // Case names with spaces work as file names because Boardsim quotes each argument. A second call
  // with the same name replaces the earlier file, so use the returned path before patching under
  // that name again.
  std::string Path = Temp(Name + ".efi");
  WriteAll(Path, B);
  return Path;
}

// ---- bad input ----------------------------------------------------------------------------

TEST(BoardsimInput, BadInputGivesOneLineNamingTheProblem) {
  std::string Image = ReadAll(BOARDSIM_IMAGE);
  std::string Truncated = Temp("truncated.efi");
  // 552 bytes keep the MZ signature at the start, so the refusal has to come from the missing rest
  // and not from the signature check.
  WriteAll(Truncated, Image.substr(0, 0x200 + 40));
  std::string NotPe = Temp("notpe.efi");
  WriteAll(NotPe, "This is a text file, not an image.\n");
  std::string Arm = Temp("arm64.efi");
  std::string ArmBytes = Image;
  uint32_t Pe = U32(ArmBytes, 0x3C);
  // The machine field is the two bytes after the PE signature, low byte first: 64 AA reads as
  // 0xAA64. The rest of the image stays valid, so only the machine check can refuse it.
  ArmBytes[Pe + 4] = (char)0x64;
  ArmBytes[Pe + 5] = (char)0xAA;
  WriteAll(Arm, ArmBytes);
  std::string Empty = Temp("empty.efi");
  // An empty file has no MZ signature either; the case below expects "truncated image", so the
  // length has to be checked before the signature.
  WriteAll(Empty, "");

  // The whole table is built before the first run, and BoardFromText writes its files while it is
  // built. Each board therefore needs a name of its own: with a shared name the later text would
  // replace the earlier one before any case ran.
  struct Case {
    const char *Name;
    std::vector<std::string> Args;
    const char *Message;
  } Cases[] = {
      {"unknown field",
       {BOARDSIM_IMAGE, "--board", BoardFromText("unknown", R"({"setup": {"bytez": {}}})")},
       "unknown field 'setup.bytez'"},
      {"wrong type",
       {BOARDSIM_IMAGE, "--board", BoardFromText("type", R"({"dr2": true})")},
       "field 'dr2' must be a number"},
      {"wrong type deep",
       {BOARDSIM_IMAGE, "--board", BoardFromText("deep", R"({"heap_buffers": [{"handle": 1, "migrate": "x"}]})")},
       "field 'heap_buffers[0].migrate' must be a number"},
      {"CR4 with bits it does not have",
       {BOARDSIM_IMAGE, "--board", BoardFromText("cr4", R"({"cr4": "0x6B6B6B6B6B6B6B6B"})")},
       "field 'cr4' sets bits that CR4 does not have (0x6B6B6B6B68000000)"},
      {"byte out of range",
       {BOARDSIM_IMAGE, "--board", BoardFromText("range", R"({"setup": {"bytes": {"681": 1}}})")},
       "field 'setup.bytes.681' lies beyond the 681 bytes"},
      {"unknown action",
       {BOARDSIM_IMAGE, "--board", BoardFromText("action", R"({"sequence": [{"action": "reboot"}]})")},
       "field 'sequence[0].action' must be"},
      {"not JSON", {BOARDSIM_IMAGE, "--board", BoardFromText("json", "{ \"setup\": ")}, "not valid JSON"},
      {"missing board file",
       {BOARDSIM_IMAGE, "--board", "/nonexistent/board.json"},
       "cannot open board file /nonexistent/board.json"},
      {"missing image", {"/nonexistent/image.efi"}, "cannot open image /nonexistent/image.efi"},
      {"missing Setup file",
       {BOARDSIM_IMAGE, "--board", BoardFromText("setupfile", R"({"setup": {"file": "nope.bin"}})")},
       "field 'setup.file' names a file that cannot be read"},
      {"truncated image", {Truncated}, "truncated image"},
      {"empty image", {Empty}, "truncated image"},
      {"not a PE image", {NotPe}, "not a PE image: no MZ signature"},
      {"image for another machine", {Arm}, "image for another machine: ARM64 (0xAA64), not x86-64"},
      {"missing map", {BOARDSIM_IMAGE, "--map", "/nonexistent/x.map"}, "cannot open linker map"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Result R = Boardsim(C.Args);
    EXPECT_EQ(R.Exit, 1);
    // A refused input leaves stdout empty, so a caller that reads the JSON report from there never
    // gets half of one.
    EXPECT_TRUE(R.Out.empty()) << R.Out.substr(0, 200);
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
    // The first newline has to be the last character. For an empty stderr both sides would be npos
    // (0 - 1 wraps) and this would hold, but the message check above already fails then.
    EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << "one line: " << R.Err;
  }
}

// ---- endless loops and faults, on images whose entry is replaced --------------------------

TEST(BoardsimEnd, EndlessLoopsAndFaultsEndTheRunWithAReport) {
  // Exit is the command's exit status: a run that halts in an endless loop ends with 0, as a
  // completed one does, a fault gives 2 and a spent budget 3. Result and Reason are looked up in
  // the report's outcome.
  struct Case {
    const char *Name;
    std::vector<uint8_t> Code;
    int Exit;
    const char *Result;
    const char *Reason;
  } Cases[] = {
      // jmp $: a loop without any effect.
      {"spin", {0xEB, 0xFE}, 0, "halted", "endless loop without any effect"},
      // rdtsc; jmp back: effects on every pass, so only the budget ends it.
      {"budget", {0x0F, 0x31, 0xEB, 0xFC}, 3, "budget", "instruction budget"},
      // mov [0x8], rax: nothing is mapped there.
      {"fault", {0x48, 0x89, 0x04, 0x25, 0x08, 0x00, 0x00, 0x00}, 2, "fault", "write to unmapped memory at 0x8"},
      // ud2
      {"invalid instruction", {0x0F, 0x0B}, 2, "fault", "Invalid instruction"},
      // mov rax, 0x40000000; jmp rax: guest code runs only from the image.
      {"jump into pool memory",
       {0x48, 0xB8, 0, 0, 0, 0x40, 0, 0, 0, 0, 0xFF, 0xE0},
       2,
       "fault",
       "instruction fetch from non-executable memory at 0x40000000"},
  };
  // One board serves all cases. Only the rdtsc loop gets as far as the limit: at two instructions
  // a pass, a million instructions are 500,000 passes. The others end by themselves long before.
  std::string Budget = BoardFromText("budget", R"({"instruction_budget": 1000000})");
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Image = PatchedEntry(C.Name, C.Code);
    json R = RunBoard(Budget, Image, BOARDSIM_MAP, C.Exit);
    EXPECT_EQ(R["outcome"]["result"], C.Result);
    EXPECT_NE(R["outcome"]["reason"].get<std::string>().find(C.Reason), std::string::npos) << R["outcome"];
    // The jump faults on the fetch at 0x40000000, outside the image, where ImageEntry cannot be
    // the routine; the other cases stop inside the patched entry.
    if (std::string(C.Name) != "jump into pool memory") EXPECT_EQ(R["outcome"]["routine"], "ImageEntry");
    EXPECT_EQ(R["entry"]["returned"], false);
  }
  // LocateProtocol with a GUID pointer outside the board's memory: the platform routine faults
  // on the host, and the run ends with one line instead of a crash.
  Result Bad = Boardsim({PatchedEntry("badguid", {0x48, 0x8B, 0x42, 0x60,              // mov rax, [rdx+0x60]
                                                  0x48, 0x83, 0xEC, 0x28,              // sub rsp, 0x28
                                                  0xB9, 0x00, 0x00, 0xFF, 0x7F,        // mov ecx, 0x7FFF0000
                                                  0x31, 0xD2,                          // xor edx, edx
                                                  0x4C, 0x8D, 0x44, 0x24, 0x20,        // lea r8, [rsp+0x20]
                                                  0xFF, 0x90, 0x40, 0x01, 0x00, 0x00,  // call [rax+0x140]
                                                  0xEB, 0xFE})});
  // Were the call to return, the code would reach its jmp to itself and end as a halted run with
  // status 0. Status 2 therefore also shows that the platform routine did not come back.
  EXPECT_EQ(Bad.Exit, 2);
  EXPECT_NE(Bad.Err.find("the platform routine SvcLocateProtocol"), std::string::npos) << Bad.Err;
  // The address is the first argument as the code loads it: mov ecx clears the upper half of rcx,
  // so the routine sees 0x7FFF0000 exactly.
  EXPECT_NE(Bad.Err.find("outside the board's memory (0x7FFF0000)"), std::string::npos) << Bad.Err;
  Result Fault =
      Boardsim({PatchedEntry("fault", {0x48, 0x89, 0x04, 0x25, 0x08, 0x00, 0x00, 0x00}), "--map", BOARDSIM_MAP});
  EXPECT_NE(Fault.Err.find("emulation fault: write to unmapped memory at 0x8"), std::string::npos) << Fault.Err;
  // The five bytes are the start of the patched store itself, so the message is checked to point
  // at the faulting instruction. The routine's name comes from the map given on the command line.
  EXPECT_NE(Fault.Err.find("in ImageEntry (bytes 48 89 04 25 08"), std::string::npos) << Fault.Err;
}

// A loop is endless only when a pass of it leaves registers and memory as they were: a long
// bounded loop runs to its end, one that changes something each pass runs to the budget. With
// and without the memory checker, whose hook also shows the loop's stores.
TEST(BoardsimEnd, ALoopIsEndlessOnlyWhenAPassChangesNothing) {
  // xor eax, eax makes the entry's status zero, which is EFI_SUCCESS. Cases that end with this
  // return are the ones expected to complete.
  const std::vector<uint8_t> kReturn = {0x31, 0xC0, 0xC3};                     // xor eax, eax; ret
  // The displacement 0xFFFF7000 is -0x9000. With the count of 0x8000 below, the buffer runs from
  // rsp - 0x9000 to rsp - 0x1000, so the loops never touch the return address that the final ret
  // needs.
  const std::vector<uint8_t> kBuffer = {0x48, 0x8D, 0xBC, 0x24, 0x00, 0x70, 0xFF, 0xFF};  // lea rdi, [rsp - 0x9000]
  const std::vector<uint8_t> kCount = {0xB9, 0x00, 0x80, 0x00, 0x00};         // mov ecx, 32 KiB
  auto Code = [](std::initializer_list<std::vector<uint8_t>> Parts) {
    std::vector<uint8_t> All;
    for (const auto &P : Parts) All.insert(All.end(), P.begin(), P.end());
    return All;
  };
  // Exit holds for both runs of a case unless CheckedExit is set. -1 means no difference, which
  // works as a marker because an exit status is never negative.
  struct Case {
    const char *Name;
    std::vector<uint8_t> Code;
    int Exit;
    const char *Result;
    const char *Reason;  // "" for a run that completes
    int CheckedExit = -1;  // with the memory checker, when it differs
  } Cases[] = {
      {"memset loop over 32 KiB",
       Code({kBuffer, kCount,
             {0xC6, 0x07, 0x00, 0x48, 0xFF, 0xC7, 0xFF, 0xC9, 0x75, 0xF6},  // 1: mov byte [rdi], 0; inc rdi; dec ecx; jnz 1b
             kReturn}),
       0, "completed", ""},
      {"delay loop of a million rounds",
       Code({{0xB9, 0x40, 0x42, 0x0F, 0x00, 0xFF, 0xC9, 0x75, 0xFC}, kReturn}),  // mov ecx, 1000000; 1: dec ecx; jnz 1b
       0, "completed", ""},
      {"rep stosb, rep lodsb and repe cmpsb over 32 KiB",
       Code({kBuffer, {0x48, 0x89, 0xFA}, kCount, {0x31, 0xC0, 0xF3, 0xAA},  // mov rdx, rdi; xor eax, eax; rep stosb
             {0x48, 0x89, 0xD6}, kCount, {0xF3, 0xAC},                       // mov rsi, rdx; rep lodsb
             {0x48, 0x89, 0xD6, 0x48, 0x89, 0xD7}, kCount, {0xF3, 0xA6},     // mov rsi, rdx; mov rdi, rdx; repe cmpsb
             kReturn}),
       0, "completed", ""},
      // Each call pushes a return address below the last, until the stack runs out (the checker
      // also finds the stores below the guest stack).
      {"endless recursion", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, 2, "fault", "write to unmapped memory at 0x3FFFFFF8", 4},
      {"a store of the value memory holds",  // lea rdi, [rsp - 16]; 1: mov byte [rdi], 0; jmp 1b
       {0x48, 0x8D, 0x7C, 0x24, 0xF0, 0xC6, 0x07, 0x00, 0xEB, 0xFB}, 0, "halted", "endless loop without any effect"},
      {"registers changed and changed back",  // 1: inc eax; dec eax; jmp 1b
       {0xFF, 0xC0, 0xFF, 0xC8, 0xEB, 0xFA}, 0, "halted", "endless loop without any effect"},
      {"a register set to what it holds", {0xB8, 0x05, 0x00, 0x00, 0x00, 0xEB, 0xF9}, 0, "halted",
       "endless loop without any effect"},  // 1: mov eax, 5; jmp 1b
      {"memory counted up", {0x48, 0x8D, 0x7C, 0x24, 0xF0, 0xFE, 0x07, 0xEB, 0xFC}, 3, "budget",
       "instruction budget"},  // lea rdi, [rsp - 16]; 1: inc byte [rdi]; jmp 1b
      {"a register counted up", {0xFF, 0xC0, 0xEB, 0xFC}, 3, "budget", "instruction budget"},  // 1: inc eax; jmp 1b
      {"a vector register counted down",  // pcmpeqd xmm1, xmm1; 1: psubd xmm0, xmm1; jmp 1b
       {0x66, 0x0F, 0x76, 0xC9, 0x66, 0x0F, 0xFA, 0xC1, 0xEB, 0xFA}, 3, "budget", "instruction budget"},
  };
  // The budget has to let the delay loop finish: 1 + 2 * 1,000,000 + 2 = 2,000,003 instructions,
  // just under 2,100,000. Raise it along with any longer loop, or that case ends as "budget". The
  // empty sequence leaves the entry as the only code under test.
  std::string Budget = BoardFromText("loops", R"({"instruction_budget": 2100000, "sequence": []})");
  for (const Case &C : Cases)
    for (bool Checked : {true, false}) {
      SCOPED_TRACE(std::string(C.Name) + (Checked ? "" : ", without the memory checker"));
      // Each pass rewrites the same image file, which works because Boardsim waits for the command
      // to end before it returns.
      std::vector<std::string> Args = {PatchedEntry("loop", C.Code), "--board", Budget, "--json"};
      if (!Checked) Args.push_back("--no-memory-check");
      Result R = Boardsim(Args);
      // Only the recursion sets CheckedExit: 4 with the checker, 2 without. Its outcome below is
      // "fault" both times, so the checker changes the exit status but not how the run ended.
      EXPECT_EQ(R.Exit, Checked && C.CheckedExit >= 0 ? C.CheckedExit : C.Exit) << R.Err;
      json J = json::parse(R.Out, nullptr, false);
      ASSERT_FALSE(J.is_discarded()) << R.Err;
      EXPECT_EQ(J["outcome"]["result"], C.Result) << J["outcome"];
      if (*C.Reason) EXPECT_NE(J["outcome"]["reason"].get<std::string>().find(C.Reason), std::string::npos) << J["outcome"];
      EXPECT_EQ(J["entry"]["returned"], *C.Reason == 0);
    }
}

// ---- the default board ----------------------------------------------------------------------

TEST(BoardsimDefault, RunsToTheEndAndReportsAsTextToo) {
  json R = RunBoard("");
  EXPECT_EQ(R["outcome"]["result"], "completed");
  EXPECT_EQ(R["entry"]["status"], "EFI_SUCCESS");
  // SignalEvent runs the lock notification emulated before it returns: the notification's
  // lookup comes between SignalEvent and the constructor's next call.
  const json &Calls = R["services"];
  size_t Signal = 0;
  while (Signal < Calls.size() && Calls[Signal]["service"] != Named(vp::Service::SignalEvent)) Signal++;
  // Without any SignalEvent the search stops at Calls.size() and this assertion fails, so the
  // lookups of the two following calls stay inside the array.
  ASSERT_LT(Signal + 2, Calls.size());
  EXPECT_EQ(Calls[Signal + 1]["service"], Named(vp::Service::LocateProtocol));
  // rfind with position 0 can match only at the start, so this is a prefix test: the caller's text
  // may go on after the routine's name.
  EXPECT_EQ(Calls[Signal + 1]["caller"].get<std::string>().rfind("QelS3SaveBootScriptLockCallBack", 0), 0u)
      << Calls[Signal + 1];
  // The second call after SignalEvent must come from another routine: the notification makes one
  // service call and control is then back in the code that signalled.
  EXPECT_EQ(Calls[Signal + 2]["service"], Named(vp::Service::CreateEventEx));
  EXPECT_EQ(Calls[Signal + 2]["caller"].get<std::string>().find("QelS3SaveBootScriptLockCallBack"), std::string::npos);
  Result Text = Boardsim({BOARDSIM_IMAGE, "--map", BOARDSIM_MAP});
  EXPECT_EQ(Text.Exit, 0) << Text.Err;
  EXPECT_NE(Text.Out.find("Outcome: completed"), std::string::npos);
  EXPECT_NE(Text.Out.find("Services called"), std::string::npos);
}

// ---- heap buffer list -------------------------------------------------------------------------

TEST(BoardsimHeapBuffers, MarkedBuffersMoveInHobOrderWithTheDebugBuffer) {
  json R = RunBoard(Board("heap-buffers.json"));
  ASSERT_EQ(R["heap_buffer_lists"].size(), 1u);
  const json &L = R["heap_buffer_lists"][0];
  EXPECT_EQ(L["installed_by"], "driver");
  ASSERT_EQ(L["nodes"].size(), 3u) << L;
  EXPECT_EQ(L["nodes"][0]["handle"], 0xA014);
  EXPECT_EQ(L["nodes"][0]["pool_type"], "EfiRuntimeServicesData");
  // The node is larger than its 0x201 bytes by the 32 of the debug buffer whose capacity is
  // checked next: 513 + 32 = 545.
  EXPECT_EQ(L["nodes"][0]["size"], 0x201 + 32);
  EXPECT_EQ(L["nodes"][0]["debug_buffer"]["capacity"], 32);
  EXPECT_EQ(L["nodes"][0]["debug_buffer"]["filter"], 0x0004000000000000ull);
  EXPECT_EQ(L["nodes"][1]["handle"], 0x1111);
  EXPECT_EQ(L["nodes"][1]["pool_type"], "EfiBootServicesData");
  // A buffer of size zero is still moved and gets a node; it is not dropped from the list.
  EXPECT_EQ(L["nodes"][1]["size"], 0);
  EXPECT_EQ(L["nodes"][2]["handle"], 0x3333);
  std::vector<std::string> Expected = {"LocateProtocol", "AllocatePool", "AllocatePool", "AllocatePool",
                                       "InstallProtocolInterface"};
  // Only the start of the entry's calls is fixed: one lookup, one allocation for each of the three
  // nodes, then the installation. The list is thus published after its nodes exist. Calls that
  // follow are left open.
  std::vector<std::string> Entry = Services(R, "entry");
  ASSERT_GE(Entry.size(), Expected.size());
  EXPECT_EQ(std::vector<std::string>(Entry.begin(), Entry.begin() + Expected.size()), Expected);
  EXPECT_EQ(R["protocols"][0]["protocol"], "HEAP_BUFFER_LIST_PROTOCOL");
}

// With a list already published, the driver adds its buffer there: one list in all, still credited
// to the other driver, and no second installation among the protocols.
TEST(BoardsimHeapBuffers, AnotherDriversListIsAdopted) {
  json R = RunBoard(BoardFromText("foreign", R"({"heap_buffer_list_of_another_driver": true,
      "heap_buffers": [{"handle": "0xA014", "size": 8}]})"));
  ASSERT_EQ(R["heap_buffer_lists"].size(), 1u);
  EXPECT_EQ(R["heap_buffer_lists"][0]["installed_by"], "another driver");
  for (const json &P : R["protocols"]) EXPECT_NE(P["protocol"], "HEAP_BUFFER_LIST_PROTOCOL");
}

// A list published with a NULL interface has no head: both images build, fill and publish their
// own, and the printing image's debug-port channel finds its buffer there.
TEST(BoardsimHeapBuffers, ListPublishedAsNullIsNotAdopted) {
  const struct {
    const char *Image, *Map;
    bool Prints;
  } Images[] = {{BOARDSIM_IMAGE, BOARDSIM_MAP, false}, {BOARDSIM_DEBUG_IMAGE, BOARDSIM_DEBUG_MAP, true}};
  // Filled in the release pass and used for the text report after the loop. That is a separate run
  // of the same image on the same board, so the comparison needs the list to land at the same
  // address on both runs.
  uint64_t ReleaseList = 0;  // where the release image's own list lies
  for (const auto &I : Images) {
    SCOPED_TRACE(I.Image);
    json R = RunBoard(Board("heap-buffer-list-published-as-null.json"), I.Image, I.Map);
    EXPECT_EQ(R["outcome"]["result"], "completed") << R["outcome"];
    EXPECT_EQ(R["entry"]["status"], "EFI_SUCCESS");
    // Index 0 is the foreign list with its null interface and index 1 the driver's own, so the
    // order of installation shows in the report.
    ASSERT_EQ(R["heap_buffer_lists"].size(), 2u) << R["heap_buffer_lists"];
    EXPECT_EQ(R["heap_buffer_lists"][0]["interface"], 0);
    const json &Own = R["heap_buffer_lists"][1];
    EXPECT_EQ(Own["installed_by"], "driver");
    if (!I.Prints) ReleaseList = Own["interface"].get<uint64_t>();
    ASSERT_EQ(Own["nodes"].size(), 1u) << Own;
    EXPECT_EQ(Own["nodes"][0]["handle"], 0xA014);
    EXPECT_EQ(Services(R, "entry")[1], "AllocatePool");  // after the lookup, the buffer is moved
    // The walker finds the driver's node.
    EXPECT_NE(R["steps"][2]["note"].get<std::string>().find("0xA014 (1 nodes)"), std::string::npos) << R["steps"][2];
    // Compares two truth values, so it checks both directions: the printing image must have put
    // bytes into the buffer, and the release image must have left it empty.
    EXPECT_EQ(Own["nodes"][0]["debug_buffer"]["count"].get<int>() > 0, I.Prints) << Own;
  }
  // The text report names the list it cannot read, and goes on to the driver's.
  Result T = Boardsim({BOARDSIM_IMAGE, "--board", Board("heap-buffer-list-published-as-null.json")});
  EXPECT_EQ(T.Exit, 0) << T.Err;
  char Own[32];
  // The address is formatted in upper-case hex without padding, as the text report prints it; the
  // search below compares text and would miss any other form.
  std::snprintf(Own, sizeof Own, "0x%llX", (unsigned long long)ReleaseList);
  EXPECT_NE(T.Out.find("another driver's list at 0x0: the interface lies outside the board's memory\n"
                       "  driver's list at " + std::string(Own) + ":\n    handle 0xA014"),
            std::string::npos)
      << T.Out;
}

// ---- fatal stop -------------------------------------------------------------------------------

TEST(BoardsimFatalStop, PublicationFailureStopsOrReturnsAsTheProbeSays) {
  // A piece of a JSON object without its braces, so that each block can add its own probe setting.
  // Fault and MSR values are then the same in both runs, and any difference comes from the probe.
  const char *Fault =
      R"("faults": [{"service": "InstallProtocolInterface", "guid": "AF62673D-DEDA-43AE-8F03-9C2D89FD78DA",
                          "status": "EFI_OUT_OF_RESOURCES"}],
                          "msrs": {"0xC0010058": 1, "0xC0010063": 1, "0xC0010065": "0x0210"})";
  {
    SCOPED_TRACE("probe answers");
    json R = RunBoard(BoardFromText("answers", std::string("{") + Fault + R"(, "probe": {"answers": true}})"));
    EXPECT_EQ(R["outcome"]["result"], "completed");
    ASSERT_EQ(R["fatal_stops"].size(), 1u);
    // The code holds module and check in one number: 0x70268 >> 16 is 7, and the low 16 bits are
    // 0x0268, the check as the report writes it.
    EXPECT_EQ(R["fatal_stops"][0]["code"], 0x70268);
    EXPECT_EQ(R["fatal_stops"][0]["module"], 7);
    EXPECT_EQ(R["fatal_stops"][0]["check"], "0268");
    EXPECT_EQ(R["fatal_stops"][0]["returned"], true);
    EXPECT_TRUE(R["fatal_stops"][0]["scrolled"].empty());
    json Ports = json::array(
        {{{"port", 0xE0}, {"width", 2}, {"value", 0xDEAD}}, {{"port", 0x80}, {"width", 4}, {"value", 0x70268}}});
    // Arrays compare element by element, so the order counts: first the 16-bit 0xDEAD on port
    // 0xE0, then the 32-bit stop code on port 0x80, and no other write.
    EXPECT_EQ(R["post_code_writes"], Ports);
    EXPECT_EQ(R["entry"]["returned"], true);
  }
  {
    SCOPED_TRACE("probe silent");
    json R = RunBoard(BoardFromText("silent", std::string("{") + Fault + R"(, "probe": {"answers": false}})"));
    EXPECT_EQ(R["outcome"]["result"], "fatal-stop");
    EXPECT_EQ(R["entry"]["returned"], false);
    ASSERT_EQ(R["fatal_stops"].size(), 1u);
    EXPECT_EQ(R["fatal_stops"][0]["returned"], false);
    // The values are a 4-byte window that moves over the bytes 00 00 DE AD 00 07 02 68, taken as a
    // ring. Each one is the value before it shifted left by 8 bits with the next byte added:
    // 0x0000DEAD becomes 0x00DEAD00, then 0xDEAD0007. The sixth shows the whole stop code.
    EXPECT_EQ(R["fatal_stops"][0]["scrolled"],
              json::array({0x680000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0007, 0xAD000702, 0x00070268}));
    EXPECT_NE(R["outcome"]["reason"].get<std::string>().find("fatal stop 0x70268"), std::string::npos) << R["outcome"];
  }
}

// ---- the record and the entry -------------------------------------------------------------

const json *Field(const json &Record, size_t Offset) {
  // Searches the config array for the field at this offset and gives null when there is none. The
  // result points into Record, so the report has to outlive it: never pass a temporary.
  for (const json &F : Record["config"])
    if (F["offset"] == Offset) return &F;
  return nullptr;
}

// Follows one run from end to end: the record's bytes, its entry points, its data table, the PCD
// writes in their order, and last what slot 7 hands to a caller.
TEST(BoardsimEntry, WithSetupTheRecordCarriesTheOptionsAndThePcdsAreMirrored) {
  json R = RunBoard("");
  const json &Rec = R["record"];
  ASSERT_TRUE(Rec.is_object());
  EXPECT_EQ(Rec["pool_type"], "EfiACPIMemoryNVS");
  EXPECT_EQ(Rec["pool_size"], 1511);
  EXPECT_EQ(Rec["setup_missing"], 0);
  const std::pair<size_t, int> Bytes[] = {{136, 0x5A}, {310, 0x31}, {436, 0x59}, {523, 0x23}, {786, 0x42},
                                          {790, 0x45}, {791, 0x46}, {792, 0x47}, {989, 0x58}};
  for (auto [Offset, Value] : Bytes) {
    SCOPED_TRACE(Offset);
    // Stops the test when the field is missing, as the next line dereferences the pointer.
    ASSERT_NE(Field(Rec, Offset), nullptr);
    EXPECT_EQ((*Field(Rec, Offset))["value"], Value);
  }
  // Together with the table above this covers the whole record: a byte that became nonzero outside
  // the known fields would show up here.
  EXPECT_TRUE(Rec["other_nonzero_bytes"].empty()) << Rec["other_nonzero_bytes"];
  const char *Slots[] = {"RecordSmiScript",          "ClearIndexedBitEntry",     "EmptyEntryPoint",
                         "RecordPciRegistersAndSmi", "ProgramSubsystemIdsEntry", "SetIndexedBitEntry",
                         "EmptyEntryPoint",          "GetPlatformConfig"};
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    std::string Names = Rec["entry_points"][i]["routine"];
    // Folded routines are reported as one text, "A = B = C". With " = " put around both sides the
    // search matches whole names only: EmptyEntryPoint is found at the start, middle or end of
    // such a text, but not as part of a longer name.
    EXPECT_NE((" = " + Names + " = ").find(std::string(" = ") + Slots[i] + " = "), std::string::npos) << Names;
  }
  // Slots 2 and 6 hold the same routine, so their addresses have to agree, not just their names.
  EXPECT_EQ(Rec["entry_points"][2]["address"], Rec["entry_points"][6]["address"]);
  const json &Table = Rec["data_table"];
  EXPECT_EQ(Table["pool_type"], "EfiACPIMemoryNVS");
  ASSERT_EQ(Table["entries"].size(), 28u);
  EXPECT_EQ(Table["entries"][0], 0xACB00000u);
  EXPECT_EQ(Table["entries"][1], 0x19007802u);
  EXPECT_EQ(Table["entries"][27], 0xFFFFFFFFu);

  // 47 mirrored values (Setup 669 holds 0x1000, so token 781 is written) plus the S3 library's 715.
  std::vector<std::pair<uint64_t, uint64_t>> Writes;
  // Token 715 is left out because the S3 library writes it, not the mirroring. Its place among the
  // writes would otherwise shift the indices used below.
  for (const json &W : R["pcd_writes"])
    if (W["token"] != 715) Writes.push_back({W["token"], W["value"]});
  ASSERT_EQ(Writes.size(), 47u);
  EXPECT_EQ(Writes[0], std::make_pair(uint64_t{809}, uint64_t{1}));
  EXPECT_EQ(Writes[1], std::make_pair(uint64_t{225}, uint64_t{0xAB}));
  // The indices check the order of the writes as well as their values. Token 781 takes index 2
  // because this board gives it a value to write; on a board where it is not written, the later
  // entries would each move up by one.
  EXPECT_EQ(Writes[2], std::make_pair(uint64_t{781}, uint64_t{0x1000}));
  EXPECT_EQ(Writes[11], std::make_pair(uint64_t{785}, uint64_t{1}));  // Setup 212 bit 0
  EXPECT_EQ(Writes[18], std::make_pair(uint64_t{792}, uint64_t{1}));  // Setup 219 bit 0
  EXPECT_EQ(Writes[19], std::make_pair(uint64_t{771}, uint64_t{3}));
  EXPECT_EQ(Writes.back(), std::make_pair(uint64_t{750}, uint64_t{1}));

  // Slot 7 copies the ten fields into the caller's block, and nothing else.
  const json &Slot7 = R["steps"][9];
  // The step is picked by position, so its name is checked first: a change to the default sequence
  // then stops the test here and not with a puzzling list of offsets.
  ASSERT_EQ(Slot7["step"], "slot 7");
  std::vector<size_t> Offsets;
  for (const json &W : Slot7["written"]) Offsets.push_back(W["offset"]);
  // The report lists written bytes, not fields. Thirteen offsets for ten fields means that some
  // fields are wider than one byte, such as those in the run from 244 to 247.
  EXPECT_EQ(Offsets, (std::vector<size_t>{67, 241, 244, 245, 246, 247, 367, 454, 717, 721, 722, 723, 920}));
}

// A missing Setup variable is no error for the entry: it still succeeds and publishes the record
// with its data table, but with setup_missing set, zeros in the options and no PCD mirrored.
TEST(BoardsimEntry, WithoutSetupTheRecordIsPublishedEmpty) {
  json R = RunBoard(Board("no-setup.json"));
  EXPECT_EQ(R["entry"]["status"], "EFI_SUCCESS");
  const json &Rec = R["record"];
  ASSERT_TRUE(Rec.is_object());
  EXPECT_EQ(Rec["setup_missing"], 1);
  for (const json &F : Rec["config"]) EXPECT_EQ(F["value"], 0) << F;
  EXPECT_TRUE(Rec["other_nonzero_bytes"].empty());
  EXPECT_NE(Rec["data_table"]["address"], 0);
  for (const json &W : R["pcd_writes"]) EXPECT_EQ(W["token"], 715) << W;
  // The loop checks the status of each GetVariable call it meets. Without this flag it would also
  // pass if the driver never asked for the variable at all.
  bool SawGetVariable = false;
  for (const json &C : R["services"])
    if (C["service"] == Named(vp::Service::GetVariable)) {
      SawGetVariable = true;
      EXPECT_EQ(C["status"], "EFI_NOT_FOUND");
    }
  EXPECT_TRUE(SawGetVariable);
  EXPECT_TRUE(R["steps"][1]["written"].empty()) << R["steps"][1];
}

TEST(BoardsimEntry, SetupFromFilesAndOfTheWrongSize) {
  std::string Data(681, '\0');
  // Setup byte 260 is the source of record byte 136, the field each case reads back.
  Data[260] = 0x77;
  std::string Raw = Temp("setup-raw.bin"), Efivarfs = Temp("setup-efivarfs.bin");
  WriteAll(Raw, Data);
  // An efivarfs file starts with four bytes of attributes before the data. The length 4 is given
  // because the literal holds zero bytes, at which a plain C string would end.
  WriteAll(Efivarfs, std::string("\x07\x00\x00\x00", 4) + Data);
  // The last two cases differ in what they do to the size. Read as efivarfs, the raw file loses
  // its first four bytes to the attributes: 677 remain, 0x77 moves from 260 to 256 and byte 136
  // reads 0, yet Setup counts as present. One byte more than 681 makes it count as missing.
  struct Case {
    const char *Name;
    std::string Setup;
    int Missing;
    int Byte136;
  } Cases[] = {
      {"raw file", R"({"file": ")" + Raw + R"("})", 0, 0x77},
      {"efivarfs file", R"({"file": ")" + Efivarfs + R"(", "format": "efivarfs"})", 0, 0x77},
      {"raw file read as efivarfs", R"({"file": ")" + Raw + R"(", "format": "efivarfs"})", 0, 0},
      {"682 bytes", R"({"size": 682, "bytes": {"260": "0x77"}})", 1, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    json R = RunBoard(BoardFromText("setup", R"({"setup": )" + C.Setup + "}"));
    ASSERT_TRUE(R["record"].is_object());
    EXPECT_EQ(R["record"]["setup_missing"], C.Missing);
    EXPECT_EQ((*Field(R["record"], 136))["value"], C.Byte136);
  }
}

// When the pool for the record cannot be had, the entry returns the error and undoes what it had
// set up before. The checks go from the calls of the tear-down to the state it leaves, then to the
// later steps, which must find nothing to call.
TEST(BoardsimEntry, FailedRecordAllocationTearsDownTheS3Library) {
  json R = RunBoard(Board("failed-entry.json"));
  EXPECT_EQ(R["outcome"]["result"], "completed");
  EXPECT_EQ(R["entry"]["status"], "EFI_OUT_OF_RESOURCES");
  EXPECT_TRUE(R["record"].is_null());
  std::vector<std::string> Entry = Services(R, "entry");
  ASSERT_GE(Entry.size(), 6u);
  // Read from the end: the allocation that fails, the read and the clearing of PCD 715, the two
  // events closed, and last the heap buffer list uninstalled.
  EXPECT_EQ(std::vector<std::string>(Entry.end() - 6, Entry.end()),
            (std::vector<std::string>{"AllocatePool", "Pcd.Get64", "Pcd.Set64", "CloseEvent", "CloseEvent",
                                      "UninstallProtocolInterface"}));
  // No PCD mirrored; the S3 library's block is published in token 715, and the tear-down takes
  // it out again, so that the next module that hosts the library creates its own.
  ASSERT_EQ(R["pcd_writes"].size(), 2u) << R["pcd_writes"];
  for (const json &W : R["pcd_writes"]) EXPECT_EQ(W["token"], 715) << "no PCD mirrored: " << W;
  EXPECT_NE(R["pcd_writes"][0]["value"], 0);
  EXPECT_EQ(R["pcd_writes"][1]["value"], 0);
  EXPECT_EQ(R["s3_library"]["shared_data"], 0);
  EXPECT_NE(R["steps"][1]["note"].get<std::string>().find("no shared S3 library data in PCD 715"), std::string::npos)
      << R["steps"][1];
  for (const json &E : R["events"]) {
    EXPECT_TRUE(E["closed"].get<bool>()) << E;
    // The close-table event waits for ready-to-boot, which comes after the failed entry has closed
    // it, so its count stays 0. The other events were notified once before they were closed.
    EXPECT_EQ(E["notifications"], E["notify"] == "QelS3SaveCloseTableCallBack" ? 0 : 1) << E;
  }
  // Later events find nothing of the driver: no record for slot 0, no notification.
  EXPECT_NE(R["steps"][2]["note"].get<std::string>().find("no PLATFORM_CONFIG_PROTOCOL"), std::string::npos);
  EXPECT_TRUE(Services(R, "install ready_to_lock").empty());
  EXPECT_TRUE(Services(R, "ready-to-boot").empty());
  EXPECT_TRUE(R["smm_messages"].empty());
  // The heap buffer list lives in the image's data, which the firmware unloads: it is withdrawn.
  EXPECT_EQ(R["entry"]["image_unloaded"], true);
  EXPECT_TRUE(R["protocols"].empty()) << R["protocols"];
}

// ---- the record's entry points --------------------------------------------------------------

std::vector<std::string> ScriptLines(const json &Report, size_t From, size_t To) {
  // Gives the script's entries From up to, but not including, To as one line each. To may lie
  // beyond the end: the range is cut to the script's size, so 100 stands for "the rest", and a
  // script that is too short gives fewer lines, which the comparison then shows.
  std::vector<std::string> Lines;
  for (size_t i = From; i < To && i < Report["boot_script"].size(); i++) {
    const json &E = Report["boot_script"][i];
    // The width prints in decimal, the other numbers in hex without a prefix: an 8-bit write of
    // 0xB3 to port 0xB2 becomes "IO_WRITE 8 B2 = B3". Entries with a mask have data and mask in
    // place of a value.
    char T[128];
    if (E.contains("mask"))
      std::snprintf(T, sizeof T, "%s %d %llX data %llX mask %llX", E["name"].get<std::string>().c_str(),
                    E["width"].get<int>(), (unsigned long long)E["address"].get<uint64_t>(),
                    (unsigned long long)E["data"].get<uint64_t>(), (unsigned long long)E["mask"].get<uint64_t>());
    else
      std::snprintf(T, sizeof T, "%s %d %llX = %llX", E["name"].get<std::string>().c_str(), E["width"].get<int>(),
                    (unsigned long long)E["address"].get<uint64_t>(), (unsigned long long)E["value"].get<uint64_t>());
    Lines.push_back(T);
  }
  return Lines;
}

// Runs all the slots in one sequence and cuts the boot script up by position, so the expected
// slices depend on the order of the steps in the board file: slot 3 before slot 0, and both before
// slot 4.
TEST(BoardsimSlots, EverySlotDoesItsWorkOnTheBinary) {
  json R = RunBoard(Board("slots.json"));
  ASSERT_EQ(R["outcome"]["result"], "completed") << R["outcome"];
  const std::vector<std::string> Chipset = {
      "MEM_READ_WRITE 32 FED80288 data 800 mask FFFFFFFF", "MEM_READ_WRITE 32 FED802B0 data 400000 mask FF3FFFFF",
      "MEM_READ_WRITE 32 FED80298 data 0 mask 7FFFFFFF", "MEM_READ_WRITE 32 FED80298 data 10000000 mask FFFFFFFF",
      "IO_WRITE 8 B2 = B3"};
  // Slot 3 alone: the nine saved registers with the values read an instant before, the chipset
  // script (slot 0 has not run), then the 0xB4 SMI.
  std::vector<std::string> Slot3 = {"PCI_CONFIG_WRITE 32 11002C = 11001022", "PCI_CONFIG_WRITE 32 14002C = 14001022",
                                    "PCI_CONFIG_WRITE 32 120210 = FE100000", "PCI_CONFIG_WRITE 32 12022C = 12021022",
                                    "PCI_CONFIG_WRITE 32 14032C = 14031022", "PCI_CONFIG_WRITE 32 14042C = 14041022",
                                    "PCI_CONFIG_WRITE 32 100010 = FE000000", "PCI_CONFIG_WRITE 32 10002C = 10001022",
                                    "PCI_CONFIG_WRITE 32 14062C = 14061022"};
  Slot3.insert(Slot3.end(), Chipset.begin(), Chipset.end());
  Slot3.push_back("IO_WRITE 8 B2 = B4");
  // Nine registers, five chipset lines and the final SMI make 15 entries. In the PCI addresses
  // device, function and register take a byte each: 14032C is device 0x14 (20), function 3,
  // register 0x2C.
  EXPECT_EQ(ScriptLines(R, 0, 15), Slot3);
  EXPECT_EQ(ScriptLines(R, 15, 20), Chipset);  // slot 0
  // Slot 4: 17.0 with its explicit value between the two writes of register 0x40; 0x90 and the
  // key with bits above bit 7 skipped; 20.3 gets its own IDs copied.
  EXPECT_EQ(ScriptLines(R, 20, 100),
            (std::vector<std::string>{"MEM_WRITE 8 E0088040 = 81", "MEM_WRITE 32 E008802C = AAAA1022",
                                      "MEM_WRITE 8 E0088040 = 80", "MEM_WRITE 32 E00A302C = 1A31E5A"}));
  // Slots 1, 5 and 4 set bit 8 of indexed register 4 on 16.0 and 16.1, live only.
  std::vector<uint64_t> DataWrites;
  // Register 0x4C of both functions of device 16 is collected in the order of the accesses; the
  // function is not recorded, so the values below are told apart by position.
  for (const json &A : R["pci"]["ecam_accesses"])
    if (A["write"].get<bool>() && A["device"] == 16 && A["register"] == 0x4C) DataWrites.push_back(A["value"]);
  // The values come in pairs, one for each function. 0x200 and 0x000 have bit 8 (0x100) clear;
  // 0x300 and 0x100 are the same values with it set. Bit 9 of the first function survives in all
  // three pairs, so the other bits are kept.
  EXPECT_EQ(DataWrites, (std::vector<uint64_t>{0x200, 0x000, 0x300, 0x100, 0x300, 0x100}));
  for (const char *Empty : {"slot 2", "slot 6"}) {
    SCOPED_TRACE(Empty);
    EXPECT_TRUE(Services(R, Empty).empty());
  }
  // A slot call is one run of guest code; a second run in a step would mean that it also set off a
  // notification.
  for (const json &S : R["steps"]) EXPECT_EQ(S["runs"].size(), 1u) << S;
}

TEST(BoardsimSlots, Slot3WithoutTheRootBridgeReportsAndHalts) {
  json R = RunBoard(Board("slot3-halt.json"));
  EXPECT_EQ(R["outcome"]["result"], "halted");
  // Searched for within the text and not compared, since a folded routine is reported with all its
  // names.
  EXPECT_NE(R["outcome"]["routine"].get<std::string>().find("HaltForever"), std::string::npos) << R["outcome"];
  ASSERT_EQ(R["status_codes"].size(), 1u);
  EXPECT_EQ(R["status_codes"][0]["type"], 1);
  EXPECT_EQ(R["status_codes"][0]["value"], 0x00061002);
  EXPECT_EQ(R["status_codes"][0]["instance"], 0);
  EXPECT_EQ(R["boot_script"].size(), 5u) << "only slot 0's chipset script";
  EXPECT_EQ(R["steps"][2]["runs"][0]["result"], "halted");
  // A halt ends the whole run, not just its step: the steps behind it are still listed, marked as
  // not run.
  EXPECT_EQ(R["steps"][3]["ran"], false);
}

// A status code protocol installed with a NULL interface is found, but there is nothing to report
// through: slot 3 reports nothing and halts.
TEST(BoardsimSlots, Slot3WithANullStatusCodeInterfaceHaltsWithoutAReport) {
  json R = RunBoard(Board("slot3-null-status-code.json"));
  EXPECT_EQ(R["outcome"]["result"], "halted") << R["outcome"];
  EXPECT_NE(R["outcome"]["routine"].get<std::string>().find("HaltForever"), std::string::npos) << R["outcome"];
  EXPECT_TRUE(R["status_codes"].empty());
  // Slot 0 has not run before slot 3 on this board, so unlike in the test above not even the
  // chipset script is there.
  EXPECT_TRUE(R["boot_script"].empty());
  EXPECT_EQ(R["steps"][1]["runs"][0]["result"], "halted");
  EXPECT_EQ(R["steps"][2]["ran"], false);
}

// ---- S3 close at ready-to-boot ----------------------------------------------------------------

// A board file of the suite with some fields replaced.
std::string PatchedBoard(const std::string &File, const std::string &Name, const std::string &Edit) {
  // merge_patch replaces member by member inside objects: {"uart": {"ready_at_read": 0}} leaves
  // the other uart fields alone. An array is replaced as a whole, and a null removes the field.
  json B = json::parse(ReadAll(Board(File)));
  json Patch = json::parse(Edit);
  B.merge_patch(Patch);
  return BoardFromText(Name, B.dump());
}
std::string S3Board(const std::string &Name, const std::string &Edit) {
  return PatchedBoard("s3-close.json", Name, Edit);
}

// Each block changes one thing on the same board, so together they show the order of the closing:
// check the table, terminate it, find SMM Communication, send the message, mark the library
// closed, free the table. A failure at one point leaves all that follows undone.
TEST(BoardsimS3Close, GoodTableBadSignatureAndNoSmmCommunication) {
  {
    SCOPED_TRACE("good table");
    json R = RunBoard(Board("s3-close.json"));
    EXPECT_EQ(R["s3_library"]["locked"], 1);
    EXPECT_EQ(R["s3_library"]["closed"], 1);
    EXPECT_EQ(R["s3_library"]["table_freed"], true);
    ASSERT_EQ(R["smm_messages"].size(), 1u);
    const json &M = R["smm_messages"][0];
    // 16 bytes of header GUID, 8 of message length and the 16-byte message itself make 40.
    EXPECT_EQ(M["comm_size"], 40);
    EXPECT_EQ(M["header_guid"], "QEL_S3_LIB_SMM_COMM");
    EXPECT_EQ(M["message_length"], 16);
    EXPECT_EQ(M["command"], 1);
    EXPECT_EQ(M["reserved"], 0);
    EXPECT_EQ(M["private_data"], R["s3_library"]["shared_data"]);
    EXPECT_TRUE(R["fatal_stops"].empty());
    // The table is freed as the very last call, after the message has gone out.
    EXPECT_EQ(Services(R, "ready-to-boot").back(), "FreePool");
    EXPECT_TRUE(R["steps"].back()["runs"].empty()) << "the second ready-to-boot finds no event";
  }
  {
    SCOPED_TRACE("bad signature, probe answering");
    json R = RunBoard(S3Board("badsig", R"({"s3_save_table": {"signature": "QS3X"}})"));
    ASSERT_EQ(R["fatal_stops"].size(), 1u);
    EXPECT_EQ(R["fatal_stops"][0]["code"], 0x90672);
    EXPECT_EQ(R["fatal_stops"][0]["returned"], true);
    EXPECT_TRUE(R["smm_messages"].empty());
    EXPECT_EQ(R["s3_library"]["closed"], 0);
    EXPECT_EQ(R["s3_library"]["table_freed"], false);
    EXPECT_EQ(R["s3_library"]["terminator"], 0) << "no terminator after a failed check";
  }
  {
    SCOPED_TRACE("bad signature, probe silent");
    json R =
        RunBoard(S3Board("badsig-silent", R"({"s3_save_table": {"signature": "QS3X"}, "probe": {"answers": false}})"));
    EXPECT_EQ(R["outcome"]["result"], "fatal-stop");
    ASSERT_EQ(R["fatal_stops"].size(), 1u);
    EXPECT_EQ(R["fatal_stops"][0]["scrolled"].size(), 6u);
    // The last scrolled value is the bare stop code, as in the publication failure above: the
    // window has reached the end of the byte sequence.
    EXPECT_EQ(R["fatal_stops"][0]["scrolled"][5], 0x90672);
    const json &Boot = R["steps"][3];
    ASSERT_EQ(Boot["step"], "ready-to-boot");
    EXPECT_EQ(Boot["runs"][0]["routine"], "QelS3SaveCloseTableCallBack");
    EXPECT_EQ(Boot["runs"][0]["result"], "fatal-stop");
    EXPECT_EQ(R["steps"][4]["ran"], false);
  }
  {
    SCOPED_TRACE("bad boundary marker");
    json R = RunBoard(S3Board("badmarker", R"({"s3_save_table": {"boundary_marker": "0x01558845"}})"));
    ASSERT_EQ(R["fatal_stops"].size(), 1u);
    // The boundary marker has a check of its own: the code differs from the 0x90672 of a bad
    // signature, so the two failures can be told apart.
    EXPECT_EQ(R["fatal_stops"][0]["code"], 0x90677);
    EXPECT_TRUE(R["smm_messages"].empty());
  }
  {
    SCOPED_TRACE("shared data of another module");
    json R = RunBoard(S3Board("adopted", R"({"s3_shared_data_of_another_module": true})"));
    // The library creates its events only along with shared data of its own. Having adopted
    // another module's, it has nothing to be notified of and leaves lock, message and table to
    // that module.
    EXPECT_TRUE(R["events"].empty());
    EXPECT_TRUE(Services(R, "ready-to-boot").empty());
    EXPECT_TRUE(R["smm_messages"].empty());
    EXPECT_EQ(R["s3_library"]["locked"], 0);
    EXPECT_EQ(R["s3_library"]["table_freed"], false);
  }
  {
    SCOPED_TRACE("no SMM Communication protocol");
    // The list replaces the board's whole protocol list, so the protocols that stay have to be
    // named; SMM Communication is absent by not being in it.
    json R = RunBoard(S3Board("nosmm", R"({"protocols": ["s3_save_state", "pci_root_bridge_io", "status_code"]})"));
    ASSERT_EQ(R["fatal_stops"].size(), 1u);
    EXPECT_EQ(R["fatal_stops"][0]["code"], 0x90835);
    EXPECT_TRUE(R["smm_messages"].empty());
    EXPECT_EQ(R["s3_library"]["closed"], 0);
    EXPECT_EQ(R["s3_library"]["table_freed"], false);
    EXPECT_EQ(R["s3_library"]["terminator"], 0xFFFF) << "the checks passed: the table stays terminated";
  }
}

// ---- the printing image -----------------------------------------------------------------------

TEST(BoardsimDebugImage, MessagesReachCom1ThePostCodePortAndTheDebugAgent) {
  // The lengths matter: First is 30 characters plus CR LF, exactly the 32 bytes the debug buffer
  // holds, and Second is 29 bytes. The first message therefore fills the buffer without
  // overflowing it, and the second fits in whole. A change to either text changes the transfers
  // expected below.
  const std::string First = "QelS3LibPrivateData allocation\r\n", Second = "QelS3SaveCloseTableCallBack\r\n";
  // Text is taken by value because insert edits it in place. The messages already end in CR LF, so
  // the result ends in CR CR LF.
  auto Serial = [](std::string Text) { return Text.insert(Text.size() - 2, "\r"); };  // CR before the LF
  {
    SCOPED_TRACE("buffered through the debug buffer");
    json R = RunBoard(Board("debug-image.json"), BOARDSIM_DEBUG_IMAGE, BOARDSIM_DEBUG_MAP);
    ASSERT_EQ(R["outcome"]["result"], "completed") << R["outcome"];
    const json &D = R["debug_output"];
    // The serial channel and COM1 share the UART at 0x3F8: each message twice, in channel order.
    EXPECT_EQ(D["uart_0x3F8"], Serial(First) + First + Serial(Second) + Second);
    EXPECT_EQ(D["post_code_frames"], json::array({First, Second}));
    // 32 bytes collected, sent when the next byte finds the buffer full; the rest waits.
    ASSERT_EQ(D["debug_agent"].size(), 1u);
    EXPECT_EQ(D["debug_agent"][0]["text"], First);
    // The transfer carries the full buffer and nothing of Second, whose first byte only set it
    // off.
    EXPECT_EQ(D["debug_agent"][0]["length"], 32);
    EXPECT_EQ(D["debug_agent"][0]["tag"], 0xC0BF99CCu);
    EXPECT_EQ(D["debug_marker_writes"], json::array({0x6551, 0x6551}));
    const json &Node = R["heap_buffer_lists"][0]["nodes"][0];
    // The 29 bytes of the second message do not fill the buffer again, so they are still there
    // when the run ends.
    EXPECT_EQ(Node["debug_buffer"]["pending_text"], Second);
    EXPECT_EQ(R["registers"]["dr7"], 0x02000420);
  }
  {
    SCOPED_TRACE("direct transfers without DR3");
    json R =
        RunBoard(PatchedBoard("debug-image.json", "direct", R"({"dr3": 0})"), BOARDSIM_DEBUG_IMAGE, BOARDSIM_DEBUG_MAP);
    const json &D = R["debug_output"];
    // Without the buffer each message is a transfer of its own, so the second one arrives too and
    // does not stay behind. No marker is written in this mode.
    ASSERT_EQ(D["debug_agent"].size(), 2u);
    EXPECT_EQ(D["debug_agent"][0]["text"], First);
    EXPECT_EQ(D["debug_agent"][1]["text"], Second);
    EXPECT_TRUE(D["debug_marker_writes"].empty());
  }
  {
    SCOPED_TRACE("a UART that never gets ready");
    json R = RunBoard(PatchedBoard("debug-image.json", "busy", R"({"uart": {"ready_at_read": 0}})"),
                      BOARDSIM_DEBUG_IMAGE, BOARDSIM_DEBUG_MAP);
    // Completing shows that the wait for the UART is bounded: the channel gives up on its output,
    // and the post-code port still gets both messages.
    EXPECT_EQ(R["outcome"]["result"], "completed");
    EXPECT_EQ(R["debug_output"]["uart_0x3F8"], "");
    EXPECT_EQ(R["debug_output"]["post_code_frames"].size(), 2u);
  }
  {
    SCOPED_TRACE("the release image prints nothing");
    json R = RunBoard(Board("debug-image.json"));
    EXPECT_EQ(R["debug_output"]["uart_0x3F8"], "");
    EXPECT_TRUE(R["debug_output"]["debug_agent"].empty());
    EXPECT_TRUE(R["debug_output"]["post_code_frames"].empty());
    // DR7 ends with the same value as under the printing image, so arming the channel does not
    // depend on a message being printed.
    EXPECT_EQ(R["registers"]["dr7"], 0x02000420) << "the channel is armed all the same";
  }
}

}  // namespace
