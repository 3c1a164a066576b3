// Polygons and lines draped on the globe, drawn in frames on llvmpipe, and
// the stencil drawing state they run in.
#include <thread>
#include <vector>

#include "display/ISkyvanePriv.h"
#include "platform/objectmodel/Geometry.h"
#include "render/DrapeGeometry.h"
#include "render/StencilDrawing.h"
#include "render/graphics/GCVertices.h"
#include "tests/render/DrapeFrameSupport.h"

using drape_test::DrapeFrame;

namespace {

// A closed lon/lat ring as the shape buffer view packs it.
std::vector<double> Square(double west, double south, double east, double north) {
  // Five points counter-clockwise from the south-west corner, the first repeated to close the
  // ring. That makes ten doubles, so callers pass size() / 2 = 5 as the point count.
  return {west, south, east, south, east, north, west, north, west, south};
}

// The caller owns the returned reference and has to Release it. A failed creation is only an
// EXPECT, so the test goes on with whatever g holds, null at the start.
IGeometry* MakeGeometry(LONG type, const std::vector<std::vector<WKSPointZ>>& parts) {
  IGeometry* g = nullptr;
  EXPECT_EQ(nimbrel::om::CreateGeometry(type, parts, false, nullptr, &g), S_OK);
  return g;
}

// One combination of the switches handed to DrapeFrame::Forms; the name goes into the failure
// trace and the name of the saved frame.
struct Form {
  const char* name;
  bool twoSided, ati, nvClamp, program;
};
// Three ways of counting (two-sided, ATI, single) each with and without the clamp. Clamp and
// program are switched together, and the first row is the reference the others are compared with.
constexpr Form kForms[] = {
    {"ext-clamped", true, true, true, true},     {"ati-clamped", false, true, true, true},
    {"single-clamped", false, false, true, true}, {"ext-unclamped", true, true, false, false},
    {"ati-unclamped", false, true, false, false}, {"single-unclamped", false, false, false, false},
};

// Draws the same square once per form and checks each frame twice: at chosen points, then pixel by
// pixel against the first form.
TEST_F(DrapeFrame, DrapedSquareIsRedInEveryCountingForm) {
  Place(0, 0, 10000);
  Settle();
  const std::vector<double> ring = Square(-10, -10, 10, 10);
  std::vector<uint8_t> first;
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    Forms(f.twoSided, f.ati, f.nvClamp, f.program);
    // Starts as a failure, so a callback that never ran cannot pass for S_OK.
    HRESULT hr = E_FAIL;
    const render_test::Pixels p =
        Frame([&] { hr = sky->FillDrapedPolygonPart(int32_t(ring.size() / 2), ring.data()); },
              std::string("drape-square-") + f.name);
    EXPECT_EQ(hr, S_OK);
    int x = 0, y = 0;
    ASSERT_TRUE(PixelOf(0, 0, &x, &y));
    EXPECT_TRUE(IsRed(p.At(x, y)));
    // The square ends at 10 degrees, so 20 degrees east and 20 degrees south are both well outside
    // it.
    ASSERT_TRUE(PixelOf(20, 0, &x, &y));
    EXPECT_FALSE(IsRed(p.At(x, y)));
    ASSERT_TRUE(PixelOf(0, -20, &x, &y));
    EXPECT_FALSE(IsRed(p.At(x, y)));
    // Every form covers the same pixels.
    if (first.empty()) {
      // Still empty only on the first pass, so that frame becomes the reference.
      first = p.rgba;
    } else {
      size_t differ = 0;
      // Steps by 4 because the pixels are RGBA. Only red or not red is compared, so small shade
      // differences between the forms do not count.
      for (size_t i = 0; i < first.size(); i += 4) differ += IsRed(&first[i]) != IsRed(&p.rgba[i]);
      // A few pixels along the edges may fall differently; a form that missed part of the ring
      // would differ by far more than 8.
      EXPECT_LE(differ, 8u) << "red pixels differing from the first form";
    }
  }
}

// The ring runs from 60 to 120 degrees east, so the limb at 70.5 passes through it: the near part
// has to be drawn and the far part dropped.
TEST_F(DrapeFrame, PolygonOverTheHorizonIsCutAtTheLimb) {
  // From three globe radii away the limb lies at about 70.5 degrees.
  Place(0, 0, 2 * 6378.137);
  Settle();
  const std::vector<double> ring = Square(60, -10, 120, 10);
  HRESULT hr = E_FAIL;
  const render_test::Pixels p =
      Frame([&] { hr = sky->FillDrapedPolygonPart(int32_t(ring.size() / 2), ring.data()); }, "drape-limb");
  EXPECT_EQ(hr, S_OK);
  int x = 0, y = 0;
  // 65 degrees is inside both the ring and the visible cap.
  ASSERT_TRUE(PixelOf(65, 0, &x, &y));
  EXPECT_TRUE(IsRed(p.At(x, y)));
  ASSERT_TRUE(PixelOf(69, 0, &x, &y));
  // 69 degrees is only about 1.5 degrees short of the limb, where the surface is seen almost
  // edge-on, so the pixel one step towards the centre is sampled. The scan below starts from this
  // x.
  EXPECT_TRUE(IsRed(p.At(x - 1, y)));
  // Nothing of it beyond the limb: the sky right of the globe on its row.
  for (int sx = x + 6; sx < kSide; ++sx) ASSERT_FALSE(IsRed(p.At(sx, y))) << sx;
  // Entirely behind the globe: nothing drawn.
  const std::vector<double> behind = Square(170, -10, 190, 10);
  // hr still holds S_OK from the first frame, so S_FALSE can only come from this call.
  Frame([&] { hr = sky->FillDrapedPolygonPart(int32_t(behind.size() / 2), behind.data()); });
  EXPECT_EQ(hr, S_FALSE);
}

// With the eye inside the volume, parts of it lie behind or very close to the observer. Both ways
// of coping are run, the depth clamp and the changed projection, and neither may leave the
// projection matrix altered.
TEST_F(DrapeFrame, ObserverInsideThePrismStillColoursTheGround) {
  // From 50 km the horizon is some 7 degrees away: the ring's corners are in
  // sight, and the observer is inside the prism's box.
  Place(0, 0, 50);
  Settle();
  const std::vector<double> ring = Square(-5, -5, 5, 5);
  for (bool clamp : {true, false}) {
    SCOPED_TRACE(clamp ? "depth clamp" : "far-plane-free projection");
    // Clamp and program go on or off together, as in kForms; the two-sided and ATI switches stay
    // on.
    Forms(true, true, clamp, clamp);
    double before[16], after[16];
    const render_test::Pixels p = Frame(
        [&] {
          // Read inside the frame callback, directly around the call, so that nothing else the
          // frame does can hide or cause a difference.
          glGetDoublev(GL_PROJECTION_MATRIX, before);
          EXPECT_EQ(sky->FillDrapedPolygonPart(int32_t(ring.size() / 2), ring.data()), S_OK);
          glGetDoublev(GL_PROJECTION_MATRIX, after);
        },
        clamp ? "drape-inside-clamped" : "drape-inside-unclamped");
    EXPECT_TRUE(IsRed(p.At(kSide / 2, kSide / 2)));
    // Ten pixels from the image border: the colour has to reach out there and not only cover the
    // centre.
    EXPECT_TRUE(IsRed(p.At(kSide / 2, kSide - 10)));
    // Compared exactly and not with a tolerance, so the old matrix has to come back entry for
    // entry.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(before[i], after[i]) << "projection restored";
  }
}

// Feeds the same two squares in by two routes, as a geometry with two parts and as a range of
// container records, and expects the same points to be red.
TEST_F(DrapeFrame, GeometriesAndContainersDrapeTheirRings) {
  Place(0, 0, 10000);
  Settle();
  // Two parts, the second a hole-free ring of its own.
  IGeometry* polygon = MakeGeometry(4, {{{-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}, {-10, -10, 0}},
                                        {{30, 30, 0}, {40, 30, 0}, {40, 40, 0}, {30, 40, 0}, {30, 30, 0}}});
  HRESULT hr = E_FAIL;
  render_test::Pixels p = Frame([&] { hr = sky->DrawDrapedPolygon(polygon); }, "drape-geometry");
  EXPECT_EQ(hr, S_OK);
  int x = 0, y = 0;
  ASSERT_TRUE(PixelOf(0, 0, &x, &y));
  EXPECT_TRUE(IsRed(p.At(x, y)));
  ASSERT_TRUE(PixelOf(35, 35, &x, &y));
  EXPECT_TRUE(IsRed(p.At(x, y)));
  // Lies between the two squares, which end at 10 and start at 30 degrees, so the gap must stay
  // uncoloured.
  ASSERT_TRUE(PixelOf(20, 20, &x, &y));
  EXPECT_FALSE(IsRed(p.At(x, y)));

  // While a capture flag is set nothing reaches OpenGL.
  sky->recordingFlagA = 1;
  p = Frame([&] { hr = sky->DrawDrapedPolygon(polygon); });
  // Cleared before the checks, because a failing ASSERT leaves the test at once and would leave
  // the flag set.
  sky->recordingFlagA = 0;
  EXPECT_EQ(hr, S_FALSE);
  // x and y still point at (20, 20) from the check above, so the centre has to be looked up again.
  ASSERT_TRUE(PixelOf(0, 0, &x, &y));
  EXPECT_FALSE(IsRed(p.At(x, y)));
  polygon->Release();

  // A container range of two rings split by an empty position.
  GCVertices container(16);
  // Fills only the globe position of record i, at height 0; the draping reads the container's
  // rings from there.
  auto put = [&](int i, double lon, double lat) {
    double g[3];
    sky->GlobePosition(lon, lat, 0, g);
    container.vertices[i].globe = WKSPointZ{g[0], g[1], g[2]};
  };
  // These rings are not closed by a repeated first point, unlike those from Square: four records
  // make the whole ring.
  put(0, -10, -10), put(1, 10, -10), put(2, 10, 10), put(3, -10, 10);
  container.vertices[4].globe = WKSPointZ{NAN, NAN, NAN};
  put(5, 30, 30), put(6, 40, 30), put(7, 40, 40), put(8, 30, 40);
  container.count = 9;
  // The count goes in as the records available and comes back as the records consumed.
  int32_t used = 9, second = 0;
  HRESULT first = E_FAIL, next = E_FAIL;
  p = Frame([&] {
    first = sky->DrawDrapedPolygonVolume(0, &used, &container);
    // The first call takes four vertices and the empty record, 5 in all, so the second starts at
    // record 5 with 9 - 5 = 4 left. A caller walks a range of many rings this way.
    second = 9 - used;
    next = sky->DrawDrapedPolygonVolume(used, &second, &container);
  });
  EXPECT_EQ(first, S_OK);
  // Counts the separator too; without it the next call would start on the empty record.
  EXPECT_EQ(used, 5);
  EXPECT_EQ(next, S_OK);
  EXPECT_EQ(second, 4);
  ASSERT_TRUE(PixelOf(0, 0, &x, &y));
  EXPECT_TRUE(IsRed(p.At(x, y)));
  ASSERT_TRUE(PixelOf(35, 35, &x, &y));
  EXPECT_TRUE(IsRed(p.At(x, y)));
}

// Runs each refusal inside one frame. A null argument answers E_INVALIDARG, while a ring too short
// or outside the records answers S_FALSE.
TEST_F(DrapeFrame, BadRingsDrawNothingAndReadNothingOutside) {
  Place(0, 0, 10000);
  Settle();
  // Holds a single pair, so a call that read a second point would run past the array.
  const double one[2] = {0, 0};
  GCVertices container(4);
  container.count = 40;  // beyond the capacity a host claims
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT expected;
  } cases[] = {
      {"null pairs", [&] { return sky->FillDrapedPolygonPart(5, nullptr); }, E_INVALIDARG},
      {"count 0", [&] { return sky->FillDrapedPolygonPart(0, one); }, S_FALSE},
      {"count 1", [&] { return sky->FillDrapedPolygonPart(1, one); }, S_FALSE},
      {"null container", [&] {
         // The count is passed by address and may be written, so every case has a variable of its
         // own.
         int32_t n = 3;
         return sky->DrawDrapedPolygonVolume(0, &n, nullptr);
       }, E_INVALIDARG},
      {"two vertices", [&] {
         // Start and count both fit the capacity of 4 here; two vertices are refused because they
         // enclose no area.
         int32_t n = 2;
         return sky->DrawDrapedPolygonVolume(0, &n, &container);
       }, S_FALSE},
      {"first beyond the records", [&] {
         // Record 7 is below the claimed count of 40 but beyond the capacity of 4, so a check
         // against the count alone would let the read through.
         int32_t n = 3;
         return sky->DrawDrapedPolygonVolume(7, &n, &container);
       }, S_FALSE},
      {"null geometry", [&] { return sky->DrawDrapedPolygon(nullptr); }, E_INVALIDARG},
  };
  Frame([&] {
    // Each call is made here and not in the table, so that it runs while the frame is being drawn.
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  });
}

TEST_F(DrapeFrame, DrapedEquatorIsYellow) {
  Place(0, 0, 10000);
  Settle();
  // The second and third points differ only in Z. Draped, they fall on the same spot and make a
  // segment without length, and the line has to go on past it.
  IGeometry* line = MakeGeometry(3, {{{-40, 0, 0}, {-20, 0, 0}, {-20, 0, 5}, {0, 0, 0}, {20, 0, 0}, {40, 0, 0}}});
  HRESULT hr = E_FAIL;
  const render_test::Pixels p = Frame(
      [&] {
        // Colour and width are set within the frame, before the draw that uses them.
        sky->SetGLColor(1, 1, 0, 1);
        sky->SetGLLineWidth(3);
        // The first flag asks for drawing on top, the second for draping.
        hr = static_cast<ISkyvanePriv*>(sky)->DrawPolylineGeometry(line, VARIANT_FALSE, VARIANT_TRUE);
      },
      "drape-equator");
  EXPECT_EQ(hr, S_OK);
  // -30 lies before the repeated point, 0 and 30 after it, so a line that stopped there would
  // fail.
  for (double lon : {-30.0, 0.0, 30.0}) {
    SCOPED_TRACE(lon);
    int x = 0, y = 0;
    ASSERT_TRUE(PixelOf(lon, 0, &x, &y));
    EXPECT_TRUE(IsYellow(p.At(x, y)));
    // The line is 3 pixels wide, so 5 pixels to either side must be clear of it.
    EXPECT_FALSE(IsYellow(p.At(x, y - 5)));
    EXPECT_FALSE(IsYellow(p.At(x, y + 5)));
  }
  line->Release();
}

// Here coordinates are positions in globe radii, not degrees. Line and point are drawn once on top
// and once depth-tested, and both times they have to be visible with the depth state left as it
// was.
TEST_F(DrapeFrame, LinesOfGlobePositionsOnTopOrPulledToTheObserver) {
  Place(0, 0, 10000);
  Settle();
  // Globe positions just above the surface along the equator.
  IGeometry* line = MakeGeometry(3, {{{1.001, -0.3, 0}, {1.001, 0.3, 0}}});
  IPoint* point = nullptr;
  ASSERT_EQ(nimbrel::om::CreatePoint(1.001, 0, nullptr, &point), S_OK);
  // The point is (1.001, 0, 0.3), so it stands above the line, towards the north pole.
  point->put_Z(0.3);
  ISkyvanePriv* priv = static_cast<ISkyvanePriv*>(sky);
  for (VARIANT_BOOL onTop : {VARIANT_TRUE, VARIANT_FALSE}) {
    SCOPED_TRACE(onTop ? "on top" : "depth-tested");
    HRESULT lineResult = E_FAIL, pointResult = E_FAIL;
    GLboolean depthAfter = GL_FALSE, maskAfter = GL_FALSE;
    const render_test::Pixels p = Frame([&] {
      // Gives the draws a known state to put back: drawing on top must not leave the depth test or
      // the depth mask off.
      glEnable(GL_DEPTH_TEST);
      sky->SetGLColor(1, 1, 0, 1);
      sky->SetGLLineWidth(3);
      glPointSize(9);
      // Not draped: the line strip of the 3D interface.
      lineResult = priv->DrawPolylineGeometry(line, onTop, VARIANT_FALSE);
      pointResult = priv->DrawGLPoint(point, onTop);
      glGetBooleanv(GL_DEPTH_TEST, &depthAfter);
      glGetBooleanv(GL_DEPTH_WRITEMASK, &maskAfter);
    });
    EXPECT_EQ(lineResult, S_OK);
    EXPECT_EQ(pointResult, S_OK);
    EXPECT_TRUE(depthAfter);
    EXPECT_TRUE(maskAfter);
    // A radius that is not set falls back to the WGS84 equatorial radius in metres.
    const double R = sky->globeRadius > 0 ? sky->globeRadius : 6378137.0;
    int x = 0, y = 0;
    // The middle of the line is (1.001, 0, 0), that is 0.001 radii above longitude 0, latitude 0.
    ASSERT_TRUE(PixelOf(0, 0, &x, &y, 0.001 * R));
    EXPECT_TRUE(IsYellow(p.At(x, y)));
    // Turns the point into latitude and height for PixelOf: r is about 1.045, so the latitude is
    // asin(0.3 / 1.045), about 16.7 degrees, and the height about 0.045 radii.
    const double r = std::sqrt(1.001 * 1.001 + 0.09);
    ASSERT_TRUE(PixelOf(0, std::asin(0.3 / r) * 180 / M_PI, &x, &y, (r - 1) * R));
    EXPECT_TRUE(IsYellow(p.At(x, y)));
  }
  // While a capture flag is set neither reaches OpenGL.
  sky->recordingFlagA = 1;
  Frame([&] {
    EXPECT_EQ(priv->DrawGLPoint(point, VARIANT_TRUE), S_FALSE);
    EXPECT_EQ(priv->DrawPolylines(line, VARIANT_TRUE), S_FALSE);
  });
  sky->recordingFlagA = 0;
  // Asked with the flag cleared again, so the answers come from the arguments and not from the
  // recording.
  Frame([&] {
    EXPECT_EQ(priv->DrawGLPoint(nullptr, VARIANT_TRUE), E_INVALIDARG);
    EXPECT_EQ(priv->DrawPolylines(nullptr, VARIANT_TRUE), E_INVALIDARG);
    EXPECT_EQ(priv->DrawPolylineGeometry(nullptr, VARIANT_TRUE, VARIANT_TRUE), E_INVALIDARG);
    // Both ends are the same position, which fixes no great circle, so there is nothing to draw.
    WKSPointZ a{1, 0, 0};
    EXPECT_EQ(priv->DrawGreatCircleSegment(&a, &a), S_FALSE);
  });
  point->Release();
  line->Release();
}

// Goes through all eight on/off combinations of three capabilities, with and without the program,
// since restoring to a fixed state would pass some of them by chance.
TEST_F(DrapeFrame, StencilPairPutsTheStateBack) {
  Place(0, 0, 10000);
  Settle();
  for (bool program : {true, false}) {
    for (int states = 0; states < 8; ++states) {
      SCOPED_TRACE(testing::Message() << "program " << program << " states " << states);
      Forms(true, true, true, program);
      Frame([&] {
        const GLenum caps[3] = {GL_DEPTH_TEST, GL_TEXTURE_2D, GL_LIGHTING};
        // Bit i of states switches caps[i]: 5, for example, is depth test and lighting on with
        // texturing off.
        for (int i = 0; i < 3; ++i) (states >> i & 1) ? glEnable(caps[i]) : glDisable(caps[i]);
        // Off beforehand, so that finding it on after the Begin call shows who enabled it.
        glDisable(GL_FRAGMENT_PROGRAM_ARB);
        EXPECT_EQ(static_cast<ISkyvanePriv*>(sky)->BeginStencilDrawing(), S_OK);
        EXPECT_TRUE(glIsEnabled(GL_STENCIL_TEST));
        EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
        EXPECT_FALSE(glIsEnabled(GL_LIGHTING));
        // The program can only be on if the form asks for it and one was actually made, which a
        // nonzero id tells.
        EXPECT_EQ(glIsEnabled(GL_FRAGMENT_PROGRAM_ARB) != 0, program && sky->depthClampProgramId != 0);
        GLboolean mask = GL_TRUE;
        glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
        EXPECT_FALSE(mask);
        // What the drawing in between does to the depth test does not last.
        (states & 1) ? glDisable(GL_DEPTH_TEST) : glEnable(GL_DEPTH_TEST);
        EXPECT_EQ(static_cast<ISkyvanePriv*>(sky)->EndStencilDrawing(), S_OK);
        // The depth test was flipped just above, so it only matches if End puts back the value
        // Begin found.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(glIsEnabled(caps[i]) != 0, (states >> i & 1) != 0) << i;
        EXPECT_FALSE(glIsEnabled(GL_STENCIL_TEST));
        EXPECT_FALSE(glIsEnabled(GL_FRAGMENT_PROGRAM_ARB));
      });
    }
  }
}

TEST_F(DrapeFrame, StencilDirectDrawAnswers) {
  Place(0, 0, 10000);
  Settle();
  ISkyvanePriv* priv = static_cast<ISkyvanePriv*>(sky);
  VARIANT_BOOL supported = VARIANT_FALSE;
  // Any address that is not null will do: it is never followed and only shows whether the call
  // clears the pointer.
  IUnknown* properties = reinterpret_cast<IUnknown*>(&supported);
  EXPECT_EQ(priv->SupportsDirectDrawPriv(nullptr, nullptr, &properties), E_POINTER);
  EXPECT_EQ(priv->SupportsDirectDrawPriv(nullptr, &supported, nullptr), E_POINTER);
  // On this thread the answer is asked for with a context already current.
  viewer->MakeContextCurrent();
  EXPECT_EQ(priv->SupportsDirectDrawPriv(nullptr, &supported, &properties), S_OK);
  EXPECT_EQ(supported, VARIANT_TRUE);
  EXPECT_EQ(properties, nullptr);
  // A thread without a context whose hidden context cannot be made.
  SetDirectDrawContextMakerForTests([](SimpleSkyvane*) { return false; });
  // Result and outputs are all preset to the opposite of what a failure should leave, so each must
  // be written by the call.
  HRESULT hr = S_OK;
  supported = VARIANT_TRUE;
  properties = reinterpret_cast<IUnknown*>(&supported);
  // A current OpenGL context belongs to one thread, so a new thread starts without one. The join
  // comes before the results are read.
  std::thread([&] { hr = priv->SupportsDirectDrawPriv(nullptr, &supported, &properties); }).join();
  // Taken out before the checks, so the failing maker does not stay in place for later tests.
  SetDirectDrawContextMakerForTests(nullptr);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(supported, VARIANT_FALSE);
  EXPECT_EQ(properties, nullptr);
}

// ---- the geometry of draping, without frames ----

using drape::V3;

// On the unit sphere: x points to longitude 0, y to 90 degrees east, z to the north pole. (90, 0)
// gives (0, 1, 0).
V3 OnGlobe(double lon, double lat) {
  const double a = lon * M_PI / 180, b = lat * M_PI / 180;
  return {std::cos(b) * std::cos(a), std::cos(b) * std::sin(a), std::sin(b)};
}

// A vertex is visible when it is no farther from the observer than the tangent distance h. Each
// run of hidden vertices is replaced by the two points where the ring crosses the horizon.
TEST(DrapeGeometry, RingsAreClippedAtTheHorizon) {
  const V3 observer{3, 0, 0};
  // The tangent meets the radius at a right angle: 3 x 3 - 1 x 1 = 8.
  const double h = std::sqrt(8.0);  // tangent distance from 3 radii
  const double limb = std::acos(1.0 / 3.0) * 180 / M_PI;
  // The small allowance is for crossing points, which lie on the horizon itself and may round to
  // either side.
  auto within = [&](const V3& p) { return (p - observer).Length() <= h + 1e-9; };
  struct Case {
    const char* name;
    std::vector<V3> ring;
    bool drawn;
    size_t points;
  } cases[] = {
      {"all in front", {OnGlobe(-10, -10), OnGlobe(10, -10), OnGlobe(10, 10), OnGlobe(-10, 10)}, true, 4},
      {"all behind", {OnGlobe(170, -10), OnGlobe(190, -10), OnGlobe(190, 10), OnGlobe(170, 10)}, false, 0},
      // One vertex beyond becomes two crossing points.
      {"one vertex beyond", {OnGlobe(0, -10), OnGlobe(100, 0), OnGlobe(0, 10)}, true, 4},
      // A run across the ring's start: first and last beyond.
      {"run across the start",
       {OnGlobe(100, -10), OnGlobe(0, -10), OnGlobe(0, 10), OnGlobe(100, 10), OnGlobe(110, 0)},
       true,
       4},
      {"empty", {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<V3> clipped;
    EXPECT_EQ(drape::ClipRingAtHorizon(c.ring, observer, h, &clipped), c.drawn);
    EXPECT_EQ(clipped.size(), c.points);
    for (const V3& p : clipped) EXPECT_TRUE(within(p));
  }
  // A distance that is not a number counts as visible.
  std::vector<V3> clipped;
  // Only the result is checked: the point that is not a number would fail the distance check used
  // above.
  EXPECT_TRUE(drape::ClipRingAtHorizon({V3{NAN, 0, 0}, OnGlobe(0, 1), OnGlobe(1, 0)}, observer, h, &clipped));
  (void)limb;
}

// Covers both halves of drawing a segment: into how many pieces it is split, and when it gets no
// volume at all.
TEST(DrapeGeometry, SegmentsSplitAndHideByTheRules) {
  V3 pieces[3];
  // A squared chord of 0.25 splits; 0.2499 does not.
  const double half = std::asin(0.5 / 2) * 2;  // chord 0.5 on the unit circle
  const V3 a{1, 0, 0}, b{std::cos(half), std::sin(half), 0};
  EXPECT_NEAR((b - a).Dot(b - a), 0.25, 1e-12);
  // Stretched by a billionth, so that rounding cannot bring the squared chord below 0.25.
  const V3 longer = b * (1 + 1e-9);
  EXPECT_EQ(drape::GreatCircleSplit(a, longer, pieces), 2);
  // The middle point takes the mean length of the two ends, so a segment above the surface keeps
  // its height.
  EXPECT_NEAR(pieces[1].Length(), (a.Length() + longer.Length()) / 2, 1e-12);
  const double shorter = std::asin(std::sqrt(0.2499) / 2) * 2;
  EXPECT_EQ(drape::GreatCircleSplit(a, V3{std::cos(shorter), std::sin(shorter), 0}, pieces), 1);
  // Zero pieces means that no arc can be drawn: equal ends give no direction, and antipodal ends
  // lie on endlessly many great circles.
  EXPECT_EQ(drape::GreatCircleSplit(a, a, pieces), 0);
  EXPECT_EQ(drape::GreatCircleSplit(a, V3{-1, 0, 0}, pieces), 0) << "antipodal ends";

  // From three radii out a surface point is in sight when its x is at least 1/3. At (60, 50) x is
  // about 0.32, so both ends are hidden, while the midpoint (60, 0) has 0.5 and keeps the segment.
  struct Case {
    const char* name;
    V3 a, b;
    bool drawn;
  } cases[] = {
      {"in front", OnGlobe(-5, 0), OnGlobe(5, 0), true},
      {"ends and midpoint behind", OnGlobe(150, 0), OnGlobe(170, 0), false},
      {"ends behind, midpoint in front", OnGlobe(60, 50), OnGlobe(60, -50), true},
      {"equal ends", OnGlobe(1, 1), OnGlobe(1, 1), false},
      {"ends on one line through the centre", V3{1, 0, 0}, V3{2, 0, 0}, false},
  };
  const V3 observer{3, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drape::SegmentVolume v;
    V3 x = c.a, y = c.b;
    EXPECT_EQ(drape::BuildSegmentVolume(x, y, observer, std::sqrt(8.0), 2.0, 1.0, &v), c.drawn);
  }
}

// The height depends on the squared chord, in steps. The cases sit on the step edges: 0.01 still
// belongs to the lower step, while 1.0 already belongs to the upper one.
TEST(DrapeGeometry, SegmentVolumeFollowsTheHeightTable) {
  struct Case {
    double chord2, up;
  } cases[] = {{0.005, 0.002}, {0.01, 0.002}, {0.0101, 0.01}, {0.0625, 0.04}, {0.3, 0.09},
               {0.5625, 0.2},  {0.99, 0.2},   {1.0, 0.4},     {3.9, 0.4}};
  for (const Case& c : cases) EXPECT_EQ(drape::SegmentVolumeHeight(c.chord2), c.up) << c.chord2;
  // The corners around a short segment: below by 0.05, above by the table,
  // times the terrain scale; the observer far out is outside, one in the
  // middle of the volume inside.
  V3 a = OnGlobe(0, 0), b = OnGlobe(1, 0);
  drape::SegmentVolume v;
  // One degree has a squared chord of about 0.0003, so the table gives 0.002; at a terrain scale
  // of 2 the top is at 1.004 and the bottom at 1 - 2 x 0.05 = 0.9.
  ASSERT_TRUE(drape::BuildSegmentVolume(a, b, V3{3, 0, 0}, std::sqrt(8.0), 1.0, 2.0, &v));
  // Corners 0 to 3 are the bottom of the volume and 4 to 7 the top.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(v.corners[i].Length(), 1.0 - 0.1, 1e-3);
  for (int i = 4; i < 8; ++i) EXPECT_NEAR(v.corners[i].Length(), 1.0 + 0.004, 1e-3);
  EXPECT_FALSE(drape::ObserverInsideVolume(v, V3{3, 0, 0}));
  // Halfway along the segment at 0.99 radii, which is between 0.9 and 1.004.
  EXPECT_TRUE(drape::ObserverInsideVolume(v, OnGlobe(0.5, 0) * 0.99));
}

TEST(DrapeGeometry, PointSegmentDistance) {
  const V3 a{0, 0, 0}, b{2, 0, 0};
  // The first and third points project beyond an end, so the distance is to that end: (-1, 1, 0)
  // gives 1 + 1 = 2. The second projects onto the middle and gives 2 x 2 = 4.
  struct Case {
    V3 p;
    double d2;
  } cases[] = {{{-1, 1, 0}, 2}, {{1, 2, 0}, 4}, {{3, 0, 1}, 2}, {{0, 0, 0}, 0}};
  for (const Case& c : cases) EXPECT_NEAR(drape::PointSegmentDistanceSquared(c.p, a, b), c.d2, 1e-12);
}

}  // namespace
