#pragma once
// Object creation by class id: a process-wide table of class factories.
// Every creatable class of the process (ours and those of the stand-ins)
// registers here; nothing is looked up in the registry or loaded on demand.
// The standard component categories manager is registered from the start.
#include <functional>

#include "platform/com/ComTypes.h"

// Creates an object of class clsid and asks it for iid through the class's
// factory (IClassFactory::CreateInstance(outer, iid, ppv)). The class context
// is accepted as given (callers pass CLSCTX_ALL, 23). An aggregating caller
// (outer not null) must ask for IUnknown, else CLASS_E_NOAGGREGATION. An
// unknown class gives REGDB_E_CLASSNOTREG. On any failure *ppv is null.
HRESULT PlinCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID iid, void** ppv);
// The same, under its Windows name.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsctx, REFIID iid, LPVOID* ppv);
// The class factory of clsid, asked for iid (usually IID_IClassFactory).
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, LPVOID serverInfo, REFIID iid, LPVOID* ppv);

namespace nimbrel::com {

// Registers (AddRef) or replaces the factory of a class; thread-safe.
HRESULT RegisterClassFactory(REFCLSID clsid, IClassFactory* factory);
// Releases the factory of a class; S_FALSE when none was registered.
HRESULT UnregisterClassFactory(REFCLSID clsid);

// A creator function: makes the object for outer (may be null) and asks it for iid.
using ClassCreator = std::function<HRESULT(IUnknown* outer, REFIID iid, void** ppv)>;
// Registers a factory that calls creator.
HRESULT RegisterClassCreator(REFCLSID clsid, ClassCreator creator);

}  // namespace nimbrel::com
