// Signatures of webhook deliveries in the Standard Webhooks form, which receivers check with
// maintained libraries (npm standardwebhooks, svix): a delivery carries the headers
//   webhook-id         the delivery's id, the same on every attempt
//   webhook-timestamp  the Unix seconds of this attempt
//   webhook-signature  "v1,<base64 HMAC-SHA256(key, "<id>.<timestamp>.<body>")>", one per key,
//                      separated by spaces
// SigningKeys holds the keys read from SIGNING_SECRETS; WebhookSigner writes the signature header
// over a body streamed through it, WebhookVerifier checks one as a receiver does.
//
// Thread safety: SigningKeys is immutable and may be shared by any threads. A WebhookSigner or
// WebhookVerifier is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace platform {

// Header names, as Standard Webhooks spells them.
inline constexpr std::string_view kWebhookIdHeader = "webhook-id";
inline constexpr std::string_view kWebhookTimestampHeader = "webhook-timestamp";
inline constexpr std::string_view kWebhookSignatureHeader = "webhook-signature";

// The most secrets that SIGNING_SECRETS may hold: one in use and a few on their way in or out.
inline constexpr std::size_t kMaxSigningSecrets = 10;

// How far a delivery's timestamp may be from the receiver's clock, either way, as the libraries
// allow.
inline constexpr std::chrono::seconds kWebhookTolerance{300};

// The HMAC keys of SIGNING_SECRETS, in their order there. The key bytes are wiped when the last
// copy goes. Copies share one immutable set of keys, so that a configuration holding them copies
// freely without spreading the secret over the heap. The keys cannot be read, printed or
// formatted: only the signer and the verifier below use them.
class SigningKeys {
 public:
  // Reads SIGNING_SECRETS: secrets separated by ASCII white space (space, tab, CR, LF, VT, FF),
  // each "whsec_" followed by the base64 (standard alphabet, padded, strict) of 24 to 64 bytes of
  // key. Fails with one of these sentences, which never quote the value nor any part of it (N is
  // the position of the secret, from 1):
  //   "SIGNING_SECRETS must hold at least one secret"                (empty or white space only)
  //   "SIGNING_SECRETS must hold at most 10 secrets"
  //   "SIGNING_SECRETS must be whsec_ followed by base64 (secret N is not)"
  //   "SIGNING_SECRETS must decode to 24 to 64 bytes per secret (secret N does not)"
  //   "SIGNING_SECRETS must not repeat a secret (secret N does)"
  static Result<SigningKeys> Parse(std::string_view text);

  // Every sentence that Parse may fail with, the numbered ones for each position from 1 to
  // kMaxSigningSecrets: what a configuration's error may say about SIGNING_SECRETS.
  static std::vector<std::string> ErrorSentences();

  // A move copies too (the move operations are not declared), so that no SigningKeys is empty.
  SigningKeys(const SigningKeys&) = default;
  SigningKeys& operator=(const SigningKeys&) = default;

  // How many keys there are: 1 to kMaxSigningSecrets.
  std::size_t Count() const;

  // Whether both hold the same keys in the same order.
  friend bool operator==(const SigningKeys& a, const SigningKeys& b);

  // Not printable, by design.
  friend std::ostream& operator<<(std::ostream&, const SigningKeys&) = delete;

 private:
  friend class WebhookSigner;
  struct Keys;
  explicit SigningKeys(std::shared_ptr<const Keys> keys) : keys_(std::move(keys)) {}
  std::shared_ptr<const Keys> keys_;  // never null
};

// Writes the webhook-signature header of one delivery attempt while its body streams through:
// Start, Update with the body's bytes in order, in pieces of any size, then Finish. The body is
// read once and never copied. Move-only; owns one HMAC context per key.
class WebhookSigner {
 public:
  WebhookSigner(WebhookSigner&&) noexcept;
  WebhookSigner& operator=(WebhookSigner&&) noexcept;
  WebhookSigner(const WebhookSigner&) = delete;
  WebhookSigner& operator=(const WebhookSigner&) = delete;
  ~WebhookSigner();

  // Begins the signatures of the delivery `id` at `timestamp` (Unix seconds), the values of the
  // webhook-id and webhook-timestamp headers. `keys` need not outlive the signer. Fails with
  // "sign webhook: <OpenSSL's text>" when libcrypto cannot make an HMAC-SHA256 context.
  static Result<WebhookSigner> Start(const SigningKeys& keys, std::string_view id,
                                     std::int64_t timestamp);

  // Adds the next bytes of the body. Fails as Start does, or with "sign webhook: signer is
  // finished" after Finish.
  Status Update(std::string_view bytes);

  // The webhook-signature header's value: "v1,<base64>" per key, in the keys' order, separated by
  // one space. Once only; fails as Update does.
  Result<std::string> Finish();

 private:
  struct Macs;
  explicit WebhookSigner(std::unique_ptr<Macs> macs);
  std::unique_ptr<Macs> macs_;  // null once finished
};

// The three signature headers of a received delivery; an empty value counts as missing.
struct WebhookHeaders {
  std::string_view id;
  std::string_view timestamp;
  std::string_view signature;
};

// Checks a received delivery's signature while its body streams through, as a Standard Webhooks
// receiver does: Start with the headers, Update with the raw body bytes, then Finish. Move-only.
//
// The reasons for a refusal are fixed sentences, safe to show the sender:
//   "webhook-id is missing", "webhook-timestamp is missing", "webhook-signature is missing",
//   "webhook-timestamp is not a number" (anything but 1 to 19 ASCII digits),
//   "webhook-timestamp is too old", "webhook-timestamp is too new" (over kWebhookTolerance from
//   `now`), "webhook-signature has no signature that matches".
class WebhookVerifier {
 public:
  // Checks the headers and the timestamp against `now` (Unix seconds); `keys` need not outlive
  // the verifier. Fails with the first reason that applies in the order above (kind kRefused), or
  // as WebhookSigner::Start fails.
  static Result<WebhookVerifier> Start(const SigningKeys& keys, const WebhookHeaders& headers,
                                       std::int64_t now);

  // Adds the next bytes of the body, as WebhookSigner::Update.
  Status Update(std::string_view bytes);

  // The position (from 0) of the key that one of the header's "v1," signatures matches; each
  // comparison takes the same time wherever the texts differ. Fails with "webhook-signature has
  // no signature that matches" (kind kRefused) when none does. Once only.
  Result<std::size_t> Finish();

 private:
  WebhookVerifier(WebhookSigner signer, std::string signature_header);
  WebhookSigner signer_;
  std::string signature_header_;
};

}  // namespace platform
