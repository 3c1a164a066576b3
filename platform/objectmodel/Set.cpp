// The array (set) class: object references in order; the feature id set.
#include "platform/objectmodel/Set.h"

#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/StreamIo.h"
#include "platform/plinthos/ObjectStream.h"

namespace nimbrel::om {
namespace {

// The mutex covers the vector only. Elements are foreign objects whose code may call back into
// this array, so Save, Load and the releases in Remove, RemoveAll and put_Element run with the
// mutex free.
class ObjectArray final : public IArray, public IArray2, public IPersistStream, public IClone {
 public:
  void* Find(REFIID riid) {
    // IUnknown goes through the IArray base: COM compares identity by this pointer, and the class
    // has one IUnknown per interface.
    if (riid == IID_IUnknown || riid == IArray::kIID) return static_cast<IArray*>(this);
    if (riid == IArray2::kIID) return static_cast<IArray2*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    if (riid == IClone::kIID) return static_cast<IClone*>(this);
    return nullptr;
  }
  NIMBREL_OM_UNKNOWN

  HRESULT get_Count(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *count = static_cast<LONG>(m_items.size());
    return S_OK;
  }
  HRESULT get_Element(LONG index, IUnknown** element) override {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    std::lock_guard lock(m_mutex);
    if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return E_INVALIDARG;
    m_items[index].CopyTo(element);
    return S_OK;
  }
  HRESULT Add(IUnknown* element) override {
    std::lock_guard lock(m_mutex);
    m_items.emplace_back(element);
    return S_OK;
  }
  HRESULT Insert(LONG index, IUnknown* element) override {
    std::lock_guard lock(m_mutex);
    // An index equal to the count is allowed and appends: with 3 elements, 3 is valid and 4 is
    // refused.
    if (index < 0 || static_cast<size_t>(index) > m_items.size()) return E_INVALIDARG;
    m_items.insert(m_items.begin() + index, Ref<IUnknown>(element));
    return S_OK;
  }
  HRESULT Remove(LONG index) override {
    Ref<IUnknown> gone;  // released after the lock
    std::lock_guard lock(m_mutex);
    if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return E_INVALIDARG;
    gone = std::move(m_items[index]);
    m_items.erase(m_items.begin() + index);
    return S_OK;
  }
  HRESULT RemoveAll() override {
    // Declared before the guard and so destroyed after it. The last references are released with
    // the mutex free; an element whose destructor calls this array would otherwise lock the same
    // non-recursive mutex again.
    std::vector<Ref<IUnknown>> gone;
    std::lock_guard lock(m_mutex);
    gone.swap(m_items);
    return S_OK;
  }
  HRESULT put_Element(LONG index, IUnknown* element) override {
    Ref<IUnknown> gone;
    std::lock_guard lock(m_mutex);
    if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return E_INVALIDARG;
    gone = std::move(m_items[index]);
    m_items[index] = Ref<IUnknown>(element);
    return S_OK;
  }

  // ---- IPersistStream
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_Array, S_OK) : E_POINTER; }
  // S_OK means changed in IPersistStream. Changes are not tracked, so a saver that asks writes the
  // array each time.
  HRESULT IsDirty() override { return S_OK; }
  HRESULT Save(IStream* s, BOOL) override {
    if (s == nullptr) return E_POINTER;
    // The copy holds its own references, so the count written matches the elements that follow
    // even when another thread changes the array during the save.
    const std::vector<Ref<IUnknown>> items = Items();
    if (!io::Write<uint16_t>(s, 1) || !io::Write<uint32_t>(s, static_cast<uint32_t>(items.size())))
      return STG_E_WRITEFAULT;
    for (const auto& item : items) {
      const HRESULT hr = SaveObject(s, item.get());
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  HRESULT Load(IStream* s) override {
    if (s == nullptr) return E_POINTER;
    uint16_t version = 0;
    uint32_t n = 0;
    if (!io::Read(s, version) || !io::Read(s, n)) return STG_E_READFAULT;
    // Refuses a count above 16,777,216 before the first element is read, so a damaged count does
    // not start a huge loop.
    if (version != 1 || n > (1u << 24)) return E_FAIL;
    // Elements gather here and reach m_items only when all have loaded; a failure midway leaves
    // the array as it was. After the swap this vector holds the old elements and, being older than
    // the guard, releases them after the unlock.
    std::vector<Ref<IUnknown>> items;
    for (uint32_t i = 0; i < n; ++i) {
      Ref<IUnknown> item;
      const HRESULT hr = LoadObject(s, IID_IUnknown, item.put_void());
      if (FAILED(hr)) return hr;
      items.push_back(std::move(item));
    }
    std::lock_guard lock(m_mutex);
    m_items.swap(items);
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (size == nullptr) return E_POINTER;
    size->QuadPart = 65536;
    return S_OK;
  }

  // ---- IClone: a new array holding the same elements.
  HRESULT Clone(IClone** clone) override {
    if (clone == nullptr) return E_POINTER;
    auto* copy = new (std::nothrow) ObjectArray();
    if (copy == nullptr) return E_OUTOFMEMORY;
    // Copies references, not objects: a change to an element shows in both arrays, while adding or
    // removing touches one.
    copy->m_items = Items();
    *clone = static_cast<IClone*>(copy);
    return S_OK;
  }

 private:
  ~ObjectArray() = default;
  std::vector<Ref<IUnknown>> Items() {
    std::lock_guard lock(m_mutex);
    return m_items;
  }

  std::mutex m_mutex;
  std::vector<Ref<IUnknown>> m_items;
};

// Two containers hold the same ids: m_ids gives the order and the index, m_seen finds repeats
// without a search. Adding 7, 3, 7 returns S_OK, S_OK, S_FALSE and leaves count 2 with 3 at index
// 1.
class FIDSet final : public IFIDSet {
 public:
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IFIDSet::kIID) ? static_cast<IFIDSet*>(this) : nullptr;
  }
  NIMBREL_OM_UNKNOWN

  HRESULT Add(LONGLONG id) override {
    std::lock_guard lock(m_mutex);
    if (!m_seen.insert(id).second) return S_FALSE;
    m_ids.push_back(id);
    return S_OK;
  }
  HRESULT get_Count(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *count = static_cast<LONG>(m_ids.size());
    return S_OK;
  }
  HRESULT get_ID(LONG index, LONGLONG* id) override {
    if (id == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (index < 0 || static_cast<size_t>(index) >= m_ids.size()) return E_INVALIDARG;
    *id = m_ids[static_cast<size_t>(index)];
    return S_OK;
  }

 private:
  ~FIDSet() = default;
  std::mutex m_mutex;
  std::vector<LONGLONG> m_ids;
  std::unordered_set<LONGLONG> m_seen;
};

}  // namespace

void RegisterSetClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<ObjectArray>(CLSID_Array);
    RegisterCreatable<FIDSet>(CLSID_FIDSet);
  });
}

}  // namespace nimbrel::om
