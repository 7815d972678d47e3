// Context: one-shot cancellation with an optional deadline, passed down every blocking call.
//
// A context is done once it is cancelled, by its cancel function or its parent's cancellation, or
// once its deadline has passed; its Err() then says which, and the error stays recognisable
// through every Wrap (IsCancelled, IsDeadlineExceeded). Whichever comes first is the reason.
//
// Deadlines are lazy: nothing runs when one passes. Done() and Err() compare it with the clock,
// WaitFor/WaitUntil end at the earlier of their own time and the deadline, and code that blocks
// elsewhere (the HTTP transfer's poll loop) bounds its waits by Deadline() itself. Callbacks
// registered with OnCancel run on an explicit cancellation only, so that a blocked operation (a
// curl multi poll) can be woken early. A context with a deadline costs no thread and no timer.
//
// Thread safety: a Context is a cheap handle to shared state; copies may be used from any thread.
//
//   auto [ctx, cancel] = platform::WithTimeout(parent, std::chrono::seconds(5));
//   Status st = DoRequest(ctx);   // ends with "context deadline exceeded" after 5 s at most
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "error.hpp"

namespace platform {

namespace detail {
struct ContextState;
struct ContextAccess;
}  // namespace detail

// The error of a cancelled context: "context canceled", kind kCancelled.
Error CancelledError();
// The error of a context whose deadline passed: "context deadline exceeded", kind
// kDeadlineExceeded.
Error DeadlineExceededError();

// A callback registered with Context::OnCancel. Destroying it (or Reset) unregisters the callback;
// when the callback is running on another thread at that moment, the destructor waits for it to
// return, so whatever it touches may be released right after. Move-only.
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
  ~CancelRegistration() = default;

  // Unregisters now; idempotent.
  void Reset() { callback_.reset(); }

 private:
  friend class Context;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit CancelRegistration(std::unique_ptr<Callback> callback)
      : callback_(std::move(callback)) {}

  std::unique_ptr<Callback> callback_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline. Same as Background().
  Context() = default;

  // True once the context is cancelled (by its cancel function or its parent) or its Deadline()
  // has passed.
  bool Done() const;

  // CancelledError() or DeadlineExceededError() once Done(), after whichever came first; nullopt
  // before. A child cancelled through its parent reports the parent's reason.
  std::optional<Error> Err() const;

  // The earliest deadline of this context and its ancestors; nullopt when there is none.
  std::optional<Clock::time_point> Deadline() const;

  // Waits until `timeout` has passed or the context is done, whichever is first: a deadline
  // earlier than `timeout` ends the wait at the deadline. Returns true when the context is done
  // (also when it was done already), false when the wait's own time ran out.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;

  // Registers `fn` to run once when the context is cancelled explicitly (by its cancel function or
  // an ancestor's): on the thread that cancels it, or at once on this thread when it is cancelled
  // already. A deadline does not call it: whoever blocks bounds the wait by Deadline(). `fn` must
  // not block for long. The background context never calls it.
  CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  friend struct detail::ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ContextState> state_;  // null for the background context
};

// Cancels a derived context (and so its children). Copyable; calling it again, or after the
// context is gone, does nothing. Destroying every handle of a context also releases its link to
// the parent, so not calling it leaks nothing.
using CancelFunc = std::function<void()>;

// The root of every context tree: never cancelled, no deadline.
inline Context Background() { return Context(); }

// A child of `parent` that is cancelled when `cancel` is called or `parent` is cancelled.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// As WithCancel, and also done with DeadlineExceededError() from `deadline` on. The child's
// Deadline() is the earlier of `deadline` and the parent's. A deadline already passed gives a
// context that is done at once.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);

// WithDeadline(parent, now + timeout).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

}  // namespace platform
