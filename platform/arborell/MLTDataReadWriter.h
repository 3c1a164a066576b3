#pragma once
// The writer interface of the multi-LOD tree library: every resource of a
// cooked scene layer reaches its output through an MLT_DataReadWriter, and
// the cook parameters that the library and the writers share travel in an
// MLT_DataReadWriterParams record.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/com/Variant.h"
#include "platform/plinthos/BString.h"
#include "platform/plinthos/String.h"

struct IJSONObject;
struct IOIDList;
struct IPropertySet;
struct IStringArray;
class ServerMsgMgr;

// One field of a statistics request: field name, field type name, the field
// name again and the attribute key (filled in this order by the writers and
// the statistics code of the cook jobs).
struct StringQuad {
  String a;
  String b;
  String c;
  String d;
  StringQuad() = default;
  // Each member a copy of its argument (null gives an empty String).
  StringQuad(const char16_t* first, const char16_t* second, const char16_t* third, const char16_t* fourth)
      : a(first), b(second), c(third), d(fourth) {}
};

namespace MLT {

// The cook parameters of one job, made by the cook job and consulted by the
// library and by every writer call. The first six members are named after
// what the writers do with them; the cook jobs' texts call the three
// selection fields resourceKind (= resourceFlags), attributeResource
// (= nodePathFlag) and verbatimPath (= rawPathFlag), and the feature source
// the layer (= source).
struct MLT_DataReadWriterParams {
  static constexpr int kTextCapacity = 512;  // 511 characters and the zero

  MLT_DataReadWriterParams() = default;
  // Holds a reference on each non-null argument.
  MLT_DataReadWriterParams(IPropertySet* properties, IUnknown* layer, IStringArray* names, IStringArray* keys);
  ~MLT_DataReadWriterParams();
  MLT_DataReadWriterParams(const MLT_DataReadWriterParams&) = delete;
  MLT_DataReadWriterParams& operator=(const MLT_DataReadWriterParams&) = delete;

  IUnknown* source = nullptr;              // the feature source (the cook's layer), held
  IPropertySet* storeProperties = nullptr;  // description of the output store, held
  uint16_t resourceFlags = 0;               // kind bits of the resource being written
  uint8_t nodePathFlag = 0;                 // 1: node-relative path under "nodes\", binary
  uint8_t rawPathFlag = 0;                  // 1: the path as it stands, a document
  BString timeInfo;                         // time information of the layer's date fields
  uint8_t partialUpdate = 0;                // set by the partial update: no selection narrowing
  int32_t existingNodeCount = 0;            // node count of the cache being updated

  IStringArray* fieldNames = nullptr;     // names of the attribute storage info, held
  IStringArray* attributeKeys = nullptr;  // their keys, parallel by index, held
  char16_t spatialReferenceText[kTextCapacity] = {};
  char16_t layerName[kTextCapacity] = {};
  char16_t layerUri[kTextCapacity] = {};
  std::vector<StringQuad> fieldList;     // fields whose statistics are written
  std::vector<String> statisticsNames;   // the statistics asked for
  uint8_t writerFlag = 0;
  uint8_t faceIndexFlag = 0;
  int32_t featureCount = 0;
  uint8_t vertexRegionFlag = 0;
  int32_t cookedNodeCount = 0;

  // Copies at most 511 characters of text into one of the three text fields.
  static void CopyText(char16_t (&field)[kTextCapacity], const char16_t* text);
};

// The writer. Arguments taken by value belong to the callee. Blocks handed
// out through uint8_t** are new blocks of the C runtime heap (malloc) that
// the caller frees, also on failure when the pointer is set; except the
// block of WriteAttributes with write set, which is the writer's staging
// buffer (valid until its next call).
class MLT_DataReadWriter {
 public:
  MLT_DataReadWriter() = default;
  virtual ~MLT_DataReadWriter();
  MLT_DataReadWriter(const MLT_DataReadWriter&) = delete;
  MLT_DataReadWriter& operator=(const MLT_DataReadWriter&) = delete;

  virtual int EnableCurrentRev(VARIANT_BOOL on) = 0;
  virtual int EnableBufferedIO(VARIANT_BOOL on) = 0;
  virtual HRESULT FlushBuffer() = 0;
  virtual HRESULT WriteNodeResource(const char16_t* nodeId, const uint8_t* data, uint64_t size, int* geometryKind,
                                    uint64_t* written, bool storeFlag) = 0;
  virtual bool ReadNodeResource(const char16_t* nodeId, uint8_t* buffer, uint64_t* size) = 0;
  virtual bool ReadNodeAttachment(const char16_t* nodeId, uint8_t** buffer, uint64_t* size) = 0;
  virtual bool WriteResource(const char16_t* path, const uint8_t* data, uint64_t size) = 0;
  virtual bool ReadResource(const char16_t* path, uint8_t** buffer, uint64_t* size) = 0;
  virtual bool DeleteStore() = 0;
  virtual HRESULT ResetStagingBuffer(const char16_t* path, uint64_t sizeHint, uint32_t size) = 0;
  virtual bool CompactStore() = 0;
  virtual bool GetCompactionStatus(void* ignored, char* statusText, uint64_t* progress) = 0;
  // source: the source table (IFeatureClass and the helpers of
  // platform/objectmodel/SourceTable.h); ids: the feature ids, or null.
  virtual HRESULT WriteAttributes(IUnknown* source, BSTR fieldName, int fieldIndex, IOIDList* ids,
                                  const char16_t* nodeId, const char16_t* attributeKey, void* ignored,
                                  uint8_t** buffer, uint32_t* size, bool* oid64, bool write) = 0;
  // options: the statistics names asked for (may be null).
  virtual HRESULT WriteStatistics(IUnknown* layer, IPropertySet* ignored, const char16_t* fieldName, int fieldIndex,
                                  const char16_t* key, const std::vector<String>* options, IJSONObject** json,
                                  bool write) = 0;
  virtual HRESULT Clone(MLT_DataReadWriter** out) = 0;
  virtual HRESULT OpenAttributeCache(IUnknown* source, String folder) = 0;
  virtual bool SetParams(MLT_DataReadWriterParams* params) = 0;
  virtual bool GetParams(MLT_DataReadWriterParams** out) = 0;
  virtual bool GetByteCounters(double** out) = 0;
  virtual HRESULT GetRootChildCount(LONG* count) = 0;
  virtual HRESULT GetJSONFromFile(String path, IJSONObject* target) = 0;
  virtual bool WriteNodePage(std::string path, BSTR json) = 0;
  virtual bool SetLogSink(ServerMsgMgr* sink) = 0;
  virtual bool LogMessage(const char16_t* source, const char16_t* text, int level) = 0;
  virtual HRESULT BuildStatisticsJson(IUnknown* layer, StringQuad field, const std::vector<String>* ignored,
                                      IJSONObject** out) = 0;
};

}  // namespace MLT
