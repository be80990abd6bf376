// Names the report uses for status values and GUIDs, and their parsing from board files.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "Firmware/Uefi.h"
#include "Hex.h"

namespace boardsim {

std::string StatusName(uint64_t Status);                       // "EFI_SUCCESS", or hex
std::optional<uint64_t> ParseStatus(const std::string &Name);  // a name of StatusName's table
std::string GuidText(const EFI_GUID &Guid);                    // 8-4-4-4-12 upper-case hex
std::optional<EFI_GUID> ParseGuid(const std::string &Text);
std::string GuidName(const EFI_GUID &Guid);  // a known protocol/event name, else the text
using vp::Hex;

}  // namespace boardsim
