// Fuzz target of the tree file reader: any bytes either fail or give a
// tree that writes back to the same bytes' tree (write, read again, compare).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/arborell/TreeFileFormat.h"

namespace {

using MLT::treefile::Contents;

struct Block {
  int64_t node;
  int kind;
  std::vector<uint8_t> bytes;
  bool operator==(const Block&) const = default;
};

bool ReadBytes(const uint8_t* data, size_t size, Contents* out, std::vector<Block>* blocks) {
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size == 0 ? 1 : size, "rb");
  if (f == nullptr) return false;
  const bool ok = MLT::treefile::Read(f, size, out, [blocks](int64_t node, int kind, const uint8_t* d, uint32_t n) {
    blocks->push_back(Block{node, kind, std::vector<uint8_t>(d, d + n)});
    return true;
  });
  fclose(f);
  return ok;
}

std::vector<uint8_t> Write(const Contents& c, const std::vector<Block>& blocks) {
  char* buffer = nullptr;
  size_t length = 0;
  FILE* f = open_memstream(&buffer, &length);
  MLT::treefile::Writer w(f);
  w.Raw(MLT::treefile::kMagic, 8);
  w.Put(MLT::treefile::kVersion);
  w.Put(uint32_t{0});
  w.Put(static_cast<uint64_t>(c.nodes.size()));
  for (double t : c.thresholds) w.Put(t);
  w.Put(static_cast<uint32_t>(c.materials.size()));
  for (const auto& m : c.materials) {
    w.Put(m.value);
    w.Put(m.setting);
    w.Put(m.flags);
    w.Put(uint16_t{0});
  }
  auto put = [&w](const auto& field) { w.Raw(&field, sizeof(field)); };
  size_t b = 0;
  for (size_t i = 0; i < c.nodes.size(); ++i) {
    MLT::SphereNode* n = c.nodes[i].get();
    auto* named = dynamic_cast<MLT::SphereNodeNamed*>(n);
    const uint8_t kind = n == nullptr ? 0 : named != nullptr ? 2 : 1;
    w.Put(kind);
    if (kind == 0) continue;
    MLT::treefile::NodeValues(put, *n);
    w.Put(c.clustered[i]);
    if (named != nullptr) {
      w.Put(static_cast<uint32_t>(named->name.Length()));
      w.Raw(named->name.c_str(), static_cast<size_t>(named->name.Length()) * 2);
      w.Put(named->word16);
      w.Put(named->word64b);
    }
    for (int k = 0; k < MLT::treefile::kBlocksPerNode; ++k) {
      if (b < blocks.size() && blocks[b].node == static_cast<int64_t>(i) && blocks[b].kind == k) {
        w.Put(static_cast<uint32_t>(blocks[b].bytes.size()));
        w.Raw(blocks[b].bytes.data(), blocks[b].bytes.size());
        ++b;
      } else {
        w.Put(uint32_t{0});
      }
    }
  }
  const uint64_t sum = w.sum();
  w.Put(sum);
  w.Raw("END!", 4);
  fclose(f);
  std::vector<uint8_t> out(buffer, buffer + length);
  free(buffer);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Contents first;
  std::vector<Block> blocks;
  if (!ReadBytes(data, size, &first, &blocks)) return 0;
  const std::vector<uint8_t> again = Write(first, blocks);
  Contents second;
  std::vector<Block> blocks2;
  if (!ReadBytes(again.data(), again.size(), &second, &blocks2)) __builtin_trap();
  if (blocks2 != blocks || second.nodes.size() != first.nodes.size()) __builtin_trap();
  if (Write(second, blocks2) != again) __builtin_trap();
  return 0;
}
