#!/usr/bin/env bash
# Builds the library and the host program and runs the main job: with no
# arguments, a 1024 x 768 frame of the full globe view with xplanet-images'
# earth.jpg drawn on it (its world file written beside a copy in the build
# folder) written to build/globe.png; with arguments, those are handed to
# nimbrel as they are.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
if [ $# -eq 0 ]; then
  # The image covers the world in 2048 x 1024 pixels of 0.17578125 degrees.
  cp /usr/share/xplanet/images/earth.jpg "$here/build/earth.jpg"
  printf '0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n' >"$here/build/earth.jgw"
  set -- render --width 1024 --height 768 --out "$here/build/globe.png" "$here/build/earth.jpg"
fi
exec "$here/build/bin/nimbrel" "$@"
