// The object-id list and the SQL workspace of the source table helpers.
#include "platform/objectmodel/SourceTable.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"

namespace {

using nimbrel::om::Ref;

class OIDList final : public IOIDList {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) { return (riid == IID_IUnknown || riid == IOIDList::kIID) ? static_cast<IOIDList*>(this) : nullptr; }
  HRESULT Add(LONGLONG id) override {
    try {
      m_ids.push_back(id);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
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

BSTR Alloc(std::u16string_view s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

class SqlWorkspace final : public ISQLSyntax {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == ISQLSyntax::kIID) ? static_cast<ISQLSyntax*>(this) : nullptr;
  }
  HRESULT ParseColumnName(BSTR full, BSTR* db, BSTR* owner, BSTR* table, BSTR* column) override {
    BSTR* outs[4] = {column, table, owner, db};
    for (BSTR* o : outs)
      if (o) *o = nullptr;
    const std::u16string_view t(full ? full : u"", full ? SysStringLen(full) : 0);
    std::vector<std::u16string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= t.size(); ++i)
      if (i == t.size() || t[i] == u'.') {
        parts.push_back(t.substr(start, i - start));
        start = i + 1;
      }
    // Parts beyond four stay with the database name, as written.
    while (parts.size() > 4) {
      const std::u16string_view first = parts[0], second = parts[1];
      parts.erase(parts.begin());
      parts[0] = std::u16string_view(first.data(), static_cast<size_t>(second.data() + second.size() - first.data()));
    }
    for (size_t k = 0; k < 4; ++k) {
      if (!outs[k]) continue;
      const std::u16string_view p = k < parts.size() ? parts[parts.size() - 1 - k] : std::u16string_view();
      *outs[k] = Alloc(p);
    }
    return S_OK;
  }

 private:
  ~SqlWorkspace() = default;
};

}  // namespace

namespace nimbrel::om {

void RegisterSourceTableClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<OIDList>(CLSID_OIDList);
    RegisterCreatable<SqlWorkspace>(CLSID_SqlWorkspace);
  });
}

namespace {
struct AutoRegister {
  AutoRegister() { RegisterSourceTableClasses(); }
} g_autoRegister;
}  // namespace

}  // namespace nimbrel::om
