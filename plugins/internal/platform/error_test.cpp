/*
 * Checks that a chain of errors keeps both its readable text and the facts that callers branch on:
 * kind, errno and HTTP status. Several cases wrap an error and then question the outermost one,
 * which has to find the answer further in. The last case follows a failure through the
 * early-return macro.
 */
#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace platform {
namespace {

bool IsMissing(const Error& err) { return Is(err, ErrorKind::kNotFound); }

TEST(ErrorTest, WrapPrefixesContextAndKeepsTheKindRecognisable) {
  Error cancelled("context cancelled", ErrorKind::kCancelled);
  Error outer = Error::Wrap("deliver incident", Error::Wrap("read clip", cancelled));

  EXPECT_EQ("deliver incident: read clip: context cancelled", outer.Message());
  EXPECT_TRUE(IsCancelled(outer));
  EXPECT_FALSE(IsDeadlineExceeded(outer));
  ASSERT_NE(nullptr, outer.Cause());
  EXPECT_EQ("read clip: context cancelled", outer.Cause()->Message());
}

TEST(ErrorTest, MessageWithCauseKeepsOnlyItsOwnText) {
  Error save("replace cursor: Permission denied", ErrorKind::kNotFound);
  // The cause's text is added by hand, because this constructor records the cause without touching
  // the message.
  Error joined("poll failed; save cursor: " + save.Message(), save);

  EXPECT_EQ("poll failed; save cursor: replace cursor: Permission denied", joined.Message());
  EXPECT_TRUE(IsMissing(joined));
}

TEST(ErrorTest, PosixErrorMarksMissingFilesOnly) {
  EXPECT_TRUE(IsMissing(PosixError("read cursor", ENOENT)));
  EXPECT_FALSE(IsMissing(PosixError("read cursor", EACCES)));
  EXPECT_EQ("read cursor: Permission denied", PosixError("read cursor", EACCES).Message());
  EXPECT_EQ("Permission denied", PosixError("", EACCES).Message());
}

TEST(ErrorTest, ErrnoSurvivesWrapping) {
  EXPECT_EQ(EEXIST, ErrnoOf(Error::Wrap("create cursor file", PosixError("open x", EEXIST))));
  // Neither node carries an errno, so the walk reaches the end of the chain and gives 0.
  EXPECT_EQ(0, ErrnoOf(Error::Wrap("create cursor file", Error("no errno here"))));
}

Status FailsWith(std::string text) { return Fail(std::move(text)); }

// The macro hands on only the error, so a failed Status can leave a function whose value is an
// int; `return 1` is not reached.
Result<int> Propagates() {
  PLATFORM_RETURN_IF_ERROR(FailsWith("boom"));
  return 1;
}

TEST(ErrorTest, AnswerStatusSurvivesWrapping) {
  const Error answer = AnswerError("fetch detections", 403, ErrorKind::kRefused);
  EXPECT_EQ("fetch detections: HTTP 403", answer.Message());
  const Error wrapped = Error::Wrap("check", answer);
  EXPECT_EQ(403, HTTPStatusOf(wrapped));
  EXPECT_TRUE(Is(wrapped, ErrorKind::kRefused));
  EXPECT_EQ(0, HTTPStatusOf(Error("fetch detections: HTTP 403")));  // a text is no status
}

TEST(ErrorTest, ReturnIfErrorPropagatesTheError) {
  Result<int> r = Propagates();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("boom", r.error().Message());
}

}  // namespace
}  // namespace platform
