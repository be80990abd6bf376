#include "Arena.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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
  if (Got != Want) {
    std::fprintf(stderr, "virtual platform: cannot map the memory arena at 0x%llx\n",
                 static_cast<unsigned long long>(kArenaBase));
    std::abort();
  }
  // Pages of its own, not huge ones, so that a run's few pages are all there is to clear.
  madvise(Want, kArenaSize, MADV_NOHUGEPAGE);
  PageMap_ = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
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

namespace {
constexpr uint64_t kPage = 4096;
constexpr uint64_t kPresent = 1ull << 63, kSwapped = 1ull << 62;
}  // namespace

// A run uses a few pages of what it allocates (the guest stack's megabyte among it, of which
// the driver uses the top): the page map's entries say which pages were ever present or
// swapped out, and only those are cleared. Without a page map every used byte is cleared.
void Arena::Reset() {
  uint64_t Used = HighWater_ - kArenaBase;
  UnpoisonMemory(Base(), Used);
  if (Used <= 16 * kPage || !ClearTouchedPages(Used)) std::memset(Base(), 0, Used);
  Next_ = kArenaBase;
  HighWater_ = kArenaBase;
}

// Clears, of the first Used bytes, each run of pages that the page map shows present or swapped
// out; false when the page map cannot be read (nothing is known then).
bool Arena::ClearTouchedPages(uint64_t Used) {
  if (PageMap_ < 0) return false;
  uint64_t Pages = (Used + kPage - 1) / kPage, RunFrom = 0, RunPages = 0;
  auto ClearRun = [&] {
    if (RunPages) std::memset(Base() + RunFrom * kPage, 0, std::min(RunPages * kPage, Used - RunFrom * kPage));
  };
  uint64_t Entries[512];
  for (uint64_t First = 0; First < Pages; First += 512) {
    uint64_t N = std::min<uint64_t>(512, Pages - First);
    off_t At = (off_t)((kArenaBase / kPage + First) * sizeof(uint64_t));
    if (pread(PageMap_, Entries, N * sizeof(uint64_t), At) != (ssize_t)(N * sizeof(uint64_t))) return false;
    for (uint64_t i = 0; i < N; i++) {
      if (!(Entries[i] & (kPresent | kSwapped))) continue;
      if (RunPages && RunFrom + RunPages == First + i) {
        RunPages++;
        continue;
      }
      ClearRun();
      RunFrom = First + i;
      RunPages = 1;
    }
  }
  ClearRun();
  return true;
}

bool Arena::Contains(uint64_t Address, uint64_t Length) const {
  // Subtracting instead of adding Address and Length avoids wraparound.
  return Address >= kArenaBase && Length <= kArenaSize && Address - kArenaBase <= kArenaSize - Length;
}

}  // namespace vp
