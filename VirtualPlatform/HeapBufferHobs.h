// Heap buffers as the earlier boot phase hands them over (GUID HOBs carrying a 16-byte header
// and the buffer's bytes) and as another driver publishes them (a list protocol of its own).
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform.h"

namespace vp {

constexpr uint32_t kHeapBufferSignature = 0x50414548;  // "HEAP"

struct HeapBuffer {
  uint32_t Handle = 0;
  std::vector<uint8_t> Data;
  uint8_t PoolSelector = 0;
  uint8_t Migrate = 1;
  uint32_t Signature = kHeapBufferSignature;
  uint8_t Reserved[2] = {0, 0};
  std::optional<uint32_t> HeaderSize = std::nullopt;  // the header's Size when it is not the number of data bytes
  bool operator==(const HeapBuffer &) const = default;
};

// The 16-byte header followed by the buffer's bytes, as a heap-buffer HOB carries them.
std::vector<uint8_t> HeapBufferHobData(const HeapBuffer &Buffer);
// Appends a heap-buffer HOB (GUID D97D161A-16CD-4ADA-B9F6-AEC3F9FCCC2C) to the builder.
HobListBuilder &AddHeapBufferHob(HobListBuilder &Hobs, const HeapBuffer &Buffer);

// Builds a list protocol instance in the arena with one node per buffer, in order, installs it
// as another driver would and returns the interface (Revision, then the list head).
void *PublishForeignHeapBufferList(const std::vector<HeapBuffer> &Buffers);

}  // namespace vp
