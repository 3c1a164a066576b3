// The data store class: the connection properties of the store holding a
// data set.
#include "platform/objectmodel/DataStore.h"

#include <mutex>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Variant.h"
#include "platform/plinthos/String.h"

namespace nimbrel::om {
namespace {

// Creates a new property set and moves the contents over as one pair of name and value variants. A
// null source gives an empty set, so a store without properties still answers with an object; on
// failure *out stays null.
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
    // Both variants are cleared before hr is tested, so a failed copy does not leak what they
    // hold.
    VariantClear(&names);
    VariantClear(&values);
    if (FAILED(hr)) return hr;
  }
  *out = copy.detach();
  return S_OK;
}

// Copies the property set on the way in and on the way out, so a caller that changes its own set
// does not alter the store.
class DataStore final : public IDataStore {
 public:
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IDataStore::kIID) return static_cast<IDataStore*>(this);
    return nullptr;
  }
  NIMBREL_OM_UNKNOWN
  HRESULT get_ConnectionProperties(IPropertySet** properties) override {
    if (properties == nullptr) return E_POINTER;
    return CopyPropertySet(properties_.get(), properties);
  }
  HRESULT put_ConnectionProperties(IPropertySet* properties) override {
    if (properties == nullptr) return E_POINTER;
    // The copy goes into a local first, so that a failure leaves the previous properties in place.
    Ref<IPropertySet> copy;
    const HRESULT hr = CopyPropertySet(properties, copy.put());
    if (SUCCEEDED(hr)) properties_ = copy;
    return hr;
  }

 private:
  Ref<IPropertySet> properties_;
};

}  // namespace

HRESULT CreateDataStore(const char* databasePath, IDataStore** store) {
  if (store == nullptr) return E_POINTER;
  *store = nullptr;
  // The property set is created by class id just below, so its class must be registered by then.
  RegisterPropertySetClasses();
  Ref<IPropertySet> properties;
  HRESULT hr = PlinCreateInstance(CLSID_PropertySet, nullptr, 0, IPropertySet::kIID, properties.put_void());
  if (FAILED(hr)) return hr;
  // A null path is stored as an empty DATABASE value.
  String path(databasePath ? databasePath : "");
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(path.c_str());
  BSTR name = SysAllocString(u"DATABASE");
  hr = properties->SetProperty(name, value);
  SysFreeString(name);
  // Clearing the variant also frees the path string it owns; the property name is a separate BSTR
  // and is freed on its own.
  VariantClear(&value);
  if (FAILED(hr)) return hr;
  Ref<IDataStore> made(new (std::nothrow) DataStore(), false);
  if (!made) return E_OUTOFMEMORY;
  // The store takes a copy, so the local set can go when this function returns.
  hr = made->put_ConnectionProperties(properties.get());
  if (FAILED(hr)) return hr;
  *store = made.detach();
  return S_OK;
}

void RegisterDataStoreClasses() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<DataStore>(CLSID_DataStore); });
}

}  // namespace nimbrel::om
