/*
 * Keeps a process-wide table of server environments by number and hands them out through a manager
 * object. A caller goes from the manager to an environment, its context, its server object and, by
 * querying that for the administration interface, to data store items; one SimpleEnvironment plays
 * all of these roles but the item, and its settings decide which it admits to. The table and the
 * record of the last item options are shared under one mutex. An environment's settings are fixed
 * when it is built and are read without the lock.
 */
#include "platform/objectmodel/ServerEnvironment.h"

#include <map>
#include <mutex>

#include "platform/objectmodel/Json.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/PropertyValues.h"

namespace nimbrel::om {
namespace {

// Built on first use, so it is ready even when called from another file's static initialiser.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
// Never deleted, so the environments in it are not released during static destruction at exit.
// Callers must hold RegistryMutex for as long as they use the returned reference.
std::map<LONG, Ref<IServerEnvironment>>& Registry() {
  static auto* map = new std::map<LONG, Ref<IServerEnvironment>>();
  return *map;
}
std::u16string& LastOptions() {
  static auto* text = new std::u16string();
  return *text;
}

// The length is passed explicitly, so embedded null characters survive. The receiver frees the
// string with SysFreeString.
BSTR Copy(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

// Holds its own strings and information object, so it stays usable after the environment that made
// it is gone.
class DataStoreItem final : public IDataStoreItem {
 public:
  DataStoreItem(std::u16string path, std::u16string provider, Ref<IJSONObject> info)
      : path_(std::move(path)), provider_(std::move(provider)), info_(std::move(info)) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == IDataStoreItem::kIID ? static_cast<IDataStoreItem*>(this) : nullptr;
  }
  HRESULT get_Path(BSTR* path) override { return path ? (*path = Copy(path_), S_OK) : E_POINTER; }
  HRESULT get_Provider(BSTR* provider) override { return provider ? (*provider = Copy(provider_), S_OK) : E_POINTER; }
  HRESULT get_Info(IJSONObject** info) override {
    if (!info) return E_POINTER;
    *info = info_.get();
    // The information object is shared, not copied: whoever asks this item for it sees changes
    // made by the others.
    if (!*info) return S_FALSE;
    (*info)->AddRef();
    return S_OK;
  }

 private:
  std::u16string path_, provider_;
  Ref<IJSONObject> info_;
};

class SimpleEnvironment final : public IServerEnvironment,
                                public IServerContext,
                                public IServerObject,
                                public IDiscoveryServerObjectAdmin {
 public:
  explicit SimpleEnvironment(const ServerEnvironmentSettings& s) : s_(s) {
    if (s.configuration) {
      configuration_ = Ref<IPropertySet>(s.configuration);
    } else {
      // The class must be registered before it can be created on the next line.
      RegisterPropertySetClasses();
      PlinCreateInstance(CLSID_PropertySet, nullptr, CLSCTX_INPROC_SERVER, IPropertySet::kIID,
                         configuration_.put_void());
    }
    // The settings carry a plain pointer that nobody here owns. configuration_ now holds the
    // reference, so the copy's pointer is cleared to keep it from being used after the object is
    // gone.
    s_.configuration = nullptr;
  }
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // Each of the four bases brings its own IUnknown, and COM wants one identity, so IUnknown
    // always goes through this base.
    if (riid == IID_IUnknown || riid == IServerEnvironment::kIID) return static_cast<IServerEnvironment*>(this);
    if (riid == IServerContext::kIID) return static_cast<IServerContext*>(this);
    if (riid == IServerObject::kIID) return static_cast<IServerObject*>(this);
    // Without hasAdmin the interface is refused outright, as if the server object did not support
    // it.
    if (riid == IDiscoveryServerObjectAdmin::kIID && s_.hasAdmin) return static_cast<IDiscoveryServerObjectAdmin*>(this);
    return nullptr;
  }
  HRESULT get_ServerContext(IServerContext** context) override {
    if (!context) return E_POINTER;
    *context = nullptr;
    if (!s_.hasContext) return E_FAIL;
    *context = this;
    // Context, server object and environment are one object with one count, so a reference to any
    // of them keeps them all alive.
    AddRef();
    return S_OK;
  }
  HRESULT get_RequestIdentity(BSTR* token, BSTR* referer) override {
    // Both pointers are checked before either string is allocated, so a refused call leaves
    // nothing to free.
    if (!token || !referer) return E_POINTER;
    *token = Copy(s_.token);
    *referer = Copy(s_.referer);
    return S_OK;
  }
  HRESULT get_ServerObject(IServerObject** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!s_.hasServerObject) return E_FAIL;
    *object = this;
    AddRef();
    return S_OK;
  }
  HRESULT get_ConfigurationProperties(IPropertySet** properties) override {
    if (!properties) return E_POINTER;
    *properties = configuration_.get();
    // Null here means the constructor could not create the empty set.
    if (!*properties) return E_FAIL;
    (*properties)->AddRef();
    return S_OK;
  }
  HRESULT GetManagedItem(BSTR kind, IDataStoreItem** item) override {
    if (!item) return E_POINTER;
    *item = nullptr;
    // The match is exact, including case, and uses the string's stored length.
    if (!kind || std::u16string_view(kind, SysStringLen(kind)) != std::u16string_view(u"nosql") || !s_.hasItem) return E_FAIL;
    // This route always gives the redacted information and leaves the recorded options alone.
    return MakeItem(false, item);
  }
  HRESULT GetItem(BSTR path, IPropertySet* options, IDataStoreItem** item) override {
    if (!item) return E_POINTER;
    *item = nullptr;
    // Read before the lock is taken, so the caller's property set is not called while the registry
    // is held.
    const bool https = ReadTrueProperty(options, u"useHttps");
    const bool decrypt = ReadTrueProperty(options, u"decrypt");
    {
      std::lock_guard lock(RegistryMutex());
      // Recorded before the path is checked, so a call that finds no item still leaves its
      // options, for example "useHttps=true;decrypt=false". useHttps has no other effect here.
      LastOptions() = std::u16string(u"useHttps=") + (https ? u"true" : u"false") + u";decrypt=" +
                      (decrypt ? u"true" : u"false");
    }
    if (!path || !s_.hasItem || std::u16string_view(path, SysStringLen(path)) != std::u16string_view(s_.itemPath)) return E_FAIL;
    return MakeItem(decrypt, item);
  }

 private:
  // Builds a new information object for each item, so changes to one do not show in another.
  // Callers have already set *item to null, which stands on failure.
  HRESULT MakeItem(bool decrypted, IDataStoreItem** item) {
    Ref<IJSONObject> info;
    if (s_.hasInfo) {
      RegisterJsonClasses();
      HRESULT hr = PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID,
                                      info.put_void());
      if (FAILED(hr)) return hr;
      BSTR text = Copy(decrypted ? s_.infoJson : s_.infoJsonRedacted);
      hr = info->FromString(text);
      // Freed before the result is tested, so the failing path does not leak it.
      SysFreeString(text);
      if (FAILED(hr)) return hr;
    }
    *item = new DataStoreItem(s_.itemPath, s_.provider, info);
    return S_OK;
  }

  ServerEnvironmentSettings s_;
  Ref<IPropertySet> configuration_;
};

// Has no state of its own; every instance reads the same table.
class Manager final : public IServerEnvironmentManager {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == IServerEnvironmentManager::kIID
               ? static_cast<IServerEnvironmentManager*>(this)
               : nullptr;
  }
  HRESULT GetEnvironment(LONG which, IServerEnvironment** environment) override {
    if (!environment) return E_POINTER;
    *environment = nullptr;
    // Held until after the AddRef below; otherwise another thread could remove the entry and
    // release its last reference in between.
    std::lock_guard lock(RegistryMutex());
    auto it = Registry().find(which);
    if (it == Registry().end()) return E_FAIL;
    *environment = it->second.get();
    (*environment)->AddRef();
    return S_OK;
  }
};

void RegisterClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<Manager>(CLSID_ServerEnvironmentManager);
    nimbrel::com::RegisterClassCreator(CLSID_ServerEnvironmentLookup, [](IUnknown* outer, REFIID iid, void** ppv) {
      if (ppv == nullptr) return E_POINTER;
      *ppv = nullptr;
      if (outer != nullptr) return CLASS_E_NOAGGREGATION;
      {
        // Checked at each creation, so the answer follows the table as it fills and empties. The
        // inner scope drops the lock before the object is made.
        std::lock_guard lock(RegistryMutex());
        if (Registry().empty()) return REGDB_E_CLASSNOTREG;
      }
      return HandOut(new (std::nothrow) Manager(), iid, ppv);
    });
  });
}

}  // namespace

HRESULT CreateServerEnvironment(const ServerEnvironmentSettings& settings, IServerEnvironment** out) {
  if (!out) return E_POINTER;
  *out = new SimpleEnvironment(settings);
  return S_OK;
}

void RegisterServerEnvironment(LONG which, IServerEnvironment* environment) {
  RegisterClasses();
  std::lock_guard lock(RegistryMutex());
  // A replaced or erased environment is released while the mutex is held. The mutex is not
  // recursive, so an environment's destructor must not call back into these functions.
  if (environment) Registry()[which] = Ref<IServerEnvironment>(environment);
  else Registry().erase(which);
}

void ClearServerEnvironments() {
  RegisterClasses();
  std::lock_guard lock(RegistryMutex());
  // Environments already handed out live on through their callers' references; only the table's
  // own are dropped.
  Registry().clear();
  LastOptions().clear();
}

std::u16string LastItemOptions() {
  std::lock_guard lock(RegistryMutex());
  // The copy is made before the lock is released, so the caller never holds a reference to the
  // shared string.
  return LastOptions();
}

}  // namespace nimbrel::om
