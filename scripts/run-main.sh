#!/usr/bin/env bash
# Builds the library and the host program and runs the main job: with no
# arguments, a 1024 x 768 frame of the full globe view written to
# build/globe.png; with arguments, those are handed to nimbrel as they are.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
if [ $# -eq 0 ]; then
  set -- render --width 1024 --height 768 --out "$here/build/globe.png"
fi
exec "$here/build/bin/nimbrel" "$@"
