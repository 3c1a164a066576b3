// libFuzzer target over "s%08x.dat" files: the header checks, the
// inflation and the drawing tree load of what they hold.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/ByteCompressor.h"
#include "render/cachetree/GCacheTree.h"
#include "tilecache/TableFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static IByteCompressor* compressor = [] {
    nimbrel::om::RegisterByteCompressorClass();
    IByteCompressor* c = nullptr;
    PlinCreateInstance(CLSID_ByteCompressor, nullptr, 0x17, IByteCompressor::kIID, reinterpret_cast<void**>(&c));
    return c;
  }();
  std::vector<uint8_t> raw;
  if (!tables::ParseSymbolFile(data, size, compressor, &raw)) {
    if (!raw.empty()) std::abort();
    return 0;
  }
  if (raw.size() > tables::kMaxSymbolTreeBytes) std::abort();
  GCacheTree tree;
  tree.Load(raw.data(), int(raw.size()), false);
  return 0;
}
