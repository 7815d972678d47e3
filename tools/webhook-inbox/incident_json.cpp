#include "incident_json.hpp"

#include <functional>
#include <optional>
#include <string>

#include "platform/text.hpp"

namespace inbox {
namespace {

using platform::Fail;
using platform::Result;
using platform::Status;

constexpr int kMaxDepth = 64;

class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool AtEnd() const { return pos_ == s_.size(); }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }

  // Any value, checked and skipped.
  Status Value(int depth) {
    if (depth > kMaxDepth) return Fail("JSON nests too deeply");
    SkipSpace();
    if (Peek('"')) return String(nullptr);
    if (Peek('{')) return Object(depth);
    if (Take('[')) {
      SkipSpace();
      if (Take(']')) return {};
      for (;;) {
        PLATFORM_RETURN_IF_ERROR(Value(depth + 1));
        SkipSpace();
        if (Take(']')) return {};
        if (!Take(',')) return Fail("JSON array lacks \",\" or \"]\"");
      }
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(pos_).starts_with(word)) {
        pos_ += word.size();
        return {};
      }
    }
    return Number();
  }

  // An object. `member`, when set, is called for each key with the reader placed at its value,
  // and must consume that value; otherwise the values are checked and skipped.
  Status Object(int depth, const std::function<Status(const std::string&)>& member = {}) {
    if (!Take('{')) return Fail("JSON value is not an object");
    SkipSpace();
    if (Take('}')) return {};
    for (;;) {
      SkipSpace();
      std::string key;
      PLATFORM_RETURN_IF_ERROR(String(&key));
      SkipSpace();
      if (!Take(':')) return Fail("JSON object lacks \":\" after a key");
      SkipSpace();
      PLATFORM_RETURN_IF_ERROR(member ? member(key) : Value(depth + 1));
      SkipSpace();
      if (Take('}')) return {};
      if (!Take(',')) return Fail("JSON object lacks \",\" or \"}\"");
    }
  }

  // A string, decoded into `out` when it is not null.
  Status String(std::string* out) {
    if (!Take('"')) return Fail("JSON string expected");
    std::string text;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') {
        if (out != nullptr) *out = std::move(text);
        return {};
      }
      if (static_cast<unsigned char>(c) < 0x20)
        return Fail("JSON string holds a control character");
      if (c != '\\') {
        text.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) break;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          text.push_back(e);
          break;
        case 'b':
          text.push_back('\b');
          break;
        case 'f':
          text.push_back('\f');
          break;
        case 'n':
          text.push_back('\n');
          break;
        case 'r':
          text.push_back('\r');
          break;
        case 't':
          text.push_back('\t');
          break;
        case 'u': {
          std::optional<char32_t> r = Hex4();
          if (!r) return Fail("JSON string holds a bad \\u escape");
          if (*r >= 0xD800 && *r < 0xDC00 && s_.substr(pos_).starts_with("\\u")) {
            const std::size_t save = pos_;
            pos_ += 2;
            std::optional<char32_t> low = Hex4();
            if (low && *low >= 0xDC00 && *low < 0xE000) {
              *r = 0x10000 + ((*r - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          platform::AppendRune(text, *r);  // a lone surrogate becomes U+FFFD
          break;
        }
        default:
          return Fail("JSON string holds a bad escape");
      }
    }
    return Fail("JSON string does not end");
  }

 private:
  std::optional<char32_t> Hex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    char32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      r <<= 4;
      if (c >= '0' && c <= '9')
        r |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        r |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        r |= static_cast<char32_t>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return r;
  }

  bool Digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  Status Number() {
    Take('-');
    if (!Take('0') && !Digits()) return Fail("JSON value expected");
    if (Take('.') && !Digits()) return Fail("JSON number lacks fraction digits");
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return Fail("JSON number lacks exponent digits");
    }
    return {};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<IncidentKeys> ReadIncidentKeys(std::string_view text) {
  IncidentKeys keys;
  struct Wanted {
    std::string_view key;
    std::string* text;  // the string to fill, or nullptr for a key that holds an object
    bool seen = false;
  };
  Wanted wanted[] = {{"plugin_id", &keys.plugin_id},
                     {"camera_id", &keys.camera_id},
                     {"delivery_id", &keys.delivery_id},
                     {"detection", nullptr},
                     {"clip", nullptr}};

  JsonReader in(text);
  auto member = [&](const std::string& key) -> Status {
    for (Wanted& w : wanted) {
      if (key != w.key) continue;
      w.seen = true;
      if (w.text != nullptr) {
        if (!in.Peek('"')) return Fail("metadata " + key + " is not a string");
        return in.String(w.text);
      }
      if (!in.Peek('{')) return Fail("metadata " + key + " is not an object");
      return in.Value(1);
    }
    return in.Value(1);
  };
  in.SkipSpace();
  if (!in.Peek('{')) return Fail("metadata is not a JSON object");
  PLATFORM_RETURN_IF_ERROR(in.Object(0, member));
  in.SkipSpace();
  if (!in.AtEnd()) return Fail("metadata holds more than one JSON value");
  for (const Wanted& w : wanted) {
    if (!w.seen) return Fail("metadata lacks " + std::string(w.key));
  }
  return keys;
}

}  // namespace inbox
