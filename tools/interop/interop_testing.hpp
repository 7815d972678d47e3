// Test support for the interop tests: receivers and servers that this project did not write,
// started as child processes on free ports of 127.0.0.1; a fake Zanth server that serves each
// detection's clip; the incidents that every receiver must read whole; and a fixture that runs
// the built pelvane against both until each incident is reported. A program that cannot start
// throws, with where it comes from, and so fails the test.
//
// Thread safety: everything here belongs to one test thread, but for ClipServer, whose handlers
// run on its own thread under its lock.
#pragma once

#include <gmock/gmock.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child.hpp"
#include "common/clock.hpp"
#include "pelvane/cmd/pelvane/service_process_testing.hpp"
#include "pelvane/router/peers_testing.hpp"
#include "pelvane/router/router.hpp"
#include "platform/digest.hpp"
#include "platform/child_testing.hpp"
#include "platform/http_testing.hpp"

namespace interop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCamera = "cam1";
constexpr std::int64_t kPreRollMS = 2000;
constexpr std::int64_t kPostRollMS = 3000;

// `relative`, a file of tools/interop, as an absolute path.
inline std::string Here(std::string_view relative) {
  return std::string(INTEROP_DIR) + "/" + std::string(relative);
}

// The Zanth server: the fake's feed, and for each detection its own clip, served for the window
// that the rolls above give it (404 for any other window).
class ClipServer {
 public:
  ClipServer() {
    zanth_.SetClipAnswer([this](const std::string& query) {
      const zanth_feed::ApiQuery q(query);
      const platform::Result<std::int64_t> from = q.Integer("from");
      const platform::Result<std::int64_t> to = q.Integer("to");
      std::lock_guard lock(mu_);
      const auto it = from && to ? clips_.find({*from, *to}) : clips_.end();
      if (it == clips_.end()) return platform::httptest::Reply(404);
      return platform::httptest::Reply(200, it->second, {{"Content-Type", "video/mp4"}});
    });
  }

  std::string Url() const { return zanth_.Url(); }

  void Add(const router::Detection& d, std::string clip) {
    const router::Clip window = WindowOf(d);
    {
      std::lock_guard lock(mu_);
      clips_[{window.FromMS, window.ToMS}] = std::move(clip);
    }
    zanth_.AddDetection(d);
  }

  static router::Clip WindowOf(const router::Detection& d) {
    const std::int64_t anchor = d.PlaybackMS > 0 ? d.PlaybackMS : d.TimeMS;
    return {.Stream = "main",
            .FromMS = anchor - kPreRollMS,
            .ToMS = anchor + kPostRollMS,
            .Omitted = {}};
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::int64_t, std::int64_t>, std::string> clips_;  // guarded by mu_

  router::testing::FakeZanth zanth_;  // last: its threads stop before the clips go
};

// A detection of the last minute (so that a fresh cursor starts before it) with every delivered
// field set, and texts that need JSON escapes and UTF-8.
inline router::Detection MakeDetection(std::string id, std::int64_t seconds_ago) {
  const std::int64_t time_ms = tools::NowMS() - seconds_ago * 1000;
  return {.ID = std::move(id),
          .TimeMS = time_ms,
          .PlaybackMS = time_ms - 250,
          .Channel = 3,
          .EventType = "object <\"zone A\"> & more",
          .Label = "person",
          .Confidence = 0.875,
          .Source = "cour-arri\xC3\xA8re",
          .SnapshotURL = "http://snapshots.invalid/x.jpg"};
}

inline router::Incident IncidentOf(router::Detection d) {
  d.SnapshotURL.clear();
  return {.PluginID = std::string(router::pluginID),
          .CameraID = kCamera,
          .DeliveryID = std::string(kCamera) + ":incident:" + d.ID,
          .Detection = d,
          .Clip = ClipServer::WindowOf(d)};
}

// The real MP4 that the simulator serves: 15 KiB.
inline std::string SmallClip() {
  std::string clip = platform::testing::ReadFile(FIXTURE_CLIP);
  if (clip.empty()) throw std::runtime_error("cannot read " + std::string(FIXTURE_CLIP));
  return clip;
}

inline std::string PatternClip(std::size_t size) {
  std::string clip(size, '\0');
  platform::httptest::FillPattern(0, clip);
  return clip;
}

// Lines that look like the form's delimiters, among pattern bytes: CRLF "--" and 60 lower-case
// hex digits (a boundary of the form's shape), with "--" after it, without the CRLF, lines of
// dashes, part headers, and at the very end a delimiter cut short just before the real one.
inline std::string BoundaryLikeClip() {
  std::uint64_t state = 0x5DEECE66Dull;
  const auto hex = [&state](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      out += "0123456789abcdef"[state >> 60];
    }
    return out;
  };
  const std::string lines[] = {
      "\r\n--" + hex(60) + "\r\n",
      "\r\n--" + hex(60) + "--\r\n",
      "--" + hex(60) + "\r\n",
      "\r\n--" + hex(60) +
          "\r\nContent-Disposition: form-data; name=clip\r\n"
          "Content-Type: video/mp4\r\n\r\n",
      "\r\n" + std::string(76, '-') + "\r\n",
      "\r\n--\r\n",
      "--\r\n\r\n",
      "\n--" + hex(60) + "\n",
      "\r\n--" + hex(59) + "\r\n",
  };
  std::string clip = "--" + hex(60) + "\r\n";
  for (std::size_t i = 0; clip.size() < 256 * 1024; ++i) {
    clip += lines[i % std::size(lines)];
    clip += PatternClip(1 + (i * 37) % 700);
  }
  return clip + "\r\n--" + hex(30) + "\r";
}

// One incident to deliver: its detection and the clip that the fake Zanth server serves for it.
struct Delivered {
  const char* name;
  router::Detection detection;
  std::string clip;
};

// The incidents that every receiver must read whole: the simulator's 15 KiB MP4, 6 MiB of pattern
// bytes and 256 KiB of delimiter-like lines, with detection ids `first_id` and the two after it.
inline std::vector<Delivered> ThreeIncidents(int first_id) {
  std::vector<Delivered> out;
  out.push_back({"small MP4", MakeDetection(std::to_string(first_id), 30), SmallClip()});
  out.push_back(
      {"6 MiB", MakeDetection(std::to_string(first_id + 1), 20), PatternClip(6 * 1024 * 1024)});
  out.push_back(
      {"boundary-like lines", MakeDetection(std::to_string(first_id + 2), 10), BoundaryLikeClip()});
  return out;
}

// pelvane's records as "LEVEL msg err" lines, without the last poll's that the stop cut short.
inline std::vector<std::string> RecordLines(service::testing::Pelvane& pelvane) {
  std::vector<std::string> lines;
  for (const service::testing::Record& r :
       service::testing::WithoutInterruptedPass(pelvane.Records())) {
    lines.push_back(r.level + " " + r.msg + " " + r.err);
  }
  return lines;
}

// A fake Zanth server and a temporary directory; receivers started on demand.
class InteropTest : public ::testing::Test {
 protected:
  // Starts `command` with TMPDIR in the test's directory and `env`, and waits for its
  // "listening port=N reader=V" line; throws with what it wrote when it ends first. `installed_by`
  // names what provides it, for that message.
  std::unique_ptr<Child> StartReceiver(const std::string& name,
                                       const std::vector<std::string>& command,
                                       std::map<std::string, std::string> env,
                                       const std::string& installed_by, int& port) {
    env.emplace("TMPDIR", dir_.string());
    auto child = std::make_unique<Child>(command, env);
    const std::optional<std::string> line = child->WaitForLine("listening port=");
    std::smatch m;
    static const std::regex kListening(R"(listening port=(\d+) reader=(\S+))");
    if (!line || !std::regex_match(*line, m, kListening)) {
      throw std::runtime_error("the " + name + " receiver did not start (" + installed_by +
                               ", from scripts/install-deps.sh test): " + child->Describe());
    }
    port = std::stoi(m[1]);
    RecordProperty("reader", m[2].str());
    std::cout << "reader: " << m[2] << "\n";
    return child;
  }

  // pelvane's environment against the fake Zanth server and `destination`; `extra` adds or
  // replaces variables.
  std::map<std::string, std::string> Env(const std::string& destination,
                                         const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = {
        {"ZANTH_BASE_URL", zanth_.Url()},
        {"ZANTH_API_TOKEN", "zanth-secret"},
        {"DESTINATION_URL", destination},
        {"DESTINATION_TOKEN", "destination-secret"},
        {"CAMERA_ID", kCamera},
        {"ZANTH_PLUGIN_STATE_DIR", (dir_ / "state").string()},
        {"PRE_ROLL_SECONDS", std::to_string(kPreRollMS / 1000)},
        {"POST_ROLL_SECONDS", std::to_string(kPostRollMS / 1000)},
        {"POLL_SECONDS", "1"}};
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // Serves `incidents`, runs pelvane with `env` until `receiver` has reported each of them (a line
  // that holds its delivery id), a poll failed or pelvane ended, and stops it. Fails the test
  // when pelvane did not exit with 0, when an incident was not reported, or when pelvane logged a
  // record; the records and pelvane's log are in the message. `log`, when given, gets what
  // pelvane wrote to standard error.
  void DeliverAll(Child& receiver, const std::vector<Delivered>& incidents,
                  const std::map<std::string, std::string>& env, std::string* log = nullptr) {
    for (const Delivered& d : incidents) zanth_.Add(d.detection, d.clip);
    service::testing::Pelvane pelvane(env);
    const auto reported = [&] {
      const std::vector<std::string> lines = receiver.Lines();
      return std::all_of(incidents.begin(), incidents.end(), [&](const Delivered& d) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
          return line.find(IncidentOf(d.detection).DeliveryID) != std::string::npos;
        });
      });
    };
    const bool all_reported = platform::testing::Eventually([&] {
                                return reported() ||
                                       pelvane.Stderr().find("msg=poll") != std::string::npos ||
                                       pelvane.Exited();
                              }) &&
                              reported();
    if (!pelvane.Exited()) pelvane.Signal(SIGTERM);
    ASSERT_EQ(0, pelvane.Wait()) << pelvane.Stderr();
    if (log != nullptr) *log = pelvane.Stderr();
    ASSERT_TRUE(all_reported) << "pelvane:\n" << pelvane.Stderr() << "\n" << receiver.Describe();
    EXPECT_THAT(RecordLines(pelvane), ::testing::IsEmpty());
  }

  platform::testing::TempDir temp_{"pelvane-interop"};
  const fs::path dir_ = temp_.Path();
  ClipServer zanth_;
};

}  // namespace interop
