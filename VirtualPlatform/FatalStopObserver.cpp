/*
 * Turns the port writes and CPUID executions it is told of into one record per fatal stop, with a
 * single state that both handlers advance. The marker write opens a record, the next 32-bit write
 * to port 0x80 gives its code, and the probe's answer decides whether further writes to that port
 * are collected as display values.
 */
#include "FatalStopObserver.h"

#include "ProcessorModel.h"

namespace vp {

void FatalStopObserver::OnPortWrite(uint16_t Port, int Width, uint32_t Value) {
  if (Port == 0xE0 && Width == 2 && Value == 0xDEAD) {
    Stops_.push_back({});
    // The marker counts in every state, so a stop that was still unfinished keeps what it had and
    // a new record takes over.
    State_ = State::AwaitCode;
    return;
  }
  if (Port != 0x80 || Width != 4 || Stops_.empty()) return;
  FatalStopRecord &Stop = Stops_.back();
  if (State_ == State::AwaitCode) {
    Stop.Code = Value;
    Stop.CodeSeen = true;
    State_ = State::AwaitProbe;
  } else if (State_ == State::Scrolling) {
    Stop.Scrolled.push_back(Value);
    if (Stop.Scrolled.size() >= kScrollValues) {
      State_ = State::None;
      DisplayShown_ = true;
    }
  }
}

void FatalStopObserver::OnCpuid(uint32_t Leaf, uint16_t Si) {
  if (Leaf != kEscapeProbeLeaf || State_ != State::AwaitProbe || Stops_.empty()) return;
  Stops_.back().Probed = true;
  Stops_.back().Returned = Si != 0;
  // A zero Si means nobody answered, and only then are later port 0x80 writes taken as display
  // values.
  State_ = Si != 0 ? State::None : State::Scrolling;
}

std::vector<uint32_t> FatalStopObserver::Codes() const {
  std::vector<uint32_t> Codes;
  for (const FatalStopRecord &Stop : Stops_)
    if (Stop.CodeSeen) Codes.push_back(Stop.Code);
  return Codes;
}

bool FatalStopObserver::TakeDisplayShown() {
  bool Shown = DisplayShown_;
  DisplayShown_ = false;
  return Shown;
}

}  // namespace vp
