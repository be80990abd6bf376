// The text formatter. One engine serves both entry forms. Every argument is taken as one 64-bit
// slot, in the order the directives need them. Output is bounded by the buffer: padding stops
// once the last slot is reached, and the format is not read further (nor are more arguments
// taken) after that, so the time of a call depends on the buffer and the format, never on a
// width or precision.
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

// The general emitters below handle every item; the main loop takes shorter paths for the
// common ones (plain text, line breaks, numbers and 8-bit strings with small widths) when the
// buffer has room for the whole item.

// A text item: Count characters of an 8-bit or 16-bit string, blank-padded to the precision
// and the width. A 16-bit character is written as its low 8 bits; one whose low 8 bits are
// zero (but which is not itself the terminator) is written as '?' so that the text stays
// free of embedded NULs.
__attribute__((noinline)) CHAR8 *EmitText(CHAR8 *Position, CHAR8 *Last, UINT32 Flags, UINT64 Width, UINT64 Precision,
                                          const VOID *Text, BOOLEAN Wide) {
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

// A number item (d, u, x, X, p), any flags, width, precision and room. Raw is the argument slot as taken from the list.
__attribute__((noinline)) CHAR8 *EmitNumber(CHAR8 *Position, CHAR8 *Last, CHAR8 Conversion, UINT32 Flags, UINT64 Width,
                                            UINT64 Precision, UINT64 Raw) {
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

// Format characters the main loop treats specially: the NUL, '%', line feed, carriage return.
struct SpecialTable {
  UINT8 Is[256];
  constexpr SpecialTable() : Is{} {
    Is[0] = 1;
    Is[(UINT8)'%'] = 1;
    Is[(UINT8)'\n'] = 1;
    Is[(UINT8)'\r'] = 1;
  }
};
constexpr SpecialTable kSpecial;

// What a character inside a directive does: 0 for a conversion character (the NUL included),
// the flag it sets for '.', '-', '+', blank, ',', 'l' and 'L', or one of two codes for the
// digits and '*', which take a number.
constexpr UINT8 kDigitClass = 0x20;
constexpr UINT8 kStarClass = 0x40;
struct DirectiveTable {
  UINT8 Class[256];
  constexpr DirectiveTable() : Class{} {
    Class[(UINT8)'.'] = kPrecisionFlag;
    Class[(UINT8)'-'] = kLeftJustify;
    Class[(UINT8)'+'] = kSignFlag;
    Class[(UINT8)' '] = kBlankFlag;
    Class[(UINT8)','] = kCommaFlag;
    Class[(UINT8)'l'] = kLongFlag;
    Class[(UINT8)'L'] = kLongFlag;
    Class[(UINT8)'*'] = kStarClass;
    for (UINTN Digit = '0'; Digit <= '9'; Digit++) {
      Class[Digit] = kDigitClass;
    }
  }
};
constexpr DirectiveTable kDirective;
static_assert((kDigitClass | kStarClass) == (kWidthFlag | kZeroFlag), "the number codes are not set as flags");

constexpr UINT64 kOnes = 0x0101010101010101ULL;
constexpr UINT64 kHighs = 0x8080808080808080ULL;

// A high bit in each byte of the word that is zero; bits above the lowest may be false, so
// only the lowest is used.
inline UINT64 ZeroByteMask(UINT64 Word) { return (Word - kOnes) & ~Word & kHighs; }

// The bytes of a word (eight format characters before the NUL) that are '%', line feed or
// carriage return: the lowest set bit marks the first.
inline UINT64 SpecialBytes(UINT64 Word) {
  return ZeroByteMask(Word ^ (kOnes * '%')) | ZeroByteMask(Word ^ (kOnes * '\n')) | ZeroByteMask(Word ^ (kOnes * '\r'));
}

// The short paths. A number or 8-bit string item whose width and precision are below
// kFastLimit is at most kFastLimit characters long (20 digits and a prefix included), apart
// from a string's own characters, which are copied bounded by the last slot. With kFastRoom
// slots left before the last one, such an item is written without testing each character
// against the last slot: padding and digits go out a word at a time, and a word may reach
// past the item's end (never past kFastRoom); what it leaves there is written over by the
// next item, or lies beyond the terminating NUL.
constexpr UINT64 kFastLimit = 32;
constexpr UINTN kFastRoom = 2 * kFastLimit;

inline void Store8(CHAR8 *To, UINT64 Word) { __builtin_memcpy(To, &Word, 8); }
inline UINT64 Load8(const CHAR8 *From) {
  UINT64 Word;
  __builtin_memcpy(&Word, From, 8);
  return Word;
}

// Writes 32 copies of a character; the caller advances by the count it needs (below 32).
inline void Fill32(CHAR8 *To, UINT64 Pattern) {
  Store8(To, Pattern);
  Store8(To + 8, Pattern);
  Store8(To + 16, Pattern);
  Store8(To + 24, Pattern);
}
constexpr UINT64 kBlanks = kOnes * ' ';
constexpr UINT64 kZeros = kOnes * '0';

// Copies exactly Count bytes; the source bytes read are those copied.
inline CHAR8 *CopyRun(CHAR8 *To, const CHAR8 *From, UINTN Count) {
  if (Count >= 8) {
    UINTN Done = 0;
    for (; Count - Done > 8; Done += 8) {
      Store8(To + Done, Load8(From + Done));
    }
    Store8(To + Count - 8, Load8(From + Count - 8));
  } else if (Count >= 4) {
    UINT32 Head, Tail;
    __builtin_memcpy(&Head, From, 4);
    __builtin_memcpy(&Tail, From + Count - 4, 4);
    __builtin_memcpy(To, &Head, 4);
    __builtin_memcpy(To + Count - 4, &Tail, 4);
  } else if (Count >= 2) {
    UINT16 Head, Tail;
    __builtin_memcpy(&Head, From, 2);
    __builtin_memcpy(&Tail, From + Count - 2, 2);
    __builtin_memcpy(To, &Head, 2);
    __builtin_memcpy(To + Count - 2, &Tail, 2);
  } else if (Count == 1) {
    *To = *From;
  }
  return To + Count;
}

// Copies an 8-bit string up to its NUL or the last slot, reading nothing past the NUL.
inline CHAR8 *CopyString(CHAR8 *Position, CHAR8 *Last, const CHAR8 *String) {
  while (Last - Position >= 4) {
    CHAR8 Character;
    if ((Character = String[0]) == 0) return Position;
    Position[0] = Character;
    if ((Character = String[1]) == 0) return Position + 1;
    Position[1] = Character;
    if ((Character = String[2]) == 0) return Position + 2;
    Position[2] = Character;
    if ((Character = String[3]) == 0) return Position + 3;
    Position[3] = Character;
    Position += 4;
    String += 4;
  }
  while (Position < Last && *String != 0) {
    *Position++ = *String++;
  }
  return Position;
}

// The eight hexadecimal digits of a 32-bit value as a word whose bytes are in text order.
inline UINT64 HexDigits8(UINT32 Value) {
  UINT64 Nibbles = Value;
  Nibbles = ((Nibbles & 0xFFFF0000ULL) << 16) | (Nibbles & 0x0000FFFFULL);
  Nibbles = ((Nibbles & 0x0000FF000000FF00ULL) << 8) | (Nibbles & 0x000000FF000000FFULL);
  Nibbles = ((Nibbles & 0x00F000F000F000F0ULL) << 4) | (Nibbles & 0x000F000F000F000FULL);
  // Each byte holds one digit, least significant first; letters lie 7 above '9' + 1.
  UINT64 Letters = ((Nibbles + kOnes * 6) >> 4) & kOnes;
  return __builtin_bswap64(Nibbles + kZeros + Letters * 7);
}

// 0, then 10 to the power of 1 to 19: a value has more than n decimal digits when it is at
// least entry n, n being the estimate from its bit count.
constexpr UINT64 kPowersOfTen[20] = {0ULL,
                                     10ULL,
                                     100ULL,
                                     1000ULL,
                                     10000ULL,
                                     100000ULL,
                                     1000000ULL,
                                     10000000ULL,
                                     100000000ULL,
                                     1000000000ULL,
                                     10000000000ULL,
                                     100000000000ULL,
                                     1000000000000ULL,
                                     10000000000000ULL,
                                     100000000000000ULL,
                                     1000000000000000ULL,
                                     10000000000000000ULL,
                                     100000000000000000ULL,
                                     1000000000000000000ULL,
                                     10000000000000000000ULL};

// Writes the decimal digits of Value so that the last one lies just before End.
inline void WriteDecimal(CHAR8 *End, UINT64 Value) {
  while (Value > 0xFFFFFFFFULL) {
    UINT64 Pair = Value % 100;
    Value /= 100;
    End -= 2;
    __builtin_memcpy(End, &kDigitPairs[2 * Pair], 2);
  }
  UINT32 Small = (UINT32)Value;
  while (Small >= 100) {
    UINT32 Pair = Small % 100;
    Small /= 100;
    End -= 2;
    __builtin_memcpy(End, &kDigitPairs[2 * Pair], 2);
  }
  if (Small >= 10) {
    __builtin_memcpy(End - 2, &kDigitPairs[2 * Small], 2);
  } else {
    End[-1] = (CHAR8)('0' + Small);
  }
}

// A number item on the short path (no comma flag for d and u). Flags already carry what the
// conversion implies (see the main loop); Signed is set for d.
__attribute__((always_inline)) inline CHAR8 *EmitNumberFast(CHAR8 *Position, BOOLEAN Decimal, BOOLEAN Signed,
                                                            UINT32 Flags, UINT64 Width, UINT64 Precision, UINT64 Raw) {
  CHAR8 Prefix = (Flags & kSignFlag) ? '+' : (Flags & kBlankFlag) ? ' ' : '\0';
  UINT64 Value = (Flags & kLongFlag) ? Raw : Signed ? (UINT64)(INT64)(INT32)(UINT32)Raw : (UINT64)(UINT32)Raw;
  if (Signed && (INT64)Value < 0) {
    Prefix = '-';
    Value = 0 - Value;
  }
  UINTN Bits = 64 - (UINTN)__builtin_clzll(Value | 1);
  UINTN DigitCount;
  if (Decimal) {
    UINTN Estimate = (Bits * 1233) >> 12;  // Bits * log10(2), rounded down
    DigitCount = Estimate + (Value >= kPowersOfTen[Estimate]);
  } else {
    DigitCount = (Bits + 3) >> 2;
  }
  if (Value == 0 && Precision == 0) {
    DigitCount = 0;
  }
  UINTN HasPrefix = Prefix != 0;
  UINTN Count = DigitCount + HasPrefix;
  Precision += HasPrefix;
  if ((Flags & (kZeroFlag | kWidthFlag | kLeftJustify | kPrecisionFlag)) == (kZeroFlag | kWidthFlag)) {
    Precision = Width;
  }
  if (Precision < Count) {
    Precision = Count;
  }
  UINTN Pad = Width > Precision ? (UINTN)(Width - Precision) : 0;
  if (Pad != 0 && (Flags & kLeftJustify) == 0) {
    Fill32(Position, kBlanks);
    Position += Pad;
  }
  *Position = Prefix;
  Position += HasPrefix;
  UINTN Zeros = (UINTN)Precision - Count;
  if (Zeros != 0) {
    Fill32(Position, kZeros);
    Position += Zeros;
  }
  if (DigitCount != 0) {
    if (Decimal) {
      Position += DigitCount;
      WriteDecimal(Position, Value);
    } else if (DigitCount <= 8) {
      Store8(Position, HexDigits8((UINT32)Value) >> (8 * (8 - DigitCount)));
      Position += DigitCount;
    } else {
      Store8(Position, HexDigits8((UINT32)(Value >> 32)) >> (8 * (16 - DigitCount)));
      Position += DigitCount - 8;
      Store8(Position, HexDigits8((UINT32)Value));
      Position += 8;
    }
  }
  if (Pad != 0 && (Flags & kLeftJustify) != 0) {
    Fill32(Position, kBlanks);
    Position += Pad;
  }
  return Position;
}

// An 8-bit string item on the short path (no precision flag): the same text as EmitText.
// The string is read no further than its NUL.
__attribute__((always_inline)) inline CHAR8 *EmitStringFast(CHAR8 *Position, CHAR8 *Last, UINT32 Flags, UINT64 Width,
                                                            const CHAR8 *String) {
  if ((Flags & kWidthFlag) == 0) {
    return CopyString(Position, Last, String);
  }
  if (Flags & kLeftJustify) {
    CHAR8 *Start = Position;
    Position = CopyString(Position, Last, String);
    UINTN Copied = (UINTN)(Position - Start);
    if (Copied < Width) {
      // Copied is below kFastLimit here, so the fill stays within the room.
      Fill32(Position, kBlanks);
      Position += Width - Copied;
    }
    return Position;
  }
  // Right-justified: the string is measured up to the width; one at least as long as the
  // width has no padding.
  UINTN Length = 0;
  while (Length < Width && String[Length] != 0) {
    Length++;
  }
  if (Length == Width) {
    return CopyString(Position, Last, String);
  }
  Fill32(Position, kBlanks);
  Position += Width - Length;
  return CopyRun(Position, String, Length);
}

}  // namespace

UINTN FormatTextList(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, va_list Arguments) {
  if (Buffer == NULL || Format == NULL || BufferSize == 0 || BufferSize > FORMAT_TEXT_LIMIT) {
    return 0;
  }

  // The length check: the format is read byte by byte up to its NUL, so nothing past it is
  // touched. The limit is tested every eight characters and at the NUL; characters read beyond
  // the limit before that lie before the NUL, inside the format. The same pass finds where the
  // leading plain text ends (at the first special character), so that it is copied without
  // being examined again.
  UINTN Length = 0;
  for (;;) {
    if (Length > FORMAT_TEXT_LIMIT) {
      return 0;
    }
#define SCAN_ONE()                               \
  if (kSpecial.Is[(UINT8)Format[Length]] != 0) { \
    goto FoundSpecial;                           \
  }                                              \
  Length++;
    SCAN_ONE() SCAN_ONE() SCAN_ONE() SCAN_ONE() SCAN_ONE() SCAN_ONE() SCAN_ONE() SCAN_ONE()
#undef SCAN_ONE
  }
FoundSpecial:
  const UINTN Leading = Length;
  if (Format[Length] != 0) {
    Length++;
    for (;;) {
      if (Length > FORMAT_TEXT_LIMIT) {
        return 0;
      }
#define SCAN_ONE()           \
  if (Format[Length] == 0) { \
    goto FoundEnd;           \
  }                          \
  Length++;
      SCAN_ONE() SCAN_ONE() SCAN_ONE() SCAN_ONE() SCAN_ONE() SCAN_ONE() SCAN_ONE() SCAN_ONE()
#undef SCAN_ONE
    }
  }
FoundEnd:
  if (Length > FORMAT_TEXT_LIMIT) {
    return 0;
  }
  const CHAR8 *const FormatEnd = Format + Length;

  CHAR8 *Position = Buffer;
  CHAR8 *const Last = Buffer + BufferSize - 1;
  CHAR8 Scratch[kScratchSize];
  UINTN Room = BufferSize - 1;
  const CHAR8 *Next = Format + Leading;
  Position = CopyRun(Position, Format, Leading < Room ? Leading : Room);

  while (Position < Last) {
    CHAR8 Character = *Next;
    if (!kSpecial.Is[(UINT8)Character]) {
      // A plain-text run. A single character (often a blank between directives) goes out at
      // once; longer runs eight characters at a time while the format and the buffer both have
      // eight more. The word holding a special character is stored whole; the run ends before
      // that character, and the next item writes over the rest.
      *Position++ = Character;
      Next++;
      if (kSpecial.Is[(UINT8)*Next] != 0) {
        continue;
      }
      UINTN Available = (UINTN)(FormatEnd - Next);
      UINTN Room = (UINTN)(Last - Position);
      for (UINTN Words = (Available < Room ? Available : Room) / 8; Words != 0; Words--) {
        UINT64 Word = Load8(Next);
        UINT64 Specials = SpecialBytes(Word);
        Store8(Position, Word);
        if (Specials != 0) {
          UINTN Run = (UINTN)__builtin_ctzll(Specials) >> 3;
          Position += Run;
          Next += Run;
          goto RunEnd;
        }
        Position += 8;
        Next += 8;
      }
      while (Position < Last && !kSpecial.Is[(UINT8)*Next]) {
        *Position++ = *Next++;
      }
      continue;
    RunEnd:
      Character = *Next;
    }
    if (Character == 0) {
      break;
    }
    Next++;

    if (Character != '%') {
      // A line break: line feed, line feed and carriage return, or carriage return and line
      // feed give "\r\n"; a lone carriage return stays as it is.
      BOOLEAN Pair = Character == '\n' || *Next == '\n';
      if (*Next == (Character == '\n' ? '\r' : '\n')) {
        Next++;
      }
      *Position++ = '\r';
      if (Pair && Position < Last) {
        *Position++ = '\n';
      }
      continue;
    }

    // A directive: flags, width and precision up to the conversion character.
    UINT32 Flags = 0;
    UINT64 Width = 0;
    UINT64 Precision = 1;
    for (;;) {
      Character = *Next;
      UINT8 Class = kDirective.Class[(UINT8)Character];
      if (Class == 0) {
        break;
      }
      Next++;
      if ((Class & (kDigitClass | kStarClass)) == 0) {
        Flags |= Class;
        continue;
      }
      UINT64 Number;
      if (Class == kStarClass) {
        Number = va_arg(Arguments, UINT64);
      } else {
        if (Character == '0' && (Flags & kPrecisionFlag) == 0) {
          Flags |= kZeroFlag;
        }
        Number = (UINT64)(Character - '0');
        for (;;) {
          UINT8 Digit = (UINT8)(*Next - '0');
          if (Digit > 9) {
            break;
          }
          Number = Number * 10 + Digit;
          Next++;
        }
      }
      if (Flags & kPrecisionFlag) {
        Precision = Number;
      } else {
        Flags |= kWidthFlag;
        Width = Number;
      }
    }
    CHAR8 Conversion = Character;
    if (Conversion != 0) {
      Next++;
    } else {
      // The format ends inside the directive: an empty item, the NUL left for the loop.
      Precision = 0;
    }

    BOOLEAN Short = (Width | Precision) < kFastLimit && (UINTN)(Last - Position) >= kFastRoom;
    BOOLEAN Decimal;
    const CHAR8 *Text = NULL;
    BOOLEAN Wide = FALSE;
    CHAR16 Single[2] = {0, 0};
    switch (Conversion) {
      case 'p':
        Flags = (Flags & ~(kBlankFlag | kSignFlag)) | kLongFlag;
        [[fallthrough]];
      case 'X':
        Flags |= kZeroFlag;
        [[fallthrough]];
      case 'x':
        Decimal = FALSE;
        goto Number;
      case 'u':
        Flags &= ~kSignFlag;
        [[fallthrough]];
      case 'd':
        Decimal = TRUE;
        goto Number;
      case 'a':
        Text = va_arg(Arguments, const CHAR8 *);
        if (Text == NULL) {
          Text = kNullString;
        }
        if (Short && (Flags & kPrecisionFlag) == 0) {
          Position = EmitStringFast(Position, Last, Flags, Width, Text);
          continue;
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
          FormatText(Scratch, kScratchSize, kGuidFormat, (UINT64)Guid->Data1, (UINT64)Guid->Data2, (UINT64)Guid->Data3,
                     (UINT64)Guid->Data4[0], (UINT64)Guid->Data4[1], (UINT64)Guid->Data4[2], (UINT64)Guid->Data4[3],
                     (UINT64)Guid->Data4[4], (UINT64)Guid->Data4[5], (UINT64)Guid->Data4[6], (UINT64)Guid->Data4[7]);
          Text = Scratch;
        }
        break;
      }
      case 't': {
        const EFI_TIME *Time = va_arg(Arguments, const EFI_TIME *);
        if (Time == NULL) {
          Text = kNullTime;
        } else {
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
      case '%':
        if ((Flags & (kWidthFlag | kPrecisionFlag)) == 0) {
          *Position++ = '%';
          continue;
        }
        [[fallthrough]];
      default:
        // '%' and any unrecognised character stand for themselves; a NUL gives nothing.
        Single[0] = (CHAR16)(UINT8)Conversion;
        Text = (const CHAR8 *)Single;
        Wide = TRUE;
        break;
    }
    Position = EmitText(Position, Last, Flags, Width, Precision, Text, Wide);
    continue;

  Number : {
    UINT64 Raw = va_arg(Arguments, UINT64);
    if (Short && !(Decimal && (Flags & kCommaFlag))) {
      Position = EmitNumberFast(Position, Decimal, Conversion == 'd', Flags, Width, Precision, Raw);
    } else {
      Position = EmitNumber(Position, Last, Conversion, Flags, Width, Precision, Raw);
    }
  }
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
