// The head-up display: the tapes' layout, the print line width, the panel,
// rose, target and selection outline in frames, an empty viewport, a
// selection shape the host lets go of, and the fonts the panel measures with.
#include <cmath>
#include <string>

#include "FrameTestSupport.h"
#include "display/IScreenSelectionDisplay.h"
#include "display/ISkyvanePriv.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/OleFont.h"
#include "platform/gdi/GdiFont.h"
#include "platform/objectmodel/CoordinateFormatter.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/ScreenShape.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/orbicon/Fonts.h"
#include "platform/plinthos/Resources.h"
#include "render/HeadUpDisplay.h"

using namespace render_test;

namespace {

// Tests the instruments drawn over the globe in three ways: layout functions against tables, the
// font, formatter and marker image on their own, and whole frames read back as pixels. The frame
// tests share a fixture that sets a globe, attaches a 1024 x 768 viewer and then changes flags,
// camera mode or shapes. A change shows up in the next drawn frame, so the tests set state first,
// draw, and then probe for green, red or changed pixels. Probes count rows from the top, while
// selection shapes and projected points count from the bottom and are flipped.
constexpr double kPi = 3.141592653589793;

// The expected marks are compared in order, so a case fixes the sequence of the labels as well as
// their values.
struct TapeCase {
  const char* name;
  bool heading;
  double angle;
  std::vector<TapeMark> marks;
};

// A mark's position is its distance from the current angle divided by ten: at heading 123.4 the
// label 120 sits at (120 - 123.4) / 10 = -0.34. Heading labels step by two degrees and tilt labels
// by one. Across north the distance wraps, so at heading 1 the label 358 is three degrees to the
// left, at -0.3.
TEST(HeadUpDisplayLayout, TapesPlaceTheirLabels) {
  const TapeCase cases[] = {
      {"heading -10 shown as 350", true, 350.0, {{-0.4, 346}, {-0.2, 348}, {0, 350}, {0.2, 352}, {0.4, 354}}},
      {"heading 1 wraps through 0", true, 1.0, {{-0.3, 358}, {-0.1, 0}, {0.1, 2}, {0.3, 4}}},
      {"heading 123.4", true, 123.4, {{-0.34, 120}, {-0.14, 122}, {0.06, 124}, {0.26, 126}, {0.46, 128}}},
      {"tilt 30", false, 30.0, {{-0.1, 29}, {0, 30}, {0.1, 31}, {0.2, 32}}},
  };
  for (const TapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TapeMark> marks = c.heading ? HeadingTape(c.angle) : TiltTape(c.angle);
    // The loop below indexes both lists by the same counter, so a different size has to end the
    // test here.
    ASSERT_EQ(marks.size(), c.marks.size());
    for (size_t i = 0; i < marks.size(); ++i) {
      EXPECT_NEAR(marks[i].position, c.marks[i].position, 1e-9);
      EXPECT_EQ(marks[i].value, c.marks[i].value);
    }
  }
}

TEST(HeadUpDisplayLayout, PrintLineWidthFollowsTheTiles) {
  // Both expected widths are exact in binary, so plain equality is enough.
  EXPECT_EQ(PrintLineWidth(2048, 1536, 2, 3), 3.0f);
  EXPECT_EQ(PrintLineWidth(256, 200, 1, 1), 0.5f);
}

// The same face at 48 points goes through two routes, an OLE font selected into a device context
// and the bitmap font. Their sizes are compared as fractions of the line height, since one route
// answers in pixels and the other in its own units.
TEST(HeadUpDisplayFonts, GdiMetricsAgreeWithTheBitmapFont) {
  LOGFONTW logFont{};
  GetI18DefaultFont(&logFont);
  ASSERT_NE(logFont.lfFaceName[0], 0);
  FONTDESC desc{};
  desc.cbSizeofstruct = sizeof(FONTDESC);
  desc.lpstrName = logFont.lfFaceName;
  // A CY value is a count of ten-thousandths, so 480000 means 48 points.
  desc.cySize.int64 = 480000;
  desc.sWeight = 400;
  IFontDisp* disp = nullptr;
  ASSERT_EQ(OleCreateFontIndirect(&desc, IID_IFontDisp, reinterpret_cast<void**>(&disp)), S_OK);
  IFont* font = nullptr;
  ASSERT_EQ(disp->QueryInterface(IID_IFont, reinterpret_cast<void**>(&font)), S_OK);
  // An inch has 2540 HIMETRIC units, so this ratio stands for 96 pixels per inch.
  ASSERT_EQ(font->SetRatio(96, 2540), S_OK);
  HFONT hfont = nullptr;
  ASSERT_EQ(font->get_hFont(&hfont), S_OK);
  // This takes one lock on the handle. It pays for exactly one successful ReleaseHfont below; the
  // second call must be refused.
  EXPECT_EQ(font->AddRefHfont(hfont), S_OK);
  LOGFONTW made{};
  ASSERT_TRUE(nimbrel::gdi::GetFontDescription(hfont, &made));
  // 48 * 96 / 72 = 64. A negative lfHeight gives the character height without the internal
  // leading.
  EXPECT_EQ(made.lfHeight, -64);  // 48 points at 96 pixels per inch

  HDC dc = GetDC(nullptr);
  // A fresh context is expected to hold no font yet, so there is no previous object to hand back.
  EXPECT_EQ(SelectObject(dc, hfont), nullptr);
  TEXTMETRICW tm{};
  ASSERT_TRUE(GetTextMetricsW(dc, &tm));
  int slot = 0;
  vozBitmapFont bitmap(dc, &slot, logFont.lfFaceName, 48.0, 0);
  double rect[4];
  bitmap.GetStringRect(u"x", rect);
  // The rectangle holds left, bottom, right and top, so the difference is the width of the x and
  // rect[3] is its upper edge.
  EXPECT_NEAR(double(tm.tmAveCharWidth) / tm.tmHeight, rect[2] - rect[0], 0.03);
  EXPECT_NEAR(double(tm.tmAscent) / tm.tmHeight, rect[3], 0.03);
  EXPECT_EQ(font->ReleaseHfont(hfont), S_OK);
  EXPECT_EQ(font->ReleaseHfont(hfont), E_INVALIDARG);  // not locked any more
  ReleaseDC(nullptr, dc);
  font->Release();
  disp->Release();

  // A descriptor that announces a size other than sizeof(FONTDESC) must be refused. The font
  // pointer was released above and serves merely as the output argument here.
  desc.cbSizeofstruct = 32;
  EXPECT_EQ(OleCreateFontIndirect(&desc, IID_IFont, reinterpret_cast<void**>(&font)), E_INVALIDARG);
  EXPECT_EQ(GetTextMetricsW(nullptr, &tm), FALSE);
}

// The table covers rounding and sign: 45.99999 degrees is 45 degrees 59 minutes 59.96 seconds,
// which rounds to 60.0 and has to carry through to 46 degrees. The sign turns into the letter, and
// zero counts as east.
TEST(HeadUpDisplayFormatter, WritesDegreesMinutesSecondsWithTheHemisphere) {
  // The classes have to be registered before the formatter can be created by its CLSID.
  nimbrel::om::RegisterObjectModelClasses();
  ICoordinateFormat* format = nullptr;
  ASSERT_EQ(PlinCreateInstance(CLSID_CoordinateFormatter, nullptr, 0x17, __uuidof(ICoordinateFormat),
                               reinterpret_cast<void**>(&format)),
            S_OK);
  ICoordinateFormatOptions* options = nullptr;
  ASSERT_EQ(format->QueryInterface(__uuidof(ICoordinateFormatOptions), reinterpret_cast<void**>(&options)), S_OK);
  const struct {
    bool latitude;
    double value;
    const char16_t* text;
  } cases[] = {
      {false, 12.582388888888889, u"12\u00B034'56.6\"E"}, {false, -50.0, u"50\u00B000'00.0\"W"},
      {false, 0.0, u"0\u00B000'00.0\"E"},                 {true, -0.000833, u"0\u00B000'03.0\"S"},
      {true, 45.99999, u"46\u00B000'00.0\"N"},
  };
  for (const auto& c : cases) {
    // The option picks the letter pair, N and S or E and W, and has to be set before each Format
    // call because the cases mix both kinds.
    options->put_IsLatitude(c.latitude ? VARIANT_TRUE : VARIANT_FALSE);
    BSTR text = nullptr;
    ASSERT_EQ(format->Format(c.value, &text), S_OK);
    EXPECT_EQ(std::u16string(text), std::u16string(c.text)) << c.value;
    SysFreeString(text);
  }
  BSTR text = nullptr;
  EXPECT_EQ(format->Format(std::nan(""), &text), E_INVALIDARG);
  options->Release();
  format->Release();
}

TEST(HeadUpDisplayMarker, ImageIsARingWithAClearCentre) {
  const nimbrel::plinthos::ImageResource* image =
      nimbrel::plinthos::LoadImageResourcePixels(nimbrel::plinthos::kResMarkerImage);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->width, 64);
  ASSERT_EQ(image->height, 64);
  // Pixels are four bytes each in rows of 64, with alpha last. The fixed row length relies on the
  // size checks above.
  auto alpha = [&](int x, int y) { return image->rgba[(size_t(y) * 64 + size_t(x)) * 4 + 3]; };
  EXPECT_EQ(alpha(32, 32), 0);
  EXPECT_EQ(alpha(0, 0), 0);
  // 27 pixels out in the 64-pixel image becomes 27 * 48 / 64, about 20, in the 48-pixel marker,
  // which is the radius the target point test probes.
  EXPECT_EQ(alpha(32 + 27, 32), 255);
}

// Holds its own references to the globe and to the viewer's IGlobeViewer interface for the length
// of a test.
class HudFrame : public FrameFixture {
 protected:
  void SetUp() override {
    FrameFixture::SetUp();
    ASSERT_EQ(PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_ALL, IGlobeObject::kIID, reinterpret_cast<void**>(&globe)),
              S_OK);
    ASSERT_EQ(S()->putref_Globe(globe), S_OK);
    Attach(1024, 768);
    ASSERT_EQ(viewer->QueryInterface(__uuidof(IGlobeViewer), reinterpret_cast<void**>(&globeViewer)), S_OK);
  }
  // TearDown also runs when SetUp stopped at a failed assertion, hence the null checks. The viewer
  // interface is given back before the base class takes the viewer down, and the globe after it.
  void TearDown() override {
    if (globeViewer) globeViewer->Release();
    FrameFixture::TearDown();
    if (globe) globe->Release();
  }
  void Flags(bool rose, bool panel) {
    globeViewer->put_ShowRose(rose ? VARIANT_TRUE : VARIANT_FALSE);
    globeViewer->put_ShowPanel(panel ? VARIANT_TRUE : VARIANT_FALSE);
  }
  // Left-out angles are zero, so Mode(0) also resets the heading, tilt and roll of an earlier
  // call.
  void Mode(LONG m2, double heading = 0, double tilt = 0, double roll = 0) {
    IGlobeCamera* g = nullptr;
    ASSERT_EQ(camera->QueryInterface(__uuidof(IGlobeCamera), reinterpret_cast<void**>(&g)), S_OK);
    g->put_OrientationMode(m2);
    g->SetOrientation(heading, tilt, roll);
    g->Release();
  }
  Pixels Frame() {
    // An ASSERT returns without a value and would not compile in a function that returns Pixels,
    // so a failed draw is recorded and the pixels are read anyway.
    EXPECT_EQ(DrawUntilComplete(), S_OK);
    return Read();
  }
  // The caller owns the returned reference and must release it. The result stays null if the
  // interface is not offered.
  IScreenSelectionDisplay* Selection() {
    IScreenSelectionDisplay* s = nullptr;
    sky->GetNonDelegatingUnknown()->QueryInterface(__uuidof(IScreenSelectionDisplay), reinterpret_cast<void**>(&s));
    return s;
  }
  static bool Green(const uint8_t* c) { return c[1] > 200 && c[0] < 60 && c[2] < 60; }
  static bool Red(const uint8_t* c) { return c[0] > 200 && c[1] < 90 && c[2] < 90; }
  // Any pixel of the kind within radius of (x, y) (pixels from the top-left).
  template <class F>
  static bool Near(const Pixels& p, int x, int y, int radius, F kind) {
    // The searched area is a square: radius 1 means 3 x 3 pixels. Positions outside the image are
    // skipped, so a probe may overlap the border.
    for (int dy = -radius; dy <= radius; ++dy)
      for (int dx = -radius; dx <= radius; ++dx) {
        const int px = x + dx, py = y + dy;
        if (px >= 0 && py >= 0 && px < p.width && py < p.height && kind(p.At(px, py))) return true;
      }
    return false;
  }
  static bool PanelFrame(const Pixels& p) {
    // The frame reaches 0.5 * 384 = 192 pixels to either side of the centre (512, 384) and 0.3 *
    // 384 = 115.2 above and below it. The top edge falls at 268.8, between two rows, so either may
    // carry the line.
    return (Near(p, 512, 268, 1, Green) || Near(p, 512, 269, 1, Green)) && Near(p, 512, 499, 1, Green) &&
           Near(p, 320, 384, 1, Green) && Near(p, 704, 384, 1, Green);
  }
  // The window pixel (from the top-left) of a globe point in the last frame.
  bool Project(const double point[3], double* x, double* y) {
    const FrameState& f = sky->frame;
    double projection[16];
    viewer->MakeContextCurrent();
    // The projection stack is borrowed to let OpenGL build the matrix; the pop puts the previous
    // projection back.
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    const double s = f.matrixScale;
    // Dividing all six planes by one factor leaves the mapping of x and y unchanged and alters
    // just the depth term.
    glFrustum(f.narrow[0] / s, f.narrow[1] / s, f.narrow[2] / s, f.narrow[3] / s, f.narrow[4] / s, f.narrow[5] / s);
    glGetDoublev(GL_PROJECTION_MATRIX, projection);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    const GLint viewport[4] = {0, 0, 1024, 768};
    double wz = 0;
    // gluProject counts y from the bottom edge, so the result is turned over before it is used as
    // an image row.
    if (gluProject(point[0], point[1], point[2], f.sceneMatrix, projection, viewport, x, y, &wz) != GL_TRUE) return false;
    *y = 768 - *y;
    return true;
  }
  IGlobeObject* globe = nullptr;
  IGlobeViewer* globeViewer = nullptr;
};

TEST_F(HudFrame, PanelFrameAndCentreCrossOnlyWithThePanelFlag) {
  Flags(false, false);
  const Pixels without = Frame();
  EXPECT_FALSE(Near(without, 512, 268, 2, Green) || Near(without, 512, 499, 1, Green) ||
               Near(without, 320, 384, 1, Green) || Near(without, 704, 384, 1, Green));
  Flags(false, true);
  const Pixels with = Frame();
  EXPECT_TRUE(PanelFrame(with));
  // The cross's arms from 0.04 to 0.08 of the shorter half side, 384 pixels.
  EXPECT_TRUE(Near(with, 512 - 23, 384, 1, Green));
  EXPECT_TRUE(Near(with, 512 + 23, 384, 1, Green));
  EXPECT_TRUE(Near(with, 512, 384 - 23, 1, Green));
  EXPECT_TRUE(Near(with, 512, 384 + 23, 1, Green));
  // The arms start 0.04 * 384 = 15 pixels out, so the middle must stay open.
  EXPECT_FALSE(Near(with, 512, 384, 3, Green));
}

TEST_F(HudFrame, RoseAndTapesOnlyInTheOrientationMode) {
  Flags(true, true);
  // The rose's centre at (-0.83 ax, 0.8 ay): pixel (87, 77) of 1024 x 768.
  const int roseX = 87, roseY = 77;
  auto redAbove = [&](const Pixels& p) { return Near(p, roseX + 3, roseY - 20, 4, Red); };
  Mode(1, 0.0, 30.0, 0.0);
  const Pixels oriented = Frame();
  EXPECT_TRUE(redAbove(oriented)) << "the rose's red north half";
  EXPECT_FALSE(Near(oriented, roseX + 6, roseY + 20, 2, Red)) << "the south-east quarter is not red";
  // Heading 0 puts a tick at the panel's centre column, 0.28 to 0.3 below the middle.
  EXPECT_TRUE(Near(oriented, 512, 384 + 111, 1, Green));
  // The flags stay as they were, so the rose and the ticks must vanish because of the mode alone
  // while the panel frame remains.
  Mode(0);
  const Pixels plain = Frame();
  EXPECT_TRUE(PanelFrame(plain));
  EXPECT_FALSE(redAbove(plain));
  // This probe covers rows 494 to 496 and the lower frame line is near row 499, so the two are not
  // confused.
  EXPECT_FALSE(Near(plain, 512, 384 + 111, 1, Green));
}

TEST_F(HudFrame, TargetPointShowsItsLineAndMarker) {
  Flags(false, false);
  const Pixels before = Frame();
  // A point on the surface beside the view's centre (the full view looks at 45 N, 50 W).
  const double la = 45.0 * kPi / 180, lo = -44.0 * kPi / 180;
  // A vector of length 1 lies on the surface, as the globe's radius is the unit here.
  WKSPointZ target{std::cos(la) * std::cos(lo), std::cos(la) * std::sin(lo), std::sin(la)};
  ISkyvanePriv* priv = nullptr;
  ASSERT_EQ(sky->GetNonDelegatingUnknown()->QueryInterface(__uuidof(ISkyvanePriv), reinterpret_cast<void**>(&priv)),
            S_OK);
  ASSERT_EQ(priv->put_TargetPointXYZ(&target, VARIANT_TRUE), S_OK);
  priv->Release();
  const Pixels after = Frame();
  double x = 0, y = 0;
  const double point[3] = {target.X, target.Y, target.Z};
  // Project uses the matrices of the last frame, so it has to come after the draw above.
  ASSERT_TRUE(Project(point, &x, &y));
  // The margin of 30 pixels keeps the probes around the ring, up to 23 pixels out, inside the
  // image.
  ASSERT_TRUE(x > 30 && x < 994 && y > 30 && y < 738);
  // The ring of the 48-pixel marker: 20 pixels from its centre.
  auto whiter = [&](int px, int py) {
    const uint8_t* a = after.At(px, py);
    const uint8_t* b = before.At(px, py);
    // All three channels must rise, which a white overlay does and the green line does not.
    return a[0] > b[0] + 60 && a[1] > b[1] + 60 && a[2] > b[2] + 60;
  };
  int ringHits = 0;
  for (int k = 0; k < 8; ++k) {
    const double angle = k * kPi / 4;
    bool hit = false;
    // Each of the eight directions may meet the ring up to three pixels off its nominal radius of
    // 20.
    for (int r = 17; r <= 23 && !hit; ++r) hit = whiter(int(x + r * std::cos(angle)), int(y + r * std::sin(angle)));
    ringHits += hit ? 1 : 0;
  }
  EXPECT_EQ(ringHits, 8) << x << "," << y;
  // The marker ends 24 pixels from its centre, so 30 pixels out the globe must look as before.
  EXPECT_FALSE(whiter(int(x + 30), int(y)));
  // The line runs outward from the point along the radius.
  const double outer[3] = {point[0] * 1.15, point[1] * 1.15, point[2] * 1.15};
  double ox = 0, oy = 0;
  ASSERT_TRUE(Project(outer, &ox, &oy));
  EXPECT_TRUE(Near(after, int(ox), int(oy), 2, Green));
}

TEST_F(HudFrame, SelectionShapeShowsItsStripAndSurvivesTheHostLettingGo) {
  Flags(false, false);
  const Pixels before = Frame();
  IScreenShape* shape = nullptr;
  ASSERT_EQ(PlinCreateInstance(CLSID_ScreenShape, nullptr, CLSCTX_ALL, __uuidof(IScreenShape),
                               reinterpret_cast<void**>(&shape)),
            S_OK);
  const WKSPointZ points[3] = {{100.5, 100.5, 0}, {300.5, 100.5, 0}, {300.5, 300.5, 0}};
  ASSERT_EQ(shape->SetPoints(3, points), S_OK);
  IColor* colour = nullptr;
  ASSERT_EQ(PlinCreateInstance(CLSID_RgbColor, nullptr, CLSCTX_ALL, __uuidof(IColor), reinterpret_cast<void**>(&colour)),
            S_OK);
  colour->put_RGB(0);
  IScreenSelectionDisplay* selection = Selection();
  ASSERT_NE(selection, nullptr);
  // A shape without a colour is refused, whereas a null shape with a null colour, further down, is
  // the accepted way to clear the selection.
  EXPECT_EQ(selection->SetSelectionShape(shape, nullptr, 2.0f), E_POINTER);
  ASSERT_EQ(selection->SetSelectionShape(shape, colour, 2.0f), S_OK);
  shape->Release();  // the display keeps its own reference
  colour->Release();
  const Pixels after = Frame();
  auto changed = [&](int x, int yFromBottom) {
    // Shape points count y from the bottom: 100 there is row 767 - 100 = 667 in the image.
    const int y = 767 - yFromBottom;
    for (int d = -1; d <= 1; ++d) {
      const uint8_t* a = after.At(x, y + d);
      const uint8_t* b = before.At(x, y + d);
      if (std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > 60) return true;
    }
    return false;
  };
  EXPECT_TRUE(changed(200, 100));
  // (200, 200) is the middle of the line from the last point back to the first, which a closed
  // outline would cross.
  EXPECT_FALSE(changed(200, 200)) << "the strip is not closed";
  ASSERT_EQ(selection->SetSelectionShape(nullptr, nullptr, 0.0f), S_OK);
  // The comparison is byte for byte, so clearing must leave no trace and two frames of the same
  // view must come out identical.
  EXPECT_EQ(Frame().rgba, before.rgba);
  selection->Release();
}

TEST_F(HudFrame, ShapesOfTwoPointsOrWithNaNDrawNothing) {
  Flags(false, false);
  const Pixels before = Frame();
  IColor* colour = nullptr;
  ASSERT_EQ(PlinCreateInstance(CLSID_RgbColor, nullptr, CLSCTX_ALL, __uuidof(IColor), reinterpret_cast<void**>(&colour)),
            S_OK);
  IScreenSelectionDisplay* selection = Selection();
  const WKSPointZ two[2] = {{100, 100, 0}, {300, 100, 0}};
  const WKSPointZ withNaN[3] = {{100, 100, 0}, {std::nan(""), 100, 0}, {300, 300, 0}};
  // Braced pairs let the arrays decay to pointers, so both entries have one type although the
  // arrays differ in length.
  for (const auto& [count, points] : {std::pair{2, two}, std::pair{3, withNaN}}) {
    IScreenShape* shape = nullptr;
    ASSERT_EQ(PlinCreateInstance(CLSID_ScreenShape, nullptr, CLSCTX_ALL, __uuidof(IScreenShape),
                                 reinterpret_cast<void**>(&shape)),
              S_OK);
    shape->SetPoints(count, points);
    // Such shapes are accepted when set; that they draw nothing shows in the frame.
    ASSERT_EQ(selection->SetSelectionShape(shape, colour, 2.0f), S_OK);
    shape->Release();
    EXPECT_EQ(Frame().rgba, before.rgba) << count << " points";
  }
  selection->Release();
  colour->Release();
}

TEST_F(HudFrame, TheCamerasFogIsLeftOutOfTheInstrumentsAndRestored) {
  Flags(false, true);
  ISceneCamera* scene = nullptr;
  ASSERT_EQ(camera->QueryInterface(__uuidof(ISceneCamera), reinterpret_cast<void**>(&scene)), S_OK);
  // With the camera's fog on, the instruments must be drawn without fog and stay green. With it
  // off, the fog enabled here is left alone and covers the panel, so PanelFrame is expected to
  // equal the flag.
  for (const bool cameraFog : {false, true}) {
    SCOPED_TRACE(cameraFog ? "camera fog" : "no camera fog");
    scene->put_Fog(cameraFog ? VARIANT_TRUE : VARIANT_FALSE);
    // A red fog that covers everything beyond the near plane.
    viewer->MakeContextCurrent();
    const float red[4] = {1, 0, 0, 1};
    glFogfv(GL_FOG_COLOR, red);
    glFogi(GL_FOG_MODE, GL_LINEAR);
    // Linear fog keeps (end - z) / (end - start) of the colour. With -2 and -1 that is -1 - z,
    // below zero for z >= 0 and clamped to 0, so everything turns red.
    glFogf(GL_FOG_START, -2.0f);
    glFogf(GL_FOG_END, -1.0f);
    glEnable(GL_FOG);
    const Pixels p = Frame();
    EXPECT_EQ(PanelFrame(p), cameraFog);
    viewer->MakeContextCurrent();
    // The frame must leave the fog enabled as it found it, whether or not it was switched off for
    // the instruments.
    EXPECT_TRUE(glIsEnabled(GL_FOG));
    glDisable(GL_FOG);
  }
  scene->Release();
}

TEST_F(HudFrame, EmptyViewportDrawsNoHeadUpDisplay) {
  Flags(true, true);
  Mode(1, 10, 20, 5);
  // The flags and mode ask for every instrument, so the zero-sized viewport is what keeps them
  // away.
  ASSERT_EQ(camera->put_Viewport(0, 0, 0, 0), S_OK);
  const Pixels p = Frame();
  EXPECT_FALSE(Near(p, 512, 268, 2, Green) || Near(p, 512, 499, 1, Green));
  viewer->MakeContextCurrent();
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  ASSERT_EQ(camera->put_Viewport(0, 0, 1024, 768), S_OK);
  // With the size restored the panel must return without its flag being set again.
  EXPECT_TRUE(PanelFrame(Frame()));
}

}  // namespace
