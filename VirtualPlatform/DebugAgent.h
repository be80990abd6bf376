// The external debug agent behind I/O port 0x99CC: for every 32-bit OUT to the port it takes
// the transfer's address (EAX) and length (EBX) from the processor model's transfer registers
// and keeps the bytes found at that 32-bit address. It also notes the 16-bit writes to port
// 0xFFED. And the debug buffer: heap buffer 0xA014 as the earlier boot phase leaves it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "DebugOutput/DebugOutputInterface.h"

namespace vp {

class ProcessorModel;

struct DebugTransfer {
  uint32_t Address = 0;
  uint32_t Length = 0;
  uint32_t Tag = 0;       // ECX
  bool Readable = false;  // the bytes lay in the board's memory
  std::string Bytes;      // the first kDebugTransferCopyLimit bytes
};

class DebugAgent {
 public:
  // Maps the two ports into a processor model, whose transfer registers it reads. The board has
  // one among its devices (Devices.h); a test may make another, which the board attaches.
  void AttachTo(ProcessorModel &Cpu);
  std::vector<DebugTransfer> Transfers;
  std::vector<uint16_t> MarkerWrites;  // port 0xFFED
  // The bytes of all transfers, in order.
  std::string Text() const;
};

constexpr uint16_t kDebugAgentPort = DEBUG_PORT;
// The bytes of a transfer that the board keeps: more than any debug buffer holds.
constexpr uint32_t kDebugTransferCopyLimit = 0x10000;
constexpr uint16_t kDebugMarkerPort = DEBUG_PORT_MARKER_PORT;

// The debug buffer's header fields and its size, as the earlier boot phase sets them.
struct DebugBufferLayout {
  uint32_t Signature = DEBUG_BUFFER_SIGNATURE;
  uint16_t Capacity = 64;
  uint16_t Count = 0;
  uint8_t Enabled = 1;
  uint8_t Buffered = 1;
  uint64_t Filter = 0x0004000000000000ull;
  // The heap buffer's Size; 0 means exactly the header and Capacity bytes of data.
  uint32_t Size = 0;
};

constexpr uint32_t kDebugBufferHandle = DEBUG_BUFFER_HANDLE;
constexpr uint32_t kDebugBufferDataOffset = DEBUG_BUFFER_DATA_OFFSET;

// Writes the header fields of Layout into a debug buffer's data (fields that do not fit in Data
// are left out); the rest of Data is not touched.
void WriteDebugBufferHeader(std::vector<uint8_t> &Data, const DebugBufferLayout &Layout);

// Publishes a heap buffer list, as another driver would, holding the debug buffer as heap
// buffer 0xA014, and sets DR3 to the buffer's address. Returns the buffer's data (the header),
// which stays where it is: the driver adopts the published list at start-up.
uint8_t *PublishDebugBuffer(const DebugBufferLayout &Layout);
// Adds the debug buffer to Board().Hobs as a heap-buffer HOB marked for moving (the driver
// moves it into pool at start-up); the caller ends and installs the HOB list.
void AddDebugBufferHob(const DebugBufferLayout &Layout);

}  // namespace vp
