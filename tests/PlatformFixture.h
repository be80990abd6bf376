// A fixture for the record and its entry points: the board's bus-0 devices behind the ECAM
// window, the record published by the driver entry, and calls of its slots as another
// component would make them.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "Entry/Entry.h"
#include "Firmware/Guids.h"
#include "Fixture.h"
#include "PlatformConfig/PlatformConfig.h"
#include "VirtualPlatform/Devices.h"
#include "VirtualPlatform/PciBus.h"
#include "VirtualPlatform/PciRootBridgeIo.h"
#include "VirtualPlatform/S3SaveState.h"
#include "VirtualPlatform/StatusCode.h"

class PlatformTest : public DriverTest {
 public:
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    vp::Board().Attach(vp::Device::PciBus);
    vp::PciBus().PopulateDefault();
    // Start-up step 1 has run, as before every driver entry.
    mImageHandle = Board().ImageHandle;
    mSystemTable = Board().SystemTable;
    mBootServices = Board().BootServices;
    mRuntimeServices = Board().RuntimeServices;
  }

  void SetSetup(std::vector<uint8_t> Data) { Board().SetVariable(u"Setup", gSetupVariableGuid, std::move(Data)); }

  EFI_STATUS RunEntry() {
    EFI_STATUS Status = EFI_LOAD_ERROR;
    RunToCompletion([&] { Status = PlatformConfigEntry(Board().ImageHandle, Board().SystemTable); });
    return Status;
  }

  // Runs the entry and returns the published record.
  PLATFORM_CONFIG_RECORD *Publish() {
    EXPECT_EQ(RunEntry(), EFI_SUCCESS);
    return static_cast<PLATFORM_CONFIG_RECORD *>(Board().FindProtocol(gPlatformConfigProtocolGuid));
  }

  static uint64_t SlotAddress(const PLATFORM_CONFIG_RECORD *Record, int Slot) {
    uint64_t Address;
    std::memcpy(&Address, reinterpret_cast<const uint8_t *>(Record) + 5 + 8 * Slot, 8);
    return Address;
  }

  // Calls a slot that takes no arguments; returns how the run ended.
  vp::RunResult TryCallSlot(const PLATFORM_CONFIG_RECORD *Record, int Slot) {
    auto Routine = reinterpret_cast<VOID(EFIAPI *)(VOID)>(SlotAddress(Record, Slot));
    return Run([&] { Routine(); });
  }
  void CallSlot(const PLATFORM_CONFIG_RECORD *Record, int Slot) {
    vp::RunResult Result = TryCallSlot(Record, Slot);
    ASSERT_TRUE(Result.Completed) << Result.AbortReason;
  }

  // Calls an entry-point routine directly, as the record's slot would.
  vp::RunResult TryCall(VOID(EFIAPI *Routine)(VOID)) {
    return Run([&] { Routine(); });
  }
  void Call(VOID(EFIAPI *Routine)(VOID)) {
    vp::RunResult Result = TryCall(Routine);
    ASSERT_TRUE(Result.Completed) << Result.AbortReason;
  }

  size_t LocateCalls() const { return vp::Board().CountCalls(vp::Service::LocateProtocol); }
};

// One boot-script entry as text, for readable comparisons.
inline std::string Describe(const vp::BootScriptEntry &E) {
  char Text[160];
  if (vp::IsReadWriteOpCode(E.OpCode))
    std::snprintf(Text, sizeof Text, "%s w%u 0x%llX data 0x%llX mask 0x%llX", vp::OpCodeName(E.OpCode).c_str(), E.Width,
                  (unsigned long long)E.Address, (unsigned long long)E.Data, (unsigned long long)E.Mask);
  else
    std::snprintf(Text, sizeof Text, "%s w%u 0x%llX n%llu 0x%llX", vp::OpCodeName(E.OpCode).c_str(), E.Width,
                  (unsigned long long)E.Address, (unsigned long long)E.Count, (unsigned long long)E.Value);
  return Text;
}

// The report made before slot 3 halts: progress code 0x00061002, instance 0, no caller, no data.
inline void ExpectHaltProgressReport(const vp::StatusCodeReport &R) {
  EXPECT_EQ(R.Type, EFI_PROGRESS_CODE);
  EXPECT_EQ(R.Value, 0x00061002u);
  EXPECT_EQ(R.Instance, 0u);
  EXPECT_FALSE(R.CallerId.has_value());
  EXPECT_FALSE(R.HasData);
}

// The text Describe gives a write entry of one unit, for the expected side of a comparison.
inline std::string WriteEntryText(const char *OpCodeName, uint32_t Width, uint64_t Address, uint64_t Value) {
  char Text[160];
  std::snprintf(Text, sizeof Text, "%s w%u 0x%llX n1 0x%llX", OpCodeName, Width, (unsigned long long)Address,
                (unsigned long long)Value);
  return Text;
}

inline std::vector<std::string> ScriptText() {
  std::vector<std::string> Out;
  for (const vp::BootScriptEntry &E : vp::S3SaveState().Script()) Out.push_back(Describe(E));
  return Out;
}
