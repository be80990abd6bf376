// FormatText beside snprintf, on messages whose output the two agree on (checked before the
// timings run): decimal and hexadecimal numbers with widths, 8-bit strings, and a typical log
// line of about 60 characters with three directives.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DebugOutput/FormatText.h"

namespace {

// Longer than each output compared here, so truncation, where snprintf returns the length it would
// have needed, plays no part in the check.
constexpr size_t kBufferSize = 512;

// FormatText's digits are always upper case and its line feed is a carriage return plus line
// feed, so the C library is given the equivalent directives.
#define DECIMAL_ARGS 42, -1234567, 7, 99999
// Both sides read these directives alike. The second pads the 8 characters of -1234567 to 10, the
// third gives 00000007, and the whole text is 31 characters.
#define DECIMAL_FT "%5d %-10d %08d %d"
#define DECIMAL_C "%5d %-10d %08d %d"
#define HEX_ARGS 0x1A, 0xDEADBEEFu, 0x1234ABCDull, 0x7
// The third argument is 64 bits wide: l is enough for FormatText, while the C format uses ll.
#define HEX_FT "%08x %X %16lx %4x"
#define HEX_C "%08X %X %16llX %4X"
#define STRING_ARGS "PlatformConfigDxe", "S3", "ReadyToBoot"
// An 8-bit string is %a here but %s in C, where %a would print a floating-point number.
// ReadyToBoot has 11 characters, so three spaces come before the bar.
#define STRING_FT "%a %10a %-14a|"
#define STRING_C "%s %10s %-14s|"
#define LOG_ARGS 0x7F6E1000u, 16384, "closed"
#define LOG_FT "QelS3SaveCloseTableCallBack: table %08x size %d state %a\n"
#define LOG_C "QelS3SaveCloseTableCallBack: table %08X size %d state %s\r\n"

// Compares the returned length as well as the text. A negative error from snprintf turns into a
// huge number in the cast and so cannot pass for a real length.
void Agree(const char *Name, UINTN Ours, int Theirs, const char *A, const char *B) {
  if (Ours != (UINTN)Theirs || std::strcmp(A, B) != 0) {
    std::fprintf(stderr, "%s: outputs differ: \"%s\" and \"%s\"\n", Name, A, B);
    std::exit(1);
  }
}

// Makes two timed loops, a check and the two registrations from one argument list, so what is
// checked is what is timed. DoNotOptimize and ClobberMemory keep the compiler from dropping the
// call or its writes to the buffer.
#define BENCH_PAIR(Name, FtFormat, CFormat, ...)                                            \
  void BM_FormatText_##Name(benchmark::State &State) {                                      \
    char Buffer[kBufferSize];                                                               \
    for (auto _ : State) {                                                                  \
      benchmark::DoNotOptimize(FormatText(Buffer, sizeof Buffer, FtFormat, __VA_ARGS__));   \
      benchmark::ClobberMemory();                                                           \
    }                                                                                       \
  }                                                                                         \
  void BM_snprintf_##Name(benchmark::State &State) {                                        \
    char Buffer[kBufferSize];                                                               \
    for (auto _ : State) {                                                                  \
      benchmark::DoNotOptimize(std::snprintf(Buffer, sizeof Buffer, CFormat, __VA_ARGS__)); \
      benchmark::ClobberMemory();                                                           \
    }                                                                                       \
  }                                                                                         \
  void Check_##Name() {                                                                     \
    char A[kBufferSize], B[kBufferSize];                                                    \
    UINTN Ours = FormatText(A, sizeof A, FtFormat, __VA_ARGS__);                            \
    int Theirs = std::snprintf(B, sizeof B, CFormat, __VA_ARGS__);                          \
    Agree(#Name, Ours, Theirs, A, B);                                                       \
  }                                                                                         \
  BENCHMARK(BM_FormatText_##Name);                                                          \
  BENCHMARK(BM_snprintf_##Name);

// Registration happens here, but the check does not run by itself: a new pair also needs its
// Check_ call in main.
BENCH_PAIR(Decimal, DECIMAL_FT, DECIMAL_C, DECIMAL_ARGS)
BENCH_PAIR(Hex, HEX_FT, HEX_C, HEX_ARGS)
BENCH_PAIR(Strings, STRING_FT, STRING_C, STRING_ARGS)
BENCH_PAIR(LogLine, LOG_FT, LOG_C, LOG_ARGS)

}  // namespace

int main(int argc, char **argv) {
  // These run before the library starts, so a mismatch exits with 1 and no timing is printed.
  Check_Decimal();
  Check_Hex();
  Check_Strings();
  Check_LogLine();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
