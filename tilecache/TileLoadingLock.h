#pragma once
// The process-wide tile-loading lock: the engine's tile codec of a display is
// used under it by the display's tile loading and by cache jobs running in
// the same process (spin count 4000).
#include "platform/windows/Sync.h"

CRITICAL_SECTION* TileLoadingLock();
