// libFuzzer target over the drawing tree loader: whatever loads must save and
// load again to the same structure (the same saved bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "render/cachetree/GCacheTree.h"

namespace {

std::vector<uint8_t> SaveBytes(GCacheTree& tree) {
  uint32_t length = 0;
  const uint8_t* bytes = tree.Save(1.0, &length);
  return bytes ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>{};
}

void RoundTrip(const uint8_t* data, size_t size, bool borrow) {
  GCacheTree tree;
  if (!tree.Load(data, int(size), borrow)) {
    if (tree.NodeCount() != 0 || tree.root != -1) std::abort();  // a failed load leaves the tree empty
    return;
  }
  const std::vector<uint8_t> first = SaveBytes(tree);
  if (first.empty()) std::abort();
  GCacheTree again;
  if (!again.Load(first.data(), int(first.size()), false)) std::abort();
  const std::vector<uint8_t> second = SaveBytes(again);
  if (!borrow && second != first) std::abort();
  GCacheTree third;
  if (!third.Load(second.data(), int(second.size()), false)) std::abort();
  if (SaveBytes(third) != second) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > size_t(INT32_MAX)) return 0;
  RoundTrip(data, size, false);
  // Borrowed arrays point into the buffer, at whatever alignment it gives.
  std::vector<uint8_t> copy(data, data + size);
  RoundTrip(copy.data(), copy.size(), true);
  return 0;
}
