// The text formatter. One engine serves both entry forms, and every item (plain character, line
// break, number, string, character, GUID, time, status) goes out through one emitter. Every
// argument is taken as one 64-bit slot, in the order the directives need them. Output is bounded
// by the buffer: padding stops once the last slot is reached, and the format is not read further
// (nor are more arguments taken) after that, so the time of a call depends on the buffer and the
// format, never on a width or precision.
#include "FormatText.h"

EXTERN_C_BEGIN

const CHAR8 *const mStatusNameTable[STATUS_NAME_COUNT] = {
    "Success",                   // 0
    "Warning Unknown Glyph",     // 1
    "Warning Delete Failure",    // 2
    "Warning Write Failure",     // 3
    "Warning Buffer Too Small",  // 4
    "Warning Stale Data",        // 5
    "Load Error",                // error 1
    "Invalid Parameter",         // error 2
    "Unsupported",               // error 3
    "Bad Buffer Size",           // error 4
    "Buffer Too Small",          // error 5
    "Not Ready",                 // error 6
    "Device Error",              // error 7
    "Write Protected",           // error 8
    "Out of Resources",          // error 9
    "Volume Corrupt",            // error 10
    "Volume Full",               // error 11
    "No Media",                  // error 12
    "Media changed",             // error 13
    "Not Found",                 // error 14
    "Access Denied",             // error 15
    "No Response",               // error 16
    "No mapping",                // error 17
    "Time out",                  // error 18
    "Not started",               // error 19
    "Already started",           // error 20
    "Aborted",                   // error 21
    "ICMP Error",                // error 22
    "TFTP Error",                // error 23
    "Protocol Error",            // error 24
    "Incompatible Version",      // error 25
    "Security Violation",        // error 26
    "CRC Error",                 // error 27
    "End of Media",              // error 28
    "Reserved (29)",             // error 29
    "Reserved (30)",             // error 30
    "End of File",               // error 31
    "Invalid Language",          // error 32
    "Compromised Data",          // error 33
};

namespace {

constexpr CHAR8 kDigitSet[] = "0123456789ABCDEF";
constexpr CHAR8 kNullString[] = "<null string>";
constexpr CHAR8 kNullGuid[] = "<null guid>";
constexpr CHAR8 kNullTime[] = "<null time>";
constexpr CHAR8 kLineBreak[] = "\r\n";
constexpr CHAR8 kCarriageReturn[] = "\r";
constexpr CHAR8 kGuidFormat[] = "%08x-%04x-%04x-%04x-%012lx";
constexpr CHAR8 kTimeFormat[] = "%02d/%02d/%04d  %02d:%02d";
constexpr CHAR8 kStatusFormat[] = "%08X";
constexpr UINTN kScratchSize = 38;
// The 20 decimal digits of a 64-bit value with their six thousands separators.
constexpr UINTN kDigitAreaSize = 26;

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

constexpr UINT64 kSpecialCharacters = (1ULL << 0) | (1ULL << '\n') | (1ULL << '\r') | (1ULL << '%');

constexpr UINT64 kOnes = 0x0101010101010101ULL;

// The bytes of a word of eight format characters (none of them the NUL) that are a line feed, a
// carriage return or a '%': the lowest set bit lies in the first of them (higher bits may be set
// in error). A byte is zero exactly where the word matches the character.
inline UINT64 SpecialCharacterBytes(UINT64 Word) {
  auto ZeroBytes = [](UINT64 Bytes) { return (Bytes - kOnes) & ~Bytes & (kOnes << 7); };
  return ZeroBytes(Word ^ (kOnes * '\n')) | ZeroBytes(Word ^ (kOnes * '\r')) | ZeroBytes(Word ^ (kOnes * '%'));
}

// Writes Character Times times, but never on or past the last slot.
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

// One item: blanks up to the width (before the item, or after it when left-justified), the
// prefix of a number, Fill up to the precision (zeros for numbers, blanks for text), then Count
// characters of Text, 8-bit or 16-bit (an 8-bit text holds no zero among them). Precision
// already counts the prefix. A 16-bit character is written as its low 8 bits; one whose low 8
// bits are zero is written as '?' so that the text stays free of embedded NULs. Nothing is
// written on or past the last slot.
inline CHAR8 *EmitItem(CHAR8 *Position, CHAR8 *Last, UINT32 Flags, UINT64 Width, UINT64 Precision, CHAR8 Prefix,
                       CHAR8 Fill, const VOID *Text, UINT64 Count, BOOLEAN Wide) {
  const CHAR8 *Narrow = (const CHAR8 *)Text;
  const CHAR16 *Wider = (const CHAR16 *)Text;
  UINT64 Total = Count + (Prefix != 0 ? 1 : 0);
  if (Precision < Total) {
    Precision = Total;
  }
  UINT64 Pad = (Flags & kWidthFlag) != 0 && Width > Precision ? Width - Precision : 0;
  if ((Flags & kLeftJustify) == 0) {
    Position = PutRepeated(Position, Last, ' ', Pad);
  }
  if (Prefix != 0 && Position < Last) {
    *Position++ = Prefix;
  }
  Position = PutRepeated(Position, Last, Fill, Precision - Total);
  UINT64 Room = (UINT64)(Last - Position);
  if (Count > Room) {
    Count = Room;
  }
  if (Wide) {
    for (UINT64 Index = 0; Index < Count; Index++) {
      CHAR8 Character = (CHAR8)Wider[Index];
      *Position++ = Character != 0 ? Character : '?';
    }
  } else {
    for (UINT64 Index = 0; Index < Count; Index++) {
      *Position++ = Narrow[Index];
    }
  }
  if ((Flags & kLeftJustify) != 0) {
    Position = PutRepeated(Position, Last, ' ', Pad);
  }
  return Position;
}

}  // namespace

UINTN FormatTextList(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, va_list Arguments) {
  if (Buffer == NULL || Format == NULL || BufferSize == 0 || BufferSize > FORMAT_TEXT_LIMIT) {
    return 0;
  }
  // The length check reads the format byte by byte up to its NUL, so nothing past it is touched,
  // and refuses a format over the limit before anything is written.
  UINTN Length = 0;
  while (Format[Length] != 0) {
    if (++Length > FORMAT_TEXT_LIMIT) {
      return 0;
    }
  }
  const CHAR8 *const FormatEnd = Format + Length;

  CHAR8 *Position = Buffer;
  CHAR8 *const Last = Buffer + BufferSize - 1;
  const CHAR8 *Next = Format;
  CHAR8 Scratch[kScratchSize];
  CHAR8 Digits[kDigitAreaSize];

  while (Position < Last) {
    CHAR8 Character = *Next;
    // Plain text goes straight out. The characters the loop treats specially (NUL, line feed,
    // carriage return, '%') all lie below 64, so one bit test tells them apart.
    if ((UINT8)Character >= 64 || ((kSpecialCharacters >> (UINT8)Character) & 1) == 0) {
      *Position++ = Character;
      Next++;
      // The rest of a run eight characters at a time while the format (before its NUL) and the
      // buffer both have eight more; the word holding a special character gives the run's end.
      while (FormatEnd - Next >= 8 && Last - Position >= 8) {
        UINT64 Word;
        __builtin_memcpy(&Word, Next, 8);
        UINT64 Special = SpecialCharacterBytes(Word);
        if (Special == 0) {
          __builtin_memcpy(Position, &Word, 8);
          Position += 8;
          Next += 8;
          continue;
        }
        for (UINTN Run = (UINTN)__builtin_ctzll(Special) >> 3; Run != 0; Run--) {
          *Position++ = *Next++;
        }
        break;
      }
      continue;
    }
    if (Character == 0) {
      break;
    }
    Next++;

    UINT32 Flags = 0;
    UINT64 Width = 0;
    UINT64 Precision = 1;
    CHAR8 Conversion = Character;
    if (Character == '%') {
      // Flags, width and precision up to the conversion character.
      for (;;) {
        Conversion = *Next;
        if (Conversion == 0) {
          // The format ends inside the directive: an empty item, the NUL left for the loop.
          Precision = 0;
          break;
        }
        Next++;
        // Every flag character lies at or below '9' apart from 'l' and 'L': conversion
        // characters leave at once.
        if ((UINT8)Conversion > '9' && Conversion != 'l' && Conversion != 'L') {
          break;
        }
        UINT64 Number;
        if (Conversion == '.') {
          Flags |= kPrecisionFlag;
          continue;
        } else if (Conversion == '-') {
          Flags |= kLeftJustify;
          continue;
        } else if (Conversion == '+') {
          Flags |= kSignFlag;
          continue;
        } else if (Conversion == ' ') {
          Flags |= kBlankFlag;
          continue;
        } else if (Conversion == ',') {
          Flags |= kCommaFlag;
          continue;
        } else if (Conversion == 'l' || Conversion == 'L') {
          Flags |= kLongFlag;
          continue;
        } else if (Conversion == '*') {
          Number = va_arg(Arguments, UINT64);
        } else if ((UINT8)(Conversion - '0') <= 9) {
          if (Conversion == '0' && (Flags & kPrecisionFlag) == 0) {
            Flags |= kZeroFlag;
          }
          Number = (UINT64)(Conversion - '0');
          while ((UINT8)(*Next - '0') <= 9) {
            Number = Number * 10 + (UINT64)(*Next++ - '0');
          }
        } else {
          break;
        }
        if (Flags & kPrecisionFlag) {
          Precision = Number;
        } else {
          Flags |= kWidthFlag;
          Width = Number;
        }
      }
    }

    BOOLEAN Decimal = FALSE;
    const VOID *Text = NULL;
    BOOLEAN Wide = FALSE;
    CHAR16 Single[2] = {0, 0};
    CHAR8 Prefix = '\0';
    CHAR8 Fill = ' ';
    UINT64 Limit = ~0ULL;
    UINT64 Count = 0;
    switch (Conversion) {
      case 'p':
        Flags = (Flags & ~(kBlankFlag | kSignFlag)) | kLongFlag;
        [[fallthrough]];
      case 'X':
        Flags |= kZeroFlag;
        [[fallthrough]];
      case 'x':
        Flags &= ~kCommaFlag;
        goto Number;
      case 'u':
        Flags &= ~kSignFlag;
        [[fallthrough]];
      case 'd':
        Decimal = TRUE;
        goto Number;
      case 'a':
        Text = va_arg(Arguments, const CHAR8 *);
        break;
      case 's':
      case 'S':
        Text = va_arg(Arguments, const CHAR16 *);
        Wide = Text != NULL;
        break;
      case 'c':
        Single[0] = (CHAR16)va_arg(Arguments, UINT64);
        Text = Single;
        Wide = TRUE;
        break;
      case 'g': {
        const EFI_GUID *Guid = va_arg(Arguments, const EFI_GUID *);
        Text = kNullGuid;
        if (Guid != NULL) {
          // The eight bytes of Data4 in order: two, then six, each group as one big-endian number.
          UINT64 Node = 0;
          for (UINTN Index = 2; Index < 8; Index++) {
            Node = Node << 8 | Guid->Data4[Index];
          }
          FormatText(Scratch, kScratchSize, kGuidFormat, (UINT64)Guid->Data1, (UINT64)Guid->Data2, (UINT64)Guid->Data3,
                     (UINT64)(Guid->Data4[0] << 8 | Guid->Data4[1]), Node);
          Text = Scratch;
        }
        break;
      }
      case 't': {
        const EFI_TIME *Time = va_arg(Arguments, const EFI_TIME *);
        Text = kNullTime;
        if (Time != NULL) {
          FormatText(Scratch, kScratchSize, kTimeFormat, (UINT64)Time->Month, (UINT64)Time->Day, (UINT64)Time->Year,
                     (UINT64)Time->Hour, (UINT64)Time->Minute);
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
        // A line feed, also one followed by a carriage return, gives "\r\n".
        Text = kLineBreak;
        if (*Next == '\r') {
          Next++;
        }
        break;
      case '\r':
        // A carriage return followed by a line feed gives "\r\n"; a lone one stays as it is.
        Text = kCarriageReturn;
        if (*Next == '\n') {
          Next++;
          Text = kLineBreak;
        }
        break;
      default:
        // '%' and any unrecognised character stand for themselves; a NUL gives nothing.
        Single[0] = (CHAR16)(UINT8)Conversion;
        Text = Single;
        Wide = TRUE;
        break;
    }
    // A text item: its characters up to the first zero one, at most the precision if given;
    // without a precision it is not padded to one.
    if (Text == NULL) {
      Text = kNullString;
    }
    if (Flags & kPrecisionFlag) {
      Limit = Precision;
    } else {
      Precision = 0;
    }
    if (Wide) {
      while (Count < Limit && ((const CHAR16 *)Text)[Count] != 0) {
        Count++;
      }
    } else {
      while (Count < Limit && ((const CHAR8 *)Text)[Count] != 0) {
        Count++;
      }
    }
    goto Emit;

  Number : {
    UINT64 Value = va_arg(Arguments, UINT64);
    if ((Flags & kLongFlag) == 0) {
      Value = Conversion == 'd' ? (UINT64)(INT64)(INT32)(UINT32)Value : (UINT64)(UINT32)Value;
    }
    Prefix = (Flags & kSignFlag) ? '+' : (Flags & kBlankFlag) ? ' ' : '\0';
    if (Flags & kCommaFlag) {
      Flags &= ~kZeroFlag;
      Precision = 1;
    }
    if (Conversion == 'd' && (INT64)Value < 0) {
      Prefix = '-';
      Value = 0 - Value;
    }
    // Digits, least significant first, from the end of the area, with the thousands separators
    // between them; a value 0 with precision 0 has none.
    CHAR8 *const End = Digits + kDigitAreaSize;
    CHAR8 *First = End;
    if (Value != 0 || Precision != 0) {
      UINT32 Group = 0;
      do {
        UINT32 Digit;
        if (Decimal) {
          Digit = (UINT32)(Value % 10);
          Value /= 10;
        } else {
          Digit = (UINT32)(Value & 0xF);
          Value >>= 4;
        }
        *--First = kDigitSet[Digit];
        if ((Flags & kCommaFlag) && ++Group == 3 && Value != 0) {
          *--First = ',';
          Group = 0;
        }
      } while (Value != 0);
    }
    if (Prefix != 0 && Precision != ~0ULL) {
      Precision++;
    }
    if ((Flags & (kZeroFlag | kWidthFlag | kLeftJustify | kPrecisionFlag)) == (kZeroFlag | kWidthFlag)) {
      Precision = Width;
    }
    Text = First;
    Count = (UINT64)(End - First);
    Fill = '0';
  }
  Emit:
    Position = EmitItem(Position, Last, Flags, Width, Precision, Prefix, Fill, Text, Count, Wide);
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
