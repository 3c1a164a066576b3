#pragma once
// The process-wide cache of converted engine objects (large serialised
// objects met again share one drawing tree until the purge finds them
// unused; UpdateCachedObjectsCallback in EngineCallbacks.h).

// The number of trees the cache holds.
int CachedObjectCount();
