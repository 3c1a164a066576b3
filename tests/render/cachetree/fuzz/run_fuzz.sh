#!/bin/sh
# Builds the drawing tree loader fuzz target with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer), linked against the stand-in
# libraries of a build, and runs it for a bounded time over the seed corpus.
# Usage: run_fuzz.sh <build folder> [work folder] [seconds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
build=$1
work=${2:-$build/tests/render/cachetree/fuzz}
seconds=${3:-30}
cxx=${CXX:-clang++}
mkdir -p "$work/corpus"
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" -o "$work/tree_load_fuzz" \
  "$here/tree_load_fuzz.cpp" \
  "$root/render/cachetree/GCacheTree.cpp" "$root/render/cachetree/CacheTreeStore.cpp" \
  "$root/render/cachetree/CacheTreeDisplay.cpp" \
  "$root/textures/GCTexture.cpp" "$root/textures/TextureLevelTable.cpp" \
  -L"$build/lib" -Wl,-rpath,"$build/lib" \
  -lplatform_orbicon -lplatform_opengl -lplatform_plinthos -lplatform_windows -lGL
# New inputs go to the work corpus; the seeds in the source tree stay as they are.
exec "$work/tree_load_fuzz" -max_total_time="$seconds" -max_len=2200000 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$here/corpus"
