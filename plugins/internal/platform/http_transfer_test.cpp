/*
 * Exercises the two halves of a transfer, Upload and Download, without a libcurl handle, by
 * calling the methods its callbacks would. Upload is fed by a source that cannot start over or by
 * one that can, and FillAll plays libcurl's reading side, so a resend is judged by comparing the
 * bytes of a second pass with the body. Download is handed header lines and body pieces directly,
 * then its head, buffer and paused state are checked.
 */
#include "platform/http_transfer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace platform::http::detail {
namespace {

// A body that hands out `data` in pieces of at most 1000 bytes and cannot start over, like the
// delivery's pipe.
class StreamSource final : public BodySource {
 public:
  explicit StreamSource(std::string data) : data_(std::move(data)) {}

  Result<Chunk> TryRead(std::span<char> out) override {
    if (pos_ == data_.size()) return Chunk{Chunk::Kind::kEnd, 0};
    // pos_ only moves forward, so after a Rewind of Upload the bytes already taken can come only
    // from its own kept copy.
    const std::size_t n = std::min({out.size(), data_.size() - pos_, std::size_t{1000}});
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return Chunk{Chunk::Kind::kData, n};
  }
  void SetWaker(std::function<void()>) override {}
  void Abandon(const Error&) override {}

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// The period of 26 is no divisor of 1000, so a lost or repeated piece shifts the letters and fails
// the comparison: byte 1000 is 'm', not 'a'.
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Fills until the body's end (or `limit` bytes) and returns what libcurl would have sent.
std::string FillAll(Upload& upload, std::size_t limit = SIZE_MAX) {
  std::string sent;
  char buf[1000];
  while (sent.size() < limit) {
    const std::size_t n =
        upload.Fill(std::span<char>(buf, std::min(sizeof buf, limit - sent.size())));
    // libcurl's pause and abort codes are far larger than the buffer, so the size alone tells them
    // from a byte count.
    if (n == 0 || n > sizeof buf) break;  // the end, or a pause/abort code
    sent.append(buf, n);
  }
  return sent;
}

TEST(UploadTest, AStreamedBodyStartsOverOnlyWhileItFitsTheReplayWindow) {
  {
    SCOPED_TRACE("within the window: the kept bytes, then the rest of the source");
    const std::string body = Pattern(5000);
    Upload upload;
    upload.Start(std::make_shared<StreamSource>(body));
    EXPECT_FALSE(upload.Replayable());
    // The source now stands at byte 3000: the second pass needs 3000 kept bytes, then the
    // remaining 2000 from the source.
    EXPECT_EQ(body.substr(0, 3000), FillAll(upload, 3000));
    ASSERT_TRUE(upload.Rewind());
    EXPECT_EQ(body, FillAll(upload));
    EXPECT_TRUE(upload.Complete());
  }
  {
    SCOPED_TRACE("past the window: no resend");
    Upload upload;
    // One byte over the window is enough to lose the kept copy, and the source is already spent.
    upload.Start(std::make_shared<StreamSource>(Pattern(kReplayWindow + 1)));
    EXPECT_EQ(kReplayWindow + 1, FillAll(upload).size());
    EXPECT_FALSE(upload.Rewind());
  }
  {
    SCOPED_TRACE("exactly the window: still resent");
    const std::string body = Pattern(kReplayWindow);
    Upload upload;
    upload.Start(std::make_shared<StreamSource>(body));
    EXPECT_EQ(body, FillAll(upload));
    ASSERT_TRUE(upload.Rewind());
    EXPECT_EQ(body, FillAll(upload));
  }
  {
    SCOPED_TRACE("a body that rewinds itself");
    Upload upload;
    // At twice the window, the second pass can succeed only by rewinding the source.
    upload.Start(BytesBody(Pattern(kReplayWindow * 2)));
    EXPECT_TRUE(upload.Replayable());
    EXPECT_EQ(kReplayWindow * 2, FillAll(upload).size());
    ASSERT_TRUE(upload.Rewind());
    EXPECT_EQ(Pattern(kReplayWindow * 2), FillAll(upload));
  }
}

TEST(DownloadTest, KeepsOnlyTheFinalHeadAndIgnoresTrailers) {
  Download download;
  for (const char* line :
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 201 Created\r\n",
        "Content-Type:  text/plain \r\n", " folded continuation\r\n", "no colon\r\n", "\r\n",
        "X-Trailer: t\r\n"}) {
    download.TakeHeaderLine(line);
  }
  const AnswerHead& head = download.Head();
  EXPECT_TRUE(head.complete);
  EXPECT_EQ(201, head.status);
  EXPECT_EQ("HTTP/1.1", head.proto);
  const std::vector<Headers::Field> want = {{"Content-Type", "text/plain"}};
  EXPECT_EQ(want, head.headers.Fields());
}

TEST(DownloadTest, FillsTheReadFirstAndPausesWhenTheBufferIsFull) {
  Download download;
  char out[10];
  download.BeginDirect(out);
  ASSERT_TRUE(download.TakeBody("0123456789ABCDEF"));
  EXPECT_EQ(10u, download.EndDirect());
  EXPECT_EQ("0123456789", std::string(out, 10));
  EXPECT_EQ(6u, download.Buffered());

  // With no Read waiting, bytes are buffered up to 64 KiB; then receiving pauses.
  const std::string piece(CURL_MAX_WRITE_SIZE, 'x');
  // With 6 bytes buffered and pieces of 16384, three fit (49158 bytes); a fourth would make 65542,
  // over 65536, and is refused whole.
  while (download.TakeBody(piece)) {
  }
  EXPECT_TRUE(download.Paused());
  EXPECT_LE(download.Buffered(), 64u * 1024);
  EXPECT_FALSE(download.ResumeReceiving());  // a whole write does not fit yet

  std::vector<char> sink(download.Buffered());
  EXPECT_EQ(sink.size(), download.ReadBuffered(sink));
  EXPECT_EQ("ABCDEF", std::string(sink.data(), 6));
  EXPECT_TRUE(download.ResumeReceiving());
  EXPECT_FALSE(download.Paused());
}

}  // namespace
}  // namespace platform::http::detail
