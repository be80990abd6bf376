// Names the report uses for status values and GUIDs, and their parsing from board files.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Firmware/Uefi.h"
#include "Hex.h"

namespace boardsim {

std::string StatusName(uint64_t Status);                       // "EFI_SUCCESS", or hex
std::optional<uint64_t> ParseStatus(const std::string &Name);  // a name of StatusName's table
std::string GuidText(const EFI_GUID &Guid);                    // 8-4-4-4-12 upper-case hex
std::optional<EFI_GUID> ParseGuid(const std::string &Text);
std::string GuidName(const EFI_GUID &Guid);  // a known protocol/event name, else the text
std::vector<std::string> StatusNames();                      // every name of StatusName's table
// "; did you mean \"NAME\"?" for the known name nearest to a misspelt one (letters' case aside,
// at most a third of its letters apart), else "".
std::string DidYouMean(const std::string &Given, const std::vector<std::string> &Known);
using vp::Hex;

}  // namespace boardsim
