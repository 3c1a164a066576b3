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
  if (path == nullptr || *path == 0) return E_INVALIDARG;
  const std::string target = PathOf(path);
  const std::string temp = target + ".part";
  FILE* f = fopen(temp.c_str(), "wb");
  if (f == nullptr) return E_FAIL;
  bool ok = false;
  {
    std::lock_guard<std::mutex> hold(nodeLock_);
    ok = treefile::Write(f, nodes_, clustered_, materials_.records, thresholds_,
                         [this](int64_t node, int kind, uint32_t* size) { return data_.Get(node, kind, size); });
  }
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
