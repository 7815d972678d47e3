#!/usr/bin/env bash
# Regenerates test_clip.mp4, the clip of pelvane --send-test, which is committed and built into
# pelvane (embed_bytes.cmake); run this only to change it (needs Debian's ffmpeg). Two seconds of a
# test pattern labelled "pelvane test", 160x120 at 10 frames a second, H.264 in MP4, faststart,
# about 5.5 KiB.
set -euo pipefail
cd "$(dirname "$0")"
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc=size=160x120:rate=10:duration=2" \
  -vf "drawtext=text='pelvane test':x=8:y=8:fontsize=14:fontcolor=white:box=1:boxcolor=black" \
  -c:v libx264 -preset veryslow -crf 32 -pix_fmt yuv420p -movflags +faststart \
  -map_metadata -1 -metadata title="pelvane --send-test" -fflags +bitexact -flags:v +bitexact \
  test_clip.mp4
