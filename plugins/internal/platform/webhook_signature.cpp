/*
 * Parses a text of secrets into HMAC keys, signs a streamed body with each key, and checks a
 * received header by signing the same body again and comparing the texts. Parse fills one shared
 * block of key bytes that a signer reads in Start. There each context is keyed and fed the id and
 * timestamp; Update adds body bytes to all contexts, and Finish takes them out of the signer and
 * writes one entry per key. The verifier vets the headers first, then runs a signer of its own, so
 * both directions compute the MAC on one path.
 */
#include "webhook_signature.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "base64.hpp"

namespace platform {
namespace {

constexpr std::string_view kSecretPrefix = "whsec_";
// kWrongLength spells this range out as "24 to 64", so the limits and the sentence must change
// together.
constexpr std::size_t kMinKeyBytes = 24;
constexpr std::size_t kMaxKeyBytes = 64;
constexpr std::string_view kVersionPrefix = "v1,";
constexpr std::size_t kSha256Bytes = 32;

// The one conversion of libcrypto's error queue: "<context>: <the first error's text>". The
// queue is emptied, so that a later failure is not blamed on this one.
Error OpenSslError(std::string_view context) {
  // Takes the oldest queued error, so it has to run before the clear, which would drop it.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(context) + ": libcrypto failed without a reason");
  // ERR_error_string_n cuts a longer text to fit and ends it with NUL, so data() can be read as a
  // C string.
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return Error(std::string(context) + ": " + text.data());
}

// Unlike std::isspace, this does not depend on the locale and is defined for negative char values.
bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The items of `text` between runs of ASCII white space.
std::vector<std::string_view> SplitAtSpace(std::string_view text) {
  // The items are views into `text`, which must outlive them.
  std::vector<std::string_view> items;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsAsciiSpace(text[i])) ++i;
    const std::size_t begin = i;
    while (i < text.size() && !IsAsciiSpace(text[i])) ++i;
    // White space at the end leaves begin at text.size(); this check keeps that from adding an
    // empty item.
    if (i > begin) items.push_back(text.substr(begin, i - begin));
  }
  return items;
}

// Wipes a string that held key bytes. OPENSSL_cleanse is not optimised away as a plain store
// into memory about to be freed would be.
void Wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// With kNotBase64, 2 and "is not" the result ends in "followed by base64 (secret 2 is not)".
std::string Numbered(std::string_view sentence, std::size_t position, std::string_view verb) {
  return std::string(sentence) + " (secret " + std::to_string(position) + " " + std::string(verb) +
         ")";
}

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

// Marks a failure as the delivery's own fault; libcrypto's failures are built without this kind.
Error Refused(std::string message) { return Error(std::move(message), ErrorKind::kRefused); }

}  // namespace

// The key bytes, wiped when the last SigningKeys that shares them goes.
struct SigningKeys::Keys {
  // Has to be declared, because the deleted copy constructor suppresses the implicit default one.
  Keys() = default;
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  ~Keys() {
    for (std::string& key : bytes) Wipe(key);
  }
  std::vector<std::string> bytes;  // reserved once: never reallocated, so never copied
};

namespace {

constexpr std::string_view kTooFewSecrets = "SIGNING_SECRETS must hold at least one secret";
constexpr std::string_view kNotBase64 = "SIGNING_SECRETS must be whsec_ followed by base64";
constexpr std::string_view kWrongLength = "SIGNING_SECRETS must decode to 24 to 64 bytes per secret";
constexpr std::string_view kRepeated = "SIGNING_SECRETS must not repeat a secret";

std::string TooManySecrets() {
  return "SIGNING_SECRETS must hold at most " + std::to_string(kMaxSigningSecrets) + " secrets";
}

// The numbered sentences of the secret at `position` (from 1), in the order Parse checks them.
std::array<std::string, 3> NumberedSentences(std::size_t position) {
  // Parse builds the same sentences with its own calls to Numbered, so a changed text or verb must
  // be changed in both places.
  return {Numbered(kNotBase64, position, "is not"), Numbered(kWrongLength, position, "does not"),
          Numbered(kRepeated, position, "does")};
}

}  // namespace

// Checks the count before decoding anything and stops at the first bad secret. Keys accepted until
// then are wiped by ~Keys when `keys` goes out of scope.
Result<SigningKeys> SigningKeys::Parse(std::string_view text) {
  const std::vector<std::string_view> items = SplitAtSpace(text);
  if (items.empty()) return Fail(std::string(kTooFewSecrets));
  if (items.size() > kMaxSigningSecrets) return Fail(TooManySecrets());
  auto keys = std::make_shared<Keys>();
  keys->bytes.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string_view item = items[i];
    // The text "no prefix" reaches no caller: a missing prefix and a failed decoding both end in
    // the numbered sentence below.
    Result<std::string> key = item.starts_with(kSecretPrefix)
                                  ? Base64Decode(item.substr(kSecretPrefix.size()))
                                  : Fail("no prefix");
    if (!key) return Fail(Numbered(kNotBase64, i + 1, "is not"));
    if (key->size() < kMinKeyBytes || key->size() > kMaxKeyBytes) {
      // This string is not in Keys yet, so ~Keys would not wipe it; each refusal after decoding
      // must do so itself.
      Wipe(*key);
      return Fail(Numbered(kWrongLength, i + 1, "does not"));
    }
    // Compares decoded bytes with each earlier key, so the later of two equal secrets is the one
    // named: A B A reports secret 3. The sizes are compared first because CRYPTO_memcmp reads the
    // same length from both sides.
    for (const std::string& earlier : keys->bytes) {
      if (earlier.size() == key->size() &&
          CRYPTO_memcmp(earlier.data(), key->data(), key->size()) == 0) {
        Wipe(*key);
        return Fail(Numbered(kRepeated, i + 1, "does"));
      }
    }
    // 24 bytes or more live on the heap, so the move hands the buffer over and copies nothing.
    keys->bytes.push_back(std::move(*key));
  }
  return SigningKeys(std::move(keys));
}

std::vector<std::string> SigningKeys::ErrorSentences() {
  std::vector<std::string> sentences{std::string(kTooFewSecrets), TooManySecrets()};
  for (std::size_t position = 1; position <= kMaxSigningSecrets; ++position) {
    // The loop keeps the returned array alive until it ends, so its strings can be moved out.
    for (std::string& sentence : NumberedSentences(position)) sentences.push_back(std::move(sentence));
  }
  return sentences;
}

// Compares contents, not the shared pointer, so two separate Parse calls can give equal sets.
bool operator==(const SigningKeys& a, const SigningKeys& b) {
  const std::vector<std::string>& x = a.keys_->bytes;
  const std::vector<std::string>& y = b.keys_->bytes;
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].size() != y[i].size() || CRYPTO_memcmp(x[i].data(), y[i].data(), x[i].size()) != 0) {
      return false;
    }
  }
  return true;
}

std::size_t SigningKeys::Count() const { return keys_->bytes.size(); }

// One HMAC-SHA256 context per key, each keyed and fed "<id>.<timestamp>.".
struct WebhookSigner::Macs {
  std::vector<MacCtx> contexts;
};

// The special members are defined here because Macs is incomplete in the header and unique_ptr
// needs the full type to delete it. A moved-from signer has a null macs_ and answers like a
// finished one.
WebhookSigner::WebhookSigner(std::unique_ptr<Macs> macs) : macs_(std::move(macs)) {}
WebhookSigner::WebhookSigner(WebhookSigner&&) noexcept = default;
WebhookSigner& WebhookSigner::operator=(WebhookSigner&&) noexcept = default;
WebhookSigner::~WebhookSigner() = default;

Result<WebhookSigner> WebhookSigner::Start(const SigningKeys& keys, std::string_view id,
                                           std::int64_t timestamp) {
  constexpr std::string_view kContext = "sign webhook";
  // Each context takes its own reference to the fetched algorithm, so this one may be released
  // when Start returns.
  const std::unique_ptr<EVP_MAC, MacDeleter> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!hmac) return Fail(OpenSslError(kContext));
  // The parameter constructor wants a non-const char pointer, hence an array; length 0 makes it
  // measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // The longest int64 text has 20 characters, so to_chars cannot run out of room. It writes no
  // NUL, so printed.ptr marks the end.
  std::array<char, 24> number{};
  const auto printed = std::to_chars(number.data(), number.data() + number.size(), timestamp);
  std::string prefix;
  // The 2 is for the dots: id "msg_1" at 1614265330 gives "msg_1.1614265330.", and the body
  // follows directly.
  prefix.reserve(id.size() + number.size() + 2);
  prefix.append(id).append(".").append(number.data(), printed.ptr).append(".");

  auto macs = std::make_unique<Macs>();
  macs->contexts.reserve(keys.keys_->bytes.size());
  for (const std::string& key : keys.keys_->bytes) {
    MacCtx ctx(EVP_MAC_CTX_new(hmac.get()));
    if (!ctx ||
        EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     params) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(prefix.data()),
                       prefix.size()) != 1) {
      return Fail(OpenSslError(kContext));
    }
    macs->contexts.push_back(std::move(ctx));
  }
  return WebhookSigner(std::move(macs));
}

// A failure part way leaves some contexts with the piece and others without it, so the caller must
// drop the signer instead of feeding the piece again.
Status WebhookSigner::Update(std::string_view bytes) {
  if (!macs_) return Fail("sign webhook: signer is finished");
  // Each piece goes through every key's context while it is still in the cache.
  for (const MacCtx& ctx : macs_->contexts) {
    if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) != 1) {
      return Fail(OpenSslError("sign webhook"));
    }
  }
  return {};
}

Result<std::string> WebhookSigner::Finish() {
  if (!macs_) return Fail("sign webhook: signer is finished");
  // Emptying macs_ before any work makes the signer spent even when a MAC fails below.
  const std::unique_ptr<Macs> macs = std::move(macs_);
  std::string header;
  for (const MacCtx& ctx : macs->contexts) {
    std::array<unsigned char, kSha256Bytes> mac{};
    std::size_t size = 0;
    if (EVP_MAC_final(ctx.get(), mac.data(), &size, mac.size()) != 1 || size != mac.size()) {
      return Fail(OpenSslError("sign webhook"));
    }
    // Puts spaces between entries only. An entry is 3 characters of prefix and 44 of base64, so
    // two keys give 47 + 1 + 47 = 95.
    if (!header.empty()) header.push_back(' ');
    header.append(kVersionPrefix);
    AppendBase64(header, std::string_view(reinterpret_cast<const char*>(mac.data()), size));
  }
  return header;
}

WebhookVerifier::WebhookVerifier(WebhookSigner signer, std::string signature_header)
    : signer_(std::move(signer)), signature_header_(std::move(signature_header)) {}

Result<WebhookVerifier> WebhookVerifier::Start(const SigningKeys& keys,
                                               const WebhookHeaders& headers, std::int64_t now) {
  if (headers.id.empty()) return Fail(Refused("webhook-id is missing"));
  if (headers.timestamp.empty()) return Fail(Refused("webhook-timestamp is missing"));
  if (headers.signature.empty()) return Fail(Refused("webhook-signature is missing"));
  // Not empty after the checks above, so ts[0] below exists.
  const std::string_view ts = headers.timestamp;
  std::int64_t timestamp = 0;
  // from_chars takes a leading minus, which the digit check refuses. It stops at the dot of
  // "1614265330.5", which the end check catches, and reports 19 digits beyond int64 through ec.
  const auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), timestamp);
  if (ts.size() > 19 || ts[0] < '0' || ts[0] > '9' || ec != std::errc() ||
      end != ts.data() + ts.size()) {
    return Fail(Refused("webhook-timestamp is not a number"));
  }
  // Exactly 300 seconds still passes and 301 does not. The parsed timestamp is not negative, so
  // with a non-negative `now` neither subtraction can overflow.
  if (now - timestamp > kWebhookTolerance.count()) {
    return Fail(Refused("webhook-timestamp is too old"));
  }
  if (timestamp - now > kWebhookTolerance.count()) {
    return Fail(Refused("webhook-timestamp is too new"));
  }
  Result<WebhookSigner> signer = WebhookSigner::Start(keys, headers.id, timestamp);
  // Passed on as it is, so a libcrypto failure does not turn into a refusal of the delivery.
  if (!signer) return Fail(std::move(signer).error());
  // Copies the signature text, since the header views need not live until Finish.
  return WebhookVerifier(std::move(*signer), std::string(headers.signature));
}

Status WebhookVerifier::Update(std::string_view bytes) { return signer_.Update(bytes); }

Result<std::size_t> WebhookVerifier::Finish() {
  Result<std::string> expected = signer_.Finish();
  if (!expected) return Fail(std::move(expected).error());
  // Ours, one per key in order: "v1,<base64>" separated by spaces.
  const std::vector<std::string_view> ours = SplitAtSpace(*expected);
  std::string_view theirs = signature_header_;
  while (!theirs.empty()) {
    const std::size_t space = theirs.find(' ');
    const std::string_view entry = theirs.substr(0, space);
    // Without the npos case, space + 1 would wrap to 0 and the loop would go over the same text
    // forever.
    theirs = space == std::string_view::npos ? std::string_view() : theirs.substr(space + 1);
    if (!entry.starts_with(kVersionPrefix)) continue;  // another scheme, or an empty entry
    // Any entry may match any key; the first entry that matches decides which position is
    // returned. Comparing base64 texts means the received entry is never decoded.
    for (std::size_t k = 0; k < ours.size(); ++k) {
      if (entry.size() == ours[k].size() &&
          CRYPTO_memcmp(entry.data(), ours[k].data(), entry.size()) == 0) {
        return k;
      }
    }
  }
  return Fail(Refused("webhook-signature has no signature that matches"));
}

}  // namespace platform
