// A multipart/form-data writer (RFC 7578, framed as RFC 2046 prescribes) over a Writer, for the
// streamed body of a delivery. It writes no preamble and no epilogue; a part's headers come
// sorted by name in ascending byte order, and a part's body is whatever is written between one
// CreatePart and the next CreatePart or Close.
//
//   auto form = MultipartWriter::Create(out);             // fresh random boundary
//   form->CreatePart({{"Content-Disposition", FormDataDisposition({{"name", "metadata"}})},
//                     {"Content-Type", "application/json"}});
//   form->Write(json);
//   form->Close();
//
// Thread safety: a MultipartWriter is used by one thread at a time.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "error.hpp"
#include "io.hpp"

namespace platform {

// Header fields or parameters by name; iteration is in ascending byte order of the name.
using MultipartFields = std::map<std::string, std::string, std::less<>>;

// A Content-Disposition value: "form-data", then "; name=value" per parameter in ascending byte
// order of its name. Each value is written bare when it is a token, in the RFC 2231 extended form
// (name*=utf-8''%XX...) when it holds a byte outside space..'~' other than tab, and as a quoted
// string (backslash before '"' and '\') otherwise; an empty value is written "".
std::string FormDataDisposition(const MultipartFields& params);

class MultipartWriter final : public Writer {
 public:
  // A writer into `out`, which must outlive it, with a boundary of 30 bytes from the secure random
  // source as 60 lower-case hex digits. Fails when the random source fails.
  static Result<MultipartWriter> Create(Writer& out);

  MultipartWriter(MultipartWriter&&) noexcept = default;
  MultipartWriter& operator=(MultipartWriter&&) noexcept = default;

  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=" followed by Boundary().
  std::string FormDataContentType() const;

  // Ends the current part, if any, and begins a new one: "--B" CRLF (CRLF "--B" CRLF after the
  // first part), one "Name: value" CRLF line per header, then CRLF, in one write to `out`.
  // Fails with the error of `out`, or when the form is closed.
  Status CreatePart(const MultipartFields& headers);

  // Writes `data` into the current part's body. Fails with the error of `out`, or when no part
  // was created or the form is closed.
  Status Write(std::string_view data) override;

  // Ends the form with the closing delimiter CRLF "--B--" CRLF ("--B--" CRLF for a form without
  // parts). Fails with the error of `out`, or when the form is already closed.
  Status Close();

 private:
  MultipartWriter(Writer& out, std::string boundary);

  Writer* out_;
  std::string boundary_;
  bool in_part_ = false;
  bool closed_ = false;
};

}  // namespace platform
