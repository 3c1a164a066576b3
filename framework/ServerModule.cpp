#include "framework/ServerModule.h"

#include "platform/plinthos/Installation.h"

namespace velmar {
namespace {

// Null until the library is loaded (and in programs that link the subsystem
// libraries without it: their resources come from the same table).
HMODULE serverModule = nullptr;
HMODULE resourceModule = nullptr;

}  // namespace

HMODULE GetServerModule() { return serverModule; }
HMODULE GetResourceModule() { return resourceModule; }

void AttachServerModule(HMODULE module) {
  // Thread notifications are not wanted (there are none to disable here).
  serverModule = module;
  HMODULE localized = VELMARLocale::LoadLocalizedRes(module);
  resourceModule = localized ? localized : module;
}

void DetachServerModule() {
  // A separate localized module would be freed here; it can only be the
  // module itself, whose handle is not counted.
  resourceModule = nullptr;
  serverModule = nullptr;
}

}  // namespace velmar
