#!/bin/sh
# Builds the compound file reader fuzz target with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs it for a bounded
# time over the seed corpus. Usage: run_fuzz.sh [work folder] [seconds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
work=${1:-$root/build-fuzz-cfb}
seconds=${2:-30}
cxx=${CXX:-clang++}
mkdir -p "$work/corpus"
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" -o "$work/compound_file_fuzz" \
  "$here/compound_file_fuzz.cpp" "$root/platform/com/CompoundFile.cpp"
# New inputs go to the work corpus; the seeds in the source tree stay as they are.
exec "$work/compound_file_fuzz" -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$here/corpus"
