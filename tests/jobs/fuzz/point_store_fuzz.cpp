// libFuzzer target over the point cook's store path and its scene layer
// document completion. The first byte splits the rest: a path and a text
// for the store callback (through a store writer that records instead of
// sending), then a layer description and a scene layer document for the
// member transfer. Neither may crash, and a completed document is JSON again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <rapidjson/document.h>

#include "i3s/CacheWriter.h"
#include "i3s/CouchWriter.h"
#include "jobs/PointSceneLayer.h"
#include "jobs/SceneJobState.h"

namespace {

class RecordingStore : public i3s::CacheWriter {
 public:
  RecordingStore() : CacheWriter(nullptr, nullptr, nullptr, false) {}
  HRESULT WriteJsonResource(OLECHAR* path, const void* data, uint32_t size, uint64_t* written, bool) override {
    if (path == nullptr || data == nullptr) std::abort();
    if (written) *written = size;
    return S_OK;
  }
  HRESULT WriteResource(OLECHAR*, const void*, int32_t size, uint64_t* written) override {
    if (written) *written = static_cast<uint64_t>(size);
    return S_OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static i3s::i3s2Couch couch(false);
  nimbrel::jobs::SetCurrentCacheWriter(new RecordingStore());
  nimbrel::jobs::CurrentSceneLayerWriter() = &couch;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = data[0] % bytes.size();
  const std::string path = bytes.substr(0, cut).c_str();  // a path ends at its first zero
  const std::string text = bytes.substr(cut);
  nimbrel::jobs::StoreWriterPutFile(path.c_str(), text.data(), static_cast<int>(text.size()));
  nimbrel::jobs::StoreWriterBinaryCallback(nullptr, path.c_str(), text.data(), static_cast<int>(text.size()));

  std::string document = bytes.substr(cut);
  const std::string description = bytes.substr(0, cut);
  if (nimbrel::jobs::CompleteSceneLayerDocument(&document, description) == S_OK) {
    rapidjson::Document check;
    check.Parse(document.c_str(), document.size());
    if (check.HasParseError() || !check.IsObject() || check.HasMember("_id") || check.HasMember("_rev"))
      std::abort();
  }
  nimbrel::jobs::CurrentSceneLayerWriter() = nullptr;
  nimbrel::jobs::SetCurrentCacheWriter(nullptr);
  return 0;
}
