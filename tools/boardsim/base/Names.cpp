/*
 * Translates status values and GUIDs to text and back, using two constant tables searched from the
 * front. A value without an entry is still shown, as hex or as plain GUID text, so the naming
 * functions have no failure case, while the parsers return nullopt. DidYouMean adds a spelling
 * hint to messages about unknown names, whichever list of names the caller passes.
 */
#include "Names.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "Firmware/Guids.h"

namespace boardsim {
namespace {

struct StatusEntry {
  uint64_t Value;
  const char *Name;
};
// Serves both directions and the suggestions: an entry added here is printed by StatusName,
// accepted by ParseStatus and listed by StatusNames.
const StatusEntry kStatuses[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
    {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
    {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
    {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
};

struct GuidEntry {
  const EFI_GUID *Guid;
  const char *Name;
};
const GuidEntry kGuids[] = {
    {&gPcdProtocolGuid, "PCD_PROTOCOL"},
    {&gEfiS3SaveStateProtocolGuid, "EFI_S3_SAVE_STATE_PROTOCOL"},
    {&gEfiPciRootBridgeIoProtocolGuid, "EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL"},
    {&gEfiStatusCodeRuntimeProtocolGuid, "EFI_STATUS_CODE_PROTOCOL"},
    {&gEfiSmmCommunicationProtocolGuid, "EFI_SMM_COMMUNICATION_PROTOCOL"},
    {&gEfiDxeSmmReadyToLockProtocolGuid, "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"},
    {&gEfiEventReadyToBootGuid, "EFI_EVENT_GROUP_READY_TO_BOOT"},
    {&gEfiHobListGuid, "HOB_LIST"},
    {&gHeapBufferHobGuid, "HEAP_BUFFER_HOB"},
    {&gHeapBufferListProtocolGuid, "HEAP_BUFFER_LIST_PROTOCOL"},
    {&gPlatformConfigProtocolGuid, "PLATFORM_CONFIG_PROTOCOL"},
    {&gSetupVariableGuid, "SETUP_VARIABLE"},
    {&gQelS3LibSmmCommGuid, "QEL_S3_LIB_SMM_COMM"},
};

}  // namespace

std::string StatusName(uint64_t Status) {
  for (const StatusEntry &E : kStatuses)
    if (E.Value == Status) return E.Name;
  return Hex(Status);
}

std::optional<uint64_t> ParseStatus(const std::string &Name) {
  for (const StatusEntry &E : kStatuses)
    if (Name == E.Name) return E.Value;
  return std::nullopt;
}

std::vector<std::string> StatusNames() {
  std::vector<std::string> Out;
  for (const StatusEntry &E : kStatuses) Out.push_back(E.Name);
  return Out;
}

std::string DidYouMean(const std::string &Given, const std::vector<std::string> &Known) {
  // Edit distance, letters compared without their case; names are short, a row suffices.
  auto Distance = [](const std::string &A, const std::string &B) {
    // Before round i, Row[j] is the distance from the first i - 1 letters of A to the first j
    // letters of B. Diagonal keeps the value of Row[j - 1] from before it was overwritten, which a
    // substitution needs.
    std::vector<size_t> Row(B.size() + 1);
    for (size_t j = 0; j <= B.size(); j++) Row[j] = j;
    for (size_t i = 1; i <= A.size(); i++) {
      size_t Diagonal = Row[0];
      Row[0] = i;
      for (size_t j = 1; j <= B.size(); j++) {
        size_t Above = Row[j];
        bool Same = std::tolower((unsigned char)A[i - 1]) == std::tolower((unsigned char)B[j - 1]);
        Row[j] = std::min({Row[j] + 1, Row[j - 1] + 1, Diagonal + (Same ? 0 : 1)});
        Diagonal = Above;
      }
    }
    return Row[B.size()];
  };
  constexpr size_t kLongest = 256;  // longer input is no misspelling of a name
  // The cost grows with the product of both lengths, so the cap bounds the work on long input.
  if (Given.empty() || Given.size() > kLongest) return "";
  const std::string *Best = nullptr;
  size_t BestDistance = ~size_t(0);
  // On a tie the earlier name in Known wins, because only a smaller distance replaces it.
  for (const std::string &K : Known)
    if (size_t D = Distance(Given, K); D < BestDistance) Best = &K, BestDistance = D;
  // EFI_NOT_FUND is 1 edit from EFI_NOT_FOUND, and 1 * 3 is not above 13, so the name is offered.
  // A name that differs only in case has distance 0 and is offered too; an exact match is not.
  if (!Best || *Best == Given || BestDistance * 3 > std::max(Given.size(), Best->size())) return "";
  return "; did you mean \"" + *Best + "\"?";
}

std::string GuidText(const EFI_GUID &G) {
  char T[40];
  // Data1 to Data3 are printed as numbers, Data4 byte by byte with the hyphen after its second
  // byte. The text takes 36 characters and the terminator.
  std::snprintf(T, sizeof T, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3, G.Data4[0],
                G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return T;
}

std::optional<EFI_GUID> ParseGuid(const std::string &Text) {
  unsigned D1, D2, D3, B[8];
  // 32 digits and 4 hyphens make 36. sscanf ignores whatever follows its last field, so the length
  // check is what refuses a longer text.
  if (Text.size() != 36) return std::nullopt;
  if (std::sscanf(Text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &D1, &D2, &D3, &B[0], &B[1], &B[2], &B[3],
                  &B[4], &B[5], &B[6], &B[7]) != 11)
    return std::nullopt;
  EFI_GUID G{D1, (UINT16)D2, (UINT16)D3, {}};
  for (int i = 0; i < 8; i++) G.Data4[i] = (UINT8)B[i];
  return G;
}

std::string GuidName(const EFI_GUID &Guid) {
  for (const GuidEntry &E : kGuids)
    if (GuidEquals(*E.Guid, Guid)) return E.Name;
  return GuidText(Guid);
}

}  // namespace boardsim
