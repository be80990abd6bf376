// The text formatter. One engine serves both entry forms. Every argument is taken as one 64-bit
// slot, in the order the directives need them. Output is bounded by the buffer: padding stops
// once the last slot is reached, and the format is not read further (nor are more arguments
// taken) after that, so the time of a call depends on the buffer and the format, never on a
// width or precision.
#include "FormatText.h"

EXTERN_C_BEGIN

const CHAR8 *const mStatusNameTable[STATUS_NAME_COUNT] = {
    "Success",                 // 0
    "Warning Unknown Glyph",   // 1
    "Warning Delete Failure",  // 2
    "Warning Write Failure",   // 3
    "Warning Buffer Too Small",// 4
    "Warning Stale Data",      // 5
    "Load Error",              // error 1
    "Invalid Parameter",       // error 2
    "Unsupported",             // error 3
    "Bad Buffer Size",         // error 4
    "Buffer Too Small",        // error 5
    "Not Ready",               // error 6
    "Device Error",            // error 7
    "Write Protected",         // error 8
    "Out of Resources",        // error 9
    "Volume Corrupt",          // error 10
    "Volume Full",             // error 11
    "No Media",                // error 12
    "Media changed",           // error 13
    "Not Found",               // error 14
    "Access Denied",           // error 15
    "No Response",             // error 16
    "No mapping",              // error 17
    "Time out",                // error 18
    "Not started",             // error 19
    "Already started",         // error 20
    "Aborted",                 // error 21
    "ICMP Error",              // error 22
    "TFTP Error",              // error 23
    "Protocol Error",          // error 24
    "Incompatible Version",    // error 25
    "Security Violation",      // error 26
    "CRC Error",               // error 27
    "End of Media",            // error 28
    "Reserved (29)",           // error 29
    "Reserved (30)",           // error 30
    "End of File",             // error 31
    "Invalid Language",        // error 32
    "Compromised Data",        // error 33
};

namespace {

constexpr CHAR8 kDigitSet[] = "0123456789ABCDEF";
constexpr CHAR8 kNullString[] = "<null string>";
constexpr CHAR8 kNullGuid[] = "<null guid>";
constexpr CHAR8 kNullTime[] = "<null time>";
constexpr CHAR8 kLineBreak[] = "\r\n";
constexpr CHAR8 kCarriageReturn[] = "\r";
constexpr CHAR8 kGuidFormat[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
constexpr CHAR8 kTimeFormat[] = "%02d/%02d/%04d  %02d:%02d";
constexpr CHAR8 kStatusFormat[] = "%08X";
constexpr UINTN kScratchSize = 38;
constexpr UINTN kDigitAreaSize = 21;

enum : UINT32 {
  kLeftJustify = 0x01,
  kSignFlag = 0x02,
  kBlankFlag = 0x04,
  kCommaFlag = 0x08,
  kLongFlag = 0x10,
  kWidthFlag = 0x20,
  kZeroFlag = 0x40,
  kPrecisionFlag = 0x80,
};

constexpr CHAR8 kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr UINT64 kOnes = 0x0101010101010101ULL;
constexpr UINT64 kHighs = 0x8080808080808080ULL;

inline UINT64 ZeroByteMask(UINT64 Word) { return (Word - kOnes) & ~Word & kHighs; }

// Whether any of the eight bytes is one the main loop treats specially ('%', line feed,
// carriage return; the callers know the word holds no NUL).
inline BOOLEAN HasSpecialByte(UINT64 Word) {
  return (ZeroByteMask(Word ^ (kOnes * '%')) | ZeroByteMask(Word ^ (kOnes * '\n')) | ZeroByteMask(Word ^ (kOnes * '\r'))) != 0;
}

// The format's NUL, or NULL when the format is longer than the limit. Reads byte by byte:
// nothing past the NUL is touched.
const CHAR8 *FindFormatEnd(const CHAR8 *Format) {
  for (UINTN Length = 0; Length <= FORMAT_TEXT_LIMIT; Length++) {
    if (Format[Length] == 0) {
      return Format + Length;
    }
  }
  return NULL;
}

// The emitters take the output position and the last slot (reserved for the NUL) and return
// the new position; keeping the position in a local lets the compiler hold it in a register.
inline CHAR8 *PutRepeated(CHAR8 *Position, CHAR8 *Last, CHAR8 Character, UINT64 Times) {
  UINT64 Room = (UINT64)(Last - Position);
  if (Times > Room) {
    Times = Room;
  }
  for (; Times != 0; Times--) {
    *Position++ = Character;
  }
  return Position;
}

inline UINT64 SaturatingIncrement(UINT64 Value) { return Value == ~0ULL ? Value : Value + 1; }

// Leading padding, as wide as the width exceeds the precision, unless left-justified.
inline CHAR8 *PadBefore(CHAR8 *Position, CHAR8 *Last, UINT32 Flags, UINT64 Width, UINT64 Precision) {
  if ((Flags & (kWidthFlag | kLeftJustify)) == kWidthFlag && Width > Precision) {
    Position = PutRepeated(Position, Last, ' ', Width - Precision);
  }
  return Position;
}

inline CHAR8 *PadAfter(CHAR8 *Position, CHAR8 *Last, UINT32 Flags, UINT64 Width, UINT64 Precision) {
  if ((Flags & (kWidthFlag | kLeftJustify)) == (kWidthFlag | kLeftJustify) && Width > Precision) {
    Position = PutRepeated(Position, Last, ' ', Width - Precision);
  }
  return Position;
}

// A text item: Count characters of an 8-bit or 16-bit string, blank-padded to the precision
// and the width. A 16-bit character is written as its low 8 bits; one whose low 8 bits are
// zero (but which is not itself the terminator) is written as '?' so that the text stays
// free of embedded NULs.
__attribute__((always_inline)) inline CHAR8 *EmitText(CHAR8 *Position, CHAR8 *Last, UINT32 Flags, UINT64 Width, UINT64 Precision, const VOID *Text,
               BOOLEAN Wide) {
  if ((Flags & (kWidthFlag | kPrecisionFlag)) == 0 && !Wide) {
    // No padding: the string is copied up to its NUL or the last slot.
    const CHAR8 *String = (const CHAR8 *)Text;
    while (Position < Last && *String != 0) {
      *Position++ = *String++;
    }
    return Position;
  }
  UINT64 Limit = (Flags & kPrecisionFlag) ? Precision : ~0ULL;
  if ((Flags & kPrecisionFlag) == 0) {
    Precision = 0;
  }
  UINT64 Count = 0;
  if (Wide) {
    const CHAR16 *String = (const CHAR16 *)Text;
    while (Count < Limit && String[Count] != 0) {
      Count++;
    }
  } else {
    const CHAR8 *String = (const CHAR8 *)Text;
    while (Count < Limit && String[Count] != 0) {
      Count++;
    }
  }
  if (Precision < Count) {
    Precision = Count;
  }
  Position = PadBefore(Position, Last, Flags, Width, Precision);
  Position = PutRepeated(Position, Last, ' ', Precision - Count);
  UINT64 Room = (UINT64)(Last - Position);
  UINT64 Copy = Count < Room ? Count : Room;
  if (Wide) {
    const CHAR16 *String = (const CHAR16 *)Text;
    for (UINT64 i = 0; i < Copy; i++) {
      CHAR8 Character = (CHAR8)(String[i] & 0xFF);
      *Position++ = Character != 0 ? Character : '?';
    }
  } else {
    const CHAR8 *String = (const CHAR8 *)Text;
    for (UINT64 i = 0; i < Copy; i++) {
      *Position++ = String[i];
    }
  }
  return PadAfter(Position, Last, Flags, Width, Precision);
}

// A number item (d, u, x, X, p). Raw is the argument slot as taken from the list.
__attribute__((always_inline)) inline CHAR8 *EmitNumber(CHAR8 *Position, CHAR8 *Last, CHAR8 Conversion, UINT32 Flags, UINT64 Width, UINT64 Precision, UINT64 Raw) {
  if (Conversion == 'p') {
    Flags = (Flags & ~(kBlankFlag | kSignFlag)) | kLongFlag;
  }
  if (Conversion == 'X' || Conversion == 'p') {
    Flags |= kZeroFlag;
  }
  if (Conversion == 'u') {
    Flags &= ~kSignFlag;
  }
  CHAR8 Prefix = 0;
  if (Flags & kBlankFlag) {
    Prefix = ' ';
  }
  if (Flags & kSignFlag) {
    Prefix = '+';
  }
  UINT64 Value = (Flags & kLongFlag) ? Raw : (UINT64)(INT64)(INT32)(UINT32)Raw;
  UINT32 Base = 16;
  BOOLEAN Comma = FALSE;
  if (Conversion == 'd' || Conversion == 'u') {
    Base = 10;
    if (Flags & kCommaFlag) {
      Comma = TRUE;
      Flags &= ~kZeroFlag;
      Precision = 1;
    }
    if (Conversion == 'd' && (INT64)Value < 0) {
      Prefix = '-';
      Value = 0 - Value;
    } else if (Conversion == 'u' && (Flags & kLongFlag) == 0) {
      Value &= 0xFFFFFFFFULL;
    }
  } else if ((Flags & kLongFlag) == 0) {
    Value &= 0xFFFFFFFFULL;
  }

  // Digits, filled from the end of the area: First..End holds them most significant first.
  CHAR8 Digits[kDigitAreaSize];
  CHAR8 *const End = Digits + kDigitAreaSize;
  CHAR8 *First = End;
  BOOLEAN NoDigits = Value == 0 && Precision == 0;
  if (Base == 10) {
    while (Value > 0xFFFFFFFFULL) {
      *--First = (CHAR8)('0' + Value % 10);
      Value /= 10;
    }
    // The rest in 32-bit arithmetic, two digits a step.
    UINT32 Small = (UINT32)Value;
    while (Small >= 100) {
      UINT32 Pair = Small % 100;
      Small /= 100;
      *--First = kDigitPairs[2 * Pair + 1];
      *--First = kDigitPairs[2 * Pair];
    }
    if (Small >= 10) {
      *--First = kDigitPairs[2 * Small + 1];
      *--First = kDigitPairs[2 * Small];
    } else {
      *--First = (CHAR8)('0' + Small);
    }
  } else {
    do {
      *--First = kDigitSet[Value & 0xF];
      Value >>= 4;
    } while (Value != 0);
  }
  if (NoDigits) {
    First = End;
  }
  UINT64 Count = (UINT64)(End - First);
  UINT32 Group = 0;
  if (Comma && Count > 0) {
    Group = (UINT32)((3 - Count % 3) % 3);
    Count += (Count - 1) / 3;
  }
  if (Prefix != 0) {
    Count++;
    Precision = SaturatingIncrement(Precision);
  }
  if ((Flags & (kZeroFlag | kWidthFlag | kLeftJustify | kPrecisionFlag)) == (kZeroFlag | kWidthFlag)) {
    Precision = Width;
  }
  if (Precision < Count) {
    Precision = Count;
  }

  Position = PadBefore(Position, Last, Flags, Width, Precision);
  if (Prefix != 0 && Position < Last) {
    *Position++ = Prefix;
  }
  Position = PutRepeated(Position, Last, '0', Precision - Count);
  if (!Comma) {
    UINT64 Room = (UINT64)(Last - Position);
    UINT64 Copy = (UINT64)(End - First);
    if (Copy > Room) {
      Copy = Room;
    }
    for (; Copy != 0; Copy--) {
      *Position++ = *First++;
    }
    return PadAfter(Position, Last, Flags, Width, Precision);
  }
  // Slot is the position within the item: the prefix holds slot 0.
  UINT64 Slot = Prefix != 0 ? 1 : 0;
  while (Slot < Count && Position < Last) {
    *Position++ = *First++;
    Slot++;
    if (Comma && ++Group == 3) {
      Group = 0;
      if (Slot < Count && Position < Last) {
        *Position++ = ',';
      }
      Slot++;
    }
  }
  return PadAfter(Position, Last, Flags, Width, Precision);
}

}  // namespace

UINTN FormatTextList(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, va_list Arguments) {
  if (Buffer == NULL || Format == NULL || BufferSize == 0 || BufferSize > FORMAT_TEXT_LIMIT) {
    return 0;
  }
  const CHAR8 *FormatEnd = FindFormatEnd(Format);
  if (FormatEnd == NULL) {
    return 0;
  }

  CHAR8 *Position = Buffer;
  CHAR8 *const Last = Buffer + BufferSize - 1;
  const CHAR8 *Next = Format;
  CHAR8 Scratch[kScratchSize];

  while (*Next != 0 && Position < Last) {
    CHAR8 Character = *Next++;

    // Plain characters go straight out, a run at a time: eight at once while the format and
    // the buffer both have eight more.
    if (Character != '%' && Character != '\n' && Character != '\r') {
      *Position++ = Character;
      while (Last - Position >= 8 && FormatEnd - Next >= 8) {
        UINT64 Word;
        __builtin_memcpy(&Word, Next, 8);
        if (HasSpecialByte(Word)) {
          break;
        }
        __builtin_memcpy(Position, &Word, 8);
        Position += 8;
        Next += 8;
      }
      while (Position < Last) {
        Character = *Next;
        if (Character == 0 || Character == '%' || Character == '\n' || Character == '\r') {
          break;
        }
        *Position++ = Character;
        Next++;
      }
      continue;
    }

    UINT32 Flags = 0;
    UINT64 Width = 0;
    UINT64 Precision = 1;
    CHAR8 Conversion = Character;

    if (Character == '%') {
      for (;;) {
        Character = *Next;
        if (Character == 0) {
          // The format ends inside the directive: an empty item, the NUL left for the loop.
          Precision = 0;
          Conversion = 0;
          break;
        }
        Next++;
        // Every flag character lies at or below '9' except l and L: test for the conversion first.
        if (Character > '9' && Character != 'l' && Character != 'L') {
          Conversion = Character;
          break;
        }
        if (Character == '.') {
          Flags |= kPrecisionFlag;
        } else if (Character == '-') {
          Flags |= kLeftJustify;
        } else if (Character == '+') {
          Flags |= kSignFlag;
        } else if (Character == ' ') {
          Flags |= kBlankFlag;
        } else if (Character == ',') {
          Flags |= kCommaFlag;
        } else if (Character == 'l' || Character == 'L') {
          Flags |= kLongFlag;
        } else if (Character == '*') {
          if (Flags & kPrecisionFlag) {
            Precision = va_arg(Arguments, UINT64);
          } else {
            Flags |= kWidthFlag;
            Width = va_arg(Arguments, UINT64);
          }
        } else if (Character >= '0' && Character <= '9') {
          if (Character == '0' && (Flags & kPrecisionFlag) == 0) {
            Flags |= kZeroFlag;
          }
          UINT64 Number = (UINT64)(Character - '0');
          while (*Next >= '0' && *Next <= '9') {
            Number = Number * 10 + (UINT64)(*Next++ - '0');
          }
          if (Flags & kPrecisionFlag) {
            Precision = Number;
          } else {
            Flags |= kWidthFlag;
            Width = Number;
          }
        } else {
          Conversion = Character;
          break;
        }
      }
    }

    const CHAR8 *Text = NULL;
    BOOLEAN Wide = FALSE;
    CHAR16 Single[2] = {0, 0};
    switch (Conversion) {
      case 'd':
      case 'u':
      case 'x':
      case 'X':
      case 'p':
        Position = EmitNumber(Position, Last, Conversion, Flags, Width, Precision, va_arg(Arguments, UINT64));
        continue;
      case 'a':
        Text = va_arg(Arguments, const CHAR8 *);
        if (Text == NULL) {
          Text = kNullString;
        }
        break;
      case 's':
      case 'S': {
        const CHAR16 *String = va_arg(Arguments, const CHAR16 *);
        if (String == NULL) {
          Text = kNullString;
        } else {
          Text = (const CHAR8 *)String;
          Wide = TRUE;
        }
        break;
      }
      case 'c':
        Single[0] = (CHAR16)va_arg(Arguments, UINT64);
        Text = (const CHAR8 *)Single;
        Wide = TRUE;
        break;
      case 'g': {
        const EFI_GUID *Guid = va_arg(Arguments, const EFI_GUID *);
        if (Guid == NULL) {
          Text = kNullGuid;
        } else {
          FormatText(Scratch, kScratchSize, kGuidFormat, (UINT64)Guid->Data1, (UINT64)Guid->Data2,
                     (UINT64)Guid->Data3, (UINT64)Guid->Data4[0], (UINT64)Guid->Data4[1],
                     (UINT64)Guid->Data4[2], (UINT64)Guid->Data4[3], (UINT64)Guid->Data4[4],
                     (UINT64)Guid->Data4[5], (UINT64)Guid->Data4[6], (UINT64)Guid->Data4[7]);
          Text = Scratch;
        }
        break;
      }
      case 't': {
        const EFI_TIME *Time = va_arg(Arguments, const EFI_TIME *);
        if (Time == NULL) {
          Text = kNullTime;
        } else {
          FormatText(Scratch, kScratchSize, kTimeFormat, (UINT64)Time->Month, (UINT64)Time->Day,
                     (UINT64)Time->Year, (UINT64)Time->Hour, (UINT64)Time->Minute);
          Text = Scratch;
        }
        break;
      }
      case 'r': {
        EFI_STATUS Status = va_arg(Arguments, EFI_STATUS);
        UINT64 Code = Status & ~EFI_ERROR_BIT;
        if ((Status & EFI_ERROR_BIT) != 0 && Code >= 1 && Code <= 33) {
          Text = mStatusNameTable[Code + 5];
        } else if ((Status & EFI_ERROR_BIT) == 0 && Status <= 5) {
          Text = mStatusNameTable[Status];
        } else {
          FormatText(Scratch, kScratchSize, kStatusFormat, Status);
          Text = Scratch;
        }
        break;
      }
      case '\n':
        Text = kLineBreak;
        if (*Next == '\r') {
          Next++;
        }
        break;
      case '\r':
        if (*Next == '\n') {
          Next++;
          Text = kLineBreak;
        } else {
          Text = kCarriageReturn;
        }
        break;
      default:
        // '%' and any unrecognised character stand for themselves; a NUL gives nothing.
        Single[0] = (CHAR16)(UINT8)Conversion;
        Text = (const CHAR8 *)Single;
        Wide = TRUE;
        break;
    }
    Position = EmitText(Position, Last, Flags, Width, Precision, Text, Wide);
  }

  *Position = 0;
  return (UINTN)(Position - Buffer);
}

UINTN FormatText(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  UINTN Length = FormatTextList(Buffer, BufferSize, Format, Arguments);
  va_end(Arguments);
  return Length;
}

EXTERN_C_END
