// The S3 save-table library within the whole image entry: what a failed driver entry's tear-down
// closes, and the library's life from the entry to ready-to-boot after a successful one.
#include "S3SaveLibFixture.h"

namespace {

using vp::U;

// The record's allocation fails: the driver entry answers with an error.
vp::FaultRule RecordPoolFault() {
  vp::FaultRule F = Fault(vp::Service::AllocatePool, EFI_OUT_OF_RESOURCES);
  // Narrowing the rule to this pool type and size keeps it off the library's own allocation, 16
  // bytes of EfiRuntimeServicesData, so the constructor still gets its block.
  F.Arg0 = EfiACPIMemoryNVS;
  F.Arg1 = 1511;
  return F;
}

// Filters the board's call log for successful closes and keeps the call order, so a comparison
// with an expected vector checks the sequence of the closes as well as the handles.
std::vector<uint64_t> ClosedEvents() {
  std::vector<uint64_t> Closed;
  for (const vp::ServiceCall &C : vp::Board().Calls)
    if (C.Id == vp::Service::CloseEvent && C.Status == EFI_SUCCESS) Closed.push_back(C.Args[0]);
  return Closed;
}

class S3SaveLibEntryTest : public S3SaveLibTest {
 protected:
  void SetUp() override {
    // The base set-up fills both table pointers, so it has to run before they are cleared below.
    S3SaveLibTest::SetUp();
    // The image stores the service tables itself.
    mBootServices = nullptr;
    mSystemTable = nullptr;
  }
  EFI_STATUS Enter() {
    // The error start value keeps a run that ends before the assignment from passing as a success.
    EFI_STATUS Status = EFI_LOAD_ERROR;
    RunToCompletion([&] { Status = ImageEntry(Board().ImageHandle, Board().SystemTable); });
    return Status;
  }
};

}  // namespace

struct TeardownCase {
  const char *Name;
  std::function<void()> Arrange;
  // This flag and the next put the same lock event handle into the expected list, since the event
  // may be closed from its own notification or later by the tear-down.
  bool LockClosedByNotification;
  bool LockClosedByTeardown;
  bool CloseClosedByTeardown;
  bool Adopted;  // token 715 keeps the adopted block; a created one leaves it
};
void PrintTo(const TeardownCase &C, std::ostream *Out) { *Out << C.Name; }

class S3SaveLibTeardownTest : public S3SaveLibEntryTest, public ::testing::WithParamInterface<TeardownCase> {};

TEST_P(S3SaveLibTeardownTest, FailedEntryClosesTheEventsStillHeld) {
  const TeardownCase &C = GetParam();
  // The library constructor runs inside the entry, so a foreign block or an installed
  // ready-to-lock protocol must be in place before Enter.
  if (C.Arrange) C.Arrange();
  Board().AddFault(RecordPoolFault());
  EXPECT_EQ(Enter(), EFI_OUT_OF_RESOURCES);

  std::vector<uint64_t> Closed = ClosedEvents();
  std::vector<uint64_t> Expected;
  // The pushes follow the order in which closes can happen: the notification during the
  // constructor, then the tear-down with the lock event before the close event. BothEvents
  // therefore expects lock, close.
  if (C.LockClosedByNotification) Expected.push_back(U(mQelS3BootScriptLockEvent));
  if (C.LockClosedByTeardown) Expected.push_back(U(mQelS3BootScriptLockEvent));
  if (C.CloseClosedByTeardown) Expected.push_back(U(mQelS3CloseTableEvent));
  EXPECT_EQ(Closed, Expected);
  EXPECT_EQ(Board().CountCalls(vp::Service::CloseEvent), Expected.size());  // no close that fails
  EXPECT_TRUE(StopCodes().empty());
  EXPECT_TRUE(Board().OpenEvents().empty());
  ASSERT_NE(mQelS3LibPrivateData, nullptr);
  EXPECT_EQ(vp::S3PrivateDataPcd(), C.Adopted ? U(mQelS3LibPrivateData) : 0u);
  // The failed entry leaves the block allocated, whether it was adopted or created; only the token
  // differs.
  EXPECT_FALSE(Board().FindPoolBlock(mQelS3LibPrivateData)->Freed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, S3SaveLibTeardownTest,
    ::testing::Values(TeardownCase{"BothEvents", nullptr, false, true, true, false},
                      TeardownCase{"LockAlreadyClosed", [] { vp::InstallSmmReadyToLock(); }, true, false, true, false},
                      TeardownCase{
                          "AdoptedNoEvents", [] { vp::InstallForeignS3PrivateData(); }, false, false, false, true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(S3SaveLibEntryTest, FailedEntryAfterAMissingCloseEventClosesTheLockEventOnly) {
  vp::FaultRule F;
  F.Service = vp::Service::CreateEventEx;
  Board().AddFault(F);
  Board().AddFault(RecordPoolFault());
  // A missing close event makes the constructor answer EFI_UNSUPPORTED, so this status shows that
  // the entry went on as far as the record's allocation.
  EXPECT_EQ(Enter(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ClosedEvents(), std::vector<uint64_t>{U(mQelS3BootScriptLockEvent)});
  EXPECT_EQ(StopCodes(), std::vector<uint32_t>{QEL_S3_STOP_CLOSE_EVENT});
}

TEST_F(S3SaveLibEntryTest, SuccessfulEntryKeepsTheEventsForReadyToLockAndReadyToBoot) {
  EXPECT_EQ(Enter(), EFI_SUCCESS);
  EXPECT_EQ(Board().CountCalls(vp::Service::CloseEvent), 0u);
  QEL_S3_LIB_PRIVATE_DATA *Block = mQelS3LibPrivateData;
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(vp::S3PrivateDataPcd(), U(Block));

  // The table is attached to the block that the entry made, so this set-up can only follow Enter.
  // The message buffer and SMM Communication must be there before ready-to-boot, or the close is
  // abandoned.
  void *Table = vp::BuildS3SaveTable();
  vp::AttachS3SaveTable(Block, Table);
  vp::InstallS3CommBuffer();
  vp::InstallSmmCommunication();
  InstallReadyToLock();
  SignalReadyToBoot();
  EXPECT_EQ(Block->Locked, 1);
  EXPECT_EQ(Block->Closed, 1);
  EXPECT_TRUE(Board().FindPoolBlock(Table)->Freed);
  ASSERT_EQ(vp::SmmCommunication().Messages.size(), 1u);
  // Each event is closed in its own notification, so after both signals none is left open although
  // no tear-down has run.
  EXPECT_TRUE(Board().OpenEvents().empty());
  EXPECT_TRUE(StopCodes().empty());
}
