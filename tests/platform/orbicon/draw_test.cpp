// Frames drawn by the engine on the offscreen context: the bare globe, an
// image data set on every face, elevation on the silhouette, and text.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/platform/orbicon/orbicon_gl_util.h"
#include "tests/platform/orbicon/orbicon_test_util.h"

namespace {

using namespace orbicon;
using orbicon::test::Engine;
using orbicon::test::Frame;
using orbicon::test::GlWindow;
using orbicon::test::Rgb;

constexpr int kW = 400, kH = 300;
constexpr double kRadiusKm = 6378.137;

// Eye distances in these tests count globe radii from the centre, while the view wants kilometres
// above the surface, so one radius comes off first: 3.0 gives 2 x 6378.137 = 12756.274 km.
SimpleView ViewAt(double lat, double lon, double eyeDistanceRadii) {
  SimpleView v;
  v.width = kW;
  v.height = kH;
  v.latitude = lat;
  v.longitude = lon;
  v.distanceKm = (eyeDistanceRadii - 1.0) * kRadiusKm;
  return v;
}

Rgb GlobeColour(const vozScene& s) {
  const float* c = s.GetGlobeColor();
  return {int(std::lround(c[0] * 255)), int(std::lround(c[1] * 255)), int(std::lround(c[2] * 255))};
}

// The first and last column of the row whose colour is not the black sky.
std::pair<int, int> LitSpan(const Frame& f, int row) {
  int first = -1, last = -1;
  for (int x = 0; x < f.width; ++x) {
    const Rgb c = f.At(x, row);
    // The channels together must pass 30, so a nearly black pixel such as 10, 10, 10 still counts
    // as sky. A row with no lit pixel returns -1, -1.
    if (c[0] + c[1] + c[2] > 30) {
      if (first < 0) first = x;
      last = x;
    }
  }
  return {first, last};
}

TEST(Draw, BareGlobeIsCentredWithTheExpectedRadius) {
  GlWindow w(kW, kH);
  ASSERT_TRUE(w.Ready());
  Engine e;
  const double d = 3.0;
  ApplySimpleView(&e.scene, ViewAt(0, 0, d));
  EXPECT_TRUE(e.DrawComplete());
  const Frame f = test::Capture(w, "orbicon_bare_globe");
  int width = 0, height = 0;
  double focal = 0;
  e.scene.GetSizeDims(&width, &height, &focal);
  // The projection puts focal / 2 pixels at unit distance (the frustum's
  // half width is width x near / focal).
  const double expected = focal / 2.0 / std::sqrt(d * d - 1.0);
  EXPECT_TRUE(test::Near(f.At(kW / 2, kH / 2), GlobeColour(e.scene)));
  const auto [x0, x1] = LitSpan(f, kH / 2);
  // The limb is where a sight line touches the unit sphere, at an angle whose sine is 1 / d. Its
  // tangent is 1 / sqrt(d * d - 1), about 0.354 for d = 3. Both end columns are lit, hence the +
  // 1: columns 100 to 299 make a width of 200.
  EXPECT_NEAR((x1 - x0 + 1) / 2.0, expected, 2.0);
  EXPECT_NEAR((x0 + x1 + 1) / 2.0, kW / 2.0, 1.5);
  int y0 = -1, y1 = -1;
  for (int y = 0; y < kH; ++y)
    if (test::Near(f.At(kW / 2, y), GlobeColour(e.scene), 30)) {
      if (y0 < 0) y0 = y;
      y1 = y;
    }
  EXPECT_NEAR((y1 - y0 + 1) / 2.0, expected, 2.0);
  EXPECT_NEAR((y0 + y1 + 1) / 2.0, kH / 2.0, 1.5);
  EXPECT_GT(e.scene.GetDrawStats().tilesDrawn, 0);
}

struct ImagePlace {
  const char* name;
  double viewLat, viewLon;
};

class ImageSet : public ::testing::TestWithParam<ImagePlace> {};

TEST_P(ImageSet, ColoursLandOnTheirFacesAndPlaces) {
  const ImagePlace place = GetParam();
  GlWindow w(kW, kH);
  ASSERT_TRUE(w.Ready());
  TempFolder folder;
  Engine e;
  vozDataSet ds(&e.manager, folder.Utf16().c_str());
  ds.SetDataType(0);
  ds.SetTileSize(64);
  vozDataView dv(&ds, &e.globe);
  ApplySimpleView(&e.scene, ViewAt(place.viewLat, place.viewLon, 2.5));
  EXPECT_TRUE(e.DrawComplete());
  const Frame f = test::Capture(w, std::string("orbicon_image_") + place.name);
  double eye[3];
  e.scene.GetObserver(eye);
  const Vec3 eyeDir = Normalized({eye[0], eye[1], eye[2]});
  int checked = 0, wrong = 0;
  // A latitude on a multiple of 30 moves 5 degrees north: -60 becomes -55, 0 becomes 5, 20 stays.
  // Longitudes run -165, -135 and so on, which keeps them 15 degrees from any multiple of 30.
  for (double lat = -80; lat <= 80; lat += 10) {
    // Away from band edges (multiples of 30) and the face borders at 45.
    const double la = lat + (std::fmod(std::fabs(lat), 30.0) == 0 ? 5 : 0);
    for (double lon = -165; lon <= 165; lon += 30) {
      const Vec3 p = GeoToUnit(lon, la);
      // For unit vectors 0.75 means within about 41 degrees of the point below the eye. From 2.5
      // radii the horizon lies at a cosine of 1 / 2.5 = 0.4, about 66 degrees.
      if (Dot(p, eyeDir) < 0.75) continue;  // well inside the visible disc
      double px = 0, py = 0;
      if (!e.Project(kW, kH, p, &px, &py)) continue;
      if (px < 2 || py < 2 || px > kW - 3 || py > kH - 3) continue;
      const Rgb expected = test::PlaceColour(FaceOfGeographic(lon, la), lon, la);
      const Rgb got = f.At(int(px), int(py));
      ++checked;
      if (!test::Near(got, expected, 8)) {
        ++wrong;
        ADD_FAILURE() << place.name << ": lon " << lon << " lat " << la << " expected " << expected[0] << ","
                      << expected[1] << "," << expected[2] << " got " << got[0] << "," << got[1] << "," << got[2];
      }
    }
  }
  // Every sample could have been skipped by the filters above, which would leave wrong at 0, so at
  // least four must really have been compared.
  EXPECT_GE(checked, 4);
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Places, ImageSet,
                         ::testing::Values(ImagePlace{"equator", 20, 30}, ImagePlace{"dateline", -10, 175},
                                           ImagePlace{"north_pole", 75, -100}, ImagePlace{"south_pole", -75, 60},
                                           ImagePlace{"face_corner", 45, -90}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Draw, ElevationRaisesTheSilhouette) {
  GlWindow w(kW, kH);
  ASSERT_TRUE(w.Ready());
  Engine bare;
  ApplySimpleView(&bare.scene, ViewAt(0, 0, 3.0));
  bare.DrawComplete();
  const Frame before = test::Capture(w, "orbicon_elevation_before");

  TempFolder folder;
  Engine e;
  e.view.SetTerrainScale(100.0f);
  vozDataSet ds(&e.manager, folder.Utf16().c_str());
  ds.SetDataType(1);
  ds.SetTileSize(32);
  vozDataView dv(&ds, &e.globe);
  ApplySimpleView(&e.scene, ViewAt(0, 0, 3.0));
  EXPECT_TRUE(e.DrawComplete());
  const Frame after = test::Capture(w, "orbicon_elevation_after");
  // The bump sits on the eastern limb (the right side of the picture): the
  // silhouette grows there and only there.
  const auto [b0, b1] = LitSpan(before, kH / 2);
  const auto [a0, a1] = LitSpan(after, kH / 2);
  EXPECT_GE(a1 - b1, 5);
  EXPECT_NEAR(a0, b0, 1);
  // Row 0 is the top of the frame, so this row lies 60 pixels above the centre, away from the
  // bump, and both of its ends must stay within a pixel.
  const auto [t0, t1] = LitSpan(before, kH / 2 - 60);
  const auto [u0, u1] = LitSpan(after, kH / 2 - 60);
  EXPECT_NEAR(u1, t1, 1);
  EXPECT_NEAR(u0, t0, 1);
}

TEST(Draw, TextLandsInItsStringRect) {
  GlWindow w(400, 200);
  ASSERT_TRUE(w.Ready());
  gmxfManager fonts;
  fonts.SetFont(nullptr, 0, 0, u"DejaVu Sans", 48.0, 0, true);
  vozBitmapFont* font = fonts.CurrentFont();
  ASSERT_NE(font, nullptr);
  EXPECT_FALSE(font->GetFontFile().empty());
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // One unit is one pixel with the origin at the lower left, so ox and oy are window pixels and k
  // is the number of pixels per font unit.
  glOrtho(0, 400, 0, 200, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  const double ox = 20, oy = 80, k = 40;
  glTranslated(ox, oy, 0);
  glScaled(k, k, 1);
  glColor4f(1, 1, 1, 1);
  const char16_t* text = u"Hello, Globe";
  font->PrintString(text, 0.0);
  const Frame f = test::Capture(w, "orbicon_text");
  double r[4];
  font->GetStringRect(text, r);
  // Ink bounding box (window y from the bottom).
  int minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x)
      if (f.At(x, y)[0] > 100) {
        // Captured rows count from the top while the projection counts from the bottom: in this
        // 200 pixel high window row 0 becomes 199.
        const int gy = f.height - 1 - y;
        minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, gy), maxY = std::max(maxY, gy);
      }
  ASSERT_GE(maxX, 0) << "no text drawn";
  EXPECT_GE(minX, ox + k * r[0] - 2);
  EXPECT_LE(maxX, ox + k * r[2] + 2);
  EXPECT_GE(minY, oy + k * r[1] - 2);
  EXPECT_LE(maxY, oy + k * r[3] + 2);
  // The four limits above would also accept text drawn far too small inside the rectangle, so the
  // ink must span more than 85 percent of its width.
  EXPECT_GT(maxX - minX, 0.85 * k * (r[2] - r[0]));
  EXPECT_EQ(font->GetPrintCount(), 1);

  // Centred alignment (style 0xF0): the ink is centred on the origin.
  fonts.SetFont(nullptr, 0, 0, u"DejaVu Sans", 48.0, 0xF0, true);
  EXPECT_EQ(fonts.CurrentFont(), font);
  glClear(GL_COLOR_BUFFER_BIT);
  // The modelview matrix is still the current one. Without the reset the new translation and scale
  // would be applied on top of those of the first text.
  glLoadIdentity();
  glTranslated(200, 100, 0);
  glScaled(k, k, 1);
  font->PrintString(u"HOH", 0.0);
  const Frame g = test::Capture(w, "orbicon_text_centred");
  minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x)
      if (g.At(x, y)[0] > 100) {
        const int gy = g.height - 1 - y;
        minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, gy), maxY = std::max(maxY, gy);
      }
  // HOH is symmetric, so the middle of its ink is also the middle of the string and can be
  // compared with the origin at 200, 100.
  EXPECT_NEAR((minX + maxX) / 2.0, 200, 4);
  EXPECT_NEAR((minY + maxY) / 2.0, 100, 6);
  double offset[2];
  bool empty = true;
  font->CalculateStringOffsetVect(u"HOH", offset, &empty);
  EXPECT_FALSE(empty);
  // Centring moves the start of the text to the left of the origin, so the x offset is negative. A
  // string of spaces only is reported as empty.
  EXPECT_LT(offset[0], 0);
  font->CalculateStringOffsetVect(u"   ", offset, &empty);
  EXPECT_TRUE(empty);
}

}  // namespace
