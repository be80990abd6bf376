/* The test's own stand-in for a platform tree's <Uefi.h>: only the UEFI base types, written from
   their definitions (fixed-width integers, natural-width integers of an x86-64 machine, EFI_GUID,
   LIST_ENTRY, the x64 calling convention), and OFFSET_OF. Nothing more, so that the shipped
   header is shown to need nothing else. */
#ifndef CONSUMER_UEFI_H_
#define CONSUMER_UEFI_H_

typedef unsigned char UINT8;
typedef signed char INT8;
typedef unsigned short UINT16;
typedef short INT16;
typedef unsigned int UINT32;
typedef int INT32;
typedef unsigned long long UINT64;
typedef long long INT64;
typedef UINT64 UINTN;
typedef INT64 INTN;
typedef UINT8 BOOLEAN;
typedef char CHAR8;
typedef unsigned short CHAR16;
typedef void VOID;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#define NULL ((VOID *)0)
#define EFIAPI __attribute__((ms_abi))
#define OFFSET_OF(TYPE, Field) ((UINTN) __builtin_offsetof(TYPE, Field))

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

typedef struct _LIST_ENTRY LIST_ENTRY;
struct _LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};

#endif
