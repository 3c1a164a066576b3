#pragma once
// The inside of a scene-graph container: the parsed path, reused by every
// call, and the tree of groups and geodes. The nodes are plain classes that
// never leave their container.
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/com/ComTypes.h"

struct IArray;
struct IEnvelope;

namespace scene_graph {

// When positive, the allocation of a path, name, node or list that many
// allocations from now fails (tests).
extern int FailAllocationForTests;

// An absolute path, "/" or "/name/name...". The text is copied into a buffer
// that only grows; the components are cut out of the copy when first asked
// for.
class GvPath {
 public:
  GvPath() = default;
  ~GvPath();
  GvPath(const GvPath&) = delete;
  GvPath& operator=(const GvPath&) = delete;

  // E_POINTER for null; E_INVALIDARG for an empty path, one without the
  // leading '/', an empty component ("//", a trailing '/') or an embedded
  // NUL; E_OUTOFMEMORY when the copy cannot be made.
  HRESULT Parse(BSTR path);
  // The component at index, 0 first; E_INVALIDARG outside 0 to count - 1.
  HRESULT GetComponent(int32_t index, const char16_t** component);

  int32_t Length() const { return length; }
  int32_t Count() const { return count; }
  bool IsRoot() const { return isRoot; }

 private:
  char16_t* text = nullptr;
  int32_t textCapacity = -1;
  const char16_t** components = nullptr;
  int32_t componentCapacity = 0;
  int32_t length = -1;
  int32_t count = -1;
  bool isRoot = false;
  bool splitPending = true;
};

class GvGroup;

class GvNode {
 public:
  GvNode() = default;
  virtual ~GvNode();
  GvNode(const GvNode&) = delete;
  GvNode& operator=(const GvNode&) = delete;

  // The envelope is left as it is; a geode checks its members are drawables.
  virtual HRESULT QueryExtent(IEnvelope* envelope);
  virtual HRESULT Draw(IUnknown* context);
  virtual GvGroup* AsGroup() { return nullptr; }

  // Replaces the name with a copy; E_OUTOFMEMORY when it cannot be made.
  HRESULT SetName(const char16_t* newName);
  std::u16string_view Name() const { return name ? std::u16string_view(name) : std::u16string_view(); }

  VARIANT_BOOL visible = VARIANT_TRUE;

 private:
  char16_t* name = nullptr;
};

// The hash of a name: h = h * 31 + c over its UTF-16 units, unsigned 64-bit.
struct GvNameHash {
  size_t operator()(std::u16string_view name) const noexcept;
};

// An inner node. Children are kept in insertion order, which is the order in
// which they are drawn; the table finds them by name.
class GvGroup final : public GvNode {
 public:
  ~GvGroup() override;

  // A new visible group named by a copy of name, attached to parent when
  // one is given; null when memory runs out.
  static GvGroup* Create(const char16_t* name, GvGroup* parent);

  HRESULT QueryExtent(IEnvelope* envelope) override;
  HRESULT Draw(IUnknown* context) override;
  GvGroup* AsGroup() override { return this; }

  GvNode* FindChild(std::u16string_view childName) const;
  // Keyed by the node's own name; a name already present is left as it is
  // (false, the node not taken). False also when memory runs out.
  bool AddChild(GvNode* node);
  // Destroys the child with its subtree; false when there was none.
  bool RemoveChild(std::u16string_view childName);
  void RemoveAllChildren();
  const std::vector<GvNode*>& Children() const { return order; }
  // Lets go of every child without destroying it (DestroyTree takes them).
  void ForgetChildren() {
    children.clear();
    order.clear();
  }

 private:
  std::unordered_map<std::u16string_view, GvNode*, GvNameHash> children;
  std::vector<GvNode*> order;
};

// A leaf: a list of drawables (the object model's array, one reference held).
class GvGeode final : public GvNode {
 public:
  ~GvGeode() override;
  // Creates the drawable list; E_OUTOFMEMORY when it cannot be made.
  HRESULT CreateList();
  HRESULT QueryExtent(IEnvelope* envelope) override;
  HRESULT Draw(IUnknown* context) override;
  IArray* List() const { return drawables; }

 private:
  IArray* drawables = nullptr;
};

// Destroys a node and its whole subtree without recursing, so that a deep
// tree cannot exhaust the stack.
void DestroyTree(GvNode* node);

}  // namespace scene_graph
