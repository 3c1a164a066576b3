/*
 * Keeps a tree of named groups and geodes and carries out path-addressed operations on it:
 * drawing, adding, hiding, removing and measuring. Init must come first, since it makes the root
 * and records the owner. A path operation parses its text into the shared path member, then walks
 * from the root one component at a time, so a second parse replaces what the first left there.
 * ToScenePoint stands apart: it uses no path and reaches the camera through the owner.
 */
#include "overlays/GvContainer.h"

#include <new>

#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/CameraPick.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Set.h"

using scene_graph::GvGeode;
using scene_graph::GvGroup;
using scene_graph::GvNode;

namespace {

// A getter at a slot of an object known only by its slot order.
HRESULT GetAtSlot(IUnknown* object, int slot, IUnknown** out) {
  using Fn = HRESULT (*)(IUnknown*, IUnknown**);
  *out = nullptr;
  // The object's first word points to its table of methods, and slots count from 0 with IUnknown's
  // three in 0 to 2. Slot 7 is therefore the fifth method after them. The method there must have
  // exactly this signature, as nothing checks it.
  return (*reinterpret_cast<Fn**>(object))[slot](object, out);
}

}  // namespace

GvContainer::GvContainer(IUnknown* outer) : velmar::Unknown(outer) {}

GvContainer::~GvContainer() { scene_graph::DestroyTree(root); }

const WCHAR* GvContainer::GetClassName() { return u"GvContainer"; }

HRESULT GvContainer::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_GvContainer;
  return S_OK;
}

HRESULT GvContainer::InternalQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == __uuidof(IGvContainer)) return GiveInterface(static_cast<IGvContainer*>(this), ppv);
  return Unknown::InternalQueryInterface(riid, ppv);
}

HRESULT GvContainer::Init(IUnknown* newOwner) {
  if (newOwner == nullptr) return E_POINTER;
  if (root == nullptr) {
    root = GvGroup::Create(u"/", nullptr);
    if (root == nullptr) return E_OUTOFMEMORY;
  }
  // Taken only once a root exists, so a first Init that runs out of memory leaves the container
  // uninitialised.
  owner = newOwner;
  return S_OK;
}

// Needs a parsed path and a root. With n = 0 the root itself is the answer. A missing child and a
// child that is not a group both give E_INVALIDARG, which FindExisting relies on to recognise an
// absent node.
HRESULT GvContainer::FindGroup(int32_t n, GvGroup** group) {
  GvGroup* current = root;
  for (int32_t i = 0; i < n; ++i) {
    const char16_t* name = nullptr;
    const HRESULT hr = path.GetComponent(i, &name);
    if (FAILED(hr)) return hr;
    GvNode* child = current->FindChild(name);
    if (child == nullptr || child->AsGroup() == nullptr) return E_INVALIDARG;
    current = child->AsGroup();
  }
  *group = current;
  return S_OK;
}

// For "/A/B/C" the count is 3, so the first two components lead to group B and the name returned
// is "C". Callers deal with the root path beforehand, as it has no last component.
HRESULT GvContainer::FindParent(GvGroup** parent, const char16_t** last) {
  const HRESULT hr = FindGroup(path.Count() - 1, parent);
  return FAILED(hr) ? hr : path.GetComponent(path.Count() - 1, last);
}

// Parses the text itself, so callers need not. The node handed back still belongs to the tree and
// must not be deleted by the caller.
HRESULT GvContainer::ResolveNode(BSTR text, GvNode** node) {
  HRESULT hr = path.Parse(text);
  if (FAILED(hr)) return hr;
  if (path.IsRoot()) {
    *node = root;
    return S_OK;
  }
  if (path.Length() < 0) return E_FAIL;
  GvGroup* parent = nullptr;
  const char16_t* last = nullptr;
  hr = FindParent(&parent, &last);
  if (FAILED(hr)) return hr;
  GvNode* found = parent->FindChild(last);
  if (found == nullptr) return E_INVALIDARG;
  *node = found;
  return S_OK;
}

HRESULT GvContainer::Draw(BSTR text, IUnknown* context) {
  if (text == nullptr || context == nullptr) return E_POINTER;
  if (root == nullptr) return E_UNEXPECTED;
  HRESULT hr = path.Parse(text);
  if (FAILED(hr)) return hr;
  GvGroup* group = nullptr;
  // All components are taken as groups, so a path that ends at a geode answers E_INVALIDARG;
  // geodes are drawn through their group.
  hr = FindGroup(path.Count(), &group);
  if (FAILED(hr)) return hr;
  return group->Draw(context);
}

HRESULT GvContainer::Add(BSTR text, IUnknown* drawable) {
  if (text == nullptr || drawable == nullptr) return E_POINTER;
  if (root == nullptr) return E_UNEXPECTED;
  HRESULT hr = path.Parse(text);
  if (FAILED(hr)) return hr;
  if (path.IsRoot()) return E_INVALIDARG;
  if (path.Length() < 0) return E_FAIL;
  const int32_t n = path.Count();
  GvGroup* current = root;
  // Stops before the last component, which names the geode. For "/AfterDraw/Track", n is 2 and the
  // loop runs once, entering AfterDraw or creating it.
  for (int32_t i = 0; i + 1 < n; ++i) {
    const char16_t* name = nullptr;
    hr = path.GetComponent(i, &name);
    if (FAILED(hr)) return hr;
    GvNode* child = current->FindChild(name);
    if (child == nullptr) {
      GvGroup* created = GvGroup::Create(name, current);
      if (created == nullptr) return E_OUTOFMEMORY;
      current = created;
    } else if (child->AsGroup() != nullptr) {
      current = child->AsGroup();
    } else {
      // A geode cannot have children, so the path cannot continue through it.
      return E_FAIL;
    }
  }
  const char16_t* last = nullptr;
  hr = path.GetComponent(n - 1, &last);
  if (FAILED(hr)) return hr;
  if (GvNode* existing = current->FindChild(last)) {
    // The name is already a group's, and a group has no list to add to. Any other node is taken to
    // be a geode, which the cast below depends on, and the drawable joins its existing list.
    if (existing->AsGroup() != nullptr) return E_INVALIDARG;
    return static_cast<GvGeode*>(existing)->List()->Add(drawable);
  }
  auto* geode = new (std::nothrow) GvGeode();
  if (geode == nullptr) return E_OUTOFMEMORY;
  // The list and the name are ready before the geode joins the tree, so a half-made one is never
  // reachable by path. Until AddChild succeeds the geode belongs to this method, hence the delete
  // on failure; afterwards it belongs to the tree.
  hr = geode->CreateList();
  if (SUCCEEDED(hr)) hr = geode->SetName(last);
  if (SUCCEEDED(hr) && !current->AddChild(geode)) hr = E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete geode;
    return hr;
  }
  return geode->List()->Add(drawable);
}

HRESULT GvContainer::put_Visible(BSTR text, VARIANT_BOOL visible) {
  if (text == nullptr) return E_POINTER;
  if (root == nullptr) return E_UNEXPECTED;
  GvNode* node = nullptr;
  const HRESULT hr = ResolveNode(text, &node);
  if (FAILED(hr)) return hr;
  node->visible = visible;
  return S_OK;
}

// Any non-zero flag is reported as VARIANT_TRUE, so a node set with 1 reads back as -1.
HRESULT GvContainer::get_Visible(BSTR text, VARIANT_BOOL* visible) {
  if (text == nullptr || visible == nullptr) return E_POINTER;
  if (root == nullptr) return E_UNEXPECTED;
  GvNode* node = nullptr;
  const HRESULT hr = ResolveNode(text, &node);
  if (FAILED(hr)) return hr;
  *visible = node->visible != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT GvContainer::Remove(BSTR text) {
  if (text == nullptr) return E_POINTER;
  if (root == nullptr) return E_UNEXPECTED;
  HRESULT hr = path.Parse(text);
  if (FAILED(hr)) return hr;
  if (path.IsRoot()) {
    // Only the children go. The root stays, so the container remains initialised and later Adds
    // work without another Init.
    root->RemoveAllChildren();
    return S_OK;
  }
  GvGroup* parent = nullptr;
  const char16_t* last = nullptr;
  hr = FindParent(&parent, &last);
  if (FAILED(hr)) return hr;
  // A missing last component is the mild S_FALSE, whereas a missing group on the way has already
  // returned E_INVALIDARG above.
  return parent->RemoveChild(last) ? S_OK : S_FALSE;
}

HRESULT GvContainer::FindExisting(BSTR text, GvNode** node) {
  // A path that is not a path at all is the caller's error, not a missing node.
  HRESULT hr = path.Parse(text);
  if (FAILED(hr)) return hr;
  // ResolveNode parses the same text again. Since syntax errors have already returned, its
  // E_INVALIDARG is read as a failed walk and becomes S_FALSE.
  hr = ResolveNode(text, node);
  return hr == E_INVALIDARG ? S_FALSE : hr;
}

HRESULT GvContainer::Exists(BSTR text, VARIANT_BOOL* exists) {
  if (text == nullptr || exists == nullptr) return E_POINTER;
  if (root == nullptr) return E_UNEXPECTED;
  GvNode* node = nullptr;
  const HRESULT hr = FindExisting(text, &node);
  // S_FALSE is a success code and passes this test, so an absent node yields S_OK with
  // VARIANT_FALSE.
  if (FAILED(hr)) return hr;
  *exists = hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT GvContainer::get_Extent(BSTR text, IEnvelope** extent) {
  if (text == nullptr || extent == nullptr) return E_POINTER;
  *extent = nullptr;
  if (root == nullptr) return E_UNEXPECTED;
  GvNode* node = nullptr;
  HRESULT hr = FindExisting(text, &node);
  // An absent node is no error here: the caller gets S_OK with a null extent and must test the
  // pointer.
  if (hr != S_OK) return FAILED(hr) ? hr : S_OK;
  IEnvelope* envelope = nullptr;
  hr = PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IEnvelope),
                          reinterpret_cast<void**>(&envelope));
  if (FAILED(hr)) return hr;
  if (envelope == nullptr) return E_FAIL;
  IZAware* zAware = nullptr;
  if (SUCCEEDED(envelope->QueryInterface(__uuidof(IZAware), reinterpret_cast<void**>(&zAware))) && zAware) {
    // Switched on before the node fills the envelope. This step is optional: an envelope without
    // IZAware is used as it is.
    zAware->put_ZAware(VARIANT_TRUE);
    zAware->Release();
  }
  hr = node->QueryExtent(envelope);
  if (FAILED(hr)) {
    envelope->Release();
    return hr;
  }
  *extent = envelope;
  return S_OK;
}

HRESULT GvContainer::ToScenePoint(double x, double y, double z, double* sx, double* sy, double* sz) {
  if (sx == nullptr || sy == nullptr || sz == nullptr) return E_POINTER;
  if (owner == nullptr) return E_UNEXPECTED;
  // The owner's main viewer (slot 10), its camera (slot 7), and the camera's
  // geographic conversion.
  IUnknown* viewer = nullptr;
  HRESULT hr = GetAtSlot(owner, 10, &viewer);
  // A getter may succeed and still yield null, so that case is turned into E_FAIL instead of being
  // passed on as success.
  if (FAILED(hr) || viewer == nullptr) return FAILED(hr) ? hr : E_FAIL;
  IUnknown* camera = nullptr;
  hr = GetAtSlot(viewer, 7, &camera);
  // Released before the result is tested, so the error exit needs no cleanup of its own. The
  // camera below is handled the same way.
  viewer->Release();
  if (FAILED(hr) || camera == nullptr) return FAILED(hr) ? hr : E_FAIL;
  ICameraPick* conversion = nullptr;
  hr = camera->QueryInterface(__uuidof(ICameraPick), reinterpret_cast<void**>(&conversion));
  camera->Release();
  if (FAILED(hr) || conversion == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;
  hr = conversion->GeographicToGlobe(x, y, z, sx, sy, sz);
  conversion->Release();
  return hr;
}
