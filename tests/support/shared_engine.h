// A fixture whose tests share one running engine: it starts before the suite's first test with
// the environment Suite::engineEnv() gives and is killed after its last. Suite is the fixture
// that derives from it (each suite has its own engine).
#pragma once

#include <gtest/gtest.h>

#include "support/engine_process.h"

namespace tarnix::testing {

template <class Suite>
class SharedEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = new EngineProcess(Suite::engineEnv());
    ASSERT_TRUE(engine_->start());
    ASSERT_TRUE(engine_->waitHealthy());
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  static inline EngineProcess* engine_ = nullptr;
};

}  // namespace tarnix::testing
