// The object-id list and the SQL workspace of the source table helpers.
#include "platform/objectmodel/SourceTable.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"

namespace {

using nimbrel::om::Ref;

// The list has no lock: callers that share one between threads must order their calls.
class OIDList final : public IOIDList {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) { return (riid == IID_IUnknown || riid == IOIDList::kIID) ? static_cast<IOIDList*>(this) : nullptr; }
  HRESULT Add(LONGLONG id) override {
    // An allocation failure becomes an HRESULT here, as a C++ exception must not cross a COM
    // interface.
    try {
      m_ids.push_back(id);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  // A count past 2,147,483,647 is reported as that value, since the plain cast could come out
  // negative.
  HRESULT get_Count(LONG* n) override {
    if (!n) return E_POINTER;
    *n = m_ids.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<LONG>(m_ids.size());
    return S_OK;
  }
  HRESULT get_Item(LONG i, LONGLONG* id) override {
    if (!id) return E_POINTER;
    if (i < 0 || static_cast<size_t>(i) >= m_ids.size()) return E_INVALIDARG;
    *id = m_ids[static_cast<size_t>(i)];
    return S_OK;
  }

 private:
  ~OIDList() = default;
  std::vector<LONGLONG> m_ids;
};

}  // namespace

namespace nimbrel::om {

void RegisterSourceTableClasses() {
  // The global g_autoRegister gets here during start-up; the flag makes later calls do nothing.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<OIDList>(CLSID_OIDList);
  });
}

namespace {
struct AutoRegister {
  AutoRegister() { RegisterSourceTableClasses(); }
} g_autoRegister;
}  // namespace

}  // namespace nimbrel::om
