// Fuzzing target for board files: the parser and checker, then the building of the board on
// the virtual platform (HOBs, variables, lists, devices, protocols, faults), without running
// the image. A board the checker accepts must build; an error other than the checker's
// one-line refusal escapes and is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "BoardFile.h"
#include "FuzzFiles.h"
#include "InputFile.h"
#include "PeImage.h"
#include "Simulation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > boardsim::kBoardFileLimit) return 0;
  std::string Text(reinterpret_cast<const char *>(Data), Size);
  boardsim::BoardDescription Board;
  try {
    Board = boardsim::ParseBoard(Text, "fuzz.json", "");
  } catch (const boardsim::InputError &) {
    return 0;
  }
  static const std::string Path = fuzzboard::FuzzFile(BOARDSIM_FUZZ_IMAGE);
  static const std::vector<uint8_t> Image = boardsim::ReadInputFile(Path, "image", boardsim::kImageFileLimit);
  boardsim::Simulation Run(boardsim::PeImage::Parse(Image, Path), std::nullopt, std::move(Board));
  Run.SetUp();
  return 0;
}
