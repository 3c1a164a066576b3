#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. A no-op when
# every package is already there; needs root (or sudo) only when one is missing.
set -euo pipefail

packages=(
  # build and tests
  cmake ninja-build g++ pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
  # OpenGL through EGL on Mesa (headless llvmpipe) and GLU
  libegl-dev libgl-dev libglu1-mesa-dev libegl-mesa0 libgl1-mesa-dri
  # PNG resources, JSON of the scene layer records
  libpng-dev rapidjson-dev
  # the fuzz runs over the JSON and compound file readers (clang's libFuzzer)
  clang libclang-rt-14-dev
  # an independent reader of compound files, for the tests
  python3-olefile
  # the globe engine's tile codec: lossless, lossy and DXT tiles
  zlib1g-dev libjpeg62-turbo-dev libsquish-dev
  # a second, independent writer of compound files, for the tests
  libgsf-bin
  # an independent reader of the node texture encoders' DDS files, for the tests
  python3-pil
  # real data for the tests: Natural Earth and GSHHS (cartopy), the xplanet
  # world image, the EGM96 geoid grid
  python-cartopy-data xplanet-images proj-data
  # GDAL/OGR and PROJ under the object model stand-in
  libgdal-dev
  # GEOS under OGR: the selection polygons' hull, cut and feature tests
  libgeos-dev
  # ogr2ogr and gdal_contour: the feature source tests derive point, line and contour layers;
  # gdal_translate makes the cache tests' rasters, gdal2tiles is the cache bench's yardstick
  gdal-bin python3-gdal
  # PROJ's command line tools: the cooker's height ratios are checked against cs2cs
  proj-bin
  # the globe engine's text: FreeType glyphs, fontconfig face matching, DejaVu faces
  libfreetype-dev libfontconfig-dev fonts-dejavu-core
  # ZIP archives: a second reader of the scene layer packages and the zip
  # object of texture files (libzip); Pillow, an independent DDS reader
  libzip-dev python3-pil
  # the document store and cloud store clients: HTTP and the S3 signature's SHA-256
  libcurl4-openssl-dev libssl-dev curl
  # Draco compression of the cooked scene layer geometry (and its decoder in the tests)
  libdraco-dev
  # the gzip of the written scene layer resources: whole-buffer deflate, about twice zlib's speed
  libdeflate-dev
  # draco_decoder: a second, independent decoder of the point layers' Draco geometry in the tests
  draco
  # the object model's 2D drawing of layers into bitmaps: polygons with holes, stroked lines, markers
  libcairo2-dev
  # the MGRS notation of points (GeographicLib); GeoConvert, the grid tests' independent MGRS reference
  libgeographiclib-dev geographiclib-tools
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The independent I3S reader of the scene layer tests (@loaders.gl/i3s with
# node), at the versions pinned by its package-lock.json, inside the checkout.
here=$(cd "$(dirname "$0")/.." && pwd)
reader="$here/tests/i3s/reader"
if command -v npm >/dev/null 2>&1 && [ ! -d "$reader/node_modules/@loaders.gl/i3s" ]; then
  (cd "$reader" && npm ci --no-audit --no-fund --loglevel=error)
fi

# The document store and the cloud object store of the store writer tests
# (pouchdb-server, s3rver), pinned by their package-lock.json, inside the checkout.
peers="$here/tests/i3s/peers"
if command -v npm >/dev/null 2>&1 && [ ! -d "$peers/node_modules/pouchdb-server" ]; then
  (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)
fi
