#pragma once
// The texture definer and loader threads of the displays, as far as the
// displays stop and flush them.
#include <atomic>

#include "platform/windows/Sync.h"

// Under the definer lock clears the per-level pending texture lists; with
// flush, drops the 3D texture loaders' pending requests; with stop, also ends
// the texture threads and sets the process-wide stopping flag (texture
// requests are then accepted and dropped). True while the definer is still
// busy.
bool StopTextureThreads(CRITICAL_SECTION* definerLock, bool stop, bool flush);
// Raised by the texture definer and the texture loader while they work.
std::atomic<bool>& TextureDefinerBusy();
std::atomic<bool>& TextureLoaderBusy();
// The process-wide stopping flag.
bool TextureThreadsStopping();
// Clears the stopping flag (a display that starts texture work again).
void ResetTextureThreadsStopping();
