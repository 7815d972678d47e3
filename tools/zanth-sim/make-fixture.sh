#!/usr/bin/env bash
# Regenerates fixtures/clip.mp4, the small playable clip that the simulator serves:
# 4 seconds of a test pattern with a running timestamp, H.264 in MP4, faststart.
# The output is committed; run this only to change it (needs Debian's ffmpeg).
set -euo pipefail
cd "$(dirname "$0")"
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc=size=320x240:rate=15:duration=4" \
  -vf "drawtext=text='%{pts\:hms}':x=8:y=8:fontsize=20:fontcolor=white:box=1:boxcolor=black" \
  -c:v libx264 -preset veryslow -crf 30 -pix_fmt yuv420p -movflags +faststart \
  -metadata title="pelvane test clip" fixtures/clip.mp4
