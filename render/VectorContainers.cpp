#include "render/VectorContainers.h"

#include <atomic>

namespace {
// Every display registers on its own thread: the counter is shared.
std::atomic<int32_t> vectorIdCounter{0};
}  // namespace

int32_t NextVectorIdBase() { return vectorIdCounter.fetch_add(10000) + 10000; }

void VectorContainerList::FreeContainer(GCVertices*& container) {
  if (container) {
    container->Free();
    delete container;
  }
  container = nullptr;
}

VectorContainerList::~VectorContainerList() {
  for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) FreeContainer(*it);
  snapshots.clear();
  FreeContainer(primary);
  FreeContainer(editContainer);
  feature = nullptr;
  layer = nullptr;
  featureTransform = nullptr;
  symbol = nullptr;
}
