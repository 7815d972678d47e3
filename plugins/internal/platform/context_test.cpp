#include "platform/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// A flag that one thread sets and another waits for, with a generous bound.
class Flag {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitFor(Clock::duration bound = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// What ctx.WaitFor(1h) returned, when that wait ended within a generous bound; nullopt when it did
// not, after `release` has ended it so that the test does not hang.
std::optional<bool> LongWaitEnds(const Context& ctx, const CancelFunc& release) {
  Flag ended;
  bool result = false;
  std::jthread waiter([&] {
    result = ctx.WaitFor(1h);
    ended.Set();
  });
  if (ended.WaitFor(60s)) return result;
  release();
  return std::nullopt;
}

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_EQ("context canceled", grandchild.Err()->Message());
  EXPECT_TRUE(IsCancelled(Error::Wrap("post heartbeat", *grandchild.Err())));
  EXPECT_FALSE(IsDeadlineExceeded(*grandchild.Err()));
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(IsCancelled(*child.Err()));
}

TEST(ContextTest, DeadlineEndsWaitsAndCallbacksStayForAnExplicitCancel) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto [cancelled_first, cancel_first] = WithDeadline(Background(), *ctx.Deadline());
  cancel_first();
  std::atomic<int> calls = 0;
  CancelRegistration reg = ctx.OnCancel([&] { ++calls; });
  EXPECT_FALSE(ctx.Done());

  EXPECT_EQ(std::optional(true), LongWaitEnds(ctx, cancel));  // at the deadline, not in 1 h
  ASSERT_TRUE(ctx.Done());
  EXPECT_EQ("context deadline exceeded", ctx.Err()->Message());
  EXPECT_TRUE(IsDeadlineExceeded(Error::Wrap("heartbeat", *ctx.Err())));
  EXPECT_FALSE(IsCancelled(*ctx.Err()));
  EXPECT_EQ(0, calls.load());  // a deadline wakes nobody: waits bound themselves by it

  cancel();  // a later cancel keeps the first reason, and wakes the callbacks
  EXPECT_TRUE(IsDeadlineExceeded(*ctx.Err()));
  EXPECT_EQ(1, calls.load());
  // Cancelled before its deadline passed: that stays the reason.
  EXPECT_TRUE(IsCancelled(*cancelled_first.Err()));
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOneAndParentDeadlineReachesChild) {
  const Clock::time_point soon = Clock::now() + 30ms;
  auto [parent, cancel_parent] = WithDeadline(Background(), soon);
  auto [later, cancel_later] = WithDeadline(parent, soon + 1h);
  auto [sooner, cancel_sooner] = WithDeadline(parent, soon - 10ms);

  EXPECT_EQ(soon, parent.Deadline());
  EXPECT_EQ(soon, later.Deadline());
  EXPECT_EQ(soon - 10ms, sooner.Deadline());

  EXPECT_EQ(std::optional(true), LongWaitEnds(later, cancel_later));
  EXPECT_TRUE(IsDeadlineExceeded(*later.Err()));
  EXPECT_TRUE(IsDeadlineExceeded(*sooner.Err()));
}

TEST(ContextTest, PassedDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(IsDeadlineExceeded(*ctx.Err()));
}

TEST(ContextTest, WaitReportsWhetherCancellationEndedIt) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));

  std::jthread canceller([&, &cancel = cancel] { cancel(); });
  EXPECT_TRUE(ctx.WaitFor(1h));
  EXPECT_TRUE(ctx.WaitUntil(Clock::now() + 1h));  // already cancelled: returns at once
}

TEST(ContextTest, CallbackRegisteredAfterCancelRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  bool ran = false;
  CancelRegistration reg = ctx.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ContextTest, ResetRegistrationIsNeverCalled) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> calls = 0;
  CancelRegistration reg = ctx.OnCancel([&] { ++calls; });
  reg.Reset();
  cancel();
  EXPECT_EQ(0, calls.load());
}

TEST(ContextTest, ReleasingRegistrationWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  Flag entered, release;
  std::atomic<bool> finished = false;
  CancelRegistration reg = ctx.OnCancel([&] {
    entered.Set();
    release.WaitFor();
    finished = true;
  });

  std::jthread canceller([&, &cancel = cancel] { cancel(); });
  ASSERT_TRUE(entered.WaitFor());
  std::jthread releaser([&] { release.Set(); });
  reg.Reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
}

TEST(ContextTest, DeadlinesStartNoThread) {
  // ThreadSanitizer starts a helper thread along with the process's first thread: before counting.
  std::thread([] {}).join();
  const auto threads = [] {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return std::distance(begin(tasks), end(tasks));
  };
  const auto before = threads();
  std::vector<std::pair<Context, CancelFunc>> held;
  for (int i = 0; i < 50; ++i) {
    held.push_back(WithTimeout(i % 2 == 0 ? Background() : held.back().first, 1h));
    if (i % 3 == 0) held.back().second();
  }
  EXPECT_EQ(before, threads());
  held.clear();  // releasing contexts with distant deadlines must not wait for them either
}

TEST(ContextTest, ContextReleasedFromItsOwnCancelCallback) {
  Flag fired;
  std::mutex mu;
  std::unique_ptr<Context> last;  // becomes the only handle of the child
  CancelRegistration reg;
  auto [parent, cancel_parent] = WithCancel(Background());
  {
    auto [ctx, cancel] = WithTimeout(parent, 1h);
    last = std::make_unique<Context>(ctx);
    reg = ctx.OnCancel([&] {
      std::lock_guard lock(mu);
      last.reset();  // from inside the parent's link that is cancelling the child
      fired.Set();
    });
  }
  std::jthread canceller([&, &cancel_parent = cancel_parent] { cancel_parent(); });
  ASSERT_TRUE(fired.WaitFor());
  std::lock_guard lock(mu);
  EXPECT_EQ(nullptr, last);
}

}  // namespace
}  // namespace platform
