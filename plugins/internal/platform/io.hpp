// Byte stream interfaces shared by the HTTP layer, the pipe and the multipart writer.
//
// Thread safety: an implementation is used by one thread at a time unless it says otherwise.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "error.hpp"

namespace platform {

// A source of bytes.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most out.size() bytes into `out` and returns how many; 0 means the end of the data.
  // Blocks until at least one byte, the end or an error is there.
  virtual Result<std::size_t> Read(std::span<char> out) = 0;
};

// A sink of bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`, or fails having written an unknown part of it.
  virtual Status Write(std::string_view data) = 0;
};

}  // namespace platform
