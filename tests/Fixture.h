// The fixture every driver test starts from: a fresh board and a freshly loaded image.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "VirtualPlatform/Platform.h"
#include "VirtualPlatform/Run.h"

// A routine to run, by reference, as one type: the std::function a run takes is then made for this
// type alone, not for each test's own lambda (its handler and manager, instantiated and
// instrumented for each of them, were a seventh of the driver tests' code). It refers to the
// routine, which outlives the run: the run ends before the call that was given the routine returns.
class RoutineRef {
 public:
  template <class Routine>
  RoutineRef(const Routine &R) : mRoutine(&R), mCall([](const void *P) { (*static_cast<const Routine *>(P))(); }) {}
  void operator()() const { mCall(mRoutine); }

 private:
  const void *mRoutine;
  void (*mCall)(const void *);
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { vp::Board().Reset(); }
  vp::Platform &Board() { return vp::Board(); }
  // Runs driver code on a stack below 4 GiB; returns how the run ended.
  vp::RunResult Run(RoutineRef Routine) { return vp::RunOnArenaStack(Routine); }
  // Runs Routine and requires that it returned.
  void RunToCompletion(RoutineRef Routine) {
    vp::RunResult Result = Run(Routine);
    ASSERT_TRUE(Result.Completed) << Result.AbortReason;
  }
};
