// The heap buffer list as other firmware sees it: the header that heap-buffer HOBs carry, the
// nodes and the list protocol that other drivers walk (their layouts in the shipped header,
// Include/PlatformConfigDxe.h), and the list's stop codes.
#pragma once
#include "../Firmware/Uefi.h"
#include "../Include/PlatformConfigDxe.h"

// Stop codes (module 7).
#define HEAP_BUFFER_STOP_NO_RUNTIME_POOL 0x70177u
#define HEAP_BUFFER_STOP_NO_BOOT_POOL 0x70180u
#define HEAP_BUFFER_STOP_NOT_PUBLISHED 0x70268u
