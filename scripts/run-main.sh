#!/usr/bin/env bash
# Builds the library and the host program and runs the main job on the bundled data.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
exec "$here/build/bin/nimbrel" "$@"
