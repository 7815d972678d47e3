/*
 * Parses a fragmented MP4 and plays it as an endless loop from which clips of any position are
 * cut. Parse records where each moof and mdat pair lies, how long it lasts and where its sequence
 * number and decode time are stored, then builds running totals of bytes and time. Cover maps a
 * time window to a span of fragment numbers, ClipSize gives the length of the clip for that span,
 * and ReadClip produces any byte range of it. Clips are never assembled in memory: ReadClip copies
 * from the recording and rewrites the two fields on the way, so separate reads of one clip agree.
 */
#include "recording.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace zanth_sim {
namespace {

using platform::Fail;
using platform::Result;

// tfhd flags.
constexpr std::uint32_t kBaseDataOffset = 0x000001;
constexpr std::uint32_t kSampleDescriptionIndex = 0x000002;
constexpr std::uint32_t kDefaultSampleDuration = 0x000008;
// trun flags.
constexpr std::uint32_t kDataOffset = 0x000001;
constexpr std::uint32_t kFirstSampleFlags = 0x000004;
constexpr std::uint32_t kSampleDuration = 0x000100;
constexpr std::uint32_t kSampleSize = 0x000200;
constexpr std::uint32_t kSampleFlags = 0x000400;
constexpr std::uint32_t kSampleCompositionOffset = 0x000800;

platform::Error Bad(const std::string& what) {
  return platform::Error("not a fragmented MP4 recording: " + what);
}

// Rounds towards minus infinity where plain division rounds towards zero: -1 by 2000 gives -1, not
// 0. Times before zero thus fall into fragments of their own instead of sharing number 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A box: its type, where it starts and where its contents start and end in the file.
struct Box {
  std::string type;
  std::size_t start = 0;
  std::size_t body = 0;
  std::size_t end = 0;
};

// Reads big-endian fields of `data` with bounds checks.
class Reader {
 public:
  // Holds a view, so the bytes must outlive the Reader.
  explicit Reader(std::string_view data) : data_(data) {}

  // Does not check the range itself: callers first make sure that the `n` bytes lie inside the
  // data. `n` may be at most 8, or the leading bytes are shifted out.
  std::uint64_t Uint(std::size_t at, std::size_t n) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(data_[at + i]);
    return v;
  }

  // The boxes in [begin, end), or an error naming the one that does not fit.
  Result<std::vector<Box>> Boxes(std::size_t begin, std::size_t end) const {
    std::vector<Box> boxes;
    std::size_t at = begin;
    while (at < end) {
      if (end - at < 8) return Fail(Bad("a box header is cut short"));
      Box b;
      b.start = at;
      b.type = std::string(data_.substr(at + 4, 4));
      std::uint64_t size = Uint(at, 4);
      b.body = at + 8;
      // A 32-bit size of 1 means that the real size follows the type as 64 bits, making the header
      // 16 bytes long; 0 means that the box reaches to the end of the enclosing range.
      if (size == 1) {
        if (end - at < 16) return Fail(Bad("a box header is cut short"));
        size = Uint(at + 8, 8);
        b.body = at + 16;
      } else if (size == 0) {
        size = end - at;
      }
      // A size below the header length would keep the loop from advancing properly, and a size of
      // 0 from the 64-bit field would keep it in place forever. Comparing with `end - at` avoids
      // the overflow that `at + size` could have.
      if (size < b.body - at || size > end - at) return Fail(Bad("box " + b.type + " overruns"));
      b.end = at + static_cast<std::size_t>(size);
      boxes.push_back(b);
      at = b.end;
    }
    return boxes;
  }

  // The one box of `type` in `boxes`.
  static Result<Box> One(const std::vector<Box>& boxes, std::string_view type) {
    const Box* found = nullptr;
    for (const Box& b : boxes) {
      if (b.type != type) continue;
      if (found != nullptr) return Fail(Bad("more than one " + std::string(type)));
      found = &b;
    }
    if (found == nullptr) return Fail(Bad("no " + std::string(type)));
    return *found;
  }

  Result<std::vector<Box>> Children(const Box& b) const { return Boxes(b.body, b.end); }

 private:
  std::string_view data_;
};

// The track's time scale (mdhd) and default sample duration (trex) from the moov box.
struct TrackDefaults {
  std::uint64_t timescale = 0;
  // 0 stands for no default; TrunDuration then insists on durations per sample.
  std::uint64_t sample_duration = 0;
};

Result<TrackDefaults> ReadMoov(const Reader& r, const Box& moov) {
  Result<std::vector<Box>> children = r.Children(moov);
  if (!children) return Fail(children.error());
  std::size_t tracks = 0;
  for (const Box& b : *children) tracks += b.type == "trak" ? 1 : 0;
  if (tracks != 1) return Fail(Bad("not one track"));
  TrackDefaults t;
  // trak/mdia/mdhd: version, flags, two times (4 or 8 bytes each), then the time scale.
  Result<Box> box = Reader::One(*children, "trak");
  // Descends one level per round, from trak to mdia to mdhd. A failed lookup is reported at the
  // top of the next round, and the last one after the loop.
  for (const char* type : {"mdia", "mdhd"}) {
    if (!box) return Fail(box.error());
    Result<std::vector<Box>> inner = r.Children(*box);
    if (!inner) return Fail(inner.error());
    box = Reader::One(*inner, type);
  }
  if (!box) return Fail(box.error());
  if (box->end - box->body < 16) return Fail(Bad("mdhd is cut short"));
  // The times start after 4 bytes of version and flags: 4 + 8 + 8 = 20 in version 1, 4 + 4 + 4 =
  // 12 otherwise. The length check above covers just the short form, hence the second one below.
  const std::size_t scale_at = box->body + (r.Uint(box->body, 1) == 1 ? 20 : 12);
  if (scale_at + 4 > box->end) return Fail(Bad("mdhd is cut short"));
  t.timescale = r.Uint(scale_at, 4);
  if (t.timescale == 0) return Fail(Bad("the time scale is 0"));
  // mvex/trex: version, flags, track, description index, then the default duration.
  Result<Box> mvex = Reader::One(*children, "mvex");
  if (!mvex) return Fail(mvex.error());
  Result<std::vector<Box>> extends = r.Children(*mvex);
  if (!extends) return Fail(extends.error());
  // A missing or short trex is no error, since the fragments may state their durations themselves.
  if (Result<Box> trex = Reader::One(*extends, "trex"); trex && trex->end - trex->body >= 16) {
    t.sample_duration = r.Uint(trex->body + 12, 4);
  }
  return t;
}

// The sum of the sample durations of one trun box.
Result<std::uint64_t> TrunDuration(const Reader& r, const Box& trun,
                                   std::uint64_t default_duration) {
  if (trun.end - trun.body < 8) return Fail(Bad("trun is cut short"));
  // The top byte is the version; the mask leaves the 24 flag bits.
  const auto flags = static_cast<std::uint32_t>(r.Uint(trun.body, 4) & 0xffffff);
  const std::uint64_t samples = r.Uint(trun.body + 4, 4);
  std::size_t at = trun.body + 8;
  // These optional fields precede the sample table, 4 bytes each, so `at` ends up at the first
  // entry.
  if (flags & kDataOffset) at += 4;
  if (flags & kFirstSampleFlags) at += 4;
  if (!(flags & kSampleDuration)) {
    if (default_duration == 0) return Fail(Bad("a sample has no duration"));
    // Both factors come from 32-bit fields, so the product fits in 64 bits.
    return samples * default_duration;
  }
  // An entry holds 4 bytes for each flag set, with the duration first. With durations and sizes
  // present, entries are 8 bytes long and the third duration lies at `at + 16`.
  std::size_t per_sample = 0;
  for (const std::uint32_t f :
       {kSampleDuration, kSampleSize, kSampleFlags, kSampleCompositionOffset})
    per_sample += (flags & f) ? 4 : 0;
  // The optional fields may already have passed the end of the box; the min then makes the room 0
  // instead of letting the subtraction wrap. per_sample is at least 4 here, because the duration
  // flag is set.
  if (samples > (trun.end - std::min(at, trun.end)) / per_sample) return Fail(Bad("trun overruns"));
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < samples; ++i) total += r.Uint(at + i * per_sample, 4);
  return total;
}

}  // namespace

// Both ends are rounded down to fragment borders, and a window shorter than a fragment still gets
// one. With fragments of 2000 ms, 2500 to 6100 gives first 1 and end 3, so two fragments; with
// now_ms at 5000 the end drops to 2 and one is left. `fragment_ms` must not be 0.
FragmentSpan Cover(std::int64_t from_ms, std::int64_t to_ms, std::int64_t fragment_ms,
                   std::optional<std::int64_t> now_ms) {
  const std::int64_t first = FloorDiv(from_ms, fragment_ms);
  std::int64_t end = std::max(FloorDiv(to_ms, fragment_ms), first + 1);
  // Leaves out the fragment still running at the present, which can make the span empty even after
  // the minimum of one above.
  if (now_ms) end = std::min(end, FloorDiv(*now_ms, fragment_ms));
  if (end <= first) return {first, 0};
  // The difference can pass the int64 range but never the uint64 one.
  const std::uint64_t count = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(first);
  return {first, std::min(count, kMaxClipFragments)};
}

// Stores offsets into data_ rather than pointers, so they hold when the Recording is moved.
Result<Recording> Recording::Parse(std::string data) {
  Recording rec;
  rec.data_ = std::move(data);
  const Reader r(rec.data_);
  Result<std::vector<Box>> top = r.Boxes(0, rec.data_.size());
  if (!top) return Fail(top.error());

  std::optional<TrackDefaults> track;
  for (std::size_t i = 0; i < top->size(); ++i) {
    const Box& b = (*top)[i];
    // Everything before the first moof becomes the initialization part that each clip starts with;
    // init_size_ grows to the end of the last such box.
    if (rec.fragments_.empty() && b.type != "moof") {
      rec.init_size_ = b.end;
      if (b.type == "moov") {
        Result<TrackDefaults> t = ReadMoov(r, b);
        if (!t) return Fail(t.error());
        track = *t;
      }
      continue;
    }
    // Between fragments these boxes are skipped, and as they belong to no fragment's byte range
    // they do not appear in clips.
    if (b.type == "mfra" || b.type == "free" || b.type == "skip" || b.type == "sidx" ||
        b.type == "styp") {
      continue;
    }
    if (b.type != "moof") return Fail(Bad(b.type + " where a fragment was expected"));
    if (!track) return Fail(Bad("no moov before the first fragment"));
    if (i + 1 == top->size() || (*top)[i + 1].type != "mdat")
      return Fail(Bad("a moof without its mdat"));

    Fragment f;
    f.offset = b.start;
    // Runs from the start of the moof to the end of its mdat, so the two are copied as one piece
    // and offsets relative to the moof stay right.
    f.size = (*top)[i + 1].end - b.start;
    Result<std::vector<Box>> moof = r.Children(b);
    if (!moof) return Fail(moof.error());
    Result<Box> mfhd = Reader::One(*moof, "mfhd");
    if (!mfhd) return Fail(mfhd.error());
    if (mfhd->end - mfhd->body < 8) return Fail(Bad("mfhd is cut short"));
    // The sequence number follows 4 bytes of version and flags.
    f.sequence_at = mfhd->body + 4;
    Result<Box> traf = Reader::One(*moof, "traf");
    if (!traf) return Fail(traf.error());
    Result<std::vector<Box>> parts = r.Children(*traf);
    if (!parts) return Fail(parts.error());
    Result<Box> tfhd = Reader::One(*parts, "tfhd");
    if (!tfhd) return Fail(tfhd.error());
    if (tfhd->end - tfhd->body < 8) return Fail(Bad("tfhd is cut short"));
    const auto flags = static_cast<std::uint32_t>(r.Uint(tfhd->body, 4) & 0xffffff);
    // Absolute offsets would point to the wrong bytes once the fragment moves to another place in
    // a clip.
    if (flags & kBaseDataOffset) return Fail(Bad("a fragment's data offsets are absolute"));
    std::uint64_t default_duration = track->sample_duration;
    if (flags & kDefaultSampleDuration) {
      // The default duration follows version, flags and track id (8 bytes) and, if present, the
      // 4-byte description index. The base data offset, which would also come before it, was
      // refused above.
      const std::size_t at = tfhd->body + 8 + ((flags & kSampleDescriptionIndex) ? 4 : 0);
      if (at + 4 > tfhd->end) return Fail(Bad("tfhd is cut short"));
      default_duration = r.Uint(at, 4);
    }
    Result<Box> tfdt = Reader::One(*parts, "tfdt");
    if (!tfdt) return Fail(tfdt.error());
    // Version 1 has a 64-bit decode time, which ReadClip relies on when it overwrites 8 bytes.
    if (tfdt->end - tfdt->body < 12 || r.Uint(tfdt->body, 1) != 1) {
      return Fail(Bad("a tfdt is not of version 1"));
    }
    f.decode_at = tfdt->body + 4;
    for (const Box& part : *parts) {
      if (part.type != "trun") continue;
      Result<std::uint64_t> d = TrunDuration(r, part, default_duration);
      if (!d) return Fail(d.error());
      f.duration += *d;
    }
    if (f.duration == 0) return Fail(Bad("a fragment lasts no time"));
    rec.fragments_.push_back(f);
    ++i;  // its mdat
  }
  if (rec.fragments_.empty()) return Fail(Bad("no fragment"));

  const std::size_t n = rec.fragments_.size();
  // The totals span two rounds of the recording, so that a run of up to n fragments from any start
  // below n can be read off as one difference without wrapping. Sizes 10, 20, 30 give 0, 10, 30,
  // 60, 70, 90, 120.
  rec.bytes_before_.assign(2 * n + 1, 0);
  rec.time_before_.assign(2 * n + 1, 0);
  for (std::size_t k = 0; k < 2 * n; ++k) {
    rec.bytes_before_[k + 1] = rec.bytes_before_[k] + rec.fragments_[k % n].size;
    rec.time_before_[k + 1] = rec.time_before_[k] + rec.fragments_[k % n].duration;
  }
  const double seconds =
      static_cast<double>(rec.time_before_[n]) / static_cast<double>(track->timescale);
  // The average fragment length: three fragments lasting 6 s together give 2000 ms. The floor of 1
  // keeps it usable as a divisor.
  rec.fragment_ms_ =
      std::max<std::int64_t>(1, std::llround(seconds * 1000 / static_cast<double>(n)));
  return rec;
}

// The remainder of a negative number is negative in C++, so n is added before the second one: with
// n = 3, -1 becomes 2.
std::size_t Recording::Rotate(std::int64_t first) const {
  const auto n = static_cast<std::int64_t>(fragments_.size());
  return static_cast<std::size_t>(((first % n) + n) % n);
}

// Whole rounds plus a remainder of fewer than n fragments. With sizes 10, 20, 30, first 5 and
// count 5, start is 2 and rest is 2: one round of 60 plus 70 - 30 makes 100 bytes after the
// initialization part.
std::uint64_t Recording::ClipSize(FragmentSpan span) const {
  const std::size_t n = fragments_.size();
  const std::size_t start = Rotate(span.first);
  const std::uint64_t loop = bytes_before_[n];
  const auto rest = static_cast<std::size_t>(span.count % n);
  return init_size_ + span.count / n * loop + (bytes_before_[start + rest] - bytes_before_[start]);
}

// Fills all of `out`, one piece of the initialization part or of a fragment per round.
// `span.count` is not consulted, so the caller has to keep the range within ClipSize.
void Recording::ReadClip(FragmentSpan span, std::uint64_t offset, std::span<char> out) const {
  const std::size_t n = fragments_.size();
  const std::size_t start = Rotate(span.first);
  const std::uint64_t loop_bytes = bytes_before_[n];
  const std::uint64_t loop_time = time_before_[n];
  while (!out.empty()) {
    if (offset < init_size_) {
      const std::size_t len = std::min<std::size_t>(out.size(), init_size_ - offset);
      std::memcpy(out.data(), data_.data() + offset, len);
      offset += len;
      out = out.subspan(len);
      continue;
    }
    // The fragment of the clip that holds `offset`: `loops` whole rounds of the recording, then
    // the j-th fragment after `start`.
    const std::uint64_t p = offset - init_size_;
    // With sizes 10, 20, 30, start 2 and p = 95, loops is 1 and within is 30 + 35 = 65. The first
    // total above 65 is 70 at index 4, so k is 3, which is fragment 0 of the recording, read from
    // its byte 5.
    const std::uint64_t loops = p / loop_bytes;
    const std::uint64_t within = bytes_before_[start] + p % loop_bytes;
    const auto after =
        std::upper_bound(bytes_before_.begin() + static_cast<std::ptrdiff_t>(start),
                         bytes_before_.begin() + static_cast<std::ptrdiff_t>(start + n), within);
    const auto k = static_cast<std::size_t>(after - bytes_before_.begin()) - 1;
    const Fragment& f = fragments_[k % n];
    const std::uint64_t at = within - bytes_before_[k];
    const std::size_t len =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), f.size - at));
    std::memcpy(out.data(), data_.data() + f.offset + at, len);

    // The fields that make the fragment the clip's own: its sequence number (from 1) and its
    // decode time, both big-endian, overwritten where they fall in the bytes just copied.
    const std::uint64_t index = loops * n + (k - start);
    // Counted in the recording's time scale from 0 at the clip's first fragment, and increasing
    // across rounds, so the loop shows no jump back in time.
    const std::uint64_t decode = loops * loop_time + (time_before_[k] - time_before_[start]);
    const auto patch = [&](std::size_t field_at, std::uint64_t value, std::size_t width) {
      for (std::size_t b = 0; b < width; ++b) {
        const std::uint64_t pos = field_at - f.offset + b;
        // A field may straddle two reads; each call writes just the bytes that fall in its own
        // piece.
        if (pos < at || pos >= at + len) continue;
        out[static_cast<std::size_t>(pos - at)] =
            static_cast<char>(value >> (8 * (width - 1 - b)) & 0xff);
      }
    };
    patch(f.sequence_at, index + 1, 4);
    patch(f.decode_at, decode, 8);
    offset += len;
    out = out.subspan(len);
  }
}

}  // namespace zanth_sim
