// The test programs link the subsystem libraries without the shared
// library's entry points: the server module is the program's own.
#include "framework/ServerModule.h"

namespace velmar {
HMODULE GetResourceModule() { return nullptr; }
}  // namespace velmar
