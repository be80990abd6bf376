#include "DebugAgent.h"

#include <cstring>

#include "Arena.h"
#include "Firmware/Guids.h"
#include "HeapBufferList/HeapBufferList.h"
#include "Platform.h"

namespace vp {

void DebugAgent::Attach() {
  IoDevice Port;
  Port.Name = "debug-agent";
  Port.Base = kDebugAgentPort;
  Port.Count = 1;
  Port.Write = [this](uint16_t, int Width, uint32_t) {
    if (Width != 4) return;
    const DebugPortRegisters &Regs = Board().Cpu.TransferRegisters;
    DebugTransfer Transfer;
    Transfer.Address = Regs.Eax;
    Transfer.Length = Regs.Ebx;
    Transfer.Tag = Regs.Ecx;
    Transfer.Readable = Arena::Get().Contains(Regs.Eax, Regs.Ebx);
    if (Transfer.Readable && Regs.Ebx != 0)
      Transfer.Bytes.assign(reinterpret_cast<const char *>(uintptr_t(Regs.Eax)), Regs.Ebx);
    Transfers.push_back(std::move(Transfer));
  };
  Board().Cpu.AddIoDevice(std::move(Port));

  IoDevice Marker;
  Marker.Name = "debug-agent-marker";
  Marker.Base = kDebugMarkerPort;
  Marker.Count = 1;
  Marker.Write = [this](uint16_t, int, uint32_t Value) { MarkerWrites.push_back(static_cast<uint16_t>(Value)); };
  Board().Cpu.AddIoDevice(std::move(Marker));
}

std::string DebugAgent::Text() const {
  std::string All;
  for (const DebugTransfer &Transfer : Transfers) All += Transfer.Bytes;
  return All;
}

namespace {

uint32_t BufferSize(const DebugBufferLayout &Layout) {
  return Layout.Size != 0 ? Layout.Size : kDebugBufferDataOffset + Layout.Capacity;
}

void WriteHeader(uint8_t *Data, const DebugBufferLayout &Layout) {
  std::memcpy(Data + 0x00, &Layout.Signature, 4);
  std::memcpy(Data + 0x06, &Layout.Capacity, 2);
  std::memcpy(Data + 0x08, &Layout.Count, 2);
  Data[0x0A] = Layout.Enabled;
  Data[0x12] = Layout.Buffered;
  std::memcpy(Data + 0x18, &Layout.Filter, 8);
}

}  // namespace

uint8_t *PublishDebugBuffer(const DebugBufferLayout &Layout) {
  uint32_t Size = BufferSize(Layout);
  auto *Node = static_cast<HEAP_BUFFER_NODE *>(Board().ArenaAllocate(sizeof(HEAP_BUFFER_NODE) + Size, 16));
  Node->Header.Signature = HEAP_BUFFER_SIGNATURE;
  Node->Header.Handle = kDebugBufferHandle;
  Node->Header.Size = Size;
  Node->Header.PoolSelector = HEAP_BUFFER_POOL_RUNTIME;
  Node->Header.Migrate = 1;
  WriteHeader(Node->Data, Layout);

  auto *List = Board().ArenaNew<HEAP_BUFFER_LIST_PROTOCOL>();
  List->Revision = 1;
  List->BufferList.ForwardLink = &Node->Link;
  List->BufferList.BackLink = &Node->Link;
  Node->Link.ForwardLink = &List->BufferList;
  Node->Link.BackLink = &List->BufferList;
  Board().InstallProtocol(gHeapBufferListProtocolGuid, List);
  Board().Cpu.Dr3 = reinterpret_cast<uint64_t>(Node->Data);
  return Node->Data;
}

void AddDebugBufferHob(const DebugBufferLayout &Layout) {
  uint32_t Size = BufferSize(Layout);
  std::vector<uint8_t> Payload(sizeof(HEAP_BUFFER_HEADER) + Size, 0);
  HEAP_BUFFER_HEADER Header = {HEAP_BUFFER_SIGNATURE, kDebugBufferHandle, Size, HEAP_BUFFER_POOL_RUNTIME, 1, {0, 0}};
  std::memcpy(Payload.data(), &Header, sizeof Header);
  WriteHeader(Payload.data() + sizeof Header, Layout);
  Board().Hobs.Guid(gHeapBufferHobGuid, Payload.data(), Payload.size());
  if (Board().Cpu.Dr3 == 0) Board().Cpu.Dr3 = 1;
}

}  // namespace vp
