// GUIDs of the protocols, tables, events and data the driver uses.
#pragma once
#include "Uefi.h"

// Declares the identifiers that the driver hands to firmware services or compares with table and
// block names. The extern matters: a const object at namespace scope otherwise has internal
// linkage in C++, and its definition would not be visible to other source files.
EXTERN_C_BEGIN
extern const EFI_GUID gPcdProtocolGuid;                   // 11B34006-D85B-4D0A-A290-D5A571310EF7
extern const EFI_GUID gEfiS3SaveStateProtocolGuid;        // E857CAF6-C046-45DC-BE3F-EE0765FBA887
extern const EFI_GUID gEfiPciRootBridgeIoProtocolGuid;    // 2F707EBB-4A1A-11D4-9A38-0090273FC14D
extern const EFI_GUID gEfiStatusCodeRuntimeProtocolGuid;  // D2B2B828-0826-48A7-B3DF-983C006024F0
extern const EFI_GUID gEfiSmmCommunicationProtocolGuid;   // C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332
extern const EFI_GUID gEfiDxeSmmReadyToLockProtocolGuid;  // 60FF8964-E906-41D0-AFED-F241E974E08E
// UEFI uses this one as an event group, so it belongs in the EventGroup argument of CreateEventEx,
// not in a protocol lookup.
extern const EFI_GUID gEfiEventReadyToBootGuid;           // 7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B
extern const EFI_GUID gEfiHobListGuid;                    // 7739F24C-93D7-11D4-9A3A-0090273FC14D
extern const EFI_GUID gHeapBufferHobGuid;                 // D97D161A-16CD-4ADA-B9F6-AEC3F9FCCC2C
extern const EFI_GUID gHeapBufferListProtocolGuid;        // AF62673D-DEDA-43AE-8F03-9C2D89FD78DA
extern const EFI_GUID gPlatformConfigProtocolGuid;        // FDBF9134-F2DD-49E1-BFC4-F57888F5B091
extern const EFI_GUID gSetupVariableGuid;                 // EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9
extern const EFI_GUID gQelS3LibSmmCommGuid;               // 5C4061F0-D051-4F43-BC23-5E5E89B3CEC0
EXTERN_C_END
