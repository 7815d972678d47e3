/*
 * Checks how a window of wall-clock time becomes a run of fragments, and how such a run becomes
 * the bytes of a clip. The Cover cases need no file; the fixture class parses the recording afresh
 * for each of its tests and assembles clips from pieces. Fields takes numbers straight from the
 * clip's bytes, so the rewritten headers are checked without relying on the parser under test.
 */
#include "recording.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/testing.hpp"
#include "simulator.hpp"

namespace zanth_sim {
namespace {

using platform::testing::ReadFile;

// With 1000 ms fragments, -5500 lies in fragment -6, since the division must round down and not
// towards zero; up to 2000 that makes fragments -6 to 1, a count of 8. At 9500 fragment 8 has
// ended (at 9000) but fragment 9 has not, which leaves 8 of the 15.
TEST(CoverTest, TakesTheFragmentsOfAWindow) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* name;
    std::int64_t from, to;
    std::optional<std::int64_t> now;
    FragmentSpan want;
  } cases[] = {
      {"whole seconds", 1000, 16000, {}, {1, 15}},
      {"a window off the second starts at the key frame before it", 1300, 16300, {}, {1, 15}},
      {"within one fragment", 1300, 1800, {}, {1, 1}},
      {"before the epoch", -5500, 2000, {}, {-6, 8}},
      {"cut at the present", 1000, 16000, 9500, {1, 8}},
      {"recorded by the present", 1000, 16000, 16000, {1, 15}},
      {"nothing recorded yet", 1000, 16000, 1999, {1, 0}},
      {"the whole clock, capped", kMin, kMax, {}, {kMin / 1000 - 1, kMaxClipFragments}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Cover(c.from, c.to, 1000, c.now));
  }
}

// The big-endian integer of `width` bytes at `at`.
std::uint64_t BigEndian(const std::string& s, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended over the bytes already read.
  for (std::size_t i = 0; i < width; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The values of a field `offset` bytes after each box type `type` in `mp4`.
std::vector<std::uint64_t> Fields(const std::string& mp4, const std::string& type,
                                  std::size_t offset, std::size_t width) {
  std::vector<std::uint64_t> out;
  // A match is the position of the type, 4 bytes into its box, so an offset of 8 skips the type,
  // version and flags. Media data is searched too, hence the callers' check of the count.
  for (std::size_t at = mp4.find(type); at != std::string::npos; at = mp4.find(type, at + 1)) {
    out.push_back(BigEndian(mp4, at + offset, width));
  }
  return out;
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = ReadFile(DefaultRecordingFile());
    platform::Result<Recording> parsed = Recording::Parse(file_);
    // A fatal failure here keeps the test body from running, so the tests may dereference rec_
    // unchecked.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    rec_.emplace(*std::move(parsed));
  }

  // `piece` must not be 0, or the loop would not advance; the last piece may be shorter.
  std::string Clip(FragmentSpan span, std::size_t piece) {
    std::string out(static_cast<std::size_t>(rec_->ClipSize(span)), '\0');
    for (std::size_t at = 0; at < out.size(); at += piece) {
      const std::size_t n = std::min(piece, out.size() - at);
      rec_->ReadClip(span, at, std::span<char>(out.data() + at, n));
    }
    return out;
  }

  std::string file_;
  std::optional<Recording> rec_;
};

TEST_F(RecordingTest, IndexesTheFixture) {
  EXPECT_EQ(10u, rec_->Fragments());
  EXPECT_EQ(1000, rec_->FragmentMS());
  // The whole recording from fragment 0 is the file less its trailing index.
  const std::string whole = Clip({0, 10}, 1 << 20);
  EXPECT_TRUE(file_.starts_with(whole));
  EXPECT_EQ("mfra", file_.substr(whole.size() + 4, 4));
}

TEST_F(RecordingTest, ClipsWrapTheRecordingWithContinuousDecodeTimes) {
  // From fragment 7 over 25 fragments: 7, 8, 9, then the recording twice more and 0 to 1.
  const FragmentSpan span{-13, 25};
  // Rounding down, -13 is -2 * 10 + 7, so the run starts at fragment 7; the % operator alone would
  // give -3.
  const std::string clip = Clip(span, 1 << 20);
  // Pieces of any size read the same bytes, the rewritten fields cut anywhere included.
  for (const std::size_t piece : {1u, 7u, 997u}) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(clip == Clip(span, piece));
  }

  platform::Result<Recording> again = Recording::Parse(clip);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(25u, again->Fragments());
  EXPECT_EQ(1000, again->FragmentMS());

  // Sequence numbers from 1, decode times from 0 in equal steps.
  const std::vector<std::uint64_t> sequence = Fields(clip, "mfhd", 8, 4);
  const std::vector<std::uint64_t> decode = Fields(clip, "tfdt", 8, 8);
  ASSERT_EQ(25u, sequence.size());
  ASSERT_EQ(25u, decode.size());
  // With a step of 0, decode times that are all 0 would pass the loop below.
  ASSERT_GT(decode[1], 0u);
  for (std::size_t i = 0; i < 25; ++i) {
    EXPECT_EQ(i + 1, sequence[i]);
    EXPECT_EQ(i * decode[1], decode[i]);
  }
}

TEST_F(RecordingTest, RefusesWhatIsNotAFragmentedRecording) {
  // A box starts with its 4-byte size, ahead of the type that find returns.
  const std::size_t first_moof = file_.find("moof") - 4;
  const struct {
    const char* name;
    std::string data;
    std::string error;
  } cases[] = {
      {"empty", "", "no fragment"},
      {"a plain MP4", ReadFile(DefaultClipFile()), "no mvex"},
      {"cut inside a fragment", file_.substr(0, first_moof + 300), "box mdat overruns"},
      {"no initialisation segment", file_.substr(first_moof), "no moov before the first fragment"},
      {"a moof without its mdat", file_.substr(0, file_.find("mdat") - 4),
       "a moof without its mdat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Result<Recording> r = Recording::Parse(c.data);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ("not a fragmented MP4 recording: " + c.error, r.error().Message());
  }
}

}  // namespace
}  // namespace zanth_sim
