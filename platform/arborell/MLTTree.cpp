// The handler's node store, node data and tree operations.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <deque>

#include "platform/arborell/MLTHandler.h"
#include "platform/arborell/LeafRecorder.h"
#include "platform/windows/Utf.h"

namespace MLT {
namespace {

// The root has id 0 and therefore never counts as live. Callers that want to keep it have to treat
// it separately.
bool IsLive(const SphereNode* n) { return n != nullptr && n->NodeId() > 0 && n->radius > 0.0f; }

// Maps a link through an id map: negative markers stay, ids of dropped or
// unknown nodes become -1.
int64_t MapLink(int64_t link, const std::vector<int64_t>& map) {
  // With the map {0, -1, 1}, link 2 becomes 1, link 1 becomes -1 and the marker -3 stays -3.
  if (link < 0) return link;
  if (link >= static_cast<int64_t>(map.size())) return -1;
  return map[link];
}

}  // namespace

void MLT_Handler::ClearNodes() {
  // Takes the store's lock itself, so a caller must not already hold it. The store is left with
  // the root at index 0, which the tree walks start from.
  std::lock_guard<std::mutex> hold(nodeLock_);
  nodes_.clear();
  auto root = std::make_unique<SphereNode>();
  root->NodeId() = 0;
  root->SetLevel(-1);
  nodes_.push_back(std::move(root));
  // clustered_ runs parallel to nodes_, one entry per slot, and has to be resized whenever nodes_
  // is.
  clustered_.assign(1, 0);
  data_.Clear();
}

void MLT_Handler::Clear(bool hostTest) {
  JoinCook();
  RetireCookedScenes();
  ClearNodes();
  StringHashMap::RemoveAll(&materials_.map);
  materials_.records.clear();
  std::fill(std::begin(thresholds_), std::end(thresholds_), 0.0);
  {
    std::lock_guard<std::mutex> hold(lapLock_);
    laps_.clear();
  }
  // A host test keeps its scene documents. Otherwise each json reference is released before the
  // list that holds it is emptied.
  if (!hostTest) {
    for (SceneDocument& d : documents_) {
      if (d.json != nullptr) d.json->Release();
    }
    documents_.clear();
  }
}

HRESULT MLT_Handler::AttachLODNode(SphereNode* node) {
  if (node == nullptr) return E_INVALIDARG;
  const int64_t id = node->NodeId();
  if (id < 0 || id > (int64_t{1} << 31)) return E_INVALIDARG;
  std::unique_ptr<SphereNode> copy;
  // The store keeps its own copy and not the caller's object. The dynamic type decides which class
  // is built, as a plain SphereNode would lose the name and the object.
  if (auto* named = dynamic_cast<SphereNodeNamed*>(node)) {
    auto n = std::make_unique<SphereNodeNamed>();
    n->name = named->name;
    n->object = named->object;
    // The copy holds a reference of its own, independent of the one in the caller's node.
    if (n->object != nullptr) n->object->AddRef();
    n->word16 = named->word16;
    n->word64b = named->word64b;
    copy = std::move(n);
  } else {
    copy = std::make_unique<SphereNode>();
  }
  copy->CopyValues(*node);
  // The copy has to take the attached object before the caller's node gives it up on the next
  // line.
  copy->attached = node->attached;
  node->ReleaseAttachedObject();
  {
    std::lock_guard<std::mutex> hold(nodeLock_);
    // Growing can leave empty slots: attaching id 5 to a store of two nodes makes six slots, with
    // 2 to 4 null. This is why the loops over nodes_ test for null.
    if (static_cast<int64_t>(nodes_.size()) <= id) {
      nodes_.resize(static_cast<size_t>(id) + 1);
      clustered_.resize(nodes_.size(), 0);
    }
    // An earlier node with this id is destroyed here, and pointers to it obtained from GetLODNode
    // end with it.
    nodes_[static_cast<size_t>(id)] = std::move(copy);
  }
  // While recording, a leaf attached for a feature takes what it draws next.
  if (IsRecording() && recorder_ != nullptr) recorder_->NodeAttached(id);
  return S_OK;
}

SphereNode* MLT_Handler::GetLODNode(int64_t id) {
  // The lock covers the lookup only. The pointer lasts until the node is replaced, cleared or
  // dropped by a renumbering; an empty slot gives null just like an id out of range.
  std::lock_guard<std::mutex> hold(nodeLock_);
  if (id < 0 || id >= static_cast<int64_t>(nodes_.size())) return nullptr;
  return nodes_[static_cast<size_t>(id)].get();
}

const SphereNode* MLT_Handler::GetLODNode(int64_t id) const { return const_cast<MLT_Handler*>(this)->GetLODNode(id); }

int64_t MLT_Handler::SkipNodes(int what) {
  std::lock_guard<std::mutex> hold(nodeLock_);
  // Only 1 appends a node; other values just report the count. With five slots the new node gets
  // id 5 and the call returns 6.
  if (what == 1) {
    auto n = std::make_unique<SphereNode>();
    n->NodeId() = static_cast<int64_t>(nodes_.size());
    nodes_.push_back(std::move(n));
    clustered_.resize(nodes_.size(), 0);
  }
  return static_cast<int64_t>(nodes_.size());
}

void MLT_Handler::ReorderNodes() {
  // The parent ids decide here: the child lists are rebuilt from them, with siblings in ascending
  // id order. Nodes that are not live, or whose parent is missing or not live, end up in no list.
  std::lock_guard<std::mutex> hold(nodeLock_);
  const int64_t count = static_cast<int64_t>(nodes_.size());
  std::vector<std::vector<int64_t>> children(nodes_.size());
  for (int64_t i = 1; i < count; ++i) {
    SphereNode* n = nodes_[static_cast<size_t>(i)].get();
    if (!IsLive(n)) continue;
    const int64_t parent = n->ParentId();
    if (parent >= 0 && parent < count && nodes_[static_cast<size_t>(parent)] != nullptr &&
        (parent == 0 || IsLive(nodes_[static_cast<size_t>(parent)].get()))) {
      children[static_cast<size_t>(parent)].push_back(i);
    }
  }
  for (int64_t p = 0; p < count; ++p) {
    SphereNode* n = nodes_[static_cast<size_t>(p)].get();
    if (n == nullptr || (p != 0 && !IsLive(n))) continue;
    // The end marker of the chain is the old last sibling's (for instance
    // -3 under the root), else -1.
    int64_t endMarker = -1;
    // Reads the old chain before its links are rewritten below. The guard ends the walk after
    // count steps should the links form a ring.
    for (int64_t c = n->FirstChildId(), guard = 0; c >= 0 && c < count && guard < count; ++guard) {
      const SphereNode* child = nodes_[static_cast<size_t>(c)].get();
      if (child == nullptr) break;
      if (child->NextSiblingId() < 0) {
        endMarker = child->NextSiblingId();
        break;
      }
      c = child->NextSiblingId();
    }
    const auto& list = children[static_cast<size_t>(p)];
    if (list.empty()) {
      // A negative first child is left as it is, since it may be a marker other than -1.
      if (n->FirstChildId() >= 0) n->FirstChildId() = -1;
      n->childCount = 0;
      continue;
    }
    n->FirstChildId() = list.front();
    for (size_t k = 0; k < list.size(); ++k) {
      // Children 2, 5 and 9 with the end marker -3 are linked 2 -> 5 -> 9 -> -3.
      nodes_[static_cast<size_t>(list[k])]->NextSiblingId() = k + 1 < list.size() ? list[k + 1] : endMarker;
    }
    n->childCount = static_cast<int32_t>(list.size());
  }
}

int64_t MLT_Handler::Renumber(const std::vector<int64_t>& map) {
  // map: old id -> new id (-1 drops); new ids are 0 .. count - 1.
  int64_t count = 0;
  // The caller holds the store's lock. Targets must be unique, as a second node moved to the same
  // new id would replace the first.
  for (int64_t to : map) count = std::max(count, to + 1);
  std::vector<std::unique_ptr<SphereNode>> fresh(static_cast<size_t>(count));
  std::vector<uint8_t> flags(static_cast<size_t>(count), 0);
  // Slots beyond the end of the map are not moved, so their nodes are destroyed with the old
  // vector.
  for (size_t i = 0; i < map.size() && i < nodes_.size(); ++i) {
    if (map[i] < 0) continue;
    fresh[static_cast<size_t>(map[i])] = std::move(nodes_[i]);
    if (i < clustered_.size()) flags[static_cast<size_t>(map[i])] = clustered_[i];
  }
  for (auto& n : fresh) {
    if (n == nullptr) continue;
    // Links can be mapped only with the old ids they still contain. A link to a dropped node
    // becomes -1 and may cut a sibling chain, so PermutateNodes and TrimLodTree call ReorderNodes
    // afterwards.
    if (n->NodeId() >= 0) n->NodeId() = MapLink(n->NodeId(), map);
    n->ParentId() = MapLink(n->ParentId(), map);
    n->FirstChildId() = MapLink(n->FirstChildId(), map);
    n->NextSiblingId() = MapLink(n->NextSiblingId(), map);
  }
  // The store must not be left without a root, even if the map is empty or drops node 0.
  if (fresh.empty() || fresh[0] == nullptr) {
    auto root = std::make_unique<SphereNode>();
    root->NodeId() = 0;
    root->SetLevel(-1);
    if (fresh.empty()) fresh.resize(1);
    if (flags.empty()) flags.resize(1, 0);
    fresh[0] = std::move(root);
  }
  nodes_ = std::move(fresh);
  clustered_ = std::move(flags);
  // The stored data is keyed by node id, so it has to follow the same map or it would belong to
  // other nodes.
  data_.Renumber(map);
  return static_cast<int64_t>(nodes_.size());
}

int64_t MLT_Handler::PermutateNodes(const std::vector<int64_t>& list, bool keep) {
  int64_t result = 0;
  {
    std::lock_guard<std::mutex> hold(nodeLock_);
    const int64_t count = static_cast<int64_t>(nodes_.size());
    // For five live nodes (root included) and the list {3, 1}, the map is {0, 2, -1, 1, -1} and
    // the result 3. With keep, nodes 2 and 4 follow as 3 and 4 and the result is 5.
    std::vector<int64_t> map(nodes_.size(), -1);
    int64_t next = 0;
    // The root stays first whatever the list says.
    map[0] = next++;
    for (int64_t id : list) {
      // The root, ids out of range and repeated ids are skipped; the first mention of an id sets
      // its place.
      if (id <= 0 || id >= count || map[static_cast<size_t>(id)] >= 0) continue;
      if (nodes_[static_cast<size_t>(id)] == nullptr) continue;
      map[static_cast<size_t>(id)] = next++;
    }
    if (keep) {
      for (int64_t id = 1; id < count; ++id) {
        // Unlisted nodes are kept only if live, while a listed node merely has to exist.
        if (map[static_cast<size_t>(id)] < 0 && IsLive(nodes_[static_cast<size_t>(id)].get()))
          map[static_cast<size_t>(id)] = next++;
      }
    }
    result = Renumber(map);
  }
  // ReorderNodes locks nodeLock_ again, and a std::mutex must not be locked twice by one thread,
  // so the block above has to end first.
  ReorderNodes();
  return result;
}

std::vector<uint8_t> MLT_Handler::ReachableFromRoot() const {
  // Live nodes reached from the root through the child lists (the caller
  // holds the store's lock).
  const int64_t count = static_cast<int64_t>(nodes_.size());
  std::vector<uint8_t> reached(nodes_.size(), 0);
  std::deque<int64_t> queue{0};
  // Needs at least one slot. The root is marked by hand because IsLive rejects it.
  reached[0] = 1;
  while (!queue.empty()) {
    const SphereNode* n = nodes_[static_cast<size_t>(queue.front())].get();
    queue.pop_front();
    if (n == nullptr) continue;
    int64_t c = n->FirstChildId();
    for (int64_t guard = 0; c > 0 && c < count && guard < count; ++guard) {
      const SphereNode* child = nodes_[static_cast<size_t>(c)].get();
      // Meeting a node already reached means that the chain runs into itself or into another list,
      // so the walk of this chain stops.
      if (child == nullptr || reached[static_cast<size_t>(c)]) break;
      // A child that is not live is passed over together with its own children, but its later
      // siblings are still visited.
      if (IsLive(child)) {
        reached[static_cast<size_t>(c)] = 1;
        queue.push_back(c);
      }
      c = child->NextSiblingId();
    }
  }
  return reached;
}

bool MLT_Handler::HasInaccessibleNodes() const {
  std::lock_guard<std::mutex> hold(nodeLock_);
  const std::vector<uint8_t> reached = ReachableFromRoot();
  for (size_t i = 1; i < nodes_.size(); ++i) {
    if (IsLive(nodes_[i].get()) && !reached[i]) return true;
  }
  return false;
}

int64_t MLT_Handler::TrimLodTree() {
  int64_t result = 0;
  {
    std::lock_guard<std::mutex> hold(nodeLock_);
    const std::vector<uint8_t> reached = ReachableFromRoot();
    std::vector<int64_t> map(nodes_.size(), -1);
    int64_t next = 0;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      // Survivors keep their relative order: if 0, 1 and 3 are reached, node 3 becomes 2 and the
      // call returns 3.
      if (reached[i]) map[i] = next++;
    }
    result = Renumber(map);
  }
  ReorderNodes();
  return result;
}

void MLT_Handler::SetLevelThreshold(int level, double threshold) {
  // Levels outside 0 to 31 are ignored here and read back as 0.0.
  if (level >= 0 && level < 32) thresholds_[level] = threshold;
}

double MLT_Handler::GetLevelThreshold(int level) const { return level >= 0 && level < 32 ? thresholds_[level] : 0.0; }

void MLT_Handler::NormalizeLODNodes(int value) {
  if (value == 0) return;
  {
    std::lock_guard<std::mutex> hold(nodeLock_);
    // Starts at 1 so that the root keeps its level.
    for (size_t i = 1; i < nodes_.size(); ++i) {
      SphereNode* n = nodes_[i].get();
      if (n != nullptr && n->NodeId() > 0) n->SetLevel(n->Level() - value);
    }
  }
  // The shift goes through a second array because value may have either sign, and moving in place
  // could overwrite entries not yet read. With value 2 the threshold of level 5 goes to level 3,
  // those of levels 0 and 1 drop out, and levels 30 and 31 become 0.
  double moved[32] = {};
  for (int level = 0; level < 32; ++level) {
    const int to = level - value;
    if (to >= 0 && to < 32) moved[to] = thresholds_[level];
  }
  std::copy(std::begin(moved), std::end(moved), thresholds_);
}

void MLT_Handler::FinalizeNodeRegions(IUnknown*) {
  std::lock_guard<std::mutex> hold(nodeLock_);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    SphereNode* n = nodes_[i].get();
    if (n == nullptr) continue;
    const auto id = static_cast<int64_t>(i);
    // Bits 2 and 4 are worked out afresh from the stored data while the others stay, so repeated
    // calls are harmless. Flags of 7 on a node that has only regions data become 1 and then 5.
    uint8_t flags = n->contentFlags & ~uint8_t{6};
    if (data_.Size(id, kTextureData) > 0 || data_.Size(id, kTextureDataDDS) > 0) flags |= 2;
    if (data_.Size(id, kRegionsData) > 0) flags |= 4;
    n->contentFlags = flags;
  }
}

int32_t MLT_Handler::CaptureMaterial(const MLT_MaterialRecord& material, bool force) {
  String key;
  // Seventeen significant digits tell any two different doubles apart, so only equal values share
  // a key.
  key.Format(u"%.17g|%d|%u", material.value, material.setting, static_cast<unsigned>(material.flags));
  int32_t id = -1;
  // With force the lookup is skipped and a new record is added even if an equal one exists. The id
  // is the index into the records, which are only appended here.
  if (!force && StringHashMap::Find(&materials_.map, key.View(), &id)) return id;
  id = static_cast<int32_t>(materials_.records.size());
  materials_.records.push_back(material);
  StringHashMap::Insert(&materials_.map, key.View(), id);
  return id;
}

// ---- node data ----

HRESULT MLT_Handler::GetLODNodeSizes(int64_t id, LONG* mesh, LONG* texture, LONG* regions, LONG* regionIDs,
                                     SphereNode** node) {
  // Has to come before the sizes are read, so that they include whatever this call stores.
  FinishPendingLeaves();
  SphereNode* n = GetLODNode(id);
  if (mesh != nullptr) *mesh = n != nullptr ? static_cast<LONG>(data_.Size(id, kMeshData)) : 0;
  if (texture != nullptr) *texture = n != nullptr ? static_cast<LONG>(data_.Size(id, kTextureData)) : 0;
  if (regions != nullptr) *regions = n != nullptr ? static_cast<LONG>(data_.Size(id, kRegionsData)) : 0;
  if (regionIDs != nullptr) *regionIDs = n != nullptr ? static_cast<LONG>(data_.Size(id, kRegionIDsData)) : 0;
  if (node != nullptr) *node = n;
  return n != nullptr ? S_OK : E_INVALIDARG;
}

HRESULT MLT_Handler::GetNodePBRTextureSizes(int64_t id, LONG* normal, LONG* metallicRoughness, LONG* emissive) {
  FinishPendingLeaves();
  const bool ok = GetLODNode(id) != nullptr;
  if (normal != nullptr) *normal = ok ? static_cast<LONG>(data_.Size(id, kNormalTexture)) : 0;
  if (metallicRoughness != nullptr)
    *metallicRoughness = ok ? static_cast<LONG>(data_.Size(id, kMetallicRoughnessTexture)) : 0;
  if (emissive != nullptr) *emissive = ok ? static_cast<LONG>(data_.Size(id, kEmissiveTexture)) : 0;
  return ok ? S_OK : E_INVALIDARG;
}

HRESULT MLT_Handler::GetNodeData(int64_t id, int kind, LONG* size, const uint8_t** data) {
  if (size != nullptr) *size = 0;
  if (data != nullptr) *data = nullptr;
  FinishPendingLeaves();
  // A valid node and kind give S_OK whatever the store holds for them, so callers have to look at
  // the size. The outputs are already zeroed for the failure case.
  if (GetLODNode(id) == nullptr || kind < 0 || kind >= kNodeDataKinds) return E_INVALIDARG;
  uint32_t n = 0;
  const uint8_t* bytes = data_.Get(id, kind, &n);
  if (size != nullptr) *size = static_cast<LONG>(n);
  if (data != nullptr) *data = bytes;
  return S_OK;
}

HRESULT MLT_Handler::SetNodeData(int64_t id, int kind, LONG size, const uint8_t* data) {
  // A size of 0 may come with a null pointer; a positive size may not.
  if (GetLODNode(id) == nullptr || kind < 0 || kind >= kNodeDataKinds || size < 0 || (size > 0 && data == nullptr))
    return E_INVALIDARG;
  String folder = GetLocalTempPath();
  // The file path is set before each Set call, so the store has it whenever it takes new data.
  data_.SetFilePath(nimbrel::win::Utf16ToUtf8(folder.View()) + "nodes.dat");
  if (!data_.Set(id, kind, data, static_cast<uint32_t>(size))) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT MLT_Handler::FlushFiles() { return data_.Flush() ? S_OK : E_FAIL; }

// ---- oriented box ----

namespace {

// Eigenvectors of a symmetric 3 x 3 matrix (Jacobi rotations); columns of v.
void Eigen3(double a[3][3], double v[3][3]) {
  // v starts as the identity and collects the rotations, while a is overwritten and approaches a
  // diagonal matrix. The eigenvectors come out in no sorted order.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) v[i][j] = i == j ? 1.0 : 0.0;
  for (int sweep = 0; sweep < 50; ++sweep) {
    // Stops once the entries above the diagonal have practically vanished; the limit of 50 sweeps
    // ends the loop in any case.
    const double off = std::fabs(a[0][1]) + std::fabs(a[0][2]) + std::fabs(a[1][2]);
    if (off < 1e-30) break;
    for (int p = 0; p < 2; ++p) {
      for (int q = p + 1; q < 3; ++q) {
        // A pair that is already zero needs no rotation and would make the division below fail.
        if (std::fabs(a[p][q]) < 1e-300) continue;
        const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
        // Takes the smaller of the two possible tangents, which keeps the rotation within 45
        // degrees. Diagonal entries 2 and 2 with 1 beside them give theta 0, t 1 and c = s =
        // 0.7071, turning the diagonal into 1 and 3. A theta of 0 must count as positive, or
        // nothing would rotate.
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        // The columns are rotated first and then the rows; both passes are needed to keep the
        // matrix symmetric.
        for (int k = 0; k < 3; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (int k = 0; k < 3; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (int k = 0; k < 3; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
    }
  }
}

// The rotation of an orthonormal, right-handed frame (columns) as x, y, z, w.
void FrameToQuaternion(const double m[3][3], float out[4]) {
  // The branches pick a component that is not small, so the division by s stays stable. The
  // identity has trace 3, s 4 and w 1; a half turn about x has the diagonal 1, -1, -1, so s is 4,
  // x 1 and w 0.
  const double trace = m[0][0] + m[1][1] + m[2][2];
  double x, y, z, w;
  if (trace > 0) {
    const double s = std::sqrt(trace + 1.0) * 2;
    w = 0.25 * s;
    x = (m[2][1] - m[1][2]) / s;
    y = (m[0][2] - m[2][0]) / s;
    z = (m[1][0] - m[0][1]) / s;
  } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
    const double s = std::sqrt(1.0 + m[0][0] - m[1][1] - m[2][2]) * 2;
    w = (m[2][1] - m[1][2]) / s;
    x = 0.25 * s;
    y = (m[0][1] + m[1][0]) / s;
    z = (m[0][2] + m[2][0]) / s;
  } else if (m[1][1] > m[2][2]) {
    const double s = std::sqrt(1.0 + m[1][1] - m[0][0] - m[2][2]) * 2;
    w = (m[0][2] - m[2][0]) / s;
    x = (m[0][1] + m[1][0]) / s;
    y = 0.25 * s;
    z = (m[1][2] + m[2][1]) / s;
  } else {
    const double s = std::sqrt(1.0 + m[2][2] - m[0][0] - m[1][1]) * 2;
    w = (m[1][0] - m[0][1]) / s;
    x = (m[0][2] + m[2][0]) / s;
    y = (m[1][2] + m[2][1]) / s;
    z = 0.25 * s;
  }
  out[0] = static_cast<float>(x);
  out[1] = static_cast<float>(y);
  out[2] = static_cast<float>(z);
  out[3] = static_cast<float>(w);
}

}  // namespace

HRESULT MLT_Handler::CalculateOBB(int64_t id, const uint8_t* mesh, uint32_t size) {
  SphereNode* node = GetLODNode(id);
  if (node == nullptr || mesh == nullptr || size < 4) return E_INVALIDARG;
  int32_t vertexCount = 0;
  std::memcpy(&vertexCount, mesh, 4);
  // The mesh is a 32-bit vertex count followed by 32 bytes per vertex, so three vertices need 4 +
  // 96 = 100 bytes. The product is formed in 64 bits, and size - 4 cannot wrap after the test
  // above.
  if (vertexCount <= 0 || static_cast<uint64_t>(vertexCount) * 32 > size - 4) return E_INVALIDARG;
  // Positions of the vertices of every triangle that is not deleted (FLT_MAX
  // in u and v of its first vertex).
  std::vector<double> pts;
  pts.reserve(static_cast<size_t>(vertexCount) * 3);
  // Copies the eight floats because the mesh bytes need not be aligned for float. The position is
  // in the last three, v[5] to v[7].
  auto vertex = [&](int32_t i, float* out8) { std::memcpy(out8, mesh + 4 + static_cast<size_t>(i) * 32, 32); };
  for (int32_t t = 0; t < vertexCount; t += 3) {
    float v[8];
    vertex(t, v);
    if (v[0] == FLT_MAX && v[1] == FLT_MAX) continue;
    // The second condition matters when the vertex count is not a multiple of three.
    for (int k = 0; k < 3 && t + k < vertexCount; ++k) {
      vertex(t + k, v);
      pts.insert(pts.end(), {v[5], v[6], v[7]});
    }
  }
  const size_t n = pts.size() / 3;
  // With no triangle left the box is zeroed. S_FALSE still passes SUCCEEDED, so callers that care
  // must compare with it.
  if (n == 0) {
    std::fill(std::begin(node->box), std::end(node->box), 0.0f);
    return S_FALSE;
  }
  double mean[3] = {0, 0, 0};
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) mean[k] += pts[i * 3 + k];
  for (double& m : mean) m /= static_cast<double>(n);
  double cov[3][3] = {};
  for (size_t i = 0; i < n; ++i) {
    const double d[3] = {pts[i * 3] - mean[0], pts[i * 3 + 1] - mean[1], pts[i * 3 + 2] - mean[2]};
    // The sums are not divided by n, since scaling the matrix does not change its eigenvectors.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) cov[r][c] += d[r] * d[c];
  }
  double axes[3][3];
  Eigen3(cov, axes);
  // A right-handed frame.
  const double cross[3] = {axes[1][0] * axes[2][1] - axes[2][0] * axes[1][1],
                           axes[2][0] * axes[0][1] - axes[0][0] * axes[2][1],
                           axes[0][0] * axes[1][1] - axes[1][0] * axes[0][1]};
  // The eigenvectors may form a mirrored frame, which no quaternion can express. Reversing one
  // axis mends that and leaves the extents unchanged.
  if (cross[0] * axes[0][2] + cross[1] * axes[1][2] + cross[2] * axes[2][2] < 0)
    for (int r = 0; r < 3; ++r) axes[r][2] = -axes[r][2];
  double lo[3] = {DBL_MAX, DBL_MAX, DBL_MAX}, hi[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
  for (size_t i = 0; i < n; ++i) {
    for (int a = 0; a < 3; ++a) {
      const double proj = pts[i * 3] * axes[0][a] + pts[i * 3 + 1] * axes[1][a] + pts[i * 3 + 2] * axes[2][a];
      lo[a] = std::min(lo[a], proj);
      hi[a] = std::max(hi[a], proj);
    }
  }
  // Entries 0 to 2 are the half extents: projections from 2 to 6 give 2.
  for (int a = 0; a < 3; ++a) node->box[a] = static_cast<float>((hi[a] - lo[a]) * 0.5);
  for (int r = 0; r < 3; ++r) {
    double c = 0;
    // The middle of each range, 4 in that example, is a coordinate along a box axis; summing over
    // the axes turns it back into mesh coordinates. The centre fills entries 3 to 5 and the
    // rotation entries 6 to 9.
    for (int a = 0; a < 3; ++a) c += axes[r][a] * (lo[a] + hi[a]) * 0.5;
    node->box[3 + r] = static_cast<float>(c);
  }
  FrameToQuaternion(axes, node->box + 6);
  return S_OK;
}

}  // namespace MLT
