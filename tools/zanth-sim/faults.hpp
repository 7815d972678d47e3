// Faults that the simulator injects into its answers to the plugin API: queued through the
// control API for the next requests of one operation, or drawn at random in chaos mode.
//
// Thread safety: none; the simulator holds its lock around every call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/splitmix.hpp"
#include "platform/error.hpp"

namespace zanth_sim {

// The plugin API operations, each with its own fault queue and counters.
enum class Operation : std::uint8_t { kDetections, kClip, kHeartbeat };
inline constexpr std::size_t kOperationCount = 3;

// "detections", "clip", "heartbeat".
std::string_view OperationName(Operation op);

// What one fault changes in an answer; whatever is left empty stays as normal. The changes apply
// in this order: hang, reset, status and body, content type, declared length, cut, pace.
struct Fault {
  std::chrono::milliseconds hang{0};  // wait this long before answering
  bool hang_until_stop = false;       // wait until the simulator stops, then close unanswered
  bool reset = false;                 // close the connection without an answer
  std::optional<int> status;
  std::optional<std::string> body;          // replaces the body
  std::optional<std::string> content_type;  // replaces the Content-Type ("" sends it empty)
  // Declares this Content-Length and sends as many bytes: the body cut short or padded with
  // spaces.
  std::optional<std::uint64_t> content_length;
  std::optional<std::uint64_t> cut_after;  // close the connection after this many body bytes
  std::uint64_t bytes_per_s = 0;           // send the body at this pace; 0 is full speed
};

// Counted kinds of faults; one fault may be of several kinds.
enum class FaultKind : std::uint8_t {
  kStatus,
  kBody,
  kContentType,
  kContentLength,
  kCut,
  kSlow,
  kHang,
  kReset,
};
inline constexpr std::size_t kFaultKindCount = 8;

// "status", "body", "content_type", "content_length", "cut", "slow", "hang", "reset".
std::string_view FaultKindName(FaultKind kind);

// The kinds that `f` has.
std::vector<FaultKind> KindsOf(const Fault& f);

// A fault for the next `count` requests of `op`.
struct QueuedFault {
  Operation op = Operation::kDetections;
  Fault fault;
  std::int64_t count = 1;
};

// Reads the body of POST /_sim/faults: one fault object or an array of them, as
//   {"op":"clip","count":2,"status":503,"body":"...","content_type":"text/html",
//    "content_length":134217729,"cut_after":100,"bytes_per_s":1000,"hang_ms":500,
//    "hang":true,"reset":true}
// where only "op" is required. Fails naming the first field out of range.
platform::Result<std::vector<QueuedFault>> ParseFaults(std::string_view json);

// The queued faults of every operation, used front first.
class FaultQueue {
 public:
  void Push(QueuedFault f);
  // The fault for the next request of `op`, if one is queued; uses up one of its count.
  std::optional<Fault> Next(Operation op);
  // Drops every queued fault; returns how many entries there were.
  std::size_t Clear();

 private:
  std::array<std::deque<QueuedFault>, kOperationCount> queues_;
};

// Random faults: each request is faulted with probability `rate`, its kind and parameters drawn
// from a generator per operation seeded from `seed`, so that the n-th request of an operation
// meets the same fault in every run, however requests of other operations interleave.
class Chaos {
 public:
  Chaos(std::uint64_t seed, double rate);
  // The fault, if any, for the next request of `op` whose normal body has `body_size` bytes.
  std::optional<Fault> Next(Operation op, std::uint64_t body_size);

 private:
  double rate_;
  std::array<tools::SplitMix, kOperationCount> rngs_;
};

}  // namespace zanth_sim
