#include "pelvane/cmd/pelvane/notify.hpp"

#include <gtest/gtest.h>

namespace service::detail {
namespace {

using namespace std::chrono_literals;
using Clock = watchdogGate::Clock;

TEST(WatchdogGateTest, FeedsASlowButMovingLoopAndStarvesAStuckOne) {
  const Clock::time_point t0{1h};
  watchdogGate gate(300s, t0);

  // Nothing reported since the start: alive up to the limit, not a moment later.
  EXPECT_TRUE(gate.Alive(t0 + 300s));
  EXPECT_FALSE(gate.Alive(t0 + 300s + 1ns));

  // A long pass that reports every four minutes stays alive throughout, well past the limit.
  for (Clock::time_point at = t0 + 240s; at < t0 + 1h; at += 240s) {
    gate.Progress(at);
    EXPECT_TRUE(gate.Alive(at + 299s));
  }

  // Once reports stop, the gate closes and stays closed until the next one.
  gate.Progress(t0 + 2h);
  EXPECT_TRUE(gate.Alive(t0 + 2h + 1s));
  EXPECT_FALSE(gate.Alive(t0 + 2h + 301s));
  EXPECT_FALSE(gate.Alive(t0 + 3h));
  gate.Progress(t0 + 3h);
  EXPECT_TRUE(gate.Alive(t0 + 3h));
}

}  // namespace
}  // namespace service::detail
