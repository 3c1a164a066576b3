#pragma once
// The data set a feature class (or a layer) belongs to and the store that
// holds it, with the store's connection properties. The store of a file
// data set is its folder or its GeoPackage; its connection property
// "DATABASE" is that path.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/PropertySet.h"

struct IDataStore;

// Ours: the store class.
inline constexpr CLSID CLSID_DataStore = MakeGuid("5B7E2C61-0F3A-4D8E-9A41-3C6D2E8B1F07");

struct IDataSetInfo : IUnknown {
  NIMBREL_IID("5B7E2C62-0F3A-4D8E-9A41-3C6D2E8B1F07")
  virtual HRESULT get_Name(BSTR* name) = 0;          // 3
  virtual HRESULT get_Store(IDataStore** store) = 0;  // 4: null and S_FALSE when it has none
};

struct IDataStore : IUnknown {
  NIMBREL_IID("5B7E2C63-0F3A-4D8E-9A41-3C6D2E8B1F07")
  virtual HRESULT get_ConnectionProperties(IPropertySet** properties) = 0;  // 3: a copy
  virtual HRESULT put_ConnectionProperties(IPropertySet* properties) = 0;   // 4: copied
};

namespace nimbrel::om {

// A store whose "DATABASE" property is the given path (UTF-8).
HRESULT CreateDataStore(const char* databasePath, IDataStore** store);
void RegisterDataStoreClasses();

}  // namespace nimbrel::om
