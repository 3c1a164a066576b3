#!/bin/sh
# Builds the scene writers' fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) over the writer sources, linked against the
# platform libraries of a build, and runs it over the seed corpus.
# Usage: run_fuzz.sh <build folder> [work folder] [seconds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
build=$1
work=${2:-$build/tests/i3s/writers/fuzz}
seconds=${3:-30}
cxx=${CXX:-clang++}
lib="$build/lib"
mkdir -p "$work/corpus"
# pointer-overflow is left out as in the other fuzz runs (RapidJSON 1.1).
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize=pointer-overflow \
  -fno-sanitize-recover=undefined -DNIMBREL_SOURCE_DIR="\"$root\"" -DNIMBREL_BINARY_DIR="\"$build\"" \
  -I"$root" -isystem /usr/include/gdal -o "$work/writers_fuzz" \
  "$here/writers_fuzz.cpp" "$here/../FakeTable.cpp" \
  "$root"/i3s/SpkWriter.cpp "$root"/i3s/SceneLayerWriter.cpp "$root"/i3s/WriterAttributes.cpp \
  "$root"/i3s/StatisticsDocument.cpp "$root"/i3s/FieldTypes.cpp "$root"/i3s/AttributeList.cpp \
  "$root"/i3s/AttributeStats.cpp "$root"/i3s/VFileCache.cpp "$root"/i3s/OleDate.cpp \
  "$root"/platform/nexolis/Gzip.cpp \
  -L"$lib" -Wl,-rpath,"$lib" -lplatform_objectmodel -lplatform_arborell -lplatform_vaultrix -lplatform_tessaron \
  -lplatform_plinthos -lplatform_com -lplatform_windows -lz
export FUZZ_WORK="$work"
exec "$work/writers_fuzz" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$here/corpus"
