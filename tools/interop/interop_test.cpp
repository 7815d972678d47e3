// Delivers incidents from the built pelvane to multipart readers that this project did not write
// (werkzeug, busboy, HTTP::Entity::Parser), and through nginx with a 1 MiB body limit in front of
// the webhook inbox. Each receiver in this directory reports what its reader parsed, one JSON line
// per request; the tests compare that with the clips that the fake Zanth server served and the
// incident that each detection must give. A receiver that cannot start fails its test.
#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child.hpp"
#include "common/clock.hpp"
#include "pelvane/cmd/pelvane/service_process_testing.hpp"
#include "pelvane/router/router.hpp"
#include "platform/child_testing.hpp"
#include "platform/http_testing.hpp"

namespace interop {

// What a receiver reported of one part of the form.
struct ReportedPart {
  std::string Name;
  std::string Filename;
  std::string ContentType;  // empty where the reader keeps no media type for a field
  std::int64_t Size = 0;
  std::string SHA256;
};

constexpr auto JsonFields(std::type_identity<ReportedPart>) {
  namespace json = platform::json;
  return std::tuple{
      json::Field("name", &ReportedPart::Name), json::Field("filename", &ReportedPart::Filename),
      json::Field("content_type", &ReportedPart::ContentType),
      json::Field("size", &ReportedPart::Size), json::Field("sha256", &ReportedPart::SHA256)};
}

// What a receiver reported of one request: its line on standard output.
struct Report {
  std::string Method;
  std::string Path;
  std::string ContentType;
  std::string PluginID;
  std::string DeliveryID;
  std::vector<ReportedPart> Parts;
  router::Incident Metadata;              // the metadata part as the receiver's JSON parser read it
  std::vector<std::string> MetadataKeys;  // every key of it, as dotted paths
  std::string Error;                      // why the reader refused the form
};

constexpr auto JsonFields(std::type_identity<Report>) {
  namespace json = platform::json;
  return std::tuple{json::Field("method", &Report::Method),
                    json::Field("path", &Report::Path),
                    json::Field("content_type", &Report::ContentType),
                    json::Field("plugin_id", &Report::PluginID),
                    json::Field("delivery_id", &Report::DeliveryID),
                    json::Field("parts", &Report::Parts),
                    json::Field("metadata", &Report::Metadata),
                    json::Field("metadata_keys", &Report::MetadataKeys),
                    json::Field("error", &Report::Error)};
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::Eventually;
using service::testing::Pelvane;
using service::testing::Record;
using ::testing::HasSubstr;

constexpr const char* kCamera = "cam1";
constexpr std::int64_t kPreRollMS = 2000;
constexpr std::int64_t kPostRollMS = 3000;

std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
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
router::Detection MakeDetection(std::string id, std::int64_t seconds_ago) {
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

router::Incident IncidentOf(router::Detection d) {
  d.SnapshotURL.clear();
  return {.PluginID = std::string(router::pluginID),
          .CameraID = kCamera,
          .DeliveryID = std::string(kCamera) + ":incident:" + d.ID,
          .Detection = d,
          .Clip = ClipServer::WindowOf(d)};
}

std::string DescribeIncident(const router::Incident& incident) {
  return platform::json::Marshal(incident).value();
}

// The real MP4 that the simulator serves: 15 KiB.
std::string SmallClip() {
  std::string clip = platform::testing::ReadFile(FIXTURE_CLIP);
  if (clip.empty()) throw std::runtime_error("cannot read " + std::string(FIXTURE_CLIP));
  return clip;
}

std::string PatternClip(std::size_t size) {
  std::string clip(size, '\0');
  platform::httptest::FillPattern(0, clip);
  return clip;
}

// Lines that look like the form's delimiters, among pattern bytes: CRLF "--" and 60 lower-case
// hex digits (a boundary of the form's shape), with "--" after it, without the CRLF, lines of
// dashes, part headers, and at the very end a delimiter cut short just before the real one.
std::string BoundaryLikeClip() {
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

// `part` as one line, for comparing with what was expected.
std::string DescribePart(const ReportedPart& part) {
  return part.Name + " filename=" + part.Filename + " type=" + part.ContentType +
         " size=" + std::to_string(part.Size) + " sha256=" + part.SHA256;
}

// The reports on `receiver`'s standard output after its first line, by delivery id.
std::map<std::string, Report> Reports(Child& receiver) {
  std::map<std::string, Report> out;
  const std::vector<std::string> lines = receiver.Lines();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    Report report;
    if (platform::Status s = platform::json::Unmarshal(lines[i], report); !s) {
      ADD_FAILURE() << "unreadable report: " << s.error().Message() << "\n" << lines[i];
      continue;
    }
    out[report.DeliveryID] = std::move(report);
  }
  return out;
}

struct ReceiverCase {
  const char* name;
  std::vector<std::string> command;  // a script of this directory last
  bool field_media_types;            // whether the reader keeps a field's Content-Type
  const char* installed_by;
};

void PrintTo(const ReceiverCase& c, std::ostream* os) { *os << c.name; }

// pelvane's records as "LEVEL msg err" lines, without the last poll's that the stop cut short.
std::vector<std::string> RecordLines(Pelvane& pelvane) {
  std::vector<std::string> lines;
  for (const Record& r : service::testing::WithoutInterruptedPass(pelvane.Records())) {
    lines.push_back(r.level + " " + r.msg + " " + r.err);
  }
  return lines;
}

const ReceiverCase kReceivers[] = {
    {"werkzeug", {"/usr/bin/python3", "werkzeug_receiver.py"}, false, "Debian's python3-werkzeug"},
    {"busboy",
     {"node", "node/busboy_receiver.js"},
     true,
     "nodejs and npm ci in tools/interop/node"},
    {"HTTP_Entity_Parser",
     {"perl", "entity_parser_receiver.pl"},
     false,
     "libhttp-entity-parser-perl and libhttp-daemon-perl"},
};

class InteropTest : public ::testing::Test {
 protected:
  // Starts the receiver and waits for its "listening port=N reader=V" line; throws with what it
  // wrote when it ends first.
  std::unique_ptr<Child> StartReceiver(const ReceiverCase& c, int& port) {
    std::vector<std::string> command = c.command;
    command.back() = std::string(INTEROP_DIR) + "/" + command.back();
    auto child = std::make_unique<Child>(
        command, std::map<std::string, std::string>{{"TMPDIR", dir_.string()}});
    const std::optional<std::string> line = child->WaitForLine("listening port=");
    std::smatch m;
    static const std::regex kListening(R"(listening port=(\d+) reader=(\S+))");
    if (!line || !std::regex_match(*line, m, kListening)) {
      throw std::runtime_error(std::string("the ") + c.name + " receiver did not start (" +
                               c.installed_by +
                               ", from scripts/install-deps.sh test): " + child->Describe());
    }
    port = std::stoi(m[1]);
    RecordProperty("reader", m[2].str());
    std::cout << "reader: " << m[2] << "\n";
    return child;
  }

  std::map<std::string, std::string> Env(const std::string& destination) {
    return {{"ZANTH_BASE_URL", zanth_.Url()},
            {"ZANTH_API_TOKEN", "zanth-secret"},
            {"DESTINATION_URL", destination},
            {"DESTINATION_TOKEN", "destination-secret"},
            {"CAMERA_ID", kCamera},
            {"ZANTH_PLUGIN_STATE_DIR", (dir_ / "state").string()},
            {"PRE_ROLL_SECONDS", std::to_string(kPreRollMS / 1000)},
            {"POST_ROLL_SECONDS", std::to_string(kPostRollMS / 1000)},
            {"POLL_SECONDS", "1"}};
  }

  platform::testing::TempDir temp_{"pelvane-interop"};
  const fs::path dir_ = temp_.Path();
  ClipServer zanth_;
};

class ReceiverTest : public InteropTest, public ::testing::WithParamInterface<ReceiverCase> {};

TEST_P(ReceiverTest, ReadsEveryIncidentIntact) {
  const ReceiverCase& c = GetParam();
  int port = 0;
  std::unique_ptr<Child> receiver = StartReceiver(c, port);

  struct Delivered {
    const char* name;
    router::Detection detection;
    std::string clip;
  };
  const Delivered cases[] = {
      {"small MP4", MakeDetection("101", 30), SmallClip()},
      {"6 MiB", MakeDetection("102", 20), PatternClip(6 * 1024 * 1024)},
      {"boundary-like lines", MakeDetection("103", 10), BoundaryLikeClip()},
  };
  for (const Delivered& d : cases) zanth_.Add(d.detection, d.clip);

  Pelvane pelvane(Env("http://127.0.0.1:" + std::to_string(port) + "/hook"));
  // Until each delivery is reported, or a poll fails.
  const auto reported = [&] {
    const std::vector<std::string> lines = receiver->Lines();
    return std::all_of(std::begin(cases), std::end(cases), [&](const Delivered& d) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(IncidentOf(d.detection).DeliveryID) != std::string::npos;
      });
    });
  };
  const bool all_reported = Eventually([&] {
                              return reported() ||
                                     pelvane.Stderr().find("msg=poll") != std::string::npos ||
                                     pelvane.Exited();
                            }) &&
                            reported();
  if (!pelvane.Exited()) pelvane.Signal(SIGTERM);
  ASSERT_EQ(0, pelvane.Wait()) << pelvane.Stderr();
  ASSERT_TRUE(all_reported) << "pelvane:\n" << pelvane.Stderr() << "\n" << receiver->Describe();
  EXPECT_THAT(RecordLines(pelvane), ::testing::IsEmpty());

  const std::map<std::string, Report> reports = Reports(*receiver);
  std::vector<std::string> expected_keys = {"plugin_id",
                                            "camera_id",
                                            "delivery_id",
                                            "detection",
                                            "detection.id",
                                            "detection.time_ms",
                                            "detection.playback_ms",
                                            "detection.channel",
                                            "detection.event_type",
                                            "detection.label",
                                            "detection.confidence",
                                            "detection.source",
                                            "clip",
                                            "clip.stream",
                                            "clip.from_ms",
                                            "clip.to_ms"};
  std::sort(expected_keys.begin(), expected_keys.end());
  for (const Delivered& d : cases) {
    SCOPED_TRACE(d.name);
    const router::Incident incident = IncidentOf(d.detection);
    const auto it = reports.find(incident.DeliveryID);
    ASSERT_NE(it, reports.end()) << "no report of " << incident.DeliveryID;
    const Report& r = it->second;
    ASSERT_EQ("", r.Error);
    EXPECT_EQ("POST /hook", r.Method + " " + r.Path);
    EXPECT_THAT(r.ContentType,
                ::testing::MatchesRegex("multipart/form-data; boundary=[0-9a-f]{60}"));
    EXPECT_EQ(router::pluginID, r.PluginID);

    std::vector<std::string> parts;
    for (const ReportedPart& p : r.Parts) parts.push_back(DescribePart(p));
    std::sort(parts.begin(), parts.end());
    const ReportedPart clip = {.Name = "clip",
                               .Filename = "cam1-detection-" + d.detection.ID + ".mp4",
                               .ContentType = "video/mp4",
                               .Size = static_cast<std::int64_t>(d.clip.size()),
                               .SHA256 = Sha256(d.clip)};
    ASSERT_EQ(2u, parts.size()) << ::testing::PrintToString(parts);
    EXPECT_EQ(DescribePart(clip), parts[0]);
    EXPECT_THAT(parts[1],
                ::testing::StartsWith(std::string("metadata filename= type=") +
                                      (c.field_media_types ? "application/json" : "") + " size="));

    EXPECT_EQ(DescribeIncident(incident), DescribeIncident(r.Metadata));
    std::vector<std::string> keys = r.MetadataKeys;
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(expected_keys, keys);
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, ReceiverTest, ::testing::ValuesIn(kReceivers),
                         [](const ::testing::TestParamInfo<ReceiverCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// nginx as a non-daemon single process with its own prefix in `dir`, listening on a free port of
// 127.0.0.1 and passing requests to `upstream_port` with a body limit of 1 MiB.
class Nginx {
 public:
  Nginx(const fs::path& dir, int upstream_port) {
    fs::create_directories(dir);
    // The port is picked free and then given to nginx, which cannot be told to pick one: another
    // process may take it in between, so a refused bind is tried again on another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = platform::httptest::UnusedPort();
      WriteConfig(dir, upstream_port);
      child_ = std::make_unique<Child>(std::vector<std::string>{"nginx", "-p", dir.string() + "/",
                                                                "-c", (dir / "nginx.conf").string(),
                                                                "-e", (dir / "error.log").string()},
                                       std::map<std::string, std::string>{});
      if (Eventually([&] { return child_->Exited() || Accepts(); }) && !child_->Exited()) return;
      const std::string log = platform::testing::ReadFile(dir / "error.log");
      if (log.find("Address already in use") == std::string::npos) {
        throw std::runtime_error(
            "nginx did not start (Debian's nginx, from scripts/install-deps.sh"
            " test): " +
            child_->Describe() + log);
      }
    }
    throw std::runtime_error("nginx found no free port");
  }

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void WriteConfig(const fs::path& dir, int upstream_port) const {
    const std::string d = dir.string() + "/";
    std::ofstream(dir / "nginx.conf") << "daemon off;\n"
                                         "master_process off;\n"
                                         "pid "
                                      << d
                                      << "nginx.pid;\n"
                                         "error_log "
                                      << d
                                      << "error.log info;\n"
                                         "events { worker_connections 64; }\n"
                                         "http {\n"
                                         "  access_log off;\n"
                                         "  client_body_temp_path "
                                      << d
                                      << "client_body;\n"
                                         "  proxy_temp_path "
                                      << d
                                      << "proxy;\n"
                                         "  fastcgi_temp_path "
                                      << d
                                      << "fastcgi;\n"
                                         "  uwsgi_temp_path "
                                      << d
                                      << "uwsgi;\n"
                                         "  scgi_temp_path "
                                      << d
                                      << "scgi;\n"
                                         "  client_max_body_size 1m;\n"
                                         "  server {\n"
                                         "    listen 127.0.0.1:"
                                      << port_
                                      << ";\n"
                                         "    location / { proxy_pass http://127.0.0.1:"
                                      << upstream_port
                                      << "; }\n"
                                         "  }\n"
                                         "}\n";
  }

  bool Accepts() const {
    const int fd = platform::httptest::ConnectLoopback(port_);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  int port_ = 0;
  std::unique_ptr<Child> child_;
};

TEST_F(InteropTest, NginxWithBodyLimitPassesSmallIncidentAndRefusesLargeOneWith413) {
  auto inbox = std::make_unique<Child>(
      std::vector<std::string>{WEBHOOK_INBOX_BINARY, "--dir", (dir_ / "inbox").string()},
      std::map<std::string, std::string>{});
  const std::optional<std::string> listening = inbox->WaitForLine("listening url=");
  ASSERT_TRUE(listening) << inbox->Describe();
  const int inbox_port = std::stoi(listening->substr(listening->rfind(':') + 1));
  Nginx nginx(dir_ / "nginx", inbox_port);

  // In feed order: the small one is delivered before the large one stops the cursor.
  const router::Detection small = MakeDetection("201", 20);
  const router::Detection large = MakeDetection("202", 10);
  const std::string small_clip = SmallClip();
  zanth_.Add(small, small_clip);
  zanth_.Add(large, PatternClip(5 * 1024 * 1024));

  Pelvane pelvane(Env(nginx.Url("/hook")));
  const auto poll_record = [&]() -> std::optional<Record> {
    for (const Record& r : pelvane.Records()) {
      if (r.msg == "poll") return r;
    }
    return std::nullopt;
  };
  const bool refused = Eventually([&] { return poll_record() || pelvane.Exited(); });
  if (!pelvane.Exited()) pelvane.Signal(SIGTERM);
  ASSERT_EQ(0, pelvane.Wait()) << pelvane.Stderr();
  ASSERT_TRUE(refused && poll_record()) << pelvane.Stderr();
  EXPECT_THAT(poll_record()->err, HasSubstr("the destination answered HTTP 413"));
  EXPECT_THAT(platform::testing::ReadFile(dir_ / "nginx" / "error.log"),
              HasSubstr("client intended to send too large chunked body"));

  const fs::path stored = dir_ / "inbox" / "cam1%3Aincident%3A201";
  router::Incident metadata;
  ASSERT_TRUE(
      platform::json::Unmarshal(platform::testing::ReadFile(stored / "metadata.json"), metadata))
      << inbox->Describe();
  EXPECT_EQ(DescribeIncident(IncidentOf(small)), DescribeIncident(metadata));
  EXPECT_EQ(Sha256(small_clip), Sha256(platform::testing::ReadFile(stored / "clip.mp4")));
  EXPECT_FALSE(fs::exists(dir_ / "inbox" / "cam1%3Aincident%3A202"));
}

}  // namespace
}  // namespace interop
