// The image entry: start-up order, the driver entry and the tear-down.
#include <optional>
#include <string>
#include <vector>

#include "DebugOutput/DebugPortChannel.h"
#include "Entry/Entry.h"
#include "Firmware/Guids.h"
#include "Fixture.h"
#include "HeapBufferList/HeapBufferList.h"
#include "S3SaveLib/QelS3SaveLib.h"
#include "VirtualPlatform/HeapBufferHobs.h"

namespace {

const EFI_GUID *GuidAt(const vp::ServiceCall &Call, size_t Arg) {
  return Arg < Call.Args.size() ? reinterpret_cast<const EFI_GUID *>(Call.Args[Arg]) : nullptr;
}

// Matches a logged service call by name and, where given, the GUID it names.
struct CallMatch {
  vp::Service Id = vp::Service::None;
  const EFI_GUID *Guid = nullptr;
  size_t GuidArg = 0;
  std::optional<uint64_t> Arg0, Arg1;
  bool operator()(const vp::ServiceCall &Call) const {
    if (Call.Id != Id) return false;
    if (Guid) {
      const EFI_GUID *Named = GuidAt(Call, GuidArg);
      if (!Named || !GuidEquals(*Named, *Guid)) return false;
    }
    if (Arg0 && (Call.Args.size() < 1 || Call.Args[0] != *Arg0)) return false;
    return !Arg1 || (Call.Args.size() >= 2 && Call.Args[1] == *Arg1);
  }
};

const CallMatch kLocateHeapBufferList{.Id = vp::Service::LocateProtocol, .Guid = &gHeapBufferListProtocolGuid};
const CallMatch kInstallHeapBufferList{
    .Id = vp::Service::InstallProtocolInterface, .Guid = &gHeapBufferListProtocolGuid, .GuidArg = 1};
const CallMatch kReadS3LibToken{.Id = vp::Service::PcdGet64, .Arg0 = QEL_S3_PRIVATE_DATA_PCD_TOKEN};
const CallMatch kCreateCloseEvent{.Id = vp::Service::CreateEventEx, .Guid = &gEfiEventReadyToBootGuid, .GuidArg = 4};
const CallMatch kAllocateRecord{.Id = vp::Service::AllocatePool, .Arg0 = EfiACPIMemoryNVS, .Arg1 = 1511};
const CallMatch kInstallRecord{.Id = vp::Service::InstallProtocolInterface, .Guid = &gPlatformConfigProtocolGuid, .GuidArg = 1};
const CallMatch kCloseEvent{.Id = vp::Service::CloseEvent};
const CallMatch kUninstallHeapBufferList{
    .Id = vp::Service::UninstallProtocolInterface, .Guid = &gHeapBufferListProtocolGuid, .GuidArg = 1};

class StartupTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    SeenMsrWrites = 0;
    ArmedAtCall.clear();
    Board().Cpu.Msrs[QEL_S3_REQUIRED_MSR] = 1;  // the S3 library's processor check passes
    Board().Cpu.Dr2 = 0x99CC;                   // the debug port is watched: its channel arms at start-up
    vp::AddHeapBufferHob(Board().Hobs.Handoff(), {0xA014, std::vector<uint8_t>(8, 0x11)});
    HobList = Board().Hobs.End().Install();
  }

  EFI_STATUS Enter() {
    // The service-call count at each write of the debug port's arming MSR.
    Board().Cpu.StopWhen = [this] {
      const std::vector<vp::MsrWrite> &Writes = Board().Cpu.MsrWrites;
      if (Writes.size() != SeenMsrWrites) {
        SeenMsrWrites = Writes.size();
        if (Writes.back().Index == DEBUG_PORT_ARMING_MSR) ArmedAtCall.push_back(Board().Calls.size());
      }
      return false;
    };
    EFI_STATUS Status = EFI_LOAD_ERROR;
    RunToCompletion([&] { Status = ImageEntry(Board().ImageHandle, Board().SystemTable); });
    return Status;
  }

  std::vector<size_t> Find(const CallMatch &Match) {
    std::vector<size_t> At;
    for (size_t i = 0; i < Board().Calls.size(); i++)
      if (Match(Board().Calls[i])) At.push_back(i);
    return At;
  }
  // The position of a call that must have been made exactly once.
  size_t Once(const CallMatch &Match, const char *What) {
    std::vector<size_t> At = Find(Match);
    EXPECT_EQ(At.size(), 1u) << What;
    return At.empty() ? SIZE_MAX : At[0];
  }

  // Checks every start-up step and the driver entry: each made its mark exactly once and in
  // order. Returns the position of the entry's last call.
  size_t ExpectStepsInOrder() {
    EXPECT_EQ(mImageHandle, Board().ImageHandle);
    EXPECT_EQ(mSystemTable, Board().SystemTable);
    EXPECT_EQ(mBootServices, Board().BootServices);
    EXPECT_EQ(mRuntimeServices, Board().RuntimeServices);
    EXPECT_EQ(mHobListCache, HobList);

    size_t HeapListLookup = Once(kLocateHeapBufferList, "step 3: heap buffer list lookup");
    EXPECT_EQ(HeapListLookup, 0u) << "step 3 makes the first service call";
    size_t HeapListInstall = Once(kInstallHeapBufferList, "step 3: heap buffer list published");
    EXPECT_EQ(ArmedAtCall.size(), 1u) << "step 4: the debug port armed once";
    size_t Armed = ArmedAtCall.empty() ? SIZE_MAX : ArmedAtCall[0];
    size_t S3Token = Once(kReadS3LibToken, "step 5: S3 library token read");
    size_t S3CloseEvent = Once(kCreateCloseEvent, "step 5: close event created");
    size_t Record = Once(kAllocateRecord, "driver entry: record allocated");
    size_t Install = Once(kInstallRecord, "driver entry: record published");
    EXPECT_LT(HeapListLookup, HeapListInstall);
    EXPECT_GT(Armed, HeapListInstall) << "step 4 after step 3";
    EXPECT_LE(Armed, S3Token) << "step 4 before step 5";
    EXPECT_LT(S3Token, S3CloseEvent);
    EXPECT_LT(S3CloseEvent, Record) << "step 5 before the driver entry";
    EXPECT_LT(Record, Install);
    return Install;
  }

  void *HobList = nullptr;
  size_t SeenMsrWrites = 0;
  std::vector<size_t> ArmedAtCall;
};

TEST_F(StartupTest, RunsEveryStepOnceInOrderThenTheDriverEntry) {
  EXPECT_EQ(Enter(), EFI_SUCCESS);
  size_t Install = ExpectStepsInOrder();
  EXPECT_EQ(Find(kCloseEvent), std::vector<size_t>{}) << "no tear-down after success";
  EXPECT_EQ(Install, Board().Calls.size() - 1) << "the driver entry's publication is the last call";
  HEAP_BUFFER_LOOKUP Lookup = {0xA014, 0, nullptr};
  UINT32 Found = HEAP_BUFFER_NOT_FOUND;
  RunToCompletion([&] { Found = LocateHeapBuffer(&Lookup); });
  EXPECT_EQ(Found, HEAP_BUFFER_FOUND) << "the list is in place once the image has started";
}

// Step 2 finds the HOB list even when step 3 adopts a published list and reads no HOB.
TEST_F(StartupTest, FindsTheHobListWhenThePublishedListIsAdopted) {
  vp::PublishForeignHeapBufferList({});
  EXPECT_EQ(Enter(), EFI_SUCCESS);
  EXPECT_EQ(mHobListCache, HobList);
  EXPECT_EQ(Find(kInstallHeapBufferList), std::vector<size_t>{});
  EXPECT_EQ(Once(kInstallRecord, "driver entry"), Board().Calls.size() - 1);
}

TEST_F(StartupTest, AFailingStepStopsNoneOfTheOthers) {
  struct Case {
    const char *Name;
    vp::FaultRule Fault;
    UINT32 StopCode;
  };
  const Case Cases[] = {
      {"heap buffer list not published",
       {.Service = vp::Service::InstallProtocolInterface, .Status = EFI_OUT_OF_RESOURCES, .Guid = gHeapBufferListProtocolGuid},
       0x70268},
      {"S3 library close event not created", {.Service = vp::Service::CreateEventEx, .Status = EFI_OUT_OF_RESOURCES}, 0x90915},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetUp();  // each case on a freshly started board
    Board().Cpu.Probe.Answers = true;
    Board().AddFault(C.Fault);
    EXPECT_EQ(Enter(), EFI_SUCCESS) << "the driver entry's status alone decides";
    EXPECT_EQ(Board().Cpu.PortWrites(0x80), std::vector<uint32_t>{C.StopCode});
    ExpectStepsInOrder();
    EXPECT_EQ(Find(kCloseEvent), std::vector<size_t>{});
  }
}

TEST_F(StartupTest, TearsDownAfterAnErrorFromTheDriverEntryOnly) {
  struct Case {
    const char *Name;
    std::optional<vp::FaultRule> Fault;
    EFI_STATUS Status;
    bool TearDown;
  };
  const Case Cases[] = {
      {"success", {}, EFI_SUCCESS, false},
      {"warning",
       vp::FaultRule{.Service = vp::Service::InstallProtocolInterface,
                     .Status = EFI_WARN_STALE_DATA,
                     .Perform = true,
                     .Guid = gPlatformConfigProtocolGuid},
       EFI_WARN_STALE_DATA, false},
      {"error from the publication",
       vp::FaultRule{
           .Service = vp::Service::InstallProtocolInterface, .Status = EFI_ACCESS_DENIED, .Guid = gPlatformConfigProtocolGuid},
       EFI_ACCESS_DENIED, true},
      {"no pool for the record",
       vp::FaultRule{.Service = vp::Service::AllocatePool, .Status = EFI_OUT_OF_RESOURCES, .Arg0 = EfiACPIMemoryNVS},
       EFI_OUT_OF_RESOURCES, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetUp();
    if (C.Fault) Board().AddFault(*C.Fault);
    EXPECT_EQ(Enter(), C.Status);
    std::vector<size_t> Closes = Find(kCloseEvent);
    if (!C.TearDown) {
      EXPECT_EQ(Closes, std::vector<size_t>{});
      continue;
    }
    // The tear-down closes the S3 library's two events after everything else, then withdraws
    // the heap buffer list, whose instance the firmware unloads with the image.
    ASSERT_EQ(Closes.size(), 2u);
    EXPECT_EQ(Closes[1], Board().Calls.size() - 2);
    EXPECT_EQ(Find(kUninstallHeapBufferList), std::vector<size_t>{Board().Calls.size() - 1});
    EXPECT_EQ(Board().FindProtocol(gHeapBufferListProtocolGuid), nullptr);
    size_t EntryLast = Find(kAllocateRecord).back();
    EXPECT_GT(Closes[0], EntryLast);
  }
}

// After a failed entry the list is withdrawn only where this image published it: its own
// instance on the handle it was installed on; never a list adopted from another driver, nor
// one whose publication failed.
TEST_F(StartupTest, FailedEntryWithdrawsOnlyTheListThisImagePublished) {
  const vp::FaultRule NoRecord{.Service = vp::Service::AllocatePool, .Status = EFI_OUT_OF_RESOURCES, .Arg0 = EfiACPIMemoryNVS};
  struct Case {
    const char *Name;
    bool Foreign;
    std::optional<vp::FaultRule> Publication;
    bool Withdrawn;
  };
  const Case Cases[] = {
      {"own list", false, {}, true},
      {"list of another driver", true, {}, false},
      {"publication failed", false,
       vp::FaultRule{
           .Service = vp::Service::InstallProtocolInterface, .Status = EFI_OUT_OF_RESOURCES, .Guid = gHeapBufferListProtocolGuid},
       false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetUp();
    Board().Cpu.Probe.Answers = true;  // a failed publication's fatal stop returns
    void *Foreign = C.Foreign ? vp::PublishForeignHeapBufferList({{0x1111, {1, 2}}}) : nullptr;
    Board().AddFault(NoRecord);
    if (C.Publication) Board().AddFault(*C.Publication);
    EXPECT_EQ(Enter(), EFI_OUT_OF_RESOURCES);
    std::vector<size_t> Withdrawals = Find(kUninstallHeapBufferList);
    ASSERT_EQ(Withdrawals.size(), C.Withdrawn ? 1u : 0u);
    if (C.Withdrawn) {
      // The platform withdraws an interface only on the handle and GUID it was installed with.
      const vp::ServiceCall &Uninstall = Board().Calls[Withdrawals[0]];
      EXPECT_EQ(Uninstall.Status, EFI_SUCCESS);
      EXPECT_EQ(Uninstall.Args[2], reinterpret_cast<uint64_t>(&mHeapBufferListProtocol));
    }
    EXPECT_EQ(Board().FindProtocol(gHeapBufferListProtocolGuid), Foreign);
    EXPECT_EQ(mHeapBufferListHandle, nullptr);
  }
}

TEST_F(StartupTest, GlobalsStartFromLoadState) {
  EXPECT_EQ(mSystemTable, nullptr);
  EXPECT_EQ(mHeapBufferListHead, nullptr);
  EXPECT_EQ(mHobListCache, nullptr);
}

}  // namespace
