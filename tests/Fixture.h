// The fixture every driver test starts from: a fresh board and a freshly loaded image.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "VirtualPlatform/Platform.h"
#include "VirtualPlatform/Run.h"

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { vp::Board().Reset(); }
  vp::Platform &Board() { return vp::Board(); }
  // Runs driver code on a stack below 4 GiB; returns how the run ended.
  vp::RunResult Run(const std::function<void()> &Routine) { return vp::RunOnArenaStack(Routine); }
  // Runs Routine and requires that it returned.
  void RunToCompletion(const std::function<void()> &Routine) {
    vp::RunResult Result = Run(Routine);
    ASSERT_TRUE(Result.Completed) << Result.AbortReason;
  }
};
