// Test support that every layer's tests share: waiting on a condition with a bound, the wall clock
// in milliseconds, reading a body or a file whole, a temporary directory that cleans up after
// itself, a log captured in memory, and a writer that keeps what it is given. No GoogleTest in
// here, so fuzz targets and tools may use it too; a failure to set up throws std::runtime_error,
// which a test reports as a failure.
//
// Thread safety: Eventually and NowMS may be called from any thread. A TempDir, LogCapture or
// StringWriter belongs to one test; a Logger on another thread may write to a LogCapture that is
// being read.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/io.hpp"
#include "platform/log.hpp"

namespace platform::testing {

// Polls `done` every 10 ms until it holds, for `bound` at most; false when it never did. The
// bound is generous on purpose: it only decides how long a broken test takes to fail.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration bound = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The present in whole milliseconds since the Unix epoch, as detection times are.
inline std::int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads `r` to its end in reads of `piece` bytes at most; everything read, or the first error.
inline Result<std::string> ReadAll(Reader& r, std::size_t piece = 16384) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    Result<std::size_t> n = r.Read(buf);
    if (!n) return Fail(std::move(n).error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// The bytes of the file at `path`; "" when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A new directory "<prefix>-XXXXXX" in the system's temporary directory (TMPDIR, else /tmp),
// removed with everything in it when the object goes, even where a test took away its write
// permission.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "pelvane-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary directory from " + pattern);
    }
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& Path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A memory file that a Logger writes to, read back whole.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("log", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { ::close(fd_); }

  int Fd() const { return fd_; }

  // Options for a Logger that writes here at level INFO, with its clock stopped at `now` (the
  // Unix epoch unless given) and times written at `utc_offset` from UTC (nullopt: the local zone).
  Logger::Options Options(
      std::chrono::system_clock::time_point now = {},
      std::optional<std::chrono::seconds> utc_offset = std::chrono::seconds(0)) const {
    return {.fd = fd_,
            .level = LogLevel::kInfo,
            .clock = [now] { return now; },
            .utc_offset = utc_offset};
  }

  // Everything written so far.
  std::string Text() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw std::runtime_error("fstat of the captured log failed");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    if (::pread(fd_, text.data(), text.size(), 0) != st.st_size) {
      throw std::runtime_error("reading the captured log failed");
    }
    return text;
  }

  // The complete lines written so far, without their line ends.
  std::vector<std::string> Lines() const {
    const std::string text = Text();
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  // Empties the capture.
  void Reset() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
      throw std::runtime_error("emptying the captured log failed");
    }
  }

 private:
  const int fd_;
};

// Keeps what is written to it in `text`; once FailFromNowOn is called, every write fails with
// "disk full" and keeps nothing.
class StringWriter final : public Writer {
 public:
  Status Write(std::string_view data) override {
    if (fail_) return Fail("disk full");
    text.append(data);
    return {};
  }
  void FailFromNowOn() { fail_ = true; }

  std::string text;

 private:
  bool fail_ = false;
};

}  // namespace platform::testing
