/*
 * Pins the multipart writer's output byte for byte: the framing of parts, the forms a
 * Content-Disposition parameter takes, the shape of the boundary and the errors a caller gets
 * back. Forms write into a StringWriter, whose text is compared with the expected bytes or which
 * is told to start failing. The boundary differs from form to form, so expected text is built from
 * the form's own Boundary().
 */
#include "platform/multipart.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/testing.hpp"

namespace platform {
namespace {

using testing::StringWriter;

TEST(MultipartTest, WritesTheExactBytesOfATwoPartForm) {
  StringWriter out;
  Result<MultipartWriter> form = MultipartWriter::Create(out);
  ASSERT_TRUE(form.has_value()) << form.error().Message();
  // Content-Type is passed first, yet the expected bytes put Content-Disposition first; likewise
  // "filename" comes out before "name" in the second part. The output order must not depend on the
  // order given here.
  ASSERT_TRUE(
      form->CreatePart({{"Content-Type", "application/json"},
                        {"Content-Disposition", FormDataDisposition({{"name", "metadata"}})}})
          .has_value());
  ASSERT_TRUE(form->Write("{\"a\":1}\n").has_value());
  ASSERT_TRUE(
      form->CreatePart({{"Content-Type", "video/mp4"},
                        {"Content-Disposition",
                         FormDataDisposition(
                             {{"name", "clip"}, {"filename", "front-door-detection-42.mp4"}})}})
          .has_value());
  // Two writes into one part must join as "MP4DATA", with no framing between them.
  ASSERT_TRUE(form->Write("MP4").has_value());
  ASSERT_TRUE(form->Write("DATA").has_value());
  ASSERT_TRUE(form->Close().has_value());

  const std::string b = form->Boundary();
  EXPECT_EQ(
      "--" + b +
          "\r\n"
          "Content-Disposition: form-data; name=metadata\r\n"
          "Content-Type: application/json\r\n"
          "\r\n"
          "{\"a\":1}\n"
          "\r\n--" +
          b +
          "\r\n"
          "Content-Disposition: form-data; filename=front-door-detection-42.mp4; name=clip\r\n"
          "Content-Type: video/mp4\r\n"
          "\r\n"
          "MP4DATA"
          "\r\n--" +
          b + "--\r\n",
      out.text);
}

// One value can take three forms: bare, quoted with backslash escapes, or percent-encoded as
// UTF-8. A single control character (other than tab) or non-ASCII byte moves the whole value to
// the last form, so a space that would otherwise only need quotes becomes %20 there, and a tab
// becomes %09.
TEST(MultipartTest, DispositionParameterForms) {
  struct Case {
    const char* name;
    std::string filename;
    std::string want;
  };
  const Case cases[] = {
      {"token stays bare", "front-door-detection-42.mp4",
       "form-data; filename=front-door-detection-42.mp4; name=clip"},
      {"space is quoted", "front-door-detection-4 2.mp4",
       "form-data; filename=\"front-door-detection-4 2.mp4\"; name=clip"},
      {"tab is quoted", "a\tb", "form-data; filename=\"a\tb\"; name=clip"},
      {"double quote and backslash are escaped", "a\"b\\c.mp4",
       "form-data; filename=\"a\\\"b\\\\c.mp4\"; name=clip"},
      {"special character is quoted", "cam/1:2.mp4",
       "form-data; filename=\"cam/1:2.mp4\"; name=clip"},
      {"empty value is quoted", "", "form-data; filename=\"\"; name=clip"},
      {"non-ASCII takes the extended form", "caf\xC3\xA9-1.mp4",
       "form-data; filename*=utf-8''caf%C3%A9-1.mp4; name=clip"},
      {"extended form escapes space, specials, * ' and %", "\xC3\xA9 a\"*'%;=~.mp4",
       "form-data; filename*=utf-8''%C3%A9%20a%22%2A%27%25%3B%3D~.mp4; name=clip"},
      {"control character takes the extended form", std::string("a\x01\tb"),
       "form-data; filename*=utf-8''a%01%09b; name=clip"},
      {"line break cannot end the header", "a\r\nX: y",
       "form-data; filename*=utf-8''a%0D%0AX%3A%20y; name=clip"},
      {"DEL and invalid UTF-8 take the extended form", "\x7F\xFF",
       "form-data; filename*=utf-8''%7F%FF; name=clip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, FormDataDisposition({{"name", "clip"}, {"filename", c.filename}}));
  }
  EXPECT_EQ("form-data; name=metadata", FormDataDisposition({{"name", "metadata"}}));
  // Without parameters no trailing semicolon may remain.
  EXPECT_EQ("form-data", FormDataDisposition({}));
}

TEST(MultipartTest, BoundaryIsFreshLowerCaseHex) {
  StringWriter out;
  Result<MultipartWriter> a = MultipartWriter::Create(out);
  Result<MultipartWriter> b = MultipartWriter::Create(out);
  ASSERT_TRUE(a.has_value() && b.has_value());
  for (const std::string& boundary : {a->Boundary(), b->Boundary()}) {
    SCOPED_TRACE(boundary);
    // Sixty characters stay within the 70 that MIME allows for a boundary, and hex digits need no
    // quoting in the Content-Type value checked below.
    EXPECT_EQ(60u, boundary.size());
    EXPECT_EQ(std::string::npos, boundary.find_first_not_of("0123456789abcdef"));
  }
  EXPECT_NE(a->Boundary(), b->Boundary());
  EXPECT_EQ("multipart/form-data; boundary=" + a->Boundary(), a->FormDataContentType());
}

TEST(MultipartTest, FailuresReachTheCaller) {
  StringWriter out;
  Result<MultipartWriter> form = MultipartWriter::Create(out);
  ASSERT_TRUE(form.has_value());

  Status early = form->Write("x");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ("multipart: write before the first part", early.error().Message());

  // The part is opened while the sink still works, so that the next Write gets past the "before
  // the first part" check and meets the sink's failure.
  ASSERT_TRUE(form->CreatePart({}).has_value());
  out.FailFromNowOn();
  Status write = form->Write("x");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ("disk full", write.error().Message());
  Status close = form->Close();
  ASSERT_FALSE(close.has_value());
  EXPECT_EQ("disk full", close.error().Message());

  // The failed Close still counts as a close: the error is now "form is closed", not "disk full"
  // again.
  Status again = form->CreatePart({});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ("multipart: form is closed", again.error().Message());
}

}  // namespace
}  // namespace platform
