/*
 * Tests parsing, signing and verifying against fixed signatures. The helpers Keys, Sign and Verify
 * run a whole sequence of calls; Sign and Verify fold a failure into the returned string, so one
 * EXPECT_EQ covers success and error alike. The verifier tests feed the fixed signatures in as
 * received headers instead of signing first, so a mistake shared by signer and verifier cannot
 * cancel itself out. Most tests walk a table whose row name is shown on failure.
 */
#include "platform/webhook_signature.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/base64.hpp"

namespace platform {
namespace {

// The published Standard Webhooks test vector; the expected values below were computed with
// Python's hmac module, independently of this code.
constexpr std::string_view kSecret = "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo";
// Id, timestamp and body all go into the MAC, so a change to any of the three makes both signature
// constants below wrong.
constexpr std::string_view kId = "msg_p5jXN8AQM9LWM0D4loKWxJek";
// Headers repeats this number as text in its default argument; the two must stay equal.
constexpr std::int64_t kTimestamp = 1614265330;
// Signed byte for byte: even the space after the colon counts.
constexpr std::string_view kBody = R"({"test": 2432232314})";
constexpr std::string_view kSignature = "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=";
// A second secret: the bytes 0 to 63, the longest key.
constexpr std::string_view kSecond =
    "whsec_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
    "Pw==";
// Covers the same id, timestamp and body as kSignature, under the key of kSecond.
constexpr std::string_view kSecondSignature = "v1,LZ5zuwHTqQH3VM8ERUusjzVQq1FXzemvpR8Mk7Ivp5c=";

// For secrets that are expected to be good: a refusal throws and so fails the test with the
// parser's sentence.
SigningKeys Keys(std::string_view text) {
  Result<SigningKeys> keys = SigningKeys::Parse(text);
  if (!keys) throw std::runtime_error(keys.error().Message());
  return *keys;
}

// The signature header over `body`, fed in pieces of `piece` bytes.
std::string Sign(const SigningKeys& keys, std::string_view body, std::size_t piece = 1 << 20,
                 std::string_view id = kId, std::int64_t timestamp = kTimestamp) {
  Result<WebhookSigner> signer = WebhookSigner::Start(keys, id, timestamp);
  // No header starts with "start: ", "update: " or "finish: ", so an error cannot pass for a
  // signature and the failing step shows in the output.
  if (!signer) return "start: " + signer.error().Message();
  // `piece` must not be 0, or the loop would not advance. substr shortens the last piece: the 20
  // bytes of kBody in pieces of 7 go in as 7, 7 and 6. An empty body makes no Update call at all.
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (Status s = signer->Update(body.substr(at, piece)); !s)
      return "update: " + s.error().Message();
  }
  Result<std::string> header = signer->Finish();
  return header ? *header : "finish: " + header.error().Message();
}

TEST(WebhookSignerTest, SignsThePublishedVectorAndBinaryBodiesInPiecesOfAnySize) {
  std::string all_bytes;
  // Covers NUL and the bytes from 128 up, which would show a body treated as a C string or as
  // text. The counter is an int because a char could not reach 256.
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  const struct {
    const char* name;
    std::string body;
    std::string_view want;
  } cases[] = {
      {"published vector", std::string(kBody), kSignature},
      {"every byte value", all_bytes, "v1,sEcZ042G8Crqgxbybb3y0eDxQR3TcfYsk11I1XULhSI="},
      {"empty body", "", "v1,v48jdbgvh29KJz2Qc+ghw8G6vG3nAKnujWBg8oM/62A="},
  };
  const SigningKeys keys = Keys(kSecret);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte at a time, an uneven split and everything at once must agree. The 256-byte body in
    // sevens is 36 full pieces and one of 4.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      EXPECT_EQ(c.want, Sign(keys, c.body, piece)) << piece;
    }
  }
}

TEST(WebhookSignerTest, SignsWithEveryKeyInTheirOrder) {
  // The entries follow the order of the secrets, so swapping the secrets below swaps the
  // signatures.
  EXPECT_EQ(std::string(kSignature) + " " + std::string(kSecondSignature),
            Sign(Keys(std::string(kSecret) + " " + std::string(kSecond)), kBody));
  // Mixed white space between the secrets leaves no trace in the header, which has one space
  // between entries.
  EXPECT_EQ(
      std::string(kSecondSignature) + " " + std::string(kSignature),
      Sign(Keys("\n\t" + std::string(kSecond) + "  \r\n" + std::string(kSecret) + " "), kBody));
}

TEST(WebhookSignerTest, IsSpentAfterFinish) {
  // The temporary SigningKeys is gone after this statement, so the signer goes on without it.
  Result<WebhookSigner> signer = WebhookSigner::Start(Keys(kSecret), kId, kTimestamp);
  ASSERT_TRUE(signer.has_value());
  // Finishing without an Update is allowed and signs an empty body.
  ASSERT_TRUE(signer->Finish().has_value());
  EXPECT_EQ("sign webhook: signer is finished", signer->Update("x").error().Message());
  EXPECT_EQ("sign webhook: signer is finished", signer->Finish().error().Message());
}

TEST(SigningKeysTest, ReadsOneToTenSecretsOf24To64Bytes) {
  // Each key is 24 copies of its own byte value, so no two are equal and none is refused as a
  // repeat. The list ends in a space, which must not count as an eleventh item.
  std::string ten;
  for (int i = 0; i < 10; ++i)
    ten += "whsec_" + Base64Encode(std::string(24, static_cast<char>(i))) + " ";
  const struct {
    const char* name;
    std::string text;
    std::size_t size;
  } good[] = {
      {"one", std::string(kSecret), 1},
      {"two, white space around", "\t" + std::string(kSecret) + "\n" + std::string(kSecond) + " ",
       2},
      {"ten", ten, 10},
  };
  // kSecret decodes to 24 bytes and kSecond to 64, so both ends of the allowed range are accepted
  // here.
  for (const auto& c : good) {
    SCOPED_TRACE(c.name);
    Result<SigningKeys> keys = SigningKeys::Parse(c.text);
    ASSERT_TRUE(keys.has_value()) << keys.error().Message();
    EXPECT_EQ(c.size, keys->Count());
  }
}

TEST(SigningKeysTest, RefusesBadSecretsWithSentencesThatQuoteNoneOfThem) {
  const std::string secret(kSecret);
  // One byte below the shortest key and, on the next line, one above the longest.
  const std::string b64_23 = Base64Encode(std::string(23, 'k'));
  const std::string b64_65 = Base64Encode(std::string(65, 'k'));
  // One secret more than kMaxSigningSecrets, all different and well formed, so the count is the
  // only thing wrong.
  std::string eleven;
  for (int i = 0; i < 11; ++i)
    eleven += "whsec_" + Base64Encode(std::string(24, static_cast<char>(i))) + " ";
  // Each row has one expected sentence, which also pins the order of the checks. "Zm9vYg" would be
  // too short as a key as well, but is reported as bad base64 because decoding comes first. A
  // comma is not white space, so the row with one holds a single item and names secret 1.
  const struct {
    const char* name;
    std::string text;
    std::string_view error;
  } bad[] = {
      {"empty", "", "SIGNING_SECRETS must hold at least one secret"},
      {"white space only", " \t\r\n", "SIGNING_SECRETS must hold at least one secret"},
      {"eleven", eleven, "SIGNING_SECRETS must hold at most 10 secrets"},
      {"no prefix", "MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw",
       "SIGNING_SECRETS must be whsec_ followed by base64 (secret 1 is not)"},
      {"prefix in capitals", "WHSEC_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw",
       "SIGNING_SECRETS must be whsec_ followed by base64 (secret 1 is not)"},
      {"prefix alone", "whsec_",
       "SIGNING_SECRETS must decode to 24 to 64 bytes per secret (secret 1 does not)"},
      {"URL alphabet", "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo-_-_",
       "SIGNING_SECRETS must be whsec_ followed by base64 (secret 1 is not)"},
      {"padding missing, second secret", secret + " whsec_Zm9vYg",
       "SIGNING_SECRETS must be whsec_ followed by base64 (secret 2 is not)"},
      {"separated by a comma", secret + "," + std::string(kSecond),
       "SIGNING_SECRETS must be whsec_ followed by base64 (secret 1 is not)"},
      {"23 bytes", "whsec_" + b64_23,
       "SIGNING_SECRETS must decode to 24 to 64 bytes per secret (secret 1 does not)"},
      {"65 bytes", std::string(kSecond) + " whsec_" + b64_65,
       "SIGNING_SECRETS must decode to 24 to 64 bytes per secret (secret 2 does not)"},
      {"the same secret twice", secret + " " + std::string(kSecond) + " " + secret,
       "SIGNING_SECRETS must not repeat a secret (secret 3 does)"},
  };
  const std::vector<std::string> sentences = SigningKeys::ErrorSentences();
  // Two sentences about the count and three for each of ten positions make 32.
  EXPECT_EQ(2u + 3u * kMaxSigningSecrets, sentences.size());
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Result<SigningKeys> keys = SigningKeys::Parse(c.text);
    ASSERT_FALSE(keys.has_value());
    const std::string& message = keys.error().Message();
    EXPECT_EQ(c.error, message);
    // Ties the list to the parser: a sentence reworded in Parse alone fails here.
    EXPECT_NE(sentences.end(), std::find(sentences.begin(), sentences.end(), message))
        << "not among ErrorSentences()";
    // No secret, nor its base64 part, nor the first few characters of either.
    for (const std::string_view item : {std::string_view(c.text), std::string_view(kSecret),
                                        std::string_view(kSecond), std::string_view(b64_23)}) {
      // Looks for the whole item and for its first 8 characters.
      for (std::string_view part : {item, item.substr(0, 8)}) {
        // The prefix has to go first, since one of the sentences itself contains "whsec_".
        if (part.starts_with("whsec_")) part.remove_prefix(6);
        // The row "whsec_" leaves an empty part here, which find would report in any message; very
        // short parts could also occur by chance. Parts with white space are lists, not single
        // secrets.
        if (part.size() >= 4 && part.find_first_of(" \t\r\n") == std::string_view::npos) {
          EXPECT_EQ(std::string::npos, message.find(part)) << part;
        }
      }
    }
  }
}

TEST(SigningKeysTest, EqualWhenTheSameKeysComeInTheSameOrder) {
  const std::string a(kSecret), b(kSecond);
  // The white space differs and the keys do not. The lines below vary the order, the number and
  // the keys themselves.
  EXPECT_EQ(Keys(a + " " + b), Keys("\t" + a + "\n" + b));
  EXPECT_FALSE(Keys(a + " " + b) == Keys(b + " " + a));
  EXPECT_FALSE(Keys(a) == Keys(a + " " + b));
  EXPECT_FALSE(Keys(a) == Keys(b));
}

// The result only views its arguments, so a string built for the call must be used within the same
// full expression or kept alive by the caller.
WebhookHeaders Headers(std::string_view signature, std::string_view timestamp = "1614265330",
                       std::string_view id = kId) {
  return {.id = id, .timestamp = timestamp, .signature = signature};
}

// "ok <key>" or the reason for the refusal.
std::string Verify(const SigningKeys& keys, const WebhookHeaders& headers, std::string_view body,
                   std::int64_t now = kTimestamp) {
  // `now` defaults to the signing time, so a test that does not pass it has a clock difference of
  // 0.
  Result<WebhookVerifier> verifier = WebhookVerifier::Start(keys, headers, now);
  if (!verifier) return verifier.error().Message();
  for (const char c : body) {
    // Each view points at the loop variable and is good for this call only, so Update has to
    // consume the byte before it returns.
    if (Status s = verifier->Update(std::string_view(&c, 1)); !s) return s.error().Message();
  }
  Result<std::size_t> key = verifier->Finish();
  return key ? "ok " + std::to_string(*key) : key.error().Message();
}

TEST(WebhookVerifierTest, AcceptsAMatchingSignatureWithinFiveMinutes) {
  const SigningKeys keys = Keys(kSecret);
  // The tolerance is inclusive on both sides: 300 seconds early or late still pass below, and the
  // refusal test takes 301. The number after "ok" is the position among the receiver's keys, not
  // among the header's entries, which is why the rotation case with the matching key in second
  // place gives "ok 1".
  EXPECT_EQ("ok 0", Verify(keys, Headers(kSignature), kBody));
  EXPECT_EQ("ok 0", Verify(keys, Headers(kSignature), kBody, kTimestamp + 300));
  EXPECT_EQ("ok 0", Verify(keys, Headers(kSignature), kBody, kTimestamp - 300));
  // Among other entries, of this version or another.
  EXPECT_EQ("ok 0", Verify(keys, Headers("v2,abc v1,bm90IGl0 " + std::string(kSignature)), kBody));
  // During a rotation: the sender signs with the old secret only, the receiver knows both.
  EXPECT_EQ("ok 1", Verify(Keys(std::string(kSecond) + " " + std::string(kSecret)),
                           Headers(kSignature), kBody));
  // The sender signs with both, the receiver knows the new one only.
  EXPECT_EQ("ok 0",
            Verify(Keys(kSecond),
                   Headers(std::string(kSignature) + " " + std::string(kSecondSignature)), kBody));
}

TEST(WebhookVerifierTest, RefusesEachFaultWithItsReason) {
  const SigningKeys keys = Keys(kSecret);
  const std::string body(kBody);
  // Drops the three characters "v1," and keeps the bare base64.
  const std::string unsigned_(kSignature.substr(3));
  // WebhookHeaders views its texts: they must outlive the table.
  const std::string another_version = "v1a," + unsigned_;
  // Split at spaces this is one entry that starts with "v2,", so the good signature inside it is
  // not found.
  const std::string comma_separated = "v2,x," + std::string(kSignature);
  // The rows follow the order of the checks: missing headers, malformed timestamps, the time
  // limits, then faults that only Finish can see. A row up to "too new" is refused in Start,
  // before any body byte is read. The cut signature lacks just its last character, so it differs
  // from the expected entry in length alone.
  const struct {
    const char* name;
    WebhookHeaders headers;
    std::string body;
    std::int64_t now;
    std::string_view reason;
  } cases[] = {
      {"no id", Headers(kSignature, "1614265330", ""), body, kTimestamp, "webhook-id is missing"},
      {"no timestamp", Headers(kSignature, ""), body, kTimestamp, "webhook-timestamp is missing"},
      {"no signature", Headers(""), body, kTimestamp, "webhook-signature is missing"},
      {"fraction", Headers(kSignature, "1614265330.5"), body, kTimestamp,
       "webhook-timestamp is not a number"},
      {"negative", Headers(kSignature, "-1614265330"), body, kTimestamp,
       "webhook-timestamp is not a number"},
      {"plus sign", Headers(kSignature, "+1614265330"), body, kTimestamp,
       "webhook-timestamp is not a number"},
      {"space", Headers(kSignature, " 1614265330"), body, kTimestamp,
       "webhook-timestamp is not a number"},
      {"milliseconds past int64", Headers(kSignature, "99999999999999999999"), body, kTimestamp,
       "webhook-timestamp is not a number"},
      {"too old", Headers(kSignature), body, kTimestamp + 301, "webhook-timestamp is too old"},
      {"too new", Headers(kSignature), body, kTimestamp - 301, "webhook-timestamp is too new"},
      {"another body", Headers(kSignature), body + " ", kTimestamp,
       "webhook-signature has no signature that matches"},
      {"another id", Headers(kSignature, "1614265330", "msg_other"), body, kTimestamp,
       "webhook-signature has no signature that matches"},
      {"another key", Headers(kSecondSignature), body, kTimestamp,
       "webhook-signature has no signature that matches"},
      {"no version", Headers(unsigned_), body, kTimestamp,
       "webhook-signature has no signature that matches"},
      {"another version", Headers(another_version), body, kTimestamp,
       "webhook-signature has no signature that matches"},
      {"signature cut short", Headers(kSignature.substr(0, kSignature.size() - 1)), body,
       kTimestamp, "webhook-signature has no signature that matches"},
      {"comma-separated", Headers(comma_separated), body, kTimestamp,
       "webhook-signature has no signature that matches"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the full sentence, so a delivery refused for a different reason than the row's
    // fails too.
    EXPECT_EQ(c.reason, Verify(keys, c.headers, c.body, c.now));
  }
}

}  // namespace
}  // namespace platform
