// The heap buffer list as other firmware sees it: the header that heap-buffer HOBs carry, the
// nodes and the list protocol that other drivers walk (their layouts in the shipped header,
// Include/PlatformConfigDxe.h), and the list's stop codes.
#pragma once
#include "../Firmware/Uefi.h"
#include "../Include/PlatformConfigDxe.h"

// Stop codes (module 7).
// no EfiRuntimeServicesData pool for the node of a heap buffer whose PoolSelector is 8; the buffer is not moved
#define HEAP_BUFFER_STOP_NO_RUNTIME_POOL 0x70177u
// no EfiBootServicesData pool for the node of another heap buffer; the buffer is not moved
#define HEAP_BUFFER_STOP_NO_BOOT_POOL 0x70180u
// installing HEAP_BUFFER_LIST_PROTOCOL failed; the driver keeps its own list
#define HEAP_BUFFER_STOP_NOT_PUBLISHED 0x70268u
