/*
 * Splits a multipart/form-data body into parts while it arrives, and parses the header values that
 * describe the body and its parts. FormDataBoundary yields the boundary a FormReader is built
 * with; Feed then appends to buffer_ and lets Process move through the first delimiter, header
 * lines, part body and the bytes after a delimiter. The handler is called from inside Feed:
 * BeginPart, zero or more PartData, then EndPart. ParseDisposition is separate, for a handler to
 * apply to a part's headers. Finish belongs after the last Feed, because Feed cannot tell a
 * truncated body from one still arriving.
 */
#include "form_reader.hpp"

#include <algorithm>
#include <utility>

#include "platform/text.hpp"

namespace inbox {
namespace {

using platform::AsciiLower;
using platform::Fail;
using platform::HexValue;
using platform::IsOws;
using platform::Result;
using platform::Status;
using platform::TrimOws;

constexpr std::string_view kCrlf = "\r\n";
// Bounds the header section of one part, so that a body without CRLF cannot grow the buffer.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

bool IsTokenChar(char ch) {
  // Compared as unsigned, so that bytes from 0x80 up fall outside the range instead of turning
  // negative where char is signed.
  const auto c = static_cast<unsigned char>(ch);
  return c > 0x20 && c < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?=").find(ch) == std::string_view::npos;
}

// A cursor over a header value, for the small grammars of parameters.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool AtEnd() const { return s_.empty(); }
  void SkipOws() {
    while (!s_.empty() && IsOws(s_.front())) s_.remove_prefix(1);
  }
  bool Take(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  std::string_view Token() {
    std::size_t n = 0;
    while (n < s_.size() && IsTokenChar(s_[n])) ++n;
    // The view points into the scanned text, not into the Scanner, so it stays valid after the
    // prefix is removed. It is empty when no token starts here, which callers must check.
    std::string_view t = s_.substr(0, n);
    s_.remove_prefix(n);
    return t;
  }
  // A quoted string after its opening quote; nullopt when it does not end.
  std::optional<std::string> QuotedRest() {
    std::string out;
    while (!s_.empty()) {
      char c = s_.front();
      s_.remove_prefix(1);
      if (c == '"') return out;
      // A backslash makes the next byte literal, so \" does not end the string; a"b is what a\"b
      // gives, and C:\x becomes C:x.
      if (c == '\\') {
        if (s_.empty()) return std::nullopt;
        c = s_.front();
        s_.remove_prefix(1);
      }
      out.push_back(c);
    }
    return std::nullopt;
  }
  // Bytes up to (not including) `stop`.
  std::string_view Until(char stop) {
    // Without a match find returns npos, which min cuts down to the remaining size. The following
    // Take(stop) is what tells a found stop from the end of the text.
    const std::size_t n = std::min(s_.find(stop), s_.size());
    std::string_view t = s_.substr(0, n);
    s_.remove_prefix(n);
    return t;
  }

 private:
  std::string_view s_;
};

// charset'language'pct-encoded, as RFC 2231 writes an extended parameter value.
Result<std::string> DecodeExtended(Scanner& in) {
  // For utf-8''a%20b the charset is utf-8, the language is empty and raw is a%20b, which decodes
  // to "a b".
  const std::string charset = AsciiLower(in.Until('\''));
  if (!in.Take('\'')) return Fail("extended parameter lacks its charset");
  in.Until('\'');
  if (!in.Take('\'')) return Fail("extended parameter lacks its language");
  if (charset != "utf-8") return Fail("extended parameter charset is not utf-8");
  std::string_view raw = in.Token();
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Both digits must lie inside raw: in "%4" i + 2 is 2 and the size is 2, so the escape is
    // refused instead of read past the end.
    const int hi = i + 2 < raw.size() ? HexValue(raw[i + 1]) : -1;
    const int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Fail("extended parameter holds a bad percent escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

Result<Disposition> ParseDisposition(std::string_view value) {
  Scanner in(value);
  in.SkipOws();
  Disposition d;
  d.type = AsciiLower(in.Token());
  if (d.type.empty()) return Fail("Content-Disposition lacks its type");
  for (;;) {
    in.SkipOws();
    if (in.AtEnd()) return d;
    if (!in.Take(';')) return Fail("Content-Disposition parameters must be separated by \";\"");
    in.SkipOws();
    std::string name = AsciiLower(in.Token());
    // The star only selects the decoding and is dropped from the key, so filename* is stored as
    // filename. A lone "*" leaves an empty name and is refused below.
    const bool extended = !name.empty() && name.back() == '*';
    if (extended) name.pop_back();
    if (name.empty()) return Fail("Content-Disposition has a parameter without a name");
    in.SkipOws();
    if (!in.Take('=')) return Fail("Content-Disposition parameter " + name + " lacks \"=\"");
    in.SkipOws();
    std::string v;
    if (extended) {
      Result<std::string> decoded = DecodeExtended(in);
      if (!decoded) return Fail(std::move(decoded).error());
      v = std::move(*decoded);
    } else if (in.Take('"')) {
      std::optional<std::string> quoted = in.QuotedRest();
      if (!quoted) return Fail("Content-Disposition has an unterminated quoted string");
      v = std::move(*quoted);
    } else {
      v = std::string(in.Token());
      if (v.empty()) return Fail("Content-Disposition parameter " + name + " has no value");
    }
    // A repeated name overwrites the earlier value, and since name and name* share one key,
    // whichever comes last wins.
    d.params[name] = std::move(v);
  }
}

Result<std::string> FormDataBoundary(std::string_view content_type) {
  Scanner in(content_type);
  in.SkipOws();
  std::string type = AsciiLower(in.Until(';'));
  type = std::string(TrimOws(type));
  if (type != "multipart/form-data") return Fail("Content-Type is not multipart/form-data");
  std::optional<std::string> boundary;
  while (in.Take(';')) {
    in.SkipOws();
    const std::string name = AsciiLower(in.Token());
    in.SkipOws();
    if (!in.Take('=')) return Fail("Content-Type has a parameter without a value");
    in.SkipOws();
    std::string v;
    if (in.Take('"')) {
      std::optional<std::string> quoted = in.QuotedRest();
      if (!quoted) return Fail("Content-Type has an unterminated quoted string");
      v = std::move(*quoted);
    } else {
      v = std::string(in.Token());
    }
    // The last boundary parameter wins. An empty value passes here and is caught by the length
    // check after the loop.
    if (name == "boundary") boundary = std::move(v);
    in.SkipOws();
  }
  // The loop stops at the first byte that is not ";", so leftovers show up here: an unquoted
  // boundary=a/b ends its token at "/" and is refused.
  if (!in.AtEnd()) return Fail("Content-Type is malformed");
  if (!boundary || boundary->empty() || boundary->size() > 70) {
    return Fail("Content-Type lacks a boundary of 1 to 70 characters");
  }
  return *boundary;
}

FormReader::FormReader(std::string_view boundary, PartHandler& handler)
    : handler_(&handler),
      first_delimiter_("--" + std::string(boundary) + std::string(kCrlf)),
      delimiter_(std::string(kCrlf) + "--" + std::string(boundary)) {}

Status FormReader::Feed(std::string_view data) {
  if (error_) return Fail(*error_);
  buffer_.append(data);
  Status s = Process();
  if (!s) {
    // The error is kept so that later calls repeat it without touching the buffer or the handler
    // again.
    error_ = s.error();
    state_ = State::kFailed;
  }
  return s;
}

Status FormReader::Finish() {
  if (error_) return Fail(*error_);
  // Only kDone counts as complete, so a reader that was never fed fails here too.
  if (state_ != State::kDone) {
    error_ = platform::Error("form ends before its closing delimiter");
    state_ = State::kFailed;
    return Fail(*error_);
  }
  return {};
}

Status FormReader::Process() {
  // A break leaves only the switch and runs the next state on what is still buffered; returning
  // success means that more bytes are needed.
  for (;;) {
    switch (state_) {
      case State::kStart: {
        // Compares just the bytes present, so a wrong opening fails at once: with boundary abc,
        // "--x" is refused although the delimiter has 7 bytes.
        const std::size_t n = std::min(buffer_.size(), first_delimiter_.size());
        if (buffer_.compare(0, n, first_delimiter_, 0, n) != 0) {
          return Fail("form must begin with its first delimiter");
        }
        if (n < first_delimiter_.size()) return {};
        buffer_.erase(0, n);
        state_ = State::kHeaders;
        headers_.clear();
        header_bytes_ = 0;
        break;
      }
      case State::kHeaders: {
        const std::size_t eol = buffer_.find(kCrlf);
        if (eol == std::string::npos) {
          // Counts the unfinished line together with the lines already consumed, so the limit
          // holds before a CRLF arrives.
          if (header_bytes_ + buffer_.size() > kMaxHeaderBytes) {
            return Fail("part headers exceed 16384 bytes");
          }
          return {};
        }
        header_bytes_ += eol + kCrlf.size();
        if (header_bytes_ > kMaxHeaderBytes) return Fail("part headers exceed 16384 bytes");
        // An empty line ends the headers. Its CRLF is removed first, so the body state starts at
        // the part's first byte.
        if (eol == 0) {
          buffer_.erase(0, kCrlf.size());
          PLATFORM_RETURN_IF_ERROR(handler_->BeginPart(headers_));
          state_ = State::kBody;
          break;
        }
        PLATFORM_RETURN_IF_ERROR(ParseHeaderLine(std::string_view(buffer_).substr(0, eol)));
        buffer_.erase(0, eol + kCrlf.size());
        break;
      }
      case State::kBody: {
        const std::size_t at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
          // Everything but a possible start of the delimiter belongs to the part.
          const std::size_t keep = std::min(buffer_.size(), delimiter_.size() - 1);
          const std::size_t ready = buffer_.size() - keep;
          if (ready > 0) {
            // The view points into buffer_ and is erased right after the call, so a handler must
            // copy what it wants to keep.
            PLATFORM_RETURN_IF_ERROR(
                handler_->PartData(std::string_view(buffer_).substr(0, ready)));
            buffer_.erase(0, ready);
          }
          return {};
        }
        if (at > 0)
          PLATFORM_RETURN_IF_ERROR(handler_->PartData(std::string_view(buffer_).substr(0, at)));
        buffer_.erase(0, at + delimiter_.size());
        // EndPart runs before the bytes after the delimiter are checked, so a part that has ended
        // does not yet mean a well-formed form.
        PLATFORM_RETURN_IF_ERROR(handler_->EndPart());
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter: {
        if (buffer_.size() < 2) return {};
        if (buffer_.starts_with(kCrlf)) {
          buffer_.erase(0, kCrlf.size());
          state_ = State::kHeaders;
          headers_.clear();
          header_bytes_ = 0;
          break;
        }
        // Two or three bytes may still be the start of the closing "--" CRLF: "--" and "--" CR
        // wait for more, while "-x" fails at once.
        if (buffer_.size() < 4) {
          if (std::string_view("--\r\n").starts_with(buffer_)) return {};
        } else if (buffer_.starts_with("--\r\n")) {
          buffer_.erase(0, 4);
          state_ = State::kDone;
          break;
        }
        return Fail("delimiter must be followed by CRLF or \"--\" CRLF");
      }
      case State::kDone:
        // Checked right after the closing delimiter and again on each later Feed, so an empty
        // piece is still accepted.
        if (!buffer_.empty()) return Fail("form has bytes after its closing delimiter");
        return {};
      case State::kFailed:
        return Fail(*error_);
    }
  }
}

Status FormReader::ParseHeaderLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Fail("part header line lacks a name and \":\"");
  }
  std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), IsTokenChar)) {
    return Fail("part header name is not a token");
  }
  // A repeated header field replaces the earlier one, and an empty value is allowed.
  headers_[AsciiLower(name)] = std::string(TrimOws(line.substr(colon + 1)));
  return {};
}

}  // namespace inbox
