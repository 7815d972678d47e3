#!/usr/bin/env bash
# Regenerates the simulator's media, which are committed; run this only to change them (needs
# Debian's ffmpeg).
#   fixtures/clip.mp4       4 seconds of a test pattern with a running timestamp, H.264 in MP4,
#                           faststart: served whole for every clip with --clip-file.
#   fixtures/recording.mp4  the clip played 2.5 times, re-encoded with a key frame every second
#                           and the timestamp drawn anew, as a fragmented MP4 of ten one-second
#                           fragments: what the simulator cuts each clip's window from.
# Usage: make-fixture.sh [clip|recording]   (default: both, the clip first)
set -euo pipefail
cd "$(dirname "$0")"
what=${1:-both}
stamp="drawtext=text='%{pts\:hms}':x=8:y=8:fontsize=20:fontcolor=white:box=1:boxcolor=black"

if [ "$what" = clip ] || [ "$what" = both ]; then
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc=size=320x240:rate=15:duration=4" -vf "$stamp" \
    -c:v libx264 -preset veryslow -crf 30 -pix_fmt yuv420p -movflags +faststart \
    -metadata title="pelvane test clip" fixtures/clip.mp4
fi
if [ "$what" = recording ] || [ "$what" = both ]; then
  # 15 frames a second and a key frame every 15 frames: one fragment per second. An empty moov and
  # data offsets relative to each moof let any run of fragments follow the initialisation segment.
  ffmpeg -hide_banner -loglevel error -y \
    -stream_loop 2 -i fixtures/clip.mp4 -t 10 -vf "$stamp" -an \
    -c:v libx264 -preset veryslow -crf 30 -pix_fmt yuv420p \
    -x264-params keyint=15:min-keyint=15:scenecut=0 \
    -movflags +frag_keyframe+empty_moov+default_base_moof \
    -metadata title="pelvane test recording" fixtures/recording.mp4
fi
