#pragma once
// The cloud storage factory of the object model and the server environment
// interface that the cloud scene client may be given. The factory carries no
// operations of its own here: the cloud scene client takes the store's
// address and keys from its connection string. Both factory classes (the one
// with and the one without the raster library) make the same object. No
// server environment is registered in this object model, so a lookup of
// one fails and callers go on with none.
#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_CloudStorageFactoryNoGdal = MakeGuid("BF78566C-BDFE-4890-84C6-CF09DE8132B7");
inline constexpr CLSID CLSID_CloudStorageFactory = MakeGuid("7C253AA5-BF47-4D61-A7D3-9EA708FE2E61");

struct ICloudStorageFactory : IUnknown {
  NIMBREL_IID("AF92B542-6A19-453C-82C6-F4A23D61EC2B")
};

struct IServerEnvironment : IUnknown {
  NIMBREL_IID("32D4C328-E473-4615-922C-63C108F55E60")
};

namespace nimbrel::om {

// Registers both factory classes (once per process; done at load).
void RegisterCloudStorageClasses();

}  // namespace nimbrel::om
