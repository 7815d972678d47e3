// Log lines with an arbitrary message and error text, at an arbitrary time and zone offset. The
// input is the message, a NUL byte, and the error text; the clock and offset are drawn from it.
// Invariants:
// - the record is exactly one line: one trailing LF and no other LF or CR;
// - it reads back as time, level, msg and err pairs, each value either bare (non-empty valid UTF-8
//   without spaces, "=", quotes or control characters) or a double-quoted string that Go's
//   strconv.Unquote accepts, and the values read back are the original bytes, invalid UTF-8
//   included;
// - the time is RFC 3339 with milliseconds and names the record's instant, cut to milliseconds.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's strconv.Unquote for a double-quoted literal: nullopt where Go reports a syntax error.
// Escapes: \a \b \f \n \r \t \v \\ \", \xhh (a byte), \ooo (octal, at most 0377), \uhhhh and
// \Uhhhhhhhh (a valid rune, written as UTF-8). A raw LF or quotation mark is an error; a raw
// invalid UTF-8 byte reads as U+FFFD.
std::optional<std::string> GoUnquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  std::size_t i = 0;
  while (i < q.size()) {
    const char c = q[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (static_cast<unsigned char>(c) >= 0x80) {
      const platform::DecodedRune r = platform::DecodeRune(q.substr(i));
      platform::AppendRune(out, r.rune);
      i += r.size;
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    const char e = q[i++];
    const auto hex = [&](std::size_t n) -> std::optional<std::uint32_t> {
      if (q.size() - i < n) return std::nullopt;
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const int d = HexDigit(q[i + k]);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<std::uint32_t>(d);
      }
      i += n;
      return v;
    };
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x': {
        const auto v = hex(2);
        if (!v) return std::nullopt;
        out.push_back(static_cast<char>(*v));
        break;
      }
      case 'u':
      case 'U': {
        const auto v = hex(e == 'u' ? 4 : 8);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        platform::AppendRune(out, static_cast<char32_t>(*v));
        break;
      }
      default: {
        if (e < '0' || e > '7' || q.size() - i < 2) return std::nullopt;
        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
        for (int k = 0; k < 2; ++k) {
          const char o = q[i++];
          if (o < '0' || o > '7') return std::nullopt;
          v = v * 8 + static_cast<std::uint32_t>(o - '0');
        }
        if (v > 0377) return std::nullopt;
        out.push_back(static_cast<char>(v));
      }
    }
  }
  return out;
}

// Reads "key=value" at the front of `line` and advances past it; the value as it reads back.
std::string TakePair(std::string_view& line, std::string_view key, std::string_view whole) {
  FUZZ_CHECK(line.starts_with(key) && line.substr(key.size()).starts_with('='), whole);
  line.remove_prefix(key.size() + 1);
  if (line.starts_with('"')) {
    std::size_t i = 1;
    while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
    FUZZ_CHECK(i < line.size(), whole);
    const std::optional<std::string> value = GoUnquote(line.substr(0, i + 1));
    FUZZ_CHECK(value.has_value(), whole);
    line.remove_prefix(i + 1);
    return *value;
  }
  const std::string_view bare = line.substr(0, line.find_first_of(" \n"));
  FUZZ_CHECK(!bare.empty() && platform::IsValidUtf8(bare), whole);
  for (std::string_view rest = bare; !rest.empty();) {
    const platform::DecodedRune r = platform::DecodeRune(rest);
    FUZZ_CHECK(r.rune > 0x20 && r.rune != 0x7F && r.rune != '=' && r.rune != '"' &&
                   !platform::IsSpace(r.rune),
               whole);
    rest.remove_prefix(r.size);
  }
  line.remove_prefix(bare.size());
  return std::string(bare);
}

// The instant that an RFC 3339 time with milliseconds ("2026-01-02T03:04:05.678Z" or with
// "+hh:mm" / "-hh:mm" for a non-zero offset) names; nullopt when it is not one.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> ParseTime(std::string_view t) {
  constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:dd.ddd";
  if (t.size() < kPattern.size()) return std::nullopt;
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    if (kPattern[i] == 'd' ? !digit : t[i] != kPattern[i]) return std::nullopt;
  }
  const auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                           day(static_cast<unsigned>(num(8, 2)))};
  const int h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;

  const std::string_view zone = t.substr(kPattern.size());
  minutes offset{0};
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
      return std::nullopt;
    }
    for (const char c : {zone[1], zone[2], zone[4], zone[5]}) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    const std::size_t at = kPattern.size();
    if (num(at + 4, 2) > 59) return std::nullopt;
    offset = minutes(num(at + 1, 2) * 60 + num(at + 4, 2));
    if (offset == minutes(0)) return std::nullopt;  // a zero offset is written Z
    if (zone[0] == '-') offset = -offset;
  }
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + milliseconds(num(20, 3)) - offset;
}

// One memory file for every run: lines go there and are read back from its start.
int LogFile() {
  static const int fd = memfd_create("log", 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  const std::string_view input = fuzz::Bytes(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view msg = input.substr(0, nul);
  const std::string_view err =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  // An instant that system_clock holds (1700 to 2260) and a whole-minute offset within ±18 hours.
  fuzz::Random random(fuzz::Hash(input));
  constexpr sys_time<milliseconds> kFirst = sys_days(year(1700) / 1 / 1);
  constexpr sys_time<milliseconds> kLast = sys_days(year(2260) / 12 / 31);
  const auto span = static_cast<std::size_t>((kLast - kFirst).count());
  const sys_time<microseconds> now = kFirst + microseconds(random.Below(span * 1000));
  const minutes offset = minutes(static_cast<int>(random.Below(2 * 18 * 60 + 1)) - 18 * 60);

  const int fd = LogFile();
  FUZZ_CHECK(fd >= 0 && ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0, "memfd");
  platform::Logger logger({.fd = fd,
                           .level = platform::LogLevel::kInfo,
                           .clock = [&] { return system_clock::time_point(now); },
                           .utc_offset = offset});
  logger.Error(msg, {{"err", err}});

  std::string line(static_cast<std::size_t>(lseek(fd, 0, SEEK_CUR)), '\0');
  FUZZ_CHECK(pread(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size()), "read");
  FUZZ_CHECK(line.ends_with('\n') && line.find('\n') == line.size() - 1 &&
                 line.find('\r') == std::string::npos,
             line);

  std::string_view rest = line;
  const std::string time = TakePair(rest, "time", line);
  const auto when = ParseTime(time);
  FUZZ_CHECK(when && *when == floor<milliseconds>(now), line);
  FUZZ_CHECK((offset == minutes(0)) == time.ends_with('Z'), line);
  FUZZ_CHECK(rest.starts_with(' '), line);
  rest.remove_prefix(1);
  FUZZ_CHECK(TakePair(rest, "level", line) == "ERROR" && rest.starts_with(' '), line);
  rest.remove_prefix(1);
  FUZZ_CHECK(TakePair(rest, "msg", line) == msg && rest.starts_with(' '), line);
  rest.remove_prefix(1);
  FUZZ_CHECK(TakePair(rest, "err", line) == err && rest == "\n", line);
  return 0;
}
