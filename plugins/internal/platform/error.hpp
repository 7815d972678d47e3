// Error values: a message, a kind that callers can test, and an optional cause.
//
// Fallible functions return Result<T> (a std::expected<T, Error> that must not be dropped) or
// Status (Result<void>); nothing is thrown for expected failures. Wrap() prefixes a context
// ("decode cursor: <cause>") and keeps the cause, so a cancelled context or a missing file stays
// recognisable through every layer (IsCancelled, ...).
//
// Thread safety: Error is an immutable value; copies share their cause chain safely.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

enum class ErrorKind {
  kOther,
  kCancelled,         // a context was cancelled
  kDeadlineExceeded,  // a context deadline or a time limit passed
  kNotFound,          // a file or directory does not exist
  kRefused,           // a peer refused the request, or answered with something unusable: the
                      // same request would meet the same answer again
  kTooLarge,          // a size limit was exceeded
  kStaleConnection,   // a kept-alive connection turned out closed before any answer came, and the
                      // request could not be sent again by itself: its body cannot start over
};

class [[nodiscard]] Error {
 public:
  // A root error whose whole text is `message`.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther);

  // An error with the text `message` that records `cause` for Is()/IsCancelled() but does not
  // add the cause's text; Wrap() is the usual way to add context.
  Error(std::string message, Error cause);

  // "<context>: <cause text>", keeping `cause`.
  static Error Wrap(std::string_view context, Error cause);

  // The full text, causes included.
  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  // The error this one wraps, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // The errno value that PosixError made this error from; 0 for any other error.
  int Errno() const { return errno_; }
  // The HTTP status that AnswerError made this error from; 0 for any other error.
  int HTTPStatus() const { return http_status_; }

 private:
  friend Error PosixError(std::string_view context, int errnum);
  friend Error AnswerError(std::string_view context, int status, ErrorKind kind);

  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  int errno_ = 0;
  int http_status_ = 0;
  std::shared_ptr<const Error> cause_;
};

// True when `err` or any error in its cause chain has `kind`.
bool Is(const Error& err, ErrorKind kind);
inline bool IsCancelled(const Error& err) { return Is(err, ErrorKind::kCancelled); }
inline bool IsDeadlineExceeded(const Error& err) { return Is(err, ErrorKind::kDeadlineExceeded); }

// The one conversion of an errno value: "<context>: <strerror text>", kind kNotFound for ENOENT.
// An empty context gives the system's text alone. ErrnoOf() gives `errnum` back.
Error PosixError(std::string_view context, int errnum);

// The errno value of the first error in the cause chain of `err` that has one; 0 when none has.
int ErrnoOf(const Error& err);

// The one form of a peer's answer outside 200-299: "<context>: HTTP <status>" of `kind`, which
// keeps the status for HTTPStatusOf, so that callers tell answers apart without reading texts.
Error AnswerError(std::string_view context, int status, ErrorKind kind = ErrorKind::kOther);

// The HTTP status of the first error in the cause chain of `err` that has one; 0 when none has.
int HTTPStatusOf(const Error& err);

// A value or the error that took its place. [[nodiscard]]: a result dropped without a look is a
// compile error (the build turns -Wunused-result into one); `(void)` marks a deliberate drop.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

// Shorthands for returning a failure from a function that returns Result<T> or Status.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace platform

// Returns the error of a Status or Result expression from the enclosing function, which must
// itself return a Status or Result.
#define PLATFORM_RETURN_IF_ERROR(expr)                              \
  do {                                                              \
    if (auto platform_status_ = (expr); !platform_status_) {        \
      return ::platform::Fail(std::move(platform_status_).error()); \
    }                                                               \
  } while (false)
