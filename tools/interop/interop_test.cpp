// Delivers incidents from the built pelvane to multipart readers that this project did not write
// (werkzeug, busboy, HTTP::Entity::Parser, Django under gunicorn, Flask under uWSGI), with the body
// chunked (the default) and with its length declared (DELIVERY_BODY=length), and through nginx
// with a 1 MiB body limit in front of the webhook inbox. The same forms also go to each receiver
// from the platform's HTTP client alone, in both framings. Each receiver in this directory reports
// what its reader parsed, one JSON line per request; the tests compare that with the clips that
// the fake Zanth server served and the incident that each detection must give. A receiver that
// cannot start fails its test.
#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "interop_testing.hpp"
#include "platform/http.hpp"
#include "platform/multipart.hpp"
#include "platform/testing.hpp"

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
  std::string ContentLength;     // as the server passed it on; empty when there was none
  std::string TransferEncoding;  // likewise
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
                    json::Field("content_length", &Report::ContentLength),
                    json::Field("transfer_encoding", &Report::TransferEncoding),
                    json::Field("parts", &Report::Parts),
                    json::Field("metadata", &Report::Metadata),
                    json::Field("metadata_keys", &Report::MetadataKeys),
                    json::Field("error", &Report::Error)};
}

namespace {

using platform::testing::Eventually;
using service::testing::Pelvane;
using service::testing::Record;
using ::testing::HasSubstr;

std::string DescribeIncident(const router::Incident& incident) {
  return platform::json::Marshal(incident).value();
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

// A receiver of this directory and what its reader does with the form.
struct ReceiverCase {
  const char* name;
  std::vector<std::string> command;
  std::map<std::string, std::string> env;
  bool field_media_types;  // whether the reader keeps a field's Content-Type
  bool reports_framing;    // whether the receiver sees Content-Length and Transfer-Encoding as sent
  // Whether its application gets a chunked form whole; where not, it gets an empty one and needs
  // DELIVERY_BODY=length, as the receiver tables in README.md and docs/receivers.md say.
  bool reads_chunked;
  const char* installed_by;
};

const ReceiverCase kReceivers[] = {
    {.name = "werkzeug",
     .command = {"/usr/bin/python3", Here("werkzeug_receiver.py")},
     .env = {},
     .field_media_types = false,
     .reports_framing = true,
     .reads_chunked = true,
     .installed_by = "Debian's python3-werkzeug"},
    {.name = "busboy",
     .command = {"node", Here("node/busboy_receiver.js")},
     .env = {},
     .field_media_types = true,
     .reports_framing = true,
     .reads_chunked = true,
     .installed_by = "nodejs and npm ci in tools/interop/node"},
    // HTTP::Daemon takes the chunks off and declares the length before the receiver sees them.
    {.name = "HTTP_Entity_Parser",
     .command = {"perl", Here("entity_parser_receiver.pl")},
     .env = {},
     .field_media_types = false,
     .reports_framing = false,
     .reads_chunked = true,
     .installed_by = "libhttp-entity-parser-perl and libhttp-daemon-perl"},
    {.name = "Django_gunicorn",
     .command = {"gunicorn", "--config", "python:django_receiver", "django_receiver:application"},
     .env = {{"PYTHONPATH", INTEROP_DIR}},
     .field_media_types = false,
     .reports_framing = true,
     .reads_chunked = false,
     .installed_by = "Debian's gunicorn and python3-django"},
    {.name = "Flask_uWSGI_http_socket",
     .command = {"uwsgi", "--plugin", "python3", "--http-socket", "127.0.0.1:0", "--wsgi-file",
                 Here("flask_receiver.py"), "--need-app", "--die-on-term", "--disable-logging"},
     .env = {},
     .field_media_types = false,
     .reports_framing = true,
     .reads_chunked = false,
     .installed_by = "Debian's uwsgi, uwsgi-plugin-python3 and python3-flask"},
    // uWSGI's own HTTP router in front of the worker.
    {.name = "Flask_uWSGI_http",
     .command = {"uwsgi", "--plugin", "python3,http", "--http", "127.0.0.1:0", "--wsgi-file",
                 Here("flask_receiver.py"), "--need-app", "--die-on-term", "--disable-logging"},
     .env = {},
     .field_media_types = false,
     .reports_framing = true,
     .reads_chunked = false,
     .installed_by = "Debian's uwsgi, uwsgi-plugin-python3 and python3-flask"},
};

// How pelvane frames the form: chunked (the default, DELIVERY_BODY unset) or with its length
// declared (DELIVERY_BODY=length).
enum class Body { kChunked, kLength };

struct DeliveryCase {
  ReceiverCase receiver;
  Body body;
};

std::string CaseName(const ::testing::TestParamInfo<DeliveryCase>& info) {
  return std::string(info.param.receiver.name) +
         (info.param.body == Body::kChunked ? "_chunked" : "_length");
}

void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.receiver.name; }

// The cases where the receiver's application must get every form whole, and those where it gets
// a chunked form empty.
std::vector<DeliveryCase> Cases(bool whole) {
  std::vector<DeliveryCase> out;
  for (const ReceiverCase& r : kReceivers) {
    if (whole) out.push_back({r, Body::kLength});
    if (r.reads_chunked == whole) out.push_back({r, Body::kChunked});
  }
  return out;
}

class ReceiverTest : public InteropTest, public ::testing::WithParamInterface<DeliveryCase> {
 protected:
  std::unique_ptr<Child> StartReceiver(int& port) {
    const ReceiverCase& c = GetParam().receiver;
    return InteropTest::StartReceiver(c.name, c.command, c.env, c.installed_by, port);
  }

  std::map<std::string, std::string> Env(int port) {
    std::map<std::string, std::string> extra;
    if (GetParam().body == Body::kLength) extra["DELIVERY_BODY"] = "length";
    return InteropTest::Env("http://127.0.0.1:" + std::to_string(port) + "/hook", extra);
  }

  // Checks that the request was framed as the case asks, where the receiver can tell.
  void ExpectFraming(const Report& r) {
    if (!GetParam().receiver.reports_framing) return;
    if (GetParam().body == Body::kLength) {
      EXPECT_EQ("", r.TransferEncoding) << "sent chunked although DELIVERY_BODY=length";
      EXPECT_THAT(r.ContentLength, ::testing::MatchesRegex("[1-9][0-9]*"));
    } else {
      EXPECT_EQ("chunked", r.TransferEncoding);
      EXPECT_EQ("", r.ContentLength);
    }
  }
};

// Checks that `r` reports the incident of `d` whole: the parts `clip` (its file name, media type,
// length and SHA-256) and `metadata` (the incident, with no key more or less).
void ExpectIntact(const Report& r, const Delivered& d, bool field_media_types) {
  static const std::vector<std::string> kExpectedKeys = [] {
    std::vector<std::string> keys = {"plugin_id",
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
    std::sort(keys.begin(), keys.end());
    return keys;
  }();
  ASSERT_EQ("", r.Error);
  EXPECT_EQ("POST /hook", r.Method + " " + r.Path);
  EXPECT_THAT(r.ContentType, ::testing::MatchesRegex("multipart/form-data; boundary=[0-9a-f]{60}"));
  EXPECT_EQ(router::pluginID, r.PluginID);

  std::vector<std::string> parts;
  for (const ReportedPart& p : r.Parts) parts.push_back(DescribePart(p));
  std::sort(parts.begin(), parts.end());
  const ReportedPart clip = {.Name = "clip",
                             .Filename = "cam1-detection-" + d.detection.ID + ".mp4",
                             .ContentType = "video/mp4",
                             .Size = static_cast<std::int64_t>(d.clip.size()),
                             .SHA256 = platform::Sha256Hex(d.clip)};
  ASSERT_EQ(2u, parts.size()) << ::testing::PrintToString(parts);
  EXPECT_EQ(DescribePart(clip), parts[0]);
  EXPECT_THAT(parts[1],
              ::testing::StartsWith(std::string("metadata filename= type=") +
                                    (field_media_types ? "application/json" : "") + " size="));

  EXPECT_EQ(DescribeIncident(IncidentOf(d.detection)), DescribeIncident(r.Metadata));
  std::vector<std::string> keys = r.MetadataKeys;
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(kExpectedKeys, keys);
}

// Checks that `r` reports a request that the application got as an empty form.
void ExpectEmpty(const Report& r, const ReceiverCase& c) {
  EXPECT_TRUE(r.Parts.empty() && r.Error.find("no metadata part") != std::string::npos)
      << c.name << " now hands its application a chunked form with parts (error: " << r.Error
      << "): it no longer needs DELIVERY_BODY=length. Mark it reads_chunked in kReceivers and "
         "update the receiver tables in tools/interop/README.md and docs/receivers.md.";
}

TEST_P(ReceiverTest, ReadsEveryIncidentIntact) {
  const DeliveryCase& c = GetParam();
  int port = 0;
  std::unique_ptr<Child> receiver = StartReceiver(port);
  const std::vector<Delivered> incidents = ThreeIncidents(101);
  DeliverAll(*receiver, incidents, Env(port));
  if (HasFatalFailure()) return;

  const std::map<std::string, Report> reports = Reports(*receiver);
  for (const Delivered& d : incidents) {
    SCOPED_TRACE(d.name);
    const auto it = reports.find(IncidentOf(d.detection).DeliveryID);
    ASSERT_NE(it, reports.end()) << "no report of " << IncidentOf(d.detection).DeliveryID;
    ExpectFraming(it->second);
    ExpectIntact(it->second, d, c.receiver.field_media_types);
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, ReceiverTest, ::testing::ValuesIn(Cases(/*whole=*/true)),
                         CaseName);

// Receivers that pass a chunked form to their application as an empty one: the request arrives,
// framed as sent, and the application finds no part. When one of them starts reading chunked
// forms, this fails: it no longer needs DELIVERY_BODY=length.
using EmptyChunkedFormTest = ReceiverTest;

TEST_P(EmptyChunkedFormTest, ApplicationGetsNoPart) {
  int port = 0;
  std::unique_ptr<Child> receiver = StartReceiver(port);
  const router::Detection d = MakeDetection("301", 10);
  zanth_.Add(d, SmallClip());

  Pelvane pelvane(Env(port));
  // The receiver answers 400 to a form without metadata, so pelvane tries again: the first
  // report is the one to read.
  const bool reported =
      Eventually([&] { return receiver->Lines().size() > 1 || pelvane.Exited(); }) &&
      receiver->Lines().size() > 1;
  if (!pelvane.Exited()) pelvane.Signal(SIGTERM);
  ASSERT_EQ(0, pelvane.Wait()) << pelvane.Stderr();
  ASSERT_TRUE(reported) << "pelvane:\n" << pelvane.Stderr() << "\n" << receiver->Describe();

  const std::map<std::string, Report> reports = Reports(*receiver);
  const auto it = reports.find(IncidentOf(d).DeliveryID);
  ASSERT_NE(it, reports.end()) << ::testing::PrintToString(receiver->Lines());
  ExpectFraming(it->second);
  ExpectEmpty(it->second, GetParam().receiver);
}

INSTANTIATE_TEST_SUITE_P(Readers, EmptyChunkedFormTest, ::testing::ValuesIn(Cases(/*whole=*/false)),
                         CaseName);

// A request body that keeps its length to itself, so that the client sends it chunked.
class UnsizedBody final : public platform::BodySource {
 public:
  explicit UnsizedBody(std::string data) : data_(std::move(data)) {}

  platform::Result<Chunk> TryRead(std::span<char> out) override {
    if (offset_ == data_.size()) return Chunk{Chunk::Kind::kEnd, 0};
    const std::size_t n = data_.copy(out.data(), out.size(), offset_);
    offset_ += n;
    return Chunk{Chunk::Kind::kData, n};
  }
  void SetWaker(std::function<void()>) override {}
  void Abandon(const platform::Error&) override {}
  bool Rewind() override {
    offset_ = 0;
    return true;
  }

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

// The incident form of `d` as pelvane writes it, with the platform's multipart writer; sets
// `content_type`.
std::string IncidentForm(const Delivered& d, std::string& content_type) {
  platform::testing::StringWriter out;
  platform::Result<platform::MultipartWriter> form = platform::MultipartWriter::Create(out);
  if (!form) throw std::runtime_error(form.error().Message());
  content_type = form->FormDataContentType();
  const std::string filename = std::string(kCamera) + "-detection-" + d.detection.ID + ".mp4";
  const bool written =
      form->CreatePart(
              {{"Content-Disposition", platform::FormDataDisposition({{"name", "metadata"}})},
               {"Content-Type", "application/json"}})
          .has_value() &&
      form->Write(platform::json::Marshal(IncidentOf(d.detection)).value() + "\n").has_value() &&
      form->CreatePart({{"Content-Disposition",
                         platform::FormDataDisposition({{"filename", filename}, {"name", "clip"}})},
                        {"Content-Type", "video/mp4"}})
          .has_value() &&
      form->Write(d.clip).has_value() && form->Close().has_value();
  if (!written) throw std::runtime_error("cannot write the form");
  return out.text;
}

// The receiver tables without pelvane: the same forms posted by the platform's HTTP client (the
// one that pelvane sends with), chunked and with a declared length, must reach each receiver's
// application whole, or empty where the tables say so.
using PlatformClientTest = ReceiverTest;

TEST_P(PlatformClientTest, FormArrivesAsTheReceiverTableSays) {
  const DeliveryCase& c = GetParam();
  const bool whole = c.receiver.reads_chunked || c.body == Body::kLength;
  int port = 0;
  std::unique_ptr<Child> receiver = StartReceiver(port);
  const platform::http::Client client({.timeout = std::chrono::seconds(120)});
  const std::vector<Delivered> incidents = ThreeIncidents(601);
  for (const Delivered& d : incidents) {
    SCOPED_TRACE(d.name);
    std::string content_type;
    std::string form = IncidentForm(d, content_type);
    platform::http::Request request{.method = "POST",
                                    .url = "http://127.0.0.1:" + std::to_string(port) + "/hook",
                                    .body = c.body == Body::kLength
                                                ? platform::http::BytesBody(std::move(form))
                                                : std::make_shared<UnsizedBody>(std::move(form))};
    request.headers.Set("Content-Type", content_type);
    request.headers.Set("X-Zanth-Plugin-ID", std::string(router::pluginID));
    request.headers.Set("X-Zanth-Delivery-ID", IncidentOf(d.detection).DeliveryID);
    platform::Result<platform::http::Response> response =
        client.Send(platform::Background(), std::move(request));
    if (whole) {
      ASSERT_TRUE(response.has_value()) << response.error().Message() << "\n"
                                        << receiver->Describe();
      EXPECT_EQ(201, response->StatusCode());
    } else if (response.has_value()) {
      EXPECT_EQ(400, response->StatusCode());
    }
    // else: the server answered without reading the body and closed the connection; the reset
    // for the unread bytes may overtake its answer. The report tells what the application got.
  }
  // The receiver prints its report before it answers, but the line may still be on its way.
  Eventually([&] { return receiver->Lines().size() > incidents.size(); });

  const std::map<std::string, Report> reports = Reports(*receiver);
  for (const Delivered& d : incidents) {
    SCOPED_TRACE(d.name);
    const auto it = reports.find(IncidentOf(d.detection).DeliveryID);
    ASSERT_NE(it, reports.end()) << "no report of " << IncidentOf(d.detection).DeliveryID;
    ExpectFraming(it->second);
    if (whole) {
      ExpectIntact(it->second, d, c.receiver.field_media_types);
    } else {
      ExpectEmpty(it->second, c.receiver);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, PlatformClientTest, ::testing::ValuesIn([] {
                           std::vector<DeliveryCase> all = Cases(/*whole=*/true);
                           for (const DeliveryCase& c : Cases(/*whole=*/false)) all.push_back(c);
                           return all;
                         }()),
                         CaseName);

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
      const auto up = [&] {
        return child_->Exited() || platform::httptest::AcceptsOnLoopback(port_);
      };
      if (Eventually(up) && !child_->Exited()) return;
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
  EXPECT_EQ(platform::Sha256Hex(small_clip),
            platform::Sha256Hex(platform::testing::ReadFile(stored / "clip.mp4")));
  EXPECT_FALSE(fs::exists(dir_ / "inbox" / "cam1%3Aincident%3A202"));
}

}  // namespace
}  // namespace interop
