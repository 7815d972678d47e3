/*
 * Counts the outcomes of polls and heartbeats and renders them as Prometheus text, which is kept
 * in a file. Observe, PollEnded, HeartbeatEnded and SetDeadLetters change the numbers under one
 * mutex, and TextLocked builds the whole text from them afresh through an Exposition. Write
 * compares that text with the last one saved and replaces the file only when they differ, so a
 * change reaches the file with the next Write after it. The counts live in memory and begin at
 * zero with each Metrics object.
 */
#include "pelvane/cmd/pelvane/metrics.hpp"

#include <charconv>
#include <utility>

#include "pelvane/cmd/pelvane/cli.hpp"
#include "pelvane/router/policy.hpp"
#include "sidecar/state_file.hpp"

namespace service {
namespace {

// Whole milliseconds as seconds: the division gives the double nearest to the decimal, which
// prints as "1767323045.678" where a conversion of the nanoseconds would not.
double SecondsOfMS(std::int64_t ms) { return static_cast<double>(ms) / 1000; }

// Flooring to whole milliseconds first lets a time such as 1767323045.678999 print as
// 1767323045.678.
double Seconds(Metrics::Clock::time_point t) {
  return SecondsOfMS(std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// A sample value: the shortest decimal that reads back as the same double.
std::string Number(double value) {
  // The shortest form of a double needs at most 24 characters. to_chars picks the shorter of plain
  // and exponent notation, so 1700000000 is written as 1.7e+09.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc{} ? std::string(buf, end) : "NaN";
}

// The text of one file, family by family: "# HELP" and "# TYPE" once, then its samples, each with
// the camera label first.
class Exposition {
 public:
  // The camera is escaped once here, and Sample then appends it as it stands.
  explicit Exposition(std::string_view camera) : camera_(LabelValue(camera)) {}

  // A label's value with the backslash, the quotation mark and the line feed escaped: the camera
  // id's form is checked only before each poll, and no value may break the file.
  static std::string LabelValue(std::string_view raw) {
    std::string value;
    // A backslash or quotation mark gets a backslash before it and is then copied itself, while a
    // line feed is replaced by two characters, a backslash and an n.
    for (const char c : raw) {
      if (c == '\\' || c == '"') value.push_back('\\');
      if (c == '\n') {
        value.append("\\n");
      } else {
        value.push_back(c);
      }
    }
    return value;
  }

  void Family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // `labels`: further labels after the camera's, written as `key="value"` pairs joined by commas.
  void Sample(std::string_view name, std::string_view labels, std::string_view value) {
    text_.append(name).append("{camera=\"").append(camera_).append("\"");
    if (!labels.empty()) text_.append(",").append(labels);
    text_.append("} ").append(value).append("\n");
  }
  // Integers have an overload of their own so that large counts keep all their digits and never
  // take exponent notation.
  void Sample(std::string_view name, std::string_view labels, std::int64_t value) {
    Sample(name, labels, std::to_string(value));
  }
  void Sample(std::string_view name, std::string_view labels, double value) {
    Sample(name, labels, Number(value));
  }

  // Moves the text out, so this is the last call on an Exposition.
  std::string Take() { return std::move(text_); }

 private:
  std::string camera_;
  std::string text_;
};

}  // namespace

// start_seconds_ calls clock_, which works because clock_ is declared before it and members are
// initialised in that order. The clock must be callable, since an empty function would throw here.
Metrics::Metrics(std::string path, std::string camera, platform::Logger& log,
                 std::function<Clock::time_point()> clock)
    : path_(std::move(path)),
      camera_(std::move(camera)),
      log_(log),
      clock_(std::move(clock)),
      start_seconds_(Seconds(clock_())) {}

void Metrics::Observe(const router::PollEvent& event) {
  using What = router::PollEvent::What;
  std::lock_guard lock(mu_);
  switch (event.what) {
    case What::kDelivered: {
      ++delivered_;
      delivered_bytes_ += event.bytes;
      last_delivery_ = Seconds(clock_());
      const double took = std::chrono::duration<double>(event.took).count();
      // The buckets are cumulative: a delivery of 3 s adds one to the bounds 5, 10, 30, 60 and
      // 120, and one of exactly 5 s still counts under 5. Above 120 s no bucket changes and only
      // duration_count_ records it.
      for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
        if (took <= kDurationBuckets[i]) ++duration_buckets_[i];
      }
      ++duration_count_;
      duration_sum_ += took;
      break;
    }
    // Each failure counts under exactly one kind. A posted failure must carry an error, because
    // isRefusal reads it.
    case What::kFailed:
      // Before the POST, the clip could not be had; after it, the receiver refused for good or the
      // failure may pass.
      if (!event.posted) {
        ++failures_clip_;
      } else if (router::isRefusal(*event.error)) {
        ++failures_refused_;
      } else {
        ++failures_transient_;
      }
      break;
    // Any reason other than kMute counts as cooldown.
    case What::kPassedOver:
      ++(event.reason == router::PassOverReason::kMute ? passed_over_mute_
                                                       : passed_over_cooldown_);
      break;
    case What::kSetAside:
      // Both grow here, but set_aside_ is a running total, while dead_letters_ is a level that
      // SetDeadLetters can replace.
      ++set_aside_;
      ++dead_letters_;
      break;
  }
}

void Metrics::PollEnded(bool ok, const router::Cursor& cursor,
                        std::optional<std::int64_t> muted_until_ms, bool ready) {
  std::lock_guard lock(mu_);
  if (ok) {
    last_successful_poll_ = Seconds(clock_());
  } else {
    ++poll_failures_;
  }
  // The cursor, the mute and the readiness are taken over from failed polls too; only the time of
  // the last successful poll depends on ok.
  cursor_detection_ = SecondsOfMS(cursor.FromMS);
  // Zero stands for not muted, and the same zero lifts an earlier mute from the text.
  muted_until_ = muted_until_ms ? SecondsOfMS(*muted_until_ms) : 0;
  ready_ = ready;
}

void Metrics::HeartbeatEnded(bool ok) {
  if (ok) return;
  std::lock_guard lock(mu_);
  ++heartbeat_failures_;
}

// Replaces the count rather than adding to it, so `count` has to include the incidents already set
// aside.
void Metrics::SetDeadLetters(std::int64_t count) {
  std::lock_guard lock(mu_);
  dead_letters_ = count;
}

std::string Metrics::Text() const {
  std::lock_guard lock(mu_);
  return TextLocked();
}

// The caller must hold mu_. Text and Write share this function because std::mutex cannot be locked
// twice by one thread, so Write could not call Text.
std::string Metrics::TextLocked() const {
  Exposition out(camera_);
  out.Family("pelvane_incidents_delivered_total", "counter",
             "Incidents that the destination accepted.");
  out.Sample("pelvane_incidents_delivered_total", "", delivered_);
  out.Family("pelvane_delivered_bytes_total", "counter",
             "Bytes of the request bodies of accepted incidents.");
  out.Sample("pelvane_delivered_bytes_total", "", delivered_bytes_);
  out.Family("pelvane_delivery_failures_total", "counter",
             "Failed delivery attempts by kind: refused (for good by the destination or by the "
             "clip's size), transient (may pass), clip (the clip could not be had; nothing was "
             "posted).");
  // The three kinds are samples of one family, so it is announced once and their sum is the number
  // of failed attempts.
  out.Sample("pelvane_delivery_failures_total", "kind=\"refused\"", failures_refused_);
  out.Sample("pelvane_delivery_failures_total", "kind=\"transient\"", failures_transient_);
  out.Sample("pelvane_delivery_failures_total", "kind=\"clip\"", failures_clip_);
  out.Family("pelvane_incidents_set_aside_total", "counter",
             "Incidents set aside into the dead-letter file.");
  out.Sample("pelvane_incidents_set_aside_total", "", set_aside_);
  out.Family("pelvane_detections_passed_over_total", "counter",
             "Matching detections passed over without delivery, by reason.");
  out.Sample("pelvane_detections_passed_over_total", "reason=\"cooldown\"", passed_over_cooldown_);
  out.Sample("pelvane_detections_passed_over_total", "reason=\"mute\"", passed_over_mute_);
  out.Family("pelvane_dead_letters", "gauge",
             "Incidents waiting in the dead-letter file for pelvane --redeliver.");
  out.Sample("pelvane_dead_letters", "", dead_letters_);

  out.Family("pelvane_delivery_duration_seconds", "histogram",
             "How long each accepted incident took, from the clip request to the answer.");
  // Observe has already made the counts cumulative, as the le label requires, so they are written
  // without adding them up. After a single delivery of 3 s, le="2.5" reads 0 and le="5" reads 1.
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    out.Sample("pelvane_delivery_duration_seconds_bucket",
               "le=\"" + Number(kDurationBuckets[i]) + "\"", duration_buckets_[i]);
  }
  // The +Inf bucket has to equal the histogram's count, so both are written from duration_count_.
  out.Sample("pelvane_delivery_duration_seconds_bucket", "le=\"+Inf\"", duration_count_);
  out.Sample("pelvane_delivery_duration_seconds_sum", "", duration_sum_);
  out.Sample("pelvane_delivery_duration_seconds_count", "", duration_count_);

  out.Family("pelvane_poll_failures_total", "counter", "Poll cycles that ended with an error.");
  out.Sample("pelvane_poll_failures_total", "", poll_failures_);
  out.Family("pelvane_heartbeat_failures_total", "counter",
             "Heartbeats that the Zanth server did not take.");
  out.Sample("pelvane_heartbeat_failures_total", "", heartbeat_failures_);
  out.Family("pelvane_ready", "gauge",
             "1 while the heartbeat reports ready (the last poll went through), else 0.");
  // The value is made an std::int64_t because a plain int would fit the integer and the double
  // overload equally well and not compile.
  out.Sample("pelvane_ready", "", std::int64_t{ready_ ? 1 : 0});
  out.Family("pelvane_last_delivery_timestamp_seconds", "gauge",
             "When an incident was last accepted, in seconds since the Unix epoch; 0: none yet.");
  out.Sample("pelvane_last_delivery_timestamp_seconds", "", last_delivery_);
  out.Family("pelvane_last_successful_poll_timestamp_seconds", "gauge",
             "When a poll cycle last went through, in seconds since the Unix epoch; 0: none yet.");
  out.Sample("pelvane_last_successful_poll_timestamp_seconds", "", last_successful_poll_);
  out.Family("pelvane_cursor_detection_timestamp_seconds", "gauge",
             "The time of the detection the cursor continues after, in seconds since the Unix "
             "epoch.");
  out.Sample("pelvane_cursor_detection_timestamp_seconds", "", cursor_detection_);
  out.Family("pelvane_muted_until_timestamp_seconds", "gauge",
             "Until when the camera is muted, in seconds since the Unix epoch; 0: not muted.");
  out.Sample("pelvane_muted_until_timestamp_seconds", "", muted_until_);
  out.Family("pelvane_start_time_seconds", "gauge",
             "When the process started, in seconds since the Unix epoch.");
  out.Sample("pelvane_start_time_seconds", "", start_seconds_);
  out.Family("pelvane_build_info", "gauge", "Always 1; the version of pelvane in its label.");
  out.Sample("pelvane_build_info", "version=\"" + std::string(Version()) + "\"", std::int64_t{1});
  return out.Take();
}

void Metrics::Write() {
  if (path_.empty()) return;
  // Held through the save as well, so that two threads cannot put an older text over a newer one
  // and written_ matches the last text saved. Counting on the other thread waits meanwhile.
  std::lock_guard lock(mu_);
  std::string text = TextLocked();
  // written_ starts empty and the text never is, so the first call always tries to write.
  if (text == written_) return;
  const platform::Status saved =
      sidecar::SaveTextAtomic(path_, "metrics", text, {.mode = 0644, .durable = false});
  if (saved) {
    // Updated only on success: after a failure the text still differs from written_, so the next
    // call tries again even if no count has changed.
    written_ = std::move(text);
    return;
  }
  const Clock::time_point now = clock_();
  // A file that fails at 0, 30 and 60 s gives records at 0 and 60. last_warning_ moves only when a
  // record is written, so frequent failures cannot put the next record off.
  if (last_warning_ && now - *last_warning_ < kMetricsWarnInterval) return;
  last_warning_ = now;
  log_.Warn("metrics", {{"err", saved.error()}});
}

}  // namespace service
