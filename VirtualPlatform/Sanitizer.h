// AddressSanitizer hooks for memory the driver's stacks reuse.
#pragma once
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VP_ASAN 1
#endif

#ifdef VP_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace vp {
inline void UnpoisonMemory(void *Address, size_t Size) {
#ifdef VP_ASAN
  __asan_unpoison_memory_region(Address, Size);
#else
  (void)Address;
  (void)Size;
#endif
}
}  // namespace vp
