#!/bin/sh
# Builds the tree file reader fuzz target with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs it for about 30
# seconds over the seed corpus. Usage: run_fuzz.sh [work folder] [seconds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
work=${1:-$root/build-fuzz-tree}
seconds=${2:-30}
cxx=${CXX:-clang++}
mkdir -p "$work/corpus"
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" -o "$work/tree_file_fuzz" \
  "$here/tree_file_fuzz.cpp" \
  "$root/platform/arborell/TreeFileFormat.cpp" "$root/platform/arborell/SphereNode.cpp" \
  "$root/platform/plinthos/String.cpp" "$root/platform/plinthos/StringFormat.cpp" \
  "$root/platform/plinthos/CaseMapping.cpp" "$root/platform/plinthos/ResourceTable.cpp" "$root/platform/plinthos/ResourceImages.cpp" \
  "$root/platform/windows/Utf.cpp" -lpng -lz
exec "$work/tree_file_fuzz" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
  -artifact_prefix="$work/" \
  "$work/corpus" "$here/corpus"
