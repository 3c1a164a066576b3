#!/bin/sh
# Full caching of the earth image (xplanet-images' earth.jpg with its world
# file) through the engine, `nimbrel render --cache-fully`, as tiles per
# second, beside gdal2tiles making the geodetic pyramid of the same raster
# with the same tile size and as many levels in the same run.
# usage: bench/full_cache_bench.sh [BUILD_DIR]
set -eu
build=${1:-build-rel}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
earth=/usr/share/xplanet/images/earth.jpg
[ -f "$earth" ] || { echo "xplanet-images is not installed: no figures"; exit 0; }
cp "$earth" "$work/earth.jpg"
printf '0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n' >"$work/earth.jgw"

NIMBREL_REGISTRY_DIR="$work/registry" NIMBREL_CACHE_DIR="$work/cache" "$build/bin/nimbrel" render --cache-fully \
  --width 512 --height 256 --out "$work/f.png" "$work/earth.jpg" >"$work/out.txt" 2>/dev/null
line=$(grep ' tiles cached fully in ' "$work/out.txt") || { echo "no full caching: $(cat "$work/out.txt")" >&2; exit 1; }
tiles=$(echo "$line" | sed 's/.*: \([0-9]*\) tiles cached fully in \([0-9.]*\) s/\1/')
seconds=$(echo "$line" | sed 's/.*: \([0-9]*\) tiles cached fully in \([0-9.]*\) s/\2/')
levels=$(find "$work/cache" -type d -name 'L[0-9][0-9]' -printf '%f\n' | sort -u | wc -l)
printf 'nimbrel render --cache-fully: %d tiles (%d levels) in %.3f s, %.1f tiles/s\n' "$tiles" "$levels" "$seconds" \
  "$(awk "BEGIN { print $tiles / $seconds }")"

if command -v gdal2tiles.py >/dev/null 2>&1 && command -v gdal_translate >/dev/null 2>&1; then
  gdal_translate -q -a_srs EPSG:4326 "$work/earth.jpg" "$work/earth.tif"
  start=$(date +%s.%N)
  gdal2tiles.py -q -p geodetic --tilesize=512 -z "0-$((levels - 1))" -w none "$work/earth.tif" "$work/tiles" >/dev/null
  end=$(date +%s.%N)
  made=$(find "$work/tiles" -name '*.png' | wc -l)
  printf 'gdal2tiles (geodetic, 512, levels 0-%d): %d tiles in %.3f s, %.1f tiles/s\n' "$((levels - 1))" "$made" \
    "$(awk "BEGIN { print $end - $start }")" "$(awk "BEGIN { print $made / ($end - $start) }")"
else
  echo "gdal2tiles: not installed (gdal-bin)"
fi
