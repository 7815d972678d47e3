// What the service tells the supervisor that started it: ready once the cursor is loaded and the
// heartbeat thread runs, the delivery health after every pass, stopping at shutdown, and, for a
// supervisor with a watchdog, a steady "still alive" from readiness on while the poll loop keeps
// moving.
//
// Under systemd this is the notify protocol (as sd_notify speaks it) on the socket named by
// NOTIFY_SOCKET; without that variable nothing is sent and nothing is logged.
//
// Thread safety: a Notifier is called from the service's main thread only (PollOnce reports its
// progress on that thread too). The systemd notifier feeds the watchdog from a thread of its own.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace service {

class Notifier {
 public:
  virtual ~Notifier() = default;

  // Start-up is complete; `health` is the delivery health at that moment.
  virtual void Ready(std::string_view health) = 0;
  // The delivery health after a pass.
  virtual void Status(std::string_view health) = 0;
  // The poll loop moved on: a pass began, a page was read or a detection was finished.
  virtual void Progress() = 0;
  // Shutdown has begun. The watchdog is no longer fed; nothing is reported afterwards.
  virtual void Stopping() = 0;
};

// The process's supervisor: systemd's notify socket when NOTIFY_SOCKET is set, else a notifier that
// does nothing. When the supervisor asks for a watchdog (WATCHDOG_USEC, and WATCHDOG_PID when set
// naming this process), a thread started by Ready and ended by Stopping sends "WATCHDOG=1" every
// half period for as long as the last Progress (or Ready) lies at most `stall_limit` back; a loop
// stuck longer than that is left to the watchdog, which ends the process. Create it after the
// signal watch, so that its thread inherits the blocked signals.
std::unique_ptr<Notifier> SupervisorNotifier(std::chrono::nanoseconds stall_limit);

namespace detail {

// The address of the supervisor's socket that NOTIFY_SOCKET (`name`) names, written into `addr`,
// and its length; none for an unset or empty name and for forms not spoken here. An absolute path
// is used as it stands, "@name" is the abstract socket "name".
std::optional<socklen_t> NotifyAddress(const char* name, sockaddr_un& addr);

// The watchdog period that WATCHDOG_USEC (`usec`) asks for, when it is a positive count of
// microseconds and WATCHDOG_PID (`pid`) is unset or names `self`; none otherwise.
std::optional<std::chrono::microseconds> WatchdogPeriod(const char* usec, const char* pid,
                                                        pid_t self);

// The watchdog's rule: the loop counts as alive while its last progress is at most `stall_limit`
// old. Progress and Alive may be called from different threads.
class WatchdogGate {
 public:
  using Clock = std::chrono::steady_clock;

  WatchdogGate(Clock::duration stall_limit, Clock::time_point start)
      : stall_limit_(stall_limit), last_(start.time_since_epoch().count()) {}

  void Progress(Clock::time_point now) {
    last_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }

  bool Alive(Clock::time_point now) const {
    const Clock::time_point last{Clock::duration(last_.load(std::memory_order_relaxed))};
    return now - last <= stall_limit_;
  }

 private:
  const Clock::duration stall_limit_;
  std::atomic<Clock::rep> last_;  // the last progress, as ticks of Clock
};

}  // namespace detail
}  // namespace service
