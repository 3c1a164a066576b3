#!/bin/sh
# Builds the JSON reader fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for about 30 seconds over the seed
# corpus. Usage: run_fuzz.sh [work folder] [seconds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=${1:-$root/build-fuzz}
seconds=${2:-30}
cxx=${CXX:-clang++}
mkdir -p "$work/corpus"
# pointer-overflow is left out: RapidJSON 1.1's internal stack computes
# "null + n" before its first allocation (fixed upstream after 1.1), which
# clang reports although nothing is dereferenced.
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize=pointer-overflow \
  -fno-sanitize-recover=undefined \
  -I"$root" -o "$work/archive_in_fuzz" \
  "$here/archive_in_fuzz.cpp" \
  "$root/platform/tessaron/utl_variant.cpp" "$root/platform/tessaron/utl_archive.cpp" \
  "$root/platform/tessaron/utl_json_archive.cpp" "$root/platform/tessaron/utl_json_parse.cpp" \
  "$root/platform/tessaron/i3s_enums.cpp"
# New inputs go to the work corpus; the seeds in the source tree stay as they are.
exec "$work/archive_in_fuzz" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$work/" \
  "$work/corpus" "$here/corpus"
