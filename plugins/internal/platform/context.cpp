#include "context.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {

Error CancelledError() { return Error("context canceled", ErrorKind::kCancelled); }

Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

namespace detail {

enum Reason : int { kNotDone = 0, kCancelled = 1, kDeadline = 2 };

// What cancelling needs. Held apart from the context state by the cancel function and by the
// children's links, which may still be running a cancellation when a callback releases the state.
struct CancelCore {
  explicit CancelCore(std::optional<Context::Clock::time_point> when) : deadline(when) {}

  const std::optional<Context::Clock::time_point> deadline;  // the earliest in the chain
  std::stop_source source;
  std::atomic<int> reason{kNotDone};

  bool DeadlinePassed() const { return deadline && Context::Clock::now() >= *deadline; }

  // The reason of an explicit cancellation, or kDeadline once the deadline has passed without one.
  int Reason() const {
    const int why = reason.load(std::memory_order_acquire);
    return why == kNotDone && DeadlinePassed() ? kDeadline : why;
  }

  // Stops the source, which runs the callbacks. The first reason wins: a deadline that passed
  // before the cancellation stays the reason. It is stored before the callbacks run, so they all
  // see it.
  void Cancel(int why) {
    if (DeadlinePassed()) why = kDeadline;
    int expected = kNotDone;
    if (reason.compare_exchange_strong(expected, why, std::memory_order_acq_rel)) {
      source.request_stop();
    }
  }
};

struct ContextState {
  std::shared_ptr<ContextState> parent;  // keeps the parent's own link to its parent alive
  std::shared_ptr<CancelCore> core;
  // Cancels this context when the parent is cancelled; unregistered when this state goes.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
};

struct ContextAccess {
  static std::pair<Context, CancelFunc> NewChild(const Context& parent,
                                                 std::optional<Context::Clock::time_point> own) {
    std::optional<Context::Clock::time_point> deadline = parent.Deadline();
    if (own && (!deadline || *own < *deadline)) deadline = own;

    auto state = std::make_shared<ContextState>();
    state->parent = parent.state_;
    state->core = std::make_shared<CancelCore>(deadline);
    if (parent.state_) {
      state->parent_link.emplace(parent.state_->core->source.get_token(),
                                 [child = state->core, from = parent.state_->core] {
                                   // A callback of the child may release the child's state, and
                                   // with it this lambda: hold on to what is used.
                                   const std::shared_ptr<CancelCore> target = child;
                                   target->Cancel(from->Reason());
                                 });
    }

    CancelFunc cancel = [weak = std::weak_ptr<ContextState>(state)] {
      if (auto s = weak.lock()) s->core->Cancel(kCancelled);
    };
    return {Context(std::move(state)), std::move(cancel)};
  }
};

}  // namespace detail

bool Context::Done() const { return state_ && state_->core->Reason() != detail::kNotDone; }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  switch (state_->core->Reason()) {
    case detail::kCancelled:
      return CancelledError();
    case detail::kDeadline:
      return DeadlineExceededError();
    default:
      return std::nullopt;
  }
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->core->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

bool Context::WaitUntil(Clock::time_point when) const {
  if (!state_) {
    std::this_thread::sleep_until(when);  // nothing can wake the background context
    return false;
  }
  const detail::CancelCore& core = *state_->core;
  if (core.deadline && *core.deadline < when) when = *core.deadline;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, core.source.get_token(), when, [] { return false; });
  return Done();
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return CancelRegistration();
  return CancelRegistration(std::make_unique<CancelRegistration::Callback>(
      state_->core->source.get_token(), std::move(fn)));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return detail::ContextAccess::NewChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  return detail::ContextAccess::NewChild(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace platform
