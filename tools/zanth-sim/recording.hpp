// The recording that the simulator cuts clips from, as a recorder would. It is a fragmented MP4 of
// one video track: an initialisation segment (ftyp, moov), then fragments (a moof and its mdat),
// each starting on a key frame and about a second long. The fragments lie end to end on the wall
// clock, fragment k over [k * FragmentMS(), (k + 1) * FragmentMS()), and repeat without end:
// fragment k is the recording's fragment k mod Fragments(). A clip is the initialisation segment
// and a run of fragments, their decode times and sequence numbers rewritten so that it plays from
// 0 without a gap however often the recording wraps. No media library is needed to do so.
//
// Thread safety: a Recording is immutable once parsed; its functions may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace zanth_sim {

// A run of consecutive fragments on the wall clock: fragments first .. first + count - 1.
struct FragmentSpan {
  std::int64_t first = 0;
  std::uint64_t count = 0;

  friend bool operator==(const FragmentSpan&, const FragmentSpan&) = default;
};

// The most fragments one clip holds (about 136 years of one-second fragments), so that a clip's
// size and decode times cannot overflow.
inline constexpr std::uint64_t kMaxClipFragments = std::uint64_t{1} << 32;

// The fragments of a clip of the window [from_ms, to_ms), from_ms < to_ms: those from the one
// holding from_ms up to the last that ends at or before to_ms, and at least the first. The clip
// starts at the key frame at or before from_ms, and its duration differs from the window's by less
// than one fragment (not at all for a window of whole fragments). With `now_ms`, only fragments
// that have ended by then, as a recorder still recording the window has them: the count may be 0.
// At most kMaxClipFragments.
FragmentSpan Cover(std::int64_t from_ms, std::int64_t to_ms, std::int64_t fragment_ms,
                   std::optional<std::int64_t> now_ms = std::nullopt);

class Recording {
 public:
  // Indexes the MP4 file `data`. Fails with "not a fragmented MP4 recording: <what>" unless it is
  // an initialisation segment of one track (every box before the first moof) followed by at least
  // one fragment of that track, each with its decode time (a version 1 tfdt) and data offsets
  // relative to its moof. Index boxes after the first fragment (mfra, whose absolute offsets a clip
  // could not keep, sidx, styp) and free space are left out.
  static platform::Result<Recording> Parse(std::string data);

  std::size_t Fragments() const { return fragments_.size(); }
  // The length of a fragment on the wall clock: the recording's duration over its number of
  // fragments, in whole milliseconds, at least 1.
  std::int64_t FragmentMS() const { return fragment_ms_; }

  // The size of the clip made of `span`, in bytes.
  std::uint64_t ClipSize(FragmentSpan span) const;
  // Copies the clip's bytes from `offset` into `out`; offset + out.size() <= ClipSize(span).
  void ReadClip(FragmentSpan span, std::uint64_t offset, std::span<char> out) const;

 private:
  struct Fragment {
    std::size_t offset = 0;       // of its moof in data_
    std::size_t size = 0;         // its moof and mdat
    std::size_t sequence_at = 0;  // of the 4-byte sequence number in its mfhd
    std::size_t decode_at = 0;    // of the 8-byte base media decode time in its tfdt
    std::uint64_t duration = 0;   // in the track's time scale
  };

  Recording() = default;
  // The recording's fragment that wall-clock fragment `first` shows.
  std::size_t Rotate(std::int64_t first) const;

  std::string data_;
  std::size_t init_size_ = 0;
  std::vector<Fragment> fragments_;
  // Bytes and durations of the fragments before each, over the recording twice, so that a run
  // starting at any fragment reads them as one range.
  std::vector<std::uint64_t> bytes_before_;
  std::vector<std::uint64_t> time_before_;
  std::int64_t fragment_ms_ = 1;
};

}  // namespace zanth_sim
