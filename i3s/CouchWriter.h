#pragma once
// The NoSQL store writer: every resource of a cook goes through a resource
// store client (CacheWriter) into a NoSQL document store or a cloud scene
// store, under the scene layer cache's path scheme: nodes\N,
// nodes\N\geometries\0, nodes\N\textures\..., nodes\N\shared,
// nodes\N\features\0, nodes\N\attributes\KEY\0, statistics\KEY,
// nodepage\P and layerinfo. It
// forwards the document store's housekeeping and logs through the server
// message manager of the process-wide log sink.
#include <memory>
#include <string>

#include "i3s/CacheWriter.h"
#include "i3s/SceneLayerWriter.h"

namespace i3s {

class i3s2Couch : public i3s2cache {
 public:
  // Store paths hold at most this many characters; a longer one is refused.
  static constexpr size_t kMaxStorePath = 127;

  explicit i3s2Couch(bool newTextureNames);
  ~i3s2Couch() override;

  int EnableCurrentRev(VARIANT_BOOL on) override;
  int EnableBufferedIO(VARIANT_BOOL on) override;
  HRESULT FlushBuffer() override;
  HRESULT WriteNodeResource(const char16_t* nodeId, const uint8_t* data, uint64_t size, int* geometryKind,
                            uint64_t* written, bool storeFlag) override;
  bool ReadNodeResource(const char16_t* nodeId, uint8_t* buffer, uint64_t* size) override;
  bool ReadNodeAttachment(const char16_t* nodeId, uint8_t** buffer, uint64_t* size) override;
  bool WriteResource(const char16_t* path, const uint8_t* data, uint64_t size) override;
  bool ReadResource(const char16_t* path, uint8_t** buffer, uint64_t* size) override;
  HRESULT RemoveResource(const char16_t* path) override;
  bool DeleteStore() override;
  HRESULT ResetStagingBuffer(const char16_t* path, uint64_t sizeHint, uint32_t size) override;
  bool CompactStore() override;
  bool GetCompactionStatus(void* ignored, char* statusText, uint64_t* progress) override;
  HRESULT WriteAttributes(IUnknown* source, BSTR fieldName, int fieldIndex, IOIDList* ids, const char16_t* nodeId,
                          const char16_t* attributeKey, void* ignored, uint8_t** buffer, uint32_t* size, bool* oid64,
                          bool write) override;
  HRESULT WriteStatistics(IUnknown* layer, IPropertySet* ignored, const char16_t* fieldName, int fieldIndex,
                          const char16_t* key, const std::vector<String>* options, IJSONObject** json,
                          bool write) override;
  HRESULT Clone(MLT::MLT_DataReadWriter** out) override;
  HRESULT GetJSONFromFile(String path, IJSONObject* target) override;
  bool WriteNodePage(std::string path, BSTR json) override;
  // Sets the process-wide sink (null clears it); writers made later take it.
  bool SetLogSink(ServerMsgMgr* sink) override;
  bool LogMessage(const char16_t* source, const char16_t* text, int level) override;
  HRESULT BuildStatisticsJson(IUnknown* layer, StringQuad field, const std::vector<String>* ignored,
                              IJSONObject** out) override;

  CacheWriter* GetStore() const { return store.get(); }
  // The process-wide log sink.
  static ServerMsgMgr* ProcessLogSink();

  bool newTextureNames = false;

 private:
  // Creates the store client when missing; false without parameters.
  bool EnsureStore(bool withSource);
  // A fresh store client without feature source (housekeeping).
  bool FreshStore();

  std::unique_ptr<CacheWriter> store;
  ServerMsgMgr* logSink = nullptr;
};

}  // namespace i3s
