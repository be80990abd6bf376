// The image-mutating mode's input: the board, the repeat count and the patches read back as
// written, patches that reach only the image file's code and data bytes, and a repeated
// sequence cut at the board file's limit.
#include <gtest/gtest.h>

#include "ImageMutation.h"
#include "InputFile.h"

namespace {

TEST(ImageMutation, InputsReadBackAndPatchOnlyCodeAndData) {
  std::vector<uint8_t> File = boardsim::ReadInputFile(BOARDSIM_IMAGE, "image", boardsim::kImageFileLimit);
  auto Ranges = fuzzboard::MutableRanges(File);
  // Code with its constants only: the data section holds no byte of the file (its data are zero
  // at load), and the base relocations are the loader's.
  ASSERT_EQ(Ranges.size(), 1u);
  size_t Bytes = Ranges[0].second;

  fuzzboard::MutatedInput In{{1, 2, 3}, 7, {{0, {0xCC, 0xCC}}, {uint32_t(Bytes - 1), {0x90, 0x91}}}};
  std::vector<uint8_t> Written = fuzzboard::WriteMutatedInput(In);
  fuzzboard::MutatedInput Back = fuzzboard::ReadMutatedInput(Written.data(), Written.size(), Bytes);
  EXPECT_EQ(Back.Board, In.Board);
  EXPECT_EQ(Back.Repeat, 7);
  ASSERT_EQ(Back.Patches.size(), 2u);
  EXPECT_EQ(Back.Patches[1].Offset, Bytes - 1);
  EXPECT_EQ(Back.Patches[1].Bytes, (std::vector<uint8_t>{0x90, 0x91}));

  // The last patch runs off the end of the code and on at its start.
  std::vector<uint8_t> Patched = fuzzboard::ApplyPatches(File, Ranges, Back.Patches);
  std::vector<size_t> Changed;
  for (size_t i = 0; i < File.size(); i++)
    if (Patched[i] != File[i]) Changed.push_back(i);
  size_t Code = Ranges[0].first, CodeEnd = Ranges[0].first + Ranges[0].second;
  EXPECT_EQ(Patched[Code], 0x91);
  EXPECT_EQ(Patched[Code + 1], 0xCC);
  EXPECT_EQ(Patched[CodeEnd - 1], 0x90);
  for (size_t i : Changed) EXPECT_TRUE(i == Code || i == Code + 1 || i == CodeEnd - 1) << i;

  // Truncated inputs read as far as they go.
  for (size_t Cut = 0; Cut < Written.size(); Cut++) fuzzboard::ReadMutatedInput(Written.data(), Cut, Bytes);
}

TEST(ImageMutation, RepeatedSequenceStopsAtTheLimit) {
  boardsim::BoardDescription Board;
  Board.Sequence.resize(3);
  fuzzboard::RepeatSequence(Board, 2);
  EXPECT_EQ(Board.Sequence.size(), 9u);
  fuzzboard::RepeatSequence(Board, 0xFFFF);
  EXPECT_EQ(Board.Sequence.size(), boardsim::kSequenceLimit);
}

}  // namespace
