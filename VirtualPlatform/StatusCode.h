// The status code protocol: every report kept in order.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "Firmware/Protocols.h"
#include "ProtocolModel.h"

namespace vp {

struct StatusCodeReport {
  uint32_t Type = 0;
  uint32_t Value = 0;
  uint32_t Instance = 0;
  std::optional<EFI_GUID> CallerId;  // absent when the caller passed NULL
  bool HasData = false;
  EFI_STATUS Status = EFI_SUCCESS;
};

class StatusCodeModel : public ProtocolModel<StatusCodeModel, EFI_STATUS_CODE_PROTOCOL, StatusCodeReport> {
 public:
  // Builds the interface in the arena and installs it as another component would. A test
  // makes a report fail with the fault "StatusCode.ReportStatusCode" (Arg0: the value).
  EFI_STATUS_CODE_PROTOCOL *Install();
  const std::vector<StatusCodeReport> &Reports() const { return Calls(); }
};

// The board's instance (Devices.h).
StatusCodeModel &StatusCode();

}  // namespace vp
