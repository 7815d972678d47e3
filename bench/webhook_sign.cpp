// How fast a delivery's body is signed: 128 MiB fed to WebhookSigner in 64 KiB pieces, with one key
// and with two (a rotation), once from a 128 MiB buffer in memory and once through one 64 KiB
// buffer, as a streamed delivery passes its body on (the bytes then are in the cache). One line per
// case with the best of N runs in MiB/s, beside a plain read of the 128 MiB buffer (a byte sum):
// the floor of what touching it costs here.
//
//   build/default/bench/webhook_sign [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base64.hpp"
#include "platform/webhook_signature.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBodyBytes = 128u << 20;
constexpr std::size_t kPiece = 64u << 10;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One signing of `body`, in seconds; exits on an error. With `through_piece`, the first piece of
// `body` is fed again and again instead, as many bytes in all.
double SignOnce(const platform::SigningKeys& keys, std::string_view body, bool through_piece) {
  const auto start = Clock::now();
  platform::Result<platform::WebhookSigner> signer =
      platform::WebhookSigner::Start(keys, "front-door:incident:42", 1767323045);
  if (!signer) {
    std::fprintf(stderr, "%s\n", signer.error().Message().c_str());
    std::exit(1);
  }
  for (std::size_t at = 0; at < body.size(); at += kPiece) {
    if (!signer->Update(body.substr(through_piece ? 0 : at, kPiece))) std::exit(1);
  }
  if (!signer->Finish()) std::exit(1);
  return Seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  if (argc == 3 && std::string_view(argv[1]) == "--runs") runs = std::max(1, std::atoi(argv[2]));
  std::string body(kBodyBytes, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 2654435761u >> 13);

  const std::string one = "whsec_" + platform::Base64Encode(std::string(32, 'a'));
  const std::string two = one + " whsec_" + platform::Base64Encode(std::string(32, 'b'));
  const double mib = static_cast<double>(kBodyBytes) / (1 << 20);

  double floor = 1e9;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    unsigned sum = 0;
    for (const char c : body) sum += static_cast<unsigned char>(c);
    floor = std::min(floor, Seconds(Clock::now() - start));
    if (sum == 1) std::puts("");  // keeps the loop
  }
  std::printf("read the 128 MiB buffer (byte sum)              %6.0f MiB/s\n", mib / floor);
  for (const bool through_piece : {false, true}) {
    for (const auto& [keys_name, text] : {std::pair{"one key", one}, std::pair{"two keys", two}}) {
      const platform::Result<platform::SigningKeys> keys = platform::SigningKeys::Parse(text);
      if (!keys) return 1;
      double best = 1e9;
      for (int r = 0; r < runs; ++r) best = std::min(best, SignOnce(*keys, body, through_piece));
      std::printf("sign 128 MiB, %-8s from a %s %6.0f MiB/s (%.3f s)\n", keys_name,
                  through_piece ? "64 KiB buffer " : "128 MiB buffer", mib / best, best);
    }
  }
  return 0;
}
