// Fuzzing target for FormatTextList. Input: two bytes of buffer size, 24 argument selectors,
// 64 bytes of argument memory, then the format. Every argument is a pointer into the argument
// memory (or NULL), so that any directive may take any of them; the memory ends in zeros, so
// every string argument is terminated. Checked: nothing outside the buffer changes, the text
// is terminated, the result is its length and below the buffer size, and a smaller buffer
// gives a prefix of the text a larger one gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DebugOutput/FormatText.h"

namespace {

constexpr size_t kSlots = 24;
constexpr size_t kMemoryBytes = 64;
constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xA5;
constexpr size_t kLargeBuffer = 4096;

alignas(16) uint8_t gArgumentMemory[kMemoryBytes + 64];
uint64_t gSlots[kSlots];

UINTN Format(CHAR8 *Buffer, UINTN Size, const CHAR8 *Text, ...) {
  va_list Arguments;
  va_start(Arguments, Text);
  UINTN Length = FormatTextList(Buffer, Size, Text, Arguments);
  va_end(Arguments);
  return Length;
}

UINTN FormatWithSlots(CHAR8 *Buffer, UINTN Size, const CHAR8 *Text) {
  const uint64_t *S = gSlots;
  return Format(Buffer, Size, Text, S[0], S[1], S[2], S[3], S[4], S[5], S[6], S[7], S[8], S[9], S[10], S[11], S[12],
                S[13], S[14], S[15], S[16], S[17], S[18], S[19], S[20], S[21], S[22], S[23]);
}

void Check(bool Condition) {
  if (!Condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 2 + kSlots + kMemoryBytes) return 0;
  size_t BufferSize = (Data[0] | (size_t(Data[1]) << 8)) % 1100;
  std::memset(gArgumentMemory, 0, sizeof gArgumentMemory);
  std::memcpy(gArgumentMemory, Data + 2 + kSlots, kMemoryBytes);
  for (size_t i = 0; i < kSlots; i++) {
    uint8_t Selector = Data[2 + i];
    // Offsets keep every pointer aligned for GUIDs, times and 16-bit strings.
    gSlots[i] = Selector == 0xFF ? 0 : reinterpret_cast<uint64_t>(gArgumentMemory + (Selector % 6) * 8);
  }
  std::string FormatText(reinterpret_cast<const char *>(Data + 2 + kSlots + kMemoryBytes),
                         Size - 2 - kSlots - kMemoryBytes);
  FormatText = FormatText.c_str();  // the format ends at its first NUL

  // Each directive takes at most one argument per '*' and one for its conversion.
  size_t Needed = 0;
  for (char C : FormatText) Needed += (C == '%' || C == '*');
  if (Needed > kSlots) return 0;

  std::vector<uint8_t> Area(BufferSize + 2 * kGuard, kGuardByte);
  CHAR8 *Buffer = reinterpret_cast<CHAR8 *>(Area.data() + kGuard);
  UINTN Length = FormatWithSlots(Buffer, BufferSize, FormatText.c_str());
  for (size_t i = 0; i < kGuard; i++) {
    Check(Area[i] == kGuardByte);
    Check(Area[kGuard + BufferSize + i] == kGuardByte);
  }
  if (BufferSize == 0) {
    Check(Length == 0);
    return 0;
  }
  Check(Length < BufferSize);
  Check(Buffer[Length] == 0);
  Check(std::strlen(Buffer) == Length);

  std::vector<CHAR8> Large(kLargeBuffer);
  UINTN LargeLength = FormatWithSlots(Large.data(), Large.size(), FormatText.c_str());
  Check(LargeLength >= Length);
  Check(std::memcmp(Large.data(), Buffer, Length) == 0);
  Check(LargeLength == Length || Length == BufferSize - 1);
  return 0;
}
