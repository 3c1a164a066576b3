#!/usr/bin/env bash
# Globe tile cache making, nimbrel against gdal2tiles, on the same raster at
# the same ground resolution: the xplanet world image as a 16384 x 8192
# GeoTIFF. nimbrel makes tile levels 0-3 (6 x (1 + 4 + 16 + 64) = 510 tiles of
# 512 x 512); gdal2tiles makes geodetic zooms 2-5 with 512-pixel tiles (its
# zoom L + 2 has our level L's 360 / (512 x 2^(L+2)) degrees per pixel), both
# with nearest-neighbour resampling, for 1 process and for min(cores, 8)
# (fewer when the memory does not hold that many nimbrel workers).
# Each figure is the best of 3 runs, the tools taken in turn, writing to the
# same disk. A bench, not a test.
#
#   bench/cache_bench.sh [BUILD_DIR]    (default: build-test)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-test}
nimbrel=${NIMBREL:-$build/bin/nimbrel}
[ -x "$nimbrel" ] || { echo "cache_bench: no nimbrel at $nimbrel (build it first)" >&2; exit 1; }

if ! command -v gdal2tiles.py >/dev/null 2>&1 || ! command -v gdal_translate >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends gdal-bin python3-gdal
fi

work=${CACHE_BENCH_DIR:-$build/bench/cache}
mkdir -p "$work"
tif="$work/earth-16384.tif"
if [ ! -f "$tif" ]; then
  gdal_translate -q -of GTiff -a_srs EPSG:4326 -a_ullr -180 90 180 -90 -outsize 16384 8192 -r nearest \
    /usr/share/xplanet/images/earth.jpg "$tif.new"
  mv "$tif.new" "$tif"
fi

cores=$(nproc)
many=$(( cores < 8 ? cores : 8 ))
# A nimbrel worker reading this raster holds about 3.5 GB: no more workers
# than the memory holds (the kernel would end the others).
memory_gb=$(awk '/MemAvailable/ { print int($2 / 1048576) }' /proc/meminfo)
fit=$(( memory_gb / 4 ))
[ "$fit" -lt 1 ] && fit=1
[ "$many" -gt "$fit" ] && many=$fit
counts=(1)
[ "$many" -gt 1 ] && counts+=("$many")

now() { date +%s.%N; }
declare -A best tiles
for p in "${counts[@]}"; do
  for run in 1 2 3; do
    for tool in nimbrel gdal2tiles; do
      out="$work/$tool-$p"
      rm -rf "$out"
      start=$(now)
      if [ "$tool" = nimbrel ]; then
        "$nimbrel" cache --out "$out" --levels 0-3 --jobs "$p" "$tif" >/dev/null 2>&1
        n=$(find "$out" -path "*/T*/L*/R*/C*" -type f | wc -l)
      else
        gdal2tiles.py -q -p geodetic --tilesize=512 -z 2-5 -r near --processes="$p" --xyz -w none "$tif" "$out" \
          >/dev/null 2>&1
        n=$(find "$out" -name "*.png" -type f | wc -l)
      fi
      end=$(now)
      s=$(echo "$end - $start" | bc -l)
      key="$tool-$p"
      if [ -z "${best[$key]:-}" ] || [ "$(echo "$s < ${best[$key]}" | bc -l)" = 1 ]; then best[$key]=$s; fi
      tiles[$key]=$n
    done
  done
done

printf "%-10s %3s %7s %9s %9s %12s\n" tool P tiles seconds tiles/s megapixels/s
for p in "${counts[@]}"; do
  for tool in nimbrel gdal2tiles; do
    key="$tool-$p"
    s=${best[$key]}
    n=${tiles[$key]}
    printf "%-10s %3d %7d %9.2f %9.1f %12.1f\n" "$tool" "$p" "$n" "$s" "$(echo "$n / $s" | bc -l)" \
      "$(echo "$n * 512 * 512 / 1000000 / $s" | bc -l)"
  done
  ratio=$(echo "(${tiles[nimbrel-$p]} / ${best[nimbrel-$p]}) / (${tiles[gdal2tiles-$p]} / ${best[gdal2tiles-$p]})" | bc -l)
  printf "ratio nimbrel/gdal2tiles of tiles/s, P=%d: %.2f\n" "$p" "$ratio"
done
