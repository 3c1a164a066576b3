#include "overlays/GvNodes.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "overlays/GvInterfaces.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Set.h"

namespace scene_graph {

int FailAllocationForTests = 0;

namespace {

bool FailThisAllocation() { return FailAllocationForTests > 0 && --FailAllocationForTests == 0; }

void* Allocate(size_t bytes) { return FailThisAllocation() ? nullptr : std::malloc(bytes); }

// A group's draw or extent walk, without recursing: children in order,
// groups descended into (hidden ones skipped when drawing); the first
// failure ends the walk. The result is the last child's (S_OK for none).
template <class Visit>
HRESULT Walk(GvGroup* top, bool skipHidden, Visit&& visit) {
  if (skipHidden && top->visible == 0) return S_OK;
  struct Frame {
    GvGroup* group;
    size_t next;
    HRESULT last;
  };
  try {
    std::vector<Frame> stack;
    stack.push_back({top, 0, S_OK});
    HRESULT result = S_OK;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const std::vector<GvNode*>& children = frame.group->Children();
      if (frame.next >= children.size()) {
        result = frame.last;
        stack.pop_back();
        if (!stack.empty()) stack.back().last = result;
        continue;
      }
      GvNode* child = children[frame.next++];
      if (GvGroup* group = child->AsGroup()) {
        if (skipHidden && group->visible == 0) {
          frame.last = S_OK;
          continue;
        }
        stack.push_back({group, 0, S_OK});
        continue;
      }
      const HRESULT hr = visit(child);
      if (FAILED(hr)) return hr;
      frame.last = hr;
    }
    return result;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace

// ---- GvPath ----

GvPath::~GvPath() {
  std::free(text);
  std::free(components);
}

HRESULT GvPath::Parse(BSTR path) {
  length = -1;
  count = -1;
  isRoot = false;
  splitPending = true;
  if (path == nullptr) return E_POINTER;
  const UINT units = SysStringLen(path);
  if (units == 0 || path[0] != u'/') return E_INVALIDARG;
  if (units > 0x7FFFFFFEu) return E_OUTOFMEMORY;
  const int32_t n = static_cast<int32_t>(units);
  int32_t slashes = 0;
  if (n > 1) {
    for (int32_t i = 0; i < n; ++i) {
      const char16_t c = path[i];
      // The split cuts names at NUL: a name holding one would be cut short.
      if (c == 0) return E_INVALIDARG;
      if (c != u'/') continue;
      if (i + 1 == n || path[i + 1] == u'/') return E_INVALIDARG;
      ++slashes;
    }
  }
  if (n > textCapacity) {
    auto* grown = static_cast<char16_t*>(Allocate((static_cast<size_t>(n) + 1) * sizeof(char16_t)));
    if (grown == nullptr) return E_OUTOFMEMORY;
    std::free(text);
    text = grown;
    textCapacity = n;
  }
  std::memcpy(text, path, static_cast<size_t>(n) * sizeof(char16_t));
  text[n] = 0;
  length = n;
  if (n == 1) {
    isRoot = true;
    count = 0;
  } else {
    count = slashes;
  }
  return S_OK;
}

HRESULT GvPath::GetComponent(int32_t index, const char16_t** component) {
  if (component == nullptr) return E_POINTER;
  *component = nullptr;
  if (length < 0 || index < 0 || index >= count) return E_INVALIDARG;
  if (splitPending) {
    if (count > componentCapacity) {
      auto* grown = static_cast<const char16_t**>(Allocate(static_cast<size_t>(count) * sizeof(char16_t*)));
      if (grown == nullptr) return E_OUTOFMEMORY;
      std::free(components);
      components = grown;
      componentCapacity = count;
    }
    int32_t k = 0;
    for (int32_t i = 0; i < length; ++i) {
      if (text[i] != u'/') continue;
      text[i] = 0;
      components[k++] = text + i + 1;
    }
    splitPending = false;
  }
  *component = components[index];
  return S_OK;
}

// ---- GvNode ----

GvNode::~GvNode() { std::free(name); }

HRESULT GvNode::QueryExtent(IEnvelope*) { return S_OK; }
HRESULT GvNode::Draw(IUnknown*) { return S_OK; }

HRESULT GvNode::SetName(const char16_t* newName) {
  const size_t n = newName ? std::char_traits<char16_t>::length(newName) : 0;
  auto* copy = static_cast<char16_t*>(Allocate((n + 1) * sizeof(char16_t)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  if (n > 0) std::memcpy(copy, newName, n * sizeof(char16_t));
  copy[n] = 0;
  std::free(name);
  name = copy;
  return S_OK;
}

size_t GvNameHash::operator()(std::u16string_view text) const noexcept {
  uint64_t h = 0;
  for (char16_t c : text) h = h * 31u + c;
  return static_cast<size_t>(h);
}

// ---- GvGroup ----

GvGroup::~GvGroup() { RemoveAllChildren(); }

GvGroup* GvGroup::Create(const char16_t* name, GvGroup* parent) {
  if (FailThisAllocation()) return nullptr;
  auto* group = new (std::nothrow) GvGroup();
  if (group == nullptr) return nullptr;
  if (FAILED(group->SetName(name)) || (parent != nullptr && !parent->AddChild(group))) {
    delete group;
    return nullptr;
  }
  return group;
}

HRESULT GvGroup::QueryExtent(IEnvelope* envelope) {
  return Walk(this, false, [&](GvNode* leaf) { return leaf->QueryExtent(envelope); });
}

HRESULT GvGroup::Draw(IUnknown* context) {
  return Walk(this, true, [&](GvNode* leaf) { return leaf->Draw(context); });
}

GvNode* GvGroup::FindChild(std::u16string_view childName) const {
  const auto found = children.find(childName);
  return found == children.end() ? nullptr : found->second;
}

bool GvGroup::AddChild(GvNode* node) {
  if (node == nullptr) return false;
  try {
    order.reserve(order.size() + 1);
    if (!children.emplace(node->Name(), node).second) return false;
    order.push_back(node);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool GvGroup::RemoveChild(std::u16string_view childName) {
  const auto found = children.find(childName);
  if (found == children.end()) return false;
  GvNode* node = found->second;
  children.erase(found);
  for (auto it = order.begin(); it != order.end(); ++it) {
    if (*it == node) {
      order.erase(it);
      break;
    }
  }
  DestroyTree(node);
  return true;
}

void GvGroup::RemoveAllChildren() {
  std::vector<GvNode*> taken;
  taken.swap(order);
  children.clear();
  for (GvNode* node : taken) DestroyTree(node);
}

void DestroyTree(GvNode* node) {
  if (node == nullptr) return;
  try {
    std::vector<GvNode*> work{node};
    while (!work.empty()) {
      GvNode* next = work.back();
      work.pop_back();
      if (GvGroup* group = next->AsGroup()) {
        // Take the children over, so that the group's own destructor has
        // none left to walk.
        for (GvNode* kid : group->Children()) work.push_back(kid);
        group->ForgetChildren();
      }
      delete next;
    }
  } catch (const std::bad_alloc&) {
    delete node;  // the recursive way, when no list could be made
  }
}

// ---- GvGeode ----

GvGeode::~GvGeode() {
  if (drawables != nullptr) drawables->Release();
}

HRESULT GvGeode::CreateList() {
  if (FailThisAllocation()) return E_OUTOFMEMORY;
  IArray* list = nullptr;
  if (FAILED(PlinCreateInstance(CLSID_Array, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IArray),
                                reinterpret_cast<void**>(&list))) ||
      list == nullptr)
    return E_OUTOFMEMORY;
  if (drawables != nullptr) drawables->Release();
  drawables = list;
  return S_OK;
}

namespace {
// Visits each member as a drawable: its count, each element, its drawable
// interface; the first failure of any ends the visit.
template <class Use>
HRESULT ForEachDrawable(IArray* list, Use&& use) {
  if (list == nullptr) return S_OK;
  LONG n = 0;
  HRESULT hr = list->get_Count(&n);
  if (FAILED(hr)) return hr;
  HRESULT last = S_OK;
  for (LONG i = 0; i < n; ++i) {
    IUnknown* element = nullptr;
    hr = list->get_Element(i, &element);
    if (FAILED(hr)) return hr;
    if (element == nullptr) return E_POINTER;
    IGvDrawable* drawable = nullptr;
    hr = element->QueryInterface(__uuidof(IGvDrawable), reinterpret_cast<void**>(&drawable));
    element->Release();
    if (FAILED(hr)) return hr;
    if (drawable == nullptr) return E_NOINTERFACE;
    last = use(drawable);
    drawable->Release();
    if (FAILED(last)) return last;
  }
  return last;
}
}  // namespace

HRESULT GvGeode::QueryExtent(IEnvelope*) {
  const HRESULT hr = ForEachDrawable(drawables, [](IGvDrawable*) { return S_OK; });
  return FAILED(hr) ? hr : S_OK;
}

HRESULT GvGeode::Draw(IUnknown* context) {
  return ForEachDrawable(drawables, [&](IGvDrawable* drawable) { return drawable->Draw(context); });
}

}  // namespace scene_graph
