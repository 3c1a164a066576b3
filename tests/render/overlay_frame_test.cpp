// Screen overlay pictures in drawn frames: where they land, their
// enlargement, and the OpenGL state a picture draw leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "framework/SettingsKey.h"
#include "overlays/GlobeOverlay.h"
#include "overlays/OverlayDrawingDisplay.h"
#include "overlays/OverlayPlacement.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Display.h"
#include "platform/objectmodel/DisplayDefaults.h"
#include "platform/objectmodel/DrawingDisplay.h"
#include "platform/objectmodel/GlDynamicDisplay.h"
#include "platform/objectmodel/GlobeDocumentParts.h"
#include "platform/objectmodel/OverlaySettings.h"
#include "platform/objectmodel/ScreenTransformation.h"
#include "platform/objectmodel/Globe.h"
#include "tests/render/FrameTestSupport.h"
#include "tests/render/OverlayTestSupport.h"

using namespace render_test;
using namespace overlay_test;

namespace {

constexpr uint32_t kRed = 0xFFFF0000;    // BGRA in memory: B 0, G 0, R 255, A 255
constexpr uint32_t kGreen = 0xFF00FF00;

// Gives each test a display of 320 by 240 pixels showing a globe, with the overlay list reached
// through the display's own QueryInterface. The pixel positions expected in the tests follow from
// that size.
class OverlayFrame : public FrameFixture {
 protected:
  IGlobeObject* globe = nullptr;
  IGlobeOverlay* list = nullptr;
  void SetUp() override {
    FrameFixture::SetUp();
    // The divisor is reset here and again in TearDown, so an enlargement chosen by one test does
    // not reach the next.
    nimbrel::overlays::ResetEnlargementDivisorForTests();
    ASSERT_EQ(PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_ALL, IGlobeObject::kIID, reinterpret_cast<void**>(&globe)),
              S_OK);
    ASSERT_EQ(S()->putref_Globe(globe), S_OK);
    Attach(320, 240);
    Place(10, 20, 20000);
    ASSERT_EQ(sky->GetNonDelegatingUnknown()->QueryInterface(__uuidof(IGlobeOverlay), reinterpret_cast<void**>(&list)),
              S_OK);
  }
  void TearDown() override {
    // The list is an interface of the display, so its reference is given back before the base
    // fixture takes the display down.
    if (list) list->Release();
    FrameFixture::TearDown();
    if (globe) globe->Release();
    nimbrel::overlays::ResetEnlargementDivisorForTests();
  }
  // Stores the enlargement as a four-byte DWORD setting. Tests call it before their first draw: 0
  // shows pictures at their own size, 1 at twice that size.
  static void Enlarge(DWORD value) {
    HKEY key = nullptr;
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    RegSetValueExW(key, u"EnlargeLogoCreditBitmap", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(key);
  }
  // A visible picture overlay at the index with a solid bitmap in slot 0.
  void PutPicture(LONG index, LONG anchor, int w, int h, uint32_t colour) {
    // A new element starts with one reference, which is released once the list has taken the
    // element. The entry is then looked up by the same index to receive its bitmap.
    auto* element = new PictureElement(anchor);
    ASSERT_EQ(list->putref_Overlay(index, static_cast<IElement*>(element)), S_OK);
    element->Release();
    sky->OverlayEntry(index)->SetBitmap(SolidBitmap(w, h, colour), 0);
    ASSERT_EQ(list->put_OverlayVisible(index, VARIANT_TRUE), S_OK);
  }
  // A service layer in view on the globe's map; the map keeps it.
  ServiceLayer* AddServiceLayer() {
    auto* layer = new ServiceLayer();
    IGlobeLayers* layers = nullptr;
    globe->QueryInterface(__uuidof(IGlobeLayers), reinterpret_cast<void**>(&layers));
    EXPECT_NE(layers, nullptr);
    if (layers) {
      layers->AddLayer(layer);
      layers->Release();
    }
    layer->Release();
    // The helper's own reference is already gone, so the returned pointer is borrowed: it may be
    // used to move the layer's area while the globe's map holds the layer, and must not be
    // released.
    return layer;
  }
  // The offscreen viewer's window: where a map that reports no view is shown.
  HWND Window() {
    HWND window = nullptr;
    viewer->get_hWnd(&window);
    return window;
  }
  // Draws until the frame reports completion before reading, so one call may run several overlay
  // draws.
  Pixels Frame() {
    EXPECT_EQ(DrawUntilComplete(), S_OK);
    return Read();
  }
  // The frame holds its bytes as red, green, blue, while the constant has red in bits 16 to 23.
  // For 0xFFC800A0 the bytes must be 200, 0, 160; alpha is not compared.
  static bool Is(const uint8_t* p, uint32_t bgra) {
    return p[0] == ((bgra >> 16) & 0xFF) && p[1] == ((bgra >> 8) & 0xFF) && p[2] == (bgra & 0xFF);
  }
  // The upper bounds x1 and y1 are exclusive, so 0, 0, 320, 240 covers the whole frame. Three
  // bytes a pixel are compared, leaving out alpha.
  static bool Same(const Pixels& a, const Pixels& b, int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (std::memcmp(a.At(x, y), b.At(x, y), 3) != 0) return false;
    return true;
  }
};

// The credits picture (resource 1425, 32 x 32, RGB 200,0,160) and the
// service logo (resource 1420, 64 x 64, RGB 230,120,0) of a service layer.
constexpr uint32_t kCredits = 0xFFC800A0;
constexpr uint32_t kLogo = 0xFFE67800;

TEST_F(OverlayFrame, AServiceLayerInViewShowsTheLogoAndTheCreditsAtTheLowerCorners) {
  Enlarge(0);
  ServiceLayer* layer = AddServiceLayer();
  // Elements 0 and 2 are the two ends of one span and are moved together: 200 to 220 lies out of
  // view, -10 to 10 in view.
  layer->area[0] = 200;  // out of view first
  layer->area[2] = 220;
  const Pixels before = Frame();
  layer->area[0] = -10;
  layer->area[2] = 10;
  const Pixels p = Frame();
  ASSERT_EQ(p.width, 320);
  // The credits at the lower right, 32 x 32.
  EXPECT_TRUE(Is(p.At(319, 239), kCredits));
  // The picture's first column is 320 - 32 = 288 and its first row 240 - 32 = 208. The next two
  // checks take the pixels just outside, at column 287 and row 207, to catch a picture that is too
  // large or shifted.
  EXPECT_TRUE(Is(p.At(288, 208), kCredits));
  EXPECT_FALSE(Is(p.At(287, 239), kCredits));
  EXPECT_FALSE(Is(p.At(319, 207), kCredits));
  // The logo at the lower left, 64 x 64.
  EXPECT_TRUE(Is(p.At(0, 239), kLogo));
  // The last column is 63 and the first row 240 - 64 = 176, so column 64 and row 175 must already
  // be free of the logo.
  EXPECT_TRUE(Is(p.At(63, 176), kLogo));
  EXPECT_FALSE(Is(p.At(64, 239), kLogo));
  EXPECT_FALSE(Is(p.At(0, 175), kLogo));
  // Out of view the corners were as without overlays; elsewhere nothing changed.
  EXPECT_FALSE(Is(before.At(319, 239), kCredits));
  EXPECT_FALSE(Is(before.At(0, 239), kLogo));
  // The comparison stops at row 170, above the logo's first row 176, so the full width can be
  // required to be unchanged.
  EXPECT_TRUE(Same(p, before, 0, 0, 320, 170));
  // The placement is kept for hit tests: bottom right with half a point of margin.
  IScreenDisplayOverlaysCallback* callback = nullptr;
  ASSERT_EQ(sky->GetNonDelegatingUnknown()->QueryInterface(__uuidof(IScreenDisplayOverlaysCallback),
                                                           reinterpret_cast<void**>(&callback)),
            S_OK);
  RECT r{};
  EXPECT_EQ(callback->get_OverlayRect(0, &r), S_OK);
  // The right edge is 320 - 1 = 319 and the left edge 319 - 32 = 287. The kept rectangle therefore
  // sits one pixel up and left of the drawn picture, which touches the frame's corner.
  EXPECT_EQ(r.left, 287);
  EXPECT_EQ(r.top, 207);
  EXPECT_EQ(r.right, 319);
  EXPECT_EQ(r.bottom, 239);
  callback->Release();
}

TEST_F(OverlayFrame, OutOfViewTheCornersEqualTheFrameWithoutOverlays) {
  Enlarge(0);
  // Taken before the layer exists, so the comparison also covers what merely adding a layer might
  // change.
  const Pixels plain = Frame();
  ServiceLayer* layer = AddServiceLayer();
  layer->area[0] = 200;
  layer->area[2] = 220;
  const Pixels away = Frame();
  EXPECT_TRUE(Same(away, plain, 0, 0, 320, 240));
}

TEST_F(OverlayFrame, EnlargementOneDoublesThePictures) {
  Enlarge(1);
  AddServiceLayer();
  const Pixels p = Frame();
  // The credits grow from 32 to 64 pixels, starting at column 320 - 64 = 256 and row 240 - 64 =
  // 176. The logo grows from 64 to 128, ending at column 127 and starting at row 240 - 128 = 112.
  EXPECT_TRUE(Is(p.At(256, 176), kCredits));
  EXPECT_FALSE(Is(p.At(255, 239), kCredits));
  EXPECT_FALSE(Is(p.At(319, 175), kCredits));
  EXPECT_TRUE(Is(p.At(127, 112), kLogo));
  EXPECT_FALSE(Is(p.At(128, 239), kLogo));
  EXPECT_FALSE(Is(p.At(0, 111), kLogo));
}

TEST_F(OverlayFrame, APictureDrawLeavesProjectionTextureAndDepthAsTheyWere) {
  Enlarge(0);
  PutPicture(1, 6, 30, 10, kGreen);
  PutPicture(2, 6, 30, 10, kGreen);
  // The OpenGL calls below act on the current context, so the viewer's must be current before any
  // state is set or read.
  viewer->MakeContextCurrent();
  // Both starting states are tried, because a draw that simply switched texturing and depth
  // testing off, or on, at its end would pass with one of them.
  for (const bool on : {false, true}) {
    if (on) {
      glEnable(GL_TEXTURE_2D);
      glEnable(GL_DEPTH_TEST);
    } else {
      glDisable(GL_TEXTURE_2D);
      glDisable(GL_DEPTH_TEST);
    }
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // A perspective matrix differs from both the identity and a flat projection, so a draw that
    // leaves its own matrix behind is noticed.
    glFrustum(-1, 1, -1, 1, 1, 10);
    glMatrixMode(GL_MODELVIEW);
    double projection[16], after[16];
    glGetDoublev(GL_PROJECTION_MATRIX, projection);
    for (LONG position : {LONG(1), LONG(2)}) {
      sky->OverlayEntry(position)->DrawPicture(30, 10, 320, 240, Window());
      glGetDoublev(GL_PROJECTION_MATRIX, after);
      // The matrices are compared bit for bit: the old one has to be put back, not calculated anew
      // with rounding.
      EXPECT_EQ(std::memcmp(projection, after, sizeof(after)), 0) << position;
      EXPECT_EQ(glIsEnabled(GL_TEXTURE_2D), on ? GL_TRUE : GL_FALSE) << position;
      EXPECT_EQ(glIsEnabled(GL_DEPTH_TEST), on ? GL_TRUE : GL_FALSE) << position;
      GLint mode = 0;
      glGetIntegerv(GL_MATRIX_MODE, &mode);
      // Later matrix calls act on whichever stack is selected, so the draw must also return to the
      // modelview stack.
      EXPECT_EQ(mode, GL_MODELVIEW);
    }
  }
  // Position 2's texture is made once; position 1 makes none.
  EXPECT_NE(sky->OverlayEntry(2)->LeftTexture(), 0u);
  EXPECT_EQ(sky->OverlayEntry(1)->LeftTexture(), 0u);
  EXPECT_EQ(sky->OverlayEntry(1)->RightTexture(), 0u);
  // OpenGL keeps an error until it is asked for, so this one check covers the calls of both
  // rounds.
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(OverlayFrame, APictureBeyondTheLargestTextureDrawsNothing) {
  Enlarge(0);
  viewer->MakeContextCurrent();
  GLint maxTexture = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
  ASSERT_GT(maxTexture, 0);
  PutPicture(0, 8, 4, 4, kRed);
  GlobeOverlay* entry = sky->OverlayEntry(0);
  // One pixel more than the limit in width is enough for refusal. The entry stays usable: the same
  // entry makes a texture at 4 by 4 right after.
  entry->DrawPicture(maxTexture + 1, 4, 320, 240, Window());
  EXPECT_EQ(entry->RightTexture(), 0u);
  entry->DrawPicture(4, 4, 320, 240, Window());
  const uint32_t first = entry->RightTexture();
  EXPECT_NE(first, 0u);
  // Position 0 remakes its texture at every draw.
  entry->DrawPicture(4, 4, 320, 240, Window());
  // The new name is only required to be nonzero and is not compared with the first, since OpenGL
  // may hand out a deleted texture's name again.
  EXPECT_NE(entry->RightTexture(), 0u);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A host text element at index 3: it changes pixels only inside the box
// its placement gives, at the anchor's corner.
TEST_F(OverlayFrame, AHostTextChangesPixelsOnlyInsideItsPlacement) {
  // The reference frame has no text. Each case then replaces the element at index 3, so a frame
  // differs from the reference by one text only.
  const Pixels before = Frame();
  struct Case {
    LONG anchor;
    std::u16string text;
  } cases[] = {{8, u"NIMBREL"}, {0, u"NIMBREL"}, {4, u"<dyn type=\"page\" emptyStr=\"\"/>tag\x01and control"}};
  for (const Case& c : cases) {
    IUnknown* element = nullptr;
    ASSERT_EQ(nimbrel::om::CreateOverlayTextElement(c.text.c_str(), c.anchor, u"DejaVu Sans", 10.0, 0x000000FF, &element),
              S_OK);
    ASSERT_EQ(list->putref_Overlay(3, element), S_OK);
    ASSERT_EQ(list->put_OverlayVisible(3, VARIANT_TRUE), S_OK);
    element->Release();
    const Pixels p = Frame();
    // The placement is written by the draw, so it can be read only after the frame.
    const RECT r = sky->OverlayEntry(3)->screenRect;
    ASSERT_GT(r.right, r.left) << c.anchor;
    ASSERT_GT(r.bottom, r.top) << c.anchor;
    // A margin of one pixel is kept from the frame's edges: 320 - 1 = 319 and 240 - 1 = 239 for
    // anchor 8, and 1, 1 for anchor 0.
    if (c.anchor == 8) {
      EXPECT_EQ(r.right, 319);
      EXPECT_EQ(r.bottom, 239);
    }
    if (c.anchor == 0) {
      EXPECT_EQ(r.left, 1);
      EXPECT_EQ(r.top, 1);
    }
    int changed = 0, outside = 0;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x)
        if (std::memcmp(p.At(x, y), before.At(x, y), 3) != 0) {
          ++changed;
          if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) ++outside;
        }
    // Without this lower limit a text that was not drawn at all would pass, as it leaves no pixel
    // outside the box either.
    EXPECT_GT(changed, 20) << c.anchor;
    EXPECT_EQ(outside, 0) << c.anchor;
  }
}

TEST_F(OverlayFrame, ATextThatFormatsToNothingIsNotDrawn) {
  const Pixels before = Frame();
  IUnknown* element = nullptr;
  ASSERT_EQ(nimbrel::om::CreateOverlayTextElement(u"<dyn type=\"dataFrame\" property=\"time\" emptyStr=\"\"/>", 4,
                                                  u"DejaVu Sans", 10.0, 0, &element),
            S_OK);
  ASSERT_EQ(list->putref_Overlay(3, element), S_OK);
  // The entry is made visible, so an unchanged frame comes from the text itself and not from a
  // hidden overlay.
  ASSERT_EQ(list->put_OverlayVisible(3, VARIANT_TRUE), S_OK);
  element->Release();
  const Pixels p = Frame();
  EXPECT_TRUE(Same(p, before, 0, 0, 320, 240));
}

}  // namespace

// A frame registers the display as its own screen display's overlay
// callback: invalidating the display draws the overlays again.
TEST_F(OverlayFrame, InvalidatingTheDisplayDrawsTheOverlaysAgain) {
  // This frame has to come first, as it registers the callback that the invalidation below relies
  // on. The text is added afterwards and so has no placement yet.
  Frame();
  IUnknown* element = nullptr;
  ASSERT_EQ(nimbrel::om::CreateOverlayTextElement(u"NIMBREL", 0, u"DejaVu Sans", 10.0, 0x000000FF, &element), S_OK);
  ASSERT_EQ(list->putref_Overlay(3, element), S_OK);
  ASSERT_EQ(list->put_OverlayVisible(3, VARIANT_TRUE), S_OK);
  element->Release();
  EXPECT_EQ(sky->OverlayEntry(3)->screenRect.right, 0) << "not drawn before the invalidation";
  // The overlays are drawn inside the InvalidateRect call itself, so the context must be current
  // here; no further frame follows before the placement is read.
  viewer->MakeContextCurrent();
  IDisplay* display = nullptr;
  ASSERT_EQ(sky->GetNonDelegatingUnknown()->QueryInterface(__uuidof(IDisplay), reinterpret_cast<void**>(&display)),
            S_OK);
  EXPECT_EQ(display->InvalidateRect(0, 0, nullptr), S_OK);
  display->Release();
  const RECT r = sky->OverlayEntry(3)->screenRect;
  EXPECT_EQ(r.left, 1);
  EXPECT_EQ(r.top, 1);
  EXPECT_GT(r.right, r.left);
  EXPECT_GT(r.bottom, r.top);
}

namespace {

// A drawing display that records what the overlay draw asks of it: the
// element kinds activated and drawn, the formatter attached, the reference
// scale of its transformation at the draw and the rectangle the drawn
// element's envelope covers. It may draw the overlays again from inside an
// element's draw.
class RecordingDrawingDisplay final : public nimbrel::om::DisplayDefaults<IScreenDisplay>,
                                      public IOverlayDrawingDisplay {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // Both base classes lead to IUnknown, so one of them is chosen for it every time: COM compares
    // objects by that pointer, and it must not vary.
    if (riid == IID_IUnknown || riid == IDisplay::kIID || riid == IScreenDisplay::kIID)
      return static_cast<IScreenDisplay*>(this);
    if (riid == __uuidof(IOverlayDrawingDisplay)) return static_cast<IOverlayDrawingDisplay*>(this);
    return nullptr;
  }
  ~RecordingDrawingDisplay() {
    if (transform) transform->Release();
  }
  HRESULT get_Transform(IUnknown** t) override {
    if (t == nullptr) return E_POINTER;
    *t = transform;
    // The caller gets a counted reference and releases it; without a transformation the result is
    // null with S_OK.
    if (transform) transform->AddRef();
    return S_OK;
  }
  HRESULT putref_Transform(IUnknown* t) override {
    // The new reference is taken before the old one is released, so setting the same
    // transformation again cannot destroy it in between.
    if (t) t->AddRef();
    if (transform) transform->Release();
    transform = t;
    return S_OK;
  }
  HRESULT ActivateElement(IUnknown* element) override { return Note("activate " + Kind(element)); }
  HRESULT DeactivateElement() override { return Note("deactivate"); }
  HRESULT putref_TextFormatter(IUnknown* formatter) override { return Note(formatter ? "formatter" : "no formatter"); }
  // Follows the element through its geometry to its envelope and turns that back into pixels, so a
  // test can compare it with the placement. A scale of -1 in the record means that no
  // transformation was set.
  HRESULT DrawElement(IUnknown* element) override {
    double scale = -1;
    IScreenTransformation* t = nullptr;
    if (transform) transform->QueryInterface(__uuidof(IScreenTransformation), reinterpret_cast<void**>(&t));
    if (t) {
      t->get_ReferenceScale(&scale);
      t->Release();
    }
    IElement* asElement = nullptr;
    element->QueryInterface(__uuidof(IElement), reinterpret_cast<void**>(&asElement));
    IUnknown* geometry = nullptr;
    if (asElement) asElement->get_Geometry(&geometry);
    IEnvelope* envelope = nullptr;
    if (geometry) geometry->QueryInterface(__uuidof(IEnvelope), reinterpret_cast<void**>(&envelope));
    // A missing envelope is passed on as null, for which the conversion fails and leaves a
    // rectangle of zeros.
    nimbrel::overlays::EnvelopeToDeviceRect(transform, envelope, &drawnRect);
    if (envelope) envelope->Release();
    if (geometry) geometry->Release();
    if (asElement) asElement->Release();
    Note("draw " + Kind(element) + " at scale " + std::to_string(int(scale)));
    // The draw is recorded before the overlays are drawn again, so calls made by a nested draw
    // would show up right behind it.
    if (reenter) reenter->DrawOverlay(-1, 0);
    return S_OK;
  }
  // Anything without ITextElement counts as a picture, a null element included.
  static std::string Kind(IUnknown* element) {
    ITextElement* text = nullptr;
    if (element) element->QueryInterface(__uuidof(ITextElement), reinterpret_cast<void**>(&text));
    if (text == nullptr) return "picture";
    text->Release();
    return "text";
  }
  HRESULT Note(std::string what) {
    calls.push_back(std::move(what));
    return S_OK;
  }
  IUnknown* transform = nullptr;
  std::vector<std::string> calls;
  RECT drawnRect{0, 0, 0, 0};
  IScreenDisplayOverlaysCallback* reenter = nullptr;  // not counted
};

class OverlayDrawing : public OverlayFrame {
 protected:
  // The display draws its overlays on this drawing display from now on.
  void UseDrawingDisplay(IUnknown* display) {
    // The reference is added first so that handing over the display already in use is harmless.
    // Null removes the replacement, and the display goes back to its own drawing.
    if (display) display->AddRef();
    if (sky->overlayDrawingDisplay) sky->overlayDrawingDisplay->Release();
    sky->overlayDrawingDisplay = display;
  }
  void PutText(LONG index, LONG anchor, const char16_t* text) {
    IUnknown* element = nullptr;
    ASSERT_EQ(nimbrel::om::CreateOverlayTextElement(text, anchor, u"DejaVu Sans", 10.0, 0x000000FF, &element), S_OK);
    ASSERT_EQ(list->putref_Overlay(index, element), S_OK);
    ASSERT_EQ(list->put_OverlayVisible(index, VARIANT_TRUE), S_OK);
    element->Release();
  }
  // Reads the scale from the display's own transformation; -1 means that there was none to ask.
  double ReferenceScale() {
    IUnknown* own = nullptr;
    sky->get_Transform(&own);
    IScreenTransformation* t = nullptr;
    if (own) own->QueryInterface(__uuidof(IScreenTransformation), reinterpret_cast<void**>(&t));
    double scale = -1;
    if (t) {
      t->get_ReferenceScale(&scale);
      t->Release();
    }
    if (own) own->Release();
    return scale;
  }
};

}  // namespace

// Each visible entry is activated on the drawing display, a text drawn at
// its placement with the entry's formatter attached and the reference scale
// set aside, then deactivated; an element's draw that draws the overlays
// again draws nothing.
TEST_F(OverlayDrawing, EntriesAreDrawnOnTheDrawingDisplayInOrder) {
  auto* recording = new RecordingDrawingDisplay();
  // The cast picks one of the two bases, since a direct conversion to IUnknown would be ambiguous.
  // The display adds its own reference beside the test's.
  UseDrawingDisplay(static_cast<IScreenDisplay*>(recording));
  IScreenDisplayOverlaysCallback* callback = nullptr;
  ASSERT_EQ(sky->GetNonDelegatingUnknown()->QueryInterface(__uuidof(IScreenDisplayOverlaysCallback),
                                                           reinterpret_cast<void**>(&callback)),
            S_OK);
  recording->reenter = callback;
  PutText(3, 8, u"NIMBREL");
  PutPicture(4, 0, 10, 10, kGreen);
  Frame();
  // The text entry accounts for five calls and the picture for two. The picture is activated and
  // deactivated but never passed to DrawElement, so no draw is recorded for it.
  const std::vector<std::string> once = {"activate text",  "formatter",  "draw text at scale 0", "no formatter",
                                         "deactivate",     "activate picture", "deactivate"};
  ASSERT_GE(recording->calls.size(), once.size());
  // A frame may draw the overlays more than once, so the record must be whole groups of seven
  // calls. A nested draw that went through would add calls and break the first group.
  EXPECT_EQ(recording->calls.size() % once.size(), 0u);
  EXPECT_EQ(std::vector<std::string>(recording->calls.begin(), recording->calls.begin() + long(once.size())), once);
  const RECT placed = sky->OverlayEntry(3)->screenRect;
  EXPECT_GT(placed.right, placed.left);
  const RECT drawn = recording->drawnRect;
  EXPECT_EQ(std::vector<LONG>({drawn.left, drawn.top, drawn.right, drawn.bottom}),
            std::vector<LONG>({placed.left, placed.top, placed.right, placed.bottom}));
  EXPECT_EQ(ReferenceScale(), 24000.0) << "the reference scale is put back after the draw";
  // The drawing display works in the display's own transformation.
  IUnknown* own = nullptr;
  sky->get_Transform(&own);
  // The pointers themselves are compared: a copy with equal values would not do.
  EXPECT_EQ(recording->transform, own);
  if (own) own->Release();
  // The pointer is not counted, so it is cleared before the callback is released; the display
  // still holds the recording object and could draw on it later.
  recording->reenter = nullptr;
  callback->Release();
  recording->Release();
}

// A drawing display of the reference display's own kind draws only when it
// is the reference display itself; the display's own kind draws everything.
TEST_F(OverlayDrawing, ADrawingDisplayOfTheReferenceKindThatIsAnotherObjectDrawsNothing) {
  Enlarge(0);
  // Taken before the layer and the text are added, to serve as the empty corner for the text
  // check.
  const Pixels plain = Frame();
  AddServiceLayer();
  PutText(3, 0, u"NIMBREL");
  IUnknown* foreign = nullptr;
  ASSERT_EQ(PlinCreateInstance(CLSID_DrawingDisplay, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&foreign)),
            S_OK);
  ASSERT_NE(sky->referenceDisplay, nullptr) << "made with the display";
  struct Case {
    const char* name;
    IUnknown* display;
    bool pictures, text;
  } cases[] = {{"another drawing display", foreign, false, false},
               {"the reference display", sky->referenceDisplay, true, false},
               {"the display's own", nullptr, true, true}};
  for (const Case& c : cases) {
    UseDrawingDisplay(c.display);
    const Pixels p = Frame();
    EXPECT_EQ(Is(p.At(319, 239), kCredits), c.pictures) << c.name;
    EXPECT_EQ(Is(p.At(0, 239), kLogo), c.pictures) << c.name;
    // The text has anchor 0, so only the top left 100 by 30 pixels are compared, well away from
    // the pictures in the lower corners.
    EXPECT_EQ(!Same(p, plain, 0, 0, 100, 30), c.text) << c.name;
  }
  foreign->Release();
}

// A picture is drawn for a map shown in a window: the window of its view's
// main viewer, or for a map that reports no view the one the display gives.
TEST_F(OverlayDrawing, APictureIsDrawnOnlyForAMapShownInAWindow) {
  Enlarge(0);
  PutPicture(0, 8, 4, 4, kRed);
  PutPicture(2, 6, 4, 4, kRed);
  viewer->MakeContextCurrent();
  GlobeOverlay* right = sky->OverlayEntry(0);
  // Position 0 keeps its texture as the right one and position 2 as the left one, so each entry is
  // asked for its own. A texture name of 0 shows that the draw stopped before making one.
  right->DrawPicture(4, 4, 320, 240, nullptr);
  EXPECT_EQ(right->RightTexture(), 0u) << "no view and no window given";
  right->DrawPicture(4, 4, 320, 240, Window());
  EXPECT_NE(right->RightTexture(), 0u) << "the window the display gives";
  // A globe holding the display reports its view: the main viewer's window.
  IGlobeDisplaySite* site = nullptr;
  ASSERT_EQ(globe->QueryInterface(__uuidof(IGlobeDisplaySite), reinterpret_cast<void**>(&site)), S_OK);
  ASSERT_EQ(site->putref_Display(sky->GetNonDelegatingUnknown()), S_OK);
  GlobeOverlay* left = sky->OverlayEntry(2);
  // The window is null again, yet the picture is drawn, because the map now finds the window
  // through its view.
  left->DrawPicture(4, 4, 320, 240, nullptr);
  EXPECT_NE(left->LeftTexture(), 0u);
  // Undoes the link made above, so the globe and the display do not still refer to each other at
  // teardown.
  site->putref_Display(nullptr);
  site->Release();
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// On the OpenGL dynamic display an overlay's dynamic drawing shows its
// picture centred in its placement (window rows counted from the bottom).
TEST_F(OverlayDrawing, DynamicDrawingShowsTheOverlayAtItsPlacement) {
  Frame();
  PutPicture(3, 8, 10, 10, kRed);
  viewer->MakeContextCurrent();
  // Black in the whole window makes every later red or green pixel the work of the dynamic
  // display.
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  auto* dynamic = new nimbrel::om::GlDynamicDisplay();
  IDynamicDrawing* drawing = nullptr;
  ASSERT_EQ(sky->OverlayEntry(3)->QueryInterface(__uuidof(IDynamicDrawing), reinterpret_cast<void**>(&drawing)), S_OK);
  IDisplay* display = nullptr;
  ASSERT_EQ(sky->GetNonDelegatingUnknown()->QueryInterface(__uuidof(IDisplay), reinterpret_cast<void**>(&display)),
            S_OK);
  EXPECT_EQ(drawing->DrawDynamic(display, static_cast<IDynamicGlyphFactory*>(dynamic)), S_OK);
  const RECT r = sky->OverlayEntry(3)->screenRect;
  // No frame has been drawn since the picture was added, so this placement comes from the dynamic
  // draw: 319 - 10 = 309 and 239 - 10 = 229.
  EXPECT_EQ(std::vector<LONG>({r.left, r.top, r.right, r.bottom}), std::vector<LONG>({309, 229, 319, 239}));
  // The centre lies at column 309 + 5 = 314 and, from the top, at row 229 + 5 = 234; counted from
  // the bottom that is 240 - 234 = 6.
  const std::vector<std::string> expected = {"bitmap glyph 10 x 10", "select 0", "marker at 314 6"};
  EXPECT_EQ(dynamic->Calls(), expected);
  glFinish();
  struct Probe {
    GLint x, y;
    bool red;
  } probes[] = {{314, 6, true}, {309, 1, true}, {318, 10, true}, {308, 6, false}, {314, 11, false}};
  for (const Probe& p : probes) {
    uint32_t pixel = 0;
    glReadPixels(p.x, p.y, 1, 1, GL_BGRA, GL_UNSIGNED_BYTE, &pixel);
    EXPECT_EQ(pixel == kRed, p.red) << p.x << " " << p.y << " " << std::hex << pixel;
  }
  // A text glyph draws its text at a point; a deleted glyph draws nothing.
  IUnknown* element = nullptr;
  ASSERT_EQ(nimbrel::om::CreateOverlayTextElement(u"NIMBREL", 4, u"DejaVu Sans", 12.0, 0x0000FF00, &element), S_OK);
  IUnknown* symbol = nullptr;
  {
    ITextElement* text = nullptr;
    ASSERT_EQ(element->QueryInterface(__uuidof(ITextElement), reinterpret_cast<void**>(&text)), S_OK);
    ASSERT_EQ(text->get_Symbol(&symbol), S_OK);
    text->Release();
  }
  IUnknown* glyph = nullptr;
  ASSERT_EQ(dynamic->CreateGlyph(symbol, &glyph), S_OK);
  // The symbol is released before the glyph is first used, so the glyph must get by without this
  // reference.
  symbol->Release();
  ASSERT_EQ(dynamic->SetGlyph(2, glyph), S_OK);
  IPoint* point = nullptr;
  ASSERT_EQ(PlinCreateInstance(CLSID_Point, nullptr, CLSCTX_ALL, __uuidof(IPoint), reinterpret_cast<void**>(&point)),
            S_OK);
  point->PutCoords(160, 120);
  // Reads the 80 by 30 pixels around the point 160, 120 and counts those with a strong green part.
  // The red picture lies outside this block.
  auto greenPixels = [] {
    std::vector<uint32_t> block(size_t(80) * 30);
    glFinish();
    glReadPixels(120, 105, 80, 30, GL_BGRA, GL_UNSIGNED_BYTE, block.data());
    return std::count_if(block.begin(), block.end(), [](uint32_t p) { return ((p >> 8) & 0xFF) > 128; });
  };
  EXPECT_EQ(greenPixels(), 0);
  EXPECT_EQ(dynamic->DrawScreenText(point, const_cast<BSTR>(u"NIMBREL")), S_OK);
  EXPECT_GT(greenPixels(), 20);
  // Without clearing, the text drawn before would still be counted after the glyph is deleted.
  glClear(GL_COLOR_BUFFER_BIT);
  EXPECT_EQ(dynamic->DeleteGlyph(glyph), S_OK);
  // The test still holds its reference, so the pointer stays valid; the refusal means that the
  // display no longer knows the glyph.
  EXPECT_EQ(dynamic->DeleteGlyph(glyph), E_INVALIDARG) << "deleted once";
  EXPECT_EQ(dynamic->DrawScreenText(point, const_cast<BSTR>(u"NIMBREL")), S_OK);
  EXPECT_EQ(greenPixels(), 0);
  EXPECT_EQ(dynamic->SetGlyph(2, glyph), E_INVALIDARG) << "not a glyph of the display any more";
  glyph->Release();
  EXPECT_EQ(dynamic->SetGlyph(1, nullptr), E_INVALIDARG);
  EXPECT_EQ(dynamic->CreateGlyph(nullptr, &glyph), E_INVALIDARG);
  EXPECT_EQ(dynamic->CreateBitmapGlyph(0, nullptr, VARIANT_TRUE, nullptr, &glyph), E_INVALIDARG);
  EXPECT_EQ(dynamic->DrawScreenMarker(nullptr), E_INVALIDARG);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  point->Release();
  element->Release();
  display->Release();
  drawing->Release();
  dynamic->Release();
}

namespace {

// A map without layers whose overlay settings report a layout value (none
// at all when `settings` is false).
class LayoutMap : public MapDouble<IMapOverlaySettings, IOverlayLayoutSettings> {
 public:
  // Both interfaces are refused together, so the settings cannot be reached by asking for either
  // one.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!settings && (riid == __uuidof(IMapOverlaySettings) || riid == __uuidof(IOverlayLayoutSettings))) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    return MapDouble::QueryInterface(riid, ppv);
  }
  // The map serves as its own settings object, so the caller's reference is counted on the map.
  HRESULT get_OverlaySettings(IUnknown** s) override {
    *s = static_cast<IOverlayLayoutSettings*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT get_LayoutValue(LONG* v) override {
    *v = value;
    return S_OK;
  }
  bool settings = true;
  LONG value = 1;
};

}  // namespace

// A draw gives an overlay its placement when the map's layout value is 1 or
// the map has no overlay settings; another value leaves the placement as it was.
TEST_F(OverlayDrawing, ThePlacementFollowsTheDrawByTheMapsLayoutValue) {
  Frame();
  struct Case {
    const char* name;
    bool settings;
    LONG value;
    bool placed;
  } cases[] = {{"no settings", false, 0, true}, {"layout 1", true, 1, true}, {"layout 0", true, 0, false},
               {"layout 2", true, 2, false}};
  for (const Case& c : cases) {
    // The elements are put in anew for each case, because the end of the loop empties both places.
    PutPicture(3, 8, 10, 10, kRed);
    PutText(4, 0, u"NIMBREL");
    auto* map = new LayoutMap();
    map->settings = c.settings;
    map->value = c.value;
    for (LONG index : {LONG(3), LONG(4)}) {
      sky->OverlayEntry(index)->SetMap(map);
      // An empty rectangle makes the outcome visible: it stays empty when the draw leaves the
      // placement alone, and right exceeds left when one is given.
      sky->OverlayEntry(index)->screenRect = RECT{0, 0, 0, 0};
    }
    map->Release();
    viewer->MakeContextCurrent();
    // The index -1 draws all visible entries, so one call serves both the picture and the text.
    EXPECT_EQ(sky->DrawOverlay(-1, 0), S_OK);
    for (LONG index : {LONG(3), LONG(4)}) {
      const RECT r = sky->OverlayEntry(index)->screenRect;
      EXPECT_EQ(r.right > r.left, c.placed) << c.name << " " << index;
    }
    list->putref_Overlay(3, nullptr);
    list->putref_Overlay(4, nullptr);
  }
}
