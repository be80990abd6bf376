// The S3 save-table library's tests start from a board whose MSR 0xC0010058 has bit 0 set and
// whose escape probe answers, so every fatal stop returns and shows up as its stop code.
#pragma once
#include <string>
#include <vector>

#include "Entry/Entry.h"
#include "Firmware/Guids.h"
#include "Fixture.h"
#include "S3SaveLib/QelS3SaveLib.h"
#include "VirtualPlatform/S3SaveTable.h"
#include "VirtualPlatform/Smm.h"

// A service that answers Status (after doing its work when Perform is set).
inline vp::FaultRule Fault(vp::Service Service, EFI_STATUS Status, bool Perform = false) {
  vp::FaultRule F;
  F.Service = Service;
  F.Status = Status;
  F.Perform = Perform;
  return F;
}

// What a close test starts from.
struct Ready {
  QEL_S3_LIB_PRIVATE_DATA *Block = nullptr;
  void *Table = nullptr;
  void *Buffer = nullptr;
};

class S3SaveLibTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    Board().Cpu.Msrs[QEL_S3_REQUIRED_MSR] = 1;
    Board().Cpu.Probe.Answers = true;
    // The constructor runs after start-up step 1 has stored the service tables.
    mBootServices = Board().BootServices;
    mSystemTable = Board().SystemTable;
  }

  EFI_STATUS Construct() {
    EFI_STATUS Status = EFI_LOAD_ERROR;
    RunToCompletion([&] { Status = QelS3SaveLibConstructor(Board().ImageHandle, Board().SystemTable); });
    return Status;
  }
  void Destruct() {
    RunToCompletion([&] { QelS3SaveLibDestructor(Board().ImageHandle, Board().SystemTable); });
  }
  void SignalReadyToBoot() {
    RunToCompletion([&] { Board().SignalEventGroup(gEfiEventReadyToBootGuid); });
  }
  void InstallReadyToLock() {
    RunToCompletion([&] { vp::InstallSmmReadyToLock(); });
  }

  // The codes of the fatal stops made so far.
  std::vector<uint32_t> StopCodes() const { return vp::Board().Cpu.FatalStops.Codes(); }

  // Runs Repair once, while the stop with this code is being shown.
  void RepairDuringStop(uint32_t Code, std::function<void()> Repair) {
    Board().Cpu.StopWhen = [Code, Repair, Done = false]() mutable {
      const auto &Ports = vp::Board().Cpu.Ports;
      if (!Done && !Ports.empty() && Ports.back().Port == 0x80 && Ports.back().Value == Code) {
        Done = true;
        Repair();
      }
      return false;
    };
  }

  vp::EventRecord *Event(EFI_EVENT Handle) { return Board().FindEvent(Handle); }

  // A created block with a good table attached, a message buffer and SMM Communication.
  Ready PrepareClose(const vp::S3SaveTableLayout &Layout = {}) {
    Ready R;
    EXPECT_EQ(Construct(), EFI_SUCCESS);
    R.Block = mQelS3LibPrivateData;
    R.Table = vp::BuildS3SaveTable(Layout);
    vp::AttachS3SaveTable(R.Block, R.Table);
    R.Buffer = vp::InstallS3CommBuffer();
    vp::InstallSmmCommunication();
    return R;
  }
};
