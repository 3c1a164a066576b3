#pragma once
// The scene layer writer base: the state every output shares (attribute
// cache of the source, staging buffer, byte counters, cook parameters) and a
// neutral body for every writer operation. The package writer (SpkWriter.h)
// and the NoSQL store writer derive from it and call the shared attribute,
// statistics and statistics-document code below.
//
// Resource kind bits of MLT_DataReadWriterParams::resourceFlags (tested with
// masks, in each writer's own order): 0x0008 document; 0x0002 main texture;
// 0x0020 DDS variant; 0x0100 KTX variant; 0x4000 a texture bit naming
// nothing alone; 0x0800/0x1000/0x2000 PBR channels; 0x0001 geometry (0x0015
// the scene layer document); 0x000A shared resource; 0x000C node index
// document; 0x0009 features (0x0019 with nodePathFlag: attribute buffers);
// 0x0208 node page; 0x0018 layer information; 0x0400 a caller-given path.
#include <cstdint>
#include <string>
#include <vector>

#include "i3s/AttributeCache.h"
#include "platform/arborell/MLTDataReadWriter.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SourceTable.h"
#include "platform/plinthos/String.h"

struct IFeatureClass;

namespace i3s {

// Indexes of the fifteen byte counters.
enum ByteCounter : int {
  kStoredDds = 0,
  kStoredKtx = 1,
  kStoredGeometry = 2,
  kStoredNodePath = 3,
  kStoredNodeIndex = 4,
  kStoredFeatures = 5,
  kStoredShared = 6,
  kInputNodeIndex = 7,
  kInputFeatures = 8,
  kInputShared = 9,
  kInputTextures = 10,
  kInputGeometry = 11,
  kInputNodePath = 12,
  kInputDds = 13,
  kInputKtx = 14,
  kByteCounterCount = 15,
};

// Resource kind bits.
enum : uint16_t {
  kResGeometry = 0x0001,
  kResTexture = 0x0002,
  kResNode = 0x0004,
  kResDocument = 0x0008,
  kResLayer = 0x0010,
  kResDds = 0x0020,
  kResKtx = 0x0100,
  kResNodePage = 0x0200,
  kResGivenPath = 0x0400,
  kResPbr1 = 0x0800,
  kResPbr2 = 0x1000,
  kResPbr3 = 0x2000,
  kResTextureOther = 0x4000,
};

inline constexpr uint64_t kNoBaseId = 0x7FFFFFFFFFFFFFFFull;
inline constexpr HRESULT kE_NullOut = static_cast<HRESULT>(0x80040365);
inline constexpr HRESULT kE_OidConversion = static_cast<HRESULT>(0x80040959);

// Field type codes 0..12 and their "velmarFieldType..." names.
bool FieldTypeToName(uint32_t typeCode, const char16_t* fieldName, BSTR* name);
int FieldTypeFromName(BString name);

// The names and keys of the layer document's "attributeStorageInfo" entries
// that match the source's fields, index-parallel (an empty key beside a name
// matched without one). A key that could leave a folder (see IsSafeKey)
// refuses the whole document with E_INVALIDARG.
HRESULT ReadAttributeStorageInfo(IUnknown* source, IJSONObject* layerDocument, IStringArray** names,
                                 IStringArray** keys);

// Whether an attribute or statistics key may become a folder, file and
// entry name: no separator, no "." or ".." alone, no control character, no
// drive or other absolute form. The empty key (no key) is safe.
bool IsSafeKey(const char16_t* key);

// The feature class of a source that is a feature class or a feature layer.
nimbrel::om::Ref<IFeatureClass> SourceTableOf(IUnknown* source);

class i3s2cache : public MLT::MLT_DataReadWriter {
 public:
  i3s2cache();
  ~i3s2cache() override;

  int EnableCurrentRev(VARIANT_BOOL on) override;
  int EnableBufferedIO(VARIANT_BOOL on) override;
  HRESULT FlushBuffer() override;
  HRESULT WriteNodeResource(const char16_t* nodeId, const uint8_t* data, uint64_t size, int* geometryKind,
                            uint64_t* written, bool storeFlag) override;
  bool ReadNodeResource(const char16_t* nodeId, uint8_t* buffer, uint64_t* size) override;
  bool ReadNodeAttachment(const char16_t* nodeId, uint8_t** buffer, uint64_t* size) override;
  bool WriteResource(const char16_t* path, const uint8_t* data, uint64_t size) override;
  bool ReadResource(const char16_t* path, uint8_t** buffer, uint64_t* size) override;
  // Removes a binary resource of the cache (a node's compressed geometry
  // that no longer has content). One that is not stored is success;
  // E_NOTIMPL for a writer whose store cannot remove anything.
  virtual HRESULT RemoveResource(const char16_t* path);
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
  HRESULT OpenAttributeCache(IUnknown* source, String folder) override;
  bool SetParams(MLT::MLT_DataReadWriterParams* p) override;
  bool GetParams(MLT::MLT_DataReadWriterParams** out) override;
  bool GetByteCounters(double** out) override;
  HRESULT GetRootChildCount(LONG* count) override;
  HRESULT GetJSONFromFile(String path, IJSONObject* target) override;
  bool WriteNodePage(std::string path, BSTR json) override;

  AttributeCache* GetAttributeCache() const { return attributeCache; }
  const String& GetCacheFolder() const { return cacheFolder; }
  uint8_t* GetStagingBuffer() const { return stagingBuffer; }

 protected:
  // How a writer lists ids and names attribute paths.
  enum class Form { kNoSql, kPackage };

  // The shared bodies of WriteAttributes, WriteStatistics and
  // BuildStatisticsJson (the NoSQL form keeps its statistics id list).
  HRESULT WriteAttributesShared(Form form, IUnknown* source, BSTR fieldName, int fieldIndex, IOIDList* ids,
                                const char16_t* nodeId, const char16_t* attributeKey, uint8_t** buffer,
                                uint32_t* size, bool* oid64, bool write);
  HRESULT WriteStatisticsShared(IUnknown* layer, const char16_t* fieldName, const char16_t* key,
                                const std::vector<String>* options, IJSONObject** json, bool write);
  HRESULT BuildStatisticsJsonShared(Form form, IUnknown* layer, StringQuad field, IJSONObject** out);
  // Grows the staging buffer to size bytes and zeroes it; E_OUTOFMEMORY.
  HRESULT PrepareStaging(uint32_t size);
  // A copy of this writer's cache for a clone (null without a cache).
  std::unique_ptr<VFileCache> ReopenCacheForClone();
  void AllocateByteCounters();

  String cacheFolder;
  AttributeCache* attributeCache = nullptr;
  uint8_t* stagingBuffer = nullptr;
  uint32_t stagingCapacity = 0;
  double* byteCounters = nullptr;
  MLT::MLT_DataReadWriterParams* params = nullptr;
  nimbrel::om::Ref<IOIDList> statisticsIds;  // NoSQL form: built once per writer
};

}  // namespace i3s
