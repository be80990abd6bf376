// Memory that driver code hands platform routines (buffers, GUIDs, names, result pointers):
// every access checked against what the bridge allows and done with byte copies, so that a
// bad or unaligned pointer is a refusal, never a host fault.
#include <cstring>

#include "Platform.h"

namespace vp {

bool Platform::CheckGuest(const void *Address, uint64_t Length) {
  if (Length == 0) return true;
  uint64_t A = reinterpret_cast<uint64_t>(Address);
  bool Ok = A != 0 && A + Length > A && (!Bridge.Accessible || Bridge.Accessible(A, Length));
  if (!Ok && Bridge.Refused) Bridge.Refused(A, Length);
  return Ok;
}

bool Platform::ReadGuest(const void *Address, void *Out, uint64_t Length) {
  if (!CheckGuest(Address, Length)) return false;
  if (Length) std::memcpy(Out, Address, Length);
  return true;
}

bool Platform::WriteGuest(void *Address, const void *In, uint64_t Length) {
  if (!CheckGuest(Address, Length)) return false;
  if (Length) std::memcpy(Address, In, Length);
  return true;
}

bool Platform::FillGuest(void *Address, uint8_t Value, uint64_t Length) {
  if (!CheckGuest(Address, Length)) return false;
  if (Length) std::memset(Address, Value, Length);
  return true;
}

bool Platform::MoveGuest(void *Destination, const void *Source, uint64_t Length) {
  if (!CheckGuest(Destination, Length) || !CheckGuest(Source, Length)) return false;
  if (Length) std::memmove(Destination, Source, Length);
  return true;
}

}  // namespace vp
