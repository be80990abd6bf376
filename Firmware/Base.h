// Base types shared by every part of the driver and by the firmware declarations.
#pragma once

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
typedef char16_t CHAR16;
typedef void VOID;

static_assert(sizeof(UINTN) == 8 && sizeof(void *) == 8, "x86-64 only");

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

#ifndef NULL
#define NULL nullptr
#endif

// The Microsoft x64 calling convention, in the image and in host builds alike.
#define EFIAPI __attribute__((ms_abi))

// Module globals. The host build gathers them in one section so that every test can put
// them back to their load-time values; the image keeps them in its ordinary data.
#if defined(PLATFORM_IMAGE_BUILD)
#define MODULE_GLOBAL
#else
#define MODULE_GLOBAL __attribute__((section("driver_globals"), used))
#endif

#define EXTERN_C_BEGIN extern "C" {
#define EXTERN_C_END }

#define OFFSET_OF(Type, Field) __builtin_offsetof(Type, Field)
