// The fatal-stop recogniser: the port writes and the probe of a stop, as the processor model
// sees them, turned into stop records.
#include <gtest/gtest.h>

#include "VirtualPlatform/FatalStopObserver.h"
#include "VirtualPlatform/ProcessorModel.h"

namespace {

// One step fed to the observer: a port write, or the result of a CPUID probe, which uses neither
// Port nor Width.
struct Access {
  enum { Out, Probe } Kind;
  uint16_t Port = 0;
  int Width = 0;
  uint32_t Value = 0;  // for Probe: the SI the probe leaves
};

Access Out(uint16_t Port, int Width, uint32_t Value) { return {Access::Out, Port, Width, Value}; }
Access Probe(uint16_t Si) { return {Access::Probe, 0, 0, Si}; }

}  // namespace

// Replays each list of accesses into a new observer and compares the codes, the last stop's record
// and the display report. Codes stays empty where the accesses make no stop.
TEST(FatalStopObserverTest, RecognisesStopsFromTheirAccesses) {
  struct Case {
    const char *Name;
    std::vector<Access> Accesses;
    std::vector<uint32_t> Codes;
    bool Returned;                   // of the last stop
    std::vector<uint32_t> Scrolled;  // of the last stop
    bool DisplayShown;
  };
  // The 16-bit write that opens a stop. The next 32-bit write to port 0x80 gives its code, and the
  // probe then tells whether the stop returned: SI 1 means yes, SI 0 means no. After a silent
  // probe, further 32-bit writes are scrolled values. Six are kept, so with 1 to 7 written the
  // record holds 1 to 6 and the display counts as shown; after a single value it does not.
  const Access Dead = Out(0xE0, 2, 0xDEAD);
  const Case Cases[] = {
      {"answered probe", {Dead, Out(0x80, 4, 0x90869), Probe(1)}, {0x90869}, true, {}, false},
      {"silent probe, display shown",
       {Dead, Out(0x80, 4, 0x90672), Probe(0), Out(0x80, 4, 1), Out(0x80, 4, 2), Out(0x80, 4, 3), Out(0x80, 4, 4),
        Out(0x80, 4, 5), Out(0x80, 4, 6), Out(0x80, 4, 7)},
       {0x90672},
       false,
       {1, 2, 3, 4, 5, 6},
       true},
      {"silent probe, display not yet shown",
       {Dead, Out(0x80, 4, 0x90672), Probe(0), Out(0x80, 4, 1)},
       {0x90672},
       false,
       {1},
       false},
      {"a code without 0xDEAD first", {Out(0x80, 4, 0x90869), Probe(1)}, {}, false, {}, false},
      {"0xDEAD of the wrong width", {Out(0xE0, 4, 0xDEAD), Out(0x80, 4, 0x90869)}, {}, false, {}, false},
      {"a byte to port 0x80 is no code",
       {Dead, Out(0x80, 1, 0x69), Out(0x80, 4, 0x90869), Probe(1)},
       {0x90869},
       true,
       {},
       false},
      {"two stops",
       {Dead, Out(0x80, 4, 0x90898), Probe(1), Dead, Out(0x80, 4, 0x90915), Probe(1)},
       {0x90898, 0x90915},
       true,
       {},
       false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    vp::FatalStopObserver Observer;
    // Gathered after every access, because TakeDisplayShown clears its answer when read and a
    // single call at the end could not tell when it was set.
    bool Shown = false;
    for (const Access &A : C.Accesses) {
      if (A.Kind == Access::Out)
        Observer.OnPortWrite(A.Port, A.Width, A.Value);
      else
        Observer.OnCpuid(vp::kEscapeProbeLeaf, uint16_t(A.Value));
      Shown |= Observer.TakeDisplayShown();
    }
    EXPECT_EQ(Observer.Codes(), C.Codes);
    EXPECT_EQ(Shown, C.DisplayShown);
    EXPECT_FALSE(Observer.TakeDisplayShown());  // reported once
    // With no codes expected there is no last stop, and back() on an empty list would be
    // undefined.
    if (!C.Codes.empty()) {
      const vp::FatalStopRecord &Last = Observer.Stops().back();
      EXPECT_TRUE(Last.Probed);
      EXPECT_EQ(Last.Returned, C.Returned);
      EXPECT_EQ(Last.Scrolled, C.Scrolled);
    }
  }
}
