// The memory arena after a reset: every byte that a run used reads as zero again, wherever it
// lay among the pages the run touched and the pages it never touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "VirtualPlatform/Arena.h"
#include "VirtualPlatform/Platform.h"

namespace {

TEST(Arena, AResetClearsEveryByteUsed) {
  vp::Arena &A = vp::Arena::Get();
  constexpr size_t kUsed = 3 << 20;  // more pages than the reset looks up at once
  // Bytes at the start, at either side of a page boundary, in runs of touched pages next to
  // untouched ones, and at the last used byte.
  const size_t Offsets[] = {0, 4095, 4096, 3 * 4096 + 17, 4 * 4096, 200 * 4096 - 1, 200 * 4096, 201 * 4096,
                            512 * 4096 - 1, 512 * 4096, kUsed - 4096, kUsed - 1};
  A.Reset();
  auto *Block = static_cast<uint8_t *>(A.Allocate(kUsed, 4096));
  for (size_t O : Offsets) Block[O] = 0xA5;
  A.Reset();
  auto *Again = static_cast<uint8_t *>(A.Allocate(kUsed, 4096));
  ASSERT_EQ(Again, Block);
  for (size_t O : Offsets) EXPECT_EQ(Again[O], 0) << "offset " << O;
  // Nothing of the block survived anywhere.
  static const uint8_t Zeros[4096] = {};
  for (size_t Page = 0; Page < kUsed; Page += 4096) ASSERT_EQ(std::memcmp(Again + Page, Zeros, 4096), 0) << Page;
  vp::Board().Reset();  // the platform's tables again, for the tests after this one
}

}  // namespace
