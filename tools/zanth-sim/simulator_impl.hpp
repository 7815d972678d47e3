// The simulator's state and its answers, shared by the two halves that serve requests: the plugin
// API (simulator.cpp) and the control API under /_sim/ (control.cpp). Internal to the simulator.
//
// Thread safety: the fields under `mu` are guarded by it; the rest are set before serving starts.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/splitmix.hpp"
#include "faults.hpp"
#include "pelvane/zanth_feed/feed.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "recording.hpp"
#include "simulator.hpp"
#include "synthetic.hpp"

namespace zanth_sim {

using Clock = std::chrono::steady_clock;


// The last heartbeat received, with its raw body so that a test can check it byte for byte.
struct HeartbeatRecord {
  std::int64_t count = 0;    // heartbeats received
  std::int64_t time_ms = 0;  // when the last arrived, wall clock
  bool ready = false;
  std::string health;
  std::string content_type;
  std::string body;
};
constexpr auto JsonFields(std::type_identity<HeartbeatRecord>) {
  namespace json = platform::json;
  return std::tuple{json::Field("count", &HeartbeatRecord::count),
                    json::Field("time_ms", &HeartbeatRecord::time_ms),
                    json::Field("ready", &HeartbeatRecord::ready),
                    json::Field("health", &HeartbeatRecord::health),
                    json::Field("content_type", &HeartbeatRecord::content_type),
                    json::Field("body", &HeartbeatRecord::body)};
}

// `value` as JSON and a line feed.
template <platform::json::Document T>
std::string ToJson(const T& value) {
  // The records here hold no floats that could fail, except detections read by the same reader,
  // which accepts only finite numbers.
  platform::Result<std::string> text = platform::json::Marshal(value);
  return text ? *std::move(text) + "\n" : "{}\n";
}

// One answer as it will be sent: a status, a Content-Type and a body that is in memory, synthetic
// or cut from the recording, with the faults' changes to its framing and pace.
struct Answer {
  int status = 200;
  std::string content_type;
  std::shared_ptr<const std::string> text;  // the body when not synthetic; null for none
  std::optional<std::uint64_t> synthetic_size;
  std::uint64_t synthetic_seed = 0;
  std::shared_ptr<const Recording> recording;  // the body is the clip of `span`, when set
  FragmentSpan span;
  bool chunked = false;
  std::optional<std::uint64_t> declared;  // a Content-Length other than the body's size
  std::optional<std::uint64_t> cut_after;
  std::uint64_t bytes_per_s = 0;

  std::uint64_t BodySize() const {
    if (synthetic_size) return *synthetic_size;
    if (recording) return recording->ClipSize(span);
    return text ? text->size() : 0;
  }
  bool Streamed() const {
    return synthetic_size || recording || chunked || declared || cut_after || bytes_per_s != 0;
  }
  // Copies the body bytes from `offset` into `out`; past the body's end, spaces.
  void Read(std::uint64_t offset, std::span<char> out) const {
    const std::uint64_t size = BodySize();
    const std::size_t have =
        offset >= size
            ? 0
            : static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size - offset));
    if (synthetic_size) {
      SyntheticBytes(synthetic_seed, offset, out.first(have));
    } else if (recording) {
      recording->ReadClip(span, offset, out.first(have));
    } else if (have != 0) {
      std::copy_n(text->data() + offset, have, out.data());
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(have), out.end(), ' ');
  }
};

inline std::shared_ptr<const std::string> Text(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

inline Answer BodylessAnswer(int status) {
  Answer a;
  a.status = status;
  return a;
}

inline Answer JsonAnswer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.content_type = "application/json";
  a.text = Text(std::move(body));
  return a;
}

inline Answer ErrorAnswer(int status, std::string message) {
  return JsonAnswer(status, zanth_feed::ErrorBody(message) + "\n");
}

struct Simulator::Impl {
  Options options;
  std::unique_ptr<httplib::Server> server;      // over TLS when options.tls_cert is set
  std::optional<platform::Error> server_error;  // why the TLS server could not be made
  std::optional<platform::Logger> log;          // when verbose
  std::shared_ptr<const std::string> clip;      // the clip file's bytes, when one is served
  std::shared_ptr<const Recording> recording;   // unless a clip file or synthetic clips are
  std::atomic<bool> cut_at_present = false;     // set by the control API too
  std::atomic<bool> stopping = false;           // also read without mu by streaming answers

  std::mutex mu;
  std::condition_variable stopped;  // notified under mu when `stopping` is set
  // Guarded by mu:
  std::map<std::string, zanth_feed::DetectionFeed, std::less<>> feeds;
  std::uint64_t next_id = 1;
  tools::SplitMix rng{1};
  FaultQueue faults;
  std::optional<Chaos> chaos;
  HeartbeatRecord heartbeat;
  std::array<std::int64_t, kOperationCount> requests{};
  std::array<std::int64_t, kOperationCount> faulted{};
  std::array<std::int64_t, kFaultKindCount> kinds{};
  std::int64_t unauthorized = 0;
  std::int64_t bad_requests = 0;

  // Routes both APIs; ControlRoutes routes /_sim/.
  void Routes();
  void ControlRoutes();
  void AddGenerated(std::int64_t time_ms);  // requires mu
  void GenerateLoop();

  // Counts the request and checks its token; answers 401 and returns false when it fails.
  bool Admit(Operation op, const httplib::Request& req, httplib::Response& res);
  void BadRequest(const httplib::Request& req, httplib::Response& res, const platform::Error& err);
  // Applies the next queued or random fault of `op` to `a` and sends it.
  void Respond(Operation op, const httplib::Request& req, httplib::Response& res, Answer a);
  void Send(httplib::Response& res, Answer a);
  // Closes the connection of `req` so that no answer goes out.
  void Reset(const httplib::Request& req, httplib::Response& res);
  // Waits until `deadline` or until Stop; true when stopped.
  bool WaitUntil(Clock::time_point deadline);
  void LogRequest(const httplib::Request& req, int status, std::string_view fault);

  // The plugin API (simulator.cpp).
  void Detections(const httplib::Request& req, httplib::Response& res);
  void Clip(const httplib::Request& req, httplib::Response& res);
  void Heartbeat(const httplib::Request& req, httplib::Response& res);
  // The control API (control.cpp). Control runs a handler for loopback peers only.
  void Control(const httplib::Request& req, httplib::Response& res,
               void (Impl::*handler)(const httplib::Request&, httplib::Response&));
  void AddDetections(const httplib::Request& req, httplib::Response& res);
  void GetHeartbeat(const httplib::Request& req, httplib::Response& res);
  void GetStats(const httplib::Request& req, httplib::Response& res);
  void PostFaults(const httplib::Request& req, httplib::Response& res);
  void DeleteFaults(const httplib::Request& req, httplib::Response& res);
  void GetRecording(const httplib::Request& req, httplib::Response& res);
  void PostRecording(const httplib::Request& req, httplib::Response& res);
};

}  // namespace zanth_sim
