#include "pipe.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

namespace platform {
namespace detail {

// What the two ends share. A write publishes its bytes in `offered` and waits until the reader
// has emptied it or an end closes; every change is announced on `changed` and to the waker.
struct PipeState {
  std::mutex mu;
  std::condition_variable changed;

  // Guarded by mu.
  std::string_view offered;             // the untaken rest of the pending write
  std::optional<Error> reader_closed;   // set once, by the first close of the reading end
  std::optional<Status> writer_closed;  // set once: success for Close, the error otherwise
  std::function<void()> waker;

  // Announces a change to both sides. Requires mu.
  void Announce() {
    changed.notify_all();
    if (waker) waker();
  }

  // What a read gives once an end is closed: an error, or nullopt for the end. Requires mu.
  std::optional<Error> ReadCloseError() const {
    if (reader_closed) return Error(std::string(kClosedPipeMessage));
    if (writer_closed && !writer_closed->has_value()) return writer_closed->error();
    return std::nullopt;
  }

  // What a write gives once an end is closed. Requires mu and that an end is closed.
  Error WriteCloseError() const {
    if (!writer_closed && reader_closed) return *reader_closed;
    return Error(std::string(kClosedPipeMessage));
  }

  // Copies offered bytes out, or reports the end or an error. Requires mu.
  Result<BodySource::Chunk> Take(std::span<char> out) {
    using Kind = BodySource::Chunk::Kind;
    if (reader_closed || writer_closed) {
      if (std::optional<Error> err = ReadCloseError()) return Fail(std::move(*err));
      return BodySource::Chunk{Kind::kEnd, 0};
    }
    if (offered.empty()) return BodySource::Chunk{Kind::kWouldBlock, 0};
    const std::size_t n = std::min(out.size(), offered.size());
    std::memcpy(out.data(), offered.data(), n);
    offered.remove_prefix(n);
    if (offered.empty()) changed.notify_all();
    return BodySource::Chunk{Kind::kData, n};
  }
};

}  // namespace detail

Pipe MakePipe() {
  auto state = std::make_shared<detail::PipeState>();
  return Pipe{std::shared_ptr<PipeReader>(new PipeReader(state)),
              std::shared_ptr<PipeWriter>(new PipeWriter(state))};
}

PipeReader::~PipeReader() {
  // Nobody pulls from this end any more, so nobody is left to wake; a waker still set would only
  // point at a transfer that may be gone.
  SetWaker({});
  Close();
}

Result<std::size_t> PipeReader::Read(std::span<char> out) {
  if (out.empty()) return 0;
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] {
    return !state_->offered.empty() || state_->reader_closed || state_->writer_closed;
  });
  Result<Chunk> chunk = state_->Take(out);
  if (!chunk) return Fail(std::move(chunk).error());
  return chunk->size;
}

Result<BodySource::Chunk> PipeReader::TryRead(std::span<char> out) {
  std::lock_guard lock(state_->mu);
  return state_->Take(out);
}

void PipeReader::SetWaker(std::function<void()> wake) {
  std::function<void()> old;
  {
    std::lock_guard lock(state_->mu);
    old = std::exchange(state_->waker, std::move(wake));
  }
  // `old` is destroyed outside the lock: its captures may own things that must not be released
  // while the pipe is locked.
}

void PipeReader::Close() { CloseWithError(Error(std::string(kClosedPipeMessage))); }

void PipeReader::CloseWithError(Error err) {
  std::lock_guard lock(state_->mu);
  if (state_->reader_closed) return;
  state_->reader_closed = std::move(err);
  state_->Announce();
}

PipeWriter::~PipeWriter() { CloseWithError(Error("pipe writing end released without close")); }

Status PipeWriter::Write(std::string_view data) {
  std::unique_lock lock(state_->mu);
  if (state_->reader_closed || state_->writer_closed) return Fail(state_->WriteCloseError());
  if (data.empty()) return {};
  state_->offered = data;
  state_->Announce();
  state_->changed.wait(lock, [&] {
    return state_->offered.empty() || state_->reader_closed || state_->writer_closed;
  });
  if (state_->offered.empty()) return {};
  // Withdraw the rest: `data` is the caller's and stops being valid when this returns.
  state_->offered = {};
  return Fail(state_->WriteCloseError());
}

void PipeWriter::Close() {
  std::lock_guard lock(state_->mu);
  if (state_->writer_closed) return;
  state_->writer_closed = Status{};
  state_->Announce();
}

void PipeWriter::CloseWithError(Error err) {
  std::lock_guard lock(state_->mu);
  if (state_->writer_closed) return;
  state_->writer_closed = Status(Fail(std::move(err)));
  state_->Announce();
}

}  // namespace platform
