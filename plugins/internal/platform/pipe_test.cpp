/*
 * Exercises the pipe from both ends, mostly with the writer on a thread of its own because a write
 * blocks until its bytes are taken. WakeCounter and PendingWrite turn "the write has offered its
 * bytes" into something a test can wait for, so no test relies on sleeping for a guessed time. The
 * cases cover hand-over of bytes, what each kind of close shows to the other end, release of an
 * end, and waker calls. The last test combines them in a full non-blocking transfer.
 */
#include "platform/pipe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/testing.hpp"

namespace platform {
namespace {

using Kind = BodySource::Chunk::Kind;
using namespace std::chrono_literals;

// Counts waker calls and lets a test wait for a count, with a generous bound so that a broken
// pipe fails the test instead of hanging it.
class WakeCounter {
 public:
  // The callback holds a bare `this`, so the counter must outlive its use as a waker. It runs
  // under the pipe's lock and therefore takes only mu_ and makes no call into the pipe.
  std::function<void()> Waker() {
    return [this] {
      std::lock_guard lock(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return count_ >= n; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A write of `bytes` on a thread of its own, with a WakeCounter as the reader's waker.
class PendingWrite {
 public:
  // The waker goes in before the thread starts; otherwise the write could offer its bytes
  // unnoticed and Offered() would time out. The closure owns `bytes` because the pipe reads
  // straight from that buffer while the write waits.
  PendingWrite(const Pipe& p, std::string bytes) {
    p.reader->SetWaker(wakes_.Waker());
    thread_ =
        std::jthread([this, w = p.writer, bytes = std::move(bytes)] { result_ = w->Write(bytes); });
  }
  // Waits until the write has offered its bytes to the reader.
  bool Offered() { return wakes_.WaitFor(1); }
  // Waits until the write returns; what it returned.
  Status Wait() {
    // The join also orders the thread's store to result_ before the read below, so result_ needs
    // no lock.
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  WakeCounter wakes_;
  Status result_;
  std::jthread thread_;  // last: joined before the members above go
};

TEST(PipeTest, CarriesWritesInOrderThenReportsTheEnd) {
  Pipe p = MakePipe();
  std::jthread writer([w = p.writer] {
    EXPECT_TRUE(w->Write("hello, ").has_value());
    // An empty write returns without offering anything, and the reader must not take it for the
    // end of the data.
    EXPECT_TRUE(w->Write("").has_value());
    EXPECT_TRUE(w->Write("world").has_value());
    w->Close();
  });
  // Small reads, so that each write is taken in several pieces.
  Result<std::string> got = testing::ReadAll(*p.reader, 3);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ("hello, world", *got);
}

TEST(PipeTest, WriteReturnsOnlyOnceTheReaderHasTakenEveryByte) {
  Pipe p = MakePipe();
  WakeCounter wakes;
  p.reader->SetWaker(wakes.Waker());
  // Atomic because the test reads it while the writer thread may still be running.
  std::atomic<bool> returned = false;
  std::jthread writer([&, w = p.writer] {
    EXPECT_TRUE(w->Write("abcdef").has_value());
    returned = true;
  });

  ASSERT_TRUE(wakes.WaitFor(1));
  // Four bytes of room against a write of six: the first pull leaves "ef" on offer, so the writer
  // has to stay blocked until the second.
  char buf[4];
  Result<BodySource::Chunk> c = p.reader->TryRead(buf);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(Kind::kData, c->kind);
  EXPECT_EQ("abcd", std::string_view(buf, c->size));
  EXPECT_FALSE(returned) << "the write returned with two bytes untaken";

  c = p.reader->TryRead(buf);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ("ef", std::string_view(buf, c->size));
  writer.join();
  EXPECT_TRUE(returned);
  c = p.reader->TryRead(buf);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(Kind::kWouldBlock, c->kind) << "nothing is buffered between writes";
  // The counter is destroyed before the pipe, and releasing the still open writer announces a
  // close; a waker left in place would then touch a dead counter.
  p.reader->SetWaker({});
}

// Each row closes one or both ends, then reads and writes once more. The first close of an end
// fixes its error, and an end that was closed itself reports the closed-pipe message rather than
// the other end's error. That is why abandoning the reader makes writes fail with "boom", but no
// longer once the writer is closed too.
TEST(PipeTest, ClosingAnEndDecidesWhatTheOtherSees) {
  const Error boom("boom");
  struct Case {
    const char* name;
    std::function<void(Pipe&)> close;
    const char* read_error;   // nullptr: reads report the end
    const char* write_error;  // what a later write fails with
  };
  const Case cases[] = {
      {"writer closed", [](Pipe& p) { p.writer->Close(); }, nullptr, "read/write on closed pipe"},
      {"writer closed with error", [&](Pipe& p) { p.writer->CloseWithError(boom); }, "boom",
       "read/write on closed pipe"},
      {"writer error then close keeps the error",
       [&](Pipe& p) {
         p.writer->CloseWithError(boom);
         p.writer->Close();
       },
       "boom", "read/write on closed pipe"},
      {"reader closed", [](Pipe& p) { p.reader->Close(); }, "read/write on closed pipe",
       "read/write on closed pipe"},
      {"reader abandoned", [&](Pipe& p) { p.reader->Abandon(boom); }, "read/write on closed pipe",
       "boom"},
      {"reader abandoned, then writer closed",
       [&](Pipe& p) {
         p.reader->Abandon(boom);
         p.writer->Close();
       },
       "read/write on closed pipe", "read/write on closed pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p = MakePipe();
    c.close(p);

    char buf[8];
    // The blocking Read is fine on this thread, as a closed end ends its wait at once.
    Result<std::size_t> n = p.reader->Read(buf);
    Result<BodySource::Chunk> chunk = p.reader->TryRead(buf);
    if (c.read_error == nullptr) {
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(0u, *n);
      ASSERT_TRUE(chunk.has_value());
      EXPECT_EQ(Kind::kEnd, chunk->kind);
    } else {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(c.read_error, n.error().Message());
      ASSERT_FALSE(chunk.has_value());
      EXPECT_EQ(c.read_error, chunk.error().Message());
    }
    Status w = p.writer->Write("x");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(c.write_error, w.error().Message());
  }
}

TEST(PipeTest, AbandoningTheReaderFailsAWaitingWriteWithTheCause) {
  Pipe p = MakePipe();
  PendingWrite write(p, "abcdef");

  ASSERT_TRUE(write.Offered());
  // Two of the six bytes are taken first, to show that a partly delivered write still fails.
  char buf[2];
  ASSERT_TRUE(p.reader->TryRead(buf).has_value());
  p.reader->Abandon(Error("request ended", ErrorKind::kCancelled));
  const Status result = write.Wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ("request ended", result.error().Message());
  // The whole Error is handed over, so its kind survives as well as its text.
  EXPECT_TRUE(IsCancelled(result.error()));
  p.reader->SetWaker({});
}

TEST(PipeTest, ClosingTheWriterFromAnotherThreadWakesAWaitingRead) {
  Pipe p = MakePipe();
  Result<std::size_t> result = 0;
  std::jthread reader([&, r = p.reader] {
    char buf[8];
    result = r->Read(buf);
  });
  // The close may land before or after the reader starts to wait; both orders must give the same
  // error.
  p.writer->CloseWithError(Error("stream clip: empty MP4"));
  reader.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ("stream clip: empty MP4", result.error().Message());
}

TEST(PipeTest, ClosingTheWriterFromAnotherThreadFailsItsWaitingWrite) {
  Pipe p = MakePipe();
  PendingWrite write(p, "abc");

  ASSERT_TRUE(write.Offered());
  p.writer->Close();
  const Status result = write.Wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ("read/write on closed pipe", result.error().Message());
  // "abc" was offered but never taken. After the close a pull must report the end instead of these
  // bytes, whose buffer belongs to a write that has returned.
  char buf[8];
  Result<BodySource::Chunk> c = p.reader->TryRead(buf);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(Kind::kEnd, c->kind) << "withdrawn bytes must not be read";
  p.reader->SetWaker({});
}

TEST(PipeTest, ReleasingAnEndClosesIt) {
  {
    Pipe p = MakePipe();
    PendingWrite write(p, "abc");
    ASSERT_TRUE(write.Offered());
    p.reader->SetWaker({});
    // The pending write holds only the writing end, so this drops the last reference to the
    // reader, and its destructor closes the pipe under the waiting write.
    p.reader.reset();
    const Status result = write.Wait();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ("read/write on closed pipe", result.error().Message());
  }
  {
    Pipe p = MakePipe();
    p.writer.reset();
    char buf[8];
    Result<std::size_t> n = p.reader->Read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ("pipe writing end released without close", n.error().Message());
  }
}

TEST(PipeTest, WakerIsCalledForOffersAndClosesUntilRemoved) {
  Pipe p = MakePipe();
  WakeCounter wakes;
  p.reader->SetWaker(wakes.Waker());
  std::jthread writer([w = p.writer] { EXPECT_TRUE(w->Write("a").has_value()); });
  ASSERT_TRUE(wakes.WaitFor(1));
  char buf[1];
  ASSERT_TRUE(p.reader->TryRead(buf).has_value());
  writer.join();

  p.writer->Close();
  // One call for the offer and one for the close. The pull that emptied the write wakes only the
  // waiting writer, not the waker.
  EXPECT_EQ(2, wakes.Count());
  p.reader->SetWaker({});
  p.reader->Close();
  EXPECT_EQ(2, wakes.Count());
}

// A transfer loop as the HTTP layer runs it: pull without blocking, sleep on the waker when
// nothing is pending. A megabyte in writes of varied sizes arrives whole and in order.
TEST(PipeTest, StreamsThroughANonBlockingPuller) {
  std::string sent;
  for (std::size_t i = 0; sent.size() < (1u << 20); ++i) {
    // Runs of 1 to 5000 equal letters, with the letter changing each time, so lost or swapped
    // pieces show up in the comparison.
    sent.append(1 + (i * 7919) % 5000, static_cast<char>('a' + i % 26));
  }

  Pipe p = MakePipe();
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  p.reader->SetWaker([&] {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  });
  std::jthread writer([&, w = p.writer] {
    std::string_view rest = sent;
    for (std::size_t i = 0; !rest.empty(); ++i) {
      // Sizes go up to 20000, beyond the puller's 16384-byte buffer: for i = 4 the write has 18917
      // bytes and needs two pulls, 16384 and 2533.
      const std::size_t n = std::min(rest.size(), 1 + (i * 104729) % 20000);
      ASSERT_TRUE(w->Write(rest.substr(0, n)).has_value());
      rest.remove_prefix(n);
    }
    w->Close();
  });

  std::string got;
  char buf[16384];
  for (;;) {
    Result<BodySource::Chunk> c = p.reader->TryRead(buf);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    if (c->kind == Kind::kEnd) break;
    if (c->kind == Kind::kData) {
      got.append(buf, c->size);
      // Pull again at once: the rest of a partly taken write brings no new wake, so sleeping is
      // right only after kWouldBlock.
      continue;
    }
    // `mu` is taken only after TryRead has returned, since the waker locks it while holding the
    // pipe's lock. A wake that comes between the pull and this wait is kept in `woken`; a stale
    // one costs just one more pull.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return woken; }));
    woken = false;
  }
  p.reader->SetWaker({});
  EXPECT_EQ(sent.size(), got.size());
  EXPECT_TRUE(sent == got);
}

}  // namespace
}  // namespace platform
