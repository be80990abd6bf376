// The board's event model as the S3 library relies on it: task-priority dispatch, event groups,
// protocol notifications and closed events.
#include "Firmware/Guids.h"
#include "Fixture.h"

namespace {
// Each notification in order, with the task priority it ran at. It stands at file level because
// the callback is a plain function, and SetUp empties it so that no test sees another's entries.
std::vector<std::pair<EFI_EVENT, EFI_TPL>> gNotified;
VOID EFIAPI RecordNotify(EFI_EVENT Event, VOID *) { gNotified.push_back({Event, vp::Board().CurrentTpl}); }

class EventModelTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    gNotified.clear();
  }
  // Both ways of creating an event use the same type, priority and callback, so tests with and
  // without a group differ in the group alone.
  EFI_EVENT Create(const EFI_GUID *Group = nullptr) {
    EFI_EVENT Event = nullptr;
    EFI_STATUS Status =
        Group
            ? Board().BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, nullptr, Group, &Event)
            : Board().BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, nullptr, &Event);
    EXPECT_EQ(Status, EFI_SUCCESS);
    return Event;
  }
};
}  // namespace

TEST_F(EventModelTest, SignalRunsTheNotificationAtCallbackBeforeReturningWhenBelow) {
  EFI_EVENT Event = Create();
  EXPECT_EQ(Board().BootServices->SignalEvent(Event), EFI_SUCCESS);
  ASSERT_EQ(gNotified.size(), 1u);
  EXPECT_EQ(gNotified[0].second, TPL_CALLBACK);
  EXPECT_EQ(Board().CurrentTpl, TPL_APPLICATION);
}

// The board already runs at TPL_CALLBACK when the event is signalled, so the notification stays
// pending until RestoreTPL lowers the priority. Two signals in that time leave one entry.
TEST_F(EventModelTest, SignalAtCallbackWaitsForRestoreTpl) {
  EFI_EVENT Event = Create();
  EFI_TPL Old = Board().BootServices->RaiseTPL(TPL_CALLBACK);
  Board().BootServices->SignalEvent(Event);
  Board().BootServices->SignalEvent(Event);
  EXPECT_TRUE(gNotified.empty());
  Board().BootServices->RestoreTPL(Old);
  EXPECT_EQ(gNotified.size(), 1u);  // a pending event is notified once
}

TEST_F(EventModelTest, GroupSignalReachesOpenMembersOnly) {
  EFI_EVENT A = Create(&gEfiEventReadyToBootGuid), B = Create(&gEfiEventReadyToBootGuid);
  // One event in another group and one in none: a group signal that reached either would make the
  // count below 2.
  Create(&gQelS3LibSmmCommGuid);
  Create();
  EXPECT_EQ(Board().BootServices->CloseEvent(B), EFI_SUCCESS);
  Board().SignalEventGroup(gEfiEventReadyToBootGuid);
  ASSERT_EQ(gNotified.size(), 1u);
  EXPECT_EQ(gNotified[0].first, A);
  // Signalling a member signals the group.
  Board().BootServices->SignalEvent(A);
  EXPECT_EQ(gNotified.size(), 2u);
}

// Three installs follow the registration, one of them of another protocol, so two notifications
// are due. The null interface does not matter, nor whether the board's helper or the boot service
// installs.
TEST_F(EventModelTest, EveryInstallSignalsRegisteredEventsUntilClosed) {
  EFI_EVENT Event = Create();
  VOID *Registration = nullptr;
  ASSERT_EQ(Board().BootServices->RegisterProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, Event, &Registration),
            EFI_SUCCESS);
  EXPECT_TRUE(gNotified.empty());  // registering signals nothing
  Board().InstallProtocol(gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
  Board().InstallProtocol(gEfiSmmCommunicationProtocolGuid, nullptr);
  EFI_HANDLE Handle = nullptr;
  Board().BootServices->InstallProtocolInterface(&Handle, &gEfiDxeSmmReadyToLockProtocolGuid, EFI_NATIVE_INTERFACE,
                                                 nullptr);
  EXPECT_EQ(gNotified.size(), 2u);

  EXPECT_EQ(Board().BootServices->CloseEvent(Event), EFI_SUCCESS);
  // A closed event is no longer a valid handle: closing or signalling it again is answered with an
  // error, and a later install leaves the count at 2.
  EXPECT_EQ(Board().BootServices->CloseEvent(Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Board().BootServices->SignalEvent(Event), EFI_INVALID_PARAMETER);
  Board().InstallProtocol(gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
  EXPECT_EQ(gNotified.size(), 2u);
}
