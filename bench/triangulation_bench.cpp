// The proximity triangulation's insertions: points in spatial runs (as the
// leaf clustering inserts leaves of neighbouring features one after the
// other), in random order, and through the object-model interfaces.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/DelaunayMesh.h"
#include "platform/objectmodel/ProximityTriangulation.h"
#include "platform/objectmodel/Registration.h"

namespace {

// Returns exactly n points. The fixed seed gives every call with the same arguments the same
// points, so the mesh and the interface benchmarks insert equal input.
std::vector<std::pair<double, double>> Points(size_t n, bool runs) {
  std::mt19937 rng(12781);
  std::uniform_real_distribution<double> u(0.0, 1000.0), near(-0.5, 0.5);
  std::vector<std::pair<double, double>> pts;
  pts.reserve(n);
  while (pts.size() < n) {
    if (runs) {
      // A street of 64 buildings: neighbours follow each other.
      const double x = u(rng), y = u(rng);
      // A run advances 0.7 per point, 44.1 over its length, so x stays below 1044.6 and inside the
      // 1100 limit of the meshes. The size test cuts the last run short: 100 points are one run of
      // 64 and one of 36.
      for (int k = 0; k < 64 && pts.size() < n; ++k) pts.emplace_back(x + k * 0.7 + near(rng), y + near(rng));
    } else {
      pts.emplace_back(u(rng), u(rng));
    }
  }
  return pts;
}

// The points are made before the timed loop, while each iteration starts an empty mesh, so its
// construction and destruction count in the time.
void Mesh(benchmark::State& state, bool runs) {
  const auto pts = Points(static_cast<size_t>(state.range(0)), runs);
  for (auto _ : state) {
    nimbrel::om::DelaunayMesh mesh;
    mesh.Start(-100, -100, 1100, 1100);
    int32_t index = 0;
    for (const auto& p : pts) mesh.Add(p.first, p.second, 0.0, 1, &index);
    benchmark::DoNotOptimize(mesh.NodeCount());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MeshSpatialRuns(benchmark::State& state) { Mesh(state, true); }
void BM_MeshRandomOrder(benchmark::State& state) { Mesh(state, false); }

// Inserts the same run-ordered points as BM_MeshSpatialRuns; at 100000 points the difference
// between the two is the price of going through the interfaces.
void BM_TriangulationInterfaces(benchmark::State& state) {
  nimbrel::om::RegisterObjectModelClasses();
  const auto pts = Points(static_cast<size_t>(state.range(0)), true);
  for (auto _ : state) {
    nimbrel::om::Ref<ITriangulationEdit> edit;
    CoCreateInstance(CLSID_ProximityTriangulation, nullptr, 1, ITriangulationEdit::kIID, edit.put_void());
    nimbrel::om::Ref<IEnvelope> env;
    nimbrel::om::CreateEnvelope(-100, -100, 1100, 1100, nullptr, env.put());
    edit->InitNew(env.get());
    LONG index = 0;
    // Restarts in each iteration and rises by one per point, so every iteration feeds identical
    // tags.
    LONG tag = 16777217;
    for (const auto& p : pts) {
      const WKSPointZ w{p.first, p.second, 0.0};
      edit->AddPoint(&w, tag++, &index);
    }
    benchmark::DoNotOptimize(index);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Sizes a factor of ten apart show how the time grows with the number of points.
BENCHMARK(BM_MeshSpatialRuns)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshRandomOrder)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TriangulationInterfaces)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
