// Base64, SIGNING_SECRETS and received signature headers from arbitrary bytes. The input is cut at
// LF into id, timestamp, signature header and body (a missing piece is empty); the whole input is
// also read as base64 and as SIGNING_SECRETS. Invariants:
// - Base64Decode accepts only canonical text: what it decodes encodes back to the same text, and
//   every byte string survives encoding and decoding;
// - SigningKeys::Parse either gives 1 to 10 keys or fails with one of its fixed sentences, which
//   quote nothing of the input but the position of a secret, and are all in ErrorSentences();
// - the verifier refuses the pieces with one of its fixed reasons or accepts them only when the
//   header carries the signature that WebhookSigner makes for them, and it accepts that signature
//   wherever it stands among the header's entries.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/base64.hpp"
#include "platform/webhook_signature.hpp"

namespace {

// The sentence `message` with " (secret N is not)" or similar after it, N from 1 to 10.
bool IsNumbered(std::string_view message, std::string_view sentence, std::string_view verb) {
  if (!message.starts_with(sentence)) return false;
  std::string_view rest = message.substr(sentence.size());
  if (!rest.starts_with(" (secret ")) return false;
  rest.remove_prefix(9);
  const std::size_t space = rest.find(' ');
  const std::string_view number = rest.substr(0, space);
  if (number != "10" && (number.size() != 1 || number[0] < '1' || number[0] > '9')) return false;
  return space != std::string_view::npos && rest.substr(space + 1) == std::string(verb) + ")";
}

bool IsParseError(std::string_view m) {
  return m == "SIGNING_SECRETS must hold at least one secret" ||
         m == "SIGNING_SECRETS must hold at most 10 secrets" ||
         IsNumbered(m, "SIGNING_SECRETS must be whsec_ followed by base64", "is not") ||
         IsNumbered(m, "SIGNING_SECRETS must decode to 24 to 64 bytes per secret", "does not") ||
         IsNumbered(m, "SIGNING_SECRETS must not repeat a secret", "does");
}

bool IsRefusal(std::string_view m) {
  for (const std::string_view reason :
       {"webhook-id is missing", "webhook-timestamp is missing", "webhook-signature is missing",
        "webhook-timestamp is not a number", "webhook-timestamp is too old",
        "webhook-timestamp is too new", "webhook-signature has no signature that matches"}) {
    if (m == reason) return true;
  }
  return false;
}

// "ok" or the verifier's reason.
std::string Verify(const platform::SigningKeys& keys, const platform::WebhookHeaders& headers,
                   std::string_view body, std::int64_t now) {
  platform::Result<platform::WebhookVerifier> v =
      platform::WebhookVerifier::Start(keys, headers, now);
  if (!v) return v.error().Message();
  FUZZ_CHECK(v->Update(body).has_value(), body);
  platform::Result<std::size_t> key = v->Finish();
  return key ? "ok" : key.error().Message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Bytes(data, size);

  if (platform::Result<std::string> bytes = platform::Base64Decode(input)) {
    FUZZ_CHECK(platform::Base64Encode(*bytes) == input, input);
  }
  const platform::Result<std::string> back = platform::Base64Decode(platform::Base64Encode(input));
  FUZZ_CHECK(back && *back == input, input);

  if (platform::Result<platform::SigningKeys> parsed = platform::SigningKeys::Parse(input)) {
    FUZZ_CHECK(parsed->Count() >= 1 && parsed->Count() <= platform::kMaxSigningSecrets, input);
  } else {
    FUZZ_CHECK(IsParseError(parsed.error().Message()), parsed.error().Message());
    // The list that a configuration's fuzz target holds its errors to has it too.
    static const std::vector<std::string> kSentences = platform::SigningKeys::ErrorSentences();
    FUZZ_CHECK(std::find(kSentences.begin(), kSentences.end(), parsed.error().Message()) !=
                   kSentences.end(),
               parsed.error().Message());
  }

  const auto pieces = fuzz::Split(input, '\n');
  const auto piece = [&](std::size_t i) { return i < pieces.size() ? pieces[i] : ""; };
  const platform::WebhookHeaders headers{
      .id = piece(0), .timestamp = piece(1), .signature = piece(2)};
  const std::string_view body =
      pieces.size() > 3 ? input.substr(static_cast<std::size_t>(piece(3).data() - input.data()))
                        : std::string_view();
  static const platform::SigningKeys keys =
      *platform::SigningKeys::Parse("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
  constexpr std::int64_t kNow = 1614265330;

  const std::string verdict = Verify(keys, headers, body, kNow);
  FUZZ_CHECK(verdict == "ok" || IsRefusal(verdict), verdict);

  // Signed here for the same id, timestamp and body: accepted among the header's entries whenever
  // the id and timestamp (1 to 19 digits) pass their own checks; and what was accepted carried that
  // signature.
  std::int64_t timestamp = 0;
  const std::string_view ts = headers.timestamp;
  const auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), timestamp);
  if (!headers.id.empty() && !ts.empty() && ts.size() <= 19 && ts[0] >= '0' && ts[0] <= '9' &&
      ec == std::errc() && end == ts.data() + ts.size()) {
    platform::Result<platform::WebhookSigner> signer =
        platform::WebhookSigner::Start(keys, headers.id, timestamp);
    FUZZ_CHECK(signer && signer->Update(body), "sign");
    const platform::Result<std::string> signature = signer->Finish();
    FUZZ_CHECK(signature.has_value(), "finish");
    const std::string header = std::string(headers.signature) + " " + *signature;
    const std::string signed_verdict =
        Verify(keys, {.id = headers.id, .timestamp = ts, .signature = header}, body, timestamp);
    FUZZ_CHECK(signed_verdict == "ok", signed_verdict);
    if (verdict == "ok") {
      bool carried = false;
      for (const std::string_view entry : fuzz::Split(headers.signature, ' ')) {
        carried = carried || entry == *signature;
      }
      FUZZ_CHECK(carried, headers.signature);
    }
  } else {
    FUZZ_CHECK(verdict != "ok", verdict);
  }
  return 0;
}
