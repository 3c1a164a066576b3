#pragma once
// The server's own module: its handle (kept when the library is loaded, for
// the module path of registration and for resources) and the module that
// serves its localized resources.
#include "platform/windows/WinTypes.h"

namespace velmar {

HMODULE GetServerModule();
HMODULE GetResourceModule();

// Called once when the library is loaded / unloaded (the process attach and
// detach of the server's entry point).
void AttachServerModule(HMODULE module);
void DetachServerModule();

}  // namespace velmar
