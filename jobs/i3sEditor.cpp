/*
 * Patches the nodes of a scene layer cache from several threads and settles the node pages at the
 * end. EditFeatures parses the id lists once, gives each worker a cloned writer with its own
 * parameters, and waits. A worker loads a node's geometry, attributes and feature document, edits
 * them in memory and writes back what changed; the attributes and the document sit in members that
 * hold one node at a time. Select must name the resource kind before a read or write that goes by
 * node id. New counts travel through the shared EditWorkQueue, which is drained only after the
 * workers are joined.
 */
#include "jobs/i3sEditor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "framework/SettingsKey.h"
#include "i3s/SceneLayerWriter.h"
#include "jobs/AttributeBuffers.h"
#include "jobs/PartialUpdateLayer.h"
#include "platform/arborell/MLTDataReadWriter.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Guid.h"
#include "platform/objectmodel/GPMessages.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/windows/Utf.h"

namespace nimbrel::jobs {

std::atomic<int32_t> EditProgressCounter{0};

namespace {

using nimbrel::om::Ref;

constexpr char16_t kTraverseSource[] = u"i3sEditor::TraverseToLeaves";
constexpr char16_t kApplySource[] = u"i3sEditor::ApplyFeatures";
constexpr char16_t kPutGeometrySource[] = u"i3sEditor.PutGeometryPayloads";
constexpr char16_t kWhat[] = u"Geometry AND/OR Attributes";
// Deeper than any cache this system writes; a deeper walk is a loop.
constexpr int kMaxDepth = 512;

// Resource kinds of the writer's parameters.
constexpr uint16_t kKindGeometry = 1;
// Attribute buffers are written under this kind too; the second argument of Select is 1 for them
// and 0 for the feature document.
constexpr uint16_t kKindFeatures = 9;
constexpr uint16_t kKindNodeIndex = 12;

std::u16string IndexPath(const std::u16string& node) { return u"nodes\\" + node + u"\\3dNodeIndexDocument.json.gz"; }

std::string Serialise(const rapidjson::Value& v) {
  rapidjson::StringBuffer s;
  rapidjson::Writer<rapidjson::StringBuffer> w(s);
  v.Accept(w);
  return std::string(s.GetString(), s.GetSize());
}

// Takes the memory from malloc because PutGeometryPayloads releases the compressed block with
// std::free. A size of zero or less gets null.
char* DracoAllocate(int size) { return size > 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(size))) : nullptr; }

bool IsGeographic(long wkid) { return wkid == 4326 || wkid == 4490 || wkid == 42047; }

// Whether the layer's compressed geometry declares normals (true when the
// document does not say).
bool CompressedNormals(const rapidjson::Value& layer) {
  const rapidjson::Value* c = CompressedGeometryAttributes(layer);
  if (c == nullptr) return true;
  auto attributes = c->FindMember("attributes");
  if (attributes == c->MemberEnd() || !attributes->value.IsArray()) return true;
  for (const rapidjson::Value& a : attributes->value.GetArray())
    if (a.IsString() && std::string_view(a.GetString()) == "normal") return true;
  return false;
}

// Digits and the minus sign are ASCII, so widening them one char at a time gives valid UTF-16.
std::u16string NumberText(long long v) {
  const std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

}  // namespace

i3sEditor::i3sEditor(long s0, long s1, long s2, long s3, long s4, IJSONObject* layerDocument, bool dracoGeometry,
                     long wkid, long nodesPerPage)
    : vertexAttributeSizes_{static_cast<int>(s0), static_cast<int>(s1), static_cast<int>(s2), static_cast<int>(s3),
                            static_cast<int>(s4)},
      layerDocumentObject_(layerDocument),
      dracoGeometry_(dracoGeometry),
      wkid_(wkid),
      nodesPerPage_(nodesPerPage) {
  EditWorkQueue::Instance();
  deleteIds = BString(u"");
  modifyIds = BString(u"");
  // Member lookups need an object, and this empty one stays in place when the layer document is
  // null, gives no text or does not parse to an object.
  layerDocument_.SetObject();
  if (layerDocument != nullptr) {
    BString text;
    if (SUCCEEDED(layerDocument->ToString(&text))) {
      const std::string utf8 = nimbrel::win::Utf16ToUtf8(text.View());
      rapidjson::Document parsed;
      parsed.Parse(utf8.c_str(), utf8.size());
      if (!parsed.HasParseError() && parsed.IsObject()) layerDocument_.Swap(parsed);
    }
  }
  withNormals_ = CompressedNormals(layerDocument_);
  // Each editor draws its own id, the workers' editors included, and TouchIndexNode stamps it into
  // the nodes that editor rewrites.
  GUID guid{};
  CoCreateGuid(&guid);
  char16_t text[40] = {};
  // The text is 38 characters with its braces, plus the terminator, so 40 is enough. The braces
  // are cut off below.
  StringFromGUID2(guid, text, 40);
  std::u16string braced(text);
  const size_t p1 = braced.find(u'{'), p2 = braced.find(u'}');
  sessionId_ = p1 != std::u16string::npos && p2 != std::u16string::npos && p2 > p1 ? braced.substr(p1 + 1, p2 - p1 - 1)
                                                                                    : braced;
  // The pages are read through whatever writer the editor has at the time.
  auto reader = [this](long page, std::string* out) { return StoreNodePageReader(ioWriter_)(page, out); };
  // Both objects keep a reader that holds this editor's address, so they are tied to the editor
  // staying where it was built. Until SetWriter has run, the reader finds no writer and every page
  // read fails.
  nodePages_ = std::make_unique<NodePageSet>(reader);
  resourceToNodeIndex_ = std::make_unique<ResourceToIndexMap>(reader);
}

i3sEditor::~i3sEditor() = default;

void i3sEditor::SetWriter(i3s::i3s2cache* writer) { attributeSourceWriter_ = ioWriter_ = writer; }

void i3sEditor::FlushContent() {
  if (ioWriter_) ioWriter_->FlushBuffer();
}

// Falls back to 4 when the settings key cannot be opened. When only the value is missing, 4 is
// also written back, so that it can be found and changed there. Large values are capped: 200 gives
// 64.
int i3sEditor::ReadWorkerCount() {
  HKEY key = nullptr;
  if (velmar::OpenSettingsKey(&key, true) != ERROR_SUCCESS) return 4;
  DWORD value = 4;
  if (!velmar::ReadRegistryDword(key, kEditorWorkerThreadsValue, &value)) {
    value = 4;
    velmar::WriteRegistryDword(key, kEditorWorkerThreadsValue, value);
  }
  RegCloseKey(key);
  return static_cast<int>(std::min<DWORD>(value, kMaxEditorWorkers));
}

// The flags stay in the writer's parameters until the next call, so a read or write without its
// own Select would go to whatever kind was used last. All three are set each time to leave nothing
// over from the previous resource. Without a writer or parameters this does nothing.
void i3sEditor::Select(uint16_t kind, uint8_t attributeResource) {
  MLT::MLT_DataReadWriterParams* p = nullptr;
  if (ioWriter_ && ioWriter_->GetParams(&p) && p) {
    p->resourceFlags = kind;
    p->nodePathFlag = attributeResource;
    p->rawPathFlag = 0;
  }
}

// The text is assigned only after every step has succeeded, so a failed read leaves the caller's
// string as it was.
bool ReadStoreJson(MLT::MLT_DataReadWriter* writer, const std::u16string& path, std::string* utf8) {
  if (!writer) return false;
  Ref<IJSONObject> json;
  PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID, json.put_void());
  if (!json || FAILED(writer->GetJSONFromFile(String(path), json.get()))) return false;
  BString text;
  if (FAILED(json->ToString(&text))) return false;
  *utf8 = nimbrel::win::Utf16ToUtf8(text.View());
  return true;
}

// The returned reader keeps the bare writer pointer and must not be called after that writer is
// gone.
NodePageReader StoreNodePageReader(MLT::MLT_DataReadWriter* writer) {
  return [writer](long page, std::string* text) {
    return ReadStoreJson(writer, u"nodepage\\" + NumberText(page) + u".json.gz", text);
  };
}

bool i3sEditor::ReadJson(const std::u16string& path, rapidjson::Document* doc) {
  std::string utf8;
  if (!ReadStoreJson(ioWriter_, path, &utf8)) return false;
  doc->Parse(utf8.c_str(), utf8.size());
  return !doc->HasParseError() && doc->IsObject();
}

bool i3sEditor::WriteNode(const std::u16string& nodeId, const uint8_t* data, size_t size, int* compressedCount) {
  uint64_t written = 0;
  return ioWriter_ && SUCCEEDED(ioWriter_->WriteNodeResource(nodeId.c_str(), data, size, compressedCount, &written, false));
}

void i3sEditor::Log(const char16_t* source, const std::u16string& text) {
  if (ioWriter_) ioWriter_->LogMessage(source, text.c_str(), 2);
}

bool i3sEditor::EditFeatures(IGPMessages* messages, long totalNodes, BString layerName) {
  // A list that does not read as ids is refused before any node is touched:
  // a token read as 0 would cut the feature with id 0.
  if (!ParseIdList(std::u16string(deleteIds.View()), &deleteList_) ||
      !ParseIdList(std::u16string(modifyIds.View()), &modifyList_))
    return false;
  // When nothing is deleted and there are as many modified ids as rows in the attribute cache,
  // every row counts as modified. ApplyFeatures then goes through each node's own id list and
  // never reads the geometry: 500 ids against 500 rows take this path, 499 do not.
  allFeaturesModified_ = false;
  if (!modifyList_.empty() && deleteList_.empty() && attributeSourceWriter_ &&
      attributeSourceWriter_->GetAttributeCache() &&
      modifyList_.size() == attributeSourceWriter_->GetAttributeCache()->GetRowCount())
    allFeaturesModified_ = true;

  const int count = ReadWorkerCount();
  EditProgressCounter.store(0);
  auto say = [&](const std::u16string& text) {
    if (messages) messages->AddMessage(BString(text.c_str()));
  };
  const std::u16string name(layerName.View());
  say(u"INFO:::Layer name: " + name + u", Partial Updating " + kWhat + u" - nNodes " + NumberText(totalNodes) +
      u" total cached.");

  struct Slot {
    EditThreadData data;
    std::unique_ptr<i3sEditor> editor;
    std::unique_ptr<MLT::MLT_DataReadWriterParams> params;
    std::thread thread;
    bool started = false;
  };
  // Sized once and never grown, because each thread keeps a reference to its slot and a pointer to
  // the data in it.
  std::vector<Slot> slots(static_cast<size_t>(std::max(count, 0)));
  std::mutex lock;
  std::condition_variable ended;
  int running = 0;
  bool allRan = true;
  MLT::MLT_DataReadWriterParams* mainParams = nullptr;
  if (ioWriter_) ioWriter_->GetParams(&mainParams);
  for (int i = 0; i < count; ++i) {
    Slot& s = slots[static_cast<size_t>(i)];
    s.data.threadIndex = i;
    s.data.threadCount = count;
    MLT::MLT_DataReadWriter* clone = nullptr;
    // A worker that cannot be set up is left out. The thread count stays the same, so no other
    // worker takes over its nodes, and the whole update reports false.
    if (!ioWriter_ || FAILED(ioWriter_->Clone(&clone)) || clone == nullptr) {
      allRan = false;
      continue;
    }
    // Holds the clone until the cast has shown it to be an i3s2cache; on the early exit it is
    // deleted here, otherwise it passes to the worker editor's ownedWriter_.
    std::unique_ptr<MLT::MLT_DataReadWriter> owned(clone);
    auto* cloned = dynamic_cast<i3s::i3s2cache*>(clone);
    if (cloned == nullptr) {
      allRan = false;
      continue;
    }
    owned.release();
    // Every clone needs parameters of its own, since Select changes the flags in them before each
    // access and shared ones would let one worker redirect another's write.
    s.params = mainParams ? std::make_unique<MLT::MLT_DataReadWriterParams>(
                                mainParams->storeProperties, mainParams->source, mainParams->fieldNames,
                                mainParams->attributeKeys)
                          : std::make_unique<MLT::MLT_DataReadWriterParams>();
    if (mainParams) MLT::MLT_DataReadWriterParams::CopyText(s.params->layerName, mainParams->layerName);
    s.params->rawPathFlag = 0;
    s.params->partialUpdate = 1;
    cloned->SetParams(s.params.get());
    s.editor = std::make_unique<i3sEditor>(vertexAttributeSizes_[0], vertexAttributeSizes_[1],
                                           vertexAttributeSizes_[2], vertexAttributeSizes_[3],
                                           vertexAttributeSizes_[4], layerDocumentObject_, dracoGeometry_, wkid_,
                                           nodesPerPage_);
    s.editor->ownedWriter_.reset(cloned);
    s.editor->SetWriter(cloned);
    s.editor->deleteIds = deleteIds;
    s.editor->modifyIds = modifyIds;
    // Workers do not run EditFeatures themselves, so the parsed lists and the flag have to be
    // handed over along with the texts.
    s.editor->deleteList_ = deleteList_;
    s.editor->modifyList_ = modifyList_;
    s.editor->allFeaturesModified_ = allFeaturesModified_;
    s.data.editor = s.editor.get();
    s.data.params = s.params.get();
    {
      // Counted before the thread starts; otherwise a quick worker could lower the count before it
      // was raised.
      std::lock_guard<std::mutex> hold(lock);
      ++running;
    }
    try {
      s.thread = std::thread([&s, &lock, &ended, &running] {
        TraverseToLeavesAsync(&s.data);
        std::lock_guard<std::mutex> hold(lock);
        --running;
        ended.notify_all();
      });
      s.started = true;
    } catch (const std::system_error&) {
      // No thread exists to lower the count in this case, so it is taken back here; the wait below
      // would never end otherwise.
      std::lock_guard<std::mutex> hold(lock);
      --running;
      allRan = false;
    }
  }

  // Progress while the workers run; no percentage without a node total.
  int lastPercent = 0;
  {
    std::unique_lock<std::mutex> hold(lock);
    // Wakes when the last worker ends, or every 100 ms to look at the progress. The count is read
    // under the lock the workers hold to lower it, so the final change is not missed.
    while (running > 0) {
      ended.wait_for(hold, std::chrono::milliseconds(100), [&] { return running == 0; });
      if (messages && totalNodes > 0) {
        // With 50 of 200 nodes counted this gives 25. The fraction is cut off, and a message goes
        // out only when the whole number differs from the last one.
        const int percent =
            static_cast<int>(static_cast<double>(EditProgressCounter.load()) / static_cast<double>(totalNodes) * 100.0);
        if (percent != lastPercent) {
          lastPercent = percent;
          // Released during the message so that a slow receiver does not hold up workers that want
          // to report their end.
          hold.unlock();
          say(u"INFO:::Layer name: " + name + u", Partial Updating " + kWhat + u" - Completed " + NumberText(percent) +
              u" percent.");
          hold.lock();
        }
      }
    }
  }
  // Joining comes before writeFailed_ is read: the flag is a plain bool that a worker sets without
  // a lock.
  for (Slot& s : slots)
    if (s.started) s.thread.join();
  for (const Slot& s : slots)
    if (s.editor && s.editor->writeFailed_) allRan = false;

  // All workers have ended, so the queue gets no more entries from them. The counts go into this
  // editor's own page set, which no worker touches, and are then written through the main writer.
  EditNodePagesImpl();
  CommitNodePages();
  slots.clear();
  return allRan;
}

void i3sEditor::TraverseToLeavesAsync(EditThreadData* data) {
  if (data == nullptr || data->editor == nullptr) return;
  data->editor->TraverseToLeaves(data, u"root", 0);
  // The clone may still hold buffered output, so it is flushed before the worker reports its end
  // and the calling thread goes on to the node pages.
  data->editor->FlushContent();
}

// Visits the whole tree below a node but edits only the children this worker owns. The root is
// read for its children and never passed to ApplyFeatures. An unreadable node or a malformed child
// entry is logged and left out, and the walk goes on with the rest.
unsigned long i3sEditor::TraverseToLeaves(EditThreadData* data, const std::u16string& nodeId, int depth) {
  if (nodeId == u"root" && ioWriter_) ioWriter_->EnableCurrentRev(VARIANT_FALSE);
  // The set stops a node that is reachable twice from being edited twice, and ends a cycle at its
  // first repeat; the depth limit bounds the recursion for ids that keep differing.
  if (depth > kMaxDepth || !visited_.insert(nodeId).second) {
    Log(kTraverseSource, u"Partial update: node=" + nodeId + u" is met again on the walk; not followed");
    return 1;
  }
  rapidjson::Document node;
  bool read = false;
  // Another worker may be rewriting this same document through TouchIndexNode, so a failed read is
  // tried up to ten times, without a pause in between.
  for (int attempt = 0; attempt < 10 && !read; ++attempt) read = ReadJson(IndexPath(nodeId), &node);
  // Only worker 0 counts, since every worker walks the tree. Nodes it enters are counted here and
  // children it does not enter are counted in the loop, so a root with three leaves gives 1 + 3 =
  // 4.
  if (data->threadIndex == 0) EditProgressCounter.fetch_add(1);
  if (!read) {
    Log(kTraverseSource, u"Partial update: Failed to GetJSONFromFile for node=" + nodeId);
    return 1;
  }
  auto children = node.FindMember("children");
  if (children == node.MemberEnd() || !children->value.IsArray()) {
    Log(kTraverseSource, u"Partial update: Failed to Get children from node json for node=" + nodeId);
    return 1;
  }
  for (const rapidjson::Value& child : children->value.GetArray()) {
    if (!child.IsObject()) {
      Log(kTraverseSource, u"Partial update: Failed to Get Child Object from node json for node=" + nodeId);
      continue;
    }
    auto idMember = child.FindMember("id");
    if (idMember == child.MemberEnd() || !idMember->value.IsString() || idMember->value.GetStringLength() == 0) {
      Log(kTraverseSource, u"Partial update: Failed to Get Child ID from node json for node=" + nodeId);
      continue;
    }
    const std::u16string childId = nimbrel::win::Utf8ToUtf16(
        std::string_view(idMember->value.GetString(), idMember->value.GetStringLength()));
    // Ownership by the id's number; an id that is no number counts as 0.
    uint64_t number = 0;
    std::vector<uint64_t> parsed;
    if (ParseIdList(childId, &parsed) && parsed.size() == 1) number = parsed[0];
    bool recursed = false;
    bool skip = false;
    // With 4 workers, node 10 belongs to worker 2 because 10 % 4 is 2. Exactly one worker matches
    // each number, so no two workers write the same node.
    if (number % static_cast<uint64_t>(data->threadCount) == static_cast<uint64_t>(data->threadIndex))
      skip = !ApplyFeatures(childId);
    // Children owned by others are entered as well, since nodes further down may be this worker's:
    // worker 1 of 4 passes through node 8 to reach node 9.
    if (!skip && !IsLeaf(childId)) {
      TraverseToLeaves(data, childId, depth + 1);
      recursed = true;
    }
    if (!recursed && data->threadIndex == 0) EditProgressCounter.fetch_add(1);
  }
  return 1;
}

// An unreadable document is not taken for a leaf; the walk then enters the node, where the read is
// retried and a failure is logged. An empty children array is no leaf either, but entering it
// finds nothing to do.
bool i3sEditor::IsLeaf(const std::u16string& nodeId) {
  rapidjson::Document node;
  if (!ReadJson(IndexPath(nodeId), &node)) return false;
  auto children = node.FindMember("children");
  return children == node.MemberEnd() || children->value.IsNull();
}

// Edits one node in memory and writes back what changed. The result tells the walk whether to go
// on below the node: false comes from unreadable geometry or from a node where nothing matched.
bool i3sEditor::ApplyFeatures(const std::u16string& nodeId) {
  if (allFeaturesModified_) {
    GetAttributePayload(nodeId);
    PopulateAttributePayload(nodeId);
    return PutAttributePayload(nodeId);
  }
  std::vector<uint8_t> buffer;
  if (!GetGeometryPayload(nodeId, &buffer)) {
    Log(kApplySource, u"Partial update: Failed to GET geometry payload for node=" + nodeId);
    return false;
  }
  std::string why;
  if (!ReadPlainGeometryLayout(buffer.data(), buffer.size(), vertexAttributeSizes_, nullptr, &why)) {
    // Nothing of the node is written; its children are still visited.
    Log(kApplySource, u"Partial update: node=" + nodeId + u" not edited: " + nimbrel::win::Utf8ToUtf16(why));
    return true;
  }
  EditMesh mesh;
  mesh.withNormals = withNormals_;
  if (dracoGeometry_ && IsGeographic(wkid_)) mesh.scaleX = mesh.scaleY = 111319.49079327357;
  size_t size = buffer.size();
  int matches = 0;
  bool geometryChanged = false;
  bool loaded = false;
  // Modified values are refreshed in the first pass and deletions cut in the second. An id in both
  // lists is therefore updated and then removed, and the first pass works on indexes that no cut
  // has moved.
  for (int pass = 0; pass < 2; ++pass) {
    const bool deleting = pass == 1;
    for (uint64_t id : deleting ? deleteList_ : modifyList_) {
      std::vector<int> hits;
      if (!IsFeatureWithin(id, buffer.data(), size, vertexAttributeSizes_, &hits)) continue;
      // Attributes are read on the first match only, so a node without one costs just its geometry
      // read. The feature document is needed for deletions alone.
      if (!loaded) {
        loaded = true;
        GetAttributePayload(nodeId);
        if (!deleteList_.empty()) GetFeatureJO(nodeId);
      }
      ++matches;
      if (!deleting) {
        for (int x : hits) EditAttributes(nodeId, id, static_cast<uint32_t>(x));
        continue;
      }
      // Goes from the last hit to the first, as a cut moves everything behind it down by one. With
      // hits 2 and 5, cutting 2 first would turn 5 into 4 and the second cut would take the wrong
      // feature.
      for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
        const size_t cut = CutGeometry(buffer.data(), size, *it, &mesh);
        // Zero means no cut was made; the attribute values are then kept as well, so that geometry
        // and attributes still count the same features.
        if (cut == 0) continue;
        if (cut != size) geometryChanged = true;
        size = cut;
        CutFromAttributes(nodeId, static_cast<uint32_t>(*it));
      }
      if (featureDocument_ && !CutFromFeatures(featureDocument_.get(), id))
        Log(kApplySource, u"Partial update: the feature document of node=" + nodeId + u" could not be edited");
    }
  }
  if (matches > 0 && size > 0) {
    if (geometryChanged) {
      PutGeometryPayloads(nodeId, buffer.data(), size, &mesh);
      PutFeatureJO(nodeId);
    }
    PutAttributePayload(nodeId);
  }
  // These members are reused for the next node, and anything left in them would be taken for that
  // node's data.
  attributes_.clear();
  featureDocument_.reset();
  return matches > 0;
}

// The block handed back by the writer is copied and then released with std::free, which also
// accepts null. An attachment that reads well but is empty counts as a failure.
bool i3sEditor::GetGeometryPayload(const std::u16string& nodeId, std::vector<uint8_t>* buffer) {
  buffer->clear();
  if (!ioWriter_) return false;
  Select(kKindGeometry, 0);
  uint8_t* block = nullptr;
  uint64_t size = 0;
  const bool ok = ioWriter_->ReadNodeAttachment(nodeId.c_str(), &block, &size);
  if (ok && block != nullptr) buffer->assign(block, block + size);
  std::free(block);
  return ok && !buffer->empty();
}

// Writes the plain geometry first, then the new version in the index document, then the compressed
// copy if the layer has one. Failing at either of the first two steps ends the method before the
// compressed copy is touched or any counts are queued.
bool i3sEditor::PutGeometryPayloads(const std::u16string& nodeId, const uint8_t* buffer, size_t size, EditMesh* mesh) {
  Select(kKindGeometry, 0);
  if (!WriteNode(nodeId, buffer, size, nullptr)) return false;
  if (!TouchIndexNode(nodeId)) return false;
  if (!dracoGeometry_) return true;
  PrepDracoTriangles(mesh);
  // A negative index means the node has no page entry to update. The queue takes unsigned numbers,
  // so -1 would arrive as 4294967295; hence the checks before each push.
  const long index = resourceToNodeIndex_->GetNodeIndex(nodeId, nodesPerPage_);
  if (size == 8) {
    // Draco holds no empty mesh, so nothing compressed is rewritten; the old
    // compressed geometry would still carry the deleted features, so it goes.
    // The node is detached either way: its other resources are empty now.
    const bool removed = RemoveCompressedGeometry(nodeId);
    if (index >= 0) EditWorkQueue::Push(static_cast<uint32_t>(index), 0, 0);
    return removed;
  }
  char* block = nullptr;
  int length = 0;
  if (!i3slib::utl::draco_compress_mesh(mesh->View(), DracoAllocate, &block, &length, i3slib::Has_fids::Yes_64,
                                        true)) {
    Log(kPutGeometrySource, u"Partial Update draco_compress_mesh FAILURE nodeId(" + nodeId + u")");
    return false;
  }
  // Needed again because TouchIndexNode has since switched the parameters to the index document.
  Select(kKindGeometry, 0);
  int compressedCount = mesh->vertexCount;
  const bool ok = WriteNode(nodeId, reinterpret_cast<const uint8_t*>(block), static_cast<size_t>(length), &compressedCount);
  std::free(block);
  if (index >= 0)
    EditWorkQueue::Push(static_cast<uint32_t>(index), static_cast<uint32_t>(mesh->featureCount),
                        static_cast<uint32_t>(mesh->vertexCount));
  return ok;
}

bool i3sEditor::RemoveCompressedGeometry(const std::u16string& nodeId) {
  const std::u16string path = u"nodes\\" + nodeId + u"\\geometries\\1";
  if (ioWriter_ && SUCCEEDED(ioWriter_->RemoveResource(path.c_str()))) return true;
  Log(kPutGeometrySource, u"Partial Update: the compressed geometry of nodeId(" + nodeId +
                              u") could not be removed and still holds deleted features");
  // PutGeometryPayloads' result is not looked at by ApplyFeatures; this flag is what carries the
  // failure to EditFeatures, which then returns false.
  writeFailed_ = true;
  return false;
}

// Replaces the node's version with the session id. A document that cannot be read counts as
// success, so the geometry update still goes on; one without a version string is written back with
// its content unchanged.
bool i3sEditor::TouchIndexNode(const std::u16string& nodeId) {
  rapidjson::Document node;
  if (!ReadJson(IndexPath(nodeId), &node)) return true;
  auto version = node.FindMember("version");
  if (version != node.MemberEnd() && version->value.IsString()) {
    const std::string id = nimbrel::win::Utf16ToUtf8(sessionId_);
    // The allocator makes the document copy the characters, as id ends with this block and the
    // document is serialised after it.
    version->value.SetString(id.c_str(), static_cast<rapidjson::SizeType>(id.size()), node.GetAllocator());
  }
  const std::string text = Serialise(node);
  Select(kKindNodeIndex, 0);
  return WriteNode(nodeId, reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr);
}

// Fills attributes_ so that its positions match those of attributeStorageInfo and of the fields in
// the attribute cache. An entry that is skipped or unreadable keeps its place with loaded false;
// leaving it out would pair later buffers with the wrong fields.
bool i3sEditor::GetAttributePayload(const std::u16string& nodeId) {
  attributes_.clear();
  auto info = layerDocument_.FindMember("attributeStorageInfo");
  if (info == layerDocument_.MemberEnd() || !info->value.IsArray()) return true;
  i3s::AttributeCache* cache = attributeSourceWriter_ ? attributeSourceWriter_->GetAttributeCache() : nullptr;
  const uint8_t* skip = cache ? cache->GetSkipFlags() : nullptr;
  const int32_t fields = cache ? cache->GetFieldCount() : 0;
  attributes_.resize(info->value.Size());
  for (rapidjson::SizeType i = 0; i < info->value.Size(); ++i) {
    Attribute& a = attributes_[i];
    // Entry 0 is loaded even when it is flagged, since PopulateAttributePayload takes the feature
    // ids from it. The flags are looked up only within the cache's field count.
    if (i > 0 && skip != nullptr && static_cast<int32_t>(i) < fields && skip[i]) continue;
    const rapidjson::Value& entry = info->value[i];
    std::string type;
    AttributeValueType(entry, &type);
    if (type.empty() || !entry.IsObject()) continue;
    auto key = entry.FindMember("key");
    if (key == entry.MemberEnd() || !key->value.IsString()) continue;
    a.key = nimbrel::win::Utf8ToUtf16(std::string_view(key->value.GetString(), key->value.GetStringLength()));
    // A key that could reach another resource is left out.
    if (a.key.empty() || !i3s::IsSafeKey(a.key.c_str())) continue;
    uint8_t* block = nullptr;
    uint64_t size = 0;
    const std::u16string path = u"nodes\\" + nodeId + u"\\attributes\\" + a.key + u"\\0";
    if (ioWriter_ && ioWriter_->ReadResource(path.c_str(), &block, &size) && block != nullptr && size > 0) {
      a.buffer.assign(block, block + size);
      a.valueType = type;
      a.loaded = true;
    }
    std::free(block);
  }
  return true;
}

// Used when every feature is modified: it takes the ids from entry 0 and refreshes the values at
// the same position in the other buffers. The first four bytes hold the count, so a count of 3
// gives positions 0 to 2. A shorter buffer counts as empty, and the first value that cannot be
// located ends the loop.
void i3sEditor::PopulateAttributePayload(const std::u16string& nodeId) {
  if (attributes_.empty() || !attributes_[0].loaded) return;
  const Attribute& ids = attributes_[0];
  const uint32_t n = [&] {
    uint32_t v = 0;
    if (ids.buffer.size() >= 4) std::memcpy(&v, ids.buffer.data(), 4);
    return v;
  }();
  for (uint32_t k = 0; k < n; ++k) {
    size_t offset = 0, length = 0;
    if (!LocateAttributeValue(ids.buffer.data(), ids.buffer.size(), ids.valueType, k, &offset, &length)) break;
    uint64_t id = 0;
    // The id starts at zero, so a shorter value fills its low bytes on a little-endian machine:
    // the four bytes 7, 0, 0, 0 give 7. No more than eight bytes are copied.
    std::memcpy(&id, ids.buffer.data() + offset, std::min<size_t>(length, 8));
    EditAttributes(nodeId, id, k);
  }
}

// Copies one feature's current values from the attribute cache into position x of the loaded
// buffers. It starts at 1, so the ids in entry 0 are never overwritten. Nothing reaches the store
// here; changed buffers are only marked for PutAttributePayload.
bool i3sEditor::EditAttributes(const std::u16string& nodeId, uint64_t featureId, uint32_t x) {
  i3s::AttributeCache* cache = attributeSourceWriter_ ? attributeSourceWriter_->GetAttributeCache() : nullptr;
  if (cache == nullptr) return true;
  const uint32_t* types = cache->GetFieldTypes();
  const uint32_t* widths = cache->GetFieldWidths();
  const int32_t fields = cache->GetFieldCount();
  for (size_t i = 1; i < attributes_.size(); ++i) {
    Attribute& a = attributes_[i];
    if (!a.loaded || a.buffer.empty() || static_cast<int32_t>(i) >= fields || types == nullptr) continue;
    uint8_t* value = nullptr;
    cache->ReadField(static_cast<int32_t>(i), static_cast<int64_t>(featureId), &value);
    const uint32_t code = types[i];
    AttributeEdit result = AttributeEdit::kUnchanged;
    if (IsStringValueType(a.valueType)) {
      if (!i3s::IsTextFieldType(code)) continue;
      std::u16string text;
      // A missing text value leaves the string empty and is written as such, whereas a missing
      // number, further down, leaves the old value in place.
      if (value != nullptr) {
        // The cache's text is zero-terminated UTF-16, not necessarily aligned.
        for (const uint8_t* p = value;; p += 2) {
          char16_t c;
          std::memcpy(&c, p, 2);
          if (c == 0) break;
          text.push_back(c);
        }
      }
      const std::string utf8 = nimbrel::win::Utf16ToUtf8(text);
      result = EditAttributeValue(&a.buffer, a.valueType, x, reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
    } else {
      if (value == nullptr) continue;
      // The size comes from the cache's field type and width, not from the buffer's value type, so
      // EditAttributeValue is told how many source bytes there are. Types without a fixed size are
      // passed over.
      const size_t have = i3s::FixedFieldSize(code, widths ? widths[i] : 4);
      if (have == 0) continue;
      result = EditAttributeValue(&a.buffer, a.valueType, x, value, have);
    }
    if (result == AttributeEdit::kChanged) a.modified = true;
    if (result == AttributeEdit::kRefused)
      Log(kApplySource, u"Partial update: attribute " + a.key + u" of node=" + nodeId + u" not edited");
  }
  return true;
}

// Removes position x from every loaded buffer, the ids in entry 0 included, so that the same
// position still means the same feature in all of them.
bool i3sEditor::CutFromAttributes(const std::u16string& nodeId, uint32_t x) {
  for (Attribute& a : attributes_) {
    if (!a.loaded || a.buffer.empty()) continue;
    if (CutAttributeValue(&a.buffer, a.valueType, x)) {
      a.modified = true;
    } else {
      // A buffer that does not add up is left out of the whole edit.
      a.loaded = false;
      a.modified = false;
      Log(kApplySource, u"Partial update: attribute " + a.key + u" of node=" + nodeId + u" not edited");
    }
  }
  return true;
}

// Writes only buffers that were loaded and changed, and returns true when at least one was stored.
// The buffers are gone afterwards, so another edit needs GetAttributePayload first.
bool i3sEditor::PutAttributePayload(const std::u16string& nodeId) {
  bool any = false;
  for (Attribute& a : attributes_) {
    if (!a.loaded || !a.modified || a.buffer.empty()) continue;
    Select(kKindFeatures, 1);
    if (WriteNode(nodeId + u"\\attributes\\" + a.key + u"\\0", a.buffer.data(), a.buffer.size(), nullptr)) any = true;
  }
  attributes_.clear();
  return any;
}

// A failed read also drops any document held before, so that CutFromFeatures cannot work on
// another node's features.
bool i3sEditor::GetFeatureJO(const std::u16string& nodeId) {
  auto doc = std::make_unique<rapidjson::Document>();
  if (!ReadJson(u"nodes\\" + nodeId + u"\\features\\0.json.gz", doc.get())) {
    featureDocument_.reset();
    return false;
  }
  featureDocument_ = std::move(doc);
  return true;
}

bool i3sEditor::PutFeatureJO(const std::u16string& nodeId) {
  if (!featureDocument_) return false;
  const std::string text = Serialise(*featureDocument_);
  Select(kKindFeatures, 0);
  WriteNode(nodeId, reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr);
  featureDocument_.reset();
  return true;
}

// Empties the queue into the page set in memory; nothing is stored until CommitNodePages. A node
// that lost all its features arrives with both counts at 0.
bool i3sEditor::EditNodePagesImpl() {
  uint32_t index = 0, features = 0, vertices = 0;
  while (EditWorkQueue::Pop(&index, &features, &vertices, false))
    nodePages_->EditNodePage(static_cast<long>(index), static_cast<long>(features), static_cast<long>(vertices),
                             nodesPerPage_);
  return true;
}

// The page set calls back with each page's number and JSON text, and learns from the returned bool
// whether the page was stored; without a writer that is false.
bool i3sEditor::CommitNodePages() {
  return nodePages_->CommitNodePages([this](long page, const std::string& json) {
    if (!ioWriter_) return false;
    const std::string path = "nodepages\\" + std::to_string(page) + ".json.gz";
    const std::u16string wide = nimbrel::win::Utf8ToUtf16(json);
    BString text(wide.c_str());
    return ioWriter_->WriteNodePage(path, text);
  });
}

}  // namespace nimbrel::jobs
