// The board-run fuzzer's image-mutating mode: an input is a board, a repeat count for its
// sequence and patches of the image's code and data bytes, so that boardsim runs arbitrary guest
// code. Kept apart from the board's field walk (BoardFuzzInput), which reads the board part.
//
// Layout of an input (little-endian):
//   u16 N, then N bytes: the board (the field walk's bytes, or a board file when they start with '{')
//   u16 R: the board's sequence is run R + 1 times over (as far as the sequence limit allows)
//   then patches, to the end: u16 offset, u8 length, that many bytes, written over the image
//   file's code and data bytes (the offset counts through them, modulo their number)
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BoardFile.h"

namespace fuzzboard {

struct ImagePatch {
  uint32_t Offset = 0;  // into the mutable bytes, already reduced modulo their number
  std::vector<uint8_t> Bytes;
};

struct MutatedInput {
  std::vector<uint8_t> Board;  // the board's bytes, as the field walk or a board file reads them
  uint16_t Repeat = 0;
  std::vector<ImagePatch> Patches;
};

// The file ranges (offset, size) that hold an image's code and data: the raw bytes of every
// section but the base relocations, within the file.
std::vector<std::pair<size_t, size_t>> MutableRanges(const std::vector<uint8_t> &File);

MutatedInput ReadMutatedInput(const uint8_t *Data, size_t Size, size_t MutableBytes);
std::vector<uint8_t> WriteMutatedInput(const MutatedInput &In);

// The image file with the patches written over its mutable bytes.
std::vector<uint8_t> ApplyPatches(std::vector<uint8_t> File, const std::vector<std::pair<size_t, size_t>> &Ranges,
                                  const std::vector<ImagePatch> &Patches);

// The board's sequence run Repeat + 1 times over, cut at the board file's sequence limit.
void RepeatSequence(boardsim::BoardDescription &Board, uint16_t Repeat);

}  // namespace fuzzboard
