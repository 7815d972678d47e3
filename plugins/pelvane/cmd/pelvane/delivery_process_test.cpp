// Delivery to receivers, through the built executable: pelvane --send-test with each framing and
// with signatures, beside a running service; --check's delivery and signing lines; and a signed
// service whose secrets reach neither its log nor its environment.
#include <gmock/gmock.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "pelvane/cmd/pelvane/service_process_testing.hpp"
#include "platform/digest.hpp"
#include "platform/webhook_signature.hpp"

namespace service {
namespace {

using namespace service::testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Secrets of 24 and 32 bytes; kMarker is a part of the first that no output may hold.
constexpr const char* kSecretA = "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo";
// Sits beside kSecretA where both must sign; kMarker does not cover it.
constexpr const char* kSecretB = "whiyw_4HGb2+Ah7rkh1ejn1B6z8/Da5dL70uq9+Sd7+/k4/s5=";
// The eight characters after the prefix of kSecretA. They must change together with it, or the
// checks that no output holds them would pass without testing anything.
constexpr const char* kMarker = "MfKQ9r8G";

// The verifier is given the current time in seconds, while NowMS counts milliseconds.
std::int64_t UnixSeconds() { return NowMS() / 1000; }

// "ok" when `req`'s signature headers verify its body with `secret` alone, else the reason.
std::string Verify(const char* secret, const platform::httptest::RawRequest& req) {
  // A missing header becomes "", so an unsigned request ends in the verifier's message and not in
  // a read of an empty optional.
  const std::string id = req.Header("webhook-id").value_or("");
  const std::string timestamp = req.Header("webhook-timestamp").value_or("");
  const std::string signature = req.Header("webhook-signature").value_or("");
  // Only one secret is parsed here, so "ok" proves a signature made with that very secret. A
  // request signed with two must pass once for each.
  platform::Result<platform::WebhookVerifier> verifier = platform::WebhookVerifier::Start(
      platform::SigningKeys::Parse(secret).value(),
      {.id = id, .timestamp = timestamp, .signature = signature}, UnixSeconds());
  if (!verifier) return verifier.error().Message();
  if (platform::Status st = verifier->Update(req.body); !st) return st.error().Message();
  // The verdict comes only here, after the whole body has gone through Update. The number it holds
  // is not needed, as there is a single key.
  platform::Result<std::size_t> key = verifier->Finish();
  return key ? "ok" : key.error().Message();
}

// The lines of `text`.
std::vector<std::string> Lines(const std::string& text) {
  // Only text that ends in a newline counts as a line: "a\nb\nc" gives "a" and "b". The check of
  // the last line below therefore also demands that the output ends with a newline.
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Each row starts a process of its own and compares three views of one delivery: the request
// received, the text printed and the exit status, which is 1 when the receiver refuses.
TEST_F(PelvaneProcessTest, SendTestDeliversOneTestIncidentAsTheServiceWouldAndTouchesNoState) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    int answer;  // the destination's status
    int status;  // pelvane's
    bool declared;
    bool sign;
    std::string last_line;  // a pattern
  } cases[] = {
      {"chunked, unsigned", {}, 201, 0, false, false, "receiver answered HTTP 201: delivered"},
      {"length", {{"DELIVERY_BODY", "length"}}, 200, 0, true, false,
       "receiver answered HTTP 200: delivered"},
      {"signed with two secrets",
       {{"SIGNING_SECRETS", std::string(kSecretA) + " " + kSecretB}}, 200, 0, true, true,
       "receiver answered HTTP 200: delivered"},
      {"refused", {}, 500, 1, false, false,
       "receiver answered HTTP 500: not delivered: deliver incident: HTTP 500"},
  };
  // Hashed here from the clip file itself, so the printed digest is compared with one the tested
  // program did not supply.
  const std::string clip_sha256 = [] {
    std::ifstream in(std::string(TEST_CLIP), std::ios::binary);
    return platform::Sha256Hex(std::string(std::istreambuf_iterator<char>(in), {}));
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer refers to the loop's `c`, so it is set anew in each row before that row's process
    // starts.
    destination_.SetStatus([&](const platform::httptest::RawRequest&) { return c.answer; });
    // The destination keeps the requests of earlier rows, so the row counts from here.
    const std::size_t before = destination_.Requests().size();
    const std::int64_t start_ms = NowMS();
    Pelvane pelvane(Env(c.env), {}, {"--send-test"});
    EXPECT_EQ(c.status, pelvane.Wait()) << pelvane.Stdout() << pelvane.Stderr();
    const std::int64_t end_ms = NowMS();
    EXPECT_EQ("", pelvane.Stderr());

    const std::vector<platform::httptest::RawRequest> got = destination_.Requests();
    // One more request even when the answer is 500: the test incident is sent once and not
    // repeated.
    ASSERT_EQ(before + 1, got.size());
    const platform::httptest::RawRequest& req = got.back();
    const std::string id = req.Header("X-Zanth-Delivery-ID").value_or("");
    std::smatch m;
    // `m` points into `id`, which must stay alive and unchanged while m[1] is used. ASSERT stops
    // the test here, since the number is needed in all that follows.
    ASSERT_TRUE(std::regex_match(id, m, std::regex(R"(cam1:test:(\d+))"))) << id;
    const std::int64_t ms = std::stoll(m[1]);
    // The number is the time of sending in milliseconds, so it must lie between the clock readings
    // taken around the run.
    EXPECT_GE(ms, start_ms);
    EXPECT_LE(ms, end_ms);
    // The same number serves as the detection's id and as its time, and both must agree with the
    // header.
    EXPECT_THAT(req.body, HasSubstr(R"("delivery_id":")" + id + R"(","detection":{"id":")" +
                                    m[1].str() + R"(","time_ms":)" + m[1].str() +
                                    R"(,"playback_ms":0,"channel":0,"event_type":"","label":"test",)"
                                    R"("confidence":1,"source":""},"clip":{"stream":"main",)"));
    EXPECT_THAT(req.body, HasSubstr("filename=cam1-detection-" + m[1].str() + ".mp4"));
    // A declared length must equal the size of the body received; a chunked delivery must carry no
    // Content-Length at all.
    EXPECT_EQ(c.declared ? std::optional(std::to_string(req.body.size())) : std::nullopt,
              req.Header("Content-Length"));
    if (c.sign) {
      // The signed id is the delivery's own id, so the two headers name the same delivery.
      EXPECT_EQ(id, req.Header("webhook-id"));
      EXPECT_EQ("ok", Verify(kSecretA, req));
      EXPECT_EQ("ok", Verify(kSecretB, req));
    } else {
      EXPECT_EQ(std::nullopt, req.Header("webhook-signature"));
    }

    // What it printed: where it went, what to look for, the answer.
    const std::string out = pelvane.Stdout();
    EXPECT_THAT(out, HasSubstr("sending test incident " + id + " to http://127.0.0.1:"));
    EXPECT_THAT(out, HasSubstr("  X-Zanth-Delivery-ID: " + id));
    // The size is written out while the digest is computed, so another clip file needs a new
    // number here.
    EXPECT_THAT(out, HasSubstr("  clip: cam1-detection-" + m[1].str() + ".mp4, 5596 bytes, SHA-256 " +
                               clip_sha256 + "\n"));
    EXPECT_THAT(out, HasSubstr(c.sign ? "  signed: webhook-id " + id : "  signed: no"));
    const std::vector<std::string> lines = Lines(out);
    ASSERT_FALSE(lines.empty());
    // The whole line must match, so "not delivered" cannot pass for "delivered".
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(c.last_line))) << lines.back();
    EXPECT_THAT(out, Not(HasSubstr(kMarker)));
    EXPECT_THAT(out, Not(HasSubstr("destination-secret")));
  }
  // Neither the feed nor the clips were asked for, and no state file was written.
  EXPECT_EQ(0, zanth_.Requests());
  EXPECT_FALSE(fs::exists(state_ / "cursor.json"));
  EXPECT_FALSE(fs::exists(state_ / "dead-letters.jsonl"));
}

TEST_F(PelvaneProcessTest, SendTestRunsBesideTheServiceAndLeavesItsCursorAlone) {
  StartFeedAtZero();
  zanth_.Add("1", 1000);
  Pelvane service(Env());
  ASSERT_TRUE(Eventually([&] { return destination_.Deliveries().size() == 1; }))
      << service.Stderr();
  // The cursor is awaited as well as the delivery. If the second process started before "1000/1"
  // was saved, the comparison below could not tell whose write it saw.
  ASSERT_TRUE(Eventually([&] { return SavedCursor() == "1000/1"; })) << SavedCursor();
  // Only a change counts: the file may or may not exist, as long as the test incident makes no
  // difference.
  const std::string dead_letters_before = fs::exists(state_ / "dead-letters.jsonl") ? "yes" : "no";

  Pelvane send(Env(), {}, {"--send-test"});
  EXPECT_EQ(0, send.Wait()) << send.Stdout() << send.Stderr();
  // ASSERT guards the index below. The service's own delivery is the first and the test incident
  // the second.
  ASSERT_EQ(2u, destination_.Deliveries().size());
  EXPECT_THAT(destination_.Deliveries()[1], ::testing::StartsWith("cam1:test:"));
  EXPECT_EQ("1000/1", SavedCursor());
  EXPECT_EQ(dead_letters_before, fs::exists(state_ / "dead-letters.jsonl") ? "yes" : "no");

  service.Signal(SIGTERM);
  EXPECT_EQ(0, service.Wait());
  EXPECT_THAT(WithoutInterruptedPass(service.Records()), IsEmpty()) << service.Stderr();
}

TEST_F(PelvaneProcessTest, CheckTellsTheFramingAndHowManySecretsWithoutAnyOfThem) {
  Pelvane plain(Env(), {}, {"--check"});
  ASSERT_EQ(0, plain.Wait()) << plain.Stdout();
  // The newlines on both sides tie the text to a whole line of the report.
  EXPECT_THAT(plain.Stdout(), HasSubstr("\ndelivery: ok: DELIVERY_BODY=chunked\n"));
  EXPECT_THAT(plain.Stdout(), HasSubstr("\nsigning: ok: off (SIGNING_SECRETS unset)\n"));

  // This time a newline separates the secrets. The report gives the framing in lower case and only
  // the number of keys.
  Pelvane signing(Env({{"DELIVERY_BODY", "Length"},
                       {"SIGNING_SECRETS", std::string(kSecretA) + "\n" + kSecretB}}),
                  {}, {"--check"});
  ASSERT_EQ(0, signing.Wait()) << signing.Stdout();
  EXPECT_THAT(signing.Stdout(), HasSubstr("\ndelivery: ok: DELIVERY_BODY=length\n"));
  EXPECT_THAT(signing.Stdout(), HasSubstr("\nsigning: ok: 2 secrets\n"));
  EXPECT_THAT(signing.Stdout() + signing.Stderr(), Not(HasSubstr(kMarker)));
  // Holds for both runs: --check sends nothing to the receiver.
  EXPECT_THAT(destination_.Attempts(), IsEmpty());
}

TEST_F(PelvaneProcessTest, ASignedServiceKeepsItsSecretsOutOfItsLogAndItsEnvironment) {
  StartFeedAtZero();
  zanth_.Add("1", 1000);
  // The first attempt is refused, so that the log has a record of the signed delivery.
  destination_.Answer(Delivery("1"), {401, 200});
  // One second is the shortest interval allowed and keeps the wait for a further pass short.
  Pelvane pelvane(Env({{"SIGNING_SECRETS", std::string(kSecretA) + " " + kSecretB},
                       {"POLL_SECONDS", "1"}}));
  // Waits for the accepted delivery, so the secrets have been parsed and used before the
  // environment is read. An earlier look could still find their text.
  ASSERT_TRUE(Eventually([&] { return destination_.Deliveries().size() == 1; }))
      << pelvane.Stderr();
  // On Linux this file shows the memory in which the process received its environment. Removing a
  // variable does not clear that memory, so the value has to be overwritten in place.
  std::ifstream environ_file("/proc/" + std::to_string(pelvane.Pid()) + "/environ",
                             std::ios::binary);
  const std::string environ_text(std::istreambuf_iterator<char>(environ_file), {});
  // Shows that the file was really read; an empty text would pass the two checks below.
  EXPECT_THAT(environ_text, HasSubstr("ZANTH_BASE_URL="));
  EXPECT_THAT(environ_text, Not(HasSubstr(kMarker)));
  EXPECT_THAT(environ_text, Not(HasSubstr("whsec_")));  // the value is wiped where it stood

  pelvane.Signal(SIGTERM);
  // The process has ended before its records are read, so the log is complete.
  EXPECT_EQ(0, pelvane.Wait());
  const std::vector<Record> records = WithoutInterruptedPass(pelvane.Records());
  // The refused attempt is the only thing logged, and its record must not hold the marker either.
  ASSERT_EQ(1u, records.size()) << pelvane.Stderr();
  EXPECT_EQ("poll", records[0].msg);
  EXPECT_THAT(records[0].err, HasSubstr("HTTP 401"));
  EXPECT_THAT(pelvane.Stderr(), Not(HasSubstr(kMarker)));

  const std::vector<platform::httptest::RawRequest> got = destination_.Requests();
  ASSERT_EQ(2u, got.size());
  for (const platform::httptest::RawRequest& req : got) {
    // Both attempts, the refused and the accepted, carry the same id, so a receiver can recognise
    // the repeat, and each has a signature that verifies.
    EXPECT_EQ(Delivery("1"), req.Header("webhook-id"));
    EXPECT_EQ("ok", Verify(kSecretB, req));
  }
}

}  // namespace
}  // namespace service
