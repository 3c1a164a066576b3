#pragma once
// The table and layer utilities of the host.
#include "platform/com/ComTypes.h"

struct IMap;
struct IArray;

// A new array (*layers) of the map's layers, group members included, that
// answer iid, in map order. E_POINTER for a null map or out pointer.
HRESULT FindMatchingLayers(IMap* map, REFIID iid, IArray** layers);
