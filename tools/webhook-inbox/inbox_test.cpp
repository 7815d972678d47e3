/*
 * Tests the inbox at two levels. The pure pieces (directory names, the form reader, the metadata
 * reader, CRC-32, byte ranges) are called directly with tables of inputs. Everything else goes
 * through the InboxTest fixture, which binds a real Inbox on a temporary directory, serves it on a
 * thread, sends requests over loopback and then compares the answers, the lines given to the sinks
 * and the files on disk. The sinks run on server threads, so the fixture guards their lines with a
 * mutex. A server must be stopped, its thread joined and the object destroyed, in that order,
 * before another is started or the fixture goes away.
 */
#include "inbox.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "form_reader.hpp"
#include "incident_json.hpp"
#include "journal.hpp"
#include "page.hpp"
#include "platform/base64.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/multipart.hpp"
#include "platform/testing.hpp"
#include "platform/tls_testing.hpp"
#include "platform/webhook_signature.hpp"

namespace inbox {
namespace {

namespace fs = std::filesystem;
using platform::FormDataDisposition;
using platform::MultipartFields;
using platform::MultipartWriter;

using platform::testing::ReadFile;
using platform::testing::StringWriter;

// One part before framing: its headers in the order they are written, and its body as raw bytes,
// which may hold NUL or CRLF.
struct Part {
  MultipartFields headers;
  std::string body;
};

// The two halves belong together: content_type carries the boundary that body is framed with, so a
// body sent under another form's content type cannot be split.
struct Form {
  std::string content_type;
  std::string body;
};

// A form as pelvane's writer produces it.
Form MakeForm(const std::vector<Part>& parts) {
  StringWriter out;
  platform::Result<MultipartWriter> w = MultipartWriter::Create(out);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not compile
  // in a function that returns a Form.
  EXPECT_TRUE(w.has_value());
  for (const Part& p : parts) {
    EXPECT_TRUE(w->CreatePart(p.headers).has_value());
    EXPECT_TRUE(w->Write(p.body).has_value());
  }
  // Close writes the closing delimiter; without it the reader refuses the form as ending too
  // early.
  EXPECT_TRUE(w->Close().has_value());
  return {w->FormDataContentType(), out.text};
}

// Takes the JSON by value and moves it in, so the bytes reach the form unchanged, the trailing
// newline of kIncident included.
Part Metadata(std::string json) {
  return {{{"Content-Disposition", FormDataDisposition({{"name", "metadata"}})},
           {"Content-Type", "application/json"}},
          std::move(json)};
}

// The filename is the same whatever incident the clip is sent with, and stands before the name;
// the form reader test expects exactly that order. An empty argument still makes a complete part,
// which is how the empty clip cases are built.
Part Clip(std::string bytes) {
  return {{{"Content-Disposition",
            FormDataDisposition({{"filename", "front-door-detection-42.mp4"}, {"name", "clip"}})},
           {"Content-Type", "video/mp4"}},
          std::move(bytes)};
}

// Tests compare the stored metadata.json with this text byte for byte, so the escaped "<" in the
// label and the final newline matter: an inbox that parsed the JSON and wrote it out anew would
// fail. The delivery id is built from the camera and the detection id, and the clip window from 1
// to 2 is not empty, as the metadata check demands.
const std::string kIncident =
    "{\"plugin_id\":\"pelvane\",\"camera_id\":\"front-door\","
    "\"delivery_id\":\"front-door:incident:42\",\"detection\":{\"id\":\"42\",\"label\":"
    "\"a\\u003cb\"},\"clip\":{\"stream\":\"main\",\"from_ms\":1,\"to_ms\":2}}\n";

// Only a leading dot is escaped, which is enough: ".." becomes "%2E." and is an ordinary name,
// while the later dots of "../../etc" do no harm once each slash is %2F. The percent sign is
// escaped as well, or the ids ":" and "%3A" would share a directory.
TEST(SafeDirNameTest, NeverLeavesItsParent) {
  const struct {
    const char* id;
    std::optional<std::string> want;
  } cases[] = {
      {"front-door:incident:42", "front-door%3Aincident%3A42"},
      {"a.b_c-D9", "a.b_c-D9"},
      {".", "%2E"},
      {"..", "%2E."},
      {"../../etc", "%2E.%2F..%2Fetc"},
      {"a/b\\c", "a%2Fb%5Cc"},
      {"caf\xC3\xA9 %", "caf%C3%A9%20%25"},
      {"", std::nullopt},
      {"\x01", "%01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.want, SafeDirName(c.id));
  }
  EXPECT_EQ(std::nullopt, SafeDirName(std::string(86, ':')));  // 258 bytes escaped
  // 85 colons give 85 * 3 = 255 bytes, exactly the longest name allowed.
  EXPECT_TRUE(SafeDirName(std::string(85, ':')).has_value());
}

// Flattens the reader's callbacks into one string per part, "begin name=value ...|body|end", so a
// missing EndPart, a lost header or misplaced data shows in a single comparison. PartData and
// EndPart append to the last part and so need a BeginPart before them.
class RecordingHandler : public PartHandler {
 public:
  platform::Status BeginPart(const Fields& headers) override {
    std::string line = "begin";
    for (const auto& [name, value] : headers) line += " " + name + "=" + value;
    parts.push_back(line + "|");
    return {};
  }
  platform::Status PartData(std::string_view data) override {
    // Appending makes the result independent of how many calls the reader splits a body into,
    // which lets one expected text serve for every piece size.
    parts.back().append(data);
    return {};
  }
  platform::Status EndPart() override {
    parts.back().append("|end");
    return {};
  }
  std::vector<std::string> parts;
};

// Feeds the same form in pieces of 1 byte, then 2, up to the whole body at once. Delimiters,
// header lines and the CRLF before a delimiter are thereby cut at many different places, and the
// parts must come out the same each time.
TEST(FormReaderTest, ReadsTheWritersFormInPiecesOfAnySize) {
  // The clip begins as a delimiter does, with CRLF and two dashes, and then goes on differently,
  // so the reader has to hand back bytes that it held as a possible delimiter. The length 9 is
  // given because the text contains a NUL, at which a plain C string would end.
  const Form form = MakeForm({Metadata(kIncident), Clip(std::string("\r\n--\r\n-\0x", 9))});
  // Takes all that follows the first "=", which relies on the boundary being the only parameter
  // and not being quoted.
  const std::string boundary = form.content_type.substr(form.content_type.find('=') + 1);
  for (std::size_t piece = 1; piece <= form.body.size(); ++piece) {
    SCOPED_TRACE(piece);
    RecordingHandler got;
    FormReader reader(boundary, got);
    for (std::size_t at = 0; at < form.body.size(); at += piece) {
      // substr shortens the last piece by itself: a 10-byte body in pieces of 4 is fed as 4, 4 and
      // 2 bytes.
      ASSERT_TRUE(reader.Feed(std::string_view(form.body).substr(at, piece)).has_value());
    }
    ASSERT_TRUE(reader.Finish().has_value());
    ASSERT_EQ(2u, got.parts.size());
    // The header names are expected in lower case although the writer was given
    // "Content-Disposition": the reader normalises the names and leaves the values as they are.
    EXPECT_EQ(
        "begin content-disposition=form-data; name=metadata "
        "content-type=application/json|" +
            kIncident + "|end",
        got.parts[0]);
    EXPECT_EQ(
        "begin content-disposition=form-data; filename=front-door-detection-42.mp4; "
        "name=clip content-type=video/mp4|" +
            std::string("\r\n--\r\n-\0x", 9) + "|end",
        got.parts[1]);
  }
}

// Pins down that the reader is stricter than multipart parsers usually are: text before the first
// delimiter, bytes after the closing one and a closing delimiter without its CRLF are all refused,
// each with its own message.
TEST(FormReaderTest, RefusesFramingThatTheWriterNeverProduces) {
  const struct {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"preamble", "hello\r\n--B\r\n\r\nx\r\n--B--\r\n",
       "form must begin with its first delimiter"},
      {"no closing delimiter", "--B\r\n\r\nx\r\n--B\r\n\r\ny",
       "form ends before its closing delimiter"},
      {"epilogue", "--B\r\n\r\nx\r\n--B--\r\nbye", "form has bytes after its closing delimiter"},
      {"closing delimiter without CRLF", "--B\r\n\r\nx\r\n--B--",
       "form ends before its closing delimiter"},
      {"delimiter followed by junk", "--B\r\n\r\nx\r\n--Bx\r\n",
       "delimiter must be followed by CRLF or \"--\" CRLF"},
      {"header line without colon", "--B\r\nContent-Type application/json\r\n\r\n",
       "part header line lacks a name and \":\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandler got;
    FormReader reader("B", got);
    platform::Status s = reader.Feed(c.body);
    // A form that merely stops too early is not wrong until the input ends, so those cases fail
    // here and not in Feed. Finish is called only after a good Feed, so that the first error is
    // the one compared.
    if (s) s = reader.Finish();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(c.error, s.error().Message());
  }
}

// A round trip through the writer's disposition and the reader's parser. The values cover what
// needs quoting or encoding: a space, a quote with a backslash, non-ASCII bytes with the
// characters *, ' and %, control characters, and an empty value. Whatever form the writer picks,
// the parameter must come back under the plain name "filename" and in its original place.
TEST(FormReaderTest, DispositionReadsBackEveryFormTheWriterUses) {
  for (const std::string value :
       {"front-door-detection-42.mp4", "a b", "a\"b\\c", "caf\xC3\xA9 *'%", "\x01\t", ""}) {
    SCOPED_TRACE(value);
    const std::string header = FormDataDisposition({{"filename", value}, {"name", "clip"}});
    platform::Result<Disposition> d = ParseDisposition(header);
    ASSERT_TRUE(d.has_value()) << header << ": " << d.error().Message();
    EXPECT_EQ("form-data", d->type);
    EXPECT_EQ((Fields{{"filename", value}, {"name", "clip"}}), d->params);
  }
}

TEST(IncidentJsonTest, ReadsTheKeysAndRefusesWhatIsNotAnIncident) {
  // The unknown key "zone" holds a number, a negative exponent, a boolean, null and an object, to
  // show that values nobody asked for are skipped whatever their type.
  platform::Result<IncidentKeys> keys = ReadIncidentKeys(
      " {\"zone\":[1,-2.5e3,true,null,{}],\"plugin_id\":\"pelvane\",\"camera_id\":\"c\","
      "\"delivery_id\":\"c:incident:\\u003c\\ud83d\\ude00\",\"detection\":{\"id\":"
      "\"\\u003c\\ud83d\\ude00\"},\"clip\":{\"from_ms\":1,\"to_ms\":2}}\n");
  ASSERT_TRUE(keys.has_value()) << keys.error().Message();
  EXPECT_EQ("pelvane", keys->plugin_id);
  EXPECT_EQ("c", keys->camera_id);
  EXPECT_EQ("c:incident:<\xF0\x9F\x98\x80", keys->delivery_id);

  // pelvane --send-test's test incident.
  keys = ReadIncidentKeys(
      R"({"plugin_id":"p","camera_id":"c","delivery_id":"c:test:1767323045678",)"
      R"("detection":{"id":"1767323045678"},"clip":{"from_ms":1,"to_ms":2}})");
  ASSERT_TRUE(keys.has_value()) << keys.error().Message();
  EXPECT_EQ("c:test:1767323045678", keys->delivery_id);

  // The three top-level ids without the braces, so that each bad case can add its own detection
  // and clip. The id names detection 7; a case with detection id 8 therefore fails on the
  // mismatch.
  const std::string ids =
      "\"plugin_id\":\"p\",\"camera_id\":\"c\",\"delivery_id\":\"c:incident:7\"";
  // The cases go from broken JSON through wrong types and missing keys to values that do not fit
  // together. "c:other:7" names the right camera and detection but is refused, since the middle
  // word must be one the reader knows, as "incident" and "test" are above. A missing clip object
  // counts as an empty window.
  const struct {
    std::string json;
    const char* error;  // the start of the message
  } bad[] = {
      {"[]", "metadata: "},
      {"{} {}", "metadata: "},
      {"{\"a\":tru}", "metadata: "},
      {"{\"plugin_id\":1}", "metadata: "},
      {"{" + ids + ",\"detection\":[]}", "metadata: "},
      {"{\"camera_id\":\"c\"}", "metadata lacks plugin_id"},
      {"{" + ids + ",\"clip\":{\"to_ms\":2}}", "metadata lacks detection.id"},
      {"{" + ids + ",\"detection\":{\"id\":\"8\"},\"clip\":{\"to_ms\":2}}",
       "metadata delivery_id does not name its camera and detection"},
      {R"({"plugin_id":"p","camera_id":"c","delivery_id":"c:other:7","detection":{"id":"7"}})",
       "metadata delivery_id does not name its camera and detection"},
      {"{" + ids + ",\"detection\":{\"id\":\"7\"}}", "metadata clip window is empty"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.json);
    keys = ReadIncidentKeys(c.json);
    ASSERT_FALSE(keys.has_value());
    // rfind with position 0 can only match at the very start, so this is a prefix test. For syntax
    // errors the rest of the message is the parser's own wording, which the test leaves open.
    EXPECT_EQ(0u, keys.error().Message().rfind(c.error, 0)) << keys.error().Message();
  }
}

// Holds at most one running inbox. A test may replace it, but only after the three steps of
// TearDown, because Start overwrites server_ and serving_; dir_ stays the same, so the next inbox
// finds what the last one stored.
class InboxTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Stop makes Serve return; assigning an empty jthread then joins the old thread, which would
    // wait forever without the Stop; only after that may the object go that the thread was using.
    // The null check covers a test that was skipped or failed before Start made a server.
    if (server_) server_->Stop();
    serving_ = {};
    server_.reset();
  }

  // Puts the inbox under the test's own directory whatever options.dir says. A failed assertion in
  // here leaves Start only, not the test that called it.
  void Start(Options options) {
    options.dir = dir_ / "inbox";
    server_ = std::make_unique<Inbox>(
        options,
        [this](std::string_view line) {
          // The sinks run on the inbox's threads while the test's thread reads the vectors, hence
          // the lock. The line is only a view, so emplace_back copies it into a string of its own.
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          log_.emplace_back(line);
        });
    // Bind finishes before the thread starts, so port_ is known and the socket is bound when the
    // first request goes out; no test has to wait for Serve to get going.
    platform::Result<int> port = server_->Bind();
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    port_ = *port;
    serving_ = std::jthread([this] { EXPECT_TRUE(server_->Serve().has_value()); });
  }

  // Posts `form` with the delivery headers; the body goes out chunked, in small pieces, as a
  // streaming sender sends it.
  httplib::Result Post(const Form& form, const std::string& delivery_id,
                       httplib::Headers extra = {}) {
    httplib::Client client("127.0.0.1", port_);
    // The plugin id is fixed to match the metadata the tests build, while the delivery id is the
    // caller's choice, so that a test can make the header disagree with the JSON. Headers is a
    // multimap: a name already in extra would be sent twice, not replaced.
    extra.emplace("X-Zanth-Plugin-ID", "pelvane");
    extra.emplace("X-Zanth-Delivery-ID", delivery_id);
    const std::string body = form.body;
    // With a content provider and no length, httplib sends the body with chunked transfer
    // encoding, so the inbox has no Content-Length to go by.
    return client.Post(
        "/hook", extra,
        [body](std::size_t offset, httplib::DataSink& sink) {
          // offset counts the bytes sent so far. A body of 2500 bytes goes out as 1000, 1000 and
          // 500; the call after that finds offset at the end and ends the body with done().
          // Without done() the client would keep asking for more.
          if (offset < body.size()) {
            sink.write(body.data() + offset, std::min<std::size_t>(1000, body.size() - offset));
          } else {
            sink.done();
          }
          // True means carry on; false would cancel the request.
          return true;
        },
        form.content_type);
  }

  std::vector<std::string> Lines() {
    // Returns a copy made under the lock. Tests read it straight after an answer and without
    // waiting, so they depend on the inbox reporting an incident before its answer goes out.
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The lines of refused requests.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // What the inbox directory holds, hidden entries included, and what the directory of requests
  // in progress holds, which must be nothing once they ended.
  std::vector<std::string> Entries(std::string_view sub = "") {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "inbox" / sub)) {
      const std::string name = e.path().filename().string();
      // Checks on the way that the working directory has been emptied, then leaves it out of the
      // result. Only the top level and only this exact name are treated so: the inner call has a
      // sub and cannot recurse again, and a name like ".incoming-x" would be listed.
      if (sub.empty() && name == ".incoming") {
        EXPECT_EQ(std::vector<std::string>{}, Entries(".incoming")) << "left of requests";
        continue;
      }
      names.push_back(name);
    }
    // A directory iterator promises no order, and callers compare the whole vector.
    std::ranges::sort(names);
    return names;
  }

  // The page's list of stored incidents.
  std::string StoredJson() {
    httplib::Client client("127.0.0.1", port_);
    httplib::Result res = client.Get("/stored.json");
    // On a failed request the reason takes the place of the JSON. ReadList then fails to parse it
    // and prints it, so the cause shows in the test's output.
    return res ? res->body : "no answer: " + httplib::to_string(res.error());
  }

  // dir_ refers into temp_, so temp_ has to be declared before it. Being first, it is also
  // destroyed last, after the server that writes into the directory.
  const platform::testing::TempDir temp_{"inbox-test"};
  const fs::path& dir_ = temp_.Path();
  int port_ = 0;
  std::unique_ptr<Inbox> server_;
  std::jthread serving_;
  // The mutex and the vectors are declared after server_ and serving_ and so are destroyed before
  // them. The sinks use them from server threads, which is why TearDown has to end the server
  // rather than leave it to the destructors.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> log_;
};

TEST_F(InboxTest, StoresAGoodIncidentAndCountsRepeats) {
  Start({});
  std::string clip(300'000, '\0');
  // The pattern repeats every 251 bytes, a prime that divides neither the 1000-byte pieces of Post
  // nor a power-of-two buffer, so a piece that is lost, doubled or swapped changes the content.
  // For example byte 9 is 279 % 251 = 28.
  for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>(i * 31 % 251);
  const Form form = MakeForm({Metadata(kIncident), Clip(clip)});

  httplib::Result first = Post(form, "front-door:incident:42");
  ASSERT_TRUE(first) << httplib::to_string(first.error());
  EXPECT_EQ(201, first->status);
  EXPECT_EQ("{\"delivery_id\":\"front-door:incident:42\",\"repeat\":0}\n", first->body);
  httplib::Result second = Post(form, "front-door:incident:42");
  ASSERT_TRUE(second);
  EXPECT_EQ(201, second->status);

  const fs::path stored = dir_ / "inbox" / "front-door%3Aincident%3A42";
  EXPECT_EQ(kIncident, ReadFile(stored / "metadata.json"));
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 300,000-byte strings on a
  // failure.
  EXPECT_TRUE(clip == ReadFile(stored / "clip.mp4"));
  EXPECT_EQ((std::vector<std::string>{
                "delivery_id=front-door:incident:42 bytes=300000 repeat=0 status=201",
                "delivery_id=front-door:incident:42 bytes=300000 repeat=1 status=201"}),
            Lines());
  // The repeat went into the same directory and did not make a second one; the call also checks
  // that neither request left a working file.
  EXPECT_EQ(std::vector<std::string>{"front-door%3Aincident%3A42"}, Entries());
}

TEST_F(InboxTest, StoresAnIncidentSentOverHttps) {
  platform::tlstest::Certificates certs;
  // Skips before Start, so no server exists yet and TearDown has nothing to stop.
  if (!certs.Make(dir_)) GTEST_SKIP() << "the openssl command could not make test certificates";
  Options o;
  o.tls_cert = certs.trusted.cert;
  o.tls_key = certs.trusted.key;
  Start(o);
  const Form form = MakeForm({Metadata(kIncident), Clip("MP4 over TLS")});
  // Sends through the platform's own HTTP client instead of Post, which speaks plain HTTP only;
  // the content type and the delivery headers are therefore set by hand.
  platform::http::Request req{.method = "POST",
                              .url = "https://localhost:" + std::to_string(port_) + "/hook",
                              .body = platform::http::BytesBody(form.body)};
  req.headers.Set("Content-Type", form.content_type);
  req.headers.Set("X-Zanth-Plugin-ID", "pelvane");
  req.headers.Set("X-Zanth-Delivery-ID", "front-door:incident:42");
  // The client is given the test authority's certificate, so that the inbox's certificate verifies
  // instead of verification being turned off.
  const platform::http::Client client({.timeout = std::chrono::seconds(60), .ca_file = certs.ca});
  platform::Result<platform::http::Response> resp = client.Send(platform::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(201, resp->StatusCode());
  EXPECT_EQ("MP4 over TLS", ReadFile(dir_ / "inbox" / "front-door%3Aincident%3A42" / "clip.mp4"));
}

TEST_F(InboxTest, RefusesMalformedIncidentsAndStoresNothing) {
  Start({});
  const Form good = MakeForm({Metadata(kIncident), Clip("MP4")});
  Form plain = good;
  // The body stays a good form and only the type is wrong, so the refusal can come from nothing
  // but the header.
  plain.content_type = "application/octet-stream";
  Form truncated = good;
  // Cuts the final "--" and CRLF. What is left ends in the bare delimiter, which neither closes
  // the form nor starts a part.
  truncated.body.resize(truncated.body.size() - 4);

  // Each case breaks one thing only, and the whole reason is compared, so a form that is refused
  // for some other cause fails too. The lone metadata part has no "omitted" in its clip; with one
  // it would be accepted.
  const struct {
    const char* name;
    Form form;
    std::string delivery_id;
    const char* reason;
  } cases[] = {
      {"empty clip", MakeForm({Metadata(kIncident), Clip("")}), "front-door:incident:42",
       "part clip is empty"},
      {"parts swapped", MakeForm({Clip("MP4"), Metadata(kIncident)}), "front-door:incident:42",
       "part 1 must be named metadata"},
      {"one part", MakeForm({Metadata(kIncident)}), "front-door:incident:42",
       "form has 1 parts, not two"},
      {"header differs from JSON", good, "front-door:incident:43",
       "X-Zanth-Delivery-ID differs from delivery_id"},
      {"metadata without clip window",
       MakeForm({Metadata("{\"plugin_id\":\"pelvane\",\"camera_id\":\"front-door\",\"delivery_id\":"
                          "\"front-door:incident:42\",\"detection\":{\"id\":\"42\"}}"),
                 Clip("MP4")}),
       "front-door:incident:42", "metadata clip window is empty"},
      {"not a form", plain, "front-door:incident:42", "Content-Type is not multipart/form-data"},
      {"no closing delimiter", truncated, "front-door:incident:42",
       "form ends before its closing delimiter"},
  };
  // All cases run against one inbox, so the checks after the loop cover the leftovers of every
  // refusal together.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Result res = Post(c.form, c.delivery_id);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(400, res->status);
    EXPECT_EQ("{\"error\":\"" + std::string(c.reason) + "\"}\n", res->body);
  }
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(std::vector<std::string>{}, Entries()) << "temporary files must not stay behind";
}

TEST_F(InboxTest, StoresAPlainUploadToTheRawPathWhole) {
  Start({});
  httplib::Client client("127.0.0.1", port_);
  // The body ends in what would be a closing delimiter, to show that this path does no form
  // parsing. Its size is 7 + 2 + 5 + 2 = 16 bytes, the number in the report line.
  const std::string body = "no form\r\n--B--\r\n";
  httplib::Result put =
      client.Put("/raw", {{"X-Zanth-Delivery-ID", "curl:1"}}, body, "application/octet-stream");
  ASSERT_TRUE(put) << httplib::to_string(put.error());
  EXPECT_EQ(201, put->status);
  EXPECT_EQ(body, ReadFile(dir_ / "inbox" / "curl%3A1" / "clip.mp4"));
  EXPECT_EQ(std::vector<std::string>{"delivery_id=curl:1 bytes=16 repeat=0 status=201"}, Lines());

  // Without a delivery id there is no directory name to store under, so even this unchecked path
  // answers 400, and the earlier upload stays the only entry.
  httplib::Result anonymous = client.Post("/raw", body, "application/octet-stream");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(400, anonymous->status);
  EXPECT_EQ(std::vector<std::string>{"curl%3A1"}, Entries());
}

TEST_F(InboxTest, AnswersWithTheDeliveryIdEscapedAsJson) {
  Start({});
  httplib::Client client("127.0.0.1", port_);
  httplib::Result put =
      client.Put("/raw", {{"X-Zanth-Delivery-ID", R"(q"<\)"}}, "clip", "application/octet-stream");
  ASSERT_TRUE(put) << httplib::to_string(put.error());
  EXPECT_EQ(201, put->status);
  EXPECT_EQ(R"({"delivery_id":"q\"\u003c\\","repeat":0})"
            "\n",
            put->body);
}

// The single forced failure is used up by the first request although it carries the right token.
// The second has no token and gets 401, the third has it and gets the configured 204.
TEST_F(InboxTest, FailsFirstRequestsThenRequiresTheToken) {
  Options options;
  options.token = "s3cret";
  options.fail_first = 1;
  options.status = 204;
  Start(options);
  const Form form = MakeForm({Metadata(kIncident), Clip("MP4")});
  const httplib::Headers auth = {{"Authorization", "Bearer s3cret"}};

  httplib::Result failed = Post(form, "front-door:incident:42", auth);
  httplib::Result anonymous = Post(form, "front-door:incident:42");
  httplib::Result accepted = Post(form, "front-door:incident:42", auth);
  ASSERT_TRUE(failed && anonymous && accepted);
  EXPECT_EQ(500, failed->status);
  EXPECT_EQ(401, anonymous->status);
  EXPECT_EQ(204, accepted->status);
  // One line with repeat=0: neither the failed nor the unauthorised request was counted as a
  // delivery of this id.
  EXPECT_EQ(
      std::vector<std::string>{"delivery_id=front-door:incident:42 bytes=3 repeat=0 status=204"},
      Lines());
}

TEST(Crc32Test, MatchesZlib) {
  EXPECT_EQ(0u, Crc32(0, ""));
  // 0xCBF43926 is the standard check value of CRC-32 for the digits 1 to 9. The next line shows
  // that the checksum can be built up over pieces, as is needed for a clip that arrives in a
  // stream.
  EXPECT_EQ(0xCBF43926u, Crc32(0, "123456789"));
  EXPECT_EQ(Crc32(0, "123456789"), Crc32(Crc32(0, "1234"), "56789"));
}

TEST_F(InboxTest, ChaosInjectsEachKindOfFaultAsTheSeedDecidesAndJournalsEveryRequest) {
  // Seed 462 meets every kind of fault within 8 requests, with one short hang.
  constexpr int kRequests = 8;
  const Form form = MakeForm({Metadata(kIncident), Clip("MP4 bytes")});
  // Eight hex digits and the terminating NUL. The %08x keeps leading zeros, since the journal's
  // text is compared character by character.
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", Crc32(0, "MP4 bytes"));

  // Two inboxes with the same seed meet the same faults in the same order.
  std::vector<std::vector<JournalEntry>> journals;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Options options;
    // A rate of 1 faults every request, so that the 8 requests give 8 faults and no entry has an
    // empty fault.
    options.chaos = ChaosOptions{.seed = 462, .rate = 1};
    options.journal = dir_ / ("journal-" + std::to_string(run));
    // lines_ keeps growing over both runs, as the fixture is not reset between them, so each run
    // is judged by the difference.
    const std::size_t lines_before = Lines().size();
    Start(options);
    // The result is ignored on purpose: an early answer closes the connection while the body is
    // still being sent, and the client may see an error instead of a status. The journal tells
    // what the inbox decided.
    for (int i = 0; i < kRequests; ++i) Post(form, "front-door:incident:42");
    const std::array<std::int64_t, kFaultKindCount> counts = server_->FaultCounts();
    // The inbox is shut down before its journal is read, so that no request is still in progress,
    // and taken apart in TearDown's order because the next run starts a new one.
    server_->Stop();
    serving_ = {};
    server_.reset();

    std::vector<JournalEntry> entries;
    std::ifstream in(options.journal);
    for (std::string line; std::getline(in, line);) {
      ASSERT_TRUE(platform::json::Unmarshal(line, entries.emplace_back()).has_value()) << line;
    }
    ASSERT_EQ(static_cast<std::size_t>(kRequests), entries.size());
    std::array<std::int64_t, kFaultKindCount> journalled{};
    int stored = 0;
    for (const JournalEntry& e : entries) {
      SCOPED_TRACE(e.fault);
      EXPECT_EQ("front-door:incident:42", e.delivery_id);
      EXPECT_LE(e.begin_ms, e.end_ms);
      // A lost answer counts as stored although the client was told 500; that is the point of the
      // fault, since the sender will repeat a delivery that the receiver already has.
      EXPECT_EQ(e.fault == "hang" || e.fault == "lost_answer", e.stored) << e.reason;
      if (e.stored) {
        ++stored;
        EXPECT_EQ(9, e.bytes);
        EXPECT_EQ(crc, e.crc32);
      }
      if (e.fault == "status") {
        EXPECT_TRUE(e.status == 429 || (e.status >= 500 && e.status <= 504)) << e.status;
      } else {
        // A hang only delays, so it still ends in the normal 201; a lost answer is 500 and an
        // early answer 503.
        EXPECT_EQ(e.fault == "hang" ? 201 : e.fault == "lost_answer" ? 500 : 503, e.status);
      }
      for (std::size_t k = 0; k < kFaultKindCount; ++k) {
        // Turns the journal's name back into an index by trying each kind, which works because the
        // enum's values run from 0 to kFaultKindCount - 1 without a gap.
        if (e.fault == FaultKindName(static_cast<FaultKind>(k))) ++journalled[k];
      }
    }
    EXPECT_EQ(counts, journalled);
    for (std::size_t k = 0; k < kFaultKindCount; ++k) {
      EXPECT_GT(counts[k], 0) << FaultKindName(static_cast<FaultKind>(k));
    }
    // Each stored incident gives one report line, including those whose answer was then lost.
    EXPECT_EQ(static_cast<std::size_t>(stored), Lines().size() - lines_before);
    journals.push_back(std::move(entries));
  }
  ASSERT_EQ(journals[0].size(), journals[1].size());
  for (std::size_t i = 0; i < journals[0].size(); ++i) {
    // Only the fault and the status are compared between the runs; the times and hence the rest of
    // an entry may differ.
    EXPECT_EQ(journals[0][i].fault, journals[1][i].fault) << i;
    EXPECT_EQ(journals[0][i].status, journals[1][i].status) << i;
  }
}

// A part is given as offset and length, not as first and last byte: "bytes=2-5" is offset 2,
// length 5 - 2 + 1 = 4, and "bytes=-3" of 10 bytes is offset 10 - 3 = 7, length 3. An end past the
// file is cut to its size, and a number too large for 64 bits behaves like a very large one. A
// start at or past the end cannot be satisfied, so no range of an empty file can. The default
// answer {} means the whole file.
TEST(ParseRangeTest, AnswersOneRangeAndTheWholeFileForAnythingElse) {
  using K = RangeAnswer::Kind;
  const struct {
    const char* header;
    std::uint64_t size;
    RangeAnswer want;
  } cases[] = {
      {"", 10, {}},
      {"bytes=2-5", 10, {K::kPart, 2, 4}},
      {"bytes=0-", 10, {K::kPart, 0, 10}},
      {"bytes=9-9", 10, {K::kPart, 9, 1}},
      {"bytes=5-100", 10, {K::kPart, 5, 5}},
      {"bytes=0-99999999999999999999999", 10, {K::kPart, 0, 10}},
      {"bytes=-3", 10, {K::kPart, 7, 3}},
      {"bytes=-30", 10, {K::kPart, 0, 10}},
      {"bytes=10-", 10, {K::kUnsatisfiable}},
      {"bytes=10-20", 10, {K::kUnsatisfiable}},
      {"bytes=99999999999999999999999-", 10, {K::kUnsatisfiable}},
      {"bytes=-0", 10, {K::kUnsatisfiable}},
      {"bytes=0-", 0, {K::kUnsatisfiable}},
      {"bytes=-5", 0, {K::kUnsatisfiable}},
      // Ignored, so answered whole: several ranges, another unit, malformed ranges.
      {"bytes=0-1,4-5", 10, {}},
      {"items=0-1", 10, {}},
      {"bytes=5-2", 10, {}},
      {"bytes=-", 10, {}},
      {"bytes=1", 10, {}},
      {"bytes= 1-2", 10, {}},
      {"bytes=+1-2", 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " of " + std::to_string(c.size));
    EXPECT_EQ(c.want, ParseRange(c.header, c.size));
  }
}

// An incident's metadata as pelvane writes it.
std::string IncidentJson(const std::string& camera, const std::string& id, const std::string& label,
                         std::int64_t time_ms) {
  std::string json = "{\"plugin_id\":\"pelvane\",\"camera_id\":";
  platform::json::AppendString(json, camera);
  json += ",\"delivery_id\":";
  platform::json::AppendString(json, camera + ":incident:" + id);
  // The detection id goes in as it is, without escaping, so callers must pass plain characters;
  // the camera and the label are escaped.
  json += ",\"detection\":{\"id\":\"" + id + "\",\"time_ms\":" + std::to_string(time_ms) +
          ",\"label\":";
  platform::json::AppendString(json, label);
  // The clip is the last object, so the text ends in "}}" and a newline. Tests rely on this when
  // they insert "omitted" before the last "}}", which puts it inside the clip object.
  return json + ",\"confidence\":0.75},\"clip\":{\"stream\":\"main\",\"from_ms\":1,\"to_ms\":2}}\n";
}

TEST_F(InboxTest, PageAnswersGetAndHeadOnlyAndReachesNothingOutsideItsDirectory) {
  Options options;
  options.token = "s3cret";  // guards deliveries, not the page
  Start(options);
  ASSERT_EQ(201, Post(MakeForm({Metadata(kIncident), Clip("0123456789")}), "front-door:incident:42",
                      {{"Authorization", "Bearer s3cret"}})
                     ->status);
  const fs::path inbox = dir_ / "inbox";
  // Sets up the ways out of the directory: a link to a directory, a real directory whose clip.mp4
  // is a link, and a hidden directory with a clip in it. In each, a file of the expected name does
  // exist, so a 404 shows that the inbox refused it and not that it found nothing.
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "clip.mp4") << "secret";
  fs::create_directory_symlink(dir_ / "outside", inbox / "linked");
  fs::create_directories(inbox / "sneaky");
  fs::create_symlink(dir_ / "outside" / "clip.mp4", inbox / "sneaky" / "clip.mp4");
  fs::create_directories(inbox / ".incoming-x");
  std::ofstream(inbox / ".incoming-x" / "clip.mp4") << "half";

  // The directory name itself contains "%3A", so its percent sign is encoded again as %25.
  // Decoding the path once gives the name on disk; decoding it twice would give a colon and miss
  // it.
  const std::string clip = "/stored/front-door%253Aincident%253A42/clip.mp4";
  const struct {
    const char* method;
    std::string target;
    const char* range;
    int status;
    std::string body;  // "*": not compared
    const char* content_range;
  } cases[] = {
      {"GET", "/", "", 200, "*", ""},
      {"GET", clip, "", 200, "0123456789", ""},
      {"HEAD", clip, "", 200, "", ""},
      {"GET", clip, "bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"GET", clip, "bytes=-3", 206, "789", "bytes 7-9/10"},
      {"HEAD", clip, "bytes=2-", 206, "", "bytes 2-9/10"},
      {"GET", clip, "bytes=10-", 416, "", "bytes */10"},
      {"GET", clip, "bytes=0-1,4-5", 200, "0123456789", ""},
      {"GET", "/stored/front-door%253Aincident%253A42/metadata.json", "", 200, kIncident, ""},
      // Nothing but a stored file directly in an incident directory, never through a link.
      {"GET", "/stored/../../etc/passwd", "", 404, "not found\n", ""},
      {"GET", "/stored/..%2F..%2F..%2Fetc%2Fpasswd", "", 404, "not found\n", ""},
      {"GET", "/stored/..%2Finbox%2Ffront-door%253Aincident%253A42/clip.mp4", "", 404, "*", ""},
      {"GET", "/stored/%2E%2E/outside/clip.mp4", "", 404, "*", ""},
      {"GET", "/stored/linked/clip.mp4", "", 404, "*", ""},
      {"GET", "/stored/sneaky/clip.mp4", "", 404, "*", ""},
      {"GET", "/stored/.incoming-x/clip.mp4", "", 404, "*", ""},
      {"GET", "/stored/front-door%253Aincident%253A42/", "", 404, "*", ""},
      {"GET", "/stored/front-door%253Aincident%253A42/clip.mp4%00", "", 404, "*", ""},
      {"GET", "/stored/front-door%253Aincident%253A42/../../outside/clip.mp4", "", 404, "*", ""},
      // Other methods are refused on the page's paths, whatever they carry.
      {"POST", "/", "", 405, "only GET and HEAD\n", ""},
      {"PUT", clip, "", 405, "*", ""},
      {"DELETE", clip, "", 405, "*", ""},
      {"PATCH", "/stored.json", "", 405, "*", ""},
      {"OPTIONS", "/", "", 405, "*", ""},
  };
  httplib::Client client("127.0.0.1", port_);
  // Sends the targets exactly as the table writes them. With the client's own encoding on, "%2F"
  // and "%2E" could reach the inbox in another form and the cases would test something else.
  client.set_url_encode(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.range);
    httplib::Request req;
    req.method = c.method;
    req.path = c.target;
    if (*c.range != '\0') req.headers.emplace("Range", c.range);
    if (req.method == "POST" || req.method == "PUT") req.body = "payload";
    httplib::Result res = client.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(c.status, res->status);
    if (c.body != "*") {
      EXPECT_EQ(c.body, res->body);
    }
    // A header that is absent reads as an empty string, so an empty expectation here and for Allow
    // also checks that the header was not sent.
    EXPECT_EQ(c.content_range, res->get_header_value("Content-Range"));
    EXPECT_EQ(c.status == 405 ? "GET, HEAD" : "", res->get_header_value("Allow"));
    // Covers 200, 206 and 416 alike: the header is expected on an unsatisfiable range too.
    if (c.target.starts_with("/stored/") && c.status != 404 && c.status != 405) {
      EXPECT_EQ("bytes", res->get_header_value("Accept-Ranges"));
    }
    // The policy is expected on 404 answers as well as on the page and the files.
    if (c.status != 405) {
      EXPECT_TRUE(
          res->get_header_value("Content-Security-Policy").starts_with("default-src 'self'; "));
    }
  }
  EXPECT_EQ(1u, Lines().size()) << "a refused method stores nothing";
}

// A row of the page's list, as far as the test reads it.
struct Listed {
  // The name of the directory, such as "cam%3Aincident%3A1", and not the delivery id, which the
  // next field holds unescaped.
  std::string id;
  std::string delivery_id;
  std::string label;
  // False for a plain upload, which has no metadata to describe it.
  bool described = false;
  // -1 when the file does not exist, which keeps a missing clip apart from a length;
  // metadata_bytes works the same way.
  std::int64_t clip_bytes = 0;
  std::int64_t metadata_bytes = 0;
  std::string clip_omitted;
  // Named differently from its JSON key, because "signed" is a keyword in C++.
  bool is_signed = false;
  std::int64_t secret = 0;
};
// Tells the JSON reader which key fills which member. The tag parameter selects this overload for
// Listed, and as its template argument is a type of this namespace, the function is found from the
// platform's code by argument-dependent lookup.
constexpr auto JsonFields(std::type_identity<Listed>) {
  namespace json = platform::json;
  return std::tuple{json::Field("id", &Listed::id),
                    json::Field("delivery_id", &Listed::delivery_id),
                    json::Field("label", &Listed::label),
                    json::Field("described", &Listed::described),
                    json::Field("clip_bytes", &Listed::clip_bytes),
                    json::Field("metadata_bytes", &Listed::metadata_bytes),
                    json::Field("clip_omitted", &Listed::clip_omitted),
                    json::Field("signed", &Listed::is_signed),
                    json::Field("signed_with_secret", &Listed::secret)};
}
struct List {
  std::int64_t total = 0;
  std::vector<Listed> incidents;
};
constexpr auto JsonFields(std::type_identity<List>) {
  namespace json = platform::json;
  return std::tuple{json::Field("total", &List::total), json::Field("incidents", &List::incidents)};
}

TEST_F(InboxTest, ListsTheStoredIncidentsNewestFirstAndAnswers304WhileNoneIsAdded) {
  Start({});
  // Detected later but stored earlier: the list goes by detection time.
  ASSERT_EQ(201, Post(MakeForm({Metadata(IncidentJson("cam", "1", "car", 2000)), Clip("MP4")}),
                      "cam:incident:1")
                     ->status);
  ASSERT_EQ(201, Post(MakeForm({Metadata(IncidentJson("cam", "2", "a<b", 1000)), Clip("MP4")}),
                      "cam:incident:2")
                     ->status);
  const fs::path inbox = dir_ / "inbox";
  // Neither the link to a real incident nor the hidden directory may appear as a row, so the total
  // below stays 2.
  fs::create_directory_symlink(inbox / "cam%3Aincident%3A1", inbox / "linked");
  fs::create_directories(inbox / ".incoming-x");
  // The clip is removed by hand before the list is first asked for; the incident keeps its row and
  // reports the missing clip as -1.
  fs::remove(inbox / "cam%3Aincident%3A2" / "clip.mp4");

  httplib::Client client("127.0.0.1", port_);
  httplib::Result first = client.Get("/stored.json");
  ASSERT_TRUE(first) << httplib::to_string(first.error());
  EXPECT_EQ(200, first->status);
  List list;
  ASSERT_TRUE(platform::json::Unmarshal(first->body, list).has_value()) << first->body;
  EXPECT_EQ(2, list.total);
  ASSERT_EQ(2u, list.incidents.size());
  EXPECT_EQ("cam%3Aincident%3A1", list.incidents[0].id);
  EXPECT_EQ("car", list.incidents[0].label);
  EXPECT_EQ(3, list.incidents[0].clip_bytes);
  EXPECT_EQ("cam:incident:2", list.incidents[1].delivery_id);
  EXPECT_EQ("a<b", list.incidents[1].label);
  EXPECT_EQ(-1, list.incidents[1].clip_bytes) << "its clip is gone";
  // The label "a<b" was read back correctly above, so "<" is in the answer only in its escaped
  // form.
  EXPECT_EQ(std::string::npos, first->body.find('<')) << "markup travels escaped";

  const std::string etag = first->get_header_value("ETag");
  httplib::Result same = client.Get("/stored.json", {{"If-None-Match", etag}});
  ASSERT_TRUE(same);
  EXPECT_EQ(304, same->status);

  // An upload without metadata goes by the time it was stored, here the newest.
  ASSERT_EQ(201,
            client.Put("/raw", {{"X-Zanth-Delivery-ID", "curl:1"}}, "MP4", "video/mp4")->status);
  // Sends the old ETag again: it matched a moment ago and must no longer match now that an
  // incident has been added.
  httplib::Result changed = client.Get("/stored.json", {{"If-None-Match", etag}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(200, changed->status);
  EXPECT_NE(etag, changed->get_header_value("ETag"));
  ASSERT_TRUE(platform::json::Unmarshal(changed->body, list).has_value()) << changed->body;
  // list still holds the two rows of the first answer, so a size of 3 also shows that reading
  // replaces the vector instead of adding to it.
  ASSERT_EQ(3u, list.incidents.size());
  // The other two were detected at 1000 and 2000 ms, so an upload that goes by the current clock
  // comes before both.
  EXPECT_EQ("curl:1", list.incidents[0].delivery_id);
  EXPECT_FALSE(list.incidents[0].described);
  EXPECT_EQ(-1, list.incidents[0].metadata_bytes);
  EXPECT_TRUE(list.incidents[1].described);
}

TEST_F(InboxTest, StoresTheMetadataAloneOfAnIncidentWhoseClipWasOmitted) {
  Start({});
  // As pelvane sends an incident over its clip cap: the metadata part alone, and the clip's
  // "omitted" last in its object.
  std::string omitted = IncidentJson("cam", "7", "car", 1000);
  // Inserts before the last "}}", which turns "to_ms":2}} into "to_ms":2,"omitted":"..."}} and so
  // adds the key to the clip object, not to the outer one.
  omitted.insert(omitted.rfind("}}"), ",\"omitted\":\"clip exceeds 9 bytes\"");
  std::string empty_reason = IncidentJson("cam", "8", "car", 1000);
  empty_reason.insert(empty_reason.rfind("}}"), ",\"omitted\":\"\"");

  httplib::Result stored = Post(MakeForm({Metadata(omitted)}), "cam:incident:7");
  ASSERT_TRUE(stored) << httplib::to_string(stored.error());
  EXPECT_EQ(201, stored->status) << stored->body;
  EXPECT_EQ("{\"delivery_id\":\"cam:incident:7\",\"repeat\":0}\n", stored->body);
  const fs::path dir = dir_ / "inbox" / "cam%3Aincident%3A7";
  EXPECT_EQ(omitted, ReadFile(dir / "metadata.json"));
  EXPECT_FALSE(fs::exists(dir / "clip.mp4"));
  // The size is 0 because no clip was stored, and the reason is quoted because it contains spaces.
  EXPECT_EQ(std::vector<std::string>{"delivery_id=cam:incident:7 bytes=0 repeat=0 status=201 "
                                     "clip_omitted=\"clip exceeds 9 bytes\""},
            Lines());

  // Without a reason, or with the reason but an incident that does not check out, the form is
  // refused as any form without its clip.
  const struct {
    const char* name;
    Form form;
    std::string delivery_id;
    const char* reason;
  } refused[] = {
      {"empty reason", MakeForm({Metadata(empty_reason)}), "cam:incident:8",
       "form has 1 parts, not two"},
      {"header differs from JSON", MakeForm({Metadata(omitted)}), "cam:incident:9",
       "X-Zanth-Delivery-ID differs from delivery_id"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    httplib::Result res = Post(c.form, c.delivery_id);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(400, res->status);
    EXPECT_EQ("{\"error\":\"" + std::string(c.reason) + "\"}\n", res->body);
  }
  // Neither refused form left a directory for its id, not even the one whose metadata would have
  // been good under the right header.
  EXPECT_EQ(std::vector<std::string>{"cam%3Aincident%3A7"}, Entries());

  // The page's list shows it described, without a clip, and with the reason.
  httplib::Client client("127.0.0.1", port_);
  httplib::Result listed = client.Get("/stored.json");
  ASSERT_TRUE(listed) << httplib::to_string(listed.error());
  List list;
  ASSERT_TRUE(platform::json::Unmarshal(listed->body, list).has_value()) << listed->body;
  ASSERT_EQ(1u, list.incidents.size());
  EXPECT_TRUE(list.incidents[0].described);
  EXPECT_EQ(-1, list.incidents[0].clip_bytes);
  EXPECT_EQ(static_cast<std::int64_t>(omitted.size()), list.incidents[0].metadata_bytes);
  EXPECT_EQ("clip exceeds 9 bytes", list.incidents[0].clip_omitted);
}

// The list that /stored.json answers, read.
List ReadList(const std::string& json) {
  List list;
  // EXPECT lets the function go on and return a list that may be empty or half filled, so callers
  // check its size with ASSERT before they index it.
  EXPECT_TRUE(platform::json::Unmarshal(json, list).has_value()) << json;
  return list;
}

TEST_F(InboxTest, ARepeatWithoutItsClipLeavesNoEarlierClipBehind) {
  Start({});
  ASSERT_EQ(201, Post(MakeForm({Metadata(IncidentJson("cam", "7", "car", 1000)), Clip("old MP4")}),
                      "cam:incident:7")
                     ->status);
  // The repeat comes without its clip on purpose, as pelvane sends one over its clip cap.
  std::string omitted = IncidentJson("cam", "7", "car", 1000);
  omitted.insert(omitted.rfind("}}"), ",\"omitted\":\"clip exceeds 9 bytes\"");
  ASSERT_EQ(201, Post(MakeForm({Metadata(omitted)}), "cam:incident:7")->status);

  const fs::path dir = dir_ / "inbox" / "cam%3Aincident%3A7";
  EXPECT_EQ(omitted, ReadFile(dir / "metadata.json"));
  EXPECT_FALSE(fs::exists(dir / "clip.mp4")) << "the page would play the earlier clip";
  httplib::Client client("127.0.0.1", port_);
  // Asks over HTTP as well as looking on disk, so that a clip still being served from anywhere
  // else would show.
  EXPECT_EQ(404, client.Get("/stored/cam%253Aincident%253A7/clip.mp4")->status);
  const List list = ReadList(StoredJson());
  ASSERT_EQ(1u, list.incidents.size());
  EXPECT_EQ(-1, list.incidents[0].clip_bytes);
  EXPECT_EQ("clip exceeds 9 bytes", list.incidents[0].clip_omitted);

  // A plain upload under the id replaces the incident as a whole too.
  ASSERT_EQ(
      201,
      client.Put("/raw", {{"X-Zanth-Delivery-ID", "cam:incident:7"}}, "raw", "video/mp4")->status);
  // The replacement works in the other direction too: the upload brings only a clip, so the
  // metadata.json of the omitted incident must be gone.
  EXPECT_EQ(std::vector<std::string>{"clip.mp4"}, Entries("cam%3Aincident%3A7"));
}

TEST_F(InboxTest, AChangeOfTheListReadsNoStoredIncidentAgain) {
  Start({});
  ASSERT_EQ(201, Post(MakeForm({Metadata(IncidentJson("cam", "1", "car", 1000)), Clip("MP4")}),
                      "cam:incident:1")
                     ->status);
  // Changed behind the inbox's back, inside the incident's directory: a list that read every
  // stored incident again on each change would show the boat.
  const fs::path first = dir_ / "inbox" / "cam%3Aincident%3A1" / "metadata.json";
  // Rewriting a file in place leaves the inbox directory's own entries as they were, so the inbox
  // has no sign that anything changed.
  std::ofstream(first, std::ios::trunc) << IncidentJson("cam", "1", "boat", 1000);
  ASSERT_EQ(201, Post(MakeForm({Metadata(IncidentJson("cam", "2", "dog", 2000)), Clip("MP4")}),
                      "cam:incident:2")
                     ->status);
  List list = ReadList(StoredJson());
  ASSERT_EQ(2u, list.incidents.size());
  EXPECT_EQ("dog", list.incidents[0].label);
  // The list had not been asked for before the rewrite, yet it shows the car: the inbox kept what
  // it learned when it stored the incident and did not read the file for the first listing.
  EXPECT_EQ("car", list.incidents[1].label);

  // An incident directory removed by hand leaves the list: the inbox directory changed.
  fs::remove_all(dir_ / "inbox" / "cam%3Aincident%3A2");
  list = ReadList(StoredJson());
  ASSERT_EQ(1u, list.incidents.size());
  EXPECT_EQ("boat", list.incidents[0].label) << "read again with the directory";

  // A new inbox over the directory starts from what it holds.
  server_->Stop();
  serving_ = {};
  server_.reset();
  // Written while no inbox runs, so the label can only come from reading the directory at the
  // start; the clip's size of 3 must come from the disk as well.
  std::ofstream(first, std::ios::trunc) << IncidentJson("cam", "1", "cat", 1000);
  Start({});
  list = ReadList(StoredJson());
  ASSERT_EQ(1u, list.incidents.size());
  EXPECT_EQ("cat", list.incidents[0].label);
  EXPECT_EQ(3, list.incidents[0].clip_bytes);
}

// Two secrets as SIGNING_SECRETS holds them during a rotation: the new one first.
constexpr std::string_view kNewSecret = "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo";
// The order in the key list matters to the tests: a request signed with kNewSecret is reported as
// secret 1 and one signed with kOldSecret as secret 2.
constexpr std::string_view kOldSecret = "whtky_x4legbzmGxXiXMVuFDOui1IlzEafKPdmj1xsjPHmhOY=";

platform::SigningKeys Keys(std::string_view text) {
  platform::Result<platform::SigningKeys> keys = platform::SigningKeys::Parse(text);
  // Throws instead of asserting, since the function returns a value; googletest reports the
  // exception as a failure of the test.
  if (!keys) throw std::runtime_error(keys.error().Message());
  return *keys;
}

std::int64_t NowSeconds() {
  // Whole seconds since the Unix epoch by the wall clock, the unit that webhook-timestamp uses.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The signature headers of `body` sent as the delivery `id` at `timestamp`.
httplib::Headers SignatureHeaders(std::string_view secrets, const std::string& id,
                                  std::string_view body, std::int64_t timestamp = NowSeconds()) {
  // The signature covers the id and the timestamp along with the body, so the headers below must
  // carry these same two values or the signature would not match.
  platform::Result<platform::WebhookSigner> signer =
      platform::WebhookSigner::Start(Keys(secrets), id, timestamp);
  EXPECT_TRUE(signer.has_value());
  EXPECT_TRUE(signer->Update(body).has_value());
  platform::Result<std::string> signature = signer->Finish();
  EXPECT_TRUE(signature.has_value());
  // A failed signer gives an empty signature here, so the test goes on with the failure already
  // recorded and not with an exception.
  return {{"webhook-id", id},
          {"webhook-timestamp", std::to_string(timestamp)},
          {"webhook-signature", signature.value_or("")}};
}

TEST_F(InboxTest, RefusesAMissingStaleOrWrongSignatureWith401AndStoresNothing) {
  Options options;
  options.signing_keys = Keys(std::string(kNewSecret) + " " + std::string(kOldSecret));
  Start(options);
  const std::string id = "cam:incident:7";
  const Form form = MakeForm({Metadata(IncidentJson("cam", "7", "car", 1000)), Clip("MP4")});
  Form altered = form;
  // Changes one byte of the clip and keeps the length. The search finds the clip and not its
  // filename, which has "mp4" in lower case.
  altered.body[altered.body.find("MP4")] = 'N';
  const Form malformed = MakeForm({Metadata(IncidentJson("cam", "7", "car", 1000)), Clip("")});
  httplib::Headers no_id = SignatureHeaders(kNewSecret, id, form.body);
  // The timestamp and the signature stay valid, so the missing id alone has to cause the refusal.
  no_id.erase("webhook-id");
  // Well formed and of a normal length, so it parses as a key; only its bytes match neither
  // secret.
  const std::string other_secret = "whsec_" + platform::Base64Encode(std::string(32, 'x'));

  // The two clock cases are 3600 seconds off, well beyond the 300 that are allowed, so a slow test
  // run does not matter. The malformed form has an empty clip and would get 400 if the form were
  // judged first.
  const struct {
    const char* name;
    const Form& form;
    httplib::Headers headers;
    std::string reason;
  } cases[] = {
      {"unsigned", form, {}, "webhook-id is missing"},
      {"no webhook-id", form, no_id, "webhook-id is missing"},
      {"stale", form, SignatureHeaders(kNewSecret, id, form.body, NowSeconds() - 3600),
       "webhook-timestamp is too old"},
      {"from the future", form, SignatureHeaders(kNewSecret, id, form.body, NowSeconds() + 3600),
       "webhook-timestamp is too new"},
      {"another secret", form, SignatureHeaders(other_secret, id, form.body),
       "webhook-signature has no signature that matches"},
      {"body changed after signing", altered, SignatureHeaders(kNewSecret, id, form.body),
       "webhook-signature has no signature that matches"},
      // The signature is checked before the form: an unsigned sender learns nothing of it.
      {"unsigned and malformed", malformed, {}, "webhook-id is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Result res = Post(c.form, id, c.headers);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(401, res->status);
    EXPECT_EQ("{\"error\":\"" + c.reason + "\"}\n", res->body);
  }
  httplib::Client client("127.0.0.1", port_);
  // A plain upload skips the form checks but not the signature: unsigned, it gets 401 like the
  // others.
  httplib::Result raw = client.Put("/raw", {{"X-Zanth-Delivery-ID", "curl:1"}}, "MP4", "video/mp4");
  ASSERT_TRUE(raw);
  EXPECT_EQ(401, raw->status);

  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(std::vector<std::string>{}, Entries());
  const std::vector<std::string> log = Log();
  // One line per refusal: the cases of the table and the plain upload. As the requests are sent
  // one after another, the lines stand in the table's order, and log[2] belongs to the stale case.
  ASSERT_EQ(std::size(cases) + 1, log.size());
  EXPECT_EQ("refused status=401 reason=\"webhook-timestamp is too old\"", log[2]);
  for (const std::string& line : log) {
    for (const std::string_view secret : {kNewSecret, kOldSecret}) {
      // Skips the six-character prefix and looks for the next eight characters of each secret, so
      // that a log line with even the beginning of a key fails.
      EXPECT_EQ(std::string::npos, line.find(secret.substr(6, 8))) << line;
    }
  }
  EXPECT_EQ(0u, ReadList(StoredJson()).total);
}

TEST_F(InboxTest, StoresASignedIncidentAndMarksItSigned) {
  Options options;
  options.signing_keys = Keys(std::string(kNewSecret) + " " + std::string(kOldSecret));
  Start(options);
  const std::string id = "cam:incident:7";
  std::string clip;
  // All 256 byte values, among them NUL, CR and LF, so that any treatment of the body as text
  // would break the signature or the stored clip.
  for (int b = 0; b < 256; ++b) clip.push_back(static_cast<char>(b));
  const Form form = MakeForm({Metadata(IncidentJson("cam", "7", "car", 1000)), Clip(clip)});

  // Signed by a sender that still has the old secret only; the body goes out chunked.
  const std::int64_t now = NowSeconds();
  // The old secret stands second in the list, so the match is reported as 2: the inbox tries the
  // other keys when the first does not fit.
  httplib::Result res = Post(form, id, SignatureHeaders(kOldSecret, id, form.body, now));
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(201, res->status) << res->body;
  EXPECT_EQ(std::vector<std::string>{"delivery_id=cam:incident:7 bytes=256 repeat=0 status=201 "
                                     "signed_with_secret=2"},
            Lines());
  const fs::path dir = dir_ / "inbox" / "cam%3Aincident%3A7";
  EXPECT_TRUE(clip == ReadFile(dir / "clip.mp4"));
  EXPECT_EQ("{\"webhook_id\":\"cam:incident:7\",\"webhook_timestamp\":" + std::to_string(now) +
                ",\"signed_with_secret\":2}\n",
            ReadFile(dir / "signature.json"));
  List list = ReadList(StoredJson());
  ASSERT_EQ(1u, list.incidents.size());
  EXPECT_TRUE(list.incidents[0].is_signed);
  EXPECT_EQ(2, list.incidents[0].secret);

  // A signed plain upload, and a form whose webhook-id is not its delivery id.
  httplib::Client client("127.0.0.1", port_);
  httplib::Headers raw_headers = SignatureHeaders(kNewSecret, "curl:1", "MP4");
  raw_headers.emplace("X-Zanth-Delivery-ID", "curl:1");
  EXPECT_EQ(201, client.Put("/raw", raw_headers, "MP4", "video/mp4")->status);
  // The signature is valid for the id it was made with, so the request passes the 401 checks and
  // is refused with 400 only when that id is compared with the delivery header.
  httplib::Result mismatch =
      Post(form, id, SignatureHeaders(kNewSecret, "cam:incident:8", form.body));
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(400, mismatch->status);
  EXPECT_EQ("{\"error\":\"webhook-id differs from X-Zanth-Delivery-ID\"}\n", mismatch->body);

  // A new inbox reads the mark back from the directory.
  server_->Stop();
  serving_ = {};
  server_.reset();
  // This inbox has no signing keys, so the marks it shows can only come from the signature.json
  // files and not from checking anything again.
  Start({});
  list = ReadList(StoredJson());
  ASSERT_EQ(2u, list.incidents.size());
  // The plain upload has no detection time and goes by when it was stored, which puts it before
  // the incident detected at 1000 ms.
  EXPECT_EQ("curl:1", list.incidents[0].delivery_id);
  EXPECT_EQ(1, list.incidents[0].secret);
  EXPECT_EQ(2, list.incidents[1].secret);
  EXPECT_TRUE(list.incidents[1].is_signed);
}

}  // namespace
}  // namespace inbox
