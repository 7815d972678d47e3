/*
 * Builds errors as nodes linked by shared pointers to their causes, and answers questions about a
 * chain by walking it from the outermost error inwards. Wrapping copies the cause's text into the
 * new message, while kind, errno and HTTP status stay on the node that was made with them. That is
 * why the lookups must walk the chain.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

// The new node's own kind stays kOther, so callers test the chain with Is() rather than Kind().
Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Message().size());
  text.append(context).append(": ").append(cause.Message());
  // `cause` gives up its contents only here, after its text was copied.
  return Error(std::move(text), std::move(cause));
}

bool Is(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == kind) return true;
  }
  return false;
}

int ErrnoOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Errno() != 0) return e->Errno();
  }
  return 0;
}

Error AnswerError(std::string_view context, int status, ErrorKind kind) {
  Error err(std::string(context) + ": HTTP " + std::to_string(status), kind);
  err.http_status_ = status;
  return err;
}

int HTTPStatusOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->HTTPStatus() != 0) return e->HTTPStatus();
  }
  return 0;
}

Error PosixError(std::string_view context, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  Error root(text, errnum == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
  root.errno_ = errnum;
  if (context.empty()) return root;
  return Error::Wrap(context, std::move(root));
}

}  // namespace platform
