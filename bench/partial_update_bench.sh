#!/bin/sh
# The reason a partial update exists: deleting 1% of a cooked 3D layer's
# features in place against cooking the changed layer again. The prisms of
# tests/host/make_prisms.py (or the multipatch GeoPackage PRISMS names, its
# layer and file named prisms) are cooked into a document store, 1% of them
# (at least one) deleted from a copy of the data, and in the same run
# `nimbrel cook --delete` edits the cache while a full cook of the changed
# data goes into a fresh database. Prints both times and their ratio.
# The store: NIMBREL_TEST_COUCHDB_URL, else a pouchdb-server of
# tests/i3s/peers started here.
# usage: bench/partial_update_bench.sh [BUILD_DIR]
set -eu
build=$(cd "${1:-build}" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

url=${NIMBREL_TEST_COUCHDB_URL:-}
if [ -z "$url" ]; then
  pouch="$source/tests/i3s/peers/node_modules/.bin/pouchdb-server"
  [ -x "$pouch" ] || { echo "no document store: set NIMBREL_TEST_COUCHDB_URL or install tests/i3s/peers: no figures"; exit 0; }
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  (cd "$work" && exec "$pouch" --in-memory --host 127.0.0.1 --port "$port" >"$work/pouch.log" 2>&1) &
  server=$!
  url="http://127.0.0.1:$port"
  i=0
  until curl -sf "$url/" >/dev/null 2>&1; do
    i=$((i + 1))
    [ "$i" -lt 100 ] || { echo "pouchdb-server did not start" >&2; exit 1; }
    sleep 0.1
  done
fi

mkdir -p "$work/cooked" "$work/changed"
if [ -n "${PRISMS:-}" ]; then
  cp "$PRISMS" "$work/cooked/prisms.gpkg"
else
  /usr/bin/python3 "$source/tests/host/make_prisms.py" "$work/cooked/prisms.gpkg" >/dev/null 2>&1 ||
    { echo "make_prisms.py needs python3-gdal and python-cartopy-data: no figures"; exit 0; }
fi
cp "$work/cooked/prisms.gpkg" "$work/changed/prisms.gpkg"
count=$(ogrinfo -q -sql 'SELECT COUNT(*) AS n FROM prisms' "$work/cooked/prisms.gpkg" | sed -n 's/.*n (Integer.*) = //p')
delete=$(( (count + 99) / 100 ))
ids=$(ogrinfo -q -sql "SELECT fid FROM prisms ORDER BY fid LIMIT $delete" "$work/cooked/prisms.gpkg" |
  sed -n 's/^OGRFeature(SELECT):\([0-9]*\).*/\1/p' | tr '\n' ' ' | sed 's/ $//')
ogrinfo -q -sql "DELETE FROM prisms WHERE fid IN ($(echo "$ids" | tr ' ' ','))" "$work/changed/prisms.gpkg" >/dev/null

cook() {
  (cd "$1" && shift && NIMBREL_REGISTRY_DIR="$work/registry" "$build/bin/nimbrel" cook --couchdb "$url" "$@" \
    >"$work/out.txt" 2>"$work/err.txt") || { echo "nimbrel cook $*: $(tail -3 "$work/err.txt")" >&2; exit 1; }
}
db="bench_prisms_$$"
cook "$work/cooked" --db "$db" prisms.gpkg

start=$(date +%s.%N)
cook "$work/changed" --db "$db" --delete "$ids" prisms.gpkg
middle=$(date +%s.%N)
cook "$work/changed" --db "${db}_full" prisms.gpkg
end=$(date +%s.%N)

update=$(awk "BEGIN { print $middle - $start }")
full=$(awk "BEGIN { print $end - $middle }")
printf 'partial update, %d of %d features deleted: %.3f s\n' "$delete" "$count" "$update"
printf 'full cook of the changed layer:        %.3f s\n' "$full"
printf 'full cook / partial update:            %.2f\n' "$(awk "BEGIN { print $full / $update }")"
