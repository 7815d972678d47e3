// Signed deliveries checked by the Standard Webhooks libraries of Node, standardwebhooks and svix
// (node/verify_signatures.js), over the raw bytes that a receiver saved: each secret alone must
// verify every incident; a body with one byte flipped, a wrong secret and a delivery checked 10
// minutes after its timestamp must be refused by both. The verifier itself is first checked
// against signatures made by Python's hmac (sign_standard_webhooks.py), independently of pelvane.
#include <gmock/gmock.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interop_testing.hpp"
#include "platform/json.hpp"

namespace interop {

// What one library of the verifier said of one check.
struct Outcome {
  bool Ok = false;
  std::string Reason;  // the library's error message when it refused
};

constexpr auto JsonFields(std::type_identity<Outcome>) {
  namespace json = platform::json;
  return std::tuple{json::Field("ok", &Outcome::Ok), json::Field("reason", &Outcome::Reason)};
}

// The verifier's line for one check.
struct Verdict {
  Outcome StandardWebhooks;
  Outcome Svix;
};

constexpr auto JsonFields(std::type_identity<Verdict>) {
  namespace json = platform::json;
  return std::tuple{json::Field("standardwebhooks", &Verdict::StandardWebhooks),
                    json::Field("svix", &Verdict::Svix)};
}

struct SignatureHeaders {
  std::string ID;
  std::string Timestamp;
  std::string Signature;
};

constexpr auto JsonFields(std::type_identity<SignatureHeaders>) {
  namespace json = platform::json;
  return std::tuple{json::Field("webhook-id", &SignatureHeaders::ID),
                    json::Field("webhook-timestamp", &SignatureHeaders::Timestamp),
                    json::Field("webhook-signature", &SignatureHeaders::Signature)};
}

// One line of the verifier's input.
struct VerifierCheck {
  std::string Body;  // the file that holds the body
  SignatureHeaders Headers;
  std::string Secret;
  std::int64_t Now = 0;  // Unix seconds of the verifier's clock; 0 for the real one
};

constexpr auto JsonFields(std::type_identity<VerifierCheck>) {
  namespace json = platform::json;
  return std::tuple{
      json::Field("body", &VerifierCheck::Body), json::Field("headers", &VerifierCheck::Headers),
      json::Field("secret", &VerifierCheck::Secret), json::Field("now", &VerifierCheck::Now)};
}

// What node/raw_receiver.js reported of one request.
struct RawReport {
  std::string DeliveryID;
  std::string ContentType;
  std::string ContentLength;
  std::string TransferEncoding;
  SignatureHeaders Headers;
  std::string Body;
  std::int64_t Size = 0;
};

constexpr auto JsonFields(std::type_identity<RawReport>) {
  namespace json = platform::json;
  return std::tuple{json::Field("delivery_id", &RawReport::DeliveryID),
                    json::Field("content_type", &RawReport::ContentType),
                    json::Field("content_length", &RawReport::ContentLength),
                    json::Field("transfer_encoding", &RawReport::TransferEncoding),
                    json::Field("signature_headers", &RawReport::Headers),
                    json::Field("body", &RawReport::Body),
                    json::Field("size", &RawReport::Size)};
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Secrets of 32 and 64 bytes (the first with "+" and "/" in its base64), and one that is neither:
// the first with its last byte changed.
constexpr const char* kSecretA = "whsec_4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8=";
constexpr const char* kSecretB =
    "whsec_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
    "Pw==";
constexpr const char* kWrongSecret = "whsec_4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/gA=";

std::int64_t NowSeconds() { return tools::NowMS() / 1000; }

// A request as saved, with its signature headers.
struct SignedRequest {
  std::string name;
  std::string body;  // the file
  SignatureHeaders headers;
};

// What is checked of every signed request, and what both libraries must say.
struct Check {
  const char* name;
  const char* secret;
  bool flip_a_byte;
  std::int64_t seconds_later;
  const char* expected;  // "ok", or "refused: " and the libraries' reason
};

const Check kChecks[] = {
    {"first secret alone", kSecretA, false, 0, "ok"},
    {"second secret alone", kSecretB, false, 0, "ok"},
    {"one byte of the body flipped", kSecretA, true, 0, "refused: No matching signature found"},
    {"a wrong secret", kWrongSecret, false, 0, "refused: No matching signature found"},
    {"10 minutes after its timestamp", kSecretA, false, 600, "refused: Message timestamp too old"},
};

std::string Describe(const Outcome& o) { return o.Ok ? "ok" : "refused: " + o.Reason; }

class SignatureTest : public InteropTest {
 protected:
  // The webhook-signature value that Python's hmac gives `body` (a file) with both secrets.
  std::string PythonSignature(const std::string& body, const SignatureHeaders& h) {
    Child signer({"/usr/bin/python3", Here("sign_standard_webhooks.py"), body, h.ID, h.Timestamp},
                 {{"SIGNING_SECRETS", std::string(kSecretA) + " " + kSecretB}});
    const std::optional<int> status = signer.Wait();
    const std::vector<std::string> lines = signer.Lines();
    if (status != 0 || lines.size() != 1) {
      throw std::runtime_error("the Python signer failed: " + signer.Describe());
    }
    return lines[0];
  }

  // Runs every check of kChecks on each request through the verifier; a line per request and
  // check: "<request> / <check>: standardwebhooks <outcome>; svix <outcome>".
  std::vector<std::string> Verify(const std::vector<SignedRequest>& requests) {
    const fs::path checks_file = dir_ / "checks.jsonl";
    std::vector<std::string> names;
    {
      std::ofstream checks(checks_file);
      for (const SignedRequest& r : requests) {
        std::string flipped = platform::testing::ReadFile(r.body);
        if (!flipped.empty()) flipped[flipped.size() / 2] ^= 0x01;
        const std::string flipped_file = r.body + ".flipped";
        std::ofstream(flipped_file, std::ios::binary) << flipped;
        for (const Check& c : kChecks) {
          const VerifierCheck line = {
              .Body = c.flip_a_byte ? flipped_file : r.body,
              .Headers = r.headers,
              .Secret = c.secret,
              .Now = c.seconds_later == 0 ? 0 : std::stoll(r.headers.Timestamp) + c.seconds_later};
          checks << platform::json::Marshal(line).value() << "\n";
          names.push_back(r.name + " / " + c.name);
        }
      }
    }
    Child verifier({"node", Here("node/verify_signatures.js"), checks_file.string()}, {});
    const std::optional<int> status = verifier.Wait();
    const std::vector<std::string> lines = verifier.Lines();
    if (status != 0 || lines.size() != names.size() + 1) {
      throw std::runtime_error(
          "the verifier failed (nodejs and npm ci in tools/interop/node, from "
          "scripts/install-deps.sh test): " +
          verifier.Describe());
    }
    RecordProperty("verifier", lines[0]);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < names.size(); ++i) {
      Verdict v;
      if (platform::Status s = platform::json::Unmarshal(lines[i + 1], v); !s) {
        throw std::runtime_error("unreadable verdict: " + lines[i + 1]);
      }
      out.push_back(names[i] + ": standardwebhooks " + Describe(v.StandardWebhooks) + "; svix " +
                    Describe(v.Svix));
    }
    return out;
  }

  // What Verify must answer for `requests`.
  static std::vector<std::string> Expected(const std::vector<SignedRequest>& requests) {
    std::vector<std::string> out;
    for (const SignedRequest& r : requests) {
      for (const Check& c : kChecks) {
        out.push_back(r.name + " / " + c.name + ": standardwebhooks " + c.expected + "; svix " +
                      c.expected);
      }
    }
    return out;
  }
};

TEST_F(SignatureTest, VerifierAcceptsEachSecretOfPythonSignaturesAndRefusesForgeries) {
  std::vector<SignedRequest> requests;
  for (const Delivered& d : ThreeIncidents(401)) {
    const std::string body = (dir_ / ("incident-" + d.detection.ID + ".body")).string();
    std::ofstream(body, std::ios::binary) << d.clip;
    SignedRequest r = {.name = d.name,
                       .body = body,
                       .headers = {.ID = IncidentOf(d.detection).DeliveryID,
                                   .Timestamp = std::to_string(NowSeconds()),
                                   .Signature = ""}};
    r.headers.Signature = PythonSignature(body, r.headers);
    requests.push_back(r);
  }
  EXPECT_EQ(Expected(requests), Verify(requests));
}

TEST_F(SignatureTest, SignedDeliveriesVerifyWithEachSecretAndForgeriesAreRefused) {
  fs::create_directories(dir_ / "bodies");
  int port = 0;
  std::unique_ptr<Child> receiver =
      StartReceiver("raw", {"node", Here("node/raw_receiver.js"), (dir_ / "bodies").string()}, {},
                    "nodejs", port);
  const std::vector<Delivered> incidents = ThreeIncidents(501);
  const std::int64_t before = NowSeconds();
  std::string log;
  DeliverAll(*receiver, incidents,
             Env("http://127.0.0.1:" + std::to_string(port) + "/hook",
                 {{"SIGNING_SECRETS", std::string(kSecretA) + " " + kSecretB}}),
             &log);
  if (HasFatalFailure()) return;
  const std::int64_t after = NowSeconds();
  for (const char* secret : {kSecretA, kSecretB}) {
    EXPECT_THAT(log, Not(HasSubstr(std::string(secret).substr(6, 20))));
  }

  std::map<std::string, RawReport> reports;
  const std::vector<std::string> lines = receiver->Lines();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    RawReport r;
    ASSERT_TRUE(platform::json::Unmarshal(lines[i], r)) << lines[i];
    reports[r.DeliveryID] = r;
  }
  std::vector<SignedRequest> requests;
  for (const Delivered& d : incidents) {
    SCOPED_TRACE(d.name);
    const std::string id = IncidentOf(d.detection).DeliveryID;
    const RawReport& r = reports[id];
    EXPECT_EQ("", r.TransferEncoding) << "a signed delivery declares its length";
    EXPECT_EQ(std::to_string(r.Size), r.ContentLength);
    EXPECT_EQ(id, r.Headers.ID);
    ASSERT_THAT(r.Headers.Timestamp, ::testing::MatchesRegex("[1-9][0-9]*"));
    EXPECT_THAT(std::stoll(r.Headers.Timestamp),
                ::testing::AllOf(::testing::Ge(before - 5), ::testing::Le(after + 5)));
    // Both secrets, in their order, each as Python's hmac signs.
    EXPECT_EQ(PythonSignature(r.Body, r.Headers), r.Headers.Signature);
    EXPECT_NE(std::string::npos, platform::testing::ReadFile(r.Body).find(d.clip))
        << "the saved body does not hold the clip";
    requests.push_back({.name = d.name, .body = r.Body, .headers = r.Headers});
  }
  EXPECT_EQ(Expected(requests), Verify(requests));
}

}  // namespace
}  // namespace interop
