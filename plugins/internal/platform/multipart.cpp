/*
 * Streams a multipart form into another Writer and builds the Content-Disposition values its parts
 * need. Create draws the random boundary, CreatePart writes a delimiter with the headers, Write
 * passes body bytes straight through, and Close writes the final delimiter. Two flags enforce that
 * order: a body needs a part first, and nothing is accepted after Close.
 */
#include "multipart.hpp"

#include <array>
#include <cstddef>

#include "random.hpp"

namespace platform {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::size_t kBoundaryBytes = 30;
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// The separators that MIME calls tspecials; a value holding one cannot be written bare.
bool IsSpecial(unsigned char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E || IsSpecial(c)) return false;
  }
  return true;
}

// True when `s` holds a byte outside space..'~' other than tab: a control character, DEL, or
// any byte of a non-ASCII character or of invalid UTF-8.
bool NeedsExtendedForm(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c > 0x7E) return true;
  }
  return false;
}

// The extended form is tested first, because a non-ASCII value is no token either and would
// otherwise be quoted. An é becomes *=utf-8''%C3%A9, while "a b" is merely quoted.
void AppendParam(std::string& out, std::string_view name, std::string_view value) {
  out.append("; ").append(name);
  if (NeedsExtendedForm(value)) {
    out.append("*=utf-8''");
    for (const char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      // The characters * ' % are legal in a token but have a meaning in the extended form, so they
      // are escaped too.
      if (c <= 0x20 || c >= 0x7F || IsSpecial(c) || c == '*' || c == '\'' || c == '%') {
        out.push_back('%');
        out.push_back(kHexUpper[c >> 4]);
        out.push_back(kHexUpper[c & 0xF]);
      } else {
        out.push_back(ch);
      }
    }
  } else if (IsToken(value)) {
    out.push_back('=');
    out.append(value);
  } else {
    out.append("=\"");
    for (const char ch : value) {
      if (ch == '"' || ch == '\\') out.push_back('\\');
      out.push_back(ch);
    }
    out.push_back('"');
  }
}

}  // namespace

std::string FormDataDisposition(const MultipartFields& params) {
  std::string out = "form-data";
  for (const auto& [name, value] : params) AppendParam(out, name, value);
  return out;
}

Result<MultipartWriter> MultipartWriter::Create(Writer& out) {
  std::array<std::byte, kBoundaryBytes> random;
  PLATFORM_RETURN_IF_ERROR(SecureRandomBytes(random));
  std::string boundary;
  // Two hex digits per byte give 60 characters, within the limit of 70 in RFC 2046.
  boundary.reserve(2 * kBoundaryBytes);
  for (const std::byte b : random) {
    const auto v = std::to_integer<unsigned>(b);
    boundary.push_back(kHexLower[v >> 4]);
    boundary.push_back(kHexLower[v & 0xF]);
  }
  return MultipartWriter(out, std::move(boundary));
}

MultipartWriter::MultipartWriter(Writer& out, std::string boundary)
    : out_(&out), boundary_(std::move(boundary)) {}

std::string MultipartWriter::FormDataContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

Status MultipartWriter::CreatePart(const MultipartFields& headers) {
  if (closed_) return Fail("multipart: form is closed");
  std::string head;
  // This line break belongs to the delimiter, not to the preceding body, so bodies arrive without
  // an added newline.
  if (in_part_) head.append(kCrlf);
  head.append("--").append(boundary_).append(kCrlf);
  for (const auto& [name, value] : headers) {
    head.append(name).append(": ").append(value).append(kCrlf);
  }
  head.append(kCrlf);
  // Set before the write, so the part counts as begun even if `out` fails.
  in_part_ = true;
  return out_->Write(head);
}

Status MultipartWriter::Write(std::string_view data) {
  if (closed_) return Fail("multipart: form is closed");
  if (!in_part_) return Fail("multipart: write before the first part");
  return out_->Write(data);
}

Status MultipartWriter::Close() {
  if (closed_) return Fail("multipart: form is closed");
  // Also set first: after a failed Close the form stays closed and a second call returns an error.
  closed_ = true;
  std::string tail;
  if (in_part_) tail.append(kCrlf);
  tail.append("--").append(boundary_).append("--").append(kCrlf);
  return out_->Write(tail);
}

}  // namespace platform
