#pragma once
// The tree file of SaveMultiLODData / LoadMultiLODData.
//
// Layout (little-endian), version 1:
//   "ARBORMLT"                 8 bytes
//   u32 version (1), u32 flags (0)
//   u64 node count N           1 to 2^31 (node 0 is the root)
//   f64 x 32                   level thresholds
//   u32 M, then M materials    f64 value, i32 setting, u16 flags, u16 0
//   N nodes, each:
//     u8 kind                  0 empty slot, 1 node, 2 named node
//     (kind 1, 2) the node's values in declaration order (NodeValues),
//       u8 clustered flag
//     (kind 2) u32 name length in UTF-16 units (at most 2^20), the units,
//       u16, u64
//     (kind 1, 2) 8 node data blocks: u32 size, the bytes
//   u64 FNV-1a checksum of every byte before it
//   "END!"
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "platform/arborell/SphereNode.h"

namespace MLT {

// A material of the tree: the value, setting and flags a node's material id
// stands for.
struct MLT_MaterialRecord {
  double value = 0.0;
  int32_t setting = 0;
  uint16_t flags = 0;
  bool operator==(const MLT_MaterialRecord&) const = default;
};

namespace treefile {

constexpr char kMagic[8] = {'A', 'R', 'B', 'O', 'R', 'M', 'L', 'T'};
constexpr uint32_t kVersion = 1;
constexpr uint64_t kMaxNodes = uint64_t{1} << 31;
constexpr uint32_t kMaxNameUnits = 1u << 20;
constexpr int kBlocksPerNode = 8;

struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void Add(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
};

class Writer {
 public:
  explicit Writer(FILE* f) : f_(f) {}
  void Raw(const void* p, size_t n) {
    if (n == 0) return;
    sum_.Add(p, n);
    if (ok_ && fwrite(p, 1, n, f_) != n) ok_ = false;
  }
  template <class T>
  void Put(const T& v) {
    Raw(&v, sizeof(T));
  }
  bool ok() const { return ok_; }
  uint64_t sum() const { return sum_.h; }

 private:
  FILE* f_;
  Fnv sum_;
  bool ok_ = true;
};

// The node's values, one call per field so that both directions agree.
template <class IO, class Node>
void NodeValues(IO& io, Node& n) {
  io(n.id);
  io(n.center);
  io(n.point2);
  io(n.words2);
  io(n.radius);
  io(n.word32);
  io(n.words4);
  io(n.scale);
  io(n.word64);
  io(n.identifiers);
  io(n.words2b);
  io(n.identifier);
  io(n.flag);
  io(n.level);
  io(n.byte3);
  io(n.words3);
  io(n.codeA);
  io(n.codeB);
  io(n.codeC);
  io(n.bytes2);
  io(n.childCount);
  io(n.vertexCount);
  io(n.textureCode);
  io(n.materialFlags);
  io(n.state);
  io(n.contentFlags);
  io(n.lodValue);
  io(n.box);
  io(n.featureRangeCount);
  io(n.textureField);
  io(n.codeBytes);
}

struct Contents {
  std::vector<std::unique_ptr<SphereNode>> nodes;
  std::vector<uint8_t> clustered;
  std::vector<MLT_MaterialRecord> materials;
  double thresholds[32] = {};
};

// A node data block read from the file; false stops the read.
using BlockSink = std::function<bool(int64_t node, int kind, const uint8_t* data, uint32_t size)>;

// The block of a node (null, size 0 when it has none).
using BlockSource = std::function<const uint8_t*(int64_t node, int kind, uint32_t* size)>;

// Writes a whole tree file; false on a write error.
bool Write(FILE* f, const std::vector<std::unique_ptr<SphereNode>>& nodes, const std::vector<uint8_t>& clustered,
           const std::vector<MLT_MaterialRecord>& materials, const double (&thresholds)[32],
           const BlockSource& blocks);

// Reads a whole tree file of size bytes; false for a short, damaged, foreign
// or otherwise unreadable one (nothing is read past size).
bool Read(FILE* f, uint64_t size, Contents* out, const BlockSink& sink);

}  // namespace treefile
}  // namespace MLT
