#pragma once
// The 3D settings of a layer drawn from a cooked scene layer (a scene layer
// package or folder): a multi-LOD layer whose tree name is the scene
// layer's path. Lit and smooth-shaded, no face culling.
#include <string>

#include "platform/objectmodel/Layer3DProperties.h"

namespace nimbrel::om {

// A new settings object (count 1) as I3DProperties; null when out of memory.
I3DProperties* CreateSceneLayer3DProperties(const std::u16string& path);

}  // namespace nimbrel::om
