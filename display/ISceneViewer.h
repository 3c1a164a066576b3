#pragma once
// The host's viewer window, as far as the display calls it: declared with
// the host's object model (ISceneViewer, IGlobeViewer, ICamera and the GL
// context helper live there, beside their classes).
#include "platform/objectmodel/Viewer.h"
