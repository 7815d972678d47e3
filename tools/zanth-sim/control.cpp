// The control API of the simulator, for loopback peers only: exact detections in, the last
// heartbeat and the counters out, faults queued and cleared.
#include "simulator_impl.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/flags.hpp"
#include "faults.hpp"
#include "pelvane/router/records.hpp"
#include "platform/json.hpp"

namespace zanth_sim {
namespace {

namespace json = platform::json;
using platform::Result;
using platform::Status;

// The JSON forms of the control API.

struct AddRequest {
  std::string camera;  // empty: the simulator's camera
  std::vector<router::Detection> detections;
};
// The type_identity tag selects the overload by type alone, so the field list is had without
// building an AddRequest. The structs below follow the same pattern.
constexpr auto JsonFields(std::type_identity<AddRequest>) {
  return std::tuple{json::Field("camera", &AddRequest::camera),
                    json::Field("detections", &AddRequest::detections)};
}

struct AddReply {
  std::int64_t added = 0;
  std::int64_t total = 0;  // rows of that camera's feed
};
constexpr auto JsonFields(std::type_identity<AddReply>) {
  return std::tuple{json::Field("added", &AddReply::added), json::Field("total", &AddReply::total)};
}

// GetStats fills this and KindCounts by position, so moving a member here without changing the
// code there would put a count under the wrong name.
struct OperationCounts {
  std::int64_t detections = 0;
  std::int64_t clip = 0;
  std::int64_t heartbeat = 0;
};
constexpr auto JsonFields(std::type_identity<OperationCounts>) {
  return std::tuple{json::Field("detections", &OperationCounts::detections),
                    json::Field("clip", &OperationCounts::clip),
                    json::Field("heartbeat", &OperationCounts::heartbeat)};
}

struct KindCounts {
  std::int64_t status = 0;
  std::int64_t body = 0;
  std::int64_t content_type = 0;
  std::int64_t content_length = 0;
  std::int64_t cut = 0;
  std::int64_t slow = 0;
  std::int64_t hang = 0;
  std::int64_t reset = 0;
};
constexpr auto JsonFields(std::type_identity<KindCounts>) {
  return std::tuple{json::Field("status", &KindCounts::status),
                    json::Field("body", &KindCounts::body),
                    json::Field("content_type", &KindCounts::content_type),
                    json::Field("content_length", &KindCounts::content_length),
                    json::Field("cut", &KindCounts::cut),
                    json::Field("slow", &KindCounts::slow),
                    json::Field("hang", &KindCounts::hang),
                    json::Field("reset", &KindCounts::reset)};
}

struct Stats {
  OperationCounts requests;  // every plugin API request, refused ones included
  OperationCounts faults;    // requests whose answer was faulted
  KindCounts fault_kinds;
  std::int64_t unauthorized = 0;
  std::int64_t bad_requests = 0;
  std::int64_t detections = 0;  // rows in all feeds
};
constexpr auto JsonFields(std::type_identity<Stats>) {
  return std::tuple{json::Field("requests", &Stats::requests),
                    json::Field("faults", &Stats::faults),
                    json::Field("fault_kinds", &Stats::fault_kinds),
                    json::Field("unauthorized", &Stats::unauthorized),
                    json::Field("bad_requests", &Stats::bad_requests),
                    json::Field("detections", &Stats::detections)};
}

struct QueuedReply {
  std::int64_t queued = 0;
};
constexpr auto JsonFields(std::type_identity<QueuedReply>) {
  return std::tuple{json::Field("queued", &QueuedReply::queued)};
}

struct ClearedReply {
  std::int64_t cleared = 0;
};
constexpr auto JsonFields(std::type_identity<ClearedReply>) {
  return std::tuple{json::Field("cleared", &ClearedReply::cleared)};
}

// Both the request and the reply of /_sim/recording. A field that the request leaves out stays
// false, which turns the cut off.
struct RecordingMode {
  bool cut_at_present = false;
};
constexpr auto JsonFields(std::type_identity<RecordingMode>) {
  return std::tuple{json::Field("cut_at_present", &RecordingMode::cut_at_present)};
}

// Compares the address as text: the IPv4 block that begins with 127, the IPv6 loopback, and the
// IPv4-mapped form in which a dual-stack socket reports an IPv4 peer.
bool IsLoopback(const std::string& addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

}  // namespace

// Every route set up in ControlRoutes passes through here, so a handler runs only for a loopback
// peer and need not check that again. A refused request is logged, gets a 403 and reaches no
// handler.
void Simulator::Impl::Control(const httplib::Request& req, httplib::Response& res,
                              void (Impl::*handler)(const httplib::Request&, httplib::Response&)) {
  if (!IsLoopback(req.remote_addr)) {
    LogRequest(req, 403, "");
    return Send(res, ErrorAnswer(403, "the control API answers loopback peers only"));
  }
  (this->*handler)(req, res);
}

// Decodes the whole body before taking the lock, so a body that fails to decode leaves the feeds
// as they were. Rows are not matched against those already held: sending an id twice gives two
// rows.
void Simulator::Impl::AddDetections(const httplib::Request& req, httplib::Response& res) {
  AddRequest add;
  // The first character after white space tells the two forms apart: a bare array holds rows for
  // the simulator's own camera, anything else is decoded as an AddRequest.
  const std::size_t first = req.body.find_first_not_of(" \t\r\n");
  const Status st = first != std::string::npos && req.body[first] == '['
                        ? json::Unmarshal(req.body, add.detections)
                        : json::Unmarshal(req.body, add);
  if (!st) {
    LogRequest(req, 400, "");
    return Send(res, ErrorAnswer(400, "decode detections: " + st.error().Message()));
  }
  if (add.camera.empty()) add.camera = options.camera;
  AddReply reply;
  {
    std::lock_guard lock(mu);
    // Indexing creates the feed of a camera seen for the first time, even when the request brings
    // no rows.
    zanth_feed::DetectionFeed& feed = feeds[add.camera];
    for (router::Detection& d : add.detections) {
      // Generated ids continue after any decimal id added to the generated camera.
      if (add.camera == options.camera) {
        std::uint64_t id = 0;
        // next_id only moves up: from 5, adding id 11 makes it 12, and adding 7 afterwards leaves
        // it at 12. UINT64_MAX is passed over because id + 1 would wrap to 0.
        if (tools::ParseNumber(d.ID, id) && id >= next_id && id < UINT64_MAX) {
          next_id = id + 1;
        }
      }
      feed.Add(std::move(d));
    }
    // The loop moved the contents of the rows away but not the elements themselves, so the size is
    // still that of the request.
    reply.added = static_cast<std::int64_t>(add.detections.size());
    reply.total = static_cast<std::int64_t>(feed.Size());
  }
  LogRequest(req, 200, "");
  Send(res, JsonAnswer(200, ToJson(reply)));
}

void Simulator::Impl::GetHeartbeat(const httplib::Request& req, httplib::Response& res) {
  HeartbeatRecord record;
  {
    // Only the copy is made under the lock; encoding and sending come after it and hold up no
    // other request.
    std::lock_guard lock(mu);
    record = heartbeat;
  }
  LogRequest(req, 200, "");
  Send(res, JsonAnswer(200, ToJson(record)));
}

void Simulator::Impl::GetStats(const httplib::Request& req, httplib::Response& res) {
  Stats s;
  {
    // One lock spans all the reads, so no change made under mu can fall between two numbers of the
    // same reply.
    std::lock_guard lock(mu);
    const auto ops = [](const std::array<std::int64_t, kOperationCount>& n) {
      return OperationCounts{n[0], n[1], n[2]};
    };
    s.requests = ops(requests);
    s.faults = ops(faulted);
    // The indexes follow the order status, body, content_type, content_length, cut, slow, hang,
    // reset, the same as the names in FaultKindName.
    s.fault_kinds = {kinds[0], kinds[1], kinds[2], kinds[3],
                     kinds[4], kinds[5], kinds[6], kinds[7]};
    s.unauthorized = unauthorized;
    s.bad_requests = bad_requests;
    for (const auto& [camera, feed] : feeds) s.detections += static_cast<std::int64_t>(feed.Size());
  }
  LogRequest(req, 200, "");
  Send(res, JsonAnswer(200, ToJson(s)));
}

void Simulator::Impl::PostFaults(const httplib::Request& req, httplib::Response& res) {
  // Parsing is all or nothing: one bad entry refuses the request and none of its faults is queued.
  Result<std::vector<QueuedFault>> parsed = ParseFaults(req.body);
  if (!parsed) {
    LogRequest(req, 400, "");
    return Send(res, ErrorAnswer(400, "decode faults: " + parsed.error().Message()));
  }
  {
    std::lock_guard lock(mu);
    // Pushed under a single lock, so the faults of two requests cannot interleave in a queue.
    for (QueuedFault& f : *parsed) faults.Push(std::move(f));
  }
  LogRequest(req, 200, "");
  // Counts entries, not the answers they will spoil: a single fault with a count of 3 is reported
  // as 1.
  Send(res, JsonAnswer(200, ToJson(QueuedReply{static_cast<std::int64_t>(parsed->size())})));
}

void Simulator::Impl::DeleteFaults(const httplib::Request& req, httplib::Response& res) {
  std::size_t cleared = 0;
  {
    std::lock_guard lock(mu);
    cleared = faults.Clear();
  }
  LogRequest(req, 200, "");
  Send(res, JsonAnswer(200, ToJson(ClearedReply{static_cast<std::int64_t>(cleared)})));
}

void Simulator::Impl::GetRecording(const httplib::Request& req, httplib::Response& res) {
  LogRequest(req, 200, "");
  Send(res, JsonAnswer(200, ToJson(RecordingMode{cut_at_present})));
}

void Simulator::Impl::PostRecording(const httplib::Request& req, httplib::Response& res) {
  RecordingMode mode;
  if (Status st = json::Unmarshal(req.body, mode); !st) {
    LogRequest(req, 400, "");
    return Send(res, ErrorAnswer(400, "decode recording mode: " + st.error().Message()));
  }
  // Set only after the body has decoded, so a refused request leaves the mode as it was.
  cut_at_present = mode.cut_at_present;
  LogRequest(req, 200, "");
  Send(res, JsonAnswer(200, ToJson(mode)));
}

void Simulator::Impl::ControlRoutes() {
  const auto control = [this](void (Impl::*handler)(const httplib::Request&, httplib::Response&)) {
    // The returned lambda copies this and the handler pointer because it outlives the call to
    // ControlRoutes; the Impl must live as long as the server can call its routes.
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      Control(req, res, handler);
    };
  };
  server->Post("/_sim/detections", control(&Impl::AddDetections));
  server->Get("/_sim/heartbeat", control(&Impl::GetHeartbeat));
  server->Get("/_sim/stats", control(&Impl::GetStats));
  server->Post("/_sim/faults", control(&Impl::PostFaults));
  server->Delete("/_sim/faults", control(&Impl::DeleteFaults));
  server->Get("/_sim/recording", control(&Impl::GetRecording));
  server->Post("/_sim/recording", control(&Impl::PostRecording));
}

}  // namespace zanth_sim
