#!/bin/sh
# Builds the texture file reader and the conversion source reader fuzz
# targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a bounded time over its seed corpus.
# Usage: run_fuzz.sh [work folder] [seconds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=${1:-$root/build-fuzz-texture}
seconds=${2:-30}
cxx=${CXX:-clang++}
mkdir -p "$work/corpus"
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" -o "$work/texture_file_fuzz" \
  "$here/texture_file_fuzz.cpp" "$root/textures/TextureFile.cpp" "$root/textures/TextureLevelTable.cpp"
"$work/texture_file_fuzz" -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$here/corpus"
mkdir -p "$work/source_corpus"
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" -o "$work/texture_source_fuzz" \
  "$here/texture_source_fuzz.cpp" "$root/textures/RawTextureFile.cpp" "$root/platform/objectmodel/JpegSource.cpp" \
  -ljpeg -lz
exec "$work/texture_source_fuzz" -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/source_corpus" "$here/source_corpus"
