// Where the driver's PCD writes and the record's configuration bytes come from in Setup: the
// platform's own account of the mapping, which the driver's tests check it against and which
// boardsim's report cites for each write and byte.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vp {

// What a write takes from Setup.
enum class SetupTake : uint8_t {
  Byte,      // the byte at Offset
  Bit0,      // bit 0 of the byte at Offset
  Bits01,    // bits 0 and 1 of the byte at Offset
  Value64,   // the 64-bit value at Offset to Offset + 7, its low byte cleared; 0xFF: no write
  Constant,  // no Setup byte: Constant
};

struct PcdMapping {
  const char *Op;  // "Set8", "SetBool", "Set64"
  uint64_t Token;
  SetupTake Take;
  uint16_t Offset = 0;
  uint8_t Constant = 0;
};

// The driver's PCD writes in the order it makes them, once Setup was read.
std::span<const PcdMapping> PcdMappings();

struct RecordMapping {
  uint16_t RecordOffset;
  uint16_t SetupOffset;  // copied whole
};
std::span<const RecordMapping> RecordMappings();

struct ExpectedPcdWrite {
  const PcdMapping *Mapping;
  uint64_t Value;
  bool Written;  // false: the token keeps its value (the 64-bit value 0xFF)
};
// What the driver writes for these Setup bytes (bytes past the end read as 0), in order; the
// writes the mapping leaves out are there with Written false.
std::vector<ExpectedPcdWrite> ExpectedPcdWrites(const std::vector<uint8_t> &Setup);

// "Setup [255]", "bit 0 of Setup [212]", "bits 0-1 of Setup [220]", "Setup [669..676]", "fixed".
std::string DescribeSource(const PcdMapping &Mapping);
// The Setup offsets a write takes from (none for a constant).
std::vector<uint16_t> SourceOffsets(const PcdMapping &Mapping);

}  // namespace vp
