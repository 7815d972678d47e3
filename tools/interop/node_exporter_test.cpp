// Three pelvane processes, one per camera, write their METRICS_FILEs into one directory, and
// Debian's node_exporter, with its textfile collector alone, serves them over HTTP as a host's
// monitoring would. The test scrapes it and reads the exposition with a parser of its own: every
// series is there for each camera, the counts equal what the test's receiver took, and
// node_exporter neither failed to read a file nor dropped one's series for HELP text that differs
// from another file's. node_exporter missing fails the test.
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "child.hpp"
#include "pelvane/cmd/pelvane/service_process_testing.hpp"
#include "pelvane/router/cursor.hpp"
#include "pelvane/router/peers_testing.hpp"
#include "pelvane/zanth_feed/feed.hpp"
#include "platform/child_testing.hpp"
#include "platform/http_testing.hpp"
#include "platform/testing.hpp"

namespace interop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::Eventually;
using service::testing::Pelvane;
using Labels = std::map<std::string, std::string>;

// ---- The text exposition format, read as a scraper reads it ----

struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
  bool timestamped = false;
};

struct Family {
  std::string help;
  std::string type;
};

struct Exposition {
  std::map<std::string, Family> families;  // by family name, from the HELP and TYPE lines
  std::vector<Sample> samples;             // in the order of the text

  // The family a sample belongs to: its own name, or for a histogram's or summary's series the
  // name without _bucket, _sum or _count.
  std::string FamilyOf(const std::string& name) const {
    if (families.contains(name)) return name;
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
      if (!name.ends_with(suffix)) continue;
      const std::string base = name.substr(0, name.size() - suffix.size());
      const auto it = families.find(base);
      if (it != families.end() &&
          (it->second.type == "histogram" || it->second.type == "summary")) {
        return base;
      }
    }
    return name;
  }

  // The value of the series `name` with exactly `labels`; nullopt when there is none.
  std::optional<double> Value(const std::string& name, const Labels& labels) const {
    for (const Sample& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nullopt;
  }
};

// Reads a line of the format from `at` on: blanks, names, quoted label values, numbers.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : line_(line) {}

  bool AtEnd() const { return at_ == line_.size(); }
  bool Blanks() {
    const std::size_t from = at_;
    while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t')) ++at_;
    return at_ > from;
  }
  bool Take(char c) {
    if (at_ < line_.size() && line_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // A metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) or, `colons` false, a label name.
  std::string Name(bool colons) {
    const auto first = [colons](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colons && c == ':');
    };
    const std::size_t from = at_;
    while (at_ < line_.size() &&
           (first(line_[at_]) || (at_ > from && line_[at_] >= '0' && line_[at_] <= '9'))) {
      ++at_;
    }
    return std::string(line_.substr(from, at_ - from));
  }
  // Up to the next blank or the end.
  std::string Token() {
    const std::size_t from = at_;
    while (at_ < line_.size() && line_[at_] != ' ' && line_[at_] != '\t') ++at_;
    return std::string(line_.substr(from, at_ - from));
  }
  std::string Rest() {
    const std::string_view rest = line_.substr(at_);
    at_ = line_.size();
    return std::string(rest);
  }
  // A label value after its opening quotation mark, to the closing one: \\, \" and \n unescaped;
  // nullopt for another escape or a missing closing mark.
  std::optional<std::string> Quoted() {
    std::string out;
    while (at_ < line_.size()) {
      const char c = line_[at_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ == line_.size()) return std::nullopt;
      const char e = line_[at_++];
      if (e == 'n') {
        out.push_back('\n');
      } else if (e == '\\' || e == '"') {
        out.push_back(e);
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

 private:
  std::string_view line_;
  std::size_t at_ = 0;
};

// HELP text with \\ and \n unescaped; nullopt for another escape.
std::optional<std::string> Docstring(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
    } else if (i + 1 < raw.size() && (raw[i + 1] == '\\' || raw[i + 1] == 'n')) {
      out.push_back(raw[++i] == 'n' ? '\n' : '\\');
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// A sample value as Go's ParseFloat reads it: a decimal or "+Inf", "-Inf", "NaN".
std::optional<double> Float(const std::string& token) {
  if (token.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(token.c_str(), &end);
  if (end != token.c_str() + token.size() || errno == ERANGE) return std::nullopt;
  return value;
}

// Parses `text` as the Prometheus text format (version 0.0.4) and holds it to the rules a scraper
// enforces: at most one HELP and one TYPE per family, its TYPE before its samples, each family's
// lines together, every series once, a newline at the end. The error names the line.
std::expected<Exposition, std::string> Parse(std::string_view text) {
  static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                               "untyped"};
  Exposition out;
  std::set<std::string> finished;  // families whose lines ended
  std::string current;             // the family of the last line
  std::set<std::pair<std::string, Labels>> seen;
  const auto enter = [&](const std::string& family) {
    if (family == current) return true;
    if (!current.empty()) finished.insert(current);
    current = family;
    return !finished.contains(family);
  };
  if (!text.empty() && !text.ends_with('\n')) return std::unexpected("no newline at the end");
  int number = 0;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    ++number;
    const std::string_view line = text.substr(start, end - start);
    const auto fail = [&](std::string_view why) {
      return std::unexpected("line " + std::to_string(number) + ": " + std::string(why) + ": " +
                             std::string(line));
    };
    LineReader r(line);
    r.Blanks();
    if (r.AtEnd()) continue;
    if (r.Take('#')) {
      r.Blanks();
      const std::string keyword = r.Token();
      if (keyword != "HELP" && keyword != "TYPE") continue;  // a comment
      if (!r.Blanks()) return fail("no metric name");
      const std::string name = r.Name(true);
      if (name.empty()) return fail("no metric name");
      if (!r.AtEnd() && !r.Blanks()) return fail("bad metric name");
      if (!enter(name)) return fail("the family's lines are not together");
      Family& family = out.families[name];
      if (keyword == "HELP") {
        if (!family.help.empty()) return fail("a second HELP");
        const std::optional<std::string> help = Docstring(r.Rest());
        if (!help) return fail("bad escape in HELP");
        family.help = *help;
      } else {
        if (!family.type.empty()) return fail("a second TYPE");
        family.type = r.Rest();
        if (!kTypes.contains(family.type)) return fail("unknown type");
        for (const Sample& s : out.samples) {
          if (out.FamilyOf(s.name) == name) return fail("TYPE after the family's samples");
        }
      }
      continue;
    }
    Sample sample;
    sample.name = r.Name(true);
    if (sample.name.empty()) return fail("no metric name");
    if (r.Take('{')) {
      for (;;) {
        r.Blanks();
        if (r.Take('}')) break;
        const std::string label = r.Name(false);
        r.Blanks();
        if (label.empty() || !r.Take('=')) return fail("bad label name");
        r.Blanks();
        if (!r.Take('"')) return fail("label value not quoted");
        std::optional<std::string> value = r.Quoted();
        if (!value) return fail("bad label value");
        if (!sample.labels.emplace(label, *std::move(value)).second) return fail("label twice");
        r.Blanks();
        if (r.Take('}')) break;
        if (!r.Take(',')) return fail("no comma between labels");
      }
    }
    if (!r.Blanks()) return fail("no blank before the value");
    const std::optional<double> value = Float(r.Token());
    if (!value) return fail("bad value");
    sample.value = *value;
    if (r.Blanks() && !r.AtEnd()) {
      const std::string stamp = r.Token();
      char* stamp_end = nullptr;
      std::strtoll(stamp.c_str(), &stamp_end, 10);
      if (stamp.empty() || stamp_end != stamp.c_str() + stamp.size()) return fail("bad timestamp");
      sample.timestamped = true;
      r.Blanks();
    }
    if (!r.AtEnd()) return fail("text after the sample");
    if (!enter(out.FamilyOf(sample.name))) return fail("the family's lines are not together");
    if (!seen.emplace(sample.name, sample.labels).second) return fail("a series twice");
    out.samples.push_back(std::move(sample));
  }
  return out;
}

// ---- The peers ----

// A detection of one camera's feed: `seconds_ago` before the test began, its clip missing at the
// Zanth server (404) when `clip_missing`.
struct FeedEntry {
  std::string id;
  int seconds_ago;
  std::string label;
  bool clip_missing = false;
};

constexpr std::int64_t kRollMS = 1000;  // PRE_ROLL_SECONDS and POST_ROLL_SECONDS

// Debian's node_exporter with its textfile collector alone, on `dir`, listening on a free port of
// 127.0.0.1.
class NodeExporter {
 public:
  explicit NodeExporter(const fs::path& dir) {
    // node_exporter cannot be told to pick a port: a port found free may be taken before it binds,
    // so a refused bind is tried again on another.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = platform::httptest::UnusedPort();
      child_ = std::make_unique<Child>(
          std::vector<std::string>{"prometheus-node-exporter", "--collector.disable-defaults",
                                   "--collector.textfile",
                                   "--collector.textfile.directory=" + dir.string(),
                                   "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
          std::map<std::string, std::string>{},
          "Debian's prometheus-node-exporter, from scripts/install-deps.sh test");
      const auto up = [&] {
        return child_->Exited() || platform::httptest::AcceptsOnLoopback(port_);
      };
      if (Eventually(up) && !child_->Exited()) return;
      if (child_->Stderr().find("address already in use") == std::string::npos) {
        throw std::runtime_error("node_exporter did not start: " + child_->Describe());
      }
    }
    throw std::runtime_error("node_exporter found no free port");
  }

  // The body of GET /metrics, or why there is none. HTTP/1.0, so that the answer is neither
  // chunked nor kept alive: its body runs to the end of the connection.
  std::expected<std::string, std::string> Scrape() const {
    const int fd = platform::httptest::ConnectLoopback(port_);
    if (fd < 0) return std::unexpected("cannot connect to node_exporter");
    std::string answer;
    if (platform::httptest::WriteAll(fd, "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) {
      char buf[65536];
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      // 60 s without a byte ends the wait.
      while (::poll(&p, 1, 60000) > 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    const std::size_t head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos || !answer.starts_with("HTTP/1.")) {
      return std::unexpected("GET /metrics: no HTTP answer: " + answer);
    }
    if (answer.substr(answer.find(' ') + 1, 4) != "200 ") {
      return std::unexpected("GET /metrics: " + answer.substr(0, answer.find("\r\n")));
    }
    return answer.substr(head_end + 4);
  }

  std::string Stderr() { return child_->Stderr(); }

 private:
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// ---- The cameras ----

// One camera: its feed, what the receiver answers, its settings, and the counts its file and the
// scrape must end with.
struct Camera {
  std::string id;
  std::vector<FeedEntry> feed;
  // Detection id: the statuses of its attempts in turn, the last one for every attempt after.
  std::map<std::string, std::vector<int>> answers = {};
  std::map<std::string, std::string> settings = {};
  bool failing_heartbeats = false;
  std::optional<FeedEntry> after_mute = {};  // added once `pelvane --mute` has run
  struct Counts {
    std::int64_t delivered, refused, transient, clip, set_aside, cooldown, mute, dead_letters,
        poll_failures;
  } expected;
};

// The counters and gauges that the scenario fixes, with their labels besides the camera's.
std::vector<std::pair<std::string, std::pair<Labels, std::int64_t>>> Fixed(
    const Camera::Counts& c) {
  return {
      {"pelvane_incidents_delivered_total", {{}, c.delivered}},
      {"pelvane_delivery_failures_total", {{{"kind", "refused"}}, c.refused}},
      {"pelvane_delivery_failures_total", {{{"kind", "transient"}}, c.transient}},
      {"pelvane_delivery_failures_total", {{{"kind", "clip"}}, c.clip}},
      {"pelvane_incidents_set_aside_total", {{}, c.set_aside}},
      {"pelvane_detections_passed_over_total", {{{"reason", "cooldown"}}, c.cooldown}},
      {"pelvane_detections_passed_over_total", {{{"reason", "mute"}}, c.mute}},
      {"pelvane_dead_letters", {{}, c.dead_letters}},
      {"pelvane_poll_failures_total", {{}, c.poll_failures}},
      {"pelvane_delivery_duration_seconds_count", {{}, c.delivered}},
      {"pelvane_delivery_duration_seconds_bucket", {{{"le", "+Inf"}}, c.delivered}},
      {"pelvane_ready", {{}, 1}},
  };
}

Labels With(const std::string& camera, Labels labels) {
  labels.emplace("camera", camera);
  return labels;
}

// Every family pelvane writes, its type, and its series: name and labels besides the camera's.
struct SeriesFamily {
  std::string name;
  std::string type;
  std::vector<std::pair<std::string, Labels>> series;
};

std::vector<SeriesFamily> Families() {
  const auto one = [](std::string name, std::string type) {
    return SeriesFamily{name, std::move(type), {{name, {}}}};
  };
  SeriesFamily histogram{"pelvane_delivery_duration_seconds", "histogram", {}};
  for (const char* le : {"0.1", "0.25", "0.5", "1", "2.5", "5", "10", "30", "60", "120", "+Inf"}) {
    histogram.series.push_back({histogram.name + "_bucket", {{"le", le}}});
  }
  histogram.series.push_back({histogram.name + "_sum", {}});
  histogram.series.push_back({histogram.name + "_count", {}});
  const std::string failures = "pelvane_delivery_failures_total";
  const std::string passed = "pelvane_detections_passed_over_total";
  return {
      one("pelvane_incidents_delivered_total", "counter"),
      one("pelvane_delivered_bytes_total", "counter"),
      {failures,
       "counter",
       {{failures, {{"kind", "refused"}}},
        {failures, {{"kind", "transient"}}},
        {failures, {{"kind", "clip"}}}}},
      one("pelvane_incidents_set_aside_total", "counter"),
      {passed, "counter", {{passed, {{"reason", "cooldown"}}}, {passed, {{"reason", "mute"}}}}},
      one("pelvane_dead_letters", "gauge"),
      histogram,
      one("pelvane_poll_failures_total", "counter"),
      one("pelvane_heartbeat_failures_total", "counter"),
      one("pelvane_ready", "gauge"),
      one("pelvane_last_delivery_timestamp_seconds", "gauge"),
      one("pelvane_last_successful_poll_timestamp_seconds", "gauge"),
      one("pelvane_cursor_detection_timestamp_seconds", "gauge"),
      one("pelvane_muted_until_timestamp_seconds", "gauge"),
      one("pelvane_start_time_seconds", "gauge"),
      {"pelvane_build_info", "gauge", {}},  // its version label is checked below
  };
}

std::string DeliveryID(const std::string& camera, const std::string& id) {
  return camera + ":incident:" + id;
}

double Seconds(std::int64_t ms) { return static_cast<double>(ms) / 1000; }

class NodeExporterTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env(const Camera& c) {
    std::map<std::string, std::string> env = {
        {"ZANTH_BASE_URL", zanth_.at(c.id).Url()},
        {"ZANTH_API_TOKEN", "zanth-secret"},
        {"DESTINATION_URL", destination_.Url()},
        {"DESTINATION_TOKEN", "destination-secret"},
        {"CAMERA_ID", c.id},
        {"ZANTH_PLUGIN_STATE_DIR", (dir_ / c.id).string()},
        {"PRE_ROLL_SECONDS", std::to_string(kRollMS / 1000)},
        {"POST_ROLL_SECONDS", std::to_string(kRollMS / 1000)},
        {"POLL_SECONDS", "1"},
        {"METRICS_FILE", (metrics_ / (c.id + ".prom")).string()},
    };
    for (const auto& [k, v] : c.settings) env[k] = v;
    return env;
  }

  // The camera's metrics file, parsed; nullopt while it is missing or does not parse.
  std::optional<Exposition> File(const Camera& c) {
    std::expected<Exposition, std::string> parsed =
        Parse(platform::testing::ReadFile(metrics_ / (c.id + ".prom")));
    return parsed ? std::optional(*std::move(parsed)) : std::nullopt;
  }

  // The camera's incidents that the destination took (answered 2xx), and the bytes of their
  // bodies: an incident is taken once and then never sent again, so its last attempt is the one.
  struct Taken {
    std::int64_t incidents = 0;
    std::int64_t bytes = 0;
  };
  Taken TakenOf(const Camera& c) {
    const std::string prefix = c.id + ":incident:";
    std::map<std::string, std::int64_t> last_body;
    for (const platform::httptest::RawRequest& r : destination_.Requests()) {
      const std::string id = r.Header("X-Zanth-Delivery-ID").value_or("");
      if (id.starts_with(prefix)) last_body[id] = static_cast<std::int64_t>(r.body.size());
    }
    Taken taken;
    for (const std::string& id : destination_.Deliveries()) {
      if (!id.starts_with(prefix)) continue;
      ++taken.incidents;
      taken.bytes += last_body[id];
    }
    return taken;
  }

  // Whether the destination took the camera's incidents, and its file counts all that the
  // scenario fixes.
  bool Settled(const Camera& c) {
    if (TakenOf(c).incidents != c.expected.delivered) return false;
    const std::optional<Exposition> file = File(c);
    if (!file) return false;
    for (const auto& [name, want] : Fixed(c.expected)) {
      if (file->Value(name, With(c.id, want.first)) != static_cast<double>(want.second)) {
        return false;
      }
    }
    return !c.failing_heartbeats ||
           file->Value("pelvane_heartbeat_failures_total", With(c.id, {})) >= 1.0;
  }

  platform::testing::TempDir temp_{"pelvane-node-exporter"};
  const fs::path dir_ = temp_.Path();
  const fs::path metrics_ = dir_ / "metrics";
  std::mutex mu_;
  std::set<std::pair<std::string, std::int64_t>> missing_clips_;  // camera, window's from; mu_
  // After what their threads read, so that they stop first.
  std::map<std::string, router::testing::FakeZanth> zanth_;  // by camera

  router::testing::FakeDestination destination_;
};

TEST_F(NodeExporterTest, ServesEveryCamerasSeriesWithTheCountsTheReceiverTook) {
  // Each camera moves other counters besides its deliveries: a 503 (transient) and a 422
  // (refused) that the next poll gets past, a cooldown, failing heartbeats, a clip the server does
  // not have set aside at once, and a mute.
  std::vector<Camera> cameras = {
      {.id = "front-door",
       .feed = {{"11", 50, "person"}, {"12", 40, "person"}, {"13", 30, "car"}},
       .answers = {{"12", {503, 201}}},
       .expected = {.delivered = 3,
                    .refused = 0,
                    .transient = 1,
                    .clip = 0,
                    .set_aside = 0,
                    .cooldown = 0,
                    .mute = 0,
                    .dead_letters = 0,
                    .poll_failures = 1}},
      {.id = "garage",
       .feed = {{"21", 50, "person"}, {"22", 45, "person"}, {"23", 40, "car"}},
       .answers = {{"23", {422, 201}}},
       .settings = {{"COOLDOWN_SECONDS", "60"}},
       .failing_heartbeats = true,
       .expected = {.delivered = 2,
                    .refused = 1,
                    .transient = 0,
                    .clip = 0,
                    .set_aside = 0,
                    .cooldown = 1,
                    .mute = 0,
                    .dead_letters = 0,
                    .poll_failures = 1}},
      {.id = "garden",
       .feed = {{"31", 50, "person"},
                {"32", 40, "person", /*clip_missing=*/true},
                {"33", 30, "car"}},
       .settings = {{"GIVE_UP_AFTER", "1"}},
       .after_mute = FeedEntry{"34", 1, "person"},
       .expected = {.delivered = 2,
                    .refused = 0,
                    .transient = 0,
                    .clip = 1,
                    .set_aside = 1,
                    .cooldown = 0,
                    .mute = 1,
                    .dead_letters = 1,
                    .poll_failures = 0}},
  };

  const std::int64_t began_ms = platform::testing::NowMS();
  fs::create_directories(metrics_);
  std::map<std::string, std::int64_t> last_detection_ms;
  // Adds `e` to camera `c`'s feed, its clip missing when it says so.
  const auto add = [&](const Camera& c, const FeedEntry& e, std::int64_t from_ms) {
    const std::int64_t time_ms = from_ms - e.seconds_ago * 1000;
    if (e.clip_missing) {
      std::lock_guard lock(mu_);
      missing_clips_.insert({c.id, time_ms - kRollMS});
    }
    zanth_.at(c.id).Add(e.id, time_ms, e.label);
    last_detection_ms[c.id] = time_ms;
  };
  for (const Camera& c : cameras) {
    router::testing::FakeZanth& zanth = zanth_[c.id];
    zanth.SetClipAnswer([this, camera = c.id](const std::string& query) {
      const platform::Result<std::int64_t> from = zanth_feed::ApiQuery(query).Integer("from");
      std::lock_guard lock(mu_);
      if (!from || missing_clips_.contains({camera, *from})) {
        return platform::httptest::Reply(404);
      }
      return platform::httptest::Reply(200, "not really an mp4", {{"Content-Type", "video/mp4"}});
    });
    for (const FeedEntry& e : c.feed) add(c, e, began_ms);
    for (const auto& [id, statuses] : c.answers) {
      destination_.Answer(DeliveryID(c.id, id), statuses);
    }
    if (c.failing_heartbeats) zanth.AnswerHeartbeats(503);
    // A cursor at the epoch, so that the whole feed lies ahead.
    ASSERT_TRUE(
        router::SaveCursor((dir_ / c.id / "cursor.json").string(), router::NewCursor(c.id, "", 0)));
  }

  NodeExporter exporter(metrics_);
  std::vector<std::unique_ptr<Pelvane>> pelvanes;
  for (const Camera& c : cameras) pelvanes.push_back(std::make_unique<Pelvane>(Env(c)));
  const auto describe = [&] {
    std::string out;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      out += cameras[i].id + ": taken " + std::to_string(TakenOf(cameras[i]).incidents) +
             ", pelvane's standard error:\n" + pelvanes[i]->Stderr() + "its file:\n" +
             platform::testing::ReadFile(metrics_ / (cameras[i].id + ".prom")) + "\n";
    }
    return out;
  };
  const auto any_exited = [&] {
    return std::any_of(pelvanes.begin(), pelvanes.end(), [](auto& p) { return p->Exited(); });
  };

  // Before the mute, the mute's count is still 0.
  const auto before_mute = [](Camera c) {
    if (c.after_mute) c.expected.mute = 0;
    return c;
  };
  ASSERT_TRUE(Eventually(
                  [&] {
                    return any_exited() ||
                           std::all_of(cameras.begin(), cameras.end(),
                                       [&](const Camera& c) { return Settled(before_mute(c)); });
                  },
                  120s) &&
              !any_exited())
      << describe();

  // A household mutes the garden camera while its service runs; the next detection is passed over.
  std::optional<std::int64_t> muted_until_ms;
  for (Camera& c : cameras) {
    if (!c.after_mute) continue;
    Pelvane mute(Env(c), {}, {"--mute", "30m"});
    ASSERT_EQ(0, mute.Wait()) << mute.Stderr();
    EXPECT_THAT(mute.Stdout(), ::testing::StartsWith("muted until "));
    muted_until_ms = platform::testing::NowMS() + 30 * 60 * 1000;
    add(c, *c.after_mute, platform::testing::NowMS());
  }
  ASSERT_TRUE(Eventually(
                  [&] {
                    return any_exited() || std::all_of(cameras.begin(), cameras.end(),
                                                       [&](const Camera& c) { return Settled(c); });
                  },
                  120s) &&
              !any_exited())
      << describe();

  // Every camera's file has the same HELP and TYPE lines: node_exporter drops the series of a file
  // whose HELP differs from another's.
  std::optional<std::string> first_meta;
  for (const Camera& c : cameras) {
    std::string meta;
    const std::string text = platform::testing::ReadFile(metrics_ / (c.id + ".prom"));
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      if (text[start] == '#') meta += text.substr(start, end - start + 1);
    }
    if (!first_meta) first_meta = meta;
    EXPECT_EQ(*first_meta, meta) << c.id;
  }

  const std::expected<std::string, std::string> body = exporter.Scrape();
  ASSERT_TRUE(body) << body.error() << "\n" << exporter.Stderr();
  const std::expected<Exposition, std::string> scrape = Parse(*body);
  ASSERT_TRUE(scrape) << scrape.error() << "\n" << *body;
  const std::int64_t scraped_ms = platform::testing::NowMS();
  const auto value = [&](const std::string& name, const Labels& labels) {
    return scrape->Value(name, labels).value_or(-1);
  };

  // node_exporter read every file without an error.
  EXPECT_EQ(0, value("node_textfile_scrape_error", {})) << exporter.Stderr();
  for (const Camera& c : cameras) {
    const bool listed = std::any_of(scrape->samples.begin(), scrape->samples.end(), [&](auto& s) {
      return s.name == "node_textfile_mtime_seconds" && s.labels.contains("file") &&
             fs::path(s.labels.at("file")).filename() == c.id + ".prom";
    });
    EXPECT_TRUE(listed) << c.id << ".prom is not among the files node_exporter read:\n" << *body;
  }
  // A HELP that differs between files is no scrape error: it is logged ("error gathering
  // metrics: ... has help ... but should have ...") and the series dropped.
  EXPECT_THAT(exporter.Stderr(), ::testing::Not(::testing::HasSubstr("level=error")));
  for (const Sample& s : scrape->samples) {
    EXPECT_FALSE(s.timestamped) << s.name;
  }

  // Every family, with pelvane's HELP and its type, and each of its series for every camera.
  const std::optional<Exposition> file = File(cameras[0]);
  ASSERT_TRUE(file);
  for (const SeriesFamily& f : Families()) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(scrape->families.contains(f.name)) << *body;
    EXPECT_EQ(f.type, scrape->families.at(f.name).type);
    EXPECT_EQ(file->families.at(f.name).help, scrape->families.at(f.name).help);
    for (const Camera& c : cameras) {
      for (const auto& [name, labels] : f.series) {
        EXPECT_TRUE(scrape->Value(name, With(c.id, labels)))
            << c.id << " " << name << ::testing::PrintToString(labels);
      }
    }
  }
  // pelvane's series are those of its files, nothing more and nothing less.
  std::set<std::pair<std::string, Labels>> in_files, scraped;
  for (const Camera& c : cameras) {
    const std::optional<Exposition> own = File(c);
    ASSERT_TRUE(own) << c.id;
    for (const Sample& s : own->samples) in_files.emplace(s.name, s.labels);
  }
  for (const Sample& s : scrape->samples) {
    if (!s.name.starts_with("pelvane_")) continue;
    scraped.emplace(s.name, s.labels);
    EXPECT_TRUE(s.labels.contains("camera")) << s.name;
  }
  std::vector<std::pair<std::string, Labels>> only_in_files, only_scraped;
  std::ranges::set_difference(in_files, scraped, std::back_inserter(only_in_files));
  std::ranges::set_difference(scraped, in_files, std::back_inserter(only_scraped));
  EXPECT_THAT(only_in_files, ::testing::IsEmpty()) << "in the files, not in the scrape";
  EXPECT_THAT(only_scraped, ::testing::IsEmpty()) << "in the scrape, not in the files";

  for (const Camera& c : cameras) {
    SCOPED_TRACE(c.id);
    const Taken taken = TakenOf(c);
    EXPECT_EQ(c.expected.delivered, taken.incidents);
    EXPECT_EQ(static_cast<double>(taken.incidents),
              value("pelvane_incidents_delivered_total", With(c.id, {})));
    EXPECT_EQ(static_cast<double>(taken.bytes),
              value("pelvane_delivered_bytes_total", With(c.id, {})));
    for (const auto& [name, want] : Fixed(c.expected)) {
      EXPECT_EQ(static_cast<double>(want.second), value(name, With(c.id, want.first)))
          << name << ::testing::PrintToString(want.first);
    }
    const double heartbeat_failures = value("pelvane_heartbeat_failures_total", With(c.id, {}));
    if (c.failing_heartbeats) {
      EXPECT_GE(heartbeat_failures, 1);
    } else {
      EXPECT_EQ(0, heartbeat_failures);
    }

    // The histogram: cumulative buckets, each a count of deliveries, and a positive sum.
    double previous = 0;
    for (const Sample& s : scrape->samples) {
      if (s.name != "pelvane_delivery_duration_seconds_bucket" || s.labels.at("camera") != c.id) {
        continue;
      }
      EXPECT_GE(s.value, previous) << "le=" << s.labels.at("le");
      previous = s.value;
    }
    EXPECT_GT(value("pelvane_delivery_duration_seconds_sum", With(c.id, {})), 0);

    // The times: in the test's run, the cursor's the last detection's, the mute's its end.
    const double began = Seconds(began_ms) - 1, now = Seconds(scraped_ms) + 1;
    for (const char* name :
         {"pelvane_last_delivery_timestamp_seconds",
          "pelvane_last_successful_poll_timestamp_seconds", "pelvane_start_time_seconds"}) {
      EXPECT_THAT(value(name, With(c.id, {})),
                  ::testing::AllOf(::testing::Ge(began), ::testing::Le(now)))
          << name;
    }
    EXPECT_EQ(Seconds(last_detection_ms[c.id]),
              value("pelvane_cursor_detection_timestamp_seconds", With(c.id, {})));
    const double muted_until = value("pelvane_muted_until_timestamp_seconds", With(c.id, {}));
    if (c.after_mute) {
      EXPECT_THAT(muted_until, ::testing::AllOf(::testing::Gt(now),
                                                ::testing::Le(Seconds(*muted_until_ms) + 1)));
    } else {
      EXPECT_EQ(0, muted_until);
    }
    const auto build = std::find_if(scrape->samples.begin(), scrape->samples.end(), [&](auto& s) {
      return s.name == "pelvane_build_info" && s.labels.at("camera") == c.id;
    });
    ASSERT_NE(build, scrape->samples.end());
    EXPECT_EQ(1, build->value);
    EXPECT_THAT(build->labels, ::testing::Contains(::testing::Pair(
                                   "version", ::testing::Not(::testing::IsEmpty()))));
  }

  for (std::size_t i = 0; i < pelvanes.size(); ++i) {
    pelvanes[i]->Signal(SIGTERM);
    EXPECT_EQ(0, pelvanes[i]->Wait()) << pelvanes[i]->Stderr();
    // Writing the file never failed.
    EXPECT_THAT(pelvanes[i]->Stderr(), ::testing::Not(::testing::HasSubstr("msg=metrics")));
  }
}

// The parser holds a text to the rules node_exporter's parser enforces, so that a file it reads is
// one node_exporter reads.
TEST(ExpositionTest, RefusesWhatAScraperRefuses) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // empty: parses
  };
  const Case cases[] = {
      {"escapes",
       "# HELP a_total A \\\\ and a\\nline.\n# TYPE a_total counter\n"
       "a_total{x=\"q\\\"\\\\\\n\",y=\"\",} 1.5e3\n",
       ""},
      {"histogram", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 0.5\nh_count 2\n", ""},
      {"timestamp", "a 1 1700000000000\n", ""},
      {"no newline at the end", "a 1", "no newline"},
      {"second HELP", "# HELP a x\n# HELP a y\na 1\n", "a second HELP"},
      {"TYPE after samples", "a 1\n# TYPE a gauge\n", "TYPE after"},
      {"family apart", "a 1\nb 1\na{x=\"1\"} 1\n", "not together"},
      {"series twice", "a{x=\"1\"} 1\na{x=\"1\"} 2\n", "a series twice"},
      {"bad escape", "a{x=\"\\t\"} 1\n", "bad label value"},
      {"unquoted", "a{x=1} 1\n", "not quoted"},
      {"bad value", "a 1x\n", "bad value"},
      {"unknown type", "# TYPE a countr\n", "unknown type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::expected<Exposition, std::string> parsed = Parse(c.text);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(parsed) << parsed.error();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_THAT(parsed.error(), ::testing::HasSubstr(c.error));
    }
  }
  const Exposition e = *Parse(cases[0].text);
  EXPECT_EQ("A \\ and a\nline.", e.families.at("a_total").help);
  EXPECT_EQ((Labels{{"x", "q\"\\\n"}, {"y", ""}}), e.samples.at(0).labels);
  EXPECT_EQ(1500, e.samples.at(0).value);
  EXPECT_TRUE(Parse(cases[2].text)->samples.at(0).timestamped);
  EXPECT_EQ("h", Parse(cases[1].text)->FamilyOf("h_bucket"));
}

}  // namespace
}  // namespace interop
