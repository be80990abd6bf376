// The S3 save-table library: adopting or creating the shared block, the ready-to-lock and
// ready-to-boot notifications, the table check, the SMM message and the tear-down.
#include <cstring>

#include "S3SaveLibFixture.h"

namespace {
using vp::U;
const void *Fn(VOID(EFIAPI *F)(EFI_EVENT, VOID *)) { return reinterpret_cast<const void *>(F); }
}  // namespace

// ---- constructor ------------------------------------------------------------------------------

TEST_F(S3SaveLibTest, AdoptsTheBlockOfToken715AndOwnsNoEvents) {
  void *Foreign = vp::InstallForeignS3PrivateData();
  // Counted after the foreign block is installed, so equality below means that the constructor
  // itself allocated nothing.
  size_t PoolBefore = Board().Pool.size();
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(mQelS3LibPrivateData, Foreign);
  EXPECT_EQ(Board().Pool.size(), PoolBefore);
  EXPECT_TRUE(Board().Events.empty());
  EXPECT_EQ(Board().CountCalls(vp::Service::PcdSet64), 0u);
  EXPECT_TRUE(StopCodes().empty());

  // An adopting module has neither events to close nor a token to clear, so its tear-down must
  // leave the creator's state as it was.
  Destruct();
  EXPECT_EQ(Board().CountCalls(vp::Service::CloseEvent), 0u);
  EXPECT_EQ(mQelS3LibPrivateData, Foreign);
  EXPECT_EQ(vp::S3PrivateDataPcd(), U(Foreign));  // the creator's block stays published
  EXPECT_EQ(Board().CountCalls(vp::Service::PcdSet64), 0u);
}

TEST_F(S3SaveLibTest, CreatesAZeroedRuntimeBlockAndItsTwoEvents) {
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  ASSERT_NE(mQelS3LibPrivateData, nullptr);
  const vp::PoolBlock *Block = Board().FindPoolBlock(mQelS3LibPrivateData);
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(Block->Type, EfiRuntimeServicesData);
  EXPECT_EQ(Block->Size, 16u);
  const uint8_t Zero[16] = {};
  // The comparison covers all 16 bytes, so it also checks bytes outside the Locked and Closed
  // marks.
  EXPECT_EQ(std::memcmp(mQelS3LibPrivateData, Zero, 16), 0);  // fresh pool is never zero by chance
  EXPECT_EQ(vp::S3PrivateDataPcd(), U(mQelS3LibPrivateData));

  vp::EventRecord *Lock = Event(mQelS3BootScriptLockEvent);
  ASSERT_NE(Lock, nullptr);
  EXPECT_EQ(Lock->Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Lock->NotifyTpl, TPL_CALLBACK);
  EXPECT_EQ(Lock->Notify, Fn(QelS3SaveBootScriptLockCallBack));
  EXPECT_EQ(Lock->Context, nullptr);
  EXPECT_FALSE(Lock->Group.has_value());
  EXPECT_EQ(Lock->Notifications, 1);  // the signal during the constructor
  // That first notification found no ready-to-lock protocol, so the event has to stay open and
  // registered for a later install.
  EXPECT_FALSE(Lock->Closed);
  ASSERT_EQ(Board().Registrations.size(), 1u);
  EXPECT_TRUE(GuidEquals(Board().Registrations[0].Guid, gEfiDxeSmmReadyToLockProtocolGuid));
  EXPECT_EQ(Board().Registrations[0].Event, mQelS3BootScriptLockEvent);

  vp::EventRecord *Close = Event(mQelS3CloseTableEvent);
  ASSERT_NE(Close, nullptr);
  EXPECT_EQ(Close->Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Close->NotifyTpl, TPL_CALLBACK);
  EXPECT_EQ(Close->Notify, Fn(QelS3SaveCloseTableCallBack));
  ASSERT_TRUE(Close->Group.has_value());
  // The close event belongs to the ready-to-boot group and needs no protocol registration, which
  // is why one registration is expected above and not two.
  EXPECT_TRUE(GuidEquals(*Close->Group, gEfiEventReadyToBootGuid));
  EXPECT_EQ(Close->Notifications, 0);

  EXPECT_EQ(mQelS3LibPrivateData->Locked, 0);
  EXPECT_TRUE(StopCodes().empty());
}

// With the protocol already present, the notification that is signalled during the constructor
// does the whole job: it sets Locked, closes the lock event and so ends its registration.
TEST_F(S3SaveLibTest, ReadyToLockAlreadyInstalledLocksAndClosesDuringTheConstructor) {
  vp::InstallSmmReadyToLock();
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(mQelS3LibPrivateData->Locked, 1);
  vp::EventRecord *Lock = Event(mQelS3BootScriptLockEvent);
  ASSERT_NE(Lock, nullptr);
  EXPECT_TRUE(Lock->Closed);
  EXPECT_EQ(Lock->Notifications, 1);
  EXPECT_TRUE(Board().Registrations.empty());

  // The tear-down closes only the close event: the lock event is not closed twice.
  Destruct();
  EXPECT_TRUE(Event(mQelS3CloseTableEvent)->Closed);
  // One close came from the lock notification and one from the tear-down. A second close of the
  // lock event would raise the count to 3.
  EXPECT_EQ(Board().CountCalls(vp::Service::CloseEvent), 2u);
  for (const vp::ServiceCall &C : Board().Calls)
    if (C.Id == vp::Service::CloseEvent) EXPECT_EQ(C.Status, EFI_SUCCESS);
  EXPECT_TRUE(StopCodes().empty());
}

TEST_F(S3SaveLibTest, ALaterReadyToLockLocksOnce) {
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(mQelS3LibPrivateData->Locked, 0);
  vp::EventRecord *Lock = Event(mQelS3BootScriptLockEvent);

  InstallReadyToLock();
  EXPECT_EQ(mQelS3LibPrivateData->Locked, 1);
  EXPECT_TRUE(Lock->Closed);
  // The first notification came from the constructor's own signal and the second from this
  // install.
  EXPECT_EQ(Lock->Notifications, 2);

  // A further install finds no registration left.
  mQelS3LibPrivateData->Locked = 0;
  // Locked was put back to 0 by hand so that another run of the notification would show as a 1.
  InstallReadyToLock();
  EXPECT_EQ(Lock->Notifications, 2);
  EXPECT_EQ(mQelS3LibPrivateData->Locked, 0);
}

TEST_F(S3SaveLibTest, LockNotificationWithoutReadyToLockDoesNothing) {
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  // Taken after the constructor, so that the comparison covers the direct call alone.
  size_t Before = Board().CountCalls(vp::Service::CloseEvent);
  // Calling the notification by hand stands for a spurious signal: without the protocol it must
  // neither lock the block nor give up the event, or the real ready-to-lock would be missed.
  RunToCompletion([&] { QelS3SaveBootScriptLockCallBack(mQelS3BootScriptLockEvent, nullptr); });
  EXPECT_EQ(Board().CountCalls(vp::Service::CloseEvent), Before);
  EXPECT_EQ(mQelS3LibPrivateData->Locked, 0);
}

// Bit 0 of MSR 0xC0010058 is tested whether the block is adopted or created; the constructor
// goes on after the stop either way.
struct MsrCase {
  const char *Name;
  // The whole register value, so that a case can set other bits: 0xFFFFFFFFFFFFFFFE has all bits
  // but bit 0 and must still stop.
  uint64_t Msr;
  bool Adopt;
  bool Stops;
};
void PrintTo(const MsrCase &C, std::ostream *Out) { *Out << C.Name; }

class S3SaveLibMsrTest : public S3SaveLibTest, public ::testing::WithParamInterface<MsrCase> {};

TEST_P(S3SaveLibMsrTest, StopsOnlyWhenBit0IsClear) {
  const MsrCase &C = GetParam();
  // Replaces the value 1 that the fixture's set-up stored, and must come before Construct, which
  // reads it.
  Board().Cpu.Msrs[QEL_S3_REQUIRED_MSR] = C.Msr;
  void *Foreign = C.Adopt ? vp::InstallForeignS3PrivateData() : nullptr;
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(StopCodes(), C.Stops ? std::vector<uint32_t>{QEL_S3_STOP_MSR} : std::vector<uint32_t>{});
  if (C.Adopt) {
    EXPECT_EQ(mQelS3LibPrivateData, Foreign);
    // The stop does not change which path is taken: an adopting module still creates no events,
    // and a creating one still gets its close event.
    EXPECT_TRUE(Board().Events.empty());
  } else {
    EXPECT_NE(mQelS3LibPrivateData, nullptr);
    EXPECT_NE(mQelS3CloseTableEvent, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, S3SaveLibMsrTest,
                         ::testing::Values(MsrCase{"ClearCreate", 0, false, true}, MsrCase{"ClearAdopt", 0, true, true},
                                           MsrCase{"OtherBitsOnlyCreate", 0xFFFFFFFFFFFFFFFEull, false, true},
                                           MsrCase{"SetAdopt", 1, true, false}, MsrCase{"SetCreate", 1, false, false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The constructor's failures, each with its stop and what it leaves behind.
struct ConstructorFailure {
  const char *Name;
  // Armed just before the constructor runs, so it acts on the constructor's own service calls.
  vp::FaultRule Fault;
  uint32_t Stop;
  EFI_STATUS Status;
  bool Block;       // the block exists and token 715 holds it
  bool LockEvent;   // a lock event was created and is still registered
  bool CloseEvent;  // the close event exists
};
void PrintTo(const ConstructorFailure &C, std::ostream *Out) { *Out << C.Name; }

class S3SaveLibConstructorFailureTest : public S3SaveLibTest,
                                        public ::testing::WithParamInterface<ConstructorFailure> {};

TEST_P(S3SaveLibConstructorFailureTest, StopsAndAnswers) {
  const ConstructorFailure &C = GetParam();
  Board().AddFault(C.Fault);
  EXPECT_EQ(Construct(), C.Status);
  // Exactly one stop is expected: the constructor does not go on to a further failing step after
  // the first.
  EXPECT_EQ(StopCodes(), std::vector<uint32_t>{C.Stop});
  EXPECT_EQ(mQelS3LibPrivateData != nullptr, C.Block);
  // The variable and the token must agree: without a block nothing may be published, and a block
  // published before a later failure stays published.
  EXPECT_EQ(vp::S3PrivateDataPcd() != 0, C.Block);
  if (C.Block) EXPECT_EQ(vp::S3PrivateDataPcd(), U(mQelS3LibPrivateData));
  EXPECT_EQ(mQelS3BootScriptLockEvent != nullptr, C.LockEvent);
  // A lock event counts only with its registration, for without it a later install of
  // ready-to-lock would not signal the event.
  EXPECT_EQ(Board().Registrations.size(), C.LockEvent ? 1u : 0u);
  EXPECT_EQ(mQelS3CloseTableEvent != nullptr, C.CloseEvent);
  if (C.CloseEvent) EXPECT_NE(Event(mQelS3CloseTableEvent), nullptr);
}

vp::FaultRule BlockPoolFault() {
  vp::FaultRule F = Fault(vp::Service::AllocatePool, EFI_OUT_OF_RESOURCES);
  // Type and size pick out the library's block, so other pool allocations are left to succeed.
  F.Arg0 = EfiRuntimeServicesData;
  F.Arg1 = 16;
  return F;
}

// The last two rows differ in whether the event comes into being. The error creates none and the
// constructor answers EFI_UNSUPPORTED; the warning does the work first, so the stop is made but
// the constructor answers EFI_SUCCESS.
INSTANTIATE_TEST_SUITE_P(
    Cases, S3SaveLibConstructorFailureTest,
    ::testing::Values(ConstructorFailure{"NoPoolForTheBlock", BlockPoolFault(), QEL_S3_STOP_NO_POOL,
                                         EFI_OUT_OF_RESOURCES, false, false, false},
                      ConstructorFailure{"LockEventNotCreated", Fault(vp::Service::CreateEvent, EFI_OUT_OF_RESOURCES),
                                         QEL_S3_STOP_LOCK_EVENT, EFI_UNSUPPORTED, true, false, false},
                      ConstructorFailure{"CloseEventError", Fault(vp::Service::CreateEventEx, EFI_OUT_OF_RESOURCES),
                                         QEL_S3_STOP_CLOSE_EVENT, EFI_UNSUPPORTED, true, true, false},
                      ConstructorFailure{"CloseEventWarning", Fault(vp::Service::CreateEventEx, EFI_WARN_STALE_DATA, true),
                                         QEL_S3_STOP_CLOSE_EVENT, EFI_SUCCESS, true, true, true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The lock event's test is repeated on memory after the stop returns.
TEST_F(S3SaveLibTest, LockEventThatAppearsDuringTheStopLetsTheConstructorGoOn) {
  Board().AddFault(Fault(vp::Service::CreateEvent, EFI_OUT_OF_RESOURCES));
  // Any non-null address will do as the handle here. It is not an event known to the board, so
  // this test looks up no record for it.
  EFI_EVENT Other = Board().ArenaAllocate(16);
  // The creation fault leaves the variable null, which brings on the stop; the variable is filled
  // while the code is on port 0x80, and the test made after the stop then passes.
  RepairDuringStop(QEL_S3_STOP_LOCK_EVENT, [&] { mQelS3BootScriptLockEvent = Other; });
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(StopCodes(), std::vector<uint32_t>{QEL_S3_STOP_LOCK_EVENT});
  EXPECT_NE(mQelS3CloseTableEvent, nullptr);
}

// ---- ready-to-boot ------------------------------------------------------------------------------

TEST_F(S3SaveLibTest, ReadyToBootTerminatesTheTableAndHandsTheBlockToSmm) {
  vp::S3SaveTableLayout Layout;
  // 0x91 is 145 and 0x43 is 67, both odd, so the close has to cope with a terminator and a marker
  // at unaligned addresses.
  Layout.EndOffset = 0x91;  // offsets chosen by the builders need not be aligned
  Layout.BoundaryOffset = 0x43;
  Ready R = PrepareClose(Layout);
  uint16_t TerminatorSeen = 0;
  // The terminator is read while the message is being delivered. This shows that it was written
  // before SMM was called, and it reads the table before the library frees it.
  vp::SmmCommunication().OnCommunicate = [&](const vp::SmmMessage &) {
    TerminatorSeen = vp::S3SaveTableTerminator(R.Table);
  };
  SignalReadyToBoot();

  ASSERT_EQ(vp::SmmCommunication().Messages.size(), 1u);
  const vp::SmmMessage &M = vp::SmmCommunication().Messages[0];
  EXPECT_EQ(TerminatorSeen, 0xFFFF);
  EXPECT_EQ(M.This, U(vp::SmmCommunication().Interface));
  EXPECT_EQ(M.Buffer, U(R.Buffer));
  // The 40 bytes are 16 for the GUID, 8 for MessageLength and 16 for the payload. MessageLength
  // counts the payload alone, hence 16 below.
  EXPECT_EQ(M.CommSize, 40u);
  ASSERT_EQ(M.Bytes.size(), 40u);
  QEL_S3_CLOSE_TABLE_MESSAGE Sent;
  // Copying the recorded bytes into a structure avoids reading it through a byte pointer that may
  // not be aligned for it.
  std::memcpy(&Sent, M.Bytes.data(), 40);
  EXPECT_TRUE(GuidEquals(Sent.HeaderGuid, gQelS3LibSmmCommGuid));
  EXPECT_EQ(Sent.MessageLength, 16u);
  EXPECT_EQ(Sent.Command, 1u);
  EXPECT_EQ(Sent.Reserved, 0u);  // the buffer held 0xCC bytes before
  EXPECT_EQ(Sent.PrivateData, U(R.Block));

  EXPECT_EQ(R.Block->Closed, 1);
  EXPECT_EQ(R.Block->Locked, 0);  // ready-to-lock has not come: each point acts on its own
  ASSERT_NE(Board().FindPoolBlock(R.Table), nullptr);
  // The board keeps the record of a freed block, so the free can be checked after the event.
  EXPECT_TRUE(Board().FindPoolBlock(R.Table)->Freed);
  vp::EventRecord *Close = Event(mQelS3CloseTableEvent);
  EXPECT_TRUE(Close->Closed);
  EXPECT_TRUE(StopCodes().empty());

  // A second ready-to-boot finds no event.
  SignalReadyToBoot();
  // The counts stay at one because the first notification closed its event; a second run would
  // send the message again and free the table twice.
  EXPECT_EQ(Close->Notifications, 1);
  EXPECT_EQ(vp::SmmCommunication().Messages.size(), 1u);
  EXPECT_EQ(Board().CountCalls(vp::Service::FreePool), 1u);
}

// The usual boot order, lock before boot: the close must still work on a locked block and must not
// clear its Locked mark.
TEST_F(S3SaveLibTest, ReadyToBootAfterReadyToLockKeepsBothMarks) {
  Ready R = PrepareClose();
  InstallReadyToLock();
  SignalReadyToBoot();
  EXPECT_EQ(R.Block->Locked, 1);
  EXPECT_EQ(R.Block->Closed, 1);
  EXPECT_EQ(vp::SmmCommunication().Messages.size(), 1u);
}

// Each way the close is abandoned: the stop (if any), whether the terminator was written, and
// always: nothing sent, Closed 0, the table kept.
struct CloseFailure {
  const char *Name;
  // Takes the set-up by reference so that a case can also change what the test checks afterwards,
  // as NoTable does when it clears Table.
  std::function<void(Ready &)> Break;
  // Empty when the close is abandoned without a stop, as it is for a block that has no table.
  std::vector<uint32_t> Stops;
  bool Terminated;
};
void PrintTo(const CloseFailure &C, std::ostream *Out) { *Out << C.Name; }

class S3SaveLibCloseFailureTest : public S3SaveLibTest, public ::testing::WithParamInterface<CloseFailure> {};

TEST_P(S3SaveLibCloseFailureTest, AbandonsTheClose) {
  const CloseFailure &C = GetParam();
  Ready R = PrepareClose();
  // The damage is done after a complete set-up, so one thing is wrong in each case and the
  // expected stop can be put down to it.
  C.Break(R);
  SignalReadyToBoot();
  EXPECT_EQ(StopCodes(), C.Stops);
  EXPECT_TRUE(vp::SmmCommunication().Messages.empty());
  EXPECT_EQ(R.Block->Closed, 0);
  EXPECT_EQ(Board().CountCalls(vp::Service::FreePool), 0u);
  // The event is closed even though the close failed, so a later ready-to-boot does not try again.
  EXPECT_TRUE(Event(mQelS3CloseTableEvent)->Closed);
  // The terminator tells how far the close got. A case without a table has nowhere to read it
  // from, so the check is skipped.
  if (R.Table) EXPECT_EQ(vp::S3SaveTableTerminator(R.Table) == 0xFFFF, C.Terminated);
}

// The signature is the first four bytes of the table.
void SetSignature(Ready &R, uint32_t Value) { std::memcpy(R.Table, &Value, 4); }
// Writes at the default layout's offset, so it fits only tables that PrepareClose built without a
// layout of its own.
void SetMarker(Ready &R, uint32_t Value) {
  std::memcpy(static_cast<uint8_t *>(R.Table) + vp::S3SaveTableLayout{}.BoundaryOffset, &Value, 4);
}

// The Terminated column shows the order of the steps: signature and boundary are checked before
// the terminator is written, while the message buffer and SMM Communication are looked for after
// it. The last two cases thus leave a terminated table that was never handed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, S3SaveLibCloseFailureTest,
    ::testing::Values(
        CloseFailure{"WrongSignature", [](auto &R) { SetSignature(R, 0x54335352); }, {QEL_S3_STOP_SIGNATURE}, false},
        CloseFailure{"WrongBoundaryMarker", [](auto &R) { SetMarker(R, 0x01558845); }, {QEL_S3_STOP_BOUNDARY}, false},
        CloseFailure{"NoTable",
                     [](auto &R) {
                       // Detaching the table from the block is what the library sees; clearing
                       // R.Table afterwards only tells the test to skip the terminator check.
                       vp::AttachS3SaveTable(R.Block, nullptr);
                       R.Table = nullptr;
                     },
                     {},
                     false},
        CloseFailure{"Token716Zero", [](auto &) { vp::SetS3CommBufferPcd(0); }, {QEL_S3_STOP_NO_COMM_BUFFER}, true},
        CloseFailure{"NoSmmCommunication",
                     [](auto &) { vp::Board().UninstallProtocol(gEfiSmmCommunicationProtocolGuid); },
                     {QEL_S3_STOP_NO_SMM_COMMUNICATION},
                     true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A lookup that answers a warning but gives the interface: the stop is made, the message sent.
TEST_F(S3SaveLibTest, SmmCommunicationFoundWithAWarningIsStillUsed) {
  Ready R = PrepareClose();
  vp::FaultRule F = Fault(vp::Service::LocateProtocol, EFI_WARN_STALE_DATA, true);
  // Limits the warning to this protocol, so lookups of other protocols keep their normal answer.
  F.Guid = gEfiSmmCommunicationProtocolGuid;
  Board().AddFault(F);
  SignalReadyToBoot();
  EXPECT_EQ(StopCodes(), std::vector<uint32_t>{QEL_S3_STOP_NO_SMM_COMMUNICATION});
  EXPECT_EQ(vp::SmmCommunication().Messages.size(), 1u);
  // The interface decides whether the close goes on and the status decides whether the stop is
  // made, so here both a stop and a completed close are expected.
  EXPECT_EQ(R.Block->Closed, 1);
}

// The table tests are repeated on memory after the stop returns: a table repaired meanwhile
// is closed.
struct Repair {
  const char *Name;
  uint32_t Stop;
  // Plain function pointers are enough because the lambdas in the cases capture nothing.
  void (*Break)(Ready &);
  void (*Fix)(Ready &);
};
void PrintTo(const Repair &C, std::ostream *Out) { *Out << C.Name; }

class S3SaveLibRepairTest : public S3SaveLibTest, public ::testing::WithParamInterface<Repair> {};

TEST_P(S3SaveLibRepairTest, RepairedTableIsClosed) {
  const Repair &C = GetParam();
  Ready R = PrepareClose();
  C.Break(R);
  // Fix runs once, while the stop's code is being shown, so the damage is seen by the first test
  // and is gone when the test is repeated.
  RepairDuringStop(C.Stop, [&] { C.Fix(R); });
  SignalReadyToBoot();
  // A single code means that the repeated test passed and the close went on without another stop.
  EXPECT_EQ(StopCodes(), std::vector<uint32_t>{C.Stop});
  EXPECT_EQ(vp::SmmCommunication().Messages.size(), 1u);
  EXPECT_EQ(R.Block->Closed, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, S3SaveLibRepairTest,
    ::testing::Values(Repair{"Signature", QEL_S3_STOP_SIGNATURE, [](auto &R) { SetSignature(R, 0); },
                             [](auto &R) { SetSignature(R, vp::kS3SaveTableSignature); }},
                      // The marker's offset is read again too: the repair moves it.
                      Repair{"BoundaryOffset", QEL_S3_STOP_BOUNDARY, [](auto &R) { SetMarker(R, 0); },
                             [](auto &R) {
                               // The new offset 0x60 goes into the 8-byte field at 0x20, and a
                               // good marker is written at 0x60. The old place keeps its 0, so a
                               // repeated test that used the offset read before the stop would
                               // fail again.
                               uint64_t Offset = 0x60;
                               std::memcpy(static_cast<uint8_t *>(R.Table) + 0x20, &Offset, 8);
                               std::memcpy(static_cast<uint8_t *>(R.Table) + Offset, &vp::kS3SaveTableBoundaryMarker,
                                           4);
                             }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(S3SaveLibTest, TableCheckAnswersZeroOrSeven) {
  Ready R = PrepareClose();
  // Starts at 1, which is neither answer, so a check that never stored its result would be
  // noticed.
  UINT32 Result = 1;
  RunToCompletion([&] { Result = QelS3TableCheck(); });
  EXPECT_EQ(Result, 0u);
  SetSignature(R, 0);
  RunToCompletion([&] { Result = QelS3TableCheck(); });
  // The damaged signature is not repaired here, so the check fails again after its stop returns
  // and answers 7.
  EXPECT_EQ(Result, 7u);
}

// ---- destructor -----------------------------------------------------------------------------------

struct DestructorCase {
  const char *Name;
  // The two flags are independent, so the four cases cover every mix of a failing and a working
  // close.
  bool FailLock;
  bool FailClose;
  std::vector<uint32_t> Stops;
};
void PrintTo(const DestructorCase &C, std::ostream *Out) { *Out << C.Name; }

class S3SaveLibDestructorTest : public S3SaveLibTest, public ::testing::WithParamInterface<DestructorCase> {};

TEST_P(S3SaveLibDestructorTest, ClosesBothEventsAndGoesOnAfterAFailure) {
  const DestructorCase &C = GetParam();
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  // The handles are saved before the tear-down, so the checks after it do not depend on what the
  // library leaves in its variables.
  EFI_EVENT Lock = mQelS3BootScriptLockEvent, Close = mQelS3CloseTableEvent;
  if (C.FailLock) {
    vp::FaultRule F = Fault(vp::Service::CloseEvent, EFI_INVALID_PARAMETER);
    // Matching on the handle makes one of the two closes fail and leaves the other to work.
    F.Arg0 = U(Lock);
    Board().AddFault(F);
  }
  if (C.FailClose) {
    vp::FaultRule F = Fault(vp::Service::CloseEvent, EFI_INVALID_PARAMETER);
    F.Arg0 = U(Close);
    Board().AddFault(F);
  }
  Destruct();
  // The codes are compared in order: when both closes fail, the lock event's stop comes before the
  // close event's.
  EXPECT_EQ(StopCodes(), C.Stops);
  EXPECT_EQ(Event(Lock)->Closed, !C.FailLock);
  EXPECT_EQ(Event(Close)->Closed, !C.FailClose);
  EXPECT_EQ(Board().CountCalls(vp::Service::CloseEvent), 2u);  // a failed lock close does not stop the next
  // The block it created leaves token 715, so that the next module that hosts the library
  // creates its own with its events; nothing else is undone.
  EXPECT_EQ(vp::S3PrivateDataPcd(), 0u);
  // The block is withdrawn from the token but not freed, and the library's variable still points
  // to it.
  EXPECT_FALSE(Board().FindPoolBlock(mQelS3LibPrivateData)->Freed);
  ASSERT_NE(mQelS3LibPrivateData, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, S3SaveLibDestructorTest,
    ::testing::Values(DestructorCase{"BothClose", false, false, {}},
                      DestructorCase{"LockCloseFails", true, false, {QEL_S3_STOP_CLOSE_LOCK_EVENT}},
                      DestructorCase{"CloseCloseFails", false, true, {QEL_S3_STOP_CLOSE_CLOSE_EVENT}},
                      DestructorCase{
                          "BothFail", true, true, {QEL_S3_STOP_CLOSE_LOCK_EVENT, QEL_S3_STOP_CLOSE_CLOSE_EVENT}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// After a failed constructor the tear-down closes only what was created.
TEST_F(S3SaveLibTest, DestructorAfterAMissingCloseEventClosesTheLockEventOnly) {
  Board().AddFault(Fault(vp::Service::CreateEventEx, EFI_OUT_OF_RESOURCES));
  EXPECT_EQ(Construct(), EFI_UNSUPPORTED);
  // The failed constructor has already made its own stop, so the tear-down is judged by whether
  // the number grows.
  size_t StopsBefore = StopCodes().size();
  Destruct();
  EXPECT_EQ(Board().CountCalls(vp::Service::CloseEvent), 1u);
  EXPECT_TRUE(Event(mQelS3BootScriptLockEvent)->Closed);
  EXPECT_EQ(StopCodes().size(), StopsBefore);
  // The block was published before the close event failed, so the tear-down has to withdraw it
  // even though the constructor answered an error.
  EXPECT_EQ(vp::S3PrivateDataPcd(), 0u);
}

// Token 715 is cleared only while it still names the block this module created: a block that
// another module has published there since is left alone.
TEST_F(S3SaveLibTest, DestructorLeavesToken715ThatNamesAnotherBlock) {
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  QEL_S3_LIB_PRIVATE_DATA *Created = mQelS3LibPrivateData;
  void *Other = Board().ArenaAllocate(16);
  // Stands for another module that publishes its own block after this one was created.
  vp::SetS3PrivateDataPcd(U(Other));
  // Counted after the token was changed, so the comparison below shows any write made by the
  // tear-down, even one that stored the same value again.
  size_t WritesBefore = Board().CountCalls(vp::Service::PcdSet64);
  Destruct();
  EXPECT_EQ(vp::S3PrivateDataPcd(), U(Other));
  EXPECT_EQ(Board().CountCalls(vp::Service::PcdSet64), WritesBefore);
  EXPECT_EQ(mQelS3LibPrivateData, Created);
  EXPECT_FALSE(Board().FindPoolBlock(Created)->Freed);
}
