// The HOB list builder: the hand-off HOB, GUID HOBs and raw HOBs, installed in the
// configuration table.
#include <cstring>

#include "Firmware/Guids.h"
#include "Platform.h"

namespace vp {

static void Append(std::vector<uint8_t> &Bytes, const void *Data, size_t Length) {
  const uint8_t *P = static_cast<const uint8_t *>(Data);
  Bytes.insert(Bytes.end(), P, P + Length);
}

// Length goes into the header as given and is not compared with PayloadLength, so a caller can
// build a HOB whose header disagrees with its bytes. A null Payload appends the header alone.
HobListBuilder &HobListBuilder::Raw(uint16_t Type, uint16_t Length, const void *Payload, size_t PayloadLength) {
  uint8_t Header[8] = {};
  std::memcpy(Header, &Type, 2);
  std::memcpy(Header + 2, &Length, 2);
  Append(Bytes_, Header, 8);
  if (Payload) Append(Bytes_, Payload, PayloadLength);
  return *this;
}

HobListBuilder &HobListBuilder::Handoff() {
  uint8_t Body[48] = {};
  uint32_t Version = 9;
  std::memcpy(Body, &Version, 4);
  // The length 56 is the 8-byte header plus the 48 bytes of Body.
  return Raw(0x0001, 56, Body, sizeof Body);
}

HobListBuilder &HobListBuilder::Guid(const EFI_GUID &Name, const void *Data, size_t Length) {
  // 24 is the 8-byte header plus the 16-byte GUID, and the sum is rounded up to a multiple of 8.
  // Five data bytes give 36, rounded down to 32, so three zero bytes of padding follow the data
  // and count in the HOB's length.
  size_t Total = (24 + Length + 7) & ~size_t(7);
  std::vector<uint8_t> Payload(Total - 8, 0);
  std::memcpy(Payload.data(), &Name, 16);
  if (Length) std::memcpy(Payload.data() + 16, Data, Length);
  return Raw(0x0004, (uint16_t)Total, Payload.data(), Payload.size());
}

HobListBuilder &HobListBuilder::End() { return Raw(0xFFFF, 8); }

void *HobListBuilder::Install() {
  // A builder without HOBs still gets room for one 8-byte header, though nothing is copied into
  // it.
  void *List = Board().ArenaAllocate((Bytes_.empty() ? 8 : Bytes_.size()) + kBlockGap, 8);
  if (!Bytes_.empty()) std::memcpy(List, Bytes_.data(), Bytes_.size());
  Board().AddConfigurationTable(gEfiHobListGuid, List);
  return List;
}

}  // namespace vp
