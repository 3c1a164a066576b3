#!/bin/sh
# Builds one of the globe document fuzz targets with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) together with the sources it
# reads through, and runs it for a bounded time over its seed corpus.
# Usage: run_fuzz.sh document|tile_reader [work folder] [seconds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
target=$1
work=${2:-$root/build-fuzz-layers}/$target
seconds=${3:-30}
cxx=${CXX:-clang++}
flags="-std=c++20 -O1 -g -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -I$root -I/usr/include/gdal -I/usr/include/freetype2 $(pkg-config --cflags cairo)"
mkdir -p "$work/obj" "$work/corpus"
case "$target" in
  document)
    sources="$root/layers/GMxDocument.cpp $root/layers/GMxDocumentStreams.cpp $root/layers/SwitchDir.cpp
      $(for d in windows gdi com plinthos objectmodel opengl tessaron iconara orbiframe gridanth rendalia nexolis nexolis/transport; do ls "$root"/platform/$d/*.cpp; done)"
    libs="-lgdal -lproj -lGeographicLib -lzip -lpng -ljpeg -lsquish -lz -ldraco -ldeflate -lcairo -lEGL -lGL -lGLU -lcurl -lcrypto -lfreetype -lfontconfig -ldl -lpthread"
    ;;
  tile_reader)
    sources="$root/layers/GlobeTileReader.cpp $root/framework/Unknown.cpp $root/framework/ClassIDImpl.cpp $root/framework/ErrorInfoImpl.cpp
      $(ls "$root"/platform/windows/*.cpp "$root"/platform/gdi/*.cpp "$root"/platform/com/*.cpp "$root"/platform/plinthos/*.cpp)"
    libs="-lpng -lz -lfreetype -lfontconfig -ldl -lpthread"
    ;;
  *) echo "unknown target $target" >&2; exit 2 ;;
esac
# Objects are kept between runs and rebuilt when their source is newer.
objects=""
for src in $sources; do
  obj="$work/obj/$(echo "$src" | sed "s|$root/||; s|/|_|g").o"
  objects="$objects $obj"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ]; then echo "$src $obj"; fi
done | xargs -r -P 4 -n 2 sh -c "$cxx $flags -c \"\$0\" -o \"\$1\""
objects=$(for src in $sources; do echo "$work/obj/$(echo "$src" | sed "s|$root/||; s|/|_|g").o"; done)
$cxx $flags -fsanitize=fuzzer -o "$work/${target}_fuzz" "$here/${target}_fuzz.cpp" $objects $libs
NIMBREL_FUZZ_SEED_DIR="$work/corpus" NIMBREL_REGISTRY_DIR="$work/registry" \
  exec "$work/${target}_fuzz" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$here/${target}_corpus"
