#!/bin/sh
# Builds the texture file reader fuzz target with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs it for a bounded
# time over the seed corpus. Usage: run_fuzz.sh [work folder] [seconds]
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
exec "$work/texture_file_fuzz" -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$here/corpus"
