/*
 * Hands out memory from one mapping at a fixed address by moving a cursor forward; Reset wipes the
 * used part and rewinds, so the same requests get the same addresses again.
 */
#include "Arena.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Sanitizer.h"

namespace vp {

Arena &Arena::Get() {
  static Arena Instance;
  return Instance;
}

Arena::Arena() : Next_(kArenaBase), HighWater_(kArenaBase) {
  void *Want = reinterpret_cast<void *>(kArenaBase);
  void *Got = mmap(Want, kArenaSize, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // Catches failure and also kernels that treat the no-replace flag as a mere hint and map
  // elsewhere.
  if (Got != Want) {
    std::fprintf(stderr, "virtual platform: cannot map the memory arena at 0x%llx\n",
                 static_cast<unsigned long long>(kArenaBase));
    std::abort();
  }
}

void *Arena::Allocate(size_t Size, size_t Align) {
  // Align must be a power of two: with 16, an address ending in 0x21 rounds up to 0x30.
  uint64_t Start = (Next_ + Align - 1) & ~(uint64_t)(Align - 1);
  if (Size > kArenaSize || Start > kArenaBase + kArenaSize - Size) {
    if (Exhausted_) Exhausted_();
    std::fprintf(stderr, "virtual platform: memory arena exhausted\n");
    std::abort();
  }
  Next_ = Start + Size;
  if (Next_ > HighWater_) HighWater_ = Next_;
  return reinterpret_cast<void *>(Start);
}

void Arena::Reset() {
  // Unpoison first, or the memset would trip the sanitizer.
  UnpoisonMemory(Base(), HighWater_ - kArenaBase);
  std::memset(Base(), 0, HighWater_ - kArenaBase);
  Next_ = kArenaBase;
  HighWater_ = kArenaBase;
}

bool Arena::Contains(uint64_t Address, uint64_t Length) const {
  // Subtracting instead of adding Address and Length avoids wraparound.
  return Address >= kArenaBase && Length <= kArenaSize && Address - kArenaBase <= kArenaSize - Length;
}

}  // namespace vp
