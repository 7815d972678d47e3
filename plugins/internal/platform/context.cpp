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

// What cancelling needs. Shared with the deadline waiter, which may still be returning from a
// cancellation when the context state is released from inside one of its callbacks.
struct CancelCore {
  std::stop_source source;
  std::atomic<int> reason{kNotDone};

  // The first reason wins; it is stored before the callbacks run, so they all see it.
  void Cancel(int why) {
    int expected = kNotDone;
    if (reason.compare_exchange_strong(expected, why, std::memory_order_acq_rel)) {
      source.request_stop();
    }
  }
};

struct ContextState {
  ~ContextState() {
    // Released by a callback running on its own waiter thread: that thread is about to return and
    // only touches its own reference to the core, so let it finish by itself.
    if (waiter.joinable() && waiter.get_id() == std::this_thread::get_id()) waiter.detach();
  }

  std::shared_ptr<ContextState> parent;  // keeps the parent's link and deadline alive
  std::shared_ptr<CancelCore> core = std::make_shared<CancelCore>();
  std::optional<Context::Clock::time_point> deadline;
  // Cancels this context when the parent is cancelled; unregistered when this state goes.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  // Sleeps until this context's own deadline; stopped and joined when this state goes.
  std::jthread waiter;
};

struct ContextAccess {
  static std::pair<Context, CancelFunc> NewChild(const Context& parent,
                                                 std::optional<Context::Clock::time_point> own) {
    auto state = std::make_shared<ContextState>();
    state->parent = parent.state_;
    state->deadline = parent.Deadline();
    const bool own_is_earlier = own && (!state->deadline || *own < *state->deadline);
    if (own_is_earlier) state->deadline = own;

    if (parent.state_) {
      state->parent_link.emplace(parent.state_->core->source.get_token(),
                                 [child = state->core, from = parent.state_->core] {
                                   child->Cancel(from->reason.load(std::memory_order_acquire));
                                 });
    }
    if (own_is_earlier && !state->core->source.stop_requested()) {
      if (*own <= Context::Clock::now()) {
        state->core->Cancel(kDeadline);
      } else {
        state->waiter = std::jthread(WaitForDeadline, state->core, *own);
      }
    }

    CancelFunc cancel = [weak = std::weak_ptr<ContextState>(state)] {
      if (auto s = weak.lock()) s->core->Cancel(kCancelled);
    };
    return {Context(std::move(state)), std::move(cancel)};
  }

 private:
  // The waiter thread: cancels `core` at `when` unless it is cancelled first or the context state
  // is released (`released`).
  static void WaitForDeadline(std::stop_token released, std::shared_ptr<CancelCore> core,
                              Context::Clock::time_point when) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::stop_callback on_cancel(core->source.get_token(), [&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    const bool cancelled =
        cv.wait_until(lock, released, when, [&] { return core->source.stop_requested(); });
    if (cancelled || released.stop_requested()) return;
    lock.unlock();
    core->Cancel(kDeadline);
  }
};

}  // namespace detail

bool Context::Done() const {
  return state_ && state_->core->reason.load(std::memory_order_acquire) != detail::kNotDone;
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  switch (state_->core->reason.load(std::memory_order_acquire)) {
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
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

bool Context::WaitUntil(Clock::time_point when) const {
  if (!state_) {
    std::this_thread::sleep_until(when);  // nothing can wake the background context
    return false;
  }
  std::stop_token token = state_->core->source.get_token();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, token, when, [] { return false; });
  return token.stop_requested();
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return CancelRegistration();
  return CancelRegistration(std::make_unique<CancelRegistration::Callback>(
      state_->core->source.get_token(), std::move(fn)));
}

std::stop_token Context::StopToken() const {
  if (!state_) return {};
  return state_->core->source.get_token();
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
