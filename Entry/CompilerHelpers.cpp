// The helpers the compiler may call in the freestanding image. Byte loops through volatile
// pointers, so that they are never turned back into calls of themselves.
#include "../Firmware/Base.h"

EXTERN_C_BEGIN

void *memcpy(void *Destination, const void *Source, UINTN Length) {
  volatile UINT8 *D = (volatile UINT8 *)Destination;
  const volatile UINT8 *S = (const volatile UINT8 *)Source;
  for (UINTN i = 0; i < Length; i++) D[i] = S[i];
  return Destination;
}

void *memmove(void *Destination, const void *Source, UINTN Length) {
  volatile UINT8 *D = (volatile UINT8 *)Destination;
  const volatile UINT8 *S = (const volatile UINT8 *)Source;
  if (D < S) {
    for (UINTN i = 0; i < Length; i++) D[i] = S[i];
  } else {
    for (UINTN i = Length; i-- > 0;) D[i] = S[i];
  }
  return Destination;
}

void *memset(void *Buffer, int Value, UINTN Length) {
  volatile UINT8 *B = (volatile UINT8 *)Buffer;
  for (UINTN i = 0; i < Length; i++) B[i] = (UINT8)Value;
  return Buffer;
}

int memcmp(const void *A, const void *B, UINTN Length) {
  const volatile UINT8 *X = (const volatile UINT8 *)A;
  const volatile UINT8 *Y = (const volatile UINT8 *)B;
  for (UINTN i = 0; i < Length; i++) {
    if (X[i] != Y[i]) return X[i] < Y[i] ? -1 : 1;
  }
  return 0;
}

// Floating-point use marker that the Microsoft-target compiler may reference.
int _fltused = 0;

EXTERN_C_END
