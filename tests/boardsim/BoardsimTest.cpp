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

namespace {

using nlohmann::json;

struct Result {
  int Exit = -1;
  std::string Out, Err;
};

std::string Quote(const std::string &S) { return "'" + S + "'"; }

std::string ReadAll(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string &Path, const std::string &Bytes) {
  std::ofstream Out(Path, std::ios::binary);
  Out << Bytes;
}

// Per process: the cases run in parallel.
std::string Temp(const std::string &Name) {
  return testing::TempDir() + "boardsim_" + std::to_string(getpid()) + "_" + Name;
}

Result Boardsim(const std::vector<std::string> &Args) {
  std::string Command = Quote(BOARDSIM_EXE);
  for (const std::string &A : Args) Command += " " + Quote(A);
  std::string ErrFile = Temp("stderr.txt");
  Command += " 2>" + Quote(ErrFile);
  Result R;
  FILE *P = popen(Command.c_str(), "r");
  char Buffer[4096];
  size_t N;
  while ((N = fread(Buffer, 1, sizeof Buffer, P)) > 0) R.Out.append(Buffer, N);
  int Status = pclose(P);
  R.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  R.Err = ReadAll(ErrFile);
  return R;
}

std::string Board(const std::string &Name) { return std::string(BOARDSIM_BOARDS) + "/" + Name; }

// Runs the release image (or another) on a board file and returns the JSON report.
json RunBoard(const std::string &BoardFile, const std::string &Image = BOARDSIM_IMAGE, const std::string &Map = BOARDSIM_MAP,
         int ExpectedExit = 0) {
  std::vector<std::string> Args = {Image, "--map", Map, "--json"};
  if (!BoardFile.empty()) Args.insert(Args.begin() + 1, {"--board", BoardFile});
  Result R = Boardsim(Args);
  EXPECT_EQ(R.Exit, ExpectedExit) << R.Err;
  json J = json::parse(R.Out, nullptr, false);
  EXPECT_FALSE(J.is_discarded()) << R.Out.substr(0, 400) << R.Err;
  return J;
}

// A board file written from JSON text for one test.
std::string BoardFromText(const std::string &Name, const std::string &Text) {
  std::string Path = Temp(Name + ".json");
  WriteAll(Path, Text);
  return Path;
}

std::vector<std::string> Services(const json &Report, const std::string &Step = "") {
  std::vector<std::string> Names;
  for (const json &C : Report["services"])
    if (Step.empty() || C["step"] == Step) Names.push_back(C["service"]);
  return Names;
}

// ---- the image file itself ------------------------------------------------------------------

uint32_t U32(const std::string &B, size_t O) {
  uint32_t V;
  std::memcpy(&V, B.data() + O, 4);
  return V;
}

// The image with the bytes at its entry point replaced.
std::string PatchedEntry(const std::string &Name, const std::vector<uint8_t> &Code) {
  std::string B = ReadAll(BOARDSIM_IMAGE);
  uint32_t Pe = U32(B, 0x3C);
  uint16_t Sections;
  std::memcpy(&Sections, B.data() + Pe + 6, 2);
  uint16_t OptSize;
  std::memcpy(&OptSize, B.data() + Pe + 20, 2);
  uint32_t Entry = U32(B, Pe + 24 + 16);
  for (uint16_t i = 0; i < Sections; i++) {
    size_t S = Pe + 24 + OptSize + 40 * i;
    uint32_t Va = U32(B, S + 12), Size = U32(B, S + 16), Raw = U32(B, S + 20);
    if (Entry >= Va && Entry < Va + Size) std::memcpy(B.data() + Raw + (Entry - Va), Code.data(), Code.size());
  }
  std::string Path = Temp(Name + ".efi");
  WriteAll(Path, B);
  return Path;
}

// ---- bad input ----------------------------------------------------------------------------

TEST(BoardsimInput, BadInputGivesOneLineNamingTheProblem) {
  std::string Image = ReadAll(BOARDSIM_IMAGE);
  std::string Truncated = Temp("truncated.efi");
  WriteAll(Truncated, Image.substr(0, 0x200 + 40));
  std::string NotPe = Temp("notpe.efi");
  WriteAll(NotPe, "This is a text file, not an image.\n");
  std::string Arm = Temp("arm64.efi");
  std::string ArmBytes = Image;
  uint32_t Pe = U32(ArmBytes, 0x3C);
  ArmBytes[Pe + 4] = (char)0x64;
  ArmBytes[Pe + 5] = (char)0xAA;
  WriteAll(Arm, ArmBytes);
  std::string Empty = Temp("empty.efi");
  WriteAll(Empty, "");

  struct Case {
    const char *Name;
    std::vector<std::string> Args;
    const char *Message;
  } Cases[] = {
      {"unknown field", {BOARDSIM_IMAGE, "--board", BoardFromText("unknown", R"({"setup": {"bytez": {}}})")},
       "unknown field 'setup.bytez'"},
      {"wrong type", {BOARDSIM_IMAGE, "--board", BoardFromText("type", R"({"dr2": true})")}, "field 'dr2' must be a number"},
      {"wrong type deep", {BOARDSIM_IMAGE, "--board", BoardFromText("deep", R"({"heap_buffers": [{"handle": 1, "migrate": "x"}]})")},
       "field 'heap_buffers[0].migrate' must be a number"},
      {"byte out of range", {BOARDSIM_IMAGE, "--board", BoardFromText("range", R"({"setup": {"bytes": {"681": 1}}})")},
       "field 'setup.bytes.681' lies beyond the 681 bytes"},
      {"unknown action", {BOARDSIM_IMAGE, "--board", BoardFromText("action", R"({"sequence": [{"action": "reboot"}]})")},
       "field 'sequence[0].action' must be"},
      {"not JSON", {BOARDSIM_IMAGE, "--board", BoardFromText("json", "{ \"setup\": ")}, "not valid JSON"},
      {"missing board file", {BOARDSIM_IMAGE, "--board", "/nonexistent/board.json"}, "cannot open board file /nonexistent/board.json"},
      {"missing image", {"/nonexistent/image.efi"}, "cannot open image /nonexistent/image.efi"},
      {"missing Setup file", {BOARDSIM_IMAGE, "--board", BoardFromText("setupfile", R"({"setup": {"file": "nope.bin"}})")},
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
    EXPECT_TRUE(R.Out.empty()) << R.Out.substr(0, 200);
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
    EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << "one line: " << R.Err;
  }
}

// ---- endless loops and faults, on images whose entry is replaced --------------------------

TEST(BoardsimEnd, EndlessLoopsAndFaultsEndTheRunWithAReport) {
  struct Case {
    const char *Name;
    std::vector<uint8_t> Code;
    int Exit;
    const char *Result;
    const char *Reason;
  } Cases[] = {
      // jmp $: a loop without any effect.
      {"spin", {0xEB, 0xFE}, 0, "halted", "endless loop without any effect at ImageEntry"},
      // rdtsc; jmp back: effects on every pass, so only the budget ends it.
      {"budget", {0x0F, 0x31, 0xEB, 0xFC}, 3, "budget", "instruction budget"},
      // mov [0x8], rax: nothing is mapped there.
      {"fault", {0x48, 0x89, 0x04, 0x25, 0x08, 0x00, 0x00, 0x00}, 2, "fault", "write to unmapped memory at 0x8"},
      // ud2
      {"invalid instruction", {0x0F, 0x0B}, 2, "fault", "Invalid instruction"},
  };
  std::string Budget = BoardFromText("budget", R"({"instruction_budget": 1000000})");
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Image = PatchedEntry(C.Name, C.Code);
    json R = RunBoard(Budget, Image, BOARDSIM_MAP, C.Exit);
    EXPECT_EQ(R["outcome"]["result"], C.Result);
    EXPECT_NE(R["outcome"]["reason"].get<std::string>().find(C.Reason), std::string::npos) << R["outcome"];
    EXPECT_EQ(R["outcome"]["routine"], "ImageEntry");
    EXPECT_EQ(R["entry"]["returned"], false);
  }
  Result Fault = Boardsim({PatchedEntry("fault", {0x48, 0x89, 0x04, 0x25, 0x08, 0x00, 0x00, 0x00}), "--map", BOARDSIM_MAP});
  EXPECT_NE(Fault.Err.find("emulation fault: write to unmapped memory at 0x8"), std::string::npos) << Fault.Err;
  EXPECT_NE(Fault.Err.find("in ImageEntry (bytes 48 89 04 25 08"), std::string::npos) << Fault.Err;
}

// ---- the default board ----------------------------------------------------------------------

TEST(BoardsimDefault, RunsToTheEndAndReportsAsTextToo) {
  json R = RunBoard("");
  EXPECT_EQ(R["outcome"]["result"], "completed");
  EXPECT_EQ(R["entry"]["status"], "EFI_SUCCESS");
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
  EXPECT_EQ(L["nodes"][0]["size"], 0x201 + 32);
  EXPECT_EQ(L["nodes"][0]["debug_buffer"]["capacity"], 32);
  EXPECT_EQ(L["nodes"][0]["debug_buffer"]["filter"], 0x0004000000000000ull);
  EXPECT_EQ(L["nodes"][1]["handle"], 0x1111);
  EXPECT_EQ(L["nodes"][1]["pool_type"], "EfiBootServicesData");
  EXPECT_EQ(L["nodes"][1]["size"], 0);
  EXPECT_EQ(L["nodes"][2]["handle"], 0x3333);
  std::vector<std::string> Expected = {"LocateProtocol", "AllocatePool", "AllocatePool", "AllocatePool",
                                       "InstallProtocolInterface"};
  std::vector<std::string> Entry = Services(R, "entry");
  ASSERT_GE(Entry.size(), Expected.size());
  EXPECT_EQ(std::vector<std::string>(Entry.begin(), Entry.begin() + Expected.size()), Expected);
  EXPECT_EQ(R["protocols"][0]["protocol"], "HEAP_BUFFER_LIST_PROTOCOL");
}

TEST(BoardsimHeapBuffers, AnotherDriversListIsAdopted) {
  json R = RunBoard(BoardFromText("foreign", R"({"heap_buffer_list_of_another_driver": true,
      "heap_buffers": [{"handle": "0xA014", "size": 8}]})"));
  ASSERT_EQ(R["heap_buffer_lists"].size(), 1u);
  EXPECT_EQ(R["heap_buffer_lists"][0]["installed_by"], "another driver");
  for (const json &P : R["protocols"]) EXPECT_NE(P["protocol"], "HEAP_BUFFER_LIST_PROTOCOL");
}

// ---- fatal stop -------------------------------------------------------------------------------

TEST(BoardsimFatalStop, PublicationFailureStopsOrReturnsAsTheProbeSays) {
  const char *Fault = R"("faults": [{"service": "InstallProtocolInterface", "guid": "AF62673D-DEDA-43AE-8F03-9C2D89FD78DA",
                          "status": "EFI_OUT_OF_RESOURCES"}],
                          "msrs": {"0xC0010058": 1, "0xC0010063": 1, "0xC0010065": "0x0210"})";
  {
    SCOPED_TRACE("probe answers");
    json R = RunBoard(BoardFromText("answers", std::string("{") + Fault + R"(, "probe": {"answers": true}})"));
    EXPECT_EQ(R["outcome"]["result"], "completed");
    ASSERT_EQ(R["fatal_stops"].size(), 1u);
    EXPECT_EQ(R["fatal_stops"][0]["code"], 0x70268);
    EXPECT_EQ(R["fatal_stops"][0]["module"], 7);
    EXPECT_EQ(R["fatal_stops"][0]["check"], "0268");
    EXPECT_EQ(R["fatal_stops"][0]["returned"], true);
    EXPECT_TRUE(R["fatal_stops"][0]["scrolled"].empty());
    json Ports = json::array({{{"port", 0xE0}, {"width", 2}, {"value", 0xDEAD}}, {{"port", 0x80}, {"width", 4}, {"value", 0x70268}}});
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
    EXPECT_EQ(R["fatal_stops"][0]["scrolled"],
              json::array({0x680000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0007, 0xAD000702, 0x00070268}));
    EXPECT_NE(R["outcome"]["reason"].get<std::string>().find("fatal stop 0x70268"), std::string::npos) << R["outcome"];
  }
}

}  // namespace
