// The platform's memory arena: one fixed mapping below 4 GiB from which pool blocks, HOBs,
// firmware tables, protocol interfaces and the stacks that driver code runs on are taken, so
// that every address the driver sees fits in 32 bits, as on the board.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vp {

constexpr uint64_t kArenaBase = 0x40000000ull;
constexpr uint64_t kArenaSize = 64ull << 20;

class Arena {
 public:
  static Arena &Get();
  // Raw memory, zero-filled, aligned. When the arena is exhausted the handler runs (it must
  // not return); without one the process aborts.
  void *Allocate(size_t Size, size_t Align = 16);
  void OnExhausted(void (*Handler)()) { Exhausted_ = Handler; }
  // Forgets every allocation and zero-fills what was used: the pages of it that were ever
  // touched (a page the process never touched reads as zeros already).
  void Reset();
  bool Contains(uint64_t Address, uint64_t Length = 1) const;
  uint8_t *Base() const { return reinterpret_cast<uint8_t *>(kArenaBase); }
  uint64_t Used() const { return Next_ - kArenaBase; }

 private:
  Arena();
  uint64_t Next_;
  uint64_t HighWater_;
  void (*Exhausted_)() = nullptr;
  bool ClearTouchedPages(uint64_t Used);
  int PageMap_ = -1;  // the process's page map, which tells the pages ever touched; -1: clear all
};

}  // namespace vp
