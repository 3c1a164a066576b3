// Node data traffic of the multi-LOD tree library: the mesh blocks of
// 100,000 nodes of leaf sizes (4 + 96 bytes per triangle, 2 to 30
// triangles) set and read back in a shuffled order through the handler,
// with a memory cache smaller than the data. The same bytes are copied with
// memcpy and written and read with fwrite/fread in the same run; the
// counters give MB/s of each and the handler's ratio to both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/arborell/MLTHandler.h"

namespace {

constexpr int kNodes = 100000;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_NodeMeshBlocks(benchmark::State& state) {
  std::mt19937 rng(7);
  std::vector<uint32_t> sizes(kNodes);
  uint64_t total = 0;
  for (uint32_t& s : sizes) {
    s = 4 + 96 * (2 + rng() % 29);
    total += s;
  }
  std::vector<uint8_t> source(*std::max_element(sizes.begin(), sizes.end()));
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 31);
  std::vector<int> order(kNodes);
  for (int i = 0; i < kNodes; ++i) order[i] = i + 1;
  std::shuffle(order.begin(), order.end(), rng);
  const std::string scratch = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/node-bench.bin";
  double handlerSeconds = 0, copySeconds = 0, fileSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto handler = std::make_unique<MLT::MLT_Handler>(nullptr);
    handler->GetNodeDataStore()->SetCacheLimit(total / 4);
    for (int i = 1; i <= kNodes; ++i) {
      MLT::SphereNode n;
      n.NodeId() = i;
      n.radius = 1.0f;
      handler->AttachLODNode(&n);
    }
    std::vector<uint8_t> copies(total);
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= kNodes; ++i) handler->SetLODNodeMeshData(i, static_cast<LONG>(sizes[i - 1]), source.data());
    handler->FlushFiles();
    uint64_t check = 0;
    for (int id : order) {
      LONG size = 0;
      const uint8_t* data = nullptr;
      handler->GetLODNodeMeshData(id, &size, &data);
      check += data != nullptr ? data[size - 1] : 0;
    }
    benchmark::DoNotOptimize(check);
    handlerSeconds += Seconds(start);

    start = std::chrono::steady_clock::now();
    uint64_t at = 0;
    for (uint32_t s : sizes) {
      std::memcpy(copies.data() + at, source.data(), s);
      at += s;
    }
    at = 0;
    for (uint32_t s : sizes) {
      std::memcpy(source.data(), copies.data() + at, s);
      at += s;
    }
    benchmark::DoNotOptimize(source.data());
    copySeconds += Seconds(start);

    start = std::chrono::steady_clock::now();
    FILE* f = fopen(scratch.c_str(), "w+b");
    for (uint32_t s : sizes) fwrite(source.data(), 1, s, f);
    fflush(f);
    fseek(f, 0, SEEK_SET);
    for (uint32_t s : sizes) {
      if (fread(source.data(), 1, s, f) != s) break;
    }
    fclose(f);
    remove(scratch.c_str());
    fileSeconds += Seconds(start);

    state.PauseTiming();
    handler.reset();
    state.ResumeTiming();
  }
  const double mb = 2.0 * static_cast<double>(total) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["handler_MB/s"] = mb / handlerSeconds;
  state.counters["memcpy_MB/s"] = mb / copySeconds;
  state.counters["fwrite_fread_MB/s"] = mb / fileSeconds;
  state.counters["vs_memcpy"] = copySeconds / handlerSeconds;
  state.counters["vs_fwrite_fread"] = fileSeconds / handlerSeconds;
  state.SetBytesProcessed(static_cast<int64_t>(2 * total * state.iterations()));
}
BENCHMARK(BM_NodeMeshBlocks)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
