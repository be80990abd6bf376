// libFuzzer target: the fuzzer's bytes as a board (BoardFuzzInput), run on the release image
// (the printing image with -image=printing) on one machine kept across inputs. A board file
// (JSON) is taken as it is. The image's own blocks feed libFuzzer's extra counters, so the
// search follows the guest's code, not only boardsim's.
//
// Flags of this target (libFuzzer ignores them):
//   -image=printing       run the printing image
//   -image_file=PE -map_file=MAP  run this image instead (a campaign's own copy, say)
//   -both_builds=1        run every input on the host build of the same sources as well; a
//                         report that differs from the image's is a finding
//   -print_board=1        print each input's board as a board file (replay: a finding's input
//                         becomes a board file for boardsim and the end-to-end tests)
//   -coverage_out=FILE    at exit, write the image's blocks and routines the inputs reached
//   -make_seeds=DIR       write the end-to-end boards (-seed_boards=DIR) as inputs, and exit
//   -mutate_image=1       the image-mutating mode (ImageMutation.h; board_run_image_fuzz's default,
//                         -mutate_image=0 there turns it off): each input also patches the
//                         image's code and data bytes and repeats the board's sequence; with
//                         -make_seeds, the seeds are written in this mode's layout
//   -write_image=FILE     in that mode, write each input's patched image to FILE (replay)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BoardFuzzInput.h"
#include "BoardFuzzRun.h"
#include "FuzzFiles.h"
#include "ImageMutation.h"
#include "PeImage.h"

// The target's mode by default (BoardRunMode.cpp, compiled for each target): the
// board_run_image_fuzz target is this one in the image-mutating mode.
extern const bool kBoardRunMutatesImage;

namespace {

constexpr size_t kEdgeCounters = 1 << 14;
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t gImageEdges[kEdgeCounters];

std::unique_ptr<fuzzboard::BoardRunner> gRunner;
bool gPrintBoard = false;
std::string gCoverageOut;
bool gMutateImage = false;
std::string gWriteImage;
std::vector<std::pair<size_t, size_t>> gMutableRanges;
size_t gMutableBytes = 0;

std::string Flag(int Argc, char **Argv, const char *Name) {
  std::string Prefix = std::string("-") + Name + "=";
  for (int i = 1; i < Argc; i++)
    if (std::strncmp(Argv[i], Prefix.c_str(), Prefix.size()) == 0) return Argv[i] + Prefix.size();
  return "";
}

void WriteCoverage() {
  if (!gRunner || gCoverageOut.empty()) return;
  std::ofstream Out(gCoverageOut);
  Out << gRunner->Blocks().Render(&*gRunner->Loaded().Map);
}

void WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream Out(Path, std::ios::binary);
  Out.write(reinterpret_cast<const char *>(Bytes.data()), (std::streamsize)Bytes.size());
}

// The end-to-end boards as fuzz inputs, one file each. In the image-mutating mode each board
// comes with the image unpatched, once with its sequence as it stands and once repeated 31
// times (the fuzzer takes the count on to the sequence limit; a seed that long would take most
// of the campaign's time under the sanitizers).
int MakeSeeds(const std::string &From, const std::string &To, bool Mutating) {
  std::filesystem::create_directories(To);
  int Written = 0;
  auto Write = [&](const std::string &Name, const boardsim::BoardDescription &Board) {
    std::vector<uint8_t> Bytes = fuzzboard::BytesFromBoard(Board);
    if (!Mutating) return WriteFile(To + "/" + Name, Bytes);
    WriteFile(To + "/" + Name, fuzzboard::WriteMutatedInput({Bytes, 0, {}}));
    if (!Board.Sequence.empty())
      WriteFile(To + "/" + Name + "-repeated", fuzzboard::WriteMutatedInput({Bytes, 30, {}}));
  };
  for (const auto &E : std::filesystem::directory_iterator(From)) {
    if (E.path().extension() != ".json") continue;
    Write(E.path().stem().string(), boardsim::ReadBoardFile(E.path().string()));
    Written++;
  }
  Write("default", boardsim::DefaultBoard());
  std::printf("%d board files and the default board written to %s\n", Written, To.c_str());
  return 0;
}

// The board bytes as a board: a board file when they begin with '{', else the field walk; then
// through the board-file parser, so that every board run is one a board file can give.
boardsim::BoardDescription BoardOf(const uint8_t *Data, size_t Size, std::string &Text, uint16_t Repeat) {
  boardsim::BoardDescription Board;
  if (Size > 0 && Data[0] == '{') {
    Board = boardsim::ParseBoard(std::string(reinterpret_cast<const char *>(Data), Size), "(input)", ".");
    Board.InstructionBudget = std::min(Board.InstructionBudget, fuzzboard::kInstructionBudget);
  } else {
    Board = fuzzboard::BoardFromBytes(Data, Size);
  }
  fuzzboard::RepeatSequence(Board, Repeat);
  Text = boardsim::BoardToText(Board);
  return boardsim::ParseBoard(Text, "(fuzzed board)", ".");
}

}  // namespace

// Every platform routine runs on a host coroutine; with fake stacks for use-after-return the
// sanitizer maps and unmaps one for each of them, which costs more than the run. The quarantine
// of freed blocks is kept small: the image-mutating mode opens a processor for each input, and
// the default quarantine (256 MB) would count against the fuzzer's memory limit. Leaks are
// findings: a run that stops while platform routines wait for guest code lets them finish.
extern "C" const char *__asan_default_options() { return "detect_stack_use_after_return=0:quarantine_size_mb=32"; }
// Unicorn's own leak (the bitmap of a page whose code the guest rewrote often) is no finding.
extern "C" const char *__lsan_default_suppressions() { return "leak:tb_invalidate_phys_page_fast_x86_64\n"; }
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }

extern "C" int LLVMFuzzerInitialize(int *Argc, char ***Argv) {
  std::string Seeds = Flag(*Argc, *Argv, "make_seeds");
  std::string Mutate = Flag(*Argc, *Argv, "mutate_image");
  gMutateImage = Mutate.empty() ? kBoardRunMutatesImage : Mutate == "1";
  if (!Seeds.empty()) std::exit(MakeSeeds(Flag(*Argc, *Argv, "seed_boards"), Seeds, gMutateImage));
  gWriteImage = Flag(*Argc, *Argv, "write_image");
  gPrintBoard = Flag(*Argc, *Argv, "print_board") == "1";
  gCoverageOut = Flag(*Argc, *Argv, "coverage_out");
  boardsim::Machine::AbortOnHostFault(true);
  bool Printing = Flag(*Argc, *Argv, "image") == "printing";
  std::string ImageFile = Flag(*Argc, *Argv, "image_file"), MapFile = Flag(*Argc, *Argv, "map_file");
  if (!ImageFile.empty())
    gRunner = std::make_unique<fuzzboard::BoardRunner>(ImageFile, MapFile);
  else
    gRunner = std::make_unique<fuzzboard::BoardRunner>(Printing);
  if (Flag(*Argc, *Argv, "both_builds") == "1")
    gRunner->CompareWithHostBuild(fuzzboard::FuzzFile(Printing ? BOARDSIM_DEBUG_HOST_BUILD : BOARDSIM_HOST_BUILD));
  gRunner->Blocks().SetEdgeCounters(gImageEdges, kEdgeCounters);
  gMutableRanges = fuzzboard::MutableRanges(gRunner->ImageFile());
  for (const auto &R : gMutableRanges) gMutableBytes += R.second;
  std::atexit(WriteCoverage);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzzboard::MutatedInput Mutated;
  if (gMutateImage) Mutated = fuzzboard::ReadMutatedInput(Data, Size, gMutableBytes);
  boardsim::BoardDescription Board;
  std::string Text;
  try {
    Board = gMutateImage ? BoardOf(Mutated.Board.data(), Mutated.Board.size(), Text, Mutated.Repeat)
                         : BoardOf(Data, Size, Text, 0);
  } catch (const boardsim::InputError &) {
    return -1;
  }
  static std::string Printed;  // libFuzzer may run one input twice: print it once
  if (gPrintBoard && Text != Printed) {
    std::fputs(Text.c_str(), stdout);
    std::fflush(stdout);
    Printed = Text;
  }
  fuzzboard::RunVerdict V;
  if (gMutateImage) {
    std::vector<uint8_t> Image = fuzzboard::ApplyPatches(gRunner->ImageFile(), gMutableRanges, Mutated.Patches);
    if (!gWriteImage.empty()) WriteFile(gWriteImage, Image);
    V = gRunner->RunPatched(Image, Board);
  } else {
    V = gRunner->Run(Board);
  }
  if (V.Finding) {
    std::fprintf(stderr, "board run fuzzer: finding: %s\nboard file of the input:\n%s\n", V.What.c_str(), Text.c_str());
    std::abort();
  }
  return 0;
}
