// The shape the small protocol models share: one instance among the board's devices (Devices.h),
// made afresh with every board reset, an interface built in the arena and installed as another
// component would install it, and the calls made through it, kept in order.
#pragma once
#include <utility>
#include <vector>

#include "Platform.h"

namespace vp {

template <class Model, class InterfaceType, class CallRecord>
class ProtocolModel {
 public:
  InterfaceType *Interface() const { return Interface_; }
  // Every call, in order, including those that failed.
  const std::vector<CallRecord> &Calls() const { return Calls_; }
  void Record(CallRecord Call) { Calls_.push_back(std::move(Call)); }

 protected:
  // Builds a zeroed interface in the arena, lets Fill set its routines and installs it.
  template <class FillRoutines>
  InterfaceType *InstallInterface(const EFI_GUID &Guid, FillRoutines Fill) {
    Interface_ = Board().template ArenaNew<InterfaceType>();
    Fill(*Interface_);
    Board().InstallProtocol(Guid, Interface_);
    return Interface_;
  }
  // A platform routine as the interface holds it: reachable from driver code.
  template <class Field>
  static Field Export(void *Routine, Service Id) {
    return reinterpret_cast<Field>(Board().Export(Routine, ServiceName(Id).data(), Id));
  }

 private:
  InterfaceType *Interface_ = nullptr;
  std::vector<CallRecord> Calls_;
};

}  // namespace vp
