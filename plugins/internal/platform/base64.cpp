#include "base64.hpp"

#include <array>
#include <cstdint>

namespace platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> v{};
  v.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = i;
  return v;
}();

std::uint8_t ValueOf(char c) { return kValues[static_cast<unsigned char>(c)]; }

// How many "=" end `text` (0, 1 or 2) when the text is well formed, else -1. Checks everything
// before a byte is decoded.
int CheckForm(std::string_view text) {
  if (text.size() % 4 != 0) return -1;
  int padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::string_view data = text.substr(0, text.size() - static_cast<std::size_t>(padding));
  for (const char c : data) {
    if (ValueOf(c) == kInvalid) return -1;
  }
  // The bits of the last character that no byte uses must be zero: 4 of them before "==", 2 of
  // them before "=".
  if (padding == 2 && (ValueOf(data.back()) & 0x0F) != 0) return -1;
  if (padding == 1 && (ValueOf(data.back()) & 0x03) != 0) return -1;
  return padding;
}

}  // namespace

void AppendBase64(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  const auto byte = [&](std::size_t i) -> std::uint32_t {
    return static_cast<unsigned char>(bytes[i]);
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[v >> 12 & 0x3F];
    *o++ = kAlphabet[v >> 6 & 0x3F];
    *o++ = kAlphabet[v & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  const std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  *o++ = kAlphabet[v >> 18];
  *o++ = kAlphabet[v >> 12 & 0x3F];
  *o++ = rest == 2 ? kAlphabet[v >> 6 & 0x3F] : '=';
  *o = '=';
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  const int padding = CheckForm(text);
  if (padding < 0) return Fail("base64 text is malformed");
  // Sized once, so that no copy of the bytes is left in a buffer given up on the way.
  std::string out(text.size() / 4 * 3 - static_cast<std::size_t>(padding), '\0');
  std::size_t o = 0;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text.substr(0, text.size() - static_cast<std::size_t>(padding))) {
    bits = bits << 6 | ValueOf(c);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out[o++] = static_cast<char>(bits >> held & 0xFF);
    }
  }
  return out;
}

}  // namespace platform
