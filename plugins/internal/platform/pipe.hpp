// A synchronous in-memory pipe: a Write returns only once the reading end has taken all of its
// bytes, which the reader copies straight out of the writer's buffer, so nothing is buffered in
// between and the writer never runs ahead of the reader by more than one write. Either end can be
// closed with an error that the other end then sees. A delivery streams its multipart body through
// one: a writer thread produces the form, the HTTP transfer pulls it through the BodySource side.
//
// Thread safety: one thread reads and one thread writes at a time; Close, CloseWithError, Abandon
// and SetWaker may be called from any thread.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "io.hpp"

namespace platform {

namespace detail {
struct PipeState;
}  // namespace detail

struct Pipe;
// A new pipe whose two ends are open.
Pipe MakePipe();

// The error of a read or write on an end that was closed without a more specific error.
inline constexpr std::string_view kClosedPipeMessage = "read/write on closed pipe";

// The reading end. Blocking reads through Reader, non-blocking pulls through BodySource.
// Releasing the last reference closes it (as Close()), so a writer never waits for a reader that
// no longer exists.
class PipeReader final : public Reader, public BodySource {
 public:
  ~PipeReader() override;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Waits for a write, then copies up to out.size() of its bytes. Returns 0 once the writing end
  // was closed without error; fails with the writing end's error, or with kClosedPipeMessage after
  // this end was closed. An empty `out` returns 0 at once.
  Result<std::size_t> Read(std::span<char> out) override;

  // As Read, without waiting: kWouldBlock when no write is pending, kEnd where Read returns 0.
  // `out` must not be empty.
  Result<Chunk> TryRead(std::span<char> out) override;

  // `wake` is called, under the pipe's lock, whenever a write offers bytes or either end closes.
  // It must not block, call back into the pipe, or take a lock that is held around calls into
  // the pipe. SetWaker({}) returns once no waker runs; releasing the reader removes the waker.
  void SetWaker(std::function<void()> wake) override;

  // Closes this end with `why`: every later write, and a write waiting now, fails with it.
  void Abandon(const Error& why) override { CloseWithError(why); }

  // Closes this end; writes then fail with kClosedPipeMessage. Only the first close counts.
  void Close();
  // Closes this end; writes then fail with `err`. Only the first close counts.
  void CloseWithError(Error err);

 private:
  friend Pipe MakePipe();
  explicit PipeReader(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::PipeState> state_;
};

// The writing end. Releasing the last reference without a Close closes it with an error, so a
// reader never takes a truncated stream for a complete one.
class PipeWriter final : public Writer {
 public:
  ~PipeWriter() override;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Offers `data` and waits until the reader has taken all of it. Fails with the reading end's
  // error once that end is closed (also while waiting, with part of `data` taken), or with
  // kClosedPipeMessage after this end was closed. Empty data succeeds at once on an open pipe.
  Status Write(std::string_view data) override;

  // Closes this end: reads then report the end of the data, and a write still waiting on another
  // thread fails with kClosedPipeMessage. Only the first close counts.
  void Close();
  // Closes this end: reads then fail with `err`. Only the first close counts.
  void CloseWithError(Error err);

 private:
  friend Pipe MakePipe();
  explicit PipeWriter(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::PipeState> state_;
};

// The two ends of a new pipe. Both are shared handles: the reading end is held at once by the
// HTTP request that pulls it and by the code that closes it when the send fails, and the writing
// end by the task that produces the body; each end stays valid as long as anyone holds it.
struct Pipe {
  std::shared_ptr<PipeReader> reader;
  std::shared_ptr<PipeWriter> writer;
};

}  // namespace platform
