// Writing: the strings, integers and floats that the record encoders put together.
#include <array>
#include <charconv>
#include <cmath>

#include "json.hpp"
#include "json_bytes.hpp"
#include "text.hpp"

namespace platform::json {
namespace {

using detail::kHexDigits;

// Bytes that AppendString does not copy unchanged: controls, the quotation mark, the backslash,
// the HTML specials < > &, and every non-ASCII byte, whose UTF-8 sequence must be checked.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = true;
  for (std::size_t c = 0x80; c < 0x100; ++c) t[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

// Scans with `p` while `run` marks the first byte not yet written, so ordinary bytes are copied in
// bulk and only escapes are appended piecemeal. For a<b, the flush at "<" copies "a", the escape
// follows, and `run` restarts at "b" for the final flush.
void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;  // start of the bytes not yet copied
  const auto flush = [&] { out.append(run, static_cast<std::size_t>(p - run)); };
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (!kNeedsEscape[c]) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const DecodedRune r = DecodeRune(std::string_view(p, static_cast<std::size_t>(end - p)));
      // A byte from 0x80 up starts a sequence of at least two bytes when valid, so a size of 1
      // means invalid UTF-8. Valid sequences stay in the run; the two separators are escaped
      // because older JavaScript treats them as line ends.
      if (r.size > 1 && r.rune != 0x2028 && r.rune != 0x2029) {
        p += r.size;
        continue;
      }
      flush();
      out.append(r.size == 1 ? "\\ufffd" : r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      p += r.size;
      run = p;
      continue;
    }
    flush();
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (const char letter = ControlEscapeLetter(c);
               letter != 0 && letter != 'a' && letter != 'v') {
      out.push_back('\\');
      out.push_back(letter);
    } else {
      out.append("\\u00");
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
    }
    ++p;
    run = p;
  }
  flush();
  out.push_back('"');
}

void AppendInt(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, and to_chars adds no terminating
  // null.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// JSON cannot express NaN or infinity; both fail before anything is appended, leaving `out`
// unchanged.
Status AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) return Fail("unsupported value NaN");
  if (std::isinf(v)) return Fail(v > 0 ? "unsupported value +Inf" : "unsupported value -Inf");
  // Zero has to leave here, as its magnitude would otherwise select the exponent form below.
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return {};
  }
  // The shortest round-trip digits, as d[.ddd]e±xx.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  char digits[24];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  int exp = 0;
  // from_chars accepts a minus but no plus, so "e+" is skipped whole and only the "e" of "e-".
  // 1234.5 gives "1.2345e+03": digits 12345, exp 3.
  static_cast<void>(
      std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp));

  if (negative) out.push_back('-');
  const double magnitude = std::fabs(v);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    // Writing the exponent as an integer drops its padding: 1e-07 becomes 1e-7.
    AppendInt(out, exp < 0 ? -exp : exp);
    return {};
  }
  const auto count = static_cast<int>(n);
  // 1500 has digits 15 and exp 3, so 3 - 1 = 2 zeros follow.
  if (exp >= count - 1) {  // whole: the digits, then zeros
    out.append(digits, n);
    out.append(static_cast<std::size_t>(exp - (count - 1)), '0');
  } else if (exp >= 0) {  // the point falls inside the digits
    // For 1234.5, exp 3 puts four digits before the point.
    const auto whole = static_cast<std::size_t>(exp + 1);
    out.append(digits, whole);
    out.push_back('.');
    out.append(digits + whole, n - whole);
  } else {  // 0.000ddd
    // 0.00015 has exp -4, hence three zeros before the digits 15.
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, n);
  }
  return {};
}

}  // namespace platform::json
