// The platform's services, each with the one name that the service log, the fault rules, the
// board file, the report and the tests use. Code names a service by its enumerator; a name read
// from outside (a board file) is looked up here, and a name that is not in the table is an error,
// never a service that is simply never called.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vp {

enum class Service : uint8_t {
  None,  // no service: the board itself, or a slot the driver never calls
  RaiseTPL,
  RestoreTPL,
  AllocatePool,
  FreePool,
  CreateEvent,
  CreateEventEx,
  SignalEvent,
  CloseEvent,
  InstallProtocolInterface,
  UninstallProtocolInterface,
  HandleProtocol,
  RegisterProtocolNotify,
  LocateProtocol,
  CopyMem,
  SetMem,
  GetVariable,
  PcdGet8,
  PcdGet16,
  PcdGet32,
  PcdGet64,
  PcdGetBool,
  PcdGetSize,
  PcdSet8,
  PcdSet16,
  PcdSet32,
  PcdSet64,
  PcdSetBool,
  S3SaveStateWrite,
  PciRead,
  ReportStatusCode,
  SmmCommunicate,
};

struct ServiceInfo {
  Service Id;
  std::string_view Name;
  bool Faults;     // fault rules apply to it
  bool HandsBack;  // it hands something back (a buffer, an event, an interface, data)
};

inline constexpr ServiceInfo kServices[] = {
    {Service::None, "", false, false},
    {Service::RaiseTPL, "RaiseTPL", false, false},
    {Service::RestoreTPL, "RestoreTPL", false, false},
    {Service::AllocatePool, "AllocatePool", true, true},
    {Service::FreePool, "FreePool", true, false},
    {Service::CreateEvent, "CreateEvent", true, true},
    {Service::CreateEventEx, "CreateEventEx", true, true},
    {Service::SignalEvent, "SignalEvent", true, false},
    {Service::CloseEvent, "CloseEvent", true, false},
    {Service::InstallProtocolInterface, "InstallProtocolInterface", true, true},
    {Service::UninstallProtocolInterface, "UninstallProtocolInterface", true, false},
    {Service::HandleProtocol, "HandleProtocol", false, true},
    {Service::RegisterProtocolNotify, "RegisterProtocolNotify", true, true},
    {Service::LocateProtocol, "LocateProtocol", true, true},
    {Service::CopyMem, "CopyMem", false, false},
    {Service::SetMem, "SetMem", false, false},
    {Service::GetVariable, "GetVariable", true, true},
    {Service::PcdGet8, "Pcd.Get8", false, true},
    {Service::PcdGet16, "Pcd.Get16", false, true},
    {Service::PcdGet32, "Pcd.Get32", false, true},
    {Service::PcdGet64, "Pcd.Get64", false, true},
    {Service::PcdGetBool, "Pcd.GetBool", false, true},
    {Service::PcdGetSize, "Pcd.GetSize", false, true},
    {Service::PcdSet8, "Pcd.Set8", true, false},
    {Service::PcdSet16, "Pcd.Set16", true, false},
    {Service::PcdSet32, "Pcd.Set32", true, false},
    {Service::PcdSet64, "Pcd.Set64", true, false},
    {Service::PcdSetBool, "Pcd.SetBool", true, false},
    {Service::S3SaveStateWrite, "S3SaveState.Write", true, false},
    {Service::PciRead, "PciRootBridgeIo.Pci.Read", true, true},
    {Service::ReportStatusCode, "StatusCode.ReportStatusCode", true, false},
    {Service::SmmCommunicate, "SmmCommunication.Communicate", true, false},
};

constexpr bool ServicesInOrder() {
  for (size_t i = 0; i < sizeof kServices / sizeof kServices[0]; i++)
    if (static_cast<size_t>(kServices[i].Id) != i) return false;
  return true;
}
static_assert(ServicesInOrder(), "kServices lists every service once, in the order of the enumeration");

constexpr const ServiceInfo &Info(Service S) { return kServices[static_cast<size_t>(S)]; }
constexpr std::string_view ServiceName(Service S) { return Info(S).Name; }

}  // namespace vp
