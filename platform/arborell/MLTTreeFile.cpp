// SaveMultiLODData / LoadMultiLODData over the tree file (TreeFileFormat.h).
// A file that is short, damaged, of another version or otherwise foreign
// fails with E_FAIL (E_INVALIDARG for a null path) and the tree stays as it
// was; a save goes to a side file first and replaces the target whole.
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "platform/arborell/MLTHandler.h"
#include "platform/arborell/TreeFileFormat.h"
#include "platform/windows/Utf.h"

namespace MLT {
namespace {

std::string PathOf(const char16_t* path) { return nimbrel::win::Utf16ToUtf8(path); }

}  // namespace

HRESULT MLT_Handler::SaveMultiLODData(const char16_t* path) {
  using treefile::Writer;
  if (path == nullptr || *path == 0) return E_INVALIDARG;
  const std::string target = PathOf(path);
  const std::string temp = target + ".part";
  FILE* f = fopen(temp.c_str(), "wb");
  if (f == nullptr) return E_FAIL;
  Writer w(f);
  {
    std::lock_guard<std::mutex> hold(nodeLock_);
    w.Raw(treefile::kMagic, 8);
    w.Put(treefile::kVersion);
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
      treefile::NodeValues(put, *n);
      w.Put(i < clustered_.size() ? clustered_[i] : uint8_t{0});
      if (named != nullptr) {
        w.Put(static_cast<uint32_t>(named->name.Length()));
        w.Raw(named->name.c_str(), static_cast<size_t>(named->name.Length()) * 2);
        w.Put(named->word16);
        w.Put(named->word64b);
      }
      for (int k = 0; k < treefile::kBlocksPerNode; ++k) {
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
  // The blocks go to a store of their own until the whole file has read well.
  auto staged = std::make_unique<NodeDataStore>();
  staged->SetFilePath(PathOf(GetLocalTempPath().c_str()) + "load.dat");
  staged->SetCacheLimit(data_.CacheLimit());
  treefile::Contents contents;
  const bool good = treefile::Read(f, static_cast<uint64_t>(st.st_size), &contents,
                                   [&staged](int64_t node, int kind, const uint8_t* data, uint32_t size) {
                                     return staged->Set(node, kind, data, size);
                                   });
  fclose(f);
  if (!good) return E_FAIL;
  JoinCook();
  {
    std::lock_guard<std::mutex> hold(nodeLock_);
    nodes_ = std::move(contents.nodes);
    clustered_ = std::move(contents.clustered);
    data_.Clear();
    data_.SetFilePath(PathOf(GetLocalTempPath().c_str()) + "nodes.dat");
    for (size_t i = 0; i < nodes_.size(); ++i) {
      for (int k = 0; k < kNodeDataKinds; ++k) {
        uint32_t size = 0;
        const uint8_t* bytes = staged->Get(static_cast<int64_t>(i), k, &size);
        if (bytes != nullptr && size > 0) data_.Set(static_cast<int64_t>(i), k, bytes, size);
      }
    }
  }
  std::copy(std::begin(contents.thresholds), std::end(contents.thresholds), thresholds_);
  StringHashMap::RemoveAll(&materials_.map);
  materials_.records.clear();
  for (const MLT_MaterialRecord& m : contents.materials) CaptureMaterial(m, true);
  return S_OK;
}

}  // namespace MLT
