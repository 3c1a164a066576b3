// Feature tiles drawn into node images: a polygon ring of N vertices that
// leaves the tile (closed along its border) and a line of N vertices, drawn
// into a 256-pixel image of the whole tile and of a square inside it.
// Vertices per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "platform/orbicon/FeatureTiles.h"

namespace {

std::vector<orbicon::FeatureRecord> Features(int n) {
  orbicon::FeatureRecord ring, line;
  ring.kind = line.kind = 1;
  ring.geometry = 4, line.geometry = 3;
  ring.symbol = 1, line.symbol = 2;
  ring.id = 1, line.id = 2;
  // Clockwise about (45, 0), reaching past the face's western border.
  for (int i = 0; i <= n; ++i) {
    const double t = -2 * 3.14159265358979 * i / n, r = 40 + 3 * std::sin(40 * t);
    const double lon = 45 + r * 1.3 * std::cos(t), lat = r * 0.9 * std::sin(t);
    if (lon < 0 || lon > 90) continue;
    ring.vertices.insert(ring.vertices.end(), {lat, lon, 0});
  }
  for (int i = 0; i < n; ++i) line.vertices.insert(line.vertices.end(), {-40 + 80.0 * i / n, 10 + 70.0 * i / n, 0});
  return {ring, line};
}

void FeatureImage(benchmark::State& state, orbicon::FrameSquare image) {
  const int n = int(state.range(0));
  const std::vector<orbicon::FeatureRecord> records = Features(n);
  const orbicon::FrameSquare tile{0, -45, 90, 45};
  std::vector<uint8_t> rgba;
  auto look = [](uint16_t symbol) {
    orbicon::FeatureLook l;
    l.rgba[0] = symbol == 1 ? 200 : 0, l.rgba[2] = 200, l.rgba[3] = 255;
    l.lineWidth = 2;
    return l;
  };
  for (auto _ : state) {
    orbicon::RasterizeFeatures(records, 2, tile, image, look, 256, &rgba);
    benchmark::DoNotOptimize(rgba.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(2 * n));
}

void BM_WholeTile(benchmark::State& state) { FeatureImage(state, {0, -45, 90, 45}); }
void BM_NodeInside(benchmark::State& state) { FeatureImage(state, {30, -10, 35.625, -4.375}); }

BENCHMARK(BM_WholeTile)->Arg(1000)->Arg(100000);
BENCHMARK(BM_NodeInside)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
