// The heap buffer list as other firmware sees it: the header that heap-buffer HOBs carry, the
// nodes and the list protocol that other drivers walk, and the list's stop codes.
#pragma once
#include "../Firmware/Uefi.h"

#define HEAP_BUFFER_SIGNATURE 0x50414548u  // "HEAP"
#define HEAP_BUFFER_POOL_RUNTIME 8

struct HEAP_BUFFER_HEADER {
  UINT32 Signature;
  UINT32 Handle;
  UINT32 Size;
  UINT8 PoolSelector;
  UINT8 Migrate;
  UINT8 Reserved[2];
};
static_assert(sizeof(HEAP_BUFFER_HEADER) == 16);
static_assert(OFFSET_OF(HEAP_BUFFER_HEADER, Handle) == 4);
static_assert(OFFSET_OF(HEAP_BUFFER_HEADER, Size) == 8);
static_assert(OFFSET_OF(HEAP_BUFFER_HEADER, PoolSelector) == 12);
static_assert(OFFSET_OF(HEAP_BUFFER_HEADER, Migrate) == 13);

struct HEAP_BUFFER_NODE {
  LIST_ENTRY Link;
  HEAP_BUFFER_HEADER Header;
  UINT8 Data[];
};
static_assert(sizeof(HEAP_BUFFER_NODE) == 32);
static_assert(OFFSET_OF(HEAP_BUFFER_NODE, Header) == 16);
static_assert(OFFSET_OF(HEAP_BUFFER_NODE, Data) == 32);

struct HEAP_BUFFER_LIST_PROTOCOL {
  UINT64 Revision;
  LIST_ENTRY BufferList;
};
static_assert(sizeof(HEAP_BUFFER_LIST_PROTOCOL) == 24);
static_assert(OFFSET_OF(HEAP_BUFFER_LIST_PROTOCOL, BufferList) == 8);

// Stop codes (module 7).
#define HEAP_BUFFER_STOP_NO_RUNTIME_POOL 0x70177u
#define HEAP_BUFFER_STOP_NO_BOOT_POOL 0x70180u
#define HEAP_BUFFER_STOP_NOT_PUBLISHED 0x70268u
