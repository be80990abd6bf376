/*
 * Records what is written to two I/O ports and builds the debug buffer that the driver finds at
 * start-up. The handlers from AttachTo append to Transfers and MarkerWrites, and Text joins the
 * bytes kept. DebugHeapBuffer makes one buffer image, which PublishDebugBuffer puts into a
 * published list and AddDebugBufferHob into a HOB; both leave Dr3 set.
 */
#include "DebugAgent.h"

#include <algorithm>
#include <cstring>

#include "Arena.h"
#include "HeapBufferHobs.h"
#include "HeapBufferList/HeapBufferListInterface.h"
#include "Platform.h"

namespace vp {

void DebugAgent::AttachTo(ProcessorModel &Cpu) {
  IoDevice Port;
  Port.Name = "debug-agent";
  Port.Base = kDebugAgentPort;
  Port.Count = 1;
  // The value written is ignored, since the transfer is described by the registers. The handler
  // refers to both this agent and Cpu, so both must outlive its use.
  Port.Write = [this, &Cpu](uint16_t, int Width, uint32_t) {
    if (Width != 4) return;
    const DebugPortRegisters &Regs = Cpu.TransferRegisters;
    DebugTransfer Transfer;
    Transfer.Address = Regs.Eax;
    Transfer.Length = Regs.Ebx;
    Transfer.Tag = Regs.Ecx;
    Transfer.Readable = Arena::Get().Contains(Regs.Eax, Regs.Ebx);
    // The first bytes only (a debug buffer holds fewer), each counted at what it may cost the
    // report: it prints them twice, escaped.
    uint32_t Copy = Transfer.Readable ? std::min<uint32_t>(Regs.Ebx, kDebugTransferCopyLimit) : 0;
    // If Keep refuses, the transfer leaves no entry at all. A readable one of 100 bytes is charged
    // 800; an unreadable one is charged 0 and recorded with empty Bytes.
    if (!Board().Keep(1, 8ull * Copy)) return;
    if (Copy) Transfer.Bytes.assign(reinterpret_cast<const char *>(uintptr_t(Regs.Eax)), Copy);
    Transfers.push_back(std::move(Transfer));
  };
  Cpu.AddIoDevice(std::move(Port));

  IoDevice Marker;
  Marker.Name = "debug-agent-marker";
  Marker.Base = kDebugMarkerPort;
  Marker.Count = 1;
  Marker.Write = [this](uint16_t, int, uint32_t Value) { MarkerWrites.push_back(static_cast<uint16_t>(Value)); };
  Cpu.AddIoDevice(std::move(Marker));
}

std::string DebugAgent::Text() const {
  std::string All;
  for (const DebugTransfer &Transfer : Transfers) All += Transfer.Bytes;
  return All;
}

void WriteDebugBufferHeader(std::vector<uint8_t> &Data, const DebugBufferLayout &Layout) {
  auto Put = [&](size_t Offset, const void *Field, size_t Length) {
    if (Offset + Length <= Data.size()) std::memcpy(Data.data() + Offset, Field, Length);
  };
// Put copies raw bytes, so a field whose width differs from the real header's must fail the build.
#define VP_PUT(Field)                                                             \
  static_assert(sizeof(Layout.Field) == sizeof(DEBUG_PORT_BUFFER_HEADER::Field)); \
  Put(OFFSET_OF(DEBUG_PORT_BUFFER_HEADER, Field), &Layout.Field, sizeof(Layout.Field))
  VP_PUT(Signature);
  VP_PUT(Capacity);
  VP_PUT(Count);
  VP_PUT(Enabled);
  VP_PUT(Buffered);
  VP_PUT(Filter);
#undef VP_PUT
}

namespace {

// Heap buffer 0xA014 holding the debug buffer's header (the rest of its bytes zero).
HeapBuffer DebugHeapBuffer(const DebugBufferLayout &Layout) {
  HeapBuffer Buffer;
  Buffer.Handle = kDebugBufferHandle;
  Buffer.PoolSelector = HEAP_BUFFER_POOL_RUNTIME;
  Buffer.Migrate = 1;
  // An explicit Size is used as it stands, even below the header's length; WriteDebugBufferHeader
  // then leaves out the fields that do not fit.
  Buffer.Data.assign(Layout.Size != 0 ? Layout.Size : kDebugBufferDataOffset + Layout.Capacity, 0);
  WriteDebugBufferHeader(Buffer.Data, Layout);
  return Buffer;
}

}  // namespace

uint8_t *PublishDebugBuffer(const DebugBufferLayout &Layout) {
  auto *List = static_cast<HEAP_BUFFER_LIST_PROTOCOL *>(PublishForeignHeapBufferList({DebugHeapBuffer(Layout)}));
  // The published list holds just this one buffer, so the first link leads to its node.
  auto *Node = reinterpret_cast<HEAP_BUFFER_NODE *>(List->BufferList.ForwardLink);
  Board().Cpu.Dr3 = reinterpret_cast<uint64_t>(Node->Data);
  return Node->Data;
}

void AddDebugBufferHob(const DebugBufferLayout &Layout) {
  AddHeapBufferHob(Board().Hobs, DebugHeapBuffer(Layout));
  // The buffer's final address is not known yet, so Dr3 only becomes non-zero; an address set
  // earlier is kept.
  if (Board().Cpu.Dr3 == 0) Board().Cpu.Dr3 = 1;
}

}  // namespace vp
