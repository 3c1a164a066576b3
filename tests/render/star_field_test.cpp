// The star field: the star table's rows and bounds, the size classes, and
// the stars in a frame where the sky is black.
#include <cmath>
#include <cstdio>
#include <string>

#include "FrameTestSupport.h"
#include "display/ISkyvaneRendering3.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Globe.h"
#include "render/StarField.h"
#include "render/StarTable.h"

using namespace render_test;

namespace {

constexpr double kPi = 3.141592653589793;

// True when v has at most two decimals.
bool TwoDecimals(double v) { return std::fabs(v * 100.0 - std::round(v * 100.0)) < 1e-6; }

// One pass collects the extremes of the three columns and checks the order. Rows ascend by right
// ascension and equal neighbours are allowed, so a new row has to go into its place and not to the
// end.
TEST(StarTable, RowsKeepTheirBoundsOrderAndForm) {
  // Start beyond any possible value, so that the first row sets both the low and the high of each
  // column.
  double low[3] = {1e9, 1e9, 1e9}, high[3] = {-1e9, -1e9, -1e9};
  int notTwoDecimals = 0;
  for (size_t i = 0; i < kStarCount; ++i) {
    const double v[3] = {kStarTable[i].rightAscension, kStarTable[i].declination, kStarTable[i].magnitude};
    for (int k = 0; k < 3; ++k) {
      low[k] = std::min(low[k], v[k]);
      high[k] = std::max(high[k], v[k]);
      if (!TwoDecimals(v[k])) ++notTwoDecimals;
    }
    if (i > 0) {
      EXPECT_LE(kStarTable[i - 1].rightAscension, v[0]) << "row " << i;
    }
  }
  EXPECT_EQ(low[0], 0.26);
  EXPECT_EQ(high[0], 359.97);
  EXPECT_EQ(low[1], -88.95);
  EXPECT_EQ(high[1], 89.26);
  EXPECT_EQ(low[2], -1.44);
  EXPECT_EQ(high[2], 5.99);
  EXPECT_EQ(notTwoDecimals, 1);  // the declination -0.000833 of row 2407
  EXPECT_LT(high[2], 6.0);
}

// The values are tied to their indices, so a row added or dropped before one of them makes the
// test fail even if the rest of the table is unchanged. Row 1408 holds the smallest magnitude and
// row 4991 the largest right ascension.
TEST(StarTable, ReferenceRowsAreExact) {
  struct Row {
    size_t index;
    double ra, dec, mag;
  };
  const Row rows[] = {{0, 0.26, -48.8, 5.71},      {1, 0.33, -50.33, 5.53},        {2, 0.39, -77.06, 4.78},
                      {1324, 95.98, -52.69, -0.62}, {1408, 101.28, -16.71, -1.44}, {2407, 165.9, -0.000833, 5.95},
                      {3899, 279.23, 38.78, 0.03},  {4991, 359.97, -65.57, 4.49}};
  for (const Row& r : rows) {
    SCOPED_TRACE("row " + std::to_string(r.index));
    EXPECT_EQ(kStarTable[r.index].rightAscension, r.ra);
    EXPECT_EQ(kStarTable[r.index].declination, r.dec);
    EXPECT_EQ(kStarTable[r.index].magnitude, r.mag);
  }
}

TEST(StarField, ClassesAndPointSizes) {
  // The upper limit belongs to the class: 5.5 is still class 1 and 5.51 is class 2, with the same
  // step after 5.8 and 5.95.
  const struct {
    double magnitude;
    int starClass;
  } classes[] = {{-1.44, 1}, {5.5, 1}, {5.51, 2}, {5.8, 2}, {5.81, 3}, {5.95, 3}, {5.96, 4}, {5.99, 4}};
  for (const auto& c : classes) EXPECT_EQ(StarClass(c.magnitude), c.starClass) << c.magnitude;
  // Sizes grow in proportion to the resolution, so 192 dpi doubles each of the values at 96.
  const float at96[4] = {1.0f, 1.5f, 2.5f, 3.5f}, at192[4] = {2.0f, 3.0f, 5.0f, 7.0f};
  for (int c = 1; c <= 4; ++c) {
    EXPECT_EQ(StarPointSize(c, 96), at96[c - 1]);
    EXPECT_EQ(StarPointSize(c, 192), at192[c - 1]);
  }
}

class StarFrame : public FrameFixture {
 protected:
  // The host's globe first, as a host attaches it: the camera takes its radius.
  void SetUp() override {
    FrameFixture::SetUp();
    ASSERT_EQ(PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_ALL, IGlobeObject::kIID, reinterpret_cast<void**>(&globe)),
              S_OK);
    ASSERT_EQ(S()->putref_Globe(globe), S_OK);
  }
  void TearDown() override {
    // The fixture takes its display down first, while the test still holds a reference to the
    // globe. The globe stays null when SetUp() stopped early.
    FrameFixture::TearDown();
    if (globe) globe->Release();
  }
  IGlobeObject* globe = nullptr;
  // Reads the flag back after setting it, so a frame that lacks stars cannot be put down to a
  // setting that was not taken.
  void ShowStars(bool on) {
    ISkyvaneRendering3* rendering = nullptr;
    ASSERT_EQ(sky->GetNonDelegatingUnknown()->QueryInterface(__uuidof(ISkyvaneRendering3),
                                                             reinterpret_cast<void**>(&rendering)),
              S_OK);
    ASSERT_EQ(rendering->put_ShowStars(on ? VARIANT_TRUE : VARIANT_FALSE), S_OK);
    VARIANT_BOOL flag = 0;
    rendering->get_ShowStars(&flag);
    EXPECT_EQ(flag != 0, on);
    rendering->Release();
  }
  // The flag and the camera have to be set before drawing, and pixels are read only after the
  // frame has been drawn to completion.
  Pixels Frame(bool stars, double latitude, double longitude, double altitudeKm) {
    ShowStars(stars);
    Place(latitude, longitude, altitudeKm);
    EXPECT_EQ(DrawUntilComplete(), S_OK);
    return Read();
  }
  static int BrightPixels(const Pixels& p) {
    int n = 0;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) {
        const uint8_t* c = p.At(x, y);
        // All three channels must exceed 100, so a pixel that is strong in one colour does not
        // count as a star.
        if (c[0] > 100 && c[1] > 100 && c[2] > 100) ++n;
      }
    return n;
  }
};

TEST_F(StarFrame, BrightPointsAroundTheGlobeOnlyWithTheFlag) {
  Attach(800, 600);
  // The globe itself may have bright pixels, so the frame without stars serves as the base and
  // only the increase is judged.
  const int without = BrightPixels(Frame(false, 0, 0, 60000));
  const int with = BrightPixels(Frame(true, 0, 0, 60000));
  EXPECT_GE(with, without + 30);
  EXPECT_NE(sky->frame.starList, 0u);
}

TEST_F(StarFrame, BelowTheStarDistanceTheFrameIsUnchanged) {
  Attach(320, 240);
  // 150 km up is 1.0235 globe radii: no stars.
  const Pixels without = Frame(false, 10, 20, 150);
  const Pixels with = Frame(true, 10, 20, 150);
  // Compares the whole image byte by byte, so a single star pixel would show.
  EXPECT_EQ(with.rgba, without.rgba);
}

TEST_F(StarFrame, AStarShowsWhereTheSkySphereProjectsIt) {
  Attach(800, 600);
  // Look past the globe 8 degrees beside the star of row 2.
  const StarRow& star = kStarTable[2];
  // A camera above the opposite point looks through the globe's centre towards declination + 8 at
  // the star's right ascension. From 60000 km the globe covers about 5.5 degrees around the
  // centre, so a star 8 degrees away is not hidden.
  const Pixels p = Frame(true, -(star.declination + 8.0), star.rightAscension + 180.0, 60000);
  const FrameState& f = sky->frame;
  double nearest = 0, farthest = 0, extra = 0;
  ASSERT_EQ(camera->GetViewDistances(0, 1.0, &nearest, &farthest, &extra, &extra), S_OK);
  // Halfway between the near and far distances, so that the point lies inside the depth range.
  const double r = (nearest + farthest) / 2;
  const double la = star.declination * kPi / 180, lo = star.rightAscension * kPi / 180;
  // The star's direction as a unit vector, with right ascension taken as longitude and declination
  // as latitude.
  const double u[3] = {std::cos(la) * std::cos(lo), std::cos(la) * std::sin(lo), std::sin(la)};
  double projection[16];
  viewer->MakeContextCurrent();
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  const double s = f.matrixScale;
  // Dividing all six values by one scale leaves x and y of the projection as they are and brings
  // the near and far planes into the unscaled units of the observer.
  glFrustum(f.narrow[0] / s, f.narrow[1] / s, f.narrow[2] / s, f.narrow[3] / s, f.narrow[4] / s, f.narrow[5] / s);
  glGetDoublev(GL_PROJECTION_MATRIX, projection);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  const GLint viewport[4] = {0, 0, 800, 600};
  double wx = 0, wy = 0, wz = 0;
  // The sphere is centred on the observer and not on the globe, so a star keeps its direction
  // wherever the camera stands.
  ASSERT_EQ(gluProject(f.observer[0] + r * u[0], f.observer[1] + r * u[1], f.observer[2] + r * u[2], f.sceneMatrix,
                       projection, viewport, &wx, &wy, &wz),
            GL_TRUE);
  // The margin of two pixels keeps the 3 x 3 search below inside the image.
  ASSERT_TRUE(wx > 2 && wx < 797 && wy > 2 && wy < 597 && wz > 0 && wz < 1) << wx << "," << wy << "," << wz;
  // OpenGL counts window rows from the bottom and the image from the top, hence 599 minus the row.
  const int column = int(std::floor(wx)), row = 600 - 1 - int(std::floor(wy));
  int brightest = 0;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const uint8_t* c = p.At(column + dx, row + dy);
      // Takes the weakest channel of each pixel and the best of the nine pixels, which allows the
      // star to be off by one pixel through rounding.
      brightest = std::max(brightest, int(std::min({c[0], c[1], c[2]})));
    }
  EXPECT_GT(brightest, 100) << "no star at " << column << "," << row;
}

}  // namespace
