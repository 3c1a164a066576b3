#pragma once
// Helpers of the cook entry that its tests reach directly.
#include <cstdint>
#include <string_view>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ProgressObjects.h"

namespace cooker {

// The scene codes the cooker treats as geographic.
inline bool IsGeographicCode(LONG code) { return code == 4326 || code == 4490 || code == 42047; }

// The tracker's continue answer (preset to go on; true without a tracker).
inline bool TrackerSaysGoOn(IUnknown* tracker) {
  ITrackCancel* t = nullptr;
  if (tracker == nullptr || FAILED(tracker->QueryInterface(__uuidof(ITrackCancel), reinterpret_cast<void**>(&t))) ||
      t == nullptr)
    return true;
  VARIANT_BOOL goOn = VARIANT_TRUE;
  t->Continue(&goOn);
  t->Release();
  return goOn != 0;
}

// The building test of a feature class name: building sublayer and
// furniture classes (exact names, case-sensitive; "Architectural_" +
// a building class counts; names starting with "ExteriorShell" do not).
void DecideBuilding(std::u16string_view name, uint8_t* building, uint8_t* furniture);
// The linear and vertical unit factors (metres per unit) of a reference;
// the vertical one follows the linear one when there is no vertical unit
// and takes the vertical system's direction.
void GetLayerZUnitFactor(IUnknown* reference, double* linear, double* vertical);
// The z offset and factor of the layer's first globe extension (0 and 1
// when it has none, or its heights say nothing).
void ReadLayerHeights(IUnknown* layer, double* offset, double* factor);
// The display's geographic WGS 1984 reference, made on first use into slot
// (which keeps a reference); null when it cannot be made.
IUnknown* CachedGeographicReference(IUnknown** slot);

}  // namespace cooker
