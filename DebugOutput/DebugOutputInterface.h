// The debug output as other firmware and the debug agent see it: the post-code frame markers,
// the debug port with its transfer tag, marker port and arming, and the debug buffer (heap
// buffer 0xA014) that the earlier boot phase lays down.
#pragma once
#include "../Firmware/Base.h"

// A message on the post-code port goes out between these two 32-bit markers.
#define POST_CODE_START_MARKER 0x5F535452u  // "RTS_"
#define POST_CODE_END_MARKER 0x5F444E45u    // "END_"

#define DEBUG_PORT 0x99CCu
#define DEBUG_PORT_TRANSFER_TAG 0xC0BF99CCu
#define DEBUG_PORT_MARKER_PORT 0xFFEDu
#define DEBUG_PORT_ARMING_MSR 0xC001100Au
// DR7: G2, the always-one bit 10, R/W2 = 2 (I/O), LEN2 = 0.
#define DEBUG_PORT_DR7_ARMED 0x02000420ull
#define DEBUG_PORT_CR4_DE 0x8ull
#define DEBUG_BUFFER_HANDLE 0xA014u
#define DEBUG_BUFFER_SIGNATURE 0xDB1099CCu
#define DEBUG_BUFFER_DATA_OFFSET 0x201u

// The start of heap buffer 0xA014. Written by the earlier boot phase; the channel writes only
// Count and Data. Bytes not named here are neither read nor written.
struct DEBUG_PORT_BUFFER_HEADER {
  UINT32 Signature;
  UINT8 Reserved0[2];
  UINT16 Capacity;  // bytes collected before a transfer
  UINT16 Count;     // bytes now in Data
  UINT8 Enabled;    // 1: the channel prints
  UINT8 Reserved1[7];
  UINT8 Buffered;  // 1: text is collected in Data
  UINT8 Reserved2[5];
  UINT64 Filter;  // the channel's level filter
  UINT8 Reserved3[DEBUG_BUFFER_DATA_OFFSET - 0x20];
  UINT8 Data[];  // Capacity bytes
};
static_assert(OFFSET_OF(DEBUG_PORT_BUFFER_HEADER, Signature) == 0x00);
static_assert(OFFSET_OF(DEBUG_PORT_BUFFER_HEADER, Capacity) == 0x06);
static_assert(OFFSET_OF(DEBUG_PORT_BUFFER_HEADER, Count) == 0x08);
static_assert(OFFSET_OF(DEBUG_PORT_BUFFER_HEADER, Enabled) == 0x0A);
static_assert(OFFSET_OF(DEBUG_PORT_BUFFER_HEADER, Buffered) == 0x12);
static_assert(OFFSET_OF(DEBUG_PORT_BUFFER_HEADER, Filter) == 0x18);
static_assert(OFFSET_OF(DEBUG_PORT_BUFFER_HEADER, Data) == 0x201);
static_assert(sizeof(DEBUG_PORT_BUFFER_HEADER) == 0x208);  // 0x201 rounded up to the alignment

