/*
 * Answers status code reports and keeps them in the board's model. Install puts ReportStatusCode
 * into the interface; a call then fills a StatusCodeReport, lets a fault rule matched on Value
 * replace the success status, logs the call and records the report unless the rule withholds it.
 */
#include "StatusCode.h"

#include "Firmware/Guids.h"
#include "Platform.h"

namespace vp {
namespace {

EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                   const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data) {
  Platform &P = Board();
  StatusCodeReport Report;
  Report.Type = Type;
  Report.Value = Value;
  Report.Instance = Instance;
  EFI_GUID Caller{};
  // A CallerId that cannot be loaded leaves the field absent, as NULL does, and the report still
  // goes on.
  if (CallerId && P.LoadGuest(CallerId, Caller)) Report.CallerId = Caller;
  Report.HasData = Data != nullptr;
  const FaultRule *F = P.TakeFault(Service::ReportStatusCode, Value);
  if (F) Report.Status = F->Status;
  P.Log(Service::ReportStatusCode,
        {Type, Value, Instance, reinterpret_cast<uint64_t>(CallerId), reinterpret_cast<uint64_t>(Data)}, Report.Status);
  // A fault without "perform": the report never reaches a listener.
  if (!F || F->Perform) StatusCode().Record(Report);
  return Report.Status;
}

}  // namespace

EFI_STATUS_CODE_PROTOCOL *StatusCodeModel::Install() {
  return InstallInterface(gEfiStatusCodeRuntimeProtocolGuid, [](EFI_STATUS_CODE_PROTOCOL &I) {
    I.ReportStatusCode =
        Export<EFI_REPORT_STATUS_CODE>(reinterpret_cast<void *>(ReportStatusCode), Service::ReportStatusCode);
  });
}

}  // namespace vp
