// A delivery body written to a file first and then sent from it with its length declared: for a
// form whose length is not known in advance (its clip came without a length) or that is signed (the
// signature is a header, so the whole body passes through the signer before the request starts).
// The file never has a name in the directory: it is opened with O_TMPFILE (on a file system without
// it, created and removed at once), so it is gone once its last descriptor closes, on every exit of
// the process, SIGKILL included.
//
// Thread safety: a Spool is used by one thread at a time; the body it turns into is read by the
// HTTP transfer's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/file.hpp"
#include "platform/io.hpp"

namespace router::detail {

class Spool final : public platform::Writer {
 public:
  // An empty file without a name in `dir`, which is made with its parents when missing; the file's
  // system calls go through `fs`. Errors: "mkdir <path>: <system text>" (a directory that cannot
  // be made), "create an unnamed file in <dir>: <system text>" (one that cannot be written).
  static platform::Result<Spool> Create(const std::string& dir,
                                        platform::FileSystem& fs = platform::SystemFileSystem());

  // Appends `data`. Errors: "write the spool file in <dir>: <system text>", e.g. "No space left on
  // device"; an unknown part may have been written.
  platform::Status Write(std::string_view data) override;

  // The bytes written so far.
  std::int64_t Size() const { return size_; }

  // The file as a request body of Size() bytes, read from its first byte, that can Rewind for a
  // resend. Takes the file: this Spool is empty afterwards. The file is gone once the body is
  // released. A read that fails, or a file that ends early, fails the body with "read the spool
  // file in <dir>: ...".
  std::shared_ptr<platform::BodySource> TakeBody();

 private:
  explicit Spool(platform::File file) : file_(std::move(file)) {}

  platform::File file_;
  std::int64_t size_ = 0;
};

}  // namespace router::detail
