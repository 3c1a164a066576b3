/*
 * Builds a tree of drawing state (colours, line widths, textures) and the vertex arrays drawn
 * under it, then copies, frees, measures or bends it onto a globe. Nodes sit in one slot array and
 * refer to each other by slot index, with -1 for no link, so the array can be reallocated without
 * breaking links. The building methods share a cursor, current: each added node is linked relative
 * to it and becomes the new current. Geometry goes in through BeginPrimitive, then AddDrawRange,
 * then AddVertex, which refuses a vertex when no range is open. ConvertToGlobe and
 * UpdateFloatBounds then work on the finished vertex arrays.
 */
#include "render/cachetree/GCacheTree.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "platform/windows/Sync.h"
#include "render/cachetree/CacheTreeDisplay.h"
#include "textures/GCTexture.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegrees = kPi / 180.0;

// Atomic because Clear may read it while another thread sets it; Clear loads it once into a local,
// so the pointer it tests is the pointer it calls.
std::atomic<GCacheRequestFlusher> g_flusher{nullptr};

// A range test, so it depends on the numbering of the kinds: a kind numbered between these two
// counts as state, and the searches below will not cross it.
bool IsStateKind(uint16_t kind) { return kind >= kGCacheColor && kind <= kGCacheTexture; }

// Offsets of the normal and the position in a vertex, in floats; -1 none.
int NormalOffset(uint32_t format) {
  switch (format) {
    case kGCacheN3F_V3F: return 0;
    case kGCacheT2F_N3F_V3F: return 2;
    default: return -1;
  }
}
int PositionOffset(uint32_t format) {
  switch (format) {
    case kGCacheV3F: return 0;
    case kGCacheN3F_V3F: return 3;
    case kGCacheT2F_V3F: return 2;
    case kGCacheT2F_N3F_V3F: return 5;
    default: return -1;
  }
}

// The next vertex capacity once count vertices are held.
int64_t NextVertexCapacity(int64_t count) {
  // Small arrays grow by fixed steps, larger ones by about half, rounded down to a multiple of
  // 4096. For 12288 vertices: 12288 / 4096 = 3, 3 * 6144 / 4096 = 4 after truncation, giving
  // 16384; for 16384 the result is 24576. The result stays above count, which AddVertex needs
  // because it writes right after growing.
  if (count < 4096) return count + 1024;
  if (count < 12288) return count + 4096;
  return (count / 4096) * 6144 / 4096 * 4096;
}

// Hands a query id back through the display's hook. Ids of zero or below mean that there is
// nothing to return, and without a display or a hook the call does nothing.
void ReturnQuery(void* display, int32_t id) {
  if (id <= 0) return;
  const CacheTreeDisplayOps& ops = GetCacheTreeDisplayOps();
  if (display && ops.returnQuery) ops.returnQuery(display, uint32_t(id));
}

}  // namespace

void SetGCacheRequestFlusher(GCacheRequestFlusher flusher) { g_flusher = flusher; }

// ---------------------------------------------------------------- lifetime

GCacheTree::GCacheTree() = default;

// stop is raised before Clear because Clear blocks until scans reaches zero.
GCacheTree::~GCacheTree() {
  stop = 1;
  Clear(true);
}

uint32_t GCacheTree::AddRef() { return ++refCount_; }

// The last release deletes the object, so the caller must not touch the tree after a return of 0,
// and a counted tree must have been made with new.
uint32_t GCacheTree::Release() {
  const uint32_t count = --refCount_;
  if (count == 0) delete this;
  return count;
}

// ---------------------------------------------------------------- access

float GCacheTree::GetFloat(const float* array, int64_t index) {
  // Copying bytes avoids any alignment demand on the array. The 64-bit index matters too, since a
  // vertex number times the floats per vertex can exceed 32 bits.
  float value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(array) + index * 4, 4);
  return value;
}
void GCacheTree::SetFloat(float* array, int64_t index, float value) {
  std::memcpy(reinterpret_cast<uint8_t*>(array) + index * 4, &value, 4);
}
GCacheRange GCacheTree::GetRange(const GCacheRange* array, int64_t index) {
  // A range is handled as 12 packed bytes; a field added to GCacheRange would have to be matched
  // here, in SetRange and in the sizes Clone computes.
  GCacheRange range;
  std::memcpy(&range, reinterpret_cast<const uint8_t*>(array) + index * 12, 12);
  return range;
}
void GCacheTree::SetRange(GCacheRange* array, int64_t index, const GCacheRange& range) {
  std::memcpy(reinterpret_cast<uint8_t*>(array) + index * 12, &range, 12);
}

int GCacheTree::NodeCount() const {
  int n = 0;
  for (int i = 0; i < nodeCapacity_; ++i) n += nodes_[i] != nullptr;
  return n;
}

// Returns 0 for an unknown format, which callers take as a sign to skip the primitive or refuse
// the vertex.
int GCacheTree::FloatsPerVertex(uint32_t format) {
  switch (format) {
    case kGCacheV3F: return 3;
    case kGCacheN3F_V3F: return 6;
    case kGCacheT2F_V3F: return 5;
    case kGCacheT2F_N3F_V3F: return 8;
    default: return 0;
  }
}

// ---------------------------------------------------------------- bookkeeping

bool GCacheTree::GrowNodeArray() {
  // Adds 16 slots. On failure the old array and capacity stay as they were, because nodes_ is
  // replaced after realloc has succeeded.
  if (nodeCapacity_ > std::numeric_limits<int>::max() - 16) return false;
  const int capacity = nodeCapacity_ + 16;
  auto* grown = static_cast<GCacheNode**>(std::realloc(nodes_, sizeof(GCacheNode*) * size_t(capacity)));
  if (!grown) return false;
  // realloc leaves the added slots uninitialised, while AllocNode and the loops over the array
  // take a null slot as free.
  for (int i = nodeCapacity_; i < capacity; ++i) grown[i] = nullptr;
  nodes_ = grown;
  nodeCapacity_ = capacity;
  return true;
}

// Stores the node in the lowest free slot and resets its links. Slots are reused, so an index kept
// after its node was removed may later name a different node.
int GCacheTree::AllocNode(GCacheNode* node) {
  if (!node) return -1;
  node->firstChild = node->parent = node->nextSibling = node->prevSibling = -1;
  int index = -1;
  for (int i = 0; i < nodeCapacity_; ++i) {
    if (!nodes_[i]) {
      index = i;
      break;
    }
  }
  if (index < 0) {
    // The old capacity is the index of the first slot that growing adds, so it has to be read
    // before GrowNodeArray changes it.
    index = nodeCapacity_;
    if (!GrowNodeArray()) return -1;
  }
  nodes_[index] = node;
  return index;
}

// Appends the node as the last child of current, or of root when current names no node, and makes
// it current. Adding nodes one after another therefore nests them unless current is moved in
// between.
void GCacheTree::LinkNode(int index) {
  GCacheNode* node = Node(index);
  if (!node) return;
  int parentIndex = current >= 0 && Node(current) ? current : root;
  // There is no parent to hang from, as for the first node of an empty tree: the node becomes root
  // if there is none yet.
  if (parentIndex < 0 || parentIndex == index) {
    if (root < 0) root = index;
    current = index;
    return;
  }
  GCacheNode* parent = nodes_[parentIndex];
  node->parent = parentIndex;
  // A first child index whose slot is empty counts as no child and is overwritten.
  if (parent->firstChild < 0 || !Node(parent->firstChild)) {
    parent->firstChild = index;
  } else {
    int last = parent->firstChild;
    while (Node(nodes_[last]->nextSibling)) last = nodes_[last]->nextSibling;
    nodes_[last]->nextSibling = index;
    node->prevSibling = last;
  }
  current = index;
}

// Takes ownership of the node: if no slot can be had, the node is deleted here and the caller must
// drop its pointer. A parentIndex of -1 makes LinkNode fall back to root.
int GCacheTree::LinkUnder(int parentIndex, GCacheNode* node) {
  const int index = AllocNode(node);
  if (index < 0) {
    DeleteNode(node);
    return -1;
  }
  current = parentIndex;
  LinkNode(index);
  return index;
}

// Takes one node out and lets its children fill its place in order. With siblings A, X, B and X
// holding c and d, removing X leaves A, c, d, B: first is c, last is d, c points back to A and d
// on to B.
void GCacheTree::RemoveNode(int index) {
  GCacheNode* node = Node(index);
  if (!node) return;
  const int parent = node->parent, prev = node->prevSibling, next = node->nextSibling;
  GCacheNode* parentNode = Node(parent);
  int first = next, last = prev;  // what takes the node's place
  if (Node(node->firstChild)) {
    first = node->firstChild;
    last = first;
    for (int c = first; Node(c); c = nodes_[c]->nextSibling) {
      // The children move up one level, so each needs the removed node's parent; the loop also
      // finds the last child, which is joined to the next sibling.
      nodes_[c]->parent = parent;
      last = c;
    }
    nodes_[first]->prevSibling = prev;
    nodes_[last]->nextSibling = next;
    if (Node(next)) nodes_[next]->prevSibling = last;
  } else if (Node(next)) {
    nodes_[next]->prevSibling = prev;
  }
  if (Node(prev)) {
    nodes_[prev]->nextSibling = first;
  } else if (parentNode && parentNode->firstChild == index) {
    parentNode->firstChild = first;
  }
  // root is settled before current, because current falls back to root when the removed node had
  // no parent.
  if (root == index) root = Node(first) ? first : -1;
  if (current == index) current = parentNode ? parent : root;
  nodes_[index] = nullptr;
  DeleteNode(node);
}

// Frees a node according to its kind, which must match the type it was created as. It does not
// clear the slot or any links; callers do that. The constant false lets WalkFreeNodes return it as
// "carry on walking".
bool GCacheTree::DeleteNode(GCacheNode* node) {
  if (!node) return false;
  switch (node->kind) {
    case kGCachePrimitive: {
      auto* p = static_cast<GCachePrimitive*>(node);
      // Arrays that belong to someone else are left alone, and just the node goes.
      if (ownsArrays) {
        std::free(p->vertices);
        std::free(p->ranges);
      }
      delete p;
      break;
    }
    case kGCacheColor: delete static_cast<GCacheColor*>(node); break;
    case kGCachePointSize:
    case kGCacheLineWidth: delete static_cast<GCacheFloat*>(node); break;
    case kGCacheTexture: {
      auto* t = static_cast<GCacheTextureNode*>(node);
      ReturnQuery(lastDisplay, t->queryId);
      // A record goes with its node only if the node owns it and nobody still counts as using it.
      // Its resources are released first, through lastDisplay's memory when there is one, then the
      // record itself.
      if (t->ownsRecord && t->record && t->record->useCount < 1) {
        const CacheTreeDisplayOps& ops = GetCacheTreeDisplayOps();
        GCTexture::Release(t->record, lastDisplay && ops.engineMemory ? ops.engineMemory(lastDisplay) : nullptr);
        delete t->record;
      }
      delete t;
      break;
    }
    case kGCacheImage: {
      auto* image = static_cast<GCacheImage*>(node);
      std::free(image->pixels);
      delete image;
      break;
    }
    default: delete node; break;
  }
  return false;
}

void GCacheTree::FreeNodes() {
  for (int i = 0; i < nodeCapacity_; ++i) {
    if (nodes_[i]) DeleteNode(nodes_[i]);
  }
  std::free(nodes_);
  nodes_ = nullptr;
  nodeCapacity_ = 0;
  // Pending nodes are held outside the slot array, so the loop above does not reach them.
  for (int i = 0; i < pendingCount_; ++i) DeleteNode(pending_[i]);
  std::free(pending_);
  pending_ = nullptr;
  pendingCount_ = pendingCapacity_ = 0;
}

// Empties the tree for reuse. With freeSaveBuffer false the save buffer is kept for the next use
// and just its position is rewound.
void GCacheTree::Clear(bool freeSaveBuffer) {
  if (busy) {
    // A queued texture request holds the tree: withdraw it rather than wait
    // for a texture thread that may never serve it again.
    GCacheTree* self = this;
    if (GCacheRequestFlusher flusher = g_flusher.load()) flusher(1, &self);
  }
  while (scans.load() > 0) Sleep(20);
  busy = 0;
  // Nodes are freed after the wait above, since a scan still counted in scans may be reading them.
  FreeNodes();
  root = current = currentRange = -1;
  flags = 0;
  hasOrigin = 0;
  normalValid = 0;
  centreOffset[0] = centreOffset[1] = centreOffset[2] = 0.0;
  if (freeSaveBuffer) {
    std::free(saveBuffer_);
    saveBuffer_ = nullptr;
    saveCapacity_ = 0;
  }
  savePosition_ = 0;
  for (int i = 0; i < 3; ++i) {
    // The bounds start inverted, minimum above maximum, so that the first vertex compared replaces
    // both.
    floatMin[i] = 1e30f;
    floatMax[i] = -1e30f;
  }
  boundsValid = 0;
  delete fontRecord;
  fontRecord = nullptr;
}

// ---------------------------------------------------------------- searches

int GCacheTree::FindColorAbove(int from) const {
  // The search includes from itself. A parent chain without a cycle cannot be longer than the slot
  // array, so the guard ends the loop if the links form a ring.
  for (int n = from, guard = 0; Node(n) && guard <= nodeCapacity_; n = nodes_[n]->parent, ++guard) {
    if (nodes_[n]->kind == kGCacheColor) return n;
  }
  return -1;
}

int GCacheTree::FindTextureAbove(int from) const {
  for (int n = from, guard = 0; Node(n) && guard <= nodeCapacity_; n = nodes_[n]->parent, ++guard) {
    if (nodes_[n]->kind == kGCacheTexture) return n;
  }
  return -1;
}

int GCacheTree::FindPrimitiveBelow(int from, uint32_t format) const {
  // The node and its following siblings, then their children, not into
  // state nodes. Iterative, so that long sibling chains cost no stack.
  std::vector<int> chains{from};
  size_t guard = 0;
  while (!chains.empty() && guard++ <= size_t(nodeCapacity_) * 2) {
    const int start = chains.back();
    chains.pop_back();
    std::vector<int> children;
    for (int n = start, steps = 0; Node(n) && steps <= nodeCapacity_; n = nodes_[n]->nextSibling, ++steps) {
      const GCacheNode* node = nodes_[n];
      if (node->kind == kGCachePrimitive && static_cast<const GCachePrimitive*>(node)->format == format) return n;
      // A state node's children are drawn under different state, so a primitive below it would be
      // no match for the caller.
      if (!IsStateKind(node->kind) && Node(node->firstChild)) children.push_back(node->firstChild);
    }
    // Pushed in reverse so that the first child's chain is popped first and primitives are found
    // in drawing order within a level.
    for (auto it = children.rbegin(); it != children.rend(); ++it) chains.push_back(*it);
  }
  return -1;
}

// Looks for a primitive of this format that is drawn under the same state as from, climbing
// towards the root. On failure parentForNew tells BeginPrimitive where a new one belongs: the
// nearest state node above, or root if there is none.
int GCacheTree::FindPrimitiveFrom(int from, uint32_t format, int* parentForNew) const {
  *parentForNew = root;
  for (int n = from, guard = 0; Node(n) && guard <= nodeCapacity_; n = nodes_[n]->parent, ++guard) {
    const GCacheNode* node = nodes_[n];
    if (node->kind == kGCachePrimitive) {
      if (static_cast<const GCachePrimitive*>(node)->format == format) return n;
      // Siblings hang under the same ancestors and so share the state; the nearest earlier ones
      // are tried first, then the later ones.
      for (int s = node->prevSibling, steps = 0; Node(s) && steps <= nodeCapacity_; s = nodes_[s]->prevSibling, ++steps) {
        if (nodes_[s]->kind == kGCachePrimitive && static_cast<const GCachePrimitive*>(nodes_[s])->format == format)
          return s;
      }
      for (int s = node->nextSibling, steps = 0; Node(s) && steps <= nodeCapacity_; s = nodes_[s]->nextSibling, ++steps) {
        if (nodes_[s]->kind == kGCachePrimitive && static_cast<const GCachePrimitive*>(nodes_[s])->format == format)
          return s;
      }
    } else if (IsStateKind(node->kind)) {
      // The nearest state node bounds the search. Climbing past it would put vertices under
      // another colour, width or texture.
      if (Node(node->firstChild)) {
        const int found = FindPrimitiveBelow(node->firstChild, format);
        if (found >= 0) return found;
      }
      *parentForNew = n;
      return -1;
    }
  }
  return -1;
}

// ---------------------------------------------------------------- building

int GCacheTree::AddGroupNode() {
  auto* node = new (std::nothrow) GCacheNode;
  if (!node) return -1;
  node->kind = kGCacheGroup;
  return LinkUnder(current, node);
}

int GCacheTree::AddFloatNode(float width) {
  auto* node = new (std::nothrow) GCacheFloat;
  if (!node) return -1;
  node->kind = kGCacheLineWidth;
  node->value = width;
  return LinkUnder(current, node);
}

// Makes the given colour current, reusing the nearest colour node above if its four components are
// equal. The return value is the colour node, which need not be the new current.
int GCacheTree::AddColorNode(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  int colour = -1, deepestState = -1;
  for (int n = current, guard = 0; Node(n) && guard <= nodeCapacity_; n = nodes_[n]->parent, ++guard) {
    const uint16_t kind = nodes_[n]->kind;
    if (kind == kGCacheColor) {
      colour = n;
      break;
    }
    if (deepestState < 0 && (kind == kGCachePointSize || kind == kGCacheLineWidth || kind == kGCacheTexture))
      deepestState = n;
  }
  if (colour >= 0) {
    const uint8_t* c = static_cast<GCacheColor*>(nodes_[colour])->rgba;
    if (c[0] == r && c[1] == g && c[2] == b && c[3] == a) {
      // Going back to the innermost width, point size or texture node below the colour keeps that
      // state in force for the primitives that follow.
      current = deepestState >= 0 ? deepestState : colour;
      return colour;
    }
  }
  // A different colour becomes a sibling of the old one rather than its child, so repeated colour
  // changes do not deepen the tree. If the old colour is root it can have no sibling, and -1 puts
  // the new node under root.
  const int parent = colour >= 0 && colour != root ? nodes_[colour]->parent : -1;
  auto* node = new (std::nothrow) GCacheColor;
  if (!node) return -1;
  node->kind = kGCacheColor;
  node->rgba[0] = r;
  node->rgba[1] = g;
  node->rgba[2] = b;
  node->rgba[3] = a;
  return LinkUnder(parent, node);
}

// Makes a texture node with this number current, reusing the current or nearest one above when the
// number matches. Otherwise the new node goes beside the old texture node, not inside it, as long
// as that node has a parent.
int GCacheTree::AddTextureNode(int textureNumber) {
  int parent = current;
  if (GCacheNode* node = Node(current); node && node->kind == kGCacheTexture) {
    if (static_cast<GCacheTextureNode*>(node)->number == textureNumber) return current;
    parent = node->parent;
  } else {
    const int found = node ? FindTextureAbove(node->parent) : -1;
    if (found >= 0) {
      if (static_cast<GCacheTextureNode*>(nodes_[found])->number == textureNumber) {
        current = found;
        return found;
      }
      if (found != root && Node(nodes_[found]->parent)) parent = nodes_[found]->parent;
    }
  }
  auto* texture = new (std::nothrow) GCacheTextureNode;
  if (!texture) return -1;
  texture->kind = kGCacheTexture;
  texture->number = textureNumber;
  const int index = LinkUnder(parent, texture);
  if (index >= 0) flags |= kGCacheHasPrimitives | kGCacheHasTextures;
  return index;
}

// Adds or finds the texture node and registers a GL name in its record. Size, pixels and key are
// used just when the record is created; for an existing record they are ignored and the name goes
// into the lastSlot position.
int GCacheTree::AddTexture(int textureNumber, uint32_t glName, uint32_t width, uint32_t height, uint32_t channels,
                           uint32_t byteSize, int32_t compressionType, const uint8_t* pixels, uint32_t key) {
  const int index = AddTextureNode(textureNumber);
  if (index < 0) return -1;
  auto* node = static_cast<GCacheTextureNode*>(nodes_[index]);
  int slot = lastSlot < GCTexture::kSlots ? lastSlot : 0;
  if (!node->record) {
    auto* record = new (std::nothrow) GCTexture;
    // The node is already linked, so its index is returned even though it has no record.
    if (!record) return index;
    record->width = width;
    record->height = height;
    record->channels = channels;
    record->byteSize = byteSize;
    record->compressionType = compressionType;
    if (pixels && byteSize > 0) {
      record->pixels = static_cast<uint8_t*>(std::malloc(byteSize));
      if (record->pixels) {
        std::memcpy(record->pixels, pixels, byteSize);
        record->ownsPixels = 1;
      } else {
        // The record then shows the caller's pixels without owning them.
        record->pixels = const_cast<uint8_t*>(pixels);
      }
    }
    record->key = key;
    node->record = record;
    node->ownsRecord = 1;
    slot = 0;
  }
  node->record->glNames[slot] = glName;
  if (glName != 0) node->record->slotFlags[slot] |= GCTexture::kDefined;
  return index;
}

// Continues an existing primitive of this format under the same state if there is one, which
// gathers vertices into fewer arrays; otherwise it adds a new one.
int GCacheTree::BeginPrimitive(uint32_t format) {
  int parent = root;
  const int found = FindPrimitiveFrom(current, format, &parent);
  if (found >= 0) {
    current = found;
    return found;
  }
  auto* node = new (std::nothrow) GCachePrimitive;
  if (!node) return -1;
  node->kind = kGCachePrimitive;
  node->format = format;
  const int index = LinkUnder(parent, node);
  if (index >= 0) {
    flags |= kGCacheHasPrimitives;
    // A new primitive has no ranges, so AddVertex must refuse until AddDrawRange has opened one.
    currentRange = -1;
  }
  return index;
}

bool GCacheTree::AddDrawRange(uint32_t mode) {
  GCacheNode* node = Node(current);
  if (!node || node->kind != kGCachePrimitive) return false;
  auto* p = static_cast<GCachePrimitive*>(node);
  if (p->rangeCount >= p->rangeCapacity) {
    if (p->rangeCapacity > std::numeric_limits<int>::max() - 64) return false;
    const int capacity = p->rangeCapacity + 64;
    auto* grown = static_cast<GCacheRange*>(std::realloc(p->ranges, sizeof(GCacheRange) * size_t(capacity)));
    if (!grown) return false;
    p->ranges = grown;
    p->rangeCapacity = capacity;
  }
  // A first of -1 marks a range without vertices; AddVertex fills in the real start when the first
  // vertex arrives.
  SetRange(p->ranges, p->rangeCount, GCacheRange{mode, -1, 0});
  currentRange = p->rangeCount++;
  // A normal does not carry over into a new range: vertices given without one are refused until
  // normalValid is set again.
  normalValid = 0;
  if (mode >= 4 && mode <= 9) flags |= kGCacheHasFilled;
  return true;
}

// Appends one vertex to the primitive's last range. values holds texture coordinates, normal and
// position in that order, as far as format has them. All checks and the growing come before the
// first write, so a refused vertex leaves counts and ranges unchanged. Arrays the tree does not
// own are refused because growing would reallocate them.
bool GCacheTree::AddVertex(uint32_t format, const double* values) {
  GCacheNode* node = Node(current);
  if (!node || node->kind != kGCachePrimitive || !values || !ownsArrays) return false;
  auto* p = static_cast<GCachePrimitive*>(node);
  if (currentRange < 0 || currentRange >= p->rangeCount) return false;
  bool insertNormal = false;
  if (format != p->format) {
    // A vertex lacking just the normal can still join a primitive that stores normals; the current
    // normal is put in. For T2F_V3F input into T2F_N3F_V3F, values 0 and 1 go to floats 0 and 1,
    // currentNormal to 2 to 4, and values 2 to 4 to floats 5 to 7.
    const bool widened = (p->format == kGCacheN3F_V3F && format == kGCacheV3F) ||
                         (p->format == kGCacheT2F_N3F_V3F && format == kGCacheT2F_V3F);
    if (!widened || !normalValid) return false;
    insertNormal = true;
  }
  const int fpv = FloatsPerVertex(p->format);
  if (fpv == 0) return false;
  if (p->vertexCount >= p->vertexCapacity) {
    const int64_t capacity = NextVertexCapacity(p->vertexCount);
    if (capacity > std::numeric_limits<int32_t>::max()) return false;
    auto* grown = static_cast<float*>(std::realloc(p->vertices, size_t(capacity) * size_t(fpv) * sizeof(float)));
    if (!grown) return false;  // the primitive keeps its array and count
    p->vertices = grown;
    p->vertexCapacity = int32_t(capacity);
  }
  GCacheRange last = GetRange(p->ranges, p->rangeCount - 1);
  if (last.first == -1) last.first = p->vertexCount;
  float* out = p->vertices + int64_t(p->vertexCount) * fpv;
  int in = 0, o = 0;
  if (p->format == kGCacheT2F_V3F || p->format == kGCacheT2F_N3F_V3F) {
    out[o++] = float(values[in++]);
    out[o++] = float(values[in++]);
  }
  if (NormalOffset(p->format) >= 0) {
    for (int i = 0; i < 3; ++i) out[o++] = insertNormal ? currentNormal[i] : float(values[in++]);
  }
  // The origin is subtracted in double before narrowing. Near 100 a float resolves steps of about
  // 0.000008, so small differences in position survive only as offsets from the origin.
  for (int i = 0; i < 3; ++i) out[o++] = float(values[in++] - (hasOrigin ? origin[i] : 0.0));
  ++last.count;
  SetRange(p->ranges, p->rangeCount - 1, last);
  ++p->vertexCount;
  return true;
}

// ---------------------------------------------------------------- clone

GCacheTree* GCacheTree::Clone() const {
  auto* copy = new (std::nothrow) GCacheTree;
  if (!copy) return nullptr;
  if (nodeCapacity_ > 0) {
    // Zeroed slots let the copy's destructor clean up correctly when cloning stops halfway.
    copy->nodes_ = static_cast<GCacheNode**>(std::calloc(size_t(nodeCapacity_), sizeof(GCacheNode*)));
    if (!copy->nodes_) {
      delete copy;
      return nullptr;
    }
    copy->nodeCapacity_ = nodeCapacity_;
  }
  copy->root = root;
  copy->current = current;
  copy->currentRange = currentRange;
  copy->flags = flags;
  copy->hasOrigin = hasOrigin;
  std::memcpy(copy->origin, origin, sizeof origin);
  std::memcpy(copy->floatMin, floatMin, sizeof floatMin);
  std::memcpy(copy->floatMax, floatMax, sizeof floatMax);
  copy->size = size;
  copy->boundCentre = boundCentre;
  copy->boundRadius = boundRadius;
  copy->boundsValid = boundsValid;
  bool failed = false;
  for (int i = 0; i < nodeCapacity_ && !failed; ++i) {
    const GCacheNode* node = nodes_[i];
    if (!node) continue;
    GCacheNode* made = nullptr;
    switch (node->kind) {
      case kGCachePrimitive: {
        const auto* from = static_cast<const GCachePrimitive*>(node);
        auto* to = new (std::nothrow) GCachePrimitive(*from);
        if (!to) break;
        // The copy constructor has just duplicated the pointers; they are cleared so that the two
        // primitives do not share, and later free, the same arrays.
        to->vertices = nullptr;
        to->ranges = nullptr;
        to->vertexCapacity = to->rangeCapacity = 0;
        const int fpv = FloatsPerVertex(from->format);
        const size_t vertexBytes = size_t(from->vertexCount) * size_t(fpv) * 4;
        const size_t rangeBytes = size_t(from->rangeCount) * 12;
        if (vertexBytes) to->vertices = static_cast<float*>(std::malloc(vertexBytes));
        if (rangeBytes) to->ranges = static_cast<GCacheRange*>(std::malloc(rangeBytes));
        if ((vertexBytes && !to->vertices) || (rangeBytes && !to->ranges)) {
          std::free(to->vertices);
          std::free(to->ranges);
          delete to;
          break;
        }
        if (vertexBytes) std::memcpy(to->vertices, from->vertices, vertexBytes);
        if (rangeBytes) std::memcpy(to->ranges, from->ranges, rangeBytes);
        to->vertexCapacity = from->vertexCount;
        to->rangeCapacity = from->rangeCount;
        // With an unknown format no vertex bytes were copied, so the count must not promise any.
        if (fpv == 0) to->vertexCount = to->vertexCapacity = 0;
        made = to;
        break;
      }
      case kGCacheColor: made = new (std::nothrow) GCacheColor(*static_cast<const GCacheColor*>(node)); break;
      case kGCachePointSize:
      case kGCacheLineWidth: made = new (std::nothrow) GCacheFloat(*static_cast<const GCacheFloat*>(node)); break;
      case kGCacheTexture: {
        const auto* from = static_cast<const GCacheTextureNode*>(node);
        auto* to = new (std::nothrow) GCacheTextureNode;
        if (!to) break;
        // Just the base part, with kind and links, is assigned. The query id is deliberately not
        // carried over, since deleting both nodes would return the same query twice.
        static_cast<GCacheNode&>(*to) = static_cast<const GCacheNode&>(*from);
        to->number = from->number;
        if (from->record && from->ownsRecord) {
          // A record the original owns dies with it: the copy gets its own.
          to->record = from->record->Copy();
          if (!to->record) {
            delete to;
            break;
          }
          to->ownsRecord = 1;
        } else {
          to->record = from->record;
        }
        made = to;
        break;
      }
      case kGCacheGroup:
      case kGCacheUnlit: made = new (std::nothrow) GCacheNode(*node); break;
      default: continue;  // image nodes and unknown kinds stay empty slots
    }
    // A break out of the switch with made still null means that an allocation failed; the skipped
    // kinds use continue and do not reach this test.
    if (!made) failed = true;
    copy->nodes_[i] = made;
  }
  if (failed) {
    delete copy;
    return nullptr;
  }
  return copy;
}

// ---------------------------------------------------------------- walks

namespace {

// Depth first over the first-child and next-sibling links. Explicit stacks
// keep long sibling chains off the call stack; a guard stops on cycles.
template <typename Visit>
bool Walk(GCacheTree& tree, int start, bool postOrder, Visit visit) {
  // Visits start, its later siblings and everything below them, until visit returns true. For a
  // root R with children A and B the pre-order is R, A, B and the post-order is B, A, R. A tree
  // without cycles stays below the step limit; past it the stack is drained without further
  // visits.
  const int64_t limit = int64_t(tree.NodeCapacity()) * 2 + 2;
  int64_t steps = 0;
  if (!postOrder) {
    std::vector<int> stack{start};
    while (!stack.empty()) {
      const int n = stack.back();
      stack.pop_back();
      GCacheNode* node = tree.Node(n);
      if (!node || ++steps > limit) continue;
      // The walk moves the tree's current along and does not restore it; a caller that needs the
      // old value saves it, as ConvertToGlobe does.
      tree.current = n;
      if (visit(n, node)) return true;
      // The sibling is pushed first so that the child is popped first. Both links are read after
      // the visit, so a visitor that frees its node needs the post-order branch.
      stack.push_back(node->nextSibling);
      stack.push_back(node->firstChild);
    }
    return false;
  }
  struct Frame {
    int index;
    int stage;
  };
  std::vector<Frame> stack{{start, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    GCacheNode* node = tree.Node(f.index);
    if (!node || steps > limit) {
      stack.pop_back();
      continue;
    }
    if (f.stage == 0) {
      ++steps;
      // The stage is stored before push_back, which may move the stack's storage and leave f
      // dangling.
      f.stage = 1;
      stack.push_back({node->firstChild, 0});
    } else if (f.stage == 1) {
      f.stage = 2;
      stack.push_back({node->nextSibling, 0});
    } else {
      const int n = f.index;
      // The index is copied and the frame popped before the visit, and nothing reads the node
      // afterwards, so the visitor may free it.
      stack.pop_back();
      tree.current = n;
      if (visit(n, node)) return true;
    }
  }
  return false;
}

}  // namespace

bool GCacheTree::WalkFreeNodes(int index, bool postOrder) {
  // Post-order is the safe order: a node goes after everything its links
  // lead to.
  return Walk(*this, index, postOrder, [this](int n, GCacheNode* node) {
    // The slot is emptied before the node is freed, so a later lookup of this index finds nothing
    // instead of a dangling pointer.
    nodes_[n] = nullptr;
    return DeleteNode(node);
  });
}

bool GCacheTree::WalkToGlobe(int index, bool postOrder, double* extent) {
  return Walk(*this, index, postOrder, [this, extent](int, GCacheNode* node) { return NodeToGlobe(node, extent); });
}

// ---------------------------------------------------------------- geometry

void RotateAboutAxis(double v[3], double angle, const double axis[3]) {
  // Rodrigues' rotation formula, with angle in radians; axis must have unit length. The dot and
  // cross products are taken before v is overwritten.
  const double c = std::cos(angle), s = std::sin(angle);
  const double dot = axis[0] * v[0] + axis[1] * v[1] + axis[2] * v[2];
  const double cross[3] = {axis[1] * v[2] - axis[2] * v[1], axis[2] * v[0] - axis[0] * v[2],
                           axis[0] * v[1] - axis[1] * v[0]};
  for (int i = 0; i < 3; ++i) v[i] = v[i] * c + cross[i] * s + axis[i] * dot * (1.0 - c);
}

void GCacheTree::GeographicToCartesian(double lon, double lat, double height, double* x, double* y, double* z) {
  // height: the distance from the globe's centre in globe radii.
  const double la = lat * kDegrees, lo = lon * kDegrees;
  *x = height * std::cos(la) * std::cos(lo);
  *y = height * std::cos(la) * std::sin(lo);
  *z = height * std::sin(la);
}

// Replaces longitude, latitude and height by Cartesian coordinates in globe radii, in place. It
// must run once per set of vertices, as a second run would read Cartesian values as degrees. The
// false result keeps the walk going.
bool GCacheTree::NodeToGlobe(GCacheNode* node, double* extent) {
  if (node->kind != kGCachePrimitive) return false;
  auto* p = static_cast<GCachePrimitive*>(node);
  const int fpv = FloatsPerVertex(p->format);
  if (fpv == 0 || !p->vertices) return false;
  const int pos = PositionOffset(p->format), nrm = NormalOffset(p->format);
  const double o[3] = {hasOrigin ? origin[0] : 0.0, hasOrigin ? origin[1] : 0.0, hasOrigin ? origin[2] : 0.0};
  double ox = 0, oy = 0, oz = 0;
  // The origin's own point on the globe is subtracted from each vertex below, so the stored floats
  // remain small offsets. The height scale matches the vertices': with radius 1000, factor 2 and
  // offset 100, a height of 200 gives (400 + 100) / 1000 + 1 = 1.5.
  if (hasOrigin) GeographicToCartesian(o[0], o[1], (o[2] * heightFactor + heightOffset) / radius + 1.0, &ox, &oy, &oz);
  static const double kYAxis[3] = {0, 1, 0}, kZAxis[3] = {0, 0, 1};
  for (int64_t v = 0; v < p->vertexCount; ++v) {
    const int64_t base = v * fpv;
    const double lon = GetFloat(p->vertices, base + pos) + o[0];
    const double lat = GetFloat(p->vertices, base + pos + 1) + o[1];
    const double h = GetFloat(p->vertices, base + pos + 2) + o[2];
    if (nrm >= 0) {
      double n[3] = {GetFloat(p->vertices, base + nrm), GetFloat(p->vertices, base + nrm + 1),
                     GetFloat(p->vertices, base + nrm + 2)};
      // Turns a normal from the local frame, where z points up, into the globe's frame: first
      // tilted by latitude about y, then swung by longitude about z. At longitude 0 and latitude
      // 0, (0, 0, 1) becomes (1, 0, 0), the outward direction there. Swapping the two turns would
      // give a different result.
      RotateAboutAxis(n, (90.0 - lat) * kDegrees, kYAxis);
      RotateAboutAxis(n, lon * kDegrees, kZAxis);
      for (int i = 0; i < 3; ++i) SetFloat(p->vertices, base + nrm + i, float(n[i]));
    }
    const double values[3] = {lon, lat, h};
    for (int i = 0; i < 3; ++i) {
      // The extent collects the input degrees and unscaled heights, not the converted coordinates.
      extent[i] = std::min(extent[i], values[i]);
      extent[3 + i] = std::max(extent[3 + i], values[i]);
    }
    double x, y, z;
    GeographicToCartesian(lon, lat, (h * heightFactor + heightOffset) / radius + 1.0, &x, &y, &z);
    SetFloat(p->vertices, base + pos, float(x - ox - centreOffset[0]));
    SetFloat(p->vertices, base + pos + 1, float(y - oy - centreOffset[1]));
    SetFloat(p->vertices, base + pos + 2, float(z - oz - centreOffset[2]));
  }
  return false;
}

void GCacheTree::ConvertToGlobe(double globeRadius, double factor, double offset, double* minHeight,
                                double* maxHeight) {
  radius = globeRadius > 0 ? globeRadius : 1.0;
  heightFactor = factor;
  heightOffset = offset;
  const double inf = std::numeric_limits<double>::infinity();
  double extent[6] = {inf, inf, inf, -inf, -inf, -inf};
  // The caller's heights seed the range and the widened range is written back, so one pair of
  // variables can gather the heights of several trees.
  if (minHeight) extent[2] = *minHeight;
  if (maxHeight) extent[5] = *maxHeight;
  const int saved = current;
  WalkToGlobe(root, false, extent);
  current = saved;
  if (minHeight) *minHeight = extent[2];
  if (maxHeight) *maxHeight = extent[5];
  if (!(extent[0] <= extent[3])) {  // no vertex
    boundRadius = boundCentre = 0.0;
  } else {
    const double dlon = (extent[3] - extent[0]) * kDegrees, dlat = (extent[4] - extent[1]) * kDegrees;
    const double dh = (extent[5] - extent[2]) / radius;
    // Half the diagonal of the extent, with angles in radians and height in globe radii. A span of
    // 2 degrees in longitude alone gives about 0.0175. boundCentre is the middle height: 100 to
    // 300 with radius 1000 gives 0.1 + 0.1 = 0.2.
    boundRadius = 0.5 * std::sqrt(dlon * dlon + dlat * dlat + dh * dh);
    boundCentre = extent[2] / radius + dh / 2.0;
  }
  boundsValid = 1;
}

void GCacheTree::UpdateFloatBounds() {
  for (int i = 0; i < 3; ++i) {
    floatMin[i] = 1e30f;
    floatMax[i] = -1e30f;
  }
  bool any = false;
  // Goes through the slots rather than the links, so current is not disturbed.
  for (int i = 0; i < nodeCapacity_; ++i) {
    const GCacheNode* node = nodes_[i];
    if (!node || node->kind != kGCachePrimitive) continue;
    const auto* p = static_cast<const GCachePrimitive*>(node);
    const int fpv = FloatsPerVertex(p->format), pos = PositionOffset(p->format);
    if (fpv == 0 || !p->vertices) continue;
    for (int64_t v = 0; v < p->vertexCount; ++v) {
      for (int k = 0; k < 3; ++k) {
        const float value = GetFloat(p->vertices, v * fpv + pos + k);
        floatMin[k] = std::min(floatMin[k], value);
        floatMax[k] = std::max(floatMax[k], value);
      }
      any = true;
    }
  }
  // Without vertices the float bounds stay inverted, while size and the bounding values become
  // zero and count as valid.
  if (!any) {
    size = 0.0f;
    boundCentre = boundRadius = 0.0;
    boundsValid = 1;
    return;
  }
  const double dx = double(floatMax[0]) - floatMin[0], dy = double(floatMax[1]) - floatMin[1],
               dz = double(floatMax[2]) - floatMin[2];
  if (hasOrigin) {
    // With an origin the spans are degrees, so they are turned into radians and the longitude span
    // shrinks with latitude. At latitude 60, spans of 2 degrees in longitude and 0.5 in latitude
    // compare as 1 to 0.5, giving a size of about 0.0175 if the height span is smaller.
    size = float(std::max({std::cos(origin[1] * kDegrees) * dx * kDegrees, dy * kDegrees, dz / radius}));
  } else {
    size = float(std::max({dx, dy, dz}));
  }
  boundCentre = dz / 2.0;
  boundRadius = std::sqrt(dx * dx + dy * dy + dz * dz) / 2.0;
  boundsValid = 1;
}
