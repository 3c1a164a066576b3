#!/bin/sh
# Frame time of `nimbrel render` for a 1024 x 768 full-globe view (llvmpipe
# when no GPU is present): the mean of timed frames after the first complete one.
# usage: bench/nimbrel_render_bench.sh [BUILD_DIR] [FRAMES]
set -eu
build=${1:-build-rel}
frames=${2:-100}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
NIMBREL_REGISTRY_DIR="$work/registry" "$build/bin/nimbrel" render --width 1024 --height 768 \
  --out "$work/frame.png" --time "$frames"
