/*
 * Supplies the faults that spoil the simulator's answers, from two sources. ParseFaults reads them
 * from JSON, decoding into FaultSpec and checking each one in FromSpec; a FaultQueue then hands
 * them out per operation, first in, first out. Chaos draws them at random instead, repeatably for
 * a given seed. In both, Next yields at most one Fault per call, and KindsOf lists the kinds that
 * a Fault combines. Neither class locks, so callers on several threads must do so, as the control
 * API does around Push and Clear.
 */
#include "faults.hpp"

#include <algorithm>
#include <tuple>
#include <type_traits>

#include "platform/json.hpp"

namespace zanth_sim {
namespace {

using platform::Fail;
using platform::Result;

// Marks a text field that the JSON did not set. The reader turns every invalid byte into U+FFFD,
// so a decoded text never holds a lone 0xFF.
const std::string kAbsent = "\xFF";

// The wire form of one fault; defaults mean "not given".
struct FaultSpec {
  std::string op;
  std::int64_t count = 1;
  std::int64_t status = 0;
  std::string body = kAbsent;
  std::string content_type = kAbsent;
  // Here and in cut_after, -1 stands for "not given" because 0 is a value that can be asked for.
  std::int64_t content_length = -1;
  std::int64_t cut_after = -1;
  std::int64_t bytes_per_s = 0;
  std::int64_t hang_ms = 0;
  bool hang = false;
  bool reset = false;
};

constexpr auto JsonFields(std::type_identity<FaultSpec>) {
  namespace json = platform::json;
  return std::tuple{json::Field("op", &FaultSpec::op),
                    json::Field("count", &FaultSpec::count),
                    json::Field("status", &FaultSpec::status),
                    json::Field("body", &FaultSpec::body),
                    json::Field("content_type", &FaultSpec::content_type),
                    json::Field("content_length", &FaultSpec::content_length),
                    json::Field("cut_after", &FaultSpec::cut_after),
                    json::Field("bytes_per_s", &FaultSpec::bytes_per_s),
                    json::Field("hang_ms", &FaultSpec::hang_ms),
                    json::Field("hang", &FaultSpec::hang),
                    json::Field("reset", &FaultSpec::reset)};
}

Result<QueuedFault> FromSpec(const FaultSpec& s) {
  QueuedFault q;
  if (s.op == "detections") {
    q.op = Operation::kDetections;
  } else if (s.op == "clip") {
    q.op = Operation::kClip;
  } else if (s.op == "heartbeat") {
    q.op = Operation::kHeartbeat;
  } else {
    return Fail("op must be detections, clip or heartbeat");
  }
  // FaultQueue::Next removes an entry when its count reaches exactly 0, so one that started at 0
  // or below would stay at the front of its queue.
  if (s.count < 1) return Fail("count must be at least 1");
  q.count = s.count;
  Fault& f = q.fault;
  if (s.status != 0) {
    if (s.status < 100 || s.status > 599) return Fail("status must be from 100 to 599");
    f.status = static_cast<int>(s.status);
  }
  if (s.body != kAbsent) f.body = s.body;
  if (s.content_type != kAbsent) f.content_type = s.content_type;
  if (s.content_length != -1) {
    if (s.content_length < 0) return Fail("content_length must not be negative");
    f.content_length = static_cast<std::uint64_t>(s.content_length);
  }
  if (s.cut_after != -1) {
    if (s.cut_after < 0) return Fail("cut_after must not be negative");
    f.cut_after = static_cast<std::uint64_t>(s.cut_after);
  }
  if (s.bytes_per_s < 0) return Fail("bytes_per_s must not be negative");
  f.bytes_per_s = static_cast<std::uint64_t>(s.bytes_per_s);
  if (s.hang_ms < 0) return Fail("hang_ms must not be negative");
  f.hang = std::chrono::milliseconds(s.hang_ms);
  f.hang_until_stop = s.hang;
  f.reset = s.reset;
  return q;
}

}  // namespace

std::string_view OperationName(Operation op) {
  switch (op) {
    case Operation::kDetections:
      return "detections";
    case Operation::kClip:
      return "clip";
    case Operation::kHeartbeat:
      return "heartbeat";
  }
  return "";
}

std::string_view FaultKindName(FaultKind kind) {
  static constexpr std::string_view kNames[kFaultKindCount] = {
      "status", "body", "content_type", "content_length", "cut", "slow", "hang", "reset"};
  return kNames[static_cast<std::size_t>(kind)];
}

// One fault can be of several kinds, such as a status with a body and a hang. A timed hang and a
// hang until stop count as the same kind, listed once.
std::vector<FaultKind> KindsOf(const Fault& f) {
  std::vector<FaultKind> kinds;
  if (f.status) kinds.push_back(FaultKind::kStatus);
  if (f.body) kinds.push_back(FaultKind::kBody);
  if (f.content_type) kinds.push_back(FaultKind::kContentType);
  if (f.content_length) kinds.push_back(FaultKind::kContentLength);
  if (f.cut_after) kinds.push_back(FaultKind::kCut);
  if (f.bytes_per_s != 0) kinds.push_back(FaultKind::kSlow);
  if (f.hang.count() != 0 || f.hang_until_stop) kinds.push_back(FaultKind::kHang);
  if (f.reset) kinds.push_back(FaultKind::kReset);
  return kinds;
}

Result<std::vector<QueuedFault>> ParseFaults(std::string_view json) {
  const std::size_t first = json.find_first_not_of(" \t\r\n");
  std::vector<FaultSpec> specs;
  if (first != std::string_view::npos && json[first] == '[') {
    if (auto st = platform::json::Unmarshal(json, specs); !st) return Fail(st.error());
  } else {
    // A lone object is handled as a list of one; it is decoded over an element that already holds
    // the defaults.
    specs.emplace_back();
    if (auto st = platform::json::Unmarshal(json, specs.front()); !st) return Fail(st.error());
  }
  std::vector<QueuedFault> faults;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    Result<QueuedFault> q = FromSpec(specs[i]);
    if (!q) {
      // Positions count from 0: in a list of three, a bad second entry is reported as fault 1. A
      // single entry needs no position.
      if (specs.size() == 1) return Fail(q.error());
      return Fail(platform::Error::Wrap("fault " + std::to_string(i), q.error()));
    }
    faults.push_back(*std::move(q));
  }
  return faults;
}

void FaultQueue::Push(QueuedFault f) {
  queues_[static_cast<std::size_t>(f.op)].push_back(std::move(f));
}

std::optional<Fault> FaultQueue::Next(Operation op) {
  auto& q = queues_[static_cast<std::size_t>(op)];
  if (q.empty()) return std::nullopt;
  // Copied first, since the last use removes the entry. A count of 2 serves two calls: going to 1
  // keeps the entry, going to 0 pops it.
  Fault f = q.front().fault;
  if (--q.front().count == 0) q.pop_front();
  return f;
}

std::size_t FaultQueue::Clear() {
  std::size_t n = 0;
  for (auto& q : queues_) {
    // Adds up entries, whatever count each has left.
    n += q.size();
    q.clear();
  }
  return n;
}

// Each operation has a generator of its own, seeded differently, so the faults of one do not
// depend on how its requests interleave with those of the others.
Chaos::Chaos(std::uint64_t seed, double rate)
    : rate_(rate),
      rngs_{tools::SplitMix(tools::Mix64(seed ^ 1)), tools::SplitMix(tools::Mix64(seed ^ 2)),
            tools::SplitMix(tools::Mix64(seed ^ 3))} {}

std::optional<Fault> Chaos::Next(Operation op, std::uint64_t body_size) {
  tools::SplitMix& rng = rngs_[static_cast<std::size_t>(op)];
  // With a rate of 0.25, a draw of 0.3 gives no fault and a draw of 0.1 gives one.
  if (rng.Uniform() >= rate_) return std::nullopt;

  // A heartbeat's answer has no body to cut, pace or mislabel.
  static constexpr FaultKind kAll[] = {
      FaultKind::kStatus,      FaultKind::kHang,          FaultKind::kReset, FaultKind::kCut,
      FaultKind::kContentType, FaultKind::kContentLength, FaultKind::kSlow,
  };
  // The first three entries of kAll are status, hang and reset, the only ones a heartbeat may get,
  // so their place in the array matters.
  const std::size_t choices = op == Operation::kHeartbeat ? 3 : std::size(kAll);
  FaultKind kind = kAll[rng.Below(choices)];
  // An empty body has no byte to cut at, and Below needs a range that is not empty.
  if (kind == FaultKind::kCut && body_size == 0) kind = FaultKind::kReset;

  static constexpr int kStatuses[] = {429, 500, 502, 503, 504};
  Fault f;
  switch (kind) {
    case FaultKind::kStatus:
      f.status = kStatuses[rng.Below(std::size(kStatuses))];
      break;
    case FaultKind::kHang:
      // From 100 to 2999 ms.
      f.hang = std::chrono::milliseconds(100 + rng.Below(2900));
      break;
    case FaultKind::kReset:
      f.reset = true;
      break;
    case FaultKind::kCut:
      // From 0 to body_size - 1, so at least the last byte is held back.
      f.cut_after = rng.Below(body_size);
      break;
    case FaultKind::kContentType:
      f.content_type = "text/html; charset=utf-8";
      break;
    case FaultKind::kContentLength:
      // Beyond what the plugin accepts: a clip above 128 MiB, a page past its 4 MiB read limit.
      f.content_length = op == Operation::kClip ? (std::uint64_t{128} << 20) + 1
                                                : body_size + (std::uint64_t{4} << 20);
      break;
    // A body of 1,000,000 bytes goes at 500,000 a second; one under 2048 bytes goes at the floor
    // of 1024 and is done sooner.
    case FaultKind::kSlow:
      // About two seconds for the whole body.
      f.bytes_per_s = std::max<std::uint64_t>(1024, body_size / 2);
      break;
    // Not in kAll and so never drawn; a body fault comes only from the queue.
    case FaultKind::kBody:
      break;
  }
  return f;
}

}  // namespace zanth_sim
