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
//     (kind 1, 2) the node's values in declaration order (NodeValues below),
//       u8 clustered flag
//     (kind 2) u32 name length in UTF-16 units, the units, u16, u64
//     (kind 1, 2) 8 node data blocks: u32 size, the bytes
//   u64 FNV-1a checksum of every byte before it
//   "END!"
// A file that is short, damaged, of another version or otherwise foreign
// fails with E_FAIL (E_INVALIDARG for a null path) and the tree stays as it
// was.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/arborell/MLTHandler.h"
#include "platform/windows/Utf.h"

namespace MLT {
namespace {

constexpr char kMagic[8] = {'A', 'R', 'B', 'O', 'R', 'M', 'L', 'T'};
constexpr uint32_t kVersion = 1;
constexpr uint64_t kMaxNodes = uint64_t{1} << 31;
constexpr uint32_t kMaxNameUnits = 1u << 20;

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

class Reader {
 public:
  Reader(FILE* f, uint64_t size) : f_(f), left_(size) {}
  bool Raw(void* p, size_t n) {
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

std::string PathOf(const char16_t* path) { return nimbrel::win::Utf16ToUtf8(path); }

}  // namespace

HRESULT MLT_Handler::SaveMultiLODData(const char16_t* path) {
  if (path == nullptr || *path == 0) return E_INVALIDARG;
  const std::string target = PathOf(path);
  const std::string temp = target + ".part";
  FILE* f = fopen(temp.c_str(), "wb");
  if (f == nullptr) return E_FAIL;
  Writer w(f);
  {
    std::lock_guard<std::mutex> hold(nodeLock_);
    w.Raw(kMagic, 8);
    w.Put(kVersion);
    w.Put(uint32_t{0});
    w.Put(static_cast<uint64_t>(nodes_.size()));
    for (double t : thresholds_) w.Put(t);
    w.Put(static_cast<uint32_t>(materials_.records.size()));
    for (const MLT_MaterialRecord& m : materials_.records) {
      w.Put(m.value);
      w.Put(m.setting);
      w.Put(m.flags);
      w.Put(uint16_t{0});
    }
    auto put = [&w](const auto& field) { w.Raw(&field, sizeof(field)); };
    for (size_t i = 0; i < nodes_.size(); ++i) {
      SphereNode* n = nodes_[i].get();
      auto* named = dynamic_cast<SphereNodeNamed*>(n);
      const uint8_t kind = n == nullptr ? 0 : named != nullptr ? 2 : 1;
      w.Put(kind);
      if (kind == 0) continue;
      NodeValues(put, *n);
      w.Put(i < clustered_.size() ? clustered_[i] : uint8_t{0});
      if (named != nullptr) {
        w.Put(static_cast<uint32_t>(named->name.Length()));
        w.Raw(named->name.c_str(), static_cast<size_t>(named->name.Length()) * 2);
        w.Put(named->word16);
        w.Put(named->word64b);
      }
      for (int k = 0; k < kNodeDataKinds; ++k) {
        uint32_t size = 0;
        const uint8_t* bytes = data_.Get(static_cast<int64_t>(i), k, &size);
        if (bytes == nullptr) size = 0;
        w.Put(size);
        w.Raw(bytes, size);
      }
    }
  }
  const uint64_t sum = w.sum();
  w.Put(sum);
  w.Raw("END!", 4);
  const bool ok = w.ok() && fflush(f) == 0;
  if (fclose(f) != 0 || !ok || rename(temp.c_str(), target.c_str()) != 0) {
    remove(temp.c_str());
    return E_FAIL;
  }
  return S_OK;
}

HRESULT MLT_Handler::LoadMultiLODData(const char16_t* path) {
  if (path == nullptr || *path == 0) return E_INVALIDARG;
  FILE* f = fopen(PathOf(path).c_str(), "rb");
  if (f == nullptr) return E_FAIL;
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || st.st_size < 0) {
    fclose(f);
    return E_FAIL;
  }
  Reader r(f, static_cast<uint64_t>(st.st_size));
  std::vector<std::unique_ptr<SphereNode>> nodes;
  std::vector<uint8_t> clustered;
  std::vector<MLT_MaterialRecord> materials;
  double thresholds[32] = {};
  auto staged = std::make_unique<NodeDataStore>();
  staged->SetFilePath(PathOf(GetLocalTempPath().c_str()) + "load.dat");
  staged->SetCacheLimit(data_.CacheLimit());
  bool good = [&]() -> bool {
    char magic[8];
    uint32_t version = 0, flags = 0;
    uint64_t count = 0;
    if (!r.Raw(magic, 8) || std::memcmp(magic, kMagic, 8) != 0) return false;
    if (!r.Get(&version) || version != kVersion || !r.Get(&flags) || !r.Get(&count)) return false;
    if (count < 1 || count > kMaxNodes || count > r.left()) return false;
    for (double& t : thresholds) {
      if (!r.Get(&t)) return false;
    }
    uint32_t m = 0;
    if (!r.Get(&m) || m > r.left() / 16) return false;
    materials.resize(m);
    for (MLT_MaterialRecord& rec : materials) {
      uint16_t pad = 0;
      if (!r.Get(&rec.value) || !r.Get(&rec.setting) || !r.Get(&rec.flags) || !r.Get(&pad)) return false;
    }
    nodes.resize(static_cast<size_t>(count));
    clustered.assign(static_cast<size_t>(count), 0);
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
        named = nn.get();
        n = std::move(nn);
      } else {
        n = std::make_unique<SphereNode>();
      }
      NodeValues(get, *n);
      if (!r.Get(&clustered[static_cast<size_t>(i)]) || !r.ok()) return false;
      // Text fields keep their terminators whatever the file says.
      n->codeA[4] = 0;
      n->codeB[1] = 0;
      n->codeC[5] = 0;
      if (named != nullptr) {
        uint32_t units = 0;
        if (!r.Get(&units) || units > kMaxNameUnits || uint64_t{units} * 2 > r.left()) return false;
        std::u16string name(units, u'\0');
        if (!r.Raw(name.data(), uint64_t{units} * 2) || !r.Get(&named->word16) || !r.Get(&named->word64b))
          return false;
        named->name = String(name);
      }
      for (int k = 0; k < kNodeDataKinds; ++k) {
        uint32_t size = 0;
        if (!r.Get(&size) || size > r.left()) return false;
        if (size == 0) continue;
        block.resize(size);
        if (!r.Raw(block.data(), size)) return false;
        if (!staged->Set(static_cast<int64_t>(i), k, block.data(), size)) return false;
      }
      nodes[static_cast<size_t>(i)] = std::move(n);
    }
    const uint64_t expected = r.sum();
    uint64_t sum = 0;
    char end[4];
    if (!r.Get(&sum) || sum != expected || !r.Raw(end, 4) || std::memcmp(end, "END!", 4) != 0) return false;
    return r.left() == 0 && nodes[0] != nullptr;
  }();
  fclose(f);
  if (!good) return E_FAIL;
  JoinCook();
  {
    std::lock_guard<std::mutex> hold(nodeLock_);
    nodes_ = std::move(nodes);
    clustered_ = std::move(clustered);
    data_.Clear();
    String folder = GetLocalTempPath();
    data_.SetFilePath(PathOf(folder.c_str()) + "nodes.dat");
    for (size_t i = 0; i < nodes_.size(); ++i) {
      for (int k = 0; k < kNodeDataKinds; ++k) {
        uint32_t size = 0;
        const uint8_t* bytes = staged->Get(static_cast<int64_t>(i), k, &size);
        if (bytes != nullptr && size > 0) data_.Set(static_cast<int64_t>(i), k, bytes, size);
      }
    }
  }
  std::copy(std::begin(thresholds), std::end(thresholds), thresholds_);
  StringHashMap::RemoveAll(&materials_.map);
  materials_.records.clear();
  for (const MLT_MaterialRecord& m : materials) CaptureMaterial(m, true);
  return S_OK;
}

}  // namespace MLT
