// The boot-script primitives: ECAM addresses, the live write with its MEM_WRITE entry, the
// status code report.
#include "PlatformFixture.h"
#include "S3EntryPoints/BootScript.h"

class BootScriptPrimitivesTest : public PlatformTest {
 protected:
  // Also called inside a test after Board().Reset(), so that mEntryBootServices is taken from the
  // board again.
  void SetUp() override {
    PlatformTest::SetUp();
    mEntryBootServices = Board().BootServices;
  }
};

TEST_F(BootScriptPrimitivesTest, EcamAddresses) {
  struct Case {
    UINT8 Bus, Device, Function;
    UINT16 Register;
    UINTN Address;
  };
  // The address is 0xE0000000 + (bus << 20) + (device << 15) + (function << 12) + register: device
  // 17 adds 0x88000, so register 0x40 lands at 0xE0088040. The last two cases overflow their
  // fields, which must be masked: device 0x31 becomes 17, function 0x0F becomes 7 and register
  // 0x1004 becomes 4.
  const Case Cases[] = {
      {0, 17, 0, 0x40, 0xE0088040},  {0, 20, 3, 0x2C, 0xE00A302C},  {0, 31, 7, 0xFFF, 0xE00FFFFF},
      {1, 0, 0, 0x00, 0xE0100000},   {255, 0, 0, 0x00, 0xEFF00000}, {0, 0x31, 0x0F, 0x00, 0xE008F000},
      {0, 0, 0, 0x1004, 0xE0000004},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(EcamAddress(C.Bus, C.Device, C.Function, C.Register), C.Address)
        << int(C.Bus) << "/" << int(C.Device) << "/" << int(C.Function) << "/" << C.Register;
}

TEST_F(BootScriptPrimitivesTest, WriteIsMadeLiveThenRecordedAsMemWrite) {
  struct Case {
    bool Wide;
    uint32_t Value;
    const char *Entry;
  };
  const Case Cases[] = {
      {false, 0x5A, "MEM_WRITE w0 0xE0088040 n1 0x5A"},
      {true, 0x12345678, "MEM_WRITE w2 0xE0088040 n1 0x12345678"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Entry);
    // A fresh board for each case keeps the first case's script entry and access out of the
    // second's counts.
    Board().Reset();
    SetUp();
    EFI_S3_SAVE_STATE_PROTOCOL *S3 = vp::S3SaveState().Install();
    std::vector<size_t> WritesBeforeAccess;
    // Returning false lets the run go on; the hook only samples how many script writes exist. The
    // expected list, a single 0, means it ran once, before anything was recorded.
    Board().Cpu.StopWhen = [&] {
      WritesBeforeAccess.push_back(vp::S3SaveState().Calls().size());
      return false;
    };
    // Starts as an error, so that EFI_SUCCESS can only come from the call.
    EFI_STATUS Status = EFI_LOAD_ERROR;
    RunToCompletion([&] {
      Status = C.Wide ? EcamWrite32AndRecord(S3, 0, 17, 0, 0x40, C.Value)
                      : EcamWrite8AndRecord(S3, 0, 17, 0, 0x40, (UINT8)C.Value);
    });
    EXPECT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(ScriptText(), std::vector<std::string>{C.Entry});
    std::vector<vp::EcamAccess> Accesses = vp::PciBus().Accesses();
    // Must stop the test on a mismatch, because element 0 is read next.
    ASSERT_EQ(Accesses.size(), 1u);
    EXPECT_TRUE(Accesses[0].Write);
    EXPECT_EQ(Accesses[0].Width, C.Wide ? 4 : 1);
    EXPECT_EQ(Accesses[0].Value, C.Value);
    EXPECT_EQ(WritesBeforeAccess, std::vector<size_t>{0});  // the store comes first
    EXPECT_EQ(C.Wide ? vp::PciBus().Find(0, 17, 0)->Get32(0x40) : vp::PciBus().Find(0, 17, 0)->Get8(0x40), C.Value);
  }
}

TEST_F(BootScriptPrimitivesTest, FailedRecordingKeepsTheLiveWrite) {
  EFI_S3_SAVE_STATE_PROTOCOL *S3 = vp::S3SaveState().Install();
  // The fault hits only the script write. The caller gets its error, but the device already holds
  // the new value and the script stays empty, so the live write is not rolled back.
  Board().AddFault({.Service = vp::Service::S3SaveStateWrite, .Status = EFI_OUT_OF_RESOURCES});
  EFI_STATUS Status = EFI_SUCCESS;
  RunToCompletion([&] { Status = EcamWrite32AndRecord(S3, 0, 20, 3, 0x2C, 0xCAFE1234); });
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(vp::S3SaveState().Script().empty());
  EXPECT_EQ(vp::PciBus().Find(0, 20, 3)->Get32(0x2C), 0xCAFE1234u);
}

TEST_F(BootScriptPrimitivesTest, WithoutInterfaceOnlyTheLiveWriteIsMade) {
  EFI_STATUS Status8 = EFI_SUCCESS, Status32 = EFI_SUCCESS;
  RunToCompletion([&] {
    // A NULL interface gives EFI_NOT_FOUND, yet the value still reaches the device. The two widths
    // use separate registers, 0x40 and 0x2C, so neither result hides the other.
    Status8 = EcamWrite8AndRecord(NULL, 0, 17, 0, 0x40, 0x21);
    Status32 = EcamWrite32AndRecord(NULL, 0, 17, 0, 0x2C, 0x87654321);
  });
  EXPECT_EQ(Status8, EFI_NOT_FOUND);
  EXPECT_EQ(Status32, EFI_NOT_FOUND);
  EXPECT_EQ(vp::PciBus().Find(0, 17, 0)->Get8(0x40), 0x21);
  EXPECT_EQ(vp::PciBus().Find(0, 17, 0)->Get32(0x2C), 0x87654321u);
}

TEST_F(BootScriptPrimitivesTest, StatusCodeIsReportedOnceTheProtocolExists) {
  EFI_STATUS Status = EFI_SUCCESS;
  RunToCompletion([&] { Status = ReportPlatformStatusCode(EFI_PROGRESS_CODE, 0x00061002, 0, NULL, NULL); });
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_TRUE(vp::StatusCode().Reports().empty());
  // The failed lookup leaves the pointer null, so the next report searches again and can find a
  // protocol installed later.
  EXPECT_EQ(mStatusCodeProtocol, nullptr);

  vp::StatusCode().Install();
  RunToCompletion([&] { Status = ReportPlatformStatusCode(EFI_PROGRESS_CODE, 0x00061002, 0, NULL, NULL); });
  EXPECT_EQ(Status, EFI_SUCCESS);
  // One lookup failed before the install and one succeeded after it. The third report adds no
  // lookup, but it does reach the model, which then holds two reports.
  EXPECT_EQ(LocateCalls(), 2u);
  RunToCompletion([&] { Status = ReportPlatformStatusCode(EFI_PROGRESS_CODE, 0x00061002, 0, NULL, NULL); });
  EXPECT_EQ(LocateCalls(), 2u);  // cached
  ASSERT_EQ(vp::StatusCode().Reports().size(), 2u);
  ExpectHaltProgressReport(vp::StatusCode().Reports()[0]);
}

TEST_F(BootScriptPrimitivesTest, FailedReportReturnsItsStatus) {
  vp::StatusCode().Install();
  // Here the protocol is found and the service itself fails; its own status must come back, not
  // EFI_NOT_FOUND.
  Board().AddFault({.Service = vp::Service::ReportStatusCode, .Status = EFI_DEVICE_ERROR});
  EFI_STATUS Status = EFI_SUCCESS;
  RunToCompletion([&] { Status = ReportPlatformStatusCode(EFI_PROGRESS_CODE, 0x00061002, 0, NULL, NULL); });
  EXPECT_EQ(Status, EFI_DEVICE_ERROR);
}
