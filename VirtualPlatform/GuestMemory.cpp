// Memory that driver code hands platform routines (buffers, GUIDs, names, result pointers):
// every access checked against what the bridge allows and done with byte copies, so that a
// bad or unaligned pointer is a refusal, never a host fault. Each access that passes is told to
// the bridge's listener, so that what a routine did with the driver's memory is known where it
// happened, whichever routine it was.
#include <cstring>

#include "Platform.h"

namespace vp {

bool Platform::CheckGuest(const void *Address, uint64_t Length) {
  if (Length == 0) return true;
  uint64_t A = U(Address);
  bool Ok = A != 0 && A + Length > A && (!Bridge.Accessible || Bridge.Accessible(A, Length));
  if (!Ok && Bridge.Refused) Bridge.Refused(A, Length);
  return Ok;
}

void Platform::Touch(const void *Address, uint64_t Length, TouchKind Kind) {
  if (Bridge.Touched && (Length != 0 || Kind == TouchKind::Free)) Bridge.Touched({U(Address), Length, Kind});
}

bool Platform::ReadGuest(const void *Address, void *Out, uint64_t Length) {
  if (!CheckGuest(Address, Length)) return false;
  Touch(Address, Length, TouchKind::Read);
  if (Length) std::memcpy(Out, Address, Length);
  return true;
}

bool Platform::WriteGuest(void *Address, const void *In, uint64_t Length) {
  if (!CheckGuest(Address, Length)) return false;
  Touch(Address, Length, TouchKind::Write);
  if (Length) std::memcpy(Address, In, Length);
  return true;
}

bool Platform::FillGuest(void *Address, uint8_t Value, uint64_t Length) {
  if (!CheckGuest(Address, Length)) return false;
  Touch(Address, Length, TouchKind::Write);
  if (Length) std::memset(Address, Value, Length);
  return true;
}

bool Platform::MoveGuest(void *Destination, const void *Source, uint64_t Length) {
  if (!CheckGuest(Destination, Length) || !CheckGuest(Source, Length)) return false;
  Touch(Source, Length, TouchKind::Read);
  Touch(Destination, Length, TouchKind::Write);
  if (Length) std::memmove(Destination, Source, Length);
  return true;
}

bool Platform::LoadGuestName(const CHAR16 *Address, std::u16string &Out, size_t Limit) {
  Out.clear();
  for (;;) {
    CHAR16 C;
    if (!CheckGuest(Address + Out.size(), sizeof C)) {
      Touch(Address, Out.size() * sizeof C, TouchKind::Read);
      return false;
    }
    std::memcpy(&C, Address + Out.size(), sizeof C);
    if (C == 0 || Out.size() == Limit) {
      Touch(Address, (Out.size() + 1) * sizeof C, TouchKind::Read);
      if (C != 0) Out += C;
      return true;
    }
    Out += C;
  }
}

void Platform::NoteFree(const void *Address) { Touch(Address, 0, TouchKind::Free); }

}  // namespace vp
