#include "S3SaveTable.h"

#include <algorithm>
#include <cstring>

#include "Platform.h"

namespace vp {
namespace {

void *ForeignPool(EFI_MEMORY_TYPE Type, uint64_t Size, uint8_t Fill) {
  Platform &P = Board();
  // The gap behind the block is neither filled nor counted in the recorded size.
  void *Block = P.ArenaAllocate(Size + kBlockGap, 16);
  std::memset(Block, Fill, Size);
  P.Pool.push_back({U(Block), Size, Type, false});
  return Block;
}
}  // namespace

void SetS3PrivateDataPcd(uint64_t Address) { Board().Pcds[kS3PrivateDataToken] = Address; }

uint64_t S3PrivateDataPcd() {
  auto It = Board().Pcds.find(kS3PrivateDataToken);
  // Uses find because indexing the map would create the token on a mere read.
  return It == Board().Pcds.end() ? 0 : It->second;
}

void *InstallForeignS3PrivateData() {
  void *Block = ForeignPool(EfiRuntimeServicesData, kS3PrivateDataSize, 0);
  SetS3PrivateDataPcd(U(Block));
  return Block;
}

void *InstallS3CommBuffer(uint64_t Size, uint8_t Fill) {
  void *Buffer = Board().ArenaAllocate(Size + kBlockGap, 16);
  std::memset(Buffer, Fill, Size);
  SetS3CommBufferPcd(U(Buffer));
  return Buffer;
}

void SetS3CommBufferPcd(uint64_t Address) { Board().Pcds[kS3CommBufferToken] = Address; }

void *BuildS3SaveTable(const S3SaveTableLayout &Layout) {
  // The default layout needs 0x44 and 0x82 bytes, so its Size of 0x100 holds; an EndOffset of
  // 0x200 would raise it to 0x202.
  uint64_t Size = std::max({Layout.Size, kS3SaveTableHeaderSize, Layout.BoundaryOffset + 4, Layout.EndOffset + 2});
  uint8_t *Table = static_cast<uint8_t *>(ForeignPool(Layout.PoolType, Size, Layout.Fill));
  QEL_S3_SAVE_TABLE Header{};
  Header.Signature = Layout.Signature;
  Header.BoundaryOffset = Layout.BoundaryOffset;
  Header.EndOffset = Layout.EndOffset;
  std::memcpy(Table, &Header, sizeof Header);
  // Written after the header, so a BoundaryOffset inside the header overwrites header fields.
  std::memcpy(Table + Layout.BoundaryOffset, &Layout.BoundaryMarker, sizeof Layout.BoundaryMarker);
  return Table;
}

void AttachS3SaveTable(void *PrivateData, void *Table) {
  auto *Field = static_cast<uint8_t *>(PrivateData) + OFFSET_OF(QEL_S3_LIB_PRIVATE_DATA, Table);
  // Copies the pointer itself, not the table, and works at any alignment of the block.
  std::memcpy(Field, &Table, sizeof(QEL_S3_SAVE_TABLE *));
}

uint16_t S3SaveTableTerminator(const void *Table) {
  const uint8_t *T = static_cast<const uint8_t *>(Table);
  UINT64 EndOffset;
  // The offset comes from the table as it is now, so a changed EndOffset is followed. An untouched
  // table yields its fill bytes here unless the marker or header overlaps them.
  std::memcpy(&EndOffset, T + OFFSET_OF(QEL_S3_SAVE_TABLE, EndOffset), sizeof EndOffset);
  uint16_t Value;
  std::memcpy(&Value, T + EndOffset, sizeof Value);
  return Value;
}

}  // namespace vp
