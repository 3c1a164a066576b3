// The string array class.
#include "platform/objectmodel/StringArray.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/StreamIo.h"

namespace nimbrel::om {
namespace {

// A null BSTR becomes an empty text. The length comes from SysStringLen, not from a terminator, so
// embedded zero units are kept.
std::u16string TextOf(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// Ordered UTF-16 texts behind three COM interfaces. m_mutex guards m_items, and each method that
// touches the list holds it, so calls from several threads don't interleave within one operation.
class StringArray final : public IStringArray, public IPersistStream, public IClone {
 public:
  void* Find(REFIID riid) {
    // IUnknown goes through the IStringArray base each time: with several bases the casts yield
    // different addresses, and COM identity needs one.
    if (riid == IID_IUnknown || riid == IStringArray::kIID) return static_cast<IStringArray*>(this);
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
  HRESULT get_Element(LONG index, BSTR* text) override {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    std::lock_guard lock(m_mutex);
    if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return E_INVALIDARG;
    *text = SysAllocStringLen(m_items[index].data(), static_cast<UINT>(m_items[index].size()));
    // An empty text still yields a non-null BSTR of length 0, so null here means the allocation
    // failed.
    return *text != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT put_Element(LONG index, BSTR text) override {
    std::lock_guard lock(m_mutex);
    if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return E_INVALIDARG;
    m_items[index] = TextOf(text);
    return S_OK;
  }
  HRESULT Add(BSTR text) override {
    std::lock_guard lock(m_mutex);
    m_items.push_back(TextOf(text));
    return S_OK;
  }
  HRESULT Insert(LONG index, BSTR text) override {
    std::lock_guard lock(m_mutex);
    // Unlike the other index checks, this one admits the count itself: with 3 texts, index 3
    // appends and 4 is refused.
    if (index < 0 || static_cast<size_t>(index) > m_items.size()) return E_INVALIDARG;
    m_items.insert(m_items.begin() + index, TextOf(text));
    return S_OK;
  }
  HRESULT Remove(LONG index) override {
    std::lock_guard lock(m_mutex);
    if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return E_INVALIDARG;
    m_items.erase(m_items.begin() + index);
    return S_OK;
  }
  HRESULT RemoveAll() override {
    std::lock_guard lock(m_mutex);
    m_items.clear();
    return S_OK;
  }

  // ---- IPersistStream
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_StringArray, S_OK) : E_POINTER; }
  // S_OK means changed, so a container that asks will save the array each time; no change flag is
  // kept.
  HRESULT IsDirty() override { return S_OK; }
  HRESULT Save(IStream* s, BOOL) override {
    if (s == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    // The lock spans the whole write so that the count matches the texts that follow. Once a write
    // fails, ok short-circuits the remaining ones.
    bool ok = io::Write<uint16_t>(s, 1) && io::Write<uint32_t>(s, static_cast<uint32_t>(m_items.size()));
    for (const auto& t : m_items)
      ok = ok && io::Write<uint32_t>(s, static_cast<uint32_t>(t.size())) &&
           io::WriteBytes(s, t.data(), static_cast<ULONG>(t.size() * sizeof(char16_t)));
    return ok ? S_OK : STG_E_WRITEFAULT;
  }
  HRESULT Load(IStream* s) override {
    if (s == nullptr) return E_POINTER;
    uint16_t version = 0;
    uint32_t n = 0;
    if (!io::Read(s, version) || !io::Read(s, n)) return STG_E_READFAULT;
    if (version != 1 || n > (1u << 24)) return E_FAIL;
    // Texts gather in a local list, so a short or refused stream leaves the current contents
    // untouched.
    std::vector<std::u16string> items;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t k = 0;
      if (!io::Read(s, k)) return STG_E_READFAULT;
      // Checked before the allocation below; the limit counts UTF-16 units, so one text may take
      // up to 32 MiB.
      if (k > (1u << 24)) return E_FAIL;
      std::u16string t(k, u'\0');
      if (!io::ReadBytes(s, t.data(), k * static_cast<ULONG>(sizeof(char16_t)))) return STG_E_READFAULT;
      items.push_back(std::move(t));
    }
    // Locked only for the swap, not while reading the stream. The old texts, now in items, are
    // freed after the lock is released, since items was declared first.
    std::lock_guard lock(m_mutex);
    m_items.swap(items);
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (size == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    // Version (2 bytes) plus count (4). Each text adds a 4-byte length and 2 bytes a unit: "ab"
    // and "" give 6 + 8 + 4 = 18. Must follow any change to Save.
    ULONGLONG n = 6;
    for (const auto& t : m_items) n += 4 + 2 * t.size();
    size->QuadPart = n;
    return S_OK;
  }

  // ---- IClone
  HRESULT Clone(IClone** clone) override {
    if (clone == nullptr) return E_POINTER;
    auto* copy = new (std::nothrow) StringArray();
    if (copy == nullptr) return E_OUTOFMEMORY;
    {
      // Only the source needs locking; no other thread can reach the copy yet.
      std::lock_guard lock(m_mutex);
      copy->m_items = m_items;
    }
    *clone = static_cast<IClone*>(copy);
    return S_OK;
  }

 private:
  ~StringArray() = default;
  std::mutex m_mutex;
  std::vector<std::u16string> m_items;
};

}  // namespace

void RegisterStringArrayClasses() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<StringArray>(CLSID_StringArray); });
}

}  // namespace nimbrel::om
