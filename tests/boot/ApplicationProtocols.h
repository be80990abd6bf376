// The protocols a UEFI application uses to read files from the drive it was started from and to
// print on the console, in their standard layouts.
#pragma once
#include "../../Firmware/SystemTable.h"

// ---- Loaded image protocol -------------------------------------------------------------------
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  VOID *Unload;
};
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24);
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80);

// ---- File protocol and simple file system protocol -------------------------------------------
struct EFI_FILE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 Position);

#define EFI_FILE_MODE_READ 0x0000000000000001ULL
// SetPosition to this value moves to the end of the file.
#define EFI_FILE_POSITION_END 0xFFFFFFFFFFFFFFFFULL

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  VOID *Delete;
  EFI_FILE_READ Read;
  VOID *Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  VOID *GetInfo;
  VOID *SetInfo;
  VOID *Flush;
};
static_assert(sizeof(EFI_FILE_PROTOCOL) == 88);
static_assert(OFFSET_OF(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(OFFSET_OF(EFI_FILE_PROTOCOL, Read) == 32);
static_assert(OFFSET_OF(EFI_FILE_PROTOCOL, GetPosition) == 48);
static_assert(OFFSET_OF(EFI_FILE_PROTOCOL, SetPosition) == 56);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_OPEN_VOLUME)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                                               EFI_FILE_PROTOCOL **Root);
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_OPEN_VOLUME OpenVolume;
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);
static_assert(OFFSET_OF(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

// ---- Simple text output protocol (the system table's ConOut) ---------------------------------
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  VOID *Reset;
  EFI_TEXT_STRING OutputString;
  VOID *TestString;
  VOID *QueryMode;
  VOID *SetMode;
  VOID *SetAttribute;
  VOID *ClearScreen;
  VOID *SetCursorPosition;
  VOID *EnableCursor;
  VOID *Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);
static_assert(OFFSET_OF(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8);

EXTERN_C_BEGIN
extern const EFI_GUID gEfiLoadedImageProtocolGuid;       // 5B1B31A1-9562-11D2-8E3F-00A0C969723B
extern const EFI_GUID gEfiSimpleFileSystemProtocolGuid;  // 964E5B22-6459-11D2-8E39-00A0C969723B

// Opens Name for reading in the root folder of the drive the application was loaded from (*Root:
// that folder). NULL when a step fails.
inline EFI_FILE_PROTOCOL *OpenBootDriveFile(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE ImageHandle,
                                            const CHAR16 *Name, EFI_FILE_PROTOCOL **Root) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = NULL;
  EFI_FILE_PROTOCOL *File = NULL;
  if (EFI_ERROR(BootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) ||
      EFI_ERROR(BootServices->HandleProtocol(Loaded->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid,
                                             (VOID **)&FileSystem)) ||
      EFI_ERROR(FileSystem->OpenVolume(FileSystem, Root)) ||
      EFI_ERROR((*Root)->Open(*Root, &File, Name, EFI_FILE_MODE_READ, 0))) {
    return NULL;
  }
  return File;
}
EXTERN_C_END
