// The display transformation's conversions, the map's frame under rotated
// bounds, and how overlay texts are measured and set up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "display/Skyvane.h"
#include "overlays/GlobeOverlay.h"
#include "overlays/OverlayText.h"
#include "platform/com/OleFont.h"
#include "platform/gdi/TextLayout.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/ScreenTransformation.h"
#include "tests/platform/objectmodel/RecordingDisplay.h"
#include "tests/render/OverlayTestSupport.h"

using namespace overlay_test;

namespace {

// Puts the four edges in one string, so a single comparison covers a whole RECT and a mismatch
// prints both rectangles in full.
std::string Show(const RECT& r) {
  return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " + std::to_string(r.right) + ", " +
         std::to_string(r.bottom) + ")";
}

// Takes the lower left corner, then the upper right one. The result is null when the object cannot
// be created. The class has to be registered by then, and NewTransformation() does that, so tests
// make a transformation before they call this on its own.
nimbrel::om::Ref<IEnvelope> Envelope(double x0, double y0, double x1, double y1) {
  nimbrel::om::Ref<IEnvelope> e;
  PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, __uuidof(IEnvelope), e.put_void());
  if (e) e->PutCoords(x0, y0, x1, y1);
  return e;
}

// A new display transformation with a device frame and bounds.
nimbrel::om::Ref<IScreenTransformation> NewTransformation(RECT frame, const double* bounds, const double* visible,
                                                          double rotation = 0, double dpi = 96) {
  // Comes before the first PlinCreateInstance here, and serves the envelopes made below and later
  // in the tests as well. It runs again for each transformation, so repeated registration has to
  // be harmless.
  nimbrel::om::RegisterObjectModelClasses();
  nimbrel::om::Ref<IScreenTransformation> t;
  PlinCreateInstance(CLSID_ScreenTransformation, nullptr, CLSCTX_ALL, __uuidof(IScreenTransformation), t.put_void());
  if (!t) return t;
  t->put_DeviceFrame(&frame);
  // A null pointer leaves that property untouched. This is how the cases without bounds or without
  // visible bounds are made, which differs from setting an empty envelope.
  if (bounds) t->put_Bounds(Envelope(bounds[0], bounds[1], bounds[2], bounds[3]).get());
  if (visible) t->put_VisibleBounds(Envelope(visible[0], visible[1], visible[2], visible[3]).get());
  t->put_Rotation(rotation);
  t->put_Resolution(dpi);
  return t;
}

constexpr double kWorld[4] = {-180, -90, 180, 90};
constexpr double kSmall[4] = {0, 0, 8, 6};

}  // namespace

// The option bits as these tests use them: 1 for positions, 2 for sizes, 4 towards the map, 8
// towards the device. So 9 takes a position to the device and 10 takes a size there.
TEST(ScreenTransformation, MapPointsAndSizesReachTheDeviceAndComeBack) {
  struct Case {
    const char* what;
    const double* bounds;
    const double* visible;
    double rotation;
    WKSPoint map;
    LONG options;
    // The world is 400 pixels high in a frame of 600, which leaves 100 above and below: (180, 90)
    // lands at y = 300 - 90 * 2.22 = 100. In the rotated case (8, 3) lies 4 units right of the
    // centre (4, 3); a quarter turn puts it 400 pixels above the centre, at y = 300 - 400 = -100,
    // outside the frame and not clipped.
    POINT device;
  } cases[] = {
      {"the bounds' centre on the frame's centre", kWorld, nullptr, 0, {0, 0}, 9, {400, 300}},
      {"one scale for both axes: the world is 800 x 400 pixels", kWorld, nullptr, 0, {180, 90}, 9, {800, 100}},
      {"the lower left corner", kWorld, nullptr, 0, {-180, -90}, 9, {0, 500}},
      {"the visible bounds win over the bounds", kWorld, kSmall, 0, {8, 6}, 9, {800, 0}},
      {"without bounds the frame's own pixels, y up", nullptr, nullptr, 0, {10, 20}, 9, {10, 580}},
      {"a rotation turns the map counter-clockwise", kWorld, kSmall, 90, {8, 3}, 9, {400, -100}},
      {"sizes take the scale only", kWorld, kSmall, 90, {1, 2}, 10, {100, 200}},
  };
  for (const Case& c : cases) {
    auto t = NewTransformation(RECT{0, 0, 800, 600}, c.bounds, c.visible, c.rotation);
    ASSERT_TRUE(t);
    WKSPoint map = c.map;
    // No case expects -1, so a call that returns S_OK without writing the point is noticed.
    POINT device{-1, -1};
    ASSERT_EQ(t->TransformCoords(&map, &device, 1, c.options), S_OK) << c.what;
    EXPECT_EQ(device.x, c.device.x) << c.what;
    EXPECT_EQ(device.y, c.device.y) << c.what;
    WKSPoint back{0, 0};
    // Subtracting 4 swaps the direction bit and keeps the kind: 9 becomes 5 and 10 becomes 6. The
    // way back starts from whole pixels, and 1e-9 holds because each case's map value falls
    // exactly on one.
    ASSERT_EQ(t->TransformCoords(&back, &device, 1, c.options - 4), S_OK) << c.what;
    EXPECT_NEAR(back.X, c.map.X, 1e-9) << c.what << ": back to the map";
    EXPECT_NEAR(back.Y, c.map.Y, 1e-9) << c.what << ": back to the map";
  }
}

TEST(ScreenTransformation, RectanglesPointsAndRefusals) {
  auto t = NewTransformation(RECT{0, 0, 800, 600}, kWorld, kSmall, 0, 96);
  ASSERT_TRUE(t);
  RECT r{0, 0, 0, 0};
  EXPECT_EQ(t->TransformRect(Envelope(0, 0, 8, 6).get(), &r, 9), S_OK);
  EXPECT_EQ(Show(r), "(0, 0, 800, 600)");
  // Starts with other coordinates than the expected ones, since the call has to overwrite an
  // existing envelope.
  auto back = Envelope(0, 0, 1, 1);
  RECT frame{0, 0, 400, 300};
  // The upper left quarter of the frame at 100 pixels a unit: x runs from 0 to 4. Device y grows
  // downwards, so the top edge 0 becomes the map's 6 and the bottom edge 300 becomes 3.
  EXPECT_EQ(t->TransformRect(back.get(), &frame, 5), S_OK);
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  back->QueryCoords(&x0, &y0, &x1, &y1);
  EXPECT_DOUBLE_EQ(x0, 0);
  EXPECT_DOUBLE_EQ(y0, 3);
  EXPECT_DOUBLE_EQ(x1, 4);
  EXPECT_DOUBLE_EQ(y1, 6);
  double d = 0;
  EXPECT_EQ(t->FromPoints(72, &d), S_OK);
  EXPECT_DOUBLE_EQ(d, 0.96) << "an inch is 96 pixels, 100 pixels a map unit";

  WKSPoint p{0, 0};
  POINT q{0, 0};
  EXPECT_EQ(t->TransformCoords(&p, &q, 1, 3), E_INVALIDARG) << "no direction";
  EXPECT_EQ(t->TransformCoords(&p, &q, 1, 15), E_INVALIDARG) << "position and size";
  EXPECT_EQ(t->TransformCoords(&p, &q, -1, 9), E_INVALIDARG);
  EXPECT_EQ(t->TransformCoords(nullptr, &q, 1, 9), E_POINTER);
  EXPECT_EQ(t->TransformRect(Envelope(0, 0, 8, 6).get(), &r, 10), E_INVALIDARG) << "rectangles are positions";
  EXPECT_EQ(t->TransformRect(nullptr, &r, 9), E_POINTER);
  // Created but never given coordinates, which is the empty state the refusal below is about.
  nimbrel::om::Ref<IEnvelope> empty;
  PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, __uuidof(IEnvelope), empty.put_void());
  EXPECT_EQ(t->TransformRect(empty.get(), &r, 9), E_INVALIDARG) << "an empty envelope covers nothing";

  // A device frame without area gives no scale, so conversions fail at the call and not when the
  // frame is set.
  auto frameless = NewTransformation(RECT{0, 0, 0, 0}, kWorld, nullptr);
  EXPECT_EQ(frameless->TransformCoords(&p, &q, 1, 9), E_FAIL);
  EXPECT_EQ(frameless->FromPoints(10, &d), E_FAIL);
  // d still held 0.96 from the conversion above, so this shows that a failing FromPoints() writes
  // zero to its output.
  EXPECT_EQ(d, 0);
  // Both y values are 5. The width alone would give a scale, yet bounds without height are refused
  // like a missing frame.
  const double flat[4] = {0, 5, 10, 5};
  EXPECT_EQ(NewTransformation(RECT{0, 0, 800, 600}, flat, nullptr)->TransformCoords(&p, &q, 1, 9), E_FAIL)
      << "bounds without height";
}

// ---- the map's frame when the display's bounds are rotated ----

namespace {

// A screen display that reports rotated bounds (slot 49) and hands out a
// transformation.
class RotatedScreen : public omtest::RecordingDisplay {
 public:
  // Nonzero makes GetMapDeviceFrame() work from the visible bounds and the rotation; zero makes it
  // take the transformation's device frame as it is.
  HRESULT GetZeroValue(LONG* v) override {
    *v = rotated ? 1 : 0;
    return S_OK;
  }
  bool rotated = true;
};

// A map without layers whose use here is to lead GetMapDeviceFrame() to the screen display. It is
// made with new and ended with Release(), which also ends the two objects it owns.
class ScreenMap : public Double<IMap, IGlobe> {
 public:
  // Gives back the references that came with creating the two members. A display that somebody
  // else still holds lives on.
  ~ScreenMap() override {
    screen->Release();
    view->Release();
  }
  HRESULT get_LayerCount(LONG* c) override {
    *c = 0;
    return S_OK;
  }
  HRESULT get_Layer(LONG, ILayer**) override { return E_INVALIDARG; }
  HRESULT get_Layers(const IID*, VARIANT_BOOL, IEnumLayer** e) override {
    *e = nullptr;
    return E_FAIL;
  }
  // Adds a reference for the caller, as COM expects of an interface handed out. Without it the
  // caller's release would use up the one the destructor gives back.
  HRESULT get_Display(IUnknown** d) override {
    *d = view->Unk();
    view->AddRef();
    return S_OK;
  }
  HRESULT get_ScreenDisplay(IUnknown** d) override {
    *d = static_cast<IScreenDisplay*>(screen);
    screen->AddRef();
    return S_OK;
  }
  HRESULT get_DistanceUnits(LONG* u) override {
    *u = 9;
    return S_OK;
  }
  HRESULT put_DistanceUnits(LONG) override { return S_OK; }
  HRESULT ResetGlobe() override { return S_OK; }
  RotatedScreen* screen = new RotatedScreen();
  View* view = new View();
};

}  // namespace

TEST(OverlayMapFrame, RotatedBoundsGiveTheDeviceBoxOfTheVisibleBoundsTurnedBack) {
  // 8 x 6 map units fill 800 x 600 pixels: turned back by the rotation and
  // through the rotated transformation the bounds cover the frame again,
  // whatever the angle. A rotation applied twice (or with the wrong sign)
  // would give the larger box of a turned rectangle.
  const double angles[] = {0, 30, 90, -45, 180, 7.5};
  for (double angle : angles) {
    auto* map = new ScreenMap();
    auto t = NewTransformation(RECT{0, 0, 800, 600}, kWorld, kSmall, angle);
    map->screen->transform = nimbrel::om::Ref<IUnknown>(t.get());
    // ScreenMap has two interface bases, and the cast says which of them is handed over.
    const RECT r = GetMapDeviceFrame(static_cast<IMap*>(map));
    // One pixel of tolerance takes up the rounding of corners that were turned by sines and
    // cosines and then put into whole pixels.
    EXPECT_NEAR(r.left, 0, 1) << angle << ": " << Show(r);
    EXPECT_NEAR(r.top, 0, 1) << angle << ": " << Show(r);
    EXPECT_NEAR(r.right, 800, 1) << angle << ": " << Show(r);
    EXPECT_NEAR(r.bottom, 600, 1) << angle << ": " << Show(r);
    map->Release();
  }
}

// The frame starts at (10, 20), so an answer that forgets the frame's origin differs from the
// expected one. With the flag on and no visible bounds the result is empty, although the full
// bounds are set: they do not stand in. kSmall has the frame's 4:3 shape and therefore covers it
// completely, even at 30 degrees.
TEST(OverlayMapFrame, RotatedBoundsWithoutVisibleBoundsOrFlagFallBack) {
  struct Case {
    const char* what;
    bool rotatedFlag;
    const double* visible;
    RECT expected;
  } cases[] = {
      {"no visible bounds: no frame", true, nullptr, {0, 0, 0, 0}},
      {"the flag off: the device frame", false, nullptr, {10, 20, 810, 620}},
      {"visible bounds smaller than the frame's aspect", true, kSmall, {10, 20, 810, 620}},
  };
  for (const Case& c : cases) {
    auto* map = new ScreenMap();
    map->screen->rotated = c.rotatedFlag;
    auto t = NewTransformation(RECT{10, 20, 810, 620}, kWorld, c.visible, 30);
    map->screen->transform = nimbrel::om::Ref<IUnknown>(t.get());
    const RECT r = GetMapDeviceFrame(static_cast<IMap*>(map));
    EXPECT_EQ(Show(r), Show(c.expected)) << c.what;
    map->Release();
  }
}

// ---- OLE fonts, text symbols and text sizes ----

CY Points(double points) {
  CY cy{};
  cy.int64 = LONGLONG(points * 10000);
  return cy;
}

TEST(OleFont, NameSizeAndBoldAreKeptAndMakeANewHandle) {
  // An array and not a literal, because lpstrName points to characters that are not const.
  OLECHAR face[] = u"DejaVu Sans";
  FONTDESC desc{};
  desc.cbSizeofstruct = sizeof(FONTDESC);
  desc.lpstrName = face;
  desc.cySize = Points(12);
  desc.sWeight = FW_NORMAL;
  desc.sCharset = DEFAULT_CHARSET;
  IFont* font = nullptr;
  ASSERT_EQ(OleCreateFontIndirect(&desc, IID_IFont, reinterpret_cast<void**>(&font)), S_OK);
  // The handle belongs to the font and is not deleted here. It is kept to see what becomes of it
  // once the font changes.
  HFONT before = nullptr;
  ASSERT_EQ(font->get_hFont(&before), S_OK);
  BSTR name = SysAllocString(u"Terminal");
  EXPECT_EQ(font->put_Name(name), S_OK);
  SysFreeString(name);
  // The old string is already freed, and get_Name() puts a newly allocated one in its place, which
  // the caller frees in turn.
  name = nullptr;
  EXPECT_EQ(font->get_Name(&name), S_OK);
  EXPECT_EQ(std::u16string(name, SysStringLen(name)), u"Terminal");
  SysFreeString(name);
  EXPECT_EQ(font->put_Size(Points(8)), S_OK);
  // Starts at a value other than the expected one, as does bold below, so that a getter which
  // writes nothing fails the test.
  CY size = Points(1);
  EXPECT_EQ(font->get_Size(&size), S_OK);
  EXPECT_EQ(size.int64, 80000);
  BOOL bold = TRUE;
  EXPECT_EQ(font->get_Bold(&bold), S_OK);
  EXPECT_FALSE(bold);
  EXPECT_EQ(font->put_Bold(TRUE), S_OK);
  EXPECT_EQ(font->get_Bold(&bold), S_OK);
  EXPECT_TRUE(bold);
  // The handle now describes the new face, size and weight.
  HFONT after = nullptr;
  // Asking for the handle again after the changes is what yields the new one. Code that keeps a
  // handle across put_Name(), put_Size() or put_Bold() is left with a dead one.
  ASSERT_EQ(font->get_hFont(&after), S_OK);
  LOGFONTW described{};
  ASSERT_TRUE(nimbrel::gdi::GetFontDescription(after, &described));
  EXPECT_EQ(std::u16string(described.lfFaceName), u"Terminal");
  EXPECT_EQ(described.lfWeight, 700);
  // 8 * 96 / 72 = 10.67, rounded to 11. The minus sign is GDI's way of giving the height of the
  // characters and not of the whole cell.
  EXPECT_EQ(described.lfHeight, -11) << "8 points at 96 pixels per inch";
  EXPECT_FALSE(nimbrel::gdi::GetFontDescription(before, &described)) << "the old handle is gone";
  // Refusals leave the font as it was.
  EXPECT_EQ(font->put_Name(nullptr), E_INVALIDARG);
  EXPECT_EQ(font->put_Size(Points(0)), E_INVALIDARG);
  // Size still reads 8 points after the refused 0, so the check comes before the value is stored.
  EXPECT_EQ(font->get_Size(&size), S_OK);
  EXPECT_EQ(size.int64, 80000);
  EXPECT_EQ(font->get_Name(nullptr), E_POINTER);
  font->Release();
}

namespace {

// Goes from the element to its symbol and then to the symbol's text interface. The caller gets a
// reference of its own, or null when a step is not supported, which the tests check before they
// use it.
nimbrel::om::Ref<IOverlayTextSymbol> SymbolOf(IUnknown* element) {
  nimbrel::om::Ref<IUnknown> symbol;
  if (auto text = nimbrel::om::QueryAs<ITextElement>(element)) text->get_Symbol(symbol.put());
  return nimbrel::om::QueryAs<IOverlayTextSymbol>(symbol.get());
}

// Returns an empty string for a missing symbol, a missing font and an empty name alike, so a test
// that expects an empty name does not tell these apart.
std::u16string FontName(IOverlayTextSymbol* symbol) {
  nimbrel::om::Ref<IUnknown> font;
  if (symbol) symbol->get_Font(font.put());
  auto asFont = nimbrel::om::QueryAs<IFont>(font.get());
  BSTR name = nullptr;
  if (asFont) asFont->get_Name(&name);
  std::u16string s(name ? name : u"", name ? SysStringLen(name) : 0);
  // SysFreeString() accepts null, so the path without a font needs no check.
  SysFreeString(name);
  return s;
}

// A display whose transformation is the one given.
class TransformDisplay : public omtest::RecordingDisplay {
 public:
  HRESULT get_DeviceValue(LONG* v) override {
    *v = 0;
    return S_OK;
  }
};

}  // namespace

TEST(OverlayTextSymbol, OneLineOfKnownGlyphsMeasuresByItsSize) {
  // "Terminal" is a monospaced face: a line of n characters is n advances
  // wide, and an advance is about 0.6 of the size; the line is about 1.16
  // sizes high. Each glyph may round to a pixel.
  struct Case {
    // The same 12 points at 96 and at 192 dpi have to give the same size, because the result is in
    // points and not in pixels. The last text ends in a control character, which counts as an
    // eighth advance.
    double points, dpi;
    const char16_t* text;
    int characters;
  } cases[] = {{8, 96, u"NIMBREL", 7}, {12, 96, u"NIMBREL", 7}, {24, 96, u"MMMMMMMMMMMMMMMMMMMM", 20},
               {48, 96, u"iiii", 4}, {12, 192, u"NIMBREL", 7}, {8, 96, u"NIMBREL\x01", 8}};
  for (const Case& c : cases) {
    IUnknown* element = nullptr;
    ASSERT_EQ(nimbrel::om::CreateOverlayTextElement(c.text, 0, u"Terminal", c.points, 0, &element), S_OK);
    auto symbol = SymbolOf(element);
    ASSERT_TRUE(symbol);
    auto t = NewTransformation(RECT{0, 0, 800, 600}, kWorld, nullptr, 0, c.dpi);
    BSTR text = SysAllocString(c.text);
    double w = 0, h = 0;
    EXPECT_EQ(symbol->GetTextSize(0, t.get(), text, &w, &h), S_OK);
    SysFreeString(text);
    const double pixel = 72.0 / c.dpi;  // one pixel in points
    // For 7 characters at 8 points and 96 dpi: 7 * 0.602 * 8 = 33.7 points expected. A pixel is
    // 0.75 points there, so seven roundings allow 5.25 either way.
    EXPECT_NEAR(w, c.characters * 0.602 * c.points, c.characters * pixel) << c.points << " pt at " << c.dpi;
    EXPECT_NEAR(h, 1.164 * c.points, 2 * pixel) << c.points << " pt at " << c.dpi;
    element->Release();
  }
}

TEST(OverlayTextSymbol, ParagraphsWrapAtTheWidthInDisplayUnits) {
  // 100 pixels a map unit. Words of four characters of about 10 pixels at
  // 12 points: 60 pixels hold one word, 120 two, 300 all three.
  auto* display = new TransformDisplay();
  auto t = NewTransformation(RECT{0, 0, 800, 600}, kWorld, kSmall);
  display->transform = nimbrel::om::Ref<IUnknown>(t.get());
  IUnknown* element = nullptr;
  ASSERT_EQ(nimbrel::om::CreateOverlayTextElement(u"AAAA BBBB CCCC", 0, u"Terminal", 12, 0, &element), S_OK);
  auto symbol = SymbolOf(element);
  IUnknown* asDisplay = static_cast<IScreenDisplay*>(display);
  // The variables are named after their number of lines. At 12 points and 96 dpi an advance is
  // nearly 10 pixels: all 14 characters take about 135 and fit into 300, two words with their
  // space take about 87 and fit into 120 but not into 60.
  const WKSEnvelope one = nimbrel::overlays::CalcParagraphEnvelope(symbol.get(), 3.0, asDisplay, false, false);
  const WKSEnvelope two = nimbrel::overlays::CalcParagraphEnvelope(symbol.get(), 1.2, asDisplay, false, false);
  const WKSEnvelope three = nimbrel::overlays::CalcParagraphEnvelope(symbol.get(), 0.6, asDisplay, false, false);
  // Keeps the comparisons below from passing with zero on both sides.
  ASSERT_GT(one.Height(), 0.1);
  // Exact equality is meant: the height is a whole number of equal lines, with nothing added for
  // the paragraph itself.
  EXPECT_DOUBLE_EQ(two.Height(), 2 * one.Height());
  EXPECT_DOUBLE_EQ(three.Height(), 3 * one.Height());
  EXPECT_GT(one.Width(), two.Width());
  EXPECT_GT(two.Width(), three.Width());
  EXPECT_LE(two.Width(), 1.2);
  // Nothing to measure, nothing to measure on.
  EXPECT_EQ(nimbrel::overlays::CalcParagraphEnvelope(nullptr, 3.0, asDisplay, false, false).Height(), 0);
  EXPECT_EQ(nimbrel::overlays::CalcParagraphEnvelope(symbol.get(), 3.0, nullptr, false, false).Height(), 0);
  // The text measured is the symbol's own, so emptying it there is enough to bring the height to
  // zero.
  BSTR empty = SysAllocString(u"");
  symbol->put_Text(empty);
  SysFreeString(empty);
  EXPECT_EQ(nimbrel::overlays::CalcParagraphEnvelope(symbol.get(), 3.0, asDisplay, false, false).Height(), 0);
  element->Release();
  display->Release();
}

TEST(OverlayTextSymbol, TheTextBoxIsOneLineWideAndTheParagraphHighWithinItsLimits) {
  // An 800 x 600 frame at 96 dpi: the box is at most 400 x 150 pixels.
  std::u16string many;
  for (int i = 0; i < 200; ++i) many += u"NIMBREL ";
  struct Case {
    const char* what;
    std::u16string text;
    RECT frame;
    int lines;      // of the paragraph at the box's width; 0: capped in height
    bool capWidth;  // wider than the box
  } cases[] = {
      {"a short text", u"NIMBREL", {0, 0, 800, 600}, 1, false},
      {"a text wider than the box wraps", u"NIMBREL NIMBREL NIMBREL NIMBREL NIMBREL NIMBREL NIMBREL NIMBREL",
       {0, 0, 800, 600}, 2, true},
      {"a long text is cut at a quarter of the frame", many, {0, 0, 800, 600}, 0, true},
  };
  for (const Case& c : cases) {
    auto* display = new TransformDisplay();
    auto t = NewTransformation(c.frame, kWorld, nullptr);
    display->transform = nimbrel::om::Ref<IUnknown>(t.get());
    IUnknown* element = nullptr;
    ASSERT_EQ(nimbrel::om::CreateOverlayTextElement(c.text.c_str(), 0, u"DejaVu Sans", 10, 0, &element), S_OK);
    nimbrel::gdi::TextLines line;
    // The expected values come from laying the text out directly. The huge width prevents any
    // wrapping, which gives the length of the single line and the height of a line; 10 points are
    // 13.33 pixels at 96 dpi.
    ASSERT_TRUE(nimbrel::gdi::LayOutText(c.text, "DejaVu Sans", 10 * 96 / 72.0, 2147483647, &line));
    const SIZE size = GlobeOverlay::MeasureText(element, static_cast<IScreenDisplay*>(display), c.frame, 96);
    if (c.capWidth) {
      // Half of the frame's 800 pixels. The box keeps this full width even where the wrapped lines
      // are shorter.
      EXPECT_EQ(size.cx, 400) << c.what;
    } else {
      // The extra point is 96 / 72 = 1.33 pixels, which adds one whole pixel to the line's width.
      EXPECT_EQ(size.cx, line.Widest() + 1) << c.what << ": one line and a point";
    }
    if (c.lines > 0) {
      EXPECT_EQ(size.cy, c.lines * line.lineHeight) << c.what;
    } else {
      EXPECT_EQ(size.cy, 150) << c.what;
    }
    element->Release();
    display->Release();
  }
  // A picture element, or a transformation that cannot convert: no size.
  auto* display = new TransformDisplay();
  // The transformation is a temporary, and the reference kept in the display is what holds it
  // after this statement. Its frame has no area, so it fails to convert, as the frameless one in
  // the refusals test does.
  display->transform = nimbrel::om::Ref<IUnknown>(NewTransformation(RECT{0, 0, 0, 0}, kWorld, nullptr).get());
  IUnknown* element = nullptr;
  ASSERT_EQ(nimbrel::om::CreateOverlayTextElement(u"NIMBREL", 0, u"", 10, 0, &element), S_OK);
  const SIZE none = GlobeOverlay::MeasureText(element, static_cast<IScreenDisplay*>(display), RECT{0, 0, 800, 600}, 96);
  EXPECT_EQ(none.cx, 0);
  EXPECT_EQ(none.cy, 0);
  auto* picture = new PictureElement(0);
  // A picture has no text to measure. The display is null here as well, and the answer is still a
  // size of zero and no crash.
  const SIZE pictureSize = GlobeOverlay::MeasureText(picture->Unk(), nullptr, RECT{0, 0, 800, 600}, 96);
  EXPECT_EQ(pictureSize.cx, 0);
  picture->Release();
  element->Release();
  display->Release();
}

// ---- the standard texts' settings ----

TEST(OverlayCreditsSettings, TheCreditsAndTimeTextsGetTheirSymbolAndElementSettings) {
  struct Case {
    const char* what;
    bool rightToLeft;
    int entry;
    std::u16string font;
    double size;
    ULONG colour;
    double amount;
    LONG anchor, readingOrder;
  } cases[] = {
      {"credits", false, 0, u"Terminal", 8.0, 0x323232, 0.01, 8, 0},
      {"credits, right to left", true, 0, u"Terminal", 8.0, 0x323232, 0.01, 8, 2},
      {"time", false, 1, u"", 14.0, 0, 0.1, 1, 0},
      {"time, right to left", true, 1, u"", 14.0, 0, 0.1, 1, 0},
  };
  for (const Case& c : cases) {
    nimbrel::om::RegisterObjectModelClasses();
    // Set before the Skyvane is made and removed at the end of the pass, so that the next case
    // starts from left to right again.
    if (c.rightToLeft) setenv("NIMBREL_UI_RTL", "1", 1);
    Skyvane* sky = new Skyvane();
    auto* map = new ServiceMap();
    sky->UpdateCreditsEntries(map);
    // The credits text is the second element of entry 0; the time text is the first one of entry
    // 1.
    IUnknown* element = sky->OverlayEntry(c.entry)->Element(c.entry == 0 ? 1 : 0);
    auto symbol = SymbolOf(element);
    ASSERT_TRUE(symbol) << c.what;
    EXPECT_EQ(FontName(symbol.get()), c.font) << c.what;
    // This and the following outputs start with values that no case expects, so a getter that
    // leaves its output alone shows up.
    double size = 0;
    ULONG colour = 1;
    symbol->get_Size(&size);
    symbol->get_Color(&colour);
    EXPECT_EQ(size, c.size) << c.what;
    EXPECT_EQ(colour, c.colour) << c.what;
    LONG first = -1, value = -1;
    double amount = -1;
    auto pair = nimbrel::om::QueryAs<ITextSymbolValuePair>(symbol.get());
    auto single = nimbrel::om::QueryAs<ITextSymbolValue>(symbol.get());
    ASSERT_TRUE(pair && single) << c.what;
    pair->get_Values(&first, &amount);
    single->get_Value(&value);
    EXPECT_EQ(first, 1) << c.what;
    // Compared exactly, since the amount is a setting that is stored and read back and not the
    // result of a calculation.
    EXPECT_EQ(amount, c.amount) << c.what;
    EXPECT_EQ(value, 0) << c.what;
    auto settings = nimbrel::om::QueryAs<ITextElementSettings>(element);
    ASSERT_TRUE(settings) << c.what;
    LONG firstSetting = -1, order = -1, last = -1, anchor = -1;
    settings->get_FirstSetting(&firstSetting);
    settings->get_ReadingOrder(&order);
    settings->get_LastSetting(&last);
    nimbrel::om::QueryAs<IElement>(element)->get_Anchor(&anchor);
    EXPECT_EQ(firstSetting, 0) << c.what;
    // Right to left changes the reading order of the credits to 2 and leaves the time text at 0.
    EXPECT_EQ(order, c.readingOrder) << c.what;
    EXPECT_EQ(last, 0) << c.what;
    EXPECT_EQ(anchor, c.anchor) << c.what;
    // Every standard element lies on the world.
    for (IUnknown* item : {element, sky->OverlayEntry(0)->Element(0), sky->OverlayEntry(2)->Element(0)}) {
      nimbrel::om::Ref<IUnknown> geometry;
      nimbrel::om::QueryAs<IElement>(item)->get_Geometry(geometry.put());
      auto envelope = nimbrel::om::QueryAs<IEnvelope>(geometry.get());
      ASSERT_TRUE(envelope) << c.what;
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      envelope->QueryCoords(&x0, &y0, &x1, &y1);
      // Checks the upper left corner of the world, (-180, 90), which an element left without
      // geometry or with an empty envelope would not have.
      EXPECT_EQ(x0, -180) << c.what;
      EXPECT_EQ(y1, 90) << c.what;
    }
    // The object is released through its own unknown, the one that counts its references. The
    // test's reference to the map goes last, so the map outlives the Skyvane that was given it.
    sky->GetNonDelegatingUnknown()->Release();
    map->Release();
    unsetenv("NIMBREL_UI_RTL");
  }
}

TEST(OverlayTextSymbol, RefusalsLeaveTheSymbolAsItWas) {
  IUnknown* element = nullptr;
  ASSERT_EQ(nimbrel::om::CreateOverlayTextElement(u"x", 0, u"Terminal", 8, 0, &element), S_OK);
  auto symbol = SymbolOf(element);
  ASSERT_TRUE(symbol);
  double size = 0;
  // NaN compares false with everything, so a check that only asks whether the size is zero or less
  // would let it through.
  for (double bad : {0.0, -3.0, std::nan("")}) EXPECT_EQ(symbol->put_Size(bad), E_INVALIDARG) << bad;
  symbol->get_Size(&size);
  EXPECT_EQ(size, 8.0);
  auto* notAFont = new Glyph();
  // Any COM object can be passed as an IUnknown, so the symbol has to find out whether it is a
  // font before it gives up the one it has.
  EXPECT_EQ(symbol->putref_Font(notAFont->Unk()), E_INVALIDARG);
  EXPECT_EQ(FontName(symbol.get()), u"Terminal");
  notAFont->Release();
  auto settings = nimbrel::om::QueryAs<ITextElementSettings>(element);
  // Just outside the values 0 and 2 that the credits use for their two directions.
  EXPECT_EQ(settings->put_ReadingOrder(3), E_INVALIDARG);
  EXPECT_EQ(settings->put_ReadingOrder(-1), E_INVALIDARG);
  // Start at 1 to show that the call without text writes zeros and does not merely succeed.
  double w = 1, h = 1;
  EXPECT_EQ(symbol->GetTextSize(0, nullptr, nullptr, &w, &h), S_OK) << "no text: no size";
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  // A missing output pointer is an error even when there is no text to measure.
  EXPECT_EQ(symbol->GetTextSize(0, nullptr, nullptr, nullptr, &h), E_POINTER);
  element->Release();
}
