/*
 * Saves and loads a whole node tree as one checksummed stream. Both directions pass each node
 * through NodeValues, so the field order is shared, while the parts around it are spelled out in
 * Write and Read and must be changed together. Writer and Reader hash the bytes they pass on and
 * remember the first failure. Node data blocks are not held here: Write asks a BlockSource for
 * them and Read hands them to a BlockSink as they arrive.
 */
#include "platform/arborell/TreeFileFormat.h"

#include <cstring>
#include <string>

namespace MLT::treefile {
namespace {

// left_ is the budget of bytes still allowed, which keeps reads within the given size. A failure
// sticks: later calls return false without touching the file, so several reads may share one
// check.
class Reader {
 public:
  Reader(FILE* f, uint64_t size) : f_(f), left_(size) {}
  bool Raw(void* p, uint64_t n) {
    if (!ok_ || n > left_) return ok_ = false;
    if (n == 0) return true;
    if (fread(p, 1, n, f_) != n) return ok_ = false;
    left_ -= n;
    sum_.Add(p, n);
    return true;
  }
  template <class T>
  bool Get(T* v) {
    return Raw(v, sizeof(T));
  }
  uint64_t left() const { return left_; }
  bool ok() const { return ok_; }
  uint64_t sum() const { return sum_.h; }

 private:
  FILE* f_;
  uint64_t left_;
  Fnv sum_;
  bool ok_ = true;
};

}  // namespace

bool Write(FILE* f, const std::vector<std::unique_ptr<SphereNode>>& nodes, const std::vector<uint8_t>& clustered,
           const std::vector<MLT_MaterialRecord>& materials, const double (&thresholds)[32],
           const BlockSource& blocks) {
  Writer w(f);
  w.Raw(kMagic, 8);
  w.Put(kVersion);
  w.Put(uint32_t{0});
  w.Put(static_cast<uint64_t>(nodes.size()));
  for (double t : thresholds) w.Put(t);
  w.Put(static_cast<uint32_t>(materials.size()));
  for (const MLT_MaterialRecord& m : materials) {
    w.Put(m.value);
    w.Put(m.setting);
    w.Put(m.flags);
    w.Put(uint16_t{0});
  }
  // Fields go out as they stand in memory, so a change to a field's type changes the file layout.
  auto put = [&w](const auto& field) { w.Raw(&field, sizeof(field)); };
  for (size_t i = 0; i < nodes.size(); ++i) {
    SphereNode* n = nodes[i].get();
    auto* named = dynamic_cast<SphereNodeNamed*>(n);
    // The cast of a null node gives null, so the empty slot has to be told apart first.
    const uint8_t kind = n == nullptr ? 0 : named != nullptr ? 2 : 1;
    w.Put(kind);
    if (kind == 0) continue;
    NodeValues(put, *n);
    w.Put(i < clustered.size() ? clustered[i] : uint8_t{0});
    if (named != nullptr) {
      w.Put(static_cast<uint32_t>(named->name.Length()));
      w.Raw(named->name.c_str(), static_cast<size_t>(named->name.Length()) * 2);
      w.Put(named->word16);
      w.Put(named->word64b);
    }
    for (int k = 0; k < kBlocksPerNode; ++k) {
      uint32_t size = 0;
      const uint8_t* bytes = blocks ? blocks(static_cast<int64_t>(i), k, &size) : nullptr;
      // Without bytes the size must be 0, or the reader would take the following data for this
      // block.
      if (bytes == nullptr) size = 0;
      w.Put(size);
      w.Raw(bytes, size);
    }
  }
  // Fetched before it is written, because Put adds the sum's own bytes to the hash.
  const uint64_t sum = w.sum();
  w.Put(sum);
  w.Raw("END!", 4);
  // The flush brings out write errors that stdio's buffering has held back until now.
  return w.ok() && fflush(f) == 0;
}

// The checksum is tested only at the end, so on false out may be partly filled and sink may
// already have received blocks. The caller must discard both.
bool Read(FILE* f, uint64_t size, Contents* out, const BlockSink& sink) {
  Reader r(f, size);
  char magic[8];
  uint32_t version = 0, flags = 0;
  uint64_t count = 0;
  if (!r.Raw(magic, 8) || std::memcmp(magic, kMagic, 8) != 0) return false;
  if (!r.Get(&version) || version != kVersion || !r.Get(&flags) || !r.Get(&count)) return false;
  // Every node takes at least its kind byte, so a count above the bytes left is false and is
  // refused before memory is allocated for it.
  if (count < 1 || count > kMaxNodes || count > r.left()) return false;
  for (double& t : out->thresholds) {
    if (!r.Get(&t)) return false;
  }
  uint32_t m = 0;
  // A material takes 8 + 4 + 2 + 2 = 16 bytes: with 40 bytes left, at most 2 are accepted.
  if (!r.Get(&m) || m > r.left() / 16) return false;
  out->materials.resize(m);
  for (MLT_MaterialRecord& rec : out->materials) {
    uint16_t pad = 0;
    if (!r.Get(&rec.value) || !r.Get(&rec.setting) || !r.Get(&rec.flags) || !r.Get(&pad)) return false;
  }
  out->nodes.clear();
  out->nodes.resize(static_cast<size_t>(count));
  out->clustered.assign(static_cast<size_t>(count), 0);
  auto get = [&r](auto& field) { r.Raw(&field, sizeof(field)); };
  std::vector<uint8_t> block;
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t kind = 0;
    if (!r.Get(&kind) || kind > 2) return false;
    if (kind == 0) continue;
    std::unique_ptr<SphereNode> n;
    SphereNodeNamed* named = nullptr;
    if (kind == 2) {
      auto nn = std::make_unique<SphereNodeNamed>();
      // Keeps the derived type at hand for the name fields once n owns the node.
      named = nn.get();
      n = std::move(nn);
    } else {
      n = std::make_unique<SphereNode>();
    }
    NodeValues(get, *n);
    // The getter above drops its results, and this check catches a failure in any of the node's
    // values.
    if (!r.Get(&out->clustered[static_cast<size_t>(i)]) || !r.ok()) return false;
    // Text fields keep their terminators whatever the file says.
    n->codeA[4] = 0;
    n->codeB[1] = 0;
    n->codeC[5] = 0;
    if (named != nullptr) {
      uint32_t units = 0;
      // The doubling is done in 64 bits and checked against the bytes left before the name is
      // allocated.
      if (!r.Get(&units) || units > kMaxNameUnits || uint64_t{units} * 2 > r.left()) return false;
      std::u16string name(units, u'\0');
      if (!r.Raw(name.data(), uint64_t{units} * 2) || !r.Get(&named->word16) || !r.Get(&named->word64b))
        return false;
      named->name = String(name);
    }
    for (int k = 0; k < kBlocksPerNode; ++k) {
      uint32_t blockSize = 0;
      if (!r.Get(&blockSize) || blockSize > r.left()) return false;
      if (blockSize == 0) continue;
      block.resize(blockSize);
      if (!r.Raw(block.data(), blockSize)) return false;
      if (sink && !sink(static_cast<int64_t>(i), k, block.data(), blockSize)) return false;
    }
    out->nodes[static_cast<size_t>(i)] = std::move(n);
  }
  // Taken before the stored sum is read, since that read changes the running hash.
  const uint64_t expected = r.sum();
  uint64_t sum = 0;
  char end[4];
  if (!r.Get(&sum) || sum != expected || !r.Raw(end, 4) || std::memcmp(end, "END!", 4) != 0) return false;
  // Bytes after the end mark make the file invalid, and so does an empty root slot.
  return r.left() == 0 && out->nodes[0] != nullptr;
}

}  // namespace MLT::treefile
