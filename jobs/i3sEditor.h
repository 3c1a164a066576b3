#pragma once
// i3sEditor: updates an existing scene layer cache in place when some
// features of its source were deleted or got new attribute values. Worker
// threads walk the node tree from "root", each with its own copy of the
// editor and of the writer and owning the nodes whose id modulo the worker
// count is its index; they cut deleted features out of the geometry,
// attribute buffers and feature document of every node holding them,
// refresh modified values from the attribute cache, rewrite the compressed
// geometry and queue the new counts, which the calling thread then applies
// to the node pages.
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "jobs/NodePages.h"
#include "jobs/PartialUpdateGeometry.h"
#include "platform/plinthos/BString.h"

struct IGPMessages;
struct IJSONObject;
namespace i3s {
class i3s2cache;
}
namespace MLT {
class MLT_DataReadWriter;
struct MLT_DataReadWriterParams;
}

namespace nimbrel::jobs {

class i3sEditor;

// What one worker gets.
struct EditThreadData {
  int32_t threadCount = 0;
  int32_t threadIndex = 0;
  i3sEditor* editor = nullptr;
  MLT::MLT_DataReadWriterParams* params = nullptr;
};

// The settings value naming the worker count (default 4, at most 64).
inline constexpr char16_t kEditorWorkerThreadsValue[] = u"i3s editor: Number of Worker Threads";
inline constexpr int kMaxEditorWorkers = 64;

class i3sEditor {
 public:
  i3sEditor(long s0, long s1, long s2, long s3, long s4, IJSONObject* layerDocument, bool dracoGeometry, long wkid,
            long nodesPerPage);
  ~i3sEditor();
  i3sEditor(const i3sEditor&) = delete;
  i3sEditor& operator=(const i3sEditor&) = delete;

  // The writer every read and write goes through; its attribute cache gives
  // the current values. The editor does not take it over.
  void SetWriter(i3s::i3s2cache* writer);
  // Runs the update. False when a change list holds a token that is no
  // decimal id (nothing is touched then), a worker could not run, or a
  // deleted feature stayed readable in the store (an emptied node's
  // compressed geometry could not be removed; every other edit still lands).
  bool EditFeatures(IGPMessages* messages, long totalNodes, BString layerName);
  bool CommitNodePages();
  void FlushContent();

  // Blank-separated decimal object ids.
  BString deleteIds;
  BString modifyIds;

  // The worker count EditFeatures reads from the settings (exposed for tests).
  static int ReadWorkerCount();
  const std::u16string& SessionId() const { return sessionId_; }

 private:
  friend struct EditorTestAccess;

  struct Attribute {
    std::vector<uint8_t> buffer;
    bool loaded = false;
    bool modified = false;
    std::string valueType;
    std::u16string key;
  };

  static void TraverseToLeavesAsync(EditThreadData* data);
  unsigned long TraverseToLeaves(EditThreadData* data, const std::u16string& nodeId, int depth);
  bool IsLeaf(const std::u16string& nodeId);

  bool ApplyFeatures(const std::u16string& nodeId);
  bool GetGeometryPayload(const std::u16string& nodeId, std::vector<uint8_t>* buffer);
  bool PutGeometryPayloads(const std::u16string& nodeId, const uint8_t* buffer, size_t size, EditMesh* mesh);
  bool TouchIndexNode(const std::u16string& nodeId);
  // Removes the node's compressed geometry; false (logged, and the update
  // then fails) when the store keeps it.
  bool RemoveCompressedGeometry(const std::u16string& nodeId);
  bool GetAttributePayload(const std::u16string& nodeId);
  bool PutAttributePayload(const std::u16string& nodeId);
  void PopulateAttributePayload(const std::u16string& nodeId);
  bool EditAttributes(const std::u16string& nodeId, uint64_t featureId, uint32_t featureIndex);
  bool CutFromAttributes(const std::u16string& nodeId, uint32_t featureIndex);
  bool GetFeatureJO(const std::u16string& nodeId);
  bool PutFeatureJO(const std::u16string& nodeId);
  bool EditNodePagesImpl();

  // Selects the resource the next read or write addresses.
  void Select(uint16_t kind, uint8_t attributeResource);
  bool ReadJson(const std::u16string& path, rapidjson::Document* doc);
  bool WriteNode(const std::u16string& nodeId, const uint8_t* data, size_t size, int* compressedCount);
  void Log(const char16_t* source, const std::u16string& text);

  int vertexAttributeSizes_[5];
  IJSONObject* layerDocumentObject_ = nullptr;  // not owned
  rapidjson::Document layerDocument_;
  bool dracoGeometry_ = false;
  bool withNormals_ = true;
  long wkid_ = 0;
  long nodesPerPage_ = 0;
  std::u16string sessionId_;
  bool allFeaturesModified_ = false;
  bool writeFailed_ = false;  // set by a worker, read after it has ended
  std::vector<uint64_t> deleteList_;
  std::vector<uint64_t> modifyList_;

  i3s::i3s2cache* attributeSourceWriter_ = nullptr;
  i3s::i3s2cache* ioWriter_ = nullptr;
  std::unique_ptr<i3s::i3s2cache> ownedWriter_;  // a worker's clone

  std::unique_ptr<NodePageSet> nodePages_;
  std::unique_ptr<ResourceToIndexMap> resourceToNodeIndex_;
  std::vector<Attribute> attributes_;
  std::unique_ptr<rapidjson::Document> featureDocument_;
  std::set<std::u16string> visited_;  // a worker's walk meets each node once
};

// The UTF-8 text of a JSON document of the writer's store; false when it
// cannot be read.
bool ReadStoreJson(MLT::MLT_DataReadWriter* writer, const std::u16string& path, std::string* utf8);
// Node page p ("nodepage\p.json.gz") of the writer's store.
NodePageReader StoreNodePageReader(MLT::MLT_DataReadWriter* writer);

// Nodes worker 0 has finished with (advisory progress).
extern std::atomic<int32_t> EditProgressCounter;

}  // namespace nimbrel::jobs
