// Frames drawn through the display's redraw into an offscreen viewer: the
// globe where the camera puts it, the sky colour of the altitude bands, the
// engine's internal size and a finite view at the edges.
#include <cmath>

#include "FrameTestSupport.h"
#include "platform/orbicon/Manager.h"
#include "render/ViewFrustum.h"

using namespace render_test;

namespace {

constexpr double kPi = 3.141592653589793;

// A run of pixels from first to last, both inclusive, where -1 means none was found. Pixels are
// counted by their edges, so 0 to 319 gives the centre 160 and the radius 160, which compare
// directly with half a window width.
struct Extent {
  int first = -1, last = -1;
  double Centre() const { return (first + last + 1) / 2.0; }
  double Radius() const { return (last - first + 1) / 2.0; }
};

// Sums the differences of red, green and blue in 8-bit steps and ignores alpha. Allowing a total
// of up to 11 absorbs rounding of the clear colour.
bool IsSky(const uint8_t* p, const float clear[4]) {
  int diff = 0;
  for (int i = 0; i < 3; ++i) diff += std::abs(int(p[i]) - int(std::lround(clear[i] * 255.0f)));
  return diff < 12;
}

struct GlobeCase {
  const char* name;
  // When false, the camera stays where the fixture left it and the position and altitude below go
  // unused.
  bool place;
  double latitude, longitude, altitudeKm;
  int width, height;
};

class GlobePlacement : public FrameFixture, public ::testing::WithParamInterface<GlobeCase> {};

TEST_P(GlobePlacement, GlobeIsCentredWithTheRadiusOfItsDistance) {
  const GlobeCase& c = GetParam();
  Attach(c.width, c.height);
  double altitudeKm = 19000.0;  // the full view of a 30 degree camera
  if (c.place) {
    Place(c.latitude, c.longitude, c.altitudeKm);
    altitudeKm = c.altitudeKm;
  }
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  // The clear colour depends on the altitude, so it is read back after the frame instead of being
  // assumed.
  float clear[4];
  glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
  const Pixels p = Read();
  ASSERT_EQ(p.width, c.width);
  ASSERT_EQ(p.height, c.height);

  // Scans the middle row and the middle column. The first hit is kept and the last one
  // overwritten, so sky-coloured pixels inside the globe do not shorten the extent.
  Extent across, down;
  for (int x = 0; x < p.width; ++x) {
    if (!IsSky(p.At(x, p.height / 2), clear)) {
      if (across.first < 0) across.first = x;
      across.last = x;
    }
  }
  for (int y = 0; y < p.height; ++y) {
    if (!IsSky(p.At(p.width / 2, y), clear)) {
      if (down.first < 0) down.first = y;
      down.last = y;
    }
  }
  ASSERT_GE(across.first, 0) << "no globe in the frame";
  EXPECT_TRUE(IsSky(p.At(0, 0), clear)) << "the corner shows the sky";

  const double radiusKm = 6378.137;
  // Distance of the camera from the globe's centre in globe radii; the visible edge then lies at
  // the half angle asin(1 / d).
  const double d = 1.0 + altitudeKm / radiusKm;
  // Half the window diagonal over the tangent of half the 30 degree view angle, rounded down. A
  // 320 by 240 window has the diagonal 400, so 200 / 0.26795 gives 746.
  const double focal =
      std::floor(std::sqrt(double(c.width) * c.width + double(c.height) * c.height) * 0.5 / std::tan(15.0 * kPi / 180.0));
  // The frustum's half width is the engine width over the focal length, so a
  // half angle a shows at focal * tan(a) / 2 pixels.
  const double expected = focal * std::tan(std::asin(1.0 / d)) / 2.0;
  // At 20000 km and 320 by 240, d is about 4.136 and the expected radius about 93 pixels, which
  // allows about 3.4 pixels of error.
  const double tolerance = 1.5 + expected * 0.02;
  EXPECT_NEAR(across.Centre(), c.width / 2.0, 1.5);
  EXPECT_NEAR(down.Centre(), c.height / 2.0, 1.5);
  EXPECT_NEAR(across.Radius(), expected, tolerance);
  EXPECT_NEAR(down.Radius(), expected, tolerance);
}

INSTANTIATE_TEST_SUITE_P(Views, GlobePlacement,
                         ::testing::Values(GlobeCase{"FullView", false, 0, 0, 0, 320, 240},
                                           GlobeCase{"Equator", true, 0, 0, 20000, 320, 240},
                                           GlobeCase{"FarSouthEast", true, -30, 120, 40000, 200, 300},
                                           GlobeCase{"NearPole", true, 89, 10, 25000, 256, 256}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SkyCase {
  double altitudeKm;
  float r, g, b;
};

class SkyBands : public FrameFixture, public ::testing::WithParamInterface<SkyCase> {};

TEST_P(SkyBands, ClearColourFollowsTheAltitudeBand) {
  const SkyCase& c = GetParam();
  Attach(64, 48);
  Place(10, 20, c.altitudeKm);
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  float clear[4];
  glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
  EXPECT_NEAR(clear[0], c.r, 2e-3);
  EXPECT_NEAR(clear[1], c.g, 2e-3);
  EXPECT_NEAR(clear[2], c.b, 2e-3);
  EXPECT_FLOAT_EQ(clear[3], 1.0f);
}

// The expected colours lie on a linear fade from full at 100 km to black at 300 km: half remains
// at 200 km and a quarter at 250 km.
INSTANTIATE_TEST_SUITE_P(Altitudes, SkyBands,
                         ::testing::Values(SkyCase{20, 0.4f, 0.6f, 0.8f}, SkyCase{100, 0.4f, 0.6f, 0.8f},
                                           SkyCase{200, 0.2f, 0.3f, 0.4f}, SkyCase{250, 0.1f, 0.15f, 0.2f},
                                           SkyCase{300, 0, 0, 0}, SkyCase{19000, 0, 0, 0}));

TEST_F(FrameFixture, EngineSizeIsLimitedToTheMaximumInternalViewport) {
  Attach(2000, 500);
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  int width = 0, height = 0;
  double focal = 0;
  sky->engineManager->FirstScene()->GetSizeDims(&width, &height, &focal);
  // The longer side is cut from 2000 to 1024 and the shorter one shrinks by the same factor, 500 *
  // 0.512 = 256. The GL viewport checked below keeps the full window size.
  EXPECT_EQ(width, 1024);
  EXPECT_EQ(height, 256);
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[2], 2000);
  EXPECT_EQ(viewport[3], 500);
}

bool AllFinite(const double* v, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

TEST_F(FrameFixture, ObserverOnTheGlobeStillGivesAFiniteView) {
  Attach(64, 48);
  Place(0, 0, 0);
  const HRESULT hr = DrawUntilComplete();
  // At altitude 0 a frame that reports S_FALSE is accepted too; what matters is that the matrices
  // it leaves in GL hold no NaN or infinity.
  EXPECT_TRUE(hr == S_OK || hr == S_FALSE);
  double projection[16], modelView[16];
  glGetDoublev(GL_PROJECTION_MATRIX, projection);
  glGetDoublev(GL_MODELVIEW_MATRIX, modelView);
  EXPECT_TRUE(AllFinite(projection, 16));
  EXPECT_TRUE(AllFinite(modelView, 16));
  double nearPlane = 0, farPlane = 0;
  ProjectionPlanes(&nearPlane, &farPlane);
  // A perspective projection needs a near plane in front of the eye and a far plane beyond it.
  EXPECT_GT(nearPlane, 0.0);
  EXPECT_GT(farPlane, nearPlane);
}

TEST_F(FrameFixture, SmallestWindowStillGivesAFiniteFrustum) {
  Attach(1, 1);
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  double projection[16];
  glGetDoublev(GL_PROJECTION_MATRIX, projection);
  EXPECT_TRUE(AllFinite(projection, 16));
  EXPECT_TRUE(std::isfinite(LabelScale()));
}

// The engine's callback with its own radius beyond 1.02 puts the far plane
// five times further out (two radii either side of the limit give nearly the
// same view otherwise).
TEST_F(FrameFixture, EngineRadiusBeyondTheGlobeExtendsTheFarPlane) {
  Attach(64, 48);
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  double belowNear = 0, belowFar = 0, aboveNear = 0, aboveFar = 0;
  AdjustGlobeViewProps(sky, 1.0199);
  // The planes are read before the next call, which sets up the view again.
  ProjectionPlanes(&belowNear, &belowFar);
  AdjustGlobeViewProps(sky, 1.0201);
  ProjectionPlanes(&aboveNear, &aboveFar);
  EXPECT_NEAR(aboveFar / belowFar, 5.0, 5e-3);
  EXPECT_NEAR(aboveNear, belowNear, belowNear * 1e-3);
}

}  // namespace
