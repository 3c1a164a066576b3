/*
 * Wraps a DelaunayMesh in COM objects that hand out its nodes, edges and triangles under 1-based
 * indices. The triangulation object owns the mesh and changes it; the small objects it makes keep
 * a reference to it and look nodes up in the mesh through MeshHolder. Edge and triangle objects
 * copy their indices when they are made, because an insertion can rearrange triangles, while
 * points and tags are read from the mesh at the time of the call. InitNew has to succeed before
 * AddPoint is accepted. The mesh counts vertices, triangles and neighbours from 0, and the
 * conversion to outside indices happens in CornersOf, EdgeOf and EdgeName.
 */
#include "platform/objectmodel/ProximityTriangulation.h"

#include <new>
#include <vector>

#include "platform/objectmodel/DelaunayMesh.h"

namespace nimbrel::om {

namespace {

// Edge k of triangle t is named t x 3 + k + 1; triangle t is named t + 1.
inline LONG EdgeName(size_t t, int k) { return static_cast<LONG>(t * 3 + static_cast<size_t>(k) + 1); }

// The mesh a node, edge or triangle object reads: held through its owner.
struct MeshHolder {
  // MeshHolder has no reference count of its own. Whoever stores a MeshHolder pointer must also
  // hold a reference to Identity(), as the objects below do with their holder_ and owner_ pairs;
  // without it holder_ could dangle once the client releases the triangulation.
  virtual ~MeshHolder() = default;
  virtual IUnknown* Identity() = 0;
  virtual const DelaunayMesh& Mesh() const = 0;
};

}  // namespace

// A node: its index is fixed, its tag and point are read from the
// triangulation when asked (a tag set later is seen).
class TriangulationNodeObject final : public ITriangulationNode {
 public:
  TriangulationNodeObject(MeshHolder* owner, LONG index) : holder_(owner), owner_(owner->Identity()), index_(index) {}
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == ITriangulationNode::kIID) return static_cast<ITriangulationNode*>(this);
    return nullptr;
  }
  NIMBREL_OM_UNKNOWN
  HRESULT get_Index(LONG* index) override { return index ? (*index = index_, S_OK) : E_POINTER; }
  HRESULT get_Tag(LONG* tag) override {
    if (tag == nullptr) return E_POINTER;
    *tag = 0;
    const DelaunayMesh::Node* n = Live();
    if (n == nullptr) return E_UNEXPECTED;
    *tag = n->tag;
    return S_OK;
  }
  HRESULT QueryPoint(WKSPointZ* p) override {
    if (p == nullptr) return E_POINTER;
    const DelaunayMesh::Node* n = Live();
    if (n == nullptr) return E_UNEXPECTED;
    *p = WKSPointZ{n->x, n->y, n->z};
    return S_OK;
  }

 private:
  // Looks the node up again on each call, since the mesh may have been emptied or restarted after
  // this object was made. An index that no longer exists gives null, which the callers turn into
  // E_UNEXPECTED; one that exists again in a restarted mesh reads the new node. The pointer is for
  // immediate use and is not kept.
  const DelaunayMesh::Node* Live() const {
    const DelaunayMesh& m = holder_->Mesh();
    return index_ >= 1 && index_ <= m.NodeCount() ? &m.NodeAt(index_) : nullptr;
  }
  MeshHolder* holder_;
  Ref<IUnknown> owner_;
  LONG index_;
};

HRESULT MakeNode(MeshHolder* owner, LONG index, ITriangulationNode** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The range takes in the four frame nodes, so 1 to 4 are valid here although get_NodeCount
  // leaves them out.
  if (index < 1 || index > owner->Mesh().NodeCount()) return E_INVALIDARG;
  auto* n = new (std::nothrow) TriangulationNodeObject(owner, index);
  if (n == nullptr) return E_OUTOFMEMORY;
  *out = n;
  return S_OK;
}

// A triangle: its corners as they were when it was made, clockwise.
struct TriangleCorners {
  LONG index = 0;  // 0: none
  LONG corner[3] = {0, 0, 0};
};

// Copies triangle t out of the mesh with 1-based corners. A negative t stands for "no neighbour"
// and gives index 0, which MakeTriangle answers with S_FALSE. Swapping the last two corners
// reverses the direction: stored vertices 0, 4, 1 become corners 1, 2, 5.
TriangleCorners CornersOf(const DelaunayMesh& mesh, int32_t t) {
  TriangleCorners c;
  if (t < 0) return c;
  const DelaunayMesh::Triangle& tri = mesh.Triangles()[static_cast<size_t>(t)];
  // Stored counter-clockwise; handed out clockwise.
  c.index = t + 1;
  c.corner[0] = tri.v[0] + 1;
  c.corner[1] = tri.v[2] + 1;
  c.corner[2] = tri.v[1] + 1;
  return c;
}

class TriangulationTriangleObject final : public ITriangulationTriangle {
 public:
  TriangulationTriangleObject(MeshHolder* owner, const TriangleCorners& c)
      : holder_(owner), owner_(owner->Identity()), c_(c) {}
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == ITriangulationTriangle::kIID) {
      return static_cast<ITriangulationTriangle*>(this);
    }
    return nullptr;
  }
  NIMBREL_OM_UNKNOWN
  HRESULT get_Index(LONG* index) override { return index ? (*index = c_.index, S_OK) : E_POINTER; }
  HRESULT get_Node(LONG corner, ITriangulationNode** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Corners count from 0, unlike node, edge and triangle indices.
    if (corner < 0 || corner > 2) return E_INVALIDARG;
    // The corner number is from the snapshot, but the node is checked against the mesh as it is
    // now, so this fails with E_INVALIDARG if the mesh has since lost that node.
    return MakeNode(holder_, c_.corner[corner], out);
  }

 private:
  MeshHolder* holder_;
  Ref<IUnknown> owner_;
  TriangleCorners c_;
};

HRESULT MakeTriangle(MeshHolder* owner, const TriangleCorners& c, ITriangulationTriangle** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // S_FALSE is a success code, so a caller has to look at the pointer, or test for S_OK, before
  // using the triangle.
  if (c.index == 0) return S_FALSE;
  auto* tri = new (std::nothrow) TriangulationTriangleObject(owner, c);
  if (tri == nullptr) return E_OUTOFMEMORY;
  *out = tri;
  return S_OK;
}

// What an edge is: its name, end nodes and the triangles on either side.
struct EdgeValues {
  LONG index = 0;
  LONG from = 0, to = 0;
  TriangleCorners left, right;
};

// Edge k runs from corner k to the next one, with k = 2 wrapping round to corner 0, and n[k] is
// the triangle across it. An inner edge can therefore be described from either of its triangles:
// the two descriptions have different indices, and their ends and sides are swapped.
EdgeValues EdgeOf(const DelaunayMesh& mesh, size_t t, int k) {
  const DelaunayMesh::Triangle& tri = mesh.Triangles()[t];
  EdgeValues e;
  e.index = EdgeName(t, k);
  e.from = tri.v[k] + 1;
  e.to = tri.v[(k + 1) % 3] + 1;
  // Counter-clockwise storage puts the edge's own triangle on its left.
  e.left = CornersOf(mesh, static_cast<int32_t>(t));
  e.right = CornersOf(mesh, tri.n[k]);
  return e;
}

// The edge class: made by the triangulation and its enumerators; one made
// by class id is an edge of nothing (E_UNEXPECTED).
class TriangulationEdgeObject final : public ITriangulationEdge {
 public:
  TriangulationEdgeObject() = default;
  // Ties a default-made edge to a triangulation. Until this is called holder_ is null, and End,
  // Side and Point test for that before they reach the mesh.
  void Set(MeshHolder* owner, const EdgeValues& e) {
    holder_ = owner;
    owner_ = Ref<IUnknown>(owner->Identity());
    e_ = e;
  }
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == ITriangulationEdge::kIID) return static_cast<ITriangulationEdge*>(this);
    return nullptr;
  }
  NIMBREL_OM_UNKNOWN
  HRESULT get_Index(LONG* index) override { return index ? (*index = e_.index, S_OK) : E_POINTER; }
  HRESULT get_FromNode(ITriangulationNode** node) override { return End(e_.from, node); }
  HRESULT get_ToNode(ITriangulationNode** node) override { return End(e_.to, node); }
  HRESULT get_LeftTriangle(ITriangulationTriangle** t) override { return Side(e_.left, t); }
  HRESULT get_RightTriangle(ITriangulationTriangle** t) override { return Side(e_.right, t); }
  HRESULT QueryFromPoint(WKSPointZ* p) override { return Point(e_.from, p); }
  HRESULT QueryToPoint(WKSPointZ* p) override { return Point(e_.to, p); }

 private:
  HRESULT End(LONG index, ITriangulationNode** node) {
    if (node == nullptr) return E_POINTER;
    *node = nullptr;
    if (holder_ == nullptr) return E_UNEXPECTED;
    return MakeNode(holder_, index, node);
  }
  HRESULT Side(const TriangleCorners& c, ITriangulationTriangle** t) {
    if (t == nullptr) return E_POINTER;
    *t = nullptr;
    if (holder_ == nullptr) return E_UNEXPECTED;
    return MakeTriangle(holder_, c, t);
  }
  HRESULT Point(LONG index, WKSPointZ* p) {
    if (p == nullptr) return E_POINTER;
    if (holder_ == nullptr) return E_UNEXPECTED;
    const DelaunayMesh& m = holder_->Mesh();
    // The index is the edge's own and not an argument, so a node that has gone from the mesh is
    // reported as E_UNEXPECTED here, not as E_INVALIDARG.
    if (index < 1 || index > m.NodeCount()) return E_UNEXPECTED;
    const DelaunayMesh::Node& n = m.NodeAt(index);
    *p = WKSPointZ{n.x, n.y, n.z};
    return S_OK;
  }

  MeshHolder* holder_ = nullptr;
  Ref<IUnknown> owner_;
  EdgeValues e_;
};

class TriangulationEdgeEnumerator final : public ITriangulationEdgeEnumerator {
 public:
  // Takes over the finished list. Each entry already holds its end nodes and the corners of both
  // triangles, so walking it never goes back to the mesh's triangles.
  TriangulationEdgeEnumerator(MeshHolder* owner, std::vector<EdgeValues> edges)
      : holder_(owner), owner_(owner->Identity()), edges_(std::move(edges)) {}
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == ITriangulationEdgeEnumerator::kIID) {
      return static_cast<ITriangulationEdgeEnumerator*>(this);
    }
    return nullptr;
  }
  NIMBREL_OM_UNKNOWN
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }
  HRESULT Next(ITriangulationEdge** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (next_ >= edges_.size()) return S_FALSE;
    auto* e = new (std::nothrow) TriangulationEdgeObject();
    if (e == nullptr) return E_OUTOFMEMORY;
    e->Set(holder_, edges_[next_]);
    // Moves on only once the edge object exists, so a call that failed with E_OUTOFMEMORY can be
    // repeated without skipping an edge.
    ++next_;
    *out = e;
    return S_OK;
  }

 private:
  MeshHolder* holder_;
  Ref<IUnknown> owner_;
  std::vector<EdgeValues> edges_;
  size_t next_ = 0;
};

class ProximityTriangulation final : public ITriangulationNodeCount,
                                     public ITriangulationSetting,
                                     public ITriangulationEdit,
                                     public ITriangulationRead,
                                     public ITriangulationNodePoints,
                                     public MeshHolder {
 public:
  void* Find(REFIID riid) {
    // Each of the five interfaces brings its own IUnknown base, and COM requires one fixed pointer
    // for IID_IUnknown. It goes through ITriangulationNodeCount both here and in Identity(); the
    // two must stay in step.
    if (riid == IID_IUnknown || riid == ITriangulationNodeCount::kIID) {
      return static_cast<ITriangulationNodeCount*>(this);
    }
    if (riid == ITriangulationSetting::kIID) return static_cast<ITriangulationSetting*>(this);
    if (riid == ITriangulationEdit::kIID) return static_cast<ITriangulationEdit*>(this);
    if (riid == ITriangulationRead::kIID) return static_cast<ITriangulationRead*>(this);
    if (riid == ITriangulationNodePoints::kIID) return static_cast<ITriangulationNodePoints*>(this);
    return nullptr;
  }
  NIMBREL_OM_UNKNOWN
  IUnknown* Identity() override { return static_cast<ITriangulationNodeCount*>(this); }
  const DelaunayMesh& Mesh() const override { return mesh_; }

  // A started mesh also counts its four frame nodes: with 9 nodes in the mesh the answer is 5.
  // Before the start, and after SetEmpty, the answer is 0.
  HRESULT get_NodeCount(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    *count = mesh_.Started() ? mesh_.NodeCount() - 4 : 0;
    return S_OK;
  }
  HRESULT get_SetUpValue(LONG* value) override { return value ? (*value = setting_, S_OK) : E_POINTER; }
  HRESULT put_SetUpValue(LONG value) override { return setting_ = value, S_OK; }

  HRESULT InitNew(IEnvelope* extent) override {
    if (extent == nullptr) return E_POINTER;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // Starts as true, so an extent that fails to answer get_IsEmpty and leaves the flag alone is
    // refused as empty.
    VARIANT_BOOL empty = VARIANT_TRUE;
    extent->get_IsEmpty(&empty);
    if (empty || FAILED(extent->QueryCoords(&x0, &y0, &x1, &y1))) return E_INVALIDARG;
    return mesh_.Start(x0, y0, x1, y1) ? S_OK : E_INVALIDARG;
  }
  HRESULT AddPoint(const WKSPointZ* point, LONG tag, LONG* index) override {
    // Cleared before any check, so every failure leaves 0, which is never a valid node index.
    if (index != nullptr) *index = 0;
    if (point == nullptr) return E_POINTER;
    if (!mesh_.Started()) return E_UNEXPECTED;
    int32_t at = 0;
    switch (mesh_.Add(point->X, point->Y, point->Z, tag, &at)) {
      case DelaunayMesh::Insert::kNew:
        if (index != nullptr) *index = at;
        return S_OK;
      case DelaunayMesh::Insert::kExisting:
        if (index != nullptr) *index = at;
        // A coincident point still passes SUCCEEDED; only a comparison with S_OK tells a caller
        // that a node was added.
        return S_FALSE;
      case DelaunayMesh::Insert::kOutside:
        return E_FAIL;
      case DelaunayMesh::Insert::kInvalid:
        break;
    }
    return E_INVALIDARG;
  }
  HRESULT SetNodeTag(LONG index, LONG tag) override {
    // Frame nodes may be given a tag too, as the range starts at 1.
    if (index < 1 || index > mesh_.NodeCount()) return E_INVALIDARG;
    mesh_.NodeAt(index).tag = tag;
    return S_OK;
  }

  HRESULT SetEmpty() override {
    mesh_.Clear();
    return S_OK;
  }
  HRESULT get_Extent(IEnvelope** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!mesh_.Started()) {
      const HRESULT hr = CreateEnvelope(0, 0, 0, 0, nullptr, out);
      // Without a frame there are no coordinates to report, so the caller gets a new envelope set
      // to empty and a success code, not an error.
      if (SUCCEEDED(hr)) (*out)->SetEmpty();
      return hr;
    }
    double x0, y0, x1, y1;
    mesh_.Frame(&x0, &y0, &x1, &y1);
    return CreateEnvelope(x0, y0, x1, y1, nullptr, out);
  }
  HRESULT MakeEdgeEnumerator(IEnvelope* extent, LONG filter, IUnknown*, ITriangulationEdgeEnumerator** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // The extent is looked at only for filter 9; with other filters it may be null.
    const bool clip = filter == 9;
    if (clip) {
      if (extent == nullptr) return E_POINTER;
      VARIANT_BOOL empty = VARIANT_TRUE;
      extent->get_IsEmpty(&empty);
      if (empty) {
        // No x is both at least 1 and at most 0, so the inside test below fails for every node and
        // the list comes out empty without a separate path.
        x0 = 1, x1 = 0;  // nothing lies inside an empty extent
      } else {
        extent->QueryCoords(&x0, &y0, &x1, &y1);
      }
    }
    std::vector<EdgeValues> edges;
    const auto& tris = mesh_.Triangles();
    // Takes a 0-based vertex from a triangle, hence the + 1 for NodeAt.
    auto inside = [&](int32_t v) {
      const DelaunayMesh::Node& n = mesh_.NodeAt(v + 1);
      return n.x >= x0 && n.x <= x1 && n.y >= y0 && n.y <= y1;
    };
    for (size_t t = 0; t < tris.size(); ++t) {
      for (int k = 0; k < 3; ++k) {
        const int32_t u = tris[t].n[k];
        // An inner edge turns up in both of its triangles and is kept at the lower numbered one.
        // If triangles 2 and 5 share an edge, it is listed at t = 2 because 5 is not below 2, and
        // skipped at t = 5. A frame edge has a negative neighbour and is met only once.
        if (u >= 0 && static_cast<size_t>(u) < t) continue;  // listed with the other triangle
        // Both ends must be inside: an edge that crosses the extent with an end outside is left
        // out.
        if (clip && !(inside(tris[t].v[k]) && inside(tris[t].v[(k + 1) % 3]))) continue;
        edges.push_back(EdgeOf(mesh_, t, k));
      }
    }
    auto* e = new (std::nothrow) TriangulationEdgeEnumerator(this, std::move(edges));
    if (e == nullptr) return E_OUTOFMEMORY;
    *out = e;
    return S_OK;
  }
  HRESULT GetNode(LONG index, ITriangulationNode** node) override { return MakeNode(this, index, node); }
  HRESULT GetEdge(LONG index, ITriangulationEdge** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Three indices exist for each triangle, so 4 triangles allow 1 to 12. Both indices of an
    // inner edge are accepted, although the enumerator lists it under just one of them.
    if (index < 1 || static_cast<size_t>(index) > mesh_.Triangles().size() * 3) return E_INVALIDARG;
    auto* e = new (std::nothrow) TriangulationEdgeObject();
    if (e == nullptr) return E_OUTOFMEMORY;
    // Reverses EdgeName: index 8 gives (8 - 1) / 3 = triangle 2 and (8 - 1) % 3 = edge 1, and 2 x
    // 3 + 1 + 1 is 8 again.
    e->Set(this, EdgeOf(mesh_, static_cast<size_t>(index - 1) / 3, static_cast<int>((index - 1) % 3)));
    *out = e;
    return S_OK;
  }
  // Reads the point directly from the mesh, which spares a caller the node object that GetNode
  // would create.
  HRESULT QueryNodePoint(LONG index, WKSPointZ* point) override {
    if (point == nullptr) return E_POINTER;
    if (index < 1 || index > mesh_.NodeCount()) return E_INVALIDARG;
    const DelaunayMesh::Node& n = mesh_.NodeAt(index);
    *point = WKSPointZ{n.x, n.y, n.z};
    return S_OK;
  }

 private:
  DelaunayMesh mesh_;
  LONG setting_ = 0;
};

void RegisterProximityTriangulationClasses() {
  RegisterCreatable<ProximityTriangulation>(CLSID_ProximityTriangulation);
  // An edge created this way has had no Set call, so it belongs to no triangulation.
  RegisterCreatable<TriangulationEdgeObject>(CLSID_TriangulationEdge);
}

}  // namespace nimbrel::om
