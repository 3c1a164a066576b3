#pragma once
// Helpers of the cook entry that its tests reach directly.
#include <cstdint>
#include <string_view>

#include "platform/com/ComTypes.h"

namespace cooker {

// The building test of a feature class name: building sublayer and
// furniture classes (exact names, case-sensitive; "Architectural_" +
// a building class counts; names starting with "ExteriorShell" do not).
void DecideBuilding(std::u16string_view name, uint8_t* building, uint8_t* furniture);
// The linear and vertical unit factors (metres per unit) of a reference;
// the vertical one follows the linear one when there is no vertical unit
// and takes the vertical system's direction.
void GetLayerZUnitFactor(IUnknown* reference, double* linear, double* vertical);

}  // namespace cooker
