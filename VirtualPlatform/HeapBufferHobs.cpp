/*
 * Serialises heap buffers into one byte layout and hands it out in two forms: as the payload of a
 * GUID HOB, or as the nodes of a circular doubly linked list installed as a protocol. Both take
 * their bytes from HeapBufferHobData, so what follows a node's links equals what the HOB carries.
 */
#include "HeapBufferHobs.h"

#include <cstring>

#include "Firmware/Guids.h"

namespace vp {

std::vector<uint8_t> HeapBufferHobData(const HeapBuffer &Buffer) {
  std::vector<uint8_t> Bytes(16 + Buffer.Data.size(), 0);
  // HeaderSize changes only the size field, not the bytes produced: 3 data bytes with HeaderSize
  // 100 still give 19 bytes, with 100 at offset 8.
  uint32_t Size = Buffer.HeaderSize.value_or(static_cast<uint32_t>(Buffer.Data.size()));
  std::memcpy(&Bytes[0], &Buffer.Signature, 4);
  std::memcpy(&Bytes[4], &Buffer.Handle, 4);
  std::memcpy(&Bytes[8], &Size, 4);
  Bytes[12] = Buffer.PoolSelector;
  Bytes[13] = Buffer.Migrate;
  Bytes[14] = Buffer.Reserved[0];
  Bytes[15] = Buffer.Reserved[1];
  if (!Buffer.Data.empty()) std::memcpy(&Bytes[16], Buffer.Data.data(), Buffer.Data.size());
  return Bytes;
}

HobListBuilder &AddHeapBufferHob(HobListBuilder &Hobs, const HeapBuffer &Buffer) {
  std::vector<uint8_t> Data = HeapBufferHobData(Buffer);
  return Hobs.Guid(gHeapBufferHobGuid, Data.data(), Data.size());
}

void *PublishForeignHeapBufferList(const std::vector<HeapBuffer> &Buffers) {
  struct Link {
    Link *Forward;
    Link *Back;
  };
  struct Protocol {
    uint64_t Revision;
    Link Head;
  };
  static_assert(sizeof(Protocol) == 24);
  auto *Instance = Board().ArenaNew<Protocol>();
  Instance->Revision = 1;
  // An empty list is a head that points at itself, which also lets the first insertion work
  // without a special case.
  Instance->Head = {&Instance->Head, &Instance->Head};
  for (const HeapBuffer &Buffer : Buffers) {
    std::vector<uint8_t> Data = HeapBufferHobData(Buffer);
    auto *Node = static_cast<uint8_t *>(Board().ArenaAllocate(sizeof(Link) + Data.size()));
    std::memcpy(Node + sizeof(Link), Data.data(), Data.size());
    Link *Entry = reinterpret_cast<Link *>(Node);
    // Inserts before the head, that is at the tail, so the nodes keep the order of Buffers.
    // Head.Back must still name the old tail when its Forward is set.
    Entry->Forward = &Instance->Head;
    Entry->Back = Instance->Head.Back;
    Instance->Head.Back->Forward = Entry;
    Instance->Head.Back = Entry;
  }
  Board().InstallProtocol(gHeapBufferListProtocolGuid, Instance);
  return Instance;
}

}  // namespace vp
