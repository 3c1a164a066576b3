#pragma once
// Geometries of the object model. IEnvelope is reached by interface id only so
// far (the extent helper asks a cloned object for it); its operations are
// declared as their callers arrive.
#include "platform/com/ComTypes.h"

struct IEnvelope : IUnknown {
  NIMBREL_IID("1B077914-38C5-11D0-92D2-00805F7C28B0")
};
