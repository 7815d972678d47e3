// Byte stream interfaces shared by the HTTP layer, the pipe and the multipart writer, and the two
// loops that move bytes between them.
//
// Thread safety: an implementation is used by one thread at a time unless it says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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

// A request body that an HTTP transfer pulls from its own transfer loop without ever blocking.
// A producer on another thread (the delivery's pipe) makes data available and calls the waker.
//
// Thread safety: TryRead, Rewind and Length are called by the transfer's thread only; SetWaker and
// Abandon may be called from any thread, and an implementation must make them safe against its
// producer.
class BodySource {
 public:
  struct Chunk {
    enum class Kind { kData, kWouldBlock, kEnd };
    Kind kind;
    std::size_t size;  // bytes copied, > 0 for kData, 0 otherwise
  };

  virtual ~BodySource() = default;

  // Copies up to out.size() pending bytes into `out`. kWouldBlock: nothing is pending yet, and the
  // waker will be called once TryRead may make progress. kEnd: the body is complete. An error
  // ends the body: the transfer is aborted and the error becomes its cause.
  virtual Result<Chunk> TryRead(std::span<char> out) = 0;

  // Sets the function to call, from any thread, when TryRead may make progress; an empty function
  // removes it. After SetWaker returns, the previous waker is no longer running or called.
  virtual void SetWaker(std::function<void()> wake) = 0;

  // The transfer will read no more (the answer arrived first, or the request ended): producers
  // waiting to hand over data must stop waiting and fail with `why`.
  virtual void Abandon(const Error& why) = 0;

  // The declared length, when known in advance; unknown lengths are sent chunked on HTTP/1.1.
  virtual std::optional<std::int64_t> Length() const { return std::nullopt; }

  // Restarts the body from its first byte, for a resend; false when the body cannot be replayed.
  virtual bool Rewind() { return false; }
};

// Copies at most `limit` bytes of `from` into `to` through one 64 KiB buffer and returns how many
// were copied: fewer only when `from` ended first. A failure of either side is returned as it is,
// after an unknown part was copied.
Result<std::int64_t> CopyAtMost(Writer& to, Reader& from, std::int64_t limit);

// Reads and discards at most `limit` bytes of `from`, so that a short HTTP answer leaves its
// connection reusable. A read error ends it and is otherwise ignored.
void Drain(Reader& from, std::size_t limit);

}  // namespace platform
