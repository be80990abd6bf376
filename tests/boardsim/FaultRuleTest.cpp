// Every service that a board's fault rule may name answers the rule's status, and does its
// work exactly when the rule says "perform": each service called once on a fresh platform, the
// work it does observed from the platform's side.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "BoardFile.h"
#include "Firmware/Guids.h"
#include "PciRootBridgeIo.h"
#include "Platform.h"
#include "S3SaveState.h"
#include "Smm.h"
#include "StatusCode.h"

namespace {

using vp::Board;

// CountNotify is passed as a bare function pointer with a null context, so its count has to live
// outside it. The board cannot reset this variable; the test zeroes it before each run, or a
// second performed SignalEvent would leave 2 where Done expects 1.
int gNotified = 0;
VOID EFIAPI CountNotify(EFI_EVENT, VOID *) { gNotified++; }

// Goes through the real CreateEvent, so it belongs in a Prepare, while no fault rule is in place.
// A failed creation is reported here and not first at the service under test.
EFI_EVENT NewEvent() {
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(Board().BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &Event),
            EFI_SUCCESS);
  return Event;
}

// One call of the service, made after Prepare; whether its work was done.
struct ServiceCall {
  // Must leave a state in which Done is false, because a run whose rule does not perform expects
  // exactly that after Call.
  std::function<void()> Prepare;
  // Makes a single call of the service under test and passes its status through unchanged, since
  // the test compares it with the rule's.
  std::function<EFI_STATUS()> Call;
  std::function<bool()> Done;
};

// The lambdas outlive this function, which is why the locals they use are static. Rows share these
// variables and no board reset clears them, so a Prepare has to reset whatever its own Done reads.
std::map<vp::Service, ServiceCall> Services() {
  // Filled by Prepare, used by Call and Done.
  static VOID *Block;
  static EFI_EVENT Event;
  static EFI_HANDLE Handle;
  static UINT32 Value;
  // Only the address counts: it is a non-null interface pointer that Done can recognise.
  static const int kInterface = 0;
  // Builds the row for one PCD setter. The value 1 fits every width from boolean to 64 bits, so
  // one check serves all five. The count is asked first, so the subscript is reached only for a
  // token that is present.
  auto Pcd = [](EFI_STATUS (*Set)(UINTN)) {
    return ServiceCall{[] {}, [Set] { return Set(0x63); },
                       [] { return Board().Pcds.count(0x63) && Board().Pcds[0x63] == 1; }};
  };
  return {
      {vp::Service::AllocatePool,
       {[] { Block = nullptr; },
        [] { return Board().BootServices->AllocatePool(EfiBootServicesData, 16, &Block); },
        [] { return Block != nullptr && Board().Pool.size() == 1; }}},
      {vp::Service::FreePool,
       {[] { Board().BootServices->AllocatePool(EfiBootServicesData, 16, &Block); },
        [] { return Board().BootServices->FreePool(Block); }, [] { return Board().Pool.at(0).Freed; }}},
      {vp::Service::CreateEvent,
       {[] { Event = nullptr; },
        [] {
          return Board().BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &Event);
        },
        [] { return Event != nullptr && Board().Events.size() == 1; }}},
      {vp::Service::CreateEventEx,
       {[] { Event = nullptr; },
        [] {
          return Board().BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr,
                                                     &gEfiEventReadyToBootGuid, &Event);
        },
        [] { return Event != nullptr && Board().Events.size() == 1; }}},
      {vp::Service::SignalEvent,
       {[] { Event = NewEvent(); }, [] { return Board().BootServices->SignalEvent(Event); },
        [] { return gNotified == 1; }}},
      {vp::Service::CloseEvent,
       {[] { Event = NewEvent(); }, [] { return Board().BootServices->CloseEvent(Event); },
        [] { return Board().FindEvent(Event)->Closed; }}},
      {vp::Service::InstallProtocolInterface,
       {[] { Handle = nullptr; },
        [] {
          return Board().BootServices->InstallProtocolInterface(&Handle, &gEfiPciRootBridgeIoProtocolGuid,
                                                                EFI_NATIVE_INTERFACE, (VOID *)&kInterface);
        },
        [] { return Board().FindProtocol(gEfiPciRootBridgeIoProtocolGuid) != nullptr; }}},
      {vp::Service::UninstallProtocolInterface,
       {[] {
          // A null handle asks for a new one. The value left by an earlier run belongs to a board
          // that has since been reset.
          Handle = nullptr;
          Board().BootServices->InstallProtocolInterface(&Handle, &gEfiPciRootBridgeIoProtocolGuid,
                                                         EFI_NATIVE_INTERFACE, (VOID *)&kInterface);
        },
        [] {
          return Board().BootServices->UninstallProtocolInterface(Handle, &gEfiPciRootBridgeIoProtocolGuid,
                                                                  (VOID *)&kInterface);
        },
        [] { return Board().FindProtocol(gEfiPciRootBridgeIoProtocolGuid) == nullptr; }}},
      {vp::Service::RegisterProtocolNotify,
       {[] { Event = NewEvent(); },
        [] {
          // Block merely receives the registration key here; Done looks at the board's list
          // instead.
          return Board().BootServices->RegisterProtocolNotify(&gEfiPciRootBridgeIoProtocolGuid, Event, &Block);
        },
        [] { return Board().Registrations.size() == 1; }}},
      {vp::Service::LocateProtocol,
       {[] {
          Block = nullptr;
          // Placed on the board directly, without a boot service call.
          Board().InstallProtocol(gEfiPciRootBridgeIoProtocolGuid, (VOID *)&kInterface);
        },
        [] { return Board().BootServices->LocateProtocol(&gEfiPciRootBridgeIoProtocolGuid, nullptr, &Block); },
        [] { return Block == &kInterface; }}},
      {vp::Service::GetVariable,
       {[] {
          Value = 0;
          // The four bytes read as a little-endian UINT32 give 0x04030201, the value Done
          // compares.
          Board().SetVariable(u"Setup", gSetupVariableGuid, {1, 2, 3, 4}, 7);
        },
        [] {
          // In and out parameter: it offers 4 bytes, exactly the variable's length, and is set
          // afresh for each call.
          UINTN Size = sizeof Value;
          return Board().RuntimeServices->GetVariable((CHAR16 *)u"Setup", &gSetupVariableGuid, nullptr, &Size,
                                                      &Value);
        },
        [] { return Value == 0x04030201; }}},
      {vp::Service::PcdSet8, Pcd([](UINTN T) { return Board().PcdProtocol->Set8(T, 1); })},
      {vp::Service::PcdSet16, Pcd([](UINTN T) { return Board().PcdProtocol->Set16(T, 1); })},
      {vp::Service::PcdSet32, Pcd([](UINTN T) { return Board().PcdProtocol->Set32(T, 1); })},
      {vp::Service::PcdSet64, Pcd([](UINTN T) { return Board().PcdProtocol->Set64(T, 1); })},
      {vp::Service::PcdSetBool, Pcd([](UINTN T) { return Board().PcdProtocol->SetBool(T, 1); })},
      {vp::Service::S3SaveStateWrite,
       {[] { vp::S3SaveState().Install(); },
        [] {
          UINT8 Data = 1;
          // The arguments after the opcode are variadic, so nothing converts them to the expected
          // types; the casts give the address and count their full 64-bit width.
          return vp::S3SaveState().Interface()->Write(vp::S3SaveState().Interface(), EFI_BOOT_SCRIPT_IO_WRITE_OPCODE,
                                                      EfiBootScriptWidthUint8, (UINT64)0x80, (UINTN)1, &Data);
        },
        [] { return vp::S3SaveState().Script().size() == 1; }}},
      {vp::Service::PciRead,
       {[] {
          // Done takes any nonzero value as proof of the read, so a leftover from another row must
          // go first.
          Value = 0;
          vp::PciRootBridgeIo().Install();
        },
        [] {
          EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Io = vp::PciRootBridgeIo().Interface();
          return Io->Pci.Read(Io, EfiPciWidthUint32, 0, 1, &Value);
        },
        [] { return Value != 0; }}},
      {vp::Service::ReportStatusCode,
       {[] { vp::StatusCode().Install(); },
        [] { return vp::StatusCode().Interface()->ReportStatusCode(EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr); },
        [] { return vp::StatusCode().Calls().size() == 1; }}},
      {vp::Service::SmmCommunicate,
       {[] { vp::InstallSmmCommunication(); },
        [] {
          // The message is whatever Value holds at the time; Done counts messages and ignores
          // their content.
          UINTN Size = sizeof Value;
          EFI_SMM_COMMUNICATION_PROTOCOL *Smm = vp::SmmCommunication().Interface;
          return Smm->Communicate(Smm, &Value, &Size);
        },
        [] { return vp::SmmCommunication().Messages.size() == 1; }}},
  };
}

// The loop follows the simulator's own list of services, so one added there without a row here
// fails the test. Each service gets four runs: an error and a warning status, each with and
// without the work.
TEST(FaultRules, EveryFaultServiceAnswersTheStatusAndPerformsOnlyWhenTold) {
  std::map<vp::Service, ServiceCall> Table = Services();
  for (const boardsim::FaultService &S : boardsim::KnownFaultServices()) {
    SCOPED_TRACE(S.Name);
    ASSERT_TRUE(Table.count(S.Id)) << "no call of this service in the test";
    // Safe to subscript only after the check above: a missing key would insert empty functions,
    // and calling one throws.
    const ServiceCall &C = Table[S.Id];
    for (EFI_STATUS Status : {EFI_DEVICE_ERROR, EFI_WARN_STALE_DATA})
      for (bool Perform : {false, true}) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << Status << (Perform ? ", performed" : ""));
        Board().Reset();
        gNotified = 0;
        C.Prepare();
        // Added after Prepare, so the set-up calls run without the rule and the rule is still
        // unused when Call is made.
        Board().AddFault({.Service = S.Id, .Status = Status, .Perform = Perform});
        EXPECT_EQ(C.Call(), Status);
        EXPECT_EQ(C.Done(), Perform);
        // Shows that the status came from the rule being used up, and not from the service
        // happening to answer the same.
        EXPECT_TRUE(Board().Faults[0].Times == 0) << "the rule applied";
      }
  }
  // Removes the last rule and its leftovers from the shared board, which later tests in this
  // process would otherwise meet.
  Board().Reset();
}

}  // namespace
