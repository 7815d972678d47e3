// Clips play as long as their window: the simulator's clips measured with ffprobe (Debian's
// ffmpeg), on their own and as a demo's incident stores them after pelvane has delivered them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/clock.hpp"
#include "inbox.hpp"
#include "pelvane/cmd/pelvane/service_process_testing.hpp"
#include "pelvane/router/records.hpp"
#include "platform/json.hpp"
#include "platform/testing.hpp"
#include "simulator.hpp"

namespace zanth_sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::Eventually;
using platform::testing::ReadFile;
using platform::testing::TempDir;

// What ffprobe makes of an MP4 file: its duration and the frames it decoded, or the reason it
// could not tell (its error lines, or that it did not run).
struct Probe {
  double seconds = -1;
  long frames = -1;
  std::string error;
};

Probe ProbeFile(const fs::path& file) {
  const std::string command =
      "ffprobe -v error -count_frames -show_entries "
      "format=duration:stream=nb_read_frames -of default=nw=1 '" +
      file.string() + "' 2>&1";
  Probe p;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return {.error = "popen failed"};
  std::string text;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  const int status = ::pclose(out);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("duration=")) {
      p.seconds = std::stod(line.substr(9));
    } else if (line.starts_with("nb_read_frames=")) {
      p.frames = std::stol(line.substr(15));
    } else {
      p.error += line + "\n";
    }
  }
  if (status != 0) {
    p.error += "ffprobe exited with status " + std::to_string(status) +
               " (it comes with Debian's ffmpeg: scripts/install-deps.sh test)";
  }
  return p;
}

// The fixture is 15 frames a second in one-second fragments.
constexpr double kFramesPerSecond = 15;

class ClipDurationTest : public ::testing::Test {
 protected:
  void Start(Options o) {
    o.host = "127.0.0.1";
    o.port = 0;
    sim_ = std::make_unique<Simulator>(std::move(o));
    platform::Result<int> port = sim_->Bind();
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    port_ = *port;
    serving_ = std::jthread([this] { EXPECT_TRUE(sim_->Serve().has_value()); });
  }

  // An inbox as the demo runs it, storing under dir_/inbox.
  void StartInbox() {
    inbox::Options o;
    o.dir = InboxDir();
    inbox_ = std::make_unique<inbox::Inbox>(
        o, [](std::string_view) {}, [](std::string_view) {});
    platform::Result<int> port = inbox_->Bind();
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    inbox_url_ = "http://127.0.0.1:" + std::to_string(*port) + "/incidents";
    inbox_serving_ = std::jthread([this] { EXPECT_TRUE(inbox_->Serve().has_value()); });
  }
  fs::path InboxDir() const { return dir_.Path() / "inbox"; }

  void TearDown() override {
    if (inbox_) inbox_->Stop();
    inbox_serving_ = {};
    if (sim_) sim_->Stop();
    serving_ = {};
  }

  // The clip of [from_ms, to_ms) stored in a file, or "" with a failure when the answer is not 200.
  fs::path FetchClip(std::int64_t from_ms, std::int64_t to_ms, int want_status = 200) {
    httplib::Client client("127.0.0.1", port_);
    const httplib::Result r = client.Get("/api/plugin/recordings/front-door/main/clip.mp4?from=" +
                                         std::to_string(from_ms) + "&to=" + std::to_string(to_ms));
    if (!r || r->status != want_status) {
      ADD_FAILURE() << "clip request: " << (r ? std::to_string(r->status) : "no answer");
      return {};
    }
    const fs::path file = dir_.Path() / ("clip" + std::to_string(++clips_) + ".mp4");
    std::ofstream(file, std::ios::binary) << r->body;
    return file;
  }

  std::string Control(const std::string& body) {
    httplib::Client client("127.0.0.1", port_);
    const httplib::Result r = client.Post("/_sim/recording", body, "application/json");
    return r ? r->body : "no answer";
  }

  TempDir dir_;
  std::unique_ptr<Simulator> sim_;
  int port_ = 0;
  std::jthread serving_;
  int clips_ = 0;
  std::unique_ptr<inbox::Inbox> inbox_;
  std::string inbox_url_;
  std::jthread inbox_serving_;
};

TEST_F(ClipDurationTest, ClipsPlayAsLongAsTheirWindow) {
  Start({});
  // A detection at an instant off the second, as pelvane asks with its default rolls.
  constexpr std::int64_t kDetection = 1767323045678;
  const struct {
    const char* name;
    std::int64_t from, to;
  } cases[] = {
      {"default rolls: 5 s before, 10 s after", kDetection - 5000, kDetection + 10000},
      {"the longest: 60 s either side", kDetection - 60000, kDetection + 60000},
      {"the recording more than thrice", 1000, 34000},
      {"shorter than a fragment", kDetection, kDetection + 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Probe p = ProbeFile(FetchClip(c.from, c.to));
    ASSERT_EQ("", p.error);
    const double window = std::max(1.0, static_cast<double>(c.to - c.from) / 1000);
    EXPECT_NEAR(window, p.seconds, 1.0);
    EXPECT_NEAR(p.seconds * kFramesPerSecond, static_cast<double>(p.frames), 1.0);
  }
}

TEST_F(ClipDurationTest, AWindowStillBeingRecordedIsCutAtThePresent) {
  Options o;
  o.cut_at_present = true;
  Start(o);
  const std::int64_t now = tools::NowMS();
  // 6 s recorded of a 15 s window, whatever the second's part: 5 or 6 fragments, so 5 to 7 s.
  const Probe cut = ProbeFile(FetchClip(now - 6000, now + 9000));
  ASSERT_EQ("", cut.error);
  EXPECT_NEAR(6.0, cut.seconds, 1.0);
  // A window that starts in the future has nothing recorded yet.
  FetchClip(now + 5000, now + 20000, 404);

  // The control API switches the mode: the whole window again.
  EXPECT_EQ("{\"cut_at_present\":false}\n", Control(R"({"cut_at_present":false})"));
  const Probe whole = ProbeFile(FetchClip(now - 6000, now + 9000));
  ASSERT_EQ("", whole.error);
  EXPECT_NEAR(15.0, whole.seconds, 1.0);
}

struct StoredIncident {
  router::Clip clip;
};
constexpr auto JsonFields(std::type_identity<StoredIncident>) {
  return std::tuple{platform::json::Field("clip", &StoredIncident::clip)};
}

// As scripts/demo.sh runs them: the simulator, the inbox and pelvane with its default rolls. The
// incident's clip, as stored, plays as long as the window in its metadata.
TEST_F(ClipDurationTest, ADemoIncidentPlaysAsLongAsItsWindow) {
  Options o;
  o.camera = "front-door";
  Start(o);
  // A detection whose whole window has been recorded.
  const std::int64_t detection = tools::NowMS() - 20000;
  httplib::Client control("127.0.0.1", port_);
  const httplib::Result added =
      control.Post("/_sim/detections",
                   R"([{"id":"11","time_ms":)" + std::to_string(detection) +
                       R"(,"label":"person","confidence":0.9,"source":"sim"}])",
                   "application/json");
  ASSERT_TRUE(added && added->status == 200);

  StartInbox();

  service::testing::Pelvane pelvane({
      {"ZANTH_BASE_URL", "http://127.0.0.1:" + std::to_string(port_)},
      {"DESTINATION_URL", inbox_url_},
      {"CAMERA_ID", "front-door"},
      {"POLL_SECONDS", "1"},
      {"ZANTH_PLUGIN_STATE_DIR", (dir_.Path() / "state").string()},
  });
  const fs::path stored = InboxDir() / "front-door%3Aincident%3A11";
  const bool arrived = Eventually([&] { return fs::exists(stored / "metadata.json"); }, 60s);
  pelvane.Signal(SIGTERM);
  EXPECT_EQ(0, pelvane.Wait());
  ASSERT_TRUE(arrived) << pelvane.Stderr();

  StoredIncident incident;
  ASSERT_TRUE(platform::json::Unmarshal(ReadFile(stored / "metadata.json"), incident).has_value());
  EXPECT_EQ(detection - 5000, incident.clip.FromMS);
  EXPECT_EQ(detection + 10000, incident.clip.ToMS);
  const Probe p = ProbeFile(stored / "clip.mp4");
  ASSERT_EQ("", p.error);
  EXPECT_NEAR(static_cast<double>(incident.clip.ToMS - incident.clip.FromMS) / 1000, p.seconds,
              1.0);
}

// A live detection against a recorder that cuts a clip at the present: taken at once, its clip is
// cut short; with CLIP_READY_DELAY_SECONDS it is taken once its window has been recorded, whole.
TEST_F(ClipDurationTest, AReadyDelayWaitsForTheWholeClipOfALiveDetection) {
  Options o;
  o.cut_at_present = true;
  Start(o);
  StartInbox();

  struct Case {
    const char* camera;
    std::map<std::string, std::string> extra;
    double min_seconds, max_seconds;  // of the stored clip; its window is 12 s
  } cases[] = {
      {"taken-at-once", {}, 0.5, 6.0},
      {"taken-when-recorded", {{"CLIP_READY_DELAY_SECONDS", "1"}}, 11.0, 13.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera);
    const std::int64_t detection = tools::NowMS();
    httplib::Client control("127.0.0.1", port_);
    const httplib::Result added = control.Post(
        "/_sim/detections",
        std::string(R"({"camera":")") + c.camera + R"(","detections":[{"id":"21","time_ms":)" +
            std::to_string(detection) + R"(,"label":"person","confidence":0.9}]})",
        "application/json");
    ASSERT_TRUE(added && added->status == 200);
    std::map<std::string, std::string> env = {
        {"ZANTH_BASE_URL", "http://127.0.0.1:" + std::to_string(port_)},
        {"DESTINATION_URL", inbox_url_},
        {"CAMERA_ID", c.camera},
        {"PRE_ROLL_SECONDS", "2"},
        {"POST_ROLL_SECONDS", "10"},
        {"POLL_SECONDS", "1"},
        {"ZANTH_PLUGIN_STATE_DIR", (dir_.Path() / c.camera).string()},
    };
    env.insert(c.extra.begin(), c.extra.end());
    service::testing::Pelvane pelvane(env);
    const fs::path stored = InboxDir() / (std::string(c.camera) + "%3Aincident%3A21");
    // Delivered and passed: the inbox has the clip and pelvane has saved a cursor after it, so the
    // stop below cannot cut the delivery's answer short.
    const fs::path cursor = dir_.Path() / c.camera / "cursor.json";
    const bool arrived = Eventually(
        [&] {
          return fs::exists(stored / "clip.mp4") && fs::exists(cursor) &&
                 ReadFile(cursor).find(R"("after_id":"21")") != std::string::npos;
        },
        60s);
    pelvane.Signal(SIGTERM);
    EXPECT_EQ(0, pelvane.Wait());
    ASSERT_TRUE(arrived) << pelvane.Stderr();
    // Waiting for the recording is no failure: no record at all.
    EXPECT_EQ("", pelvane.Stderr());
    const Probe p = ProbeFile(stored / "clip.mp4");
    ASSERT_EQ("", p.error);
    EXPECT_GE(p.seconds, c.min_seconds);
    EXPECT_LE(p.seconds, c.max_seconds);
  }
}

}  // namespace
}  // namespace zanth_sim
