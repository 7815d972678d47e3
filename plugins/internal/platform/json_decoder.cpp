// Reading: the Decoder that the record decoders drive, token by token.
#include <charconv>
#include <cstring>
#include <limits>

#include "json.hpp"
#include "json_bytes.hpp"
#include "text.hpp"

namespace platform::json::detail {
namespace {

// An input fragment for an error text, cut short when long.
std::string Excerpt(std::string_view s) {
  // The limit counts bytes. The callers pass number tokens, which are pure ASCII, so the cut
  // cannot split a character.
  constexpr std::size_t kMax = 40;
  if (s.size() <= kMax) return std::string(s);
  return std::string(s.substr(0, kMax)) + "...";
}

// The four hexadecimal digits at p, or -1 when one is not a hexadecimal digit.
std::int32_t Hex4(const char* p) {
  // The caller must have four readable bytes at p. The largest result is 0xFFFF, so -1 cannot be
  // mistaken for a value; "00e9" gives 233.
  std::int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = HexValue(p[i]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// Whether `key` equals `field` when letter case is ignored. Besides ASCII letters, the two
// non-ASCII runes whose simple case folding reaches an ASCII letter fold: U+017F (long s) to s and
// U+212A (Kelvin sign) to k.
bool EqualFold(std::string_view key, std::string_view field) {
  // Two indices are needed because a folded rune takes two or three bytes of `key` but matches a
  // single byte of `field`.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < field.size()) {
    char k = key[i];
    std::size_t step = 1;
    if (key.substr(i, 2) == "\xC5\xBF") {
      k = 's';
      step = 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      k = 'k';
      step = 3;
    }
    if (AsciiLower(k) != AsciiLower(field[j])) return false;
    i += step;
    ++j;
  }
  // Both sides must be used up; otherwise a mere prefix would count as a match.
  return i == key.size() && j == field.size();
}

}  // namespace

// The exact pass runs over every key before folding is tried, so an exact match wins even behind a
// folded one: with keys "ID" and "id", the key "id" gives index 1, not 0.
std::size_t MatchKey(const std::string_view* keys, std::size_t count, std::string_view key) {
  for (std::size_t i = 0; i < count; ++i) {
    if (keys[i] == key) return i;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (EqualFold(key, keys[i])) return i;
  }
  return count;
}

bool Decoder::Fail(std::string what) { return FailAt(std::move(what), p_); }

// Returns false so that callers can write `return FailAt(...)`. The offset counts bytes from the
// start of the input, starting at zero.
bool Decoder::FailAt(std::string what, const char* at) {
  error_ = std::move(what);
  error_.append(" at offset ");
  error_.append(std::to_string(at - begin_));
  return false;
}

// Checks for the end of input first, because the message reads the byte at p_. Callers may
// therefore use it without testing for the end themselves.
bool Decoder::Invalid(const char* context) {
  if (p_ == end_) return UnexpectedEnd();
  return Fail("invalid character " + DescribeByte(*p_) + " " + context);
}

bool Decoder::UnexpectedEnd() {
  p_ = end_;
  return Fail("unexpected end of input");
}

bool Decoder::DepthExceeded() {
  return Fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
}

// Judges the value by its first byte alone and consumes nothing, so the reported offset is where
// the value starts. A byte that cannot start a value is reported as a syntax error instead of a
// type error.
bool Decoder::Mismatch(const char* expected) {
  if (p_ == end_) return UnexpectedEnd();
  const char* found = nullptr;
  switch (*p_) {
    case '{':
      found = "an object";
      break;
    case '[':
      found = "an array";
      break;
    case '"':
      found = "a string";
      break;
    case 't':
    case 'f':
      found = "a boolean";
      break;
    case 'n':
      found = "null";
      break;
    default:
      if (*p_ == '-' || IsAsciiDigit(*p_)) {
        found = "a number";
      } else {
        return Invalid("looking for beginning of value");
      }
  }
  return Fail(std::string("expected ") + expected + ", found " + found);
}

bool Decoder::ExpectEnd() {
  PeekValue();
  if (p_ == end_) return true;
  return Invalid("after top-level value");
}

// The path grows from the inside out while the failed calls return: "id", then index 2, then
// "items" gives "id", "[2].id" and "items[2].id". A dot goes in only before a key, not before a
// bracket. Long keys are cut, since they may come straight from the input.
void Decoder::PrependKey(std::string_view key) {
  constexpr std::size_t kMax = 100;
  std::string step(key.substr(0, kMax));
  if (key.size() > kMax) step.append("...");
  if (!path_.empty() && path_.front() != '[') step.push_back('.');
  path_.insert(0, step);
}

void Decoder::PrependIndex(std::size_t index) {
  std::string step = "[" + std::to_string(index) + "]";
  if (!path_.empty() && path_.front() != '[') step.push_back('.');
  path_.insert(0, step);
}

// Moves the message out when there is no path, so call it once, after a failure.
Error Decoder::TakeError() {
  if (path_.empty()) return Error(std::move(error_));
  return Error(path_ + ": " + error_);
}

// Expects the opening brace to be consumed already. Closing an empty object here undoes the depth
// count that Enter added.
Decoder::Step Decoder::FirstMember() {
  const int c = PeekValue();
  if (c == '"') return Step::kItem;
  if (c == '}') {
    ++p_;
    --depth_;
    return Step::kEnd;
  }
  Invalid("looking for beginning of object key string");
  return Step::kError;
}

Decoder::Step Decoder::NextMember() {
  const int c = PeekValue();
  if (c == ',') {
    ++p_;
    // After a comma only another key will do, so {"a":1,} fails here on the closing brace.
    if (PeekValue() == '"') return Step::kItem;
    Invalid("looking for beginning of object key string");
    return Step::kError;
  }
  if (c == '}') {
    ++p_;
    --depth_;
    return Step::kEnd;
  }
  Invalid("after object key:value pair");
  return Step::kError;
}

Decoder::Step Decoder::FirstElement() {
  const int c = PeekValue();
  if (c == ']') {
    ++p_;
    --depth_;
    return Step::kEnd;
  }
  // Only the end of input is refused here. Any other byte counts as an element, and the value
  // reader that runs next decides whether it can start one.
  if (c == -1) {
    UnexpectedEnd();
    return Step::kError;
  }
  return Step::kItem;
}

Decoder::Step Decoder::NextElement() {
  const int c = PeekValue();
  if (c == ',') {
    ++p_;
    // Returns without looking past the comma. In [1,] the value reader then meets the bracket and
    // fails, because a bracket cannot start a value.
    return Step::kItem;
  }
  if (c == ']') {
    ++p_;
    --depth_;
    return Step::kEnd;
  }
  Invalid("after array element");
  return Step::kError;
}

// Expects p_ at the opening quotation mark, where FirstMember and NextMember leave it. An escaped
// key lands in key_buffer_, so reading a nested object's key may overwrite the one returned here.
bool Decoder::ReadKey(std::string_view& key) {
  if (!ScanString(key, &key_buffer_)) return false;
  if (PeekValue() != ':') return Invalid("after object key");
  ++p_;
  return true;
}

bool Decoder::ReadString(std::string& out) {
  if (p_ != end_ && *p_ == '"') {
    std::string_view text;
    if (check_only_) return ScanString(text, nullptr);
    if (!ScanString(text, &out)) return false;
    // Equal pointers mean ScanString has already decoded into `out`. Otherwise `text` views the
    // input and must be copied. A failed scan may leave `out` partly overwritten.
    if (text.data() != out.data()) out.assign(text);
    return true;
  }
  if (p_ != end_ && *p_ == 'n') return ReadNull();
  return Mismatch("a string");
}

// Scans the string at p_. When it holds no escapes and only valid UTF-8, `text` views it in the
// input. Otherwise it is decoded into *buf, which `text` then views; with no buf it is only
// checked.
bool Decoder::ScanString(std::string_view& text, std::string* buf) {
  // Steps over the opening quotation mark, which the caller must have seen at p_.
  const char* const start = ++p_;
  for (;;) {
    p_ = FindStringSpecial<true>(p_, end_);
    if (p_ == end_) return UnexpectedEnd();
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      text = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (c < 0x80) break;  // a backslash or a control byte
    const DecodedRune r = DecodeRune(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    // At a non-ASCII byte, size 1 marks invalid UTF-8, which has to be replaced and so cannot be
    // returned as a view of the input.
    if (r.size == 1) break;
    p_ += r.size;
  }

  // The slow way: decode escapes and replace invalid bytes.
  std::string scratch;
  // Without a buf, `text` may end up viewing this local string, so callers that pass null must
  // ignore `text`.
  std::string& out = buf != nullptr ? *buf : scratch;
  const bool keep = buf != nullptr;
  // The bytes scanned so far are plain and valid, so they are copied in one go and decoding
  // carries on from p_ instead of starting over.
  if (keep) out.assign(start, static_cast<std::size_t>(p_ - start));
  for (;;) {
    if (p_ == end_) return UnexpectedEnd();
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      text = out;
      return true;
    }
    // The first loop also stops at raw control bytes but leaves them to this check, with p_ still
    // on the byte so that the offset is right.
    if (c < 0x20) return Invalid("in string literal");
    if (c < 0x80 && c != '\\') {
      const char* run = p_;
      while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80 && *p_ != '"' && *p_ != '\\') {
        ++p_;
      }
      if (keep) out.append(run, static_cast<std::size_t>(p_ - run));
      continue;
    }
    if (c >= 0x80) {
      const DecodedRune r = DecodeRune(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
      if (keep) {
        if (r.size == 1) {
          AppendRune(out, kReplacementChar);
        } else {
          out.append(p_, r.size);
        }
      }
      p_ += r.size;
      continue;
    }
    // A backslash escape.
    if (++p_ == end_) return UnexpectedEnd();
    char simple = 0;
    switch (*p_) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return Invalid("in string escape code");
    }
    ++p_;
    if (simple != 0) {
      if (keep) out.push_back(simple);
      continue;
    }
    // Checks the digits one at a time so that an error points at the exact bad byte. After this
    // loop Hex4 cannot fail.
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return UnexpectedEnd();
      if (HexValue(*p_) < 0) return Invalid("in \\u hexadecimal character escape");
    }
    auto rune = static_cast<char32_t>(Hex4(p_ - 4));
    if (rune >= 0xD800 && rune <= 0xDFFF) {
      // Only a high surrogate directly followed by an escaped low one forms a pair; any other
      // surrogate reads as U+FFFD and whatever follows is read on its own.
      std::int32_t low = -1;
      if (rune <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') low = Hex4(p_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        p_ += 6;
      } else {
        rune = kReplacementChar;
      }
    }
    if (keep) AppendRune(out, rune);
  }
}

// Needs a byte at p_, since it is read without an end check. Stops at the first byte that cannot
// continue the number and leaves it to the caller.
bool Decoder::ScanNumber(const char*& start, bool& integral) {
  start = p_;
  if (*p_ == '-' && ++p_ == end_) return UnexpectedEnd();
  // Nothing but a fraction or exponent may follow a leading zero. For 01 the token is just "0",
  // and the 1 is refused by whatever reads next, such as NextElement.
  if (*p_ == '0') {
    ++p_;
  } else if (IsAsciiDigit(*p_) && *p_ != '0') {
    while (p_ != end_ && IsAsciiDigit(*p_)) ++p_;
  } else {
    return Invalid("in numeric literal");
  }
  integral = true;
  if (p_ != end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ == end_ || !IsAsciiDigit(*p_)) return Invalid("after decimal point in numeric literal");
    while (p_ != end_ && IsAsciiDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !IsAsciiDigit(*p_)) return Invalid("in exponent of numeric literal");
    while (p_ != end_ && IsAsciiDigit(*p_)) ++p_;
  }
  return true;
}

// On a wrong byte p_ stays on it, so "nope" read as null fails at its second byte, expecting 'u'.
// The byte after the word is left to the next read.
bool Decoder::ScanLiteral(std::string_view word) {
  for (char expected : word) {
    if (p_ == end_) return UnexpectedEnd();
    if (*p_ != expected) {
      return Invalid(
          ("in literal " + std::string(word) + " (expecting '" + expected + "')").c_str());
    }
    ++p_;
  }
  return true;
}

// Takes no destination, which is how null leaves a scalar or record unchanged.
bool Decoder::ReadNull() { return ScanLiteral("null"); }

bool Decoder::ReadBool(bool& out) {
  if (p_ != end_) {
    switch (*p_) {
      case 't':
        if (!ScanLiteral("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!ScanLiteral("false")) return false;
        out = false;
        return true;
      case 'n':
        return ReadNull();
    }
  }
  return Mismatch("a boolean");
}

// Goes by the form of the number, not its value: 1.0 and 1e3 are refused although they are whole.
// `out` is written only on success.
bool Decoder::ReadInt(std::int64_t& out) {
  if (p_ == end_ || (*p_ != '-' && !IsAsciiDigit(*p_))) {
    if (p_ != end_ && *p_ == 'n') return ReadNull();
    return Mismatch("an integer");
  }
  const char* start = nullptr;
  bool integral = false;
  if (!ScanNumber(start, integral)) return false;
  const std::string_view token(start, static_cast<std::size_t>(p_ - start));
  // p_ is already past the number, so the error is placed at its start.
  if (!integral) return FailAt("number " + Excerpt(token) + " is not an integer", start);
  const bool negative = token.front() == '-';
  const std::string_view digits = token.substr(negative ? 1 : 0);
  std::uint64_t v = 0;
  // May wrap for 20 or more digits, but those are refused by their count below without using v.
  // Any 19 digits fit in 64 unsigned bits. ScanNumber allows no leading zeros, so the digit count
  // reflects the magnitude.
  for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  // Up to 18 digits cannot overflow; 19 may exceed the range, 20 or more always do.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (digits.size() > 19 || (digits.size() == 19 && v > limit)) {
    return FailAt("number " + Excerpt(token) + " is out of the int64 range", start);
  }
  // Negating while unsigned avoids signed overflow: for the smallest int64, v is 2^63, 0 - v is
  // 2^63 again, and the cast yields the minimum.
  out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

bool Decoder::ReadFloat(double& out) {
  if (p_ == end_ || (*p_ != '-' && !IsAsciiDigit(*p_))) {
    if (p_ != end_ && *p_ == 'n') return ReadNull();
    return Mismatch("a number");
  }
  const char* start = nullptr;
  bool integral = false;
  if (!ScanNumber(start, integral)) return false;
  double v = 0;
  // ScanNumber has already enforced the JSON grammar, so the only failure left to sort out here is
  // a number out of range.
  const auto res = std::from_chars(start, p_, v);
  if (res.ec == std::errc{}) {
    out = v;
    return true;
  }
  // Out of range: an underflow reads as zero, an overflow fails. Find the decimal exponent of
  // the leading significant digit to tell them apart.
  const std::string_view token(start, static_cast<std::size_t>(p_ - start));
  const bool negative = token.front() == '-';
  std::string_view digits = token.substr(negative ? 1 : 0);
  const std::size_t e = digits.find_first_of("eE");
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = digits.substr(e + 1);
    const bool exp_negative = ex.front() == '-';
    if (ex.front() == '-' || ex.front() == '+') ex.remove_prefix(1);
    // The cap keeps an absurdly long exponent from overflowing int64 while leaving it far outside
    // the range of a double.
    for (char c : ex) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (exp_negative) exponent = -exponent;
    digits = digits.substr(0, e);
  }
  // Without a dot, find returns npos, and the minimum turns that into the digit count. "123.4" has
  // its dot at 3, so its leading digit stands at 10^2.
  const std::size_t dot = std::min(digits.find('.'), digits.size());
  std::int64_t lead = static_cast<std::int64_t>(dot) - 1;  // position of the first digit
  if (digits.front() == '0') {
    const std::size_t nonzero = digits.find_first_not_of("0.");
    // For "0.00012" the dot is at 1 and the first nonzero digit at 5, which gives -4, as in
    // 1.2e-4.
    lead = nonzero == std::string_view::npos ? -1 : -static_cast<std::int64_t>(nonzero - dot);
  }
  // The sign alone decides, because a number refused as out of range is either huge or tiny.
  // 1e-400 gives 0 - 400 and reads as zero, keeping its sign; 1e400 gives 400 and fails.
  if (lead + exponent < 0) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  return FailAt("number " + Excerpt(token) + " is out of the float64 range", start);
}

// Uses a loop and a bitmap instead of recursion, so stack use does not grow with nesting. In
// {"a":[1,2]} the level rises to 2, NextElement moves from 1 to 2, and then both containers close
// in the inner loop, which returns at level 0.
bool Decoder::SkipValue() {
  std::array<std::uint64_t, kMaxDepth / 64> in_object{};  // one bit per container opened here
  int level = 0;
  const auto is_object = [&](int l) {
    return (in_object[static_cast<std::size_t>(l) / 64] >> (l % 64) & 1) != 0;
  };
  // Does not use ReadKey, because that could overwrite key_buffer_ while DecodeRecord still holds
  // the unknown key as a view of it for PrependKey.
  const auto skip_key = [&] {
    std::string_view ignored;
    if (!ScanString(ignored, nullptr)) return false;
    if (PeekValue() != ':') return Invalid("after object key");
    ++p_;
    return true;
  };
  for (;;) {
    // A value starts here.
    const int c = PeekValue();
    bool ended = true;  // whether the value ended here, or a container opened
    switch (c) {
      case '{':
      case '[': {
        // depth_ also counts the records and lists around this value, so the limit covers the
        // whole nesting. As level is below depth_ after this call, it stays under kMaxDepth and
        // within the bitmap.
        if (!Enter()) return false;
        const auto bit = std::uint64_t{1} << (level % 64);
        if (c == '{') {
          in_object[static_cast<std::size_t>(level) / 64] |= bit;
        } else {
          // The bit may be left over from an earlier sibling: in [{"a":1},[2]] the object sets the
          // bit that the inner array then has to clear.
          in_object[static_cast<std::size_t>(level) / 64] &= ~bit;
        }
        const Step step = c == '{' ? FirstMember() : FirstElement();
        if (step == Step::kError) return false;
        // An empty container has already been closed by the First call, so level stays as it was
        // and the container counts as an ended value.
        if (step == Step::kItem) {
          ++level;
          if (c == '{' && !skip_key()) return false;
          ended = false;
        }
        break;
      }
      case '"': {
        std::string_view ignored;
        if (!ScanString(ignored, nullptr)) return false;
        break;
      }
      case 't':
        if (!ScanLiteral("true")) return false;
        break;
      case 'f':
        if (!ScanLiteral("false")) return false;
        break;
      case 'n':
        if (!ScanLiteral("null")) return false;
        break;
      case -1:
        return UnexpectedEnd();
      default: {
        if (c != '-' && !IsAsciiDigit(static_cast<char>(c))) {
          return Invalid("looking for beginning of value");
        }
        const char* start = nullptr;
        bool integral = false;
        if (!ScanNumber(start, integral)) return false;
      }
    }
    if (!ended) continue;
    // Close the containers that end after this value, up to one that holds a further element.
    for (;;) {
      if (level == 0) return true;
      // The bit of the innermost open container tells whether a key must follow the next comma.
      const bool object = is_object(level - 1);
      const Step step = object ? NextMember() : NextElement();
      if (step == Step::kError) return false;
      if (step == Step::kItem) {
        // The next member's key and colon are consumed here, so the outer loop again starts at a
        // value.
        if (object && !skip_key()) return false;
        break;
      }
      --level;
    }
  }
}

}  // namespace platform::json::detail
