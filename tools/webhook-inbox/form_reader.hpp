// A strict, streaming reader of multipart/form-data bodies, fed in pieces of any size as they
// arrive. It accepts exactly the framing that pelvane writes: the body opens with the first
// delimiter (no preamble), parts are separated by CRLF "--B" CRLF, and the body ends with
// CRLF "--B--" CRLF and nothing after it (no epilogue). Part bodies are handed on as they
// arrive; only a delimiter's length of bytes is held back.
//
// Thread safety: a FormReader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace inbox {

// Header fields or parameters; names are lower-cased.
using Fields = std::map<std::string, std::string, std::less<>>;

// Receives the parts of a form in order. An error from any call ends the reading with it.
class PartHandler {
 public:
  virtual ~PartHandler() = default;
  virtual platform::Status BeginPart(const Fields& headers) = 0;
  virtual platform::Status PartData(std::string_view data) = 0;
  virtual platform::Status EndPart() = 0;
};

class FormReader {
 public:
  // `handler` must outlive the reader.
  FormReader(std::string_view boundary, PartHandler& handler);

  // Reads the next piece of the body. After an error every later call gives the same error.
  platform::Status Feed(std::string_view data);

  // Checks that the body ended right after its closing delimiter.
  platform::Status Finish();

 private:
  enum class State { kStart, kHeaders, kBody, kAfterDelimiter, kDone, kFailed };

  // Runs the state machine over buffer_ until it needs more bytes.
  platform::Status Process();
  platform::Status ParseHeaderLine(std::string_view line);

  PartHandler* handler_;
  std::string first_delimiter_;  // "--B" CRLF
  std::string delimiter_;        // CRLF "--B"
  State state_ = State::kStart;
  std::string buffer_;
  Fields headers_;
  std::size_t header_bytes_ = 0;
  std::optional<platform::Error> error_;
};

// Parses a Content-Disposition value into its type (lower-cased) and its parameters, with
// parameter names lower-cased and values taken from bare tokens, quoted strings (backslash
// escapes removed) or the RFC 2231 extended form (name*=utf-8''%XX..., stored under `name`).
struct Disposition {
  std::string type;
  Fields params;
};
platform::Result<Disposition> ParseDisposition(std::string_view value);

// The boundary parameter of a multipart/form-data Content-Type value.
platform::Result<std::string> FormDataBoundary(std::string_view content_type);

}  // namespace inbox
