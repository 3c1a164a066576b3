// Geographic positions and globe coordinates converted in place with their
// normals, the multipatch buffer walk, and the rotate, scale and move of
// geometries on the globe.
#include <cmath>
#include <cstring>
#include <vector>

#include "display/Skyvane.h"
#include "platform/objectmodel/Geometry.h"
#include "render/graphics/GlobeTransforms.h"
#include "tests/render/FrameTestSupport.h"
#include "tests/render/edits/GeometrySupport.h"

namespace {

using edit_test::Make;
using edit_test::Parts;
using render_test::FrameFixture;

velmar::ComPtr<IPoint> Anchor(double x, double y) { return edit_test::MakePoint(x, y); }

Parts PartsOf(IGeometry* g) {
  Parts parts;
  EXPECT_EQ(nimbrel::om::GetGeometryParts(g, parts), S_OK);
  return parts;
}

}  // namespace

TEST_F(FrameFixture, TransformGeographicPositionsToTheGlobe) {
  const struct Case {
    double lon, lat, x, y, z;
  } cases[] = {{0, 0, 1, 0, 0}, {90, 0, 0, 1, 0}, {37, 90, 0, 0, 1}, {-123, 90, 0, 0, 1}, {180, 0, -1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lon << ", " << c.lat);
    double xy[2] = {c.lon, c.lat}, h[1] = {0};
    EXPECT_EQ(GeographicToGlobe(sky, 1, xy, h, nullptr), 0);
    EXPECT_NEAR(xy[0], c.x, 1e-12);
    EXPECT_NEAR(xy[1], c.y, 1e-12);
    EXPECT_NEAR(h[0], c.z, 1e-12);
  }
}

TEST_F(FrameFixture, TransformRoundTripsWithNormalsAndKeepsTheCentre) {
  const double R = sky->globeRadius > 0 ? sky->globeRadius : 6378137.0;
  std::vector<double> xy = {0, 0, 45, 30, -170, -60, 12.5, 89, 100, -10};
  std::vector<double> h = {0, 1000, -250, 8848, 0};
  std::vector<float> n = {0, 0, 1, 1, 0, 0, 0.6f, 0.8f, 0, 0, 0, 0, 0, -1, 0};
  const auto xy0 = xy, h0 = h;
  const auto n0 = n;
  GeographicToGlobe(sky, 5, xy.data(), h.data(), n.data());
  // A vertical normal becomes the radial direction at its point.
  EXPECT_NEAR(n[3 * 0 + 0], 1.0f, 1e-6);
  EXPECT_NEAR(std::sqrt(xy[2] * xy[2] + xy[3] * xy[3] + h[1] * h[1]), 1 + 1000 / R, 1e-12);
  GlobeToGeographic(sky, 5, xy.data(), h.data(), n.data());
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(xy[2 * i], xy0[2 * i], 1e-9) << i;
    EXPECT_NEAR(xy[2 * i + 1], xy0[2 * i + 1], 1e-9) << i;
    EXPECT_NEAR(h[i], h0[i], 1e-6) << i;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(n[3 * i + k], n0[3 * i + k], 1e-6) << i;
  }
  // The centre has no direction: it is left as it is, with its normal.
  double centre[2] = {0, 0}, ch[1] = {0};
  float cn[3] = {0.3f, 0.4f, 0.5f};
  GlobeToGeographic(sky, 1, centre, ch, cn);
  EXPECT_EQ(centre[0], 0.0);
  EXPECT_EQ(centre[1], 0.0);
  EXPECT_EQ(ch[0], 0.0);
  EXPECT_EQ(cn[0], 0.3f);
}

TEST(TransformMultiPatchBuffer, TheWalkRefusesCountsThatDoNotFit) {
  // One part of n points with m M values, k ids and c normals.
  auto make = [](int parts, int n, int m, int k, int c, int start) {
    std::vector<uint8_t> b;
    auto put = [&](const void* p, size_t size) {
      b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + size);
    };
    for (int i = 0; i < parts; ++i) {
      const int32_t pair[2] = {i == 0 ? start : n - 1, 0};
      put(pair, 8);
    }
    const double d = 1.0;
    for (int i = 0; i < 3 * n + 2; ++i) put(&d, 8);
    put(&m, 4);
    if (m != 0)
      for (int i = 0; i < m + 2; ++i) put(&d, 8);
    put(&k, 4);
    for (int i = 0; i < k; ++i) put(&k, 4);
    put(&c, 4);
    const float f = 0;
    for (int i = 0; i < 3 * c; ++i) put(&f, 4);
    return b;
  };
  const struct Case {
    const char* name;
    int parts, n, m, k, c, start;
    int countedPoints;
    bool ok;
  } cases[] = {
      {"plain", 1, 3, 0, 0, 0, 0, 3, true},
      {"M values, ids and normals", 2, 4, 4, 4, 4, 0, 4, true},
      {"M values for fewer points", 1, 3, 2, 0, 0, 0, 3, false},
      {"more ids than points", 1, 3, 0, 4, 0, 0, 3, false},
      {"normals for fewer points", 1, 3, 0, 0, 2, 0, 3, false},
      {"a part start past the points", 1, 3, 0, 0, 0, 3, 3, false},
      {"a negative part start", 1, 3, 0, 0, 0, -1, 3, false},
      {"more points counted than held", 1, 3, 0, 0, 0, 0, 5, false},
      {"no points", 1, 3, 0, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> b = make(c.parts, c.n, c.m, c.k, c.c, c.start);
    MultiPatchLayout layout;
    EXPECT_EQ(WalkMultiPatchBuffer(b.data(), b.size(), c.parts, c.countedPoints, &layout), c.ok);
    if (c.ok) {
      EXPECT_EQ(layout.end, b.size());
      EXPECT_EQ(layout.normalCount, c.c);
    }
    // Cut short by one byte, nothing fits.
    EXPECT_FALSE(WalkMultiPatchBuffer(b.data(), b.size() - 1, c.parts, c.countedPoints, &layout));
  }
}

TEST_F(FrameFixture, TransformMultiPatchesTurnAboutTheLocalVertical) {
  const Parts patch = {{{1, 0, 0}, {2, 0, 100}, {1, 1, 50}}};
  ISkyvanePriv* p = static_cast<ISkyvanePriv*>(sky);
  {
    auto g = Make(9, patch);
    EXPECT_EQ(p->RotateGeometry(g, Anchor(0, 0), 0.0), S_OK);
    const Parts after = PartsOf(g);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(after[0][i].X, patch[0][i].X, 1e-9);
      EXPECT_NEAR(after[0][i].Y, patch[0][i].Y, 1e-9);
      EXPECT_NEAR(after[0][i].Z, patch[0][i].Z, 1e-6);
    }
  }
  {
    // A quarter turn about the vertical at (0, 0), the x axis: the point
    // at longitude 1 on the equator goes to latitude 1 on the meridian.
    auto g = Make(9, patch);
    EXPECT_EQ(p->RotateGeometry(g, Anchor(0, 0), M_PI / 2), S_OK);
    const Parts after = PartsOf(g);
    EXPECT_NEAR(after[0][0].X, 0.0, 1e-9);
    EXPECT_NEAR(after[0][0].Y, 1.0, 1e-9);
    EXPECT_NEAR(after[0][0].Z, 0.0, 1e-6);
    EXPECT_NEAR(after[0][1].Y, 2.0, 1e-9);
    EXPECT_NEAR(after[0][1].Z, 100.0, 1e-6);
    // The envelope follows the changed coordinates.
    velmar::ComPtr<IEnvelope> e;
    g->get_Envelope(&e);
    double y1 = 0;
    e->get_YMax(&y1);
    EXPECT_NEAR(y1, 2.0, 1e-9);
  }
  {
    // Scale and move take a multipatch to the globe and back unchanged.
    auto g = Make(9, patch);
    EXPECT_EQ(p->ScaleGeometry(g, Anchor(0, 0), 3.0), S_OK);
    EXPECT_EQ(p->MoveGeometry(g, 5, 5), S_OK);
    EXPECT_NEAR(PartsOf(g)[0][2].Y, 1.0, 1e-9);
  }
  {
    // A rotation that fails after the conversion (an anchor without a
    // direction) leaves the multipatch in degrees, as it was.
    auto g = Make(9, patch);
    EXPECT_EQ(p->RotateGeometry(g, Anchor(NAN, NAN), 1.0), E_FAIL);
    const Parts after = PartsOf(g);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(after[0][i].X, patch[0][i].X, 1e-9);
      EXPECT_NEAR(after[0][i].Y, patch[0][i].Y, 1e-9);
      EXPECT_NEAR(after[0][i].Z, patch[0][i].Z, 1e-6);
    }
  }
}

TEST_F(FrameFixture, TransformOtherGeometriesThroughTheirOwn2DTransformation) {
  ISkyvanePriv* p = static_cast<ISkyvanePriv*>(sky);
  const Parts square = {{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {0, 0, 0}}};
  const struct Case {
    const char* name;
    int op;  // 0 rotate, 1 scale, 2 move
    double value;
    double x0, y0, x1, y1;
  } cases[] = {
      {"a quarter turn about the anchor", 0, M_PI / 2, -2, 0, 0, 2},
      {"scaled by 2 about the anchor", 1, 2.0, 0, 0, 4, 4},
      {"moved by (3, -1)", 2, 3.0, 3, -1, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = Make(4, square);
    const HRESULT hr = c.op == 0   ? p->RotateGeometry(g, Anchor(0, 0), c.value)
                       : c.op == 1 ? p->ScaleGeometry(g, Anchor(0, 0), c.value)
                                   : p->MoveGeometry(g, c.value, -1.0);
    EXPECT_EQ(hr, S_OK);
    velmar::ComPtr<IEnvelope> e;
    g->get_Envelope(&e);
    double x0, y0, x1, y1;
    e->QueryCoords(&x0, &y0, &x1, &y1);
    EXPECT_NEAR(x0, c.x0, 1e-12);
    EXPECT_NEAR(y0, c.y0, 1e-12);
    EXPECT_NEAR(x1, c.x1, 1e-12);
    EXPECT_NEAR(y1, c.y1, 1e-12);
  }
  // Bad input: no geometry, an object that is none, no anchor.
  EXPECT_EQ(p->RotateGeometry(nullptr, Anchor(0, 0), 1.0), E_INVALIDARG);
  EXPECT_EQ(p->MoveGeometry(static_cast<IUnknown*>(S()), 1, 1), E_FAIL);
  EXPECT_EQ(p->ScaleGeometry(Make(4, square), nullptr, 2.0), E_INVALIDARG);
  EXPECT_EQ(p->RotateGeometry(Make(9, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}), nullptr, 1.0), E_INVALIDARG);
}
