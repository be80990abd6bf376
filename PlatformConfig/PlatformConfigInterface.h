// The platform configuration record as its consumers see it: the 1511-byte record published as
// PLATFORM_CONFIG_PROTOCOL, its configuration block (also the layout of slot 7's destination),
// the data table and the entry-point slots. The layouts are those of the header shipped to
// platform teams, Include/PlatformConfigDxe.h, which the driver is built from.
#pragma once
#include "../Firmware/Uefi.h"
#include "../Include/PlatformConfigDxe.h"
