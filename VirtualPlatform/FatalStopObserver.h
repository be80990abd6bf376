// Recognises fatal stops in what the processor model sees: 0xDEAD written to port 0xE0 (16
// bits), the stop code to port 0x80 (32 bits), the escape probe and, when the probe is silent,
// the values the display then scrolls through.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vp {

struct FatalStopRecord {
  uint32_t Code = 0;
  bool CodeSeen = false;
  bool Probed = false;
  bool Returned = false;           // the probe answered and the stop returned
  std::vector<uint32_t> Scrolled;  // display values after a silent probe

  uint32_t Module() const { return Code >> 16; }
  uint32_t Check() const { return Code & 0xFFFF; }
};

class FatalStopObserver {
 public:
  // Display values kept of a stop whose probe was silent; then its display counts as shown.
  static constexpr size_t kScrollValues = 6;

  void OnPortWrite(uint16_t Port, int Width, uint32_t Value);
  void OnCpuid(uint32_t Leaf, uint16_t Si);

  const std::vector<FatalStopRecord> &Stops() const { return Stops_; }
  // The codes of the stops seen so far, in order.
  std::vector<uint32_t> Codes() const;
  // True once, right after the access that completed a silent stop's display.
  bool TakeDisplayShown();

 private:
  enum class State { None, AwaitCode, AwaitProbe, Scrolling };
  State State_ = State::None;
  bool DisplayShown_ = false;
  std::vector<FatalStopRecord> Stops_;
};

}  // namespace vp
