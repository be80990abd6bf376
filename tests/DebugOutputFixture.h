// Shared by the debug output tests of both builds: recording stand-in channels for the
// dispatcher and helpers that read the processor model's port log.
#pragma once
#include <string>
#include <vector>

#include "DebugOutput/DebugChannel.h"
#include "Entry/Entry.h"
#include "HeapBufferList/HeapBufferList.h"
#include "Fixture.h"
#include "VirtualPlatform/Hex.h"

namespace fake {

// What the stand-in channels did, in order ("0:IsSupported", "1:Print:<text>", ...).
struct Record {
  std::vector<std::string> Calls;
  bool Supported[3] = {true, true, true};
  UINT64 OwnFilter[3] = {0, 0, 0};  // non-zero: GetFilter replaces the filter with it
  UINTN PrintedLength[3] = {~0ull, ~0ull, ~0ull};
};
inline Record &Log() {
  static Record Instance;
  return Instance;
}

template <int N>
BOOLEAN IsSupported() {
  Log().Calls.push_back(std::to_string(N) + ":IsSupported");
  return Log().Supported[N] ? TRUE : FALSE;
}
template <int N>
VOID Init() {
  Log().Calls.push_back(std::to_string(N) + ":Init");
}
template <int N>
BOOLEAN GetFilter(UINT64 *Filter) {
  Log().Calls.push_back(std::to_string(N) + ":GetFilter");
  if (Log().OwnFilter[N] != 0) *Filter = Log().OwnFilter[N];
  return FALSE;
}
template <int N>
VOID Print(const CHAR8 *Text, UINTN Length) {
  Log().Calls.push_back(std::to_string(N) + ":Print:" + std::string(Text, Length));
  Log().PrintedLength[N] = Length;
}

inline const DEBUG_OUTPUT_CHANNEL kChannels[3] = {
    {IsSupported<0>, Init<0>, GetFilter<0>, Print<0>},
    {IsSupported<1>, Init<1>, GetFilter<1>, Print<1>},
    {IsSupported<2>, Init<2>, GetFilter<2>, Print<2>},
};
inline const DEBUG_OUTPUT_CHANNEL *const kList[4] = {&kChannels[0], &kChannels[1], &kChannels[2], nullptr};

inline void Reset() { Log() = Record(); }

// Runs the print path on the stand-in list.
inline void PrintTo(UINT64 Level, const CHAR8 *Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  PrintToDebugChannels(kList, Level, Format, Arguments);
  va_end(Arguments);
}

}  // namespace fake

class DebugOutputTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    fake::Reset();
  }
  // Start-up steps 1 to 3: the service tables, the HOB list and the heap buffer list.
  void StartHeapBufferList() {
    RunToCompletion([] {
      mSystemTable = vp::Board().SystemTable;
      mBootServices = vp::Board().BootServices;
      FindHobList();
      InitHeapBufferList();
    });
  }
  // The writes to one port as "width:value" in hexadecimal, for readable comparisons.
  std::vector<std::string> Writes(uint16_t Port) const {
    std::vector<std::string> Out;
    for (const vp::PortAccess &A : vp::Board().Cpu.Ports)
      if (A.Write && A.Port == Port) Out.push_back(std::to_string(A.Width) + ":" + vp::Hex(A.Value).substr(2));
    return Out;
  }
  size_t Reads(uint16_t Port) const {
    size_t N = 0;
    for (const vp::PortAccess &A : vp::Board().Cpu.Ports) N += !A.Write && A.Port == Port;
    return N;
  }
};
