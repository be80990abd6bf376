// What other modules contribute to the S3 save-table library: the shared block's PCD token 715,
// the SMM message buffer of token 716, and the save table itself, placed in pool as the module
// that builds it would allocate it (so that freeing it shows in the pool record).
#pragma once
#include <cstdint>

#include "Firmware/Uefi.h"
#include "S3SaveLib/QelS3SaveLibInterface.h"

namespace vp {

// The library's own declarations, under the names the platform's models use.
constexpr uint64_t kS3PrivateDataToken = QEL_S3_PRIVATE_DATA_PCD_TOKEN;
constexpr uint64_t kS3CommBufferToken = QEL_S3_COMM_BUFFER_PCD_TOKEN;
constexpr uint32_t kS3SaveTableSignature = QEL_S3_SAVE_TABLE_SIGNATURE;
constexpr uint32_t kS3SaveTableBoundaryMarker = QEL_S3_SAVE_TABLE_BOUNDARY_MARKER;
constexpr uint64_t kS3SaveTableHeaderSize = sizeof(QEL_S3_SAVE_TABLE);  // the fields up to EndOffset
constexpr uint64_t kS3PrivateDataSize = sizeof(QEL_S3_LIB_PRIVATE_DATA);
constexpr uint64_t kS3CloseTableMessageSize = sizeof(QEL_S3_CLOSE_TABLE_MESSAGE);

// A table as the builders leave it at ready-to-boot.
struct S3SaveTableLayout {
  uint32_t Signature = kS3SaveTableSignature;
  uint64_t BoundaryOffset = 0x40;
  uint32_t BoundaryMarker = kS3SaveTableBoundaryMarker;
  uint64_t EndOffset = 0x80;
  uint64_t Size = 0x100;  // grown to hold the header, the marker and the terminator
  EFI_MEMORY_TYPE PoolType = EfiBootServicesData;
  uint8_t Fill = 0x00;  // the bytes that are neither header nor marker
};

// Token 715: the address of the shared block (0 while none exists).
void SetS3PrivateDataPcd(uint64_t Address);
uint64_t S3PrivateDataPcd();
// A block that another module created (in runtime pool, Table NULL), published in token 715.
void *InstallForeignS3PrivateData();

// Token 716: an arena buffer of Size bytes filled with Fill, its address in the token.
void *InstallS3CommBuffer(uint64_t Size = kS3CloseTableMessageSize, uint8_t Fill = 0xCC);
void SetS3CommBufferPcd(uint64_t Address);

// Builds the table in pool (not logged as a call of the driver) and returns its start.
void *BuildS3SaveTable(const S3SaveTableLayout &Layout = {});
// Points the block's Table field at Table (NULL allowed), as the building modules do.
void AttachS3SaveTable(void *PrivateData, void *Table);
// The UINT16 at Table + EndOffset.
uint16_t S3SaveTableTerminator(const void *Table);

}  // namespace vp
