// The end of the first JSON value of a stream, found chunk by chunk without decoding it.
#include <string>

#include "json.hpp"
#include "json_bytes.hpp"

namespace platform::json {
namespace {

using detail::DescribeByte;
using detail::FindStringSpecial;
using detail::kOnes;
using detail::ZeroBytes;

// The first byte in [p, end) that opens or closes a string, an object or an array; `end` when
// there is none. Eight bytes at a time.
const char* FindStructural(const char* p, const char* end) {
  // The shift below turns a bit position into a byte position, which holds only when the first
  // byte in memory is the lowest byte of the word. Elsewhere the byte loop does all the work.
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      // With bit 5 set, '[' becomes '{' and ']' becomes '}', and no other byte becomes either.
      const std::uint64_t folded = x | (kOnes * 0x20);
      const std::uint64_t hits = ZeroBytes(x ^ (kOnes * '"')) | ZeroBytes(folded ^ (kOnes * '{')) |
                                 ZeroBytes(folded ^ (kOnes * '}'));
      // The lowest set bit belongs to the earliest hit, and dividing its index by 8 gives the
      // byte: a flag anywhere in bits 16 to 23 yields 2, so p + 2.
      if (hits != 0) return p + (std::countr_zero(hits) >> 3);
      p += 8;
    }
  }
  // Takes the last bytes, fewer than eight, which a whole-word load would overrun.
  for (; p != end; ++p) {
    const char c = *p;
    if (c == '"' || c == '{' || c == '}' || c == '[' || c == ']') return p;
  }
  return end;
}

}  // namespace

std::unexpected<Error> FirstValueScanner::Fail(std::string_view what, std::size_t offset) {
  return platform::Fail(std::string(what) + " at offset " + std::to_string(offset));
}

// Returns the end as an offset into the whole stream, nullopt while more input is needed, or an
// error. Chunks must arrive in order, followed by Finish. Inside brackets only strings and bracket
// pairing are checked, so "[1 2,,]" ends at 7 without complaint.
Result<std::optional<std::size_t>> FirstValueScanner::Feed(std::string_view chunk) {
  const auto done = [&](std::size_t end) -> std::optional<std::size_t> {
    state_ = State::kDone;
    end_ = end;
    return end;
  };
  const auto invalid = [&](std::size_t i, const char* context) {
    return Fail("invalid character " + DescribeByte(chunk[i]) + " " + context, offset_ + i);
  };
  // Once the end is known, later chunks are neither read nor counted.
  if (state_ == State::kDone) return end_;
  const char* const first = chunk.data();
  const char* const last = first + chunk.size();
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    // Inside strings and between brackets most bytes change nothing: skip to the next that does.
    if (state_ == State::kString) {
      i = static_cast<std::size_t>(FindStringSpecial<false>(first + i, last) - first);
      // Leaves the loop, not the function, so offset_ still advances and the state carries into
      // the next chunk.
      if (i == chunk.size()) break;
    } else if (state_ == State::kNested) {
      i = static_cast<std::size_t>(FindStructural(first + i, last) - first);
      if (i == chunk.size()) break;
    }
    const char c = chunk[i];
    switch (state_) {
      case State::kStart:
        switch (c) {
          case ' ':
          case '\t':
          case '\n':
          case '\r':
            break;
          case '{':
          case '[':
            in_object_[0] = c == '{' ? 1 : 0;
            depth_ = 1;
            state_ = State::kNested;
            break;
          case '"':
            state_ = State::kString;
            break;
          case '-':
            state_ = State::kNumberSign;
            break;
          case '0':
            state_ = State::kNumberZero;
            break;
          case 't':
            // Holds the letters still to come, so a literal may be cut anywhere between chunks.
            // The view refers to a string literal, which outlives the call.
            literal_rest_ = "rue";
            state_ = State::kLiteral;
            break;
          case 'f':
            literal_rest_ = "alse";
            state_ = State::kLiteral;
            break;
          case 'n':
            literal_rest_ = "ull";
            state_ = State::kLiteral;
            break;
          default:
            if (!IsAsciiDigit(c)) return invalid(i, "looking for beginning of value");
            state_ = State::kNumberInt;
        }
        break;
      case State::kNested:
        switch (c) {
          case '"':
            state_ = State::kString;
            break;
          case '{':
          case '[': {
            // Tested before the push, so the level index used below is at most kMaxDepth - 1.
            if (depth_ == kMaxDepth) {
              return Fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels",
                          offset_ + i);
            }
            // One bit for each open level, 1 for an object and 0 for an array: level 70 is bit 6
            // of word 1. The 0 must be written too, because a closed sibling may have left a 1
            // there.
            const auto bit = std::uint64_t{1} << (depth_ % 64);
            auto& word = in_object_[static_cast<std::size_t>(depth_) / 64];
            word = c == '{' ? word | bit : word & ~bit;
            ++depth_;
            break;
          }
          case '}':
          case ']': {
            // The innermost open level has index depth_ - 1, so the count drops before its bit is
            // read. It cannot go negative, since reaching 0 ends the scan.
            --depth_;
            const bool object =
                (in_object_[static_cast<std::size_t>(depth_) / 64] >> (depth_ % 64) & 1) != 0;
            if (object != (c == '}')) {
              return invalid(i, object ? "inside an object" : "inside an array");
            }
            if (depth_ == 0) return done(offset_ + i + 1);
            break;
          }
          default:
            break;
        }
        break;
      case State::kString:
        if (c == '"') {
          // At depth 0 the string is itself the top-level value; otherwise scanning resumes in the
          // container around it.
          if (depth_ == 0) return done(offset_ + i + 1);
          state_ = State::kNested;
        } else if (c == '\\') {
          state_ = State::kStringEscape;
        } else if (static_cast<unsigned char>(c) < 0x20) {
          return invalid(i, "in string literal");
        }
        break;
      case State::kStringEscape:
        state_ = State::kString;
        break;
      case State::kLiteral:
        if (c != literal_rest_.front()) return invalid(i, "in literal");
        literal_rest_.remove_prefix(1);
        if (literal_rest_.empty()) return done(offset_ + i + 1);
        break;
      case State::kNumberSign:
        if (c == '0') {
          state_ = State::kNumberZero;
        } else if (IsAsciiDigit(c)) {
          state_ = State::kNumberInt;
        } else {
          return invalid(i, "in numeric literal");
        }
        break;
      case State::kNumberZero:
      case State::kNumberInt:
        // A leading zero takes no further digit, so "01" ends at 1.
        if (state_ == State::kNumberInt && IsAsciiDigit(c)) break;
        if (c == '.') {
          state_ = State::kNumberDot;
        } else if (c == 'e' || c == 'E') {
          state_ = State::kNumberE;
        } else {
          // A number is ended by the byte after it, which is not part of the value, hence no + 1
          // here.
          return done(offset_ + i);
        }
        break;
      case State::kNumberDot:
        if (!IsAsciiDigit(c)) return invalid(i, "after decimal point in numeric literal");
        state_ = State::kNumberFrac;
        break;
      case State::kNumberFrac:
        if (IsAsciiDigit(c)) break;
        if (c != 'e' && c != 'E') return done(offset_ + i);
        state_ = State::kNumberE;
        break;
      case State::kNumberE:
        // A sign is accepted only directly after the e; otherwise the byte must already be the
        // first exponent digit.
        if (c == '+' || c == '-') {
          state_ = State::kNumberExpSign;
          break;
        }
        [[fallthrough]];
      case State::kNumberExpSign:
        if (!IsAsciiDigit(c)) return invalid(i, "in exponent of numeric literal");
        state_ = State::kNumberExp;
        break;
      case State::kNumberExp:
        if (!IsAsciiDigit(c)) return done(offset_ + i);
        break;
      case State::kDone:
        return end_;
    }
  }
  offset_ += chunk.size();
  return std::nullopt;
}

// Only the end of input can complete a number such as "120", and the four states listed are those
// where its digits already form a whole number. The end is stored, so a repeated call gives the
// same answer. Anything else unfinished, or no value at all, is an error.
Result<std::size_t> FirstValueScanner::Finish() {
  switch (state_) {
    case State::kDone:
      return end_;
    case State::kNumberZero:
    case State::kNumberInt:
    case State::kNumberFrac:
    case State::kNumberExp:
      state_ = State::kDone;
      end_ = offset_;
      return end_;
    default:
      return Fail("unexpected end of input", offset_);
  }
}

}  // namespace platform::json
