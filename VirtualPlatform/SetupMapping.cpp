#include "SetupMapping.h"

#include <cstring>

namespace vp {
namespace {

constexpr PcdMapping kPcds[] = {
    {"SetBool", 809, SetupTake::Byte, 255},      {"Set8", 225, SetupTake::Byte, 180},
    {"Set64", 781, SetupTake::Value64, 669},     {"Set8", 758, SetupTake::Bit0, 204},
    {"Set8", 759, SetupTake::Bit0, 205},         {"Set8", 760, SetupTake::Bit0, 206},
    {"Set8", 761, SetupTake::Bit0, 207},         {"Set8", 762, SetupTake::Bit0, 208},
    {"Set8", 763, SetupTake::Bit0, 209},         {"Set8", 764, SetupTake::Bit0, 210},
    {"Set8", 765, SetupTake::Bit0, 211},         {"Set8", 785, SetupTake::Bit0, 212},
    {"Set8", 786, SetupTake::Bit0, 213},         {"Set8", 787, SetupTake::Bit0, 214},
    {"Set8", 788, SetupTake::Bit0, 215},         {"Set8", 789, SetupTake::Bit0, 216},
    {"Set8", 790, SetupTake::Bit0, 217},         {"Set8", 791, SetupTake::Bit0, 218},
    {"Set8", 792, SetupTake::Bit0, 219},         {"Set8", 771, SetupTake::Bits01, 220},
    {"Set8", 772, SetupTake::Bits01, 221},       {"Set8", 773, SetupTake::Bits01, 222},
    {"Set8", 774, SetupTake::Bits01, 223},       {"Set8", 775, SetupTake::Bits01, 224},
    {"Set8", 776, SetupTake::Bits01, 225},       {"Set8", 777, SetupTake::Bits01, 226},
    {"Set8", 778, SetupTake::Bits01, 227},       {"Set8", 752, SetupTake::Byte, 230},
    {"Set8", 784, SetupTake::Byte, 231},         {"Set8", 756, SetupTake::Byte, 232},
    {"Set8", 793, SetupTake::Byte, 233},         {"Set8", 766, SetupTake::Byte, 234},
    {"Set8", 755, SetupTake::Byte, 235},         {"Set8", 799, SetupTake::Byte, 236},
    {"Set8", 800, SetupTake::Byte, 237},         {"Set8", 757, SetupTake::Byte, 238},
    {"Set8", 753, SetupTake::Byte, 239},         {"Set8", 797, SetupTake::Byte, 240},
    {"Set8", 783, SetupTake::Byte, 241},         {"SetBool", 227, SetupTake::Constant, 0, 0},
    {"SetBool", 229, SetupTake::Constant, 0, 0}, {"Set8", 802, SetupTake::Byte, 196},
    {"SetBool", 741, SetupTake::Byte, 256},      {"SetBool", 742, SetupTake::Byte, 257},
    {"Set8", 811, SetupTake::Byte, 243},         {"Set8", 728, SetupTake::Byte, 244},
    {"SetBool", 750, SetupTake::Constant, 0, 1},
};

constexpr RecordMapping kRecord[] = {{136, 260}, {310, 228}, {436, 259}, {523, 195}, {786, 242},
                                     {790, 245}, {791, 246}, {792, 247}, {989, 258}};

constexpr uint64_t kUnchanged = 0xFF;  // the 64-bit value that leaves its token as it is

}  // namespace

std::span<const PcdMapping> PcdMappings() { return kPcds; }
std::span<const RecordMapping> RecordMappings() { return kRecord; }

std::vector<ExpectedPcdWrite> ExpectedPcdWrites(const std::vector<uint8_t> &Setup) {
  auto At = [&](size_t Offset) -> uint64_t { return Offset < Setup.size() ? Setup[Offset] : 0; };
  std::vector<ExpectedPcdWrite> Out;
  for (const PcdMapping &M : kPcds) {
    ExpectedPcdWrite W{&M, 0, true};
    switch (M.Take) {
      case SetupTake::Byte:
        W.Value = At(M.Offset);
        break;
      case SetupTake::Bit0:
        W.Value = At(M.Offset) & 1;
        break;
      case SetupTake::Bits01:
        W.Value = At(M.Offset) & 3;
        break;
      case SetupTake::Constant:
        W.Value = M.Constant;
        break;
      case SetupTake::Value64: {
        uint64_t V = 0;
        for (int i = 7; i >= 0; i--) V = V << 8 | At(M.Offset + i);
        W.Written = V != kUnchanged;
        W.Value = V & ~0xFFull;
        break;
      }
    }
    Out.push_back(W);
  }
  return Out;
}

std::string DescribeSource(const PcdMapping &M) {
  std::string At = "Setup [" + std::to_string(M.Offset) + "]";
  switch (M.Take) {
    case SetupTake::Byte:
      return At;
    case SetupTake::Bit0:
      return "bit 0 of " + At;
    case SetupTake::Bits01:
      return "bits 0-1 of " + At;
    case SetupTake::Value64:
      return "Setup [" + std::to_string(M.Offset) + ".." + std::to_string(M.Offset + 7) + "]";
    case SetupTake::Constant:
      return "fixed";
  }
  return "";
}

std::vector<uint16_t> SourceOffsets(const PcdMapping &M) {
  if (M.Take == SetupTake::Constant) return {};
  if (M.Take != SetupTake::Value64) return {M.Offset};
  std::vector<uint16_t> Out;
  for (uint16_t i = 0; i < 8; i++) Out.push_back(uint16_t(M.Offset + i));
  return Out;
}

}  // namespace vp
