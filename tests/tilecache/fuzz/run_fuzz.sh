#!/bin/sh
# Builds the tile file and progress line fuzz target with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) over the tile cache's reader
# and the progress line parser, linked with the platform libraries of a
# build, and runs it for a bounded time over the seed corpus.
# Usage: run_fuzz.sh [work folder] [seconds] [platform library folder]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=${1:-$root/build-fuzz-tiles}
seconds=${2:-30}
libs=${3:-$root/build-test/lib}
cxx=${CXX:-clang++}
mkdir -p "$work/corpus"
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" -o "$work/tile_read_fuzz" \
  "$here/tile_read_fuzz.cpp" "$root/tilecache/TileFile.cpp" "$root/tilecache/TilePixels.cpp" \
  "$root/datasources/WholeFile.cpp" "$root/cooker/ProgressLine.cpp" \
  -L"$libs" -Wl,-rpath,"$libs" -lplatform_orbicon -lplatform_plinthos -lplatform_windows -lplatform_com
# New inputs go to the work corpus; the seeds in the source tree stay as they are.
exec "$work/tile_read_fuzz" -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$here/corpus"
