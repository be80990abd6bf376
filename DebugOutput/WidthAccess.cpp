// Width-coded register access. Values pass through the caller's memory with exactly the
// access width, so a caller may hand in the address of any suitably sized variable.
#include "WidthAccess.h"
#include "../Entry/FatalStop.h"
#include "../Entry/Processor.h"

// Turns a width code into a single port or memory access of one, two or four bytes. The four
// access routines share AccessBytes, so the set of accepted codes is decided in one place. A read
// goes from the register into a local and from there into the caller's memory; a write takes the
// opposite path. A code without a byte count ends in FatalStop, each routine passing its own stop
// code to show where the bad code arrived.
EXTERN_C_BEGIN

namespace {
// 1, 2 or 4 bytes for a valid code, 0 for any other.
UINT32 AccessBytes(WIDTH_CODE Width) {
  // The code is not the byte count: 3 means four bytes, while 4 itself is invalid and gives 0. Bit
  // 0x80 does not alter the size, so 0x82 and 2 both give 2.
  switch (Width) {
    case 1:
    case 0x81:
      return 1;
    case 2:
    case 0x82:
      return 2;
    case 3:
    case 0x83:
      return 4;
    default:
      return 0;
  }
}
}  // namespace

VOID IoReadWidth(WIDTH_CODE Width, UINT16 Port, VOID *Value) {
  switch (AccessBytes(Width)) {
    case 1: {
      UINT8 Data = IoRead8(Port);
      // The copy needs no alignment and changes only the low byte of a wider variable: a UINT32 of
      // 0x11223344 becomes 0x112233AB after 0xAB is read.
      __builtin_memcpy(Value, &Data, 1);
      return;
    }
    case 2: {
      UINT16 Data = IoRead16(Port);
      __builtin_memcpy(Value, &Data, 2);
      return;
    }
    case 4: {
      UINT32 Data = IoRead32(Port);
      __builtin_memcpy(Value, &Data, 4);
      return;
    }
    default:
      FatalStop(STOP_IO_READ_WIDTH);
      return;
  }
}

VOID IoWriteWidth(WIDTH_CODE Width, UINT16 Port, const VOID *Value) {
  switch (AccessBytes(Width)) {
    case 1: {
      UINT8 Data;
      __builtin_memcpy(&Data, Value, 1);
      IoWrite8(Port, Data);
      return;
    }
    case 2: {
      UINT16 Data;
      __builtin_memcpy(&Data, Value, 2);
      IoWrite16(Port, Data);
      return;
    }
    case 4: {
      UINT32 Data;
      __builtin_memcpy(&Data, Value, 4);
      IoWrite32(Port, Data);
      return;
    }
    default:
      FatalStop(STOP_IO_WRITE_WIDTH);
      return;
  }
}

VOID MemReadWidth(WIDTH_CODE Width, UINT64 Address, VOID *Value) {
  switch (AccessBytes(Width)) {
    case 1: {
      UINT8 Data = MmioRead8(Address);
      __builtin_memcpy(Value, &Data, 1);
      return;
    }
    case 2: {
      UINT16 Data = MmioRead16(Address);
      __builtin_memcpy(Value, &Data, 2);
      return;
    }
    case 4: {
      UINT32 Data = MmioRead32(Address);
      __builtin_memcpy(Value, &Data, 4);
      return;
    }
    default:
      FatalStop(STOP_MEM_READ_WIDTH);
      return;
  }
}

VOID MemWriteWidth(WIDTH_CODE Width, UINT64 Address, const VOID *Value) {
  switch (AccessBytes(Width)) {
    case 1: {
      UINT8 Data;
      __builtin_memcpy(&Data, Value, 1);
      MmioWrite8(Address, Data);
      return;
    }
    case 2: {
      UINT16 Data;
      __builtin_memcpy(&Data, Value, 2);
      MmioWrite16(Address, Data);
      return;
    }
    case 4: {
      UINT32 Data;
      __builtin_memcpy(&Data, Value, 4);
      MmioWrite32(Address, Data);
      return;
    }
    default:
      FatalStop(STOP_MEM_WRITE_WIDTH);
      return;
  }
}

EXTERN_C_END
