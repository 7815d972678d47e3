/*
 * Pins the encoder to fixed pairs, feeds its output back through the decoder, and checks that
 * malformed or non-canonical text is refused with one fixed message.
 */
#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(Base64Test, EncodesTheRfcVectorsAndRoundTripsEveryLengthAndByte) {
  // The last pair reaches the final two alphabet characters: FB FF BF splits into the 6-bit values
  // 62, 63, 62, 63.
  const struct {
    std::string bytes;
    std::string text;
  } vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(v.text, Base64Encode(v.bytes));
    Result<std::string> back = Base64Decode(v.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(v.bytes, *back);
  }
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    // 167 is odd, so the first 256 passes append 256 different byte values, while the growing
    // length goes through all three padding cases.
    bytes.push_back(static_cast<char>(i * 167 + 13));
    Result<std::string> back = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(back.has_value()) << bytes.size();
    ASSERT_EQ(bytes, *back);
  }
  std::string out = "x:";
  AppendBase64(out, "foob");
  EXPECT_EQ("x:Zm9vYg==", out);
}

TEST(Base64Test, DecodeRefusesEveryTextThatIsNotCanonical) {
  // The NUL entry gives its length because the literal alone would end at "Zm" and fail on length
  // instead. In "Zh==" the h is 33, whose low four bits are 0001, not zero.
  const struct {
    const char* name;
    std::string text;
  } bad[] = {
      {"length not a multiple of 4", "Zm9"},
      {"one character", "Z"},
      {"padding missing", "Zg"},
      {"URL alphabet", "-_-_"},
      {"space inside", "Zm9 Yg=="},
      {"trailing newline", "Zm9vYmE\n"},
      {"leading space", " Zm9vYmE"},
      {"tab", "Zm\t="},
      {"NUL byte", std::string("Zm\0v", 4)},
      {"byte above ASCII", "Zm9\xC3"},
      {"three padding characters", "Z==="},
      {"padding only", "===="},
      {"padding in the middle", "Zg==Zm9v"},
      {"padding then data", "Zm=v"},
      {"leftover bits before ==", "Zh=="},
      {"leftover bits before =", "Zm9="},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = Base64Decode(c.text);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ("base64 text is malformed", got.error().Message());
  }
}

}  // namespace
}  // namespace platform
