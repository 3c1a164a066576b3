// The data store class: the connection properties of the store holding a
// data set.
#include "platform/objectmodel/DataStore.h"

#include <string_view>
#include <vector>

#include <mutex>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/SourceTable.h"
#include "platform/plinthos/String.h"

namespace nimbrel::om {
namespace {

HRESULT CopyPropertySet(IPropertySet* from, IPropertySet** out) {
  *out = nullptr;
  Ref<IPropertySet> copy;
  HRESULT hr = PlinCreateInstance(CLSID_PropertySet, nullptr, 0, IPropertySet::kIID, copy.put_void());
  if (FAILED(hr)) return hr;
  if (from != nullptr) {
    VARIANT names, values;
    VariantInit(&names);
    VariantInit(&values);
    hr = from->GetAllProperties(&names, &values);
    if (SUCCEEDED(hr)) hr = copy->SetProperties(names, values);
    VariantClear(&names);
    VariantClear(&values);
    if (FAILED(hr)) return hr;
  }
  *out = copy.detach();
  return S_OK;
}

BSTR Alloc(std::u16string_view s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

// A workspace: the connection properties of the store that holds a data set,
// and its SQL names ("db.owner.table.column").
class DataStore final : public IDataStore, public ISQLSyntax {
 public:
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IDataStore::kIID) return static_cast<IDataStore*>(this);
    if (riid == ISQLSyntax::kIID) return static_cast<ISQLSyntax*>(this);
    return nullptr;
  }
  NIMBREL_OM_UNKNOWN
  HRESULT get_ConnectionProperties(IPropertySet** properties) override {
    if (properties == nullptr) return E_POINTER;
    return CopyPropertySet(properties_.get(), properties);
  }
  HRESULT put_ConnectionProperties(IPropertySet* properties) override {
    if (properties == nullptr) return E_POINTER;
    Ref<IPropertySet> copy;
    const HRESULT hr = CopyPropertySet(properties, copy.put());
    if (SUCCEEDED(hr)) properties_ = copy;
    return hr;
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
  Ref<IPropertySet> properties_;
};

}  // namespace

HRESULT CreateDataStore(const char* databasePath, IDataStore** store) {
  if (store == nullptr) return E_POINTER;
  *store = nullptr;
  RegisterPropertySetClasses();
  Ref<IPropertySet> properties;
  HRESULT hr = PlinCreateInstance(CLSID_PropertySet, nullptr, 0, IPropertySet::kIID, properties.put_void());
  if (FAILED(hr)) return hr;
  String path(databasePath ? databasePath : "");
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(path.c_str());
  BSTR name = SysAllocString(u"DATABASE");
  hr = properties->SetProperty(name, value);
  SysFreeString(name);
  VariantClear(&value);
  if (FAILED(hr)) return hr;
  Ref<IDataStore> made(new (std::nothrow) DataStore(), false);
  if (!made) return E_OUTOFMEMORY;
  hr = made->put_ConnectionProperties(properties.get());
  if (FAILED(hr)) return hr;
  *store = made.detach();
  return S_OK;
}

void RegisterDataStoreClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<DataStore>(CLSID_DataStore);
    RegisterCreatable<DataStore>(CLSID_SqlWorkspace);
  });
}

}  // namespace nimbrel::om
