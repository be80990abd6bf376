/*
 * Turns fuzz input bytes into a board, a repeat count and image patches, and writes them back as
 * bytes. MutableRanges finds the stretches of the image file open to patching; their summed size
 * is the MutableBytes that ReadMutatedInput reduces offsets by, so ApplyPatches must be given the
 * same ranges. RepeatSequence works later, on the parsed board.
 */
#include "ImageMutation.h"

#include <algorithm>
#include <cstring>

namespace fuzzboard {

namespace {

// A field not wholly within the file reads as 0. Width must not exceed 4, the size of V.
uint32_t Get(const std::vector<uint8_t> &F, size_t At, size_t Width) {
  uint32_t V = 0;
  if (At + Width <= F.size()) std::memcpy(&V, F.data() + At, Width);
  return V;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> MutableRanges(const std::vector<uint8_t> &File) {
  std::vector<std::pair<size_t, size_t>> Ranges;
  size_t Pe = Get(File, 0x3C, 4);
  size_t Sections = Get(File, Pe + 6, 2), OptionalSize = Get(File, Pe + 20, 2);
  // The table follows the 4-byte signature, the 20-byte file header and the optional header: Pe
  // 0x80 and OptionalSize 0xF0 give 0x188.
  size_t Table = Pe + 24 + OptionalSize;
  for (size_t i = 0; i < Sections; i++) {
    size_t S = Table + 40 * i;
    if (S + 40 > File.size()) break;
    if (std::memcmp(File.data() + S, ".reloc", 6) == 0) continue;  // the loader's input, not the guest's
    size_t Raw = Get(File, S + 20, 4), RawSize = Get(File, S + 16, 4);
    if (Raw >= File.size()) continue;
    RawSize = std::min(RawSize, File.size() - Raw);
    if (RawSize) Ranges.emplace_back(Raw, RawSize);
  }
  return Ranges;
}

MutatedInput ReadMutatedInput(const uint8_t *Data, size_t Size, size_t MutableBytes) {
  MutatedInput In;
  size_t At = 0;
  auto Byte = [&]() -> uint8_t { return At < Size ? Data[At++] : 0; };
  auto U16 = [&]() { return (uint16_t)(Byte() | Byte() << 8); };
  size_t BoardSize = std::min<size_t>(U16(), Size - std::min(At, Size));
  In.Board.assign(Data + At, Data + At + BoardSize);
  At += BoardSize;
  In.Repeat = U16();
  // With no mutable bytes no patch is read, which also keeps the modulo from dividing by zero.
  while (At < Size && MutableBytes) {
    ImagePatch P;
    P.Offset = (uint32_t)(U16() % MutableBytes);
    size_t Length = std::min<size_t>(Byte(), Size - std::min(At, Size));
    P.Bytes.assign(Data + At, Data + At + Length);
    At += Length;
    In.Patches.push_back(std::move(P));
  }
  return In;
}

std::vector<uint8_t> WriteMutatedInput(const MutatedInput &In) {
  std::vector<uint8_t> Out;
  auto U16 = [&](size_t V) {
    Out.push_back((uint8_t)V);
    Out.push_back((uint8_t)(V >> 8));
  };
  // Cut to what the 16-bit length field can hold, so that length and bytes agree.
  size_t BoardSize = std::min<size_t>(In.Board.size(), 0xFFFF);
  U16(BoardSize);
  Out.insert(Out.end(), In.Board.begin(), In.Board.begin() + (ptrdiff_t)BoardSize);
  U16(In.Repeat);
  for (const ImagePatch &P : In.Patches) {
    U16(P.Offset);
    size_t Length = std::min<size_t>(P.Bytes.size(), 0xFF);
    Out.push_back((uint8_t)Length);
    Out.insert(Out.end(), P.Bytes.begin(), P.Bytes.begin() + (ptrdiff_t)Length);
  }
  return Out;
}

std::vector<uint8_t> ApplyPatches(std::vector<uint8_t> File, const std::vector<std::pair<size_t, size_t>> &Ranges,
                                  const std::vector<ImagePatch> &Patches) {
  size_t Total = 0;
  for (const auto &R : Ranges) Total += R.second;
  if (Total == 0) return File;
  for (const ImagePatch &P : Patches) {
    // The patch's bytes run on through the mutable bytes, from one section into the next.
    size_t Index = P.Offset % Total;
    for (uint8_t B : P.Bytes) {
      size_t Left = Index;
      // With ranges of 10 and 5 bytes, index 14 leaves 4 and lands on the second range's last
      // byte; the next index wraps to 0.
      for (const auto &R : Ranges) {
        if (Left < R.second) {
          File[R.first + Left] = B;
          break;
        }
        Left -= R.second;
      }
      Index = (Index + 1) % Total;
    }
  }
  return File;
}

void RepeatSequence(boardsim::BoardDescription &Board, uint16_t Repeat) {
  if (Board.Sequence.empty()) return;
  // A copy, since the pushes below grow Board.Sequence and may move its elements.
  std::vector<boardsim::SequenceStep> Once = Board.Sequence;
  for (uint32_t i = 0; i < Repeat && Board.Sequence.size() < boardsim::kSequenceLimit; i++)
    for (const boardsim::SequenceStep &S : Once) {
      if (Board.Sequence.size() == boardsim::kSequenceLimit) break;
      Board.Sequence.push_back(S);
    }
}

}  // namespace fuzzboard
