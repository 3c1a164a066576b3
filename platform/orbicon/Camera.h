#pragma once
// The engine's camera model: the view parameters a scene receives
// (vozScene::SetViewParameters) turned into its view matrix, and a view
// set-up that fills a scene the way the display's frustum set-up does, for
// hosts and tests that have no camera object of their own.
//
// View parameters P0..P5 with a distance D (km):
//   P0 latitude, P1 longitude of the target (degrees), P2 the target's height
//   above the globe (km), P3 heading (degrees clockwise from north),
//   P4 inclination (degrees), P5 roll (degrees).
//   P4 >= 0 (orbit about a target): the observer looks at the target from D
//   km away, from P4 degrees above the target's horizon (90: straight down),
//   facing the heading; the roll turns the picture about the line of sight.
//   P4 < 0 (flying, the observer's own position): the observer stands D km
//   above (P0, P1) and looks along the heading, -P4 degrees below its
//   horizon.
#include "platform/orbicon/ViewMath.h"

class vozScene;

namespace orbicon {

// The view matrix (globe units, column-major) of the parameters for a globe
// of the given radius (km); eye receives the observer position.
void ViewMatrixFromParameters(const double p[6], double distanceKm, double radiusKm, double matrix[16], Vec3* eye);

// The view set-up of one frame for an orbit about a target: size dims with
// the focal length of the field of view (degrees, over the diagonal), the
// view parameters, the matrix scale, the far factor and the three frustums
// (near 0.1 and far 1.0 before scaling, the whole view as the window).
struct SimpleView {
  int width = 800, height = 600;
  double fovDegrees = 45.0;
  double latitude = 0, longitude = 0;  // the target
  double distanceKm = 20000;           // from the target
  double heading = 0, inclination = 90, roll = 0;
  double targetHeightKm = 0;
};
void ApplySimpleView(vozScene* scene, const SimpleView& view);

}  // namespace orbicon
