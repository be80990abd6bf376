// The trap page: guest addresses that hold no code of the image, where the emulated processor
// leaves guest code for a platform routine (each trap a RET). The machine maps it; the memory
// checker counts it as mapped memory.
#pragma once
#include <cstdint>

namespace boardsim {

inline constexpr uint64_t kTrapPageBase = 0x3F000000ull;
inline constexpr uint64_t kTrapPageSize = 0x10000ull;

}  // namespace boardsim
