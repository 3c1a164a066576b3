// Screen overlay pictures in drawn frames: where they land, their
// enlargement, and the OpenGL state a picture draw leaves.
#include <gtest/gtest.h>

#include <cstring>

#include "framework/SettingsKey.h"
#include "overlays/GlobeOverlay.h"
#include "overlays/OverlayPlacement.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Display.h"
#include "platform/objectmodel/Globe.h"
#include "tests/render/FrameTestSupport.h"
#include "tests/render/OverlayTestSupport.h"

using namespace render_test;
using namespace overlay_test;

namespace {

constexpr uint32_t kRed = 0xFFFF0000;    // BGRA in memory: B 0, G 0, R 255, A 255
constexpr uint32_t kGreen = 0xFF00FF00;

class OverlayFrame : public FrameFixture {
 protected:
  IGlobeObject* globe = nullptr;
  IGlobeOverlay* list = nullptr;
  void SetUp() override {
    FrameFixture::SetUp();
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
    if (list) list->Release();
    FrameFixture::TearDown();
    if (globe) globe->Release();
    nimbrel::overlays::ResetEnlargementDivisorForTests();
  }
  static void Enlarge(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    RegSetValueExW(key, u"EnlargeLogoCreditBitmap", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(key);
  }
  // A visible picture overlay at the index with a solid bitmap in slot 0.
  void PutPicture(LONG index, LONG anchor, int w, int h, uint32_t colour) {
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
    return layer;
  }
  // The offscreen viewer's window: where a map that reports no view is shown.
  HWND Window() {
    HWND window = nullptr;
    viewer->get_hWnd(&window);
    return window;
  }
  Pixels Frame() {
    EXPECT_EQ(DrawUntilComplete(), S_OK);
    return Read();
  }
  static bool Is(const uint8_t* p, uint32_t bgra) {
    return p[0] == ((bgra >> 16) & 0xFF) && p[1] == ((bgra >> 8) & 0xFF) && p[2] == (bgra & 0xFF);
  }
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
  layer->area[0] = 200;  // out of view first
  layer->area[2] = 220;
  const Pixels before = Frame();
  layer->area[0] = -10;
  layer->area[2] = 10;
  const Pixels p = Frame();
  ASSERT_EQ(p.width, 320);
  // The credits at the lower right, 32 x 32.
  EXPECT_TRUE(Is(p.At(319, 239), kCredits));
  EXPECT_TRUE(Is(p.At(288, 208), kCredits));
  EXPECT_FALSE(Is(p.At(287, 239), kCredits));
  EXPECT_FALSE(Is(p.At(319, 207), kCredits));
  // The logo at the lower left, 64 x 64.
  EXPECT_TRUE(Is(p.At(0, 239), kLogo));
  EXPECT_TRUE(Is(p.At(63, 176), kLogo));
  EXPECT_FALSE(Is(p.At(64, 239), kLogo));
  EXPECT_FALSE(Is(p.At(0, 175), kLogo));
  // Out of view the corners were as without overlays; elsewhere nothing changed.
  EXPECT_FALSE(Is(before.At(319, 239), kCredits));
  EXPECT_FALSE(Is(before.At(0, 239), kLogo));
  EXPECT_TRUE(Same(p, before, 0, 0, 320, 170));
  // The placement is kept for hit tests: bottom right with half a point of margin.
  IScreenDisplayOverlaysCallback* callback = nullptr;
  ASSERT_EQ(sky->GetNonDelegatingUnknown()->QueryInterface(__uuidof(IScreenDisplayOverlaysCallback),
                                                           reinterpret_cast<void**>(&callback)),
            S_OK);
  RECT r{};
  EXPECT_EQ(callback->get_OverlayRect(0, &r), S_OK);
  EXPECT_EQ(r.left, 287);
  EXPECT_EQ(r.top, 207);
  EXPECT_EQ(r.right, 319);
  EXPECT_EQ(r.bottom, 239);
  callback->Release();
}

TEST_F(OverlayFrame, OutOfViewTheCornersEqualTheFrameWithoutOverlays) {
  Enlarge(0);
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
  viewer->MakeContextCurrent();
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
    glFrustum(-1, 1, -1, 1, 1, 10);
    glMatrixMode(GL_MODELVIEW);
    double projection[16], after[16];
    glGetDoublev(GL_PROJECTION_MATRIX, projection);
    for (LONG position : {LONG(1), LONG(2)}) {
      sky->OverlayEntry(position)->DrawPicture(30, 10, 320, 240, Window());
      glGetDoublev(GL_PROJECTION_MATRIX, after);
      EXPECT_EQ(std::memcmp(projection, after, sizeof(after)), 0) << position;
      EXPECT_EQ(glIsEnabled(GL_TEXTURE_2D), on ? GL_TRUE : GL_FALSE) << position;
      EXPECT_EQ(glIsEnabled(GL_DEPTH_TEST), on ? GL_TRUE : GL_FALSE) << position;
      GLint mode = 0;
      glGetIntegerv(GL_MATRIX_MODE, &mode);
      EXPECT_EQ(mode, GL_MODELVIEW);
    }
  }
  // Position 2's texture is made once; position 1 makes none.
  EXPECT_NE(sky->OverlayEntry(2)->LeftTexture(), 0u);
  EXPECT_EQ(sky->OverlayEntry(1)->LeftTexture(), 0u);
  EXPECT_EQ(sky->OverlayEntry(1)->RightTexture(), 0u);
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
  entry->DrawPicture(maxTexture + 1, 4, 320, 240, Window());
  EXPECT_EQ(entry->RightTexture(), 0u);
  entry->DrawPicture(4, 4, 320, 240, Window());
  const uint32_t first = entry->RightTexture();
  EXPECT_NE(first, 0u);
  // Position 0 remakes its texture at every draw.
  entry->DrawPicture(4, 4, 320, 240, Window());
  EXPECT_NE(entry->RightTexture(), 0u);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A host text element at index 3: it changes pixels only inside the box
// its placement gives, at the anchor's corner.
TEST_F(OverlayFrame, AHostTextChangesPixelsOnlyInsideItsPlacement) {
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
    const RECT r = sky->OverlayEntry(3)->screenRect;
    ASSERT_GT(r.right, r.left) << c.anchor;
    ASSERT_GT(r.bottom, r.top) << c.anchor;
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
  ASSERT_EQ(list->put_OverlayVisible(3, VARIANT_TRUE), S_OK);
  element->Release();
  const Pixels p = Frame();
  EXPECT_TRUE(Same(p, before, 0, 0, 320, 240));
}

}  // namespace

// A frame registers the display as its own screen display's overlay
// callback: invalidating the display draws the overlays again.
TEST_F(OverlayFrame, InvalidatingTheDisplayDrawsTheOverlaysAgain) {
  Frame();
  IUnknown* element = nullptr;
  ASSERT_EQ(nimbrel::om::CreateOverlayTextElement(u"NIMBREL", 0, u"DejaVu Sans", 10.0, 0x000000FF, &element), S_OK);
  ASSERT_EQ(list->putref_Overlay(3, element), S_OK);
  ASSERT_EQ(list->put_OverlayVisible(3, VARIANT_TRUE), S_OK);
  element->Release();
  EXPECT_EQ(sky->OverlayEntry(3)->screenRect.right, 0) << "not drawn before the invalidation";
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
