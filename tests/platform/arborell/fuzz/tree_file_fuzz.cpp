// Fuzz target of the tree file reader: any bytes either fail or give a
// tree that writes back to the same bytes' tree (write, read again, compare).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/arborell/TreeFileFormat.h"

namespace {

using MLT::treefile::Contents;

// The defaulted comparison covers node, kind and bytes, which lets whole block lists be compared
// in order.
struct Block {
  int64_t node;
  int kind;
  std::vector<uint8_t> bytes;
  bool operator==(const Block&) const = default;
};

bool ReadBytes(const uint8_t* data, size_t size, Contents* out, std::vector<Block>* blocks) {
  // fmemopen may refuse a length of zero, so an empty input is opened as one byte while Read is
  // still told the true size. The stream is read-only, which makes the const_cast harmless.
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size == 0 ? 1 : size, "rb");
  if (f == nullptr) return false;
  const bool ok = MLT::treefile::Read(f, size, out, [blocks](int64_t node, int kind, const uint8_t* d, uint32_t n) {
    // The bytes are copied so that the block outlives the callback. If Read fails later, blocks
    // may already hold some entries.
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
  MLT::treefile::Write(f, c.nodes, c.clustered, c.materials, c.thresholds,
                       [&blocks](int64_t node, int kind, uint32_t* size) -> const uint8_t* {
                         // The first block with this node and kind is the answer; a pair without a
                         // block gets null and size 0.
                         for (const Block& b : blocks) {
                           if (b.node == node && b.kind == kind) {
                             *size = static_cast<uint32_t>(b.bytes.size());
                             return b.bytes.data();
                           }
                         }
                         *size = 0;
                         return nullptr;
                       });
  // The buffer and its length are final only after the close, so the copy has to come after it.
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
  // Fields not compared here are covered by the next check: writing the second tree must give the
  // same bytes as writing the first.
  if (blocks2 != blocks || second.nodes.size() != first.nodes.size()) __builtin_trap();
  if (Write(second, blocks2) != again) __builtin_trap();
  return 0;
}
