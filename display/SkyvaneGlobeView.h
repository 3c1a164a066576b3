#pragma once
// The display's engine globe view: the engine's view of one globe in the
// display's scene, destroyed through the display's own (virtual) destructor.
#include "platform/orbicon/Scene.h"

class SkyvaneGlobeView : public gmxvGlobeView {
 public:
  SkyvaneGlobeView(vozGlobe* globe, vozScene* scene) : gmxvGlobeView(globe, scene) {}
  ~SkyvaneGlobeView() override = default;
};
