#pragma once
// The hosting server as a job sees it: the server environment manager
// (environment -1 is the current request's, 0 the server's own), its server
// context, the server object with its configuration properties and its
// discovery administration, the data store items that administration
// gives, and the current request's identity. An embedding host or a test
// registers environments in the process (RegisterServerEnvironment); in a
// process where nothing is registered the manager answers no environment
// and the lookup class cannot be created.
#include <string>

#include "platform/com/ComTypes.h"

struct IPropertySet;
struct IJSONObject;

inline constexpr CLSID CLSID_ServerEnvironmentManager = MakeGuid("3A7C9E21-5B4D-4F6A-8E19-2C0D7B6A5F31");
inline constexpr CLSID CLSID_ServerEnvironmentLookup = MakeGuid("3A7C9E21-5B4D-4F6A-8E19-2C0D7B6A5F32");

struct IDataStoreItem : IUnknown {
  NIMBREL_IID("3A7C9E21-5B4D-4F6A-8E19-2C0D7B6A5F40")
  virtual HRESULT get_Path(BSTR* path) = 0;          // 3
  virtual HRESULT get_Provider(BSTR* provider) = 0;  // 4
  // 5: the information object (S_FALSE and null when the item has none).
  virtual HRESULT get_Info(IJSONObject** info) = 0;
};

struct IDiscoveryServerObjectAdmin : IUnknown {
  NIMBREL_IID("3A7C9E21-5B4D-4F6A-8E19-2C0D7B6A5F41")
  // 3: the server's managed data store item of a kind ("nosql").
  virtual HRESULT GetManagedItem(BSTR kind, IDataStoreItem** item) = 0;
  // 4: the item at a path, with options ("useHttps", "decrypt": without
  // "decrypt" true the information object's credentials are left out).
  virtual HRESULT GetItem(BSTR path, IPropertySet* options, IDataStoreItem** item) = 0;
};

struct IServerObject : IUnknown {
  NIMBREL_IID("3A7C9E21-5B4D-4F6A-8E19-2C0D7B6A5F42")
  virtual HRESULT get_ConfigurationProperties(IPropertySet** properties) = 0;  // 3
};

struct IServerContext : IUnknown {
  NIMBREL_IID("3A7C9E21-5B4D-4F6A-8E19-2C0D7B6A5F43")
  virtual HRESULT get_ServerObject(IServerObject** object) = 0;  // 3 (E_FAIL when none)
};

struct IServerEnvironment : IUnknown {
  NIMBREL_IID("3A7C9E21-5B4D-4F6A-8E19-2C0D7B6A5F44")
  virtual HRESULT get_ServerContext(IServerContext** context) = 0;  // 3 (E_FAIL when none)
  // 4: the current request's identity.
  virtual HRESULT get_RequestIdentity(BSTR* token, BSTR* referer) = 0;
};

struct IServerEnvironmentManager : IUnknown {
  NIMBREL_IID("3A7C9E21-5B4D-4F6A-8E19-2C0D7B6A5F45")
  // 3: the environment registered under which (-1 current request, 0 the
  // server); E_FAIL when none is.
  virtual HRESULT GetEnvironment(LONG which, IServerEnvironment** environment) = 0;
};

namespace nimbrel::om {

// What a simple server environment answers (for hosts and tests).
struct ServerEnvironmentSettings {
  bool hasContext = true;
  bool hasServerObject = true;
  bool hasAdmin = true;
  bool hasItem = true;
  bool hasInfo = true;
  IPropertySet* configuration = nullptr;  // the server object's (a reference is taken; null: an empty set)
  std::u16string itemPath = u"/nosqlDatabases/managed";
  std::u16string provider = u"Orvane Data Store";
  std::u16string infoJson = u"{}";          // the information object with "decrypt"
  std::u16string infoJsonRedacted = u"{}";  // without it
  std::u16string token, referer;
};

// A new environment answering those settings.
HRESULT CreateServerEnvironment(const ServerEnvironmentSettings& settings, IServerEnvironment** out);
// Registers an environment under which (null removes it); registers the
// manager and lookup classes on first use.
void RegisterServerEnvironment(LONG which, IServerEnvironment* environment);
// Removes every environment and makes the lookup class uncreatable again.
void ClearServerEnvironments();
// The options of the last GetItem of any simple environment ("" before).
std::u16string LastItemOptions();

}  // namespace nimbrel::om
