// The service's metrics for monitoring: what the poll loop and the heartbeat did, counted where
// each outcome is known, and written as a Prometheus text file for node_exporter's textfile
// collector after each poll cycle and each heartbeat when METRICS_FILE is set, unless its text is
// the same as last written (a heartbeat that went through changes nothing). The file holds no
// secret, no sample timestamps, and the same HELP and TYPE lines in every camera's file, so that
// one node_exporter serves a host full of cameras.
//
// Thread safety: the poll thread and the heartbeat thread both count and write; one mutex guards
// the counts and the file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pelvane/router/poll.hpp"
#include "pelvane/router/records.hpp"
#include "platform/log.hpp"

namespace service {

// The upper bounds of the delivery-duration histogram's buckets, in seconds (and +Inf).
inline constexpr std::array<double, 10> kDurationBuckets = {0.1, 0.25, 0.5, 1,  2.5,
                                                            5,   10,   30,  60, 120};

// At most one WARN "metrics" record per this long, however often the file cannot be written.
inline constexpr std::chrono::minutes kMetricsWarnInterval{1};

class Metrics {
 public:
  using Clock = std::chrono::system_clock;

  // Counts for the camera `camera` and writes to `path` (nothing is written when it is empty);
  // write failures go to `log`. `clock` tells the present (tests stop it).
  Metrics(std::string path, std::string camera, platform::Logger& log,
          std::function<Clock::time_point()> clock = Clock::now);

  // What a poll cycle did to one detection.
  void Observe(const router::PollEvent& event);

  // A poll cycle ended: whether it went through, where the cursor stands, until when the camera is
  // muted (none: not muted), and the readiness the heartbeat now reports.
  void PollEnded(bool ok, const router::Cursor& cursor, std::optional<std::int64_t> muted_until_ms,
                 bool ready);

  // A heartbeat ended: whether the server took it.
  void HeartbeatEnded(bool ok);

  // The incidents waiting in the dead-letter file (counted at start; set-asides add to it).
  void SetDeadLetters(std::int64_t count);

  // The file's text as it stands.
  std::string Text() const;

  // Writes the file atomically (mode 0644, a temporary file beside it, then a rename) when its
  // text differs from the last one written: an idle camera's heartbeats then cost no file. A
  // failure is a WARN "metrics" record, at most one per kMetricsWarnInterval; forwarding goes on,
  // and the next call writes again.
  void Write();

 private:
  std::string TextLocked() const;

  const std::string path_;
  const std::string camera_;
  platform::Logger& log_;
  const std::function<Clock::time_point()> clock_;
  const double start_seconds_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::int64_t delivered_ = 0;
  std::int64_t delivered_bytes_ = 0;
  std::int64_t failures_refused_ = 0;
  std::int64_t failures_transient_ = 0;
  std::int64_t failures_clip_ = 0;
  std::int64_t set_aside_ = 0;
  std::int64_t passed_over_cooldown_ = 0;
  std::int64_t passed_over_mute_ = 0;
  std::int64_t dead_letters_ = 0;
  std::array<std::int64_t, kDurationBuckets.size()> duration_buckets_{};
  std::int64_t duration_count_ = 0;
  double duration_sum_ = 0;
  std::int64_t poll_failures_ = 0;
  std::int64_t heartbeat_failures_ = 0;
  bool ready_ = true;
  double last_delivery_ = 0;
  double last_successful_poll_ = 0;
  double cursor_detection_ = 0;
  double muted_until_ = 0;
  std::optional<Clock::time_point> last_warning_;
  std::string written_;  // the text of the last successful write
};

}  // namespace service
