#!/bin/sh
# Frame time of `nimbrel render` for a 1024 x 768 full-globe view (llvmpipe
# when no GPU is present): the mean of timed frames after the first complete one.
# Then the main road: the time to the complete frame of the earth image
# (xplanet-images' earth.jpg with its world file) from a cold and from a
# warm cache, each as a ratio to the bare globe's time to its complete frame.
# usage: bench/nimbrel_render_bench.sh [BUILD_DIR] [FRAMES]
set -eu
build=${1:-build-rel}
frames=${2:-100}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
NIMBREL_REGISTRY_DIR="$work/registry" "$build/bin/nimbrel" render --width 1024 --height 768 \
  --out "$work/frame.png" --time "$frames"

earth=/usr/share/xplanet/images/earth.jpg
[ -f "$earth" ] || { echo "xplanet-images is not installed: no main road figures"; exit 0; }
cp "$earth" "$work/earth.jpg"
printf '0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n' >"$work/earth.jgw"

# Seconds (wall clock) of one render to its complete frame.
timed() {
  start=$(date +%s.%N)
  NIMBREL_REGISTRY_DIR="$work/registry" NIMBREL_CACHE_DIR="$work/cache" "$build/bin/nimbrel" render \
    --width 1024 --height 768 --timeout 600 --out "$work/main.png" "$@" >"$work/out.txt"
  end=$(date +%s.%N)
  grep -q complete "$work/out.txt" || { echo "incomplete frame: $(cat "$work/out.txt")" >&2; exit 1; }
  awk "BEGIN { print $end - $start }"
}
bare=$(timed)
cold=$(timed "$work/earth.jpg")
warm=$(timed "$work/earth.jpg")
printf 'bare globe: %.3f s to the complete frame\n' "$bare"
printf 'earth image, cold cache: %.3f s, ratio %.2f to the bare globe\n' "$cold" "$(awk "BEGIN { print $cold / $bare }")"
printf 'earth image, warm cache: %.3f s, ratio %.2f to the bare globe\n' "$warm" "$(awk "BEGIN { print $warm / $bare }")"
