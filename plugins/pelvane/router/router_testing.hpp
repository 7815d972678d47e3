// Test support for the router: the loopback fakes of its two HTTP peers (peers_testing.hpp), small
// readers and writers, and routers and detections to start a test from.
//
// Thread safety: see peers_testing.hpp for the fakes; the rest belongs to one test.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/router/peers_testing.hpp"
#include "pelvane/router/records.hpp"
#include "pelvane/router/router.hpp"
#include "platform/http.hpp"
#include "platform/io.hpp"
#include "platform/testing.hpp"

namespace router::testing {

// A clip of `size` bytes of `fill`, counting what was read from it; it can fail after `fail_at`.
class ClipReader final : public platform::Reader {
 public:
  explicit ClipReader(std::string_view data) : data_(data), size_(data.size()) {}
  ClipReader(std::uint64_t size, char fill) : size_(size), fill_(fill) {}

  void FailAt(std::uint64_t offset, platform::Error err) {
    fail_at_ = offset;
    fail_error_ = std::move(err);
  }
  std::uint64_t BytesRead() const { return offset_; }

  platform::Result<std::size_t> Read(std::span<char> out) override {
    if (fail_at_ && offset_ >= *fail_at_) return platform::Fail(*fail_error_);
    std::uint64_t end = std::min<std::uint64_t>(size_, offset_ + out.size());
    if (fail_at_) end = std::min(end, *fail_at_);
    const auto n = static_cast<std::size_t>(end - offset_);
    if (data_.empty()) {
      std::memset(out.data(), fill_, n);
    } else {
      std::memcpy(out.data(), data_.data() + offset_, n);
    }
    offset_ = end;
    return n;
  }

 private:
  std::string_view data_;
  std::uint64_t size_;
  char fill_ = 0;
  std::uint64_t offset_ = 0;
  std::optional<std::uint64_t> fail_at_;
  std::optional<platform::Error> fail_error_;
};

using platform::testing::StringWriter;

// A client for tests: a generous whole-request limit, so that a fault ends a test instead of
// hanging it.
inline platform::http::Client TestClient() {
  return platform::http::Client({.timeout = std::chrono::seconds(60)});
}

// What a test router talks to. The default addresses are never reached; a `client` of nullopt
// leaves the router on the process-wide default client.
struct RouterTargets {
  std::string zanth = "http://zanth.local";
  std::string destination = "https://hooks.example.com/in";
  std::string camera = "front-door";
  std::optional<platform::http::Client> client = TestClient();
};

// A router that passes validation: `targets`, stream "main", minimum confidence 0.5, a pre-roll
// of 10 s and a post-roll of 20 s, no token, no source and no label filter.
inline Router TestRouter(RouterTargets targets = {}) {
  Router r;
  r.Client = std::move(targets.client);
  r.ZanthBaseURL = std::move(targets.zanth);
  r.DestinationURL = std::move(targets.destination);
  r.CameraID = std::move(targets.camera);
  r.Stream = "main";
  r.MinimumConfidence = 0.5;
  r.PreRoll = std::chrono::seconds(10);
  r.PostRoll = std::chrono::seconds(20);
  return r;
}

// A detection of the feed: `id` at `time_ms`, with a snapshot URL of its time.
inline Detection Row(std::string id, std::int64_t time_ms, std::string label = "person",
                     double confidence = 0.9) {
  Detection d;
  d.ID = std::move(id);
  d.TimeMS = time_ms;
  d.Label = std::move(label);
  d.Confidence = confidence;
  d.SnapshotURL = "http://zanth.local/snap/" + std::to_string(time_ms);
  return d;
}

}  // namespace router::testing
