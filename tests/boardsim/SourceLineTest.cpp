// Source lines in boardsim's reports, from the image's symbol file: memory findings at the planted
// line, a fatal stop's caller, service callers, the end of a run out of budget; nothing else
// changes, and a symbol file of another image is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "BoardsimRun.h"

namespace {

using namespace boardsim_test;
using nlohmann::json;

std::string Planted(const std::string &Kind) { return std::string(BOARDSIM_PLANTED) + Kind + ".efi"; }

// The number of the line Offset lines below the first line of File that holds Text.
int LineOf(const std::string &File, const std::string &Text, int Offset = 0) {
  std::istringstream In(ReadAll(std::string(BOARDSIM_SOURCES) + "/" + File));
  int Number = 0;
  for (std::string Line; std::getline(In, Line);) {
    Number++;
    if (Line.find(Text) != std::string::npos) return Number + Offset;
  }
  ADD_FAILURE() << Text << " not in " << File;
  return 0;
}

json Report(const std::vector<std::string> &Args, Result *Out = nullptr) {
  std::vector<std::string> All = Args;
  All.push_back("--json");
  Result R = Boardsim(All);
  if (Out) *Out = R;
  json J = json::parse(R.Out, nullptr, false);
  EXPECT_FALSE(J.is_discarded()) << R.Err;
  return J;
}

TEST(SourceLines, EachPlantedFaultIsNamedAtItsLine) {
  const std::string File = "tests/boardsim/planted/PlantedFaultDriver.cpp";
  struct Case {
    const char *Image;
    const char *Branch;  // the planted branch
    int Below;           // the faulting line's distance from it
  } Cases[] = {
      {"read_past_pool", "#if defined(PLANT_READ_PAST_POOL)", 1},
      {"use_after_free", "#elif defined(PLANT_USE_AFTER_FREE)", 2},
      {"double_free", "#elif defined(PLANT_DOUBLE_FREE)", 2},  // the second FreePool, at its call
      {"write_code", "#elif defined(PLANT_WRITE_CODE)", 1},
      {"uninitialised_read", "#elif defined(PLANT_UNINITIALISED_READ)", 1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Image);
    std::string Where = File + ":" + std::to_string(LineOf(File, C.Branch, C.Below));
    Result R;
    json J = Report({Planted(C.Image), "--board", BoardFromText("planted", "{}")}, &R);
    EXPECT_EQ(R.Exit, 4);
    ASSERT_EQ(J["memory_check"]["findings"].size(), 1u);
    EXPECT_EQ(J["memory_check"]["findings"][0]["source"], Where);
    EXPECT_NE(R.Err.find(" at " + Where + " in "), std::string::npos) << R.Err;
    Result Text = Boardsim({Planted(C.Image), "--board", BoardFromText("planted", "{}")});
    EXPECT_NE(Text.Out.find(", " + Where + ")"), std::string::npos) << Text.Out;
  }
}

// Names of guest code are followed by their lines; nothing else in the report changes, and
// without a symbol file (none beside the image, or --no-symbols) the report is as before.
TEST(SourceLines, OnlyAddedBesideNamesOfGuestCode) {
  std::string Copy = Temp("PlatformConfigDxe.efi");
  std::filesystem::copy_file(BOARDSIM_IMAGE, Copy, std::filesystem::copy_options::overwrite_existing);
  const std::string Board = BOARDSIM_BOARDS "/fatal-stop-bad-table.json";
  Result With = Boardsim({BOARDSIM_IMAGE, "--map", BOARDSIM_MAP, "--board", Board});
  Result Without = Boardsim({BOARDSIM_IMAGE, "--map", BOARDSIM_MAP, "--board", Board, "--no-symbols"});
  Result Elsewhere = Boardsim({Copy, "--map", BOARDSIM_MAP, "--board", Board});
  Result Named = Boardsim({Copy, "--map", BOARDSIM_MAP, "--board", Board, "--symbols",
                           std::filesystem::path(BOARDSIM_IMAGE).replace_extension(".debug").string()});
  std::filesystem::remove(Copy);
  ASSERT_EQ(With.Exit, 0) << With.Err;
  EXPECT_EQ(Elsewhere.Out.substr(Elsewhere.Out.find('\n')), Without.Out.substr(Without.Out.find('\n')));
  EXPECT_EQ(Named.Out.substr(Named.Out.find('\n')), With.Out.substr(With.Out.find('\n')));
  std::string Stripped = std::regex_replace(With.Out, std::regex(", [A-Za-z0-9_/]+\\.(cpp|h):[0-9]+"), "");
  Stripped = std::regex_replace(Stripped, std::regex("; called from [^\n]*"), "");
  EXPECT_EQ(Stripped, Without.Out);
  EXPECT_NE(With.Out, Without.Out);
}

// Without the map, guest code is named from the symbol file's routines as the map names it;
// without either, by its offset in the image.
TEST(SourceLines, RoutinesNamedFromTheSymbolFileAsTheMapNamesThem) {
  Result Map = Boardsim({BOARDSIM_IMAGE, "--map", BOARDSIM_MAP});
  Result Symbols = Boardsim({BOARDSIM_IMAGE});
  Result Neither = Boardsim({BOARDSIM_IMAGE, "--no-symbols"});
  ASSERT_EQ(Symbols.Exit, 0) << Symbols.Err;
  EXPECT_EQ(Symbols.Out, Map.Out);
  EXPECT_EQ(Symbols.Out.find("image+0x"), std::string::npos);
  EXPECT_NE(Neither.Out.find("<- image+0x"), std::string::npos);
}

TEST(SourceLines, CallersOfServicesAndFatalStops) {
  json J = Report({BOARDSIM_IMAGE, "--map", BOARDSIM_MAP, "--board", BOARDSIM_BOARDS "/fatal-stop-bad-table.json"});
  size_t Named = 0;
  for (const json &C : J["services"]) {
    if (!C.contains("caller")) continue;
    ASSERT_TRUE(C.contains("caller_source")) << C;
    EXPECT_TRUE(std::regex_match(C["caller_source"].get<std::string>(),
                                 std::regex("[A-Za-z0-9]+/[A-Za-z0-9]+\\.(cpp|h):[0-9]+")))
        << C;
    Named++;
  }
  EXPECT_GT(Named, 10u);
  ASSERT_EQ(J["fatal_stops"].size(), 1u);
  const json &F = J["fatal_stops"][0];
  EXPECT_EQ(F["caller_source"],
            "S3SaveLib/QelS3SaveLib.cpp:" +
                std::to_string(LineOf("S3SaveLib/QelS3SaveLib.cpp", "FatalStop(QEL_S3_STOP_SIGNATURE)")));
  EXPECT_EQ(F["caller"].get<std::string>().rfind("QelS3SaveCloseTableCallBack+0x", 0), 0u) << F;
}

// The release image's symbol file, its sections found by name (long ones through the string
// table), to be altered for one case.
struct SymbolBytes {
  std::string Bytes = ReadAll(std::filesystem::path(BOARDSIM_IMAGE).replace_extension(".debug").string());
  uint32_t U32(size_t At) const {
    uint32_t V;
    std::memcpy(&V, Bytes.data() + At, 4);
    return V;
  }
  void Put32(size_t At, uint32_t V) { std::memcpy(Bytes.data() + At, &V, 4); }
  size_t Header(const std::string &Name) const {
    uint32_t Pe = U32(0x3C), Strings = U32(Pe + 12) + 18 * U32(Pe + 16);
    uint16_t Count, OptSize;
    std::memcpy(&Count, Bytes.data() + Pe + 6, 2);
    std::memcpy(&OptSize, Bytes.data() + Pe + 20, 2);
    for (uint16_t i = 0; i < Count; i++) {
      size_t H = Pe + 24 + OptSize + 40 * i;
      std::string Own(Bytes.data() + H, strnlen(Bytes.data() + H, 8));
      if (Own[0] == '/') Own = Bytes.c_str() + Strings + std::stoul(Own.substr(1));
      if (Own == Name) return H;
    }
    ADD_FAILURE() << "no section " << Name;
    return 0;
  }
  char *Data(const std::string &Name) { return Bytes.data() + U32(Header(Name) + 20); }
  std::string Write(const std::string &Name) const {
    std::string Path = Temp(Name + ".debug");
    WriteAll(Path, Bytes);
    return Path;
  }
};

// The release image with the bytes at its entry point replaced (in a folder of its own: no symbol
// file beside it).
std::string PatchedEntry(const std::string &Name, const std::vector<uint8_t> &Code) {
  std::string B = ReadAll(BOARDSIM_IMAGE);
  auto U32 = [&B](size_t At) {
    uint32_t V;
    std::memcpy(&V, B.data() + At, 4);
    return V;
  };
  uint32_t Pe = U32(0x3C), Entry = U32(Pe + 24 + 16);
  uint16_t Sections, OptSize;
  std::memcpy(&Sections, B.data() + Pe + 6, 2);
  std::memcpy(&OptSize, B.data() + Pe + 20, 2);
  for (uint16_t i = 0; i < Sections; i++) {
    size_t S = Pe + 24 + OptSize + 40 * i;
    uint32_t Va = U32(S + 12), Size = U32(S + 16), Raw = U32(S + 20);
    if (Entry >= Va && Entry < Va + Size) std::memcpy(B.data() + Raw + (Entry - Va), Code.data(), Code.size());
  }
  std::string Path = Temp(Name + ".efi");
  WriteAll(Path, B);
  return Path;
}

// The symbol file of PatchedEntry's image.
std::string PatchedSymbols(const std::string &Name, const std::vector<uint8_t> &Code) {
  SymbolBytes S;
  uint32_t Pe = S.U32(0x3C), Entry = S.U32(Pe + 24 + 16), Text = S.U32(S.Header(".text") + 12);
  std::memcpy(S.Data(".text") + (Entry - Text), Code.data(), Code.size());
  return S.Write(Name);
}

// Where a run that ended early stopped: in the outcome, the run's step and the message.
TEST(SourceLines, WhereARunEndedEarly) {
  // mov [8], rax: a write to unmapped memory at the entry's first instruction
  const std::vector<uint8_t> kFault = {0x48, 0x89, 0x04, 0x25, 0x08, 0x00, 0x00, 0x00};
  const std::string Entry =
      "Entry/ImageEntry.cpp:" + std::to_string(LineOf("Entry/ImageEntry.cpp", "EFI_STATUS EFIAPI ImageEntry("));
  struct Case {
    const char *What;
    std::vector<std::string> Args;
    int Exit;
    const char *Result;
    std::string Source;  // "" where any line will do
  } Cases[] = {
      {"budget",
       {BOARDSIM_IMAGE, "--board", BoardFromText("budget", R"({"instruction_budget": 300})")},
       3,
       "budget",
       ""},
      {"fault",
       {PatchedEntry("fault", kFault), "--symbols", PatchedSymbols("fault", kFault)},
       2,
       "fault",
       Entry},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Result R;
    json J = Report(C.Args, &R);
    EXPECT_EQ(R.Exit, C.Exit);
    EXPECT_EQ(J["outcome"]["result"], C.Result);
    ASSERT_TRUE(J["outcome"].contains("source")) << J["outcome"];
    std::string Source = J["outcome"]["source"];
    if (!C.Source.empty()) EXPECT_EQ(Source, C.Source);
    EXPECT_NE(R.Err.find(" at " + Source), std::string::npos) << R.Err;
    EXPECT_EQ(J["steps"][0]["runs"][0]["stop_source"], Source);
  }
}

// The lcov tracefile of one run: lines that ran with their counts, lines with code that did not
// run (failure branches the board does not take) with 0.
TEST(SourceLines, LineCoverageAsAnLcovTracefile) {
  std::string Trace = Temp("default.info");
  Result R = Boardsim({BOARDSIM_IMAGE, "--coverage", Trace, "--coverage-format", "lcov"});
  ASSERT_EQ(R.Exit, 0) << R.Err;
  std::map<std::string, std::map<int, uint64_t>> Lines;
  std::map<std::string, uint64_t> Entered;
  std::istringstream In(ReadAll(Trace));
  std::string File;
  size_t Records = 0;
  for (std::string Line; std::getline(In, Line);) {
    if (Line.rfind("SF:", 0) == 0) File = Line.substr(3);
    if (Line.rfind("DA:", 0) == 0)
      Lines[File][std::stoi(Line.substr(3))] = std::stoull(Line.substr(Line.find(',') + 1));
    if (Line.rfind("FNDA:", 0) == 0) Entered[Line.substr(Line.find(',') + 1)] = std::stoull(Line.substr(5));
    if (Line == "end_of_record") Records++;
  }
  EXPECT_EQ(Records, Lines.size());
  // Routines with the times they were entered: the entry once, a stop that never ran never.
  EXPECT_EQ(Entered["ImageEntry"], 1u);
  EXPECT_EQ(Entered.count("FatalStop"), 1u);
  EXPECT_EQ(Entered["FatalStop"], 0u);
  struct Case {
    const char *File, *Text;
    bool Ran;
  } Cases[] = {
      {"Entry/ImageEntry.cpp", "mRuntimeServices = SystemTable->RuntimeServices;", true},
      {"S3SaveLib/QelS3SaveLib.cpp", "mQelS3LibPrivateData->Closed = 1;", true},
      {"S3SaveLib/QelS3SaveLib.cpp", "FatalStop(QEL_S3_STOP_NO_POOL);", false},
      {"HeapBufferList/HeapBufferList.cpp", "FatalStop(kStopNotPublished);", false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Text);
    int Line = LineOf(C.File, C.Text);
    ASSERT_TRUE(Lines[C.File].count(Line)) << "no code for line " << Line;
    EXPECT_EQ(Lines[C.File][Line] > 0, C.Ran) << Lines[C.File][Line];
  }
  std::filesystem::remove(Trace);
}

// A line table of 15 million rows (a 15 MB file): refused before it is expanded, within the
// host memory every input is promised (1 GiB).
std::string InflatedLineTable() {
  SymbolBytes S;
  const char *Line = S.Data(".debug_line");
  uint32_t HeaderLength;
  std::memcpy(&HeaderLength, Line + 6, 4);
  // The first unit's header (DWARF 4), then a program of rows one byte apart.
  std::string Unit(Line, 10 + HeaderLength);
  int8_t LineBase = (int8_t)Line[13];
  uint8_t LineRange = (uint8_t)Line[14], OpcodeBase = (uint8_t)Line[15];
  uint64_t Code = 0x140001000;
  Unit += std::string("\0\x09\x02", 3) + std::string(reinterpret_cast<const char *>(&Code), 8);
  Unit += std::string(15'000'000, char(OpcodeBase + LineRange - LineBase));  // a row, one byte on
  Unit += std::string("\0\x01\x01", 3);
  uint32_t Length = uint32_t(Unit.size() - 4);
  std::memcpy(Unit.data(), &Length, 4);
  size_t H = S.Header(".debug_line");
  S.Put32(H + 8, uint32_t(Unit.size()));
  S.Put32(H + 16, uint32_t(Unit.size()));
  S.Put32(H + 20, uint32_t(S.Bytes.size()));
  S.Bytes += Unit;
  return S.Write("inflated");
}

TEST(SourceLines, ASymbolFileOfAnotherImageIsRefused) {
  const std::string Other = std::filesystem::path(BOARDSIM_DEBUG_IMAGE).replace_extension(".debug").string();
  struct Case {
    std::vector<std::string> Args;
    const char *Message;
  } Cases[] = {
      {{BOARDSIM_IMAGE, "--symbols", Other}, "is not of the image"},
      {{BOARDSIM_IMAGE, "--symbols", BOARDSIM_MAP}, "symbol file"},
      {{BOARDSIM_IMAGE, "--symbols", BOARDSIM_IMAGE}, "holds no line table"},
      {{BOARDSIM_IMAGE, "--symbols", Temp("absent.debug")}, "cannot open symbol file"},
      {{BOARDSIM_IMAGE, "--no-symbols", "--coverage", Temp("none.info"), "--coverage-format", "lcov"},
       "needs the image's symbol file"},
      // The image's layout, but 2 KiB of other code.
      {{BOARDSIM_IMAGE, "--symbols",
        [] {
          SymbolBytes S;
          for (int i = 0; i < 2048; i++) S.Data(".text")[0x100 + i] ^= 0xFF;
          return S.Write("inverted");
        }()},
       "(the bytes of its section .text differ from RVA 0x1100)"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Args.back());
    Result R = Boardsim(C.Args);
    EXPECT_EQ(R.Exit, 1);
    EXPECT_TRUE(R.Out.empty());
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
  }
}

TEST(SourceLines, AnInflatedLineTableIsRefusedBeforeItIsExpanded) {
  long PeakKib = 0;
  Result R = Measured({BOARDSIM_IMAGE, "--symbols", InflatedLineTable()}, &PeakKib);
  EXPECT_EQ(R.Exit, 1);
  EXPECT_NE(R.Err.find("its .debug_line of 15000"), std::string::npos) << R.Err;
  EXPECT_LT(PeakKib, 1l << 20) << "KiB";
}

// The DWARF library's complaints about a corrupt symbol file are boardsim's one line: the file
// is refused with the first of them.
TEST(SourceLines, ACorruptSymbolFileIsRefusedWithOneLine) {
  struct Case {
    const char *What, *Section;
    size_t Offset;
    uint8_t Byte;
  } Cases[] = {
      {"first abbreviation's code", ".debug_abbrev", 0, 0x7F},
      {"first unit's abbreviation set offset", ".debug_info", 9, 0xB0},
      {"first unit's length", ".debug_info", 2, 0x10},
      {"first line table's version", ".debug_line", 4, 9},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    SymbolBytes S;
    S.Data(C.Section)[C.Offset] = (char)C.Byte;
    std::string Path = S.Write("corrupt");
    Result R = Boardsim({BOARDSIM_IMAGE, "--symbols", Path, "--board", BOARDSIM_BOARDS "/fatal-stop-bad-table.json"});
    EXPECT_EQ(R.Exit, 1);
    EXPECT_EQ(R.Err.rfind("boardsim: symbol file " + Path + " is corrupt: ", 0), 0u) << R.Err;
    EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << R.Err;
  }
}

}  // namespace
