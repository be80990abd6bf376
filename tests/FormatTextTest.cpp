// The text formatter: its directive rules, truncation at every buffer size, the entry checks
// and its bounds with widths, precisions and strings far larger than the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DebugOutput/FormatText.h"

namespace {

// A plain routine: the cases' lambdas capture nothing, and a std::function for each of them would
// be instantiated and instrumented once a case.
using Formatter = UINTN (*)(CHAR8 *Buffer, UINTN Size);

struct FormatCase {
  const char *Format;  // for the failure message
  std::string Expected;
  Formatter Call;
};

#define CASE(Expected, Format, ...)                                                              \
  FormatCase {                                                                                   \
    Format, Expected, [](CHAR8 *B, UINTN N) { return FormatText(B, N, Format, ##__VA_ARGS__); }  \
  }

const CHAR16 kWide[] = u"wide";
// Characters are cut to their low byte: 0x0141 prints as 'A'. 0x0100 would become a NUL and end
// the text early, so it prints as '?', giving "A?B".
const CHAR16 kHighByte[] = {0x0141, 0x0100, 0x0042, 0};  // A, a character whose low byte is 0, B
const EFI_GUID kGuid = {0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
const EFI_TIME kTime = {2020, 12, 31, 23, 59, 58, 0, 0, 0, 0, 0};
// One-digit fields bring out the zero padding, 01/02/0007  03:04. The seconds are set but do not
// appear in the output.
const EFI_TIME kEarlyTime = {7, 1, 2, 3, 4, 5, 0, 0, 0, 0, 0};

std::vector<FormatCase> Cases() {
  constexpr const char *Null8 = nullptr;
  constexpr const CHAR16 *Null16 = nullptr;
  constexpr const EFI_GUID *NullGuid = nullptr;
  constexpr const EFI_TIME *NullTime = nullptr;
  return {
      // Plain text, line feeds and carriage returns.
      CASE("abcdefghijklmnop", "abcdefghijklmnop"),
      CASE("a\r\nb", "a\nb"),
      CASE("a\r\nb", "a\n\rb"),
      CASE("a\r\nb", "a\r\nb"),
      CASE("a\rb", "a\rb"),
      CASE("\r\n\r\n", "\n\n"),
      CASE("\r\n\r\n", "\n\r\r\n"),
      CASE("\r\n\r", "\n\r\r"),
      CASE("\r\r", "\r\r"),
      CASE("x\r\ny", "x%\ny"),
      CASE("x\r\ny", "x%\n\ry"),
      CASE("x\r\ny", "x%\r\ny"),
      CASE("x\ry", "x%\ry"),
      CASE("   \r\n|", "%5\n|"),
      // Literal directives and endings inside a directive.
      CASE("%", "%%"),
      CASE("    %", "%5%"),
      CASE("%    ", "%-5%"),
      CASE("q", "%q"),
      CASE("abc", "abc%"),
      CASE("abc     ", "abc%5"),
      CASE("abc", "abc%.5"),
      CASE("abc", "abc%-"),
      // Signed decimal.
      CASE("-42", "%d", -42),
      CASE("  -42", "%5d", -42),
      CASE("-0042", "%05d", -42),
      CASE("-42  ", "%-5d", -42),
      CASE("-42  ", "%-05d", -42),
      CASE("   -042", "%7.3d", -42),
      CASE("-042   ", "%-7.3d", -42),
      CASE("   -042", "%07.3d", -42),
      CASE("0", "%d", 0),
      CASE("", "%.0d", 0),
      CASE("   ", "%3.0d", 0),
      CASE("+", "%+.0d", 0),
      CASE("005", "%.3d", 5),
      CASE("5", "%.d", 5),
      CASE("+5", "%+d", 5),
      CASE(" 5", "% d", 5),
      CASE("+5", "% +d", 5),
      CASE("+5", "%+ d", 5),
      CASE("+0005", "%+05d", 5),
      CASE(" 0005", "% 05d", 5),
      CASE("-2147483648", "%d", (INT32)0x80000000),
      CASE("-1", "%d", 0xFFFFFFFFFFFFFFFFULL),
      CASE("-1", "%d", 0x12345678FFFFFFFFULL),  // low 32 bits only
      CASE("-9223372036854775808", "%ld", 0x8000000000000000ULL),
      CASE("1311768467463790320", "%ld", 0x123456789ABCDEF0ULL),
      CASE("-1", "%Ld", -1LL),
      CASE("00042", "%00005d", 42),
      CASE("42", "%0d", 42),
      // Unsigned decimal.
      CASE("4294967295", "%u", -1),
      CASE("18446744073709551615", "%lu", -1LL),
      CASE("5", "%+u", 5),
      CASE(" 5", "% u", 5),
      CASE(" 5", "% +u", 5),
      CASE("4294967295", "%u", 0x12345678FFFFFFFFULL),
      // Thousands separators.
      CASE("1,234,567", "%,d", 1234567),
      CASE("-1,234", "%,d", -1234),
      CASE(" 1,234,567", "%,10d", 1234567),
      CASE(" 1,234,567", "%,010d", 1234567),
      CASE("1,234,567 ", "%-,10d", 1234567),
      CASE("12", "%,.5d", 12),
      CASE("123", "%,d", 123),
      CASE("1,000", "%,d", 1000),
      CASE("100,000", "%,d", 100000),
      CASE("0", "%,d", 0),
      CASE("0", "%,.0d", 0),
      CASE("+1,234", "%+,d", 1234),
      CASE("4,294,967,295", "%,u", -1),
      CASE("18,446,744,073,709,551,615", "%,lu", -1LL),
      CASE("-9,223,372,036,854,775,808", "%,ld", 0x8000000000000000ULL),
      CASE("12D687", "%,x", 1234567),
      // Hexadecimal (always upper case) and pointers.
      CASE("FFFFFFFF", "%x", -1),
      CASE("FFFFFFFFFFFFFFFF", "%lx", -1LL),
      CASE("1A", "%x", 26),
      CASE("      1A", "%8x", 26),
      CASE("0000001A", "%08x", 26),
      CASE("0000001A", "%8X", 26),
      CASE("1A      ", "%-8X", 26),
      CASE("     01A", "%8.3X", 26),
      CASE("+1A", "%+x", 26),
      CASE(" 1A", "% x", 26),
      CASE("+000001A", "%+8X", 26),
      CASE("ABCDEF", "%x", 0xABCDEF),
      CASE("9ABCDEF0", "%x", 0x123456789ABCDEF0ULL),
      CASE("123456789ABCDEF0", "%lX", 0x123456789ABCDEF0ULL),
      CASE("1234", "%p", 0x1234),
      CASE("0000000000001234", "%16p", 0x1234),
      CASE("0000000000001234", "%+ 16p", 0x1234),
      CASE("123456789ABCDEF0", "%p", 0x123456789ABCDEF0ULL),
      CASE("", "%.0x", 0),
      // Widths and precisions from the argument list (64-bit slots).
      CASE("   42", "%*d", (UINT64)5, 42),
      CASE("42   ", "%-*d", (UINT64)5, 42),
      CASE("00042", "%0*d", (UINT64)5, 42),
      CASE("  00042", "%*.*d", (UINT64)7, (UINT64)5, 42),
      CASE("abc", "%.*a", (UINT64)3, "abcdef"),
      CASE("   ab", "%*a", (UINT64)5, "ab"),
      CASE("X 7", "%c%*d", (UINT64)'X', (UINT64)2, 7),
      // 8-bit strings.
      CASE("hello", "%a", "hello"),
      CASE("<null string>", "%a", Null8),
      CASE("abc", "%.3a", "abcdef"),
      CASE("a", "%.a", "abc"),
      CASE("", "%.0a", "abc"),
      CASE("   ab", "%.5a", "ab"),
      CASE("   abc", "%6a", "abc"),
      CASE("abc   ", "%-6a", "abc"),
      CASE("   abc", "%06a", "abc"),
      CASE("  ab", "%4.2a", "abcdef"),
      CASE("ab  ", "%-4.2a", "abcdef"),
      CASE("abc", "%+ ,la", "abc"),
      CASE("", "%a", ""),
      CASE("    ", "%4a", ""),
      CASE("a\nb", "%a", "a\nb"),  // strings are copied as they are
      // 16-bit strings.
      CASE("wide", "%s", kWide),
      CASE("wide", "%S", kWide),
      CASE("<null string>", "%s", Null16),
      CASE("<null string>", "%S", Null16),
      CASE("wi", "%.2s", kWide),
      CASE("  wide", "%6S", kWide),
      CASE("wide  ", "%-6s", kWide),
      CASE("A?B", "%s", kHighByte),
      // Characters.
      CASE("A", "%c", 0x141),
      CASE("", "%c", 0),
      CASE("   A", "%4c", 'A'),
      CASE("A   ", "%-4c", 'A'),
      CASE("?", "%c", 0x100),
      // GUIDs and times.
      CASE("7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B", "%g", &kGuid),
      CASE("<null guid>", "%g", NullGuid),
      CASE("  7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B|", "%38g|", &kGuid),
      CASE("7CE88FB3", "%.8g", &kGuid),
      CASE("12/31/2020  23:59", "%t", &kTime),
      CASE("01/02/0007  03:04", "%t", &kEarlyTime),
      CASE("<null time>", "%t", NullTime),
      // Status values.
      CASE("Success", "%r", (EFI_STATUS)0),
      CASE("Warning Unknown Glyph", "%r", (EFI_STATUS)1),
      CASE("Warning Stale Data", "%r", (EFI_STATUS)5),
      CASE("00000006", "%r", (EFI_STATUS)6),
      CASE("Load Error", "%r", EFI_LOAD_ERROR),
      CASE("Invalid Parameter", "%r", EFI_INVALID_PARAMETER),
      CASE("Media changed", "%r", ENCODE_ERROR(13)),
      CASE("Reserved (29)", "%r", ENCODE_ERROR(29)),
      CASE("Compromised Data", "%r", ENCODE_ERROR(33)),
      CASE("00000000", "%r", EFI_ERROR_BIT),
      CASE("00000022", "%r", ENCODE_ERROR(34)),
      CASE("9ABCDEF0", "%r", (EFI_STATUS)0x123456789ABCDEF0ULL),
      CASE("  Not Found", "%11r", EFI_NOT_FOUND),
      CASE("Not", "%.3r", EFI_NOT_FOUND),
      // A typical message with several directives.
      CASE("QelS3SaveCloseTableCallBack: table 40001000 status Not Found\r\n",
           "QelS3SaveCloseTableCallBack: table %08x status %r\n", 0x40001000, EFI_NOT_FOUND),
  };
}

// Makes line ends visible in failure messages. Both sides of a comparison pass through it.
std::string Show(const std::string &Text) {
  std::string Shown;
  for (char C : Text) {
    if (C == '\r')
      Shown += "\\r";
    else if (C == '\n')
      Shown += "\\n";
    else
      Shown += C;
  }
  return Shown;
}

// The buffer is larger than the longest expected text, so nothing is cut here. The returned length
// is checked on its own because the comparison of the texts stops at the first NUL, and the length
// leaves that NUL out.
TEST(FormatText, FollowsItsRules) {
  for (const FormatCase &Case : Cases()) {
    CHAR8 Buffer[128];
    UINTN Length = Case.Call(Buffer, sizeof Buffer);
    EXPECT_EQ(Show(Buffer), Show(Case.Expected)) << "format " << Show(Case.Format);
    EXPECT_EQ(Length, Case.Expected.size()) << "format " << Show(Case.Format);
  }
}

// Every buffer size from 0 up: the text is the rules' text cut to BufferSize - 1 characters,
// terminated, and nothing outside the buffer changes.
TEST(FormatText, CutsAtEveryBufferSize) {
  constexpr size_t kGuard = 8;
  for (const FormatCase &Case : Cases()) {
    // The size that just holds the text and its NUL is Expected.size() + 1; one more shows that
    // spare room changes nothing. Cutting may split a line end: "a\r\nb" at size 3 leaves "a\r".
    for (size_t Size = 0; Size <= Case.Expected.size() + 2; Size++) {
      // Eight marked bytes lie on each side of the buffer. At size 0 the two guards meet, so even
      // a lone NUL would be noticed.
      std::vector<CHAR8> Area(Size + 2 * kGuard, '#');
      UINTN Length = Case.Call(Area.data() + kGuard, Size);
      std::string Where = std::string("format ") + Show(Case.Format) + " size " + std::to_string(Size);
      for (size_t i = 0; i < kGuard; i++) {
        ASSERT_EQ(Area[i], '#') << Where;
        ASSERT_EQ(Area[kGuard + Size + i], '#') << Where;
      }
      if (Size == 0) {
        EXPECT_EQ(Length, 0u) << Where;
        continue;
      }
      std::string Want = Case.Expected.substr(0, Size - 1);
      EXPECT_EQ(Length, Want.size()) << Where;
      // Built from the returned length and not from the terminator, whose position is then checked
      // separately.
      EXPECT_EQ(std::string(Area.data() + kGuard, Length), Want) << Where;
      EXPECT_EQ(Area[kGuard + Length], 0) << Where;
    }
  }
}

TEST(FormatText, TakesNoArgumentOnceTheBufferIsFull) {
  // Four slots: "abc" fills them; the %a directive is never reached, so its argument (a bad
  // pointer) is not taken.
  CHAR8 Buffer[4];
  EXPECT_EQ(FormatText(Buffer, sizeof Buffer, "abc%a", reinterpret_cast<const char *>(8)), 3u);
  EXPECT_STREQ(Buffer, "abc");
}

// A refused call returns 0 and does not even terminate the buffer, so a caller cannot tell it from
// an empty result by the return value. The size above the limit is turned down before anything is
// written, which matters here because Buffer has just 8 bytes.
TEST(FormatText, EntryChecksLeaveTheBufferAlone) {
  CHAR8 Buffer[8];
  std::memset(Buffer, '#', sizeof Buffer);
  EXPECT_EQ(FormatText(Buffer, 0, "abc"), 0u);
  EXPECT_EQ(FormatText(nullptr, 8, "abc"), 0u);
  EXPECT_EQ(FormatText(Buffer, sizeof Buffer, nullptr), 0u);
  EXPECT_EQ(FormatText(Buffer, FORMAT_TEXT_LIMIT + 1, "abc"), 0u);
  for (CHAR8 C : Buffer) EXPECT_EQ(C, '#');

  // Size 1 is accepted, in contrast to the calls above: it has room for the NUL alone, and the
  // length is again 0.
  EXPECT_EQ(FormatText(Buffer, 1, "abc"), 0u);
  EXPECT_EQ(Buffer[0], 0);
  EXPECT_EQ(Buffer[1], '#');
}

// Both limits are inclusive. A format of FORMAT_TEXT_LIMIT characters with a buffer of the same
// size is accepted and loses its last character to the NUL.
TEST(FormatText, FormatLengthLimit) {
  std::vector<CHAR8> Large(FORMAT_TEXT_LIMIT + 1, '#');
  std::string AtLimit(FORMAT_TEXT_LIMIT, 'x');
  EXPECT_EQ(FormatText(Large.data(), FORMAT_TEXT_LIMIT, AtLimit.c_str()), FORMAT_TEXT_LIMIT - 1);
  EXPECT_EQ(Large[FORMAT_TEXT_LIMIT - 1], 0);

  std::fill(Large.begin(), Large.end(), '#');
  // One character more and the call is refused, although the output would have been cut to 15
  // characters anyway: the length of the format counts, not that of the result.
  std::string OverLimit(FORMAT_TEXT_LIMIT + 1, 'x');
  EXPECT_EQ(FormatText(Large.data(), 16, OverLimit.c_str()), 0u);
  EXPECT_EQ(Large[0], '#');
}

// Widths and precisions of up to 2^64 - 1 give the rules' text, cut at the buffer; the call
// returns at once (a padding loop bounded by the width would not end within the test run).
TEST(FormatText, HugeWidthsAndPrecisionsStopAtTheBuffer) {
  const UINT64 Huge = 1ULL << 62;
  CHAR8 Buffer[32];
  std::string Blanks(31, ' ');
  std::string Zeros(31, '0');
  // Name is the label for failures; the format really used can differ slightly, such as the '|'
  // after "%-*a", which the padding keeps out of the buffer.
  struct {
    const char *Name;
    std::function<UINTN()> Call;
    std::string Expected;
  } Table[] = {
      {"%*d", [&] { return FormatText(Buffer, sizeof Buffer, "%*d", Huge, 5); }, Blanks},
      {"%-*d", [&] { return FormatText(Buffer, sizeof Buffer, "%-*d", Huge, 5); }, "5" + Blanks.substr(1)},
      {"%0*d", [&] { return FormatText(Buffer, sizeof Buffer, "%0*d", Huge, -5); }, "-" + Zeros.substr(1)},
      {"%.*d", [&] { return FormatText(Buffer, sizeof Buffer, "%.*d", ~0ULL, 5); }, Zeros},
      {"%+.*d", [&] { return FormatText(Buffer, sizeof Buffer, "%+.*d", ~0ULL, 5); }, "+" + Zeros.substr(1)},
      {"%.*a", [&] { return FormatText(Buffer, sizeof Buffer, "%.*a", Huge, "ab"); }, Blanks},
      {"%*.*a", [&] { return FormatText(Buffer, sizeof Buffer, "%*.*a", Huge, Huge, "ab"); }, Blanks},
      {"%-*a", [&] { return FormatText(Buffer, sizeof Buffer, "%-*a|", Huge, "ab"); }, "ab" + Blanks.substr(2)},
      {"%*r", [&] { return FormatText(Buffer, sizeof Buffer, "%*r", Huge, EFI_SUCCESS); }, Blanks},
      {"%99999999999999999999d", [&] { return FormatText(Buffer, sizeof Buffer, "x%99999999999999999999d", 1); },
       "x" + Blanks.substr(1)},
  };
  for (auto &Row : Table) {
    // Each row fills all 31 places and the NUL, so nothing from the row before can hide in the
    // shared buffer.
    EXPECT_EQ(Row.Call(), 31u) << Row.Name;
    EXPECT_EQ(std::string(Buffer), Row.Expected) << Row.Name;
  }
}

// A precision-limited string is read no further than its precision: the strings below end
// without a NUL at the end of their allocation (AddressSanitizer reports any read beyond).
TEST(FormatText, PrecisionLimitsHowFarAStringIsRead) {
  auto Narrow = std::make_unique<CHAR8[]>(3);
  std::memcpy(Narrow.get(), "abc", 3);
  auto Wide = std::make_unique<CHAR16[]>(3);
  Wide[0] = u'x';
  Wide[1] = u'y';
  Wide[2] = u'z';
  CHAR8 Buffer[16];
  // The precision has to be checked before the next character is fetched: after "abc" the count of
  // 3 is reached, and reading a fourth element to look for a NUL would leave the allocation.
  EXPECT_EQ(FormatText(Buffer, sizeof Buffer, "%.3a|%.2a", Narrow.get(), Narrow.get()), 6u);
  EXPECT_STREQ(Buffer, "abc|ab");
  // Measuring the text for the width obeys the same limit: three characters in a width of 5 leave
  // two blanks.
  EXPECT_EQ(FormatText(Buffer, sizeof Buffer, "%5.3s", Wide.get()), 5u);
  EXPECT_STREQ(Buffer, "  xyz");
}

// The arguments mix a pointer, a 64-bit number, a status and a GUID pointer, so a form that took
// one of them with the wrong size would go astray on the next. The fixed text at the end catches
// an error that both forms share.
TEST(FormatText, VariadicAndListFormsAgree) {
  auto ViaList = [](CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...) {
    va_list Arguments;
    va_start(Arguments, Format);
    UINTN Length = FormatTextList(Buffer, Size, Format, Arguments);
    va_end(Arguments);
    return Length;
  };
  CHAR8 A[96], B[96];
  UINTN LengthA = ViaList(A, sizeof A, "%a=%,ld %r %g\n", "n", 123456789LL, EFI_UNSUPPORTED, &kGuid);
  UINTN LengthB = FormatText(B, sizeof B, "%a=%,ld %r %g\n", "n", 123456789LL, EFI_UNSUPPORTED, &kGuid);
  EXPECT_EQ(LengthA, LengthB);
  EXPECT_STREQ(A, B);
  EXPECT_STREQ(A, "n=123,456,789 Unsupported 7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B\r\n");
}

// Success is entry 0, the warnings 1 to 5 follow, and error n sits at n + 5: error 4 is entry 9
// and error 33 is entry 38. A name inserted or dropped would shift the later ones, so the samples
// are spread over the table. A status outside it, such as warning 6 or error 34, is printed as
// eight hexadecimal digits instead.
TEST(FormatText, StatusNameTable) {
  EXPECT_STREQ(mStatusNameTable[0], "Success");
  EXPECT_STREQ(mStatusNameTable[9], "Bad Buffer Size");
  EXPECT_STREQ(mStatusNameTable[22], "No mapping");
  EXPECT_STREQ(mStatusNameTable[36], "End of File");
  EXPECT_STREQ(mStatusNameTable[38], "Compromised Data");
}

}  // namespace
