// The credits, time and logo entries the display keeps for its map's
// service layers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "display/Skyvane.h"
#include "overlays/GlobeOverlay.h"
#include "platform/objectmodel/Registration.h"
#include "platform/plinthos/Resources.h"
#include "tests/render/OverlayTestSupport.h"

using namespace overlay_test;

namespace {

SIZE SizeOf(HBITMAP b) {
  DIBSECTION d{};
  if (b == nullptr || GetObjectW(b, int(sizeof(d)), &d) == 0) return SIZE{0, 0};
  return SIZE{d.dsBm.bmWidth, d.dsBm.bmHeight < 0 ? -d.dsBm.bmHeight : d.dsBm.bmHeight};
}
// The first pixel of a premultiplied opaque section as 0xRRGGBB.
uint32_t FirstPixel(HBITMAP b) {
  DIBSECTION d{};
  if (b == nullptr || GetObjectW(b, int(sizeof(d)), &d) == 0 || d.dsBm.bmBits == nullptr) return 0xFFFFFFFF;
  return *static_cast<const uint32_t*>(d.dsBm.bmBits) & 0xFFFFFF;
}

std::u16string TextOf(IUnknown* element) {
  ITextElement* text = nullptr;
  if (element == nullptr || FAILED(element->QueryInterface(__uuidof(ITextElement), reinterpret_cast<void**>(&text))))
    return u"<no text element>";
  BSTR t = nullptr;
  text->get_Text(&t);
  std::u16string s(t ? t : u"", t ? SysStringLen(t) : 0);
  SysFreeString(t);
  text->Release();
  return s;
}

class Credits : public ::testing::Test {
 protected:
  Skyvane* sky = nullptr;
  ServiceMap* map = nullptr;
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    sky = new Skyvane();
    map = new ServiceMap();
  }
  void TearDown() override {
    sky->GetNonDelegatingUnknown()->Release();
    map->Release();
    unsetenv("NIMBREL_UI_RTL");
  }
  bool Visible(int i) { return sky->OverlayEntry(i)->visible != VARIANT_FALSE; }
};

TEST_F(Credits, VisibilityAndPicturesFollowTheServiceLayersInView) {
  struct Case {
    const char* what;
    bool layer;
    CLSID serviceClass;
    bool hasArea, emptyArea;
    double west;
    LONG mode;
    bool shown;
    uint32_t logo;  // 0xRRGGBB of the logo picture when shown
  } cases[] = {
      {"no service layer", false, nimbrel::om::CLSID_CreditedMapService, true, false, -10, 1, false, 0},
      {"in view, mode 1", true, nimbrel::om::CLSID_CreditedMapService, true, false, -10, 1, true, 0xE67800},
      {"in view, mode 0", true, nimbrel::om::CLSID_CreditedMapService, true, false, -10, 0, true, 0x005AC8},
      {"another service class", true, MakeGuid("11111111-2222-3333-4444-555555555555"), true, false, -10, 1, false, 0},
      {"no area of interest", true, nimbrel::om::CLSID_CreditedMapService, false, false, -10, 1, false, 0},
      {"an empty area", true, nimbrel::om::CLSID_CreditedMapService, true, true, -10, 1, false, 0},
      {"an area off the world", true, nimbrel::om::CLSID_CreditedMapService, true, false, 200, 1, false, 0},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    if (c.layer) {
      ServiceLayer* layer = map->Add();
      layer->serviceClass = c.serviceClass;
      layer->hasArea = c.hasArea;
      layer->emptyArea = c.emptyArea;
      layer->area[0] = c.west;
      layer->area[2] = c.west + 20;
      layer->mode = c.mode;
    }
    sky->UpdateCreditsEntries(map);
    ASSERT_NE(sky->OverlayEntry(2), nullptr) << c.what;
    EXPECT_EQ(Visible(0), c.shown) << c.what;
    EXPECT_EQ(Visible(2), c.shown) << c.what;
    EXPECT_FALSE(Visible(1)) << c.what;
    GlobeOverlay* logo = sky->OverlayEntry(2);
    GlobeOverlay* credits = sky->OverlayEntry(0);
    if (c.shown) {
      EXPECT_EQ(SizeOf(logo->GetBitmap(0)).cx, 64) << c.what;
      EXPECT_EQ(FirstPixel(logo->GetBitmap(0)), c.logo) << c.what;
      const uint32_t pictures[3] = {0xC800A0, 0x00A050, 0xA0A000};
      for (int slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(SizeOf(credits->GetBitmap(slot)).cx, 32) << c.what << " " << slot;
        EXPECT_EQ(FirstPixel(credits->GetBitmap(slot)), pictures[slot]) << c.what << " " << slot;
      }
    } else {
      EXPECT_EQ(logo->GetBitmap(0), nullptr) << c.what;
      EXPECT_EQ(credits->GetBitmap(1), nullptr) << c.what;
    }
  }
}

TEST_F(Credits, TheStandardEntriesAreMadeOnceWithTheirElements) {
  map->Add()->credits = u"First <dyn type=\"x\"/>\x01";
  map->Add()->credits = u"Second";
  sky->UpdateCreditsEntries(map);
  ASSERT_NE(sky->OverlayEntry(2), nullptr);
  EXPECT_EQ(sky->OverlayEntry(3), nullptr);
  // Entry 0: a picture element at the bottom right, the credits as its
  // alternate text element, read as given.
  LONG anchor = -1;
  IElement* element = nullptr;
  ASSERT_EQ(sky->OverlayEntry(0)->Element(0)->QueryInterface(__uuidof(IElement), reinterpret_cast<void**>(&element)),
            S_OK);
  element->get_Anchor(&anchor);
  element->Release();
  EXPECT_EQ(anchor, 8);
  EXPECT_EQ(TextOf(sky->OverlayEntry(0)->Element(1)), u"First <dyn type=\"x\"/>\x01: Second");
  // Entry 1: the time text with exactly its dynamic tag; entry 2 a picture at the bottom left.
  EXPECT_EQ(TextOf(sky->OverlayEntry(1)->Element(0)),
            u"Time: <dyn type=\"dataFrame\" property=\"time\" emptyStr=\"\"/>");
  EXPECT_FALSE(sky->OverlayEntry(1)->layoutFlag);
  ASSERT_EQ(sky->OverlayEntry(2)->Element(0)->QueryInterface(__uuidof(IElement), reinterpret_cast<void**>(&element)),
            S_OK);
  element->get_Anchor(&anchor);
  element->Release();
  EXPECT_EQ(anchor, 6);
  // A second update keeps the entries and their pictures.
  IUnknown* first = sky->OverlayEntry(0)->Element(0);
  HBITMAP logo = sky->OverlayEntry(2)->GetBitmap(0);
  sky->UpdateCreditsEntries(map);
  EXPECT_EQ(sky->OverlayEntry(0)->Element(0), first);
  EXPECT_EQ(sky->OverlayEntry(2)->GetBitmap(0), logo);
}

TEST_F(Credits, RightToLeftPutsTheTimeTagFirst) {
  setenv("NIMBREL_UI_RTL", "1", 1);
  sky->UpdateCreditsEntries(map);
  EXPECT_EQ(TextOf(sky->OverlayEntry(1)->Element(0)),
            u"<dyn type=\"dataFrame\" property=\"time\" emptyStr=\"\"/>Time: ");
}

TEST_F(Credits, HostEntriesBeyondTheStandardOnesStay) {
  auto* host = new PictureElement(4);
  IGlobeOverlay* list = nullptr;
  ASSERT_EQ(sky->GetNonDelegatingUnknown()->QueryInterface(__uuidof(IGlobeOverlay), reinterpret_cast<void**>(&list)),
            S_OK);
  ASSERT_EQ(list->putref_Overlay(4, host->Unk()), S_OK);
  sky->UpdateCreditsEntries(map);
  // The list already held three entries: no standard entries are made over
  // the host's defaults, and a null map shows nothing.
  EXPECT_EQ(sky->OverlayEntry(4)->Element(0), host->Unk());
  sky->UpdateCreditsEntries(nullptr);
  EXPECT_FALSE(Visible(0));
  EXPECT_FALSE(Visible(2));
  list->Release();
  host->Release();
}

// A tiled service layer answers the service layer interface but carries no
// credits: it is passed over, and the credited layer after it still counts.
TEST_F(Credits, AServiceLayerWithoutCreditsIsPassedOver) {
  ILayer* tiled = nullptr;
  std::string why;
  ASSERT_EQ(nimbrel::om::CreateTiledServiceLayer("https://tiles.example.com/{z}/{x}/{y}.png", &tiled, &why), S_OK) << why;
  map->others.push_back(tiled);
  sky->UpdateCreditsEntries(map);
  EXPECT_FALSE(Visible(0));
  EXPECT_FALSE(Visible(2));
  map->Add();
  sky->UpdateCreditsEntries(map);
  EXPECT_TRUE(Visible(0));
  EXPECT_TRUE(Visible(2));
  // The credits text the entry was made with is refreshed when it is drawn.
  EXPECT_FALSE(sky->OverlayEntry(0)->ChooseElement());
  EXPECT_EQ(TextOf(sky->OverlayEntry(0)->Element(1)), u"Imagery (c) Somebody");
}

}  // namespace
