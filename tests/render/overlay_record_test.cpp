// The overlay record, its placement and enlargement, and the display's
// overlay list through its two interfaces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "display/Skyvane.h"
#include "framework/SettingsKey.h"
#include "overlays/GlobeOverlay.h"
#include "overlays/OverlayPlacement.h"
#include "overlays/OverlayText.h"
#include "platform/gdi/FontFiles.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/GlobeDocumentParts.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/ScreenTransformation.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/windows/Registry.h"
#include "tests/render/OverlayTestSupport.h"

using namespace overlay_test;
using nimbrel::overlays::DecorationOffsets;
using nimbrel::overlays::PlaceOverlay;

namespace {

// The unnamed namespace hides this operator from argument-dependent lookup inside gtest's
// templates, so the tests compare rectangles with EXPECT_TRUE(a == b) and stream Show for the
// failure message.
bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
std::string Show(const RECT& r) {
  return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " + std::to_string(r.right) + ", " +
         std::to_string(r.bottom) + ")";
}

// ---- placement ----

TEST(OverlayPlacement, AnchorsMarginsAndClipping) {
  // The frame is 800 by 600 with its origin away from zero, so a result that forgot to add the
  // origin would show up at once.
  const RECT frame{100, 50, 900, 650};
  const RECT clipInside{100, 50, 900, 650};
  const RECT clipElsewhere{2000, 2000, 2100, 2100};
  struct Case {
    const char* what;
    // Anchors count row by row from the top left: anchor / 3 is the row and anchor % 3 the column,
    // so 5 is the middle row's right column. At 96 dots per inch half a point is 0.67 pixel,
    // rounded to a margin of 1. Bottom right is then 900 - 1 - 200 = 699 across and 650 - 1 - 40 =
    // 609 down. An odd size rounds its half pixel up: top centre gives 100 + (800 - 201) / 2 =
    // 399.5, hence 400.
    LONG anchor, sx, sy;
    const RECT* clip;
    RECT expected;
  } cases[] = {
      {"top left with half a point of margin", 0, 200, 40, nullptr, {101, 51, 301, 91}},
      {"bottom right", 8, 200, 40, nullptr, {699, 609, 899, 649}},
      {"centre: no margin", 4, 200, 40, nullptr, {400, 330, 600, 370}},
      {"top centre", 1, 201, 40, nullptr, {400, 51, 601, 91}},
      {"middle right", 5, 200, 41, nullptr, {699, 330, 899, 371}},
      {"bottom left", 6, 10, 10, nullptr, {101, 639, 111, 649}},
      {"anchor beyond 8", 9, 200, 40, nullptr, {0, 0, 0, 0}},
      {"negative anchor", -1, 200, 40, nullptr, {0, 0, 0, 0}},
      {"wholly outside the clip frame", 0, 200, 40, &clipElsewhere, {0, 0, 0, 0}},
      {"inside the clip frame: moved to the clip's origin", 0, 200, 40, &clipInside, {1, 1, 201, 41}},
  };
  for (const Case& c : cases) {
    // With a clip frame that the overlay meets, the result is relative to that frame: left 101 -
    // 100 = 1 and top 51 - 50 = 1. An overlay that misses it, like an anchor outside 0 to 8,
    // yields the empty rectangle.
    const RECT r = PlaceOverlay(c.anchor, c.sx, c.sy, frame, 96.0, DecorationOffsets{}, c.clip);
    EXPECT_TRUE(r == c.expected) << c.what << ": " << Show(r);
  }
}

TEST(OverlayPlacement, DecorationGapsShiftEdgeOverlaysOnly) {
  const RECT frame{0, 0, 800, 600};
  // The gaps are already pixels at this level; the conversion from points is tested through
  // ComputeScreenRect further down.
  DecorationOffsets d;
  d.gapX = 4;
  d.gapY = 6;
  d.line = 0;
  // Right column with a positive gap: moved left by it; top row with a
  // positive gap: moved down by it; the centre never moves.
  const RECT topRight = PlaceOverlay(2, 100, 20, frame, 96.0, d, nullptr);
  // The margin still applies beside the gap: 800 - 1 - 100 - 4 = 695 for the left edge and 0 + 1 +
  // 6 = 7 for the top.
  EXPECT_TRUE(topRight == (RECT{695, 7, 795, 27})) << Show(topRight);
  const RECT centre = PlaceOverlay(4, 100, 20, frame, 96.0, d, nullptr);
  EXPECT_TRUE(centre == (RECT{350, 290, 450, 310})) << Show(centre);
}

// The width limit is half the frame's width, held between 144 and 1152 at this resolution; the
// height limit is a quarter of the frame's height. A frame 200 wide would give 100 and is raised
// to 144, while one 4000 wide would give 2000 and is lowered to 1152.
TEST(OverlayPlacement, TextBoxLimitsFollowTheFrame) {
  struct Case {
    RECT frame;
    LONG width, height;
  } cases[] = {
      {{0, 0, 2000, 1200}, 1000, 300},
      {{0, 0, 200, 1200}, 144, 300},
      {{0, 0, 800, 600}, 400, 150},
      {{0, 0, 4000, 100}, 1152, 25},
  };
  for (const Case& c : cases) {
    LONG w = 0, h = 0;
    nimbrel::overlays::TextBoxLimits(c.frame, 96.0, &w, &h);
    EXPECT_EQ(w, c.width) << Show(c.frame);
    EXPECT_EQ(h, c.height) << Show(c.frame);
  }
}

// Results too large for a LONG stop at its maximum, so 1e12 gives 2147483647 instead of an
// undefined conversion. The value -2.5 tells this rounding apart from adding a half and taking the
// floor, which would give -2.
TEST(OverlayPlacement, NearestRoundsHalvesAwayFromZero) {
  const std::pair<double, LONG> cases[] = {{0.5, 1}, {-0.5, -1}, {1.49, 1}, {-2.5, -3}, {0.0, 0}, {1e12, 2147483647}};
  for (auto [x, n] : cases) EXPECT_EQ(nimbrel::overlays::NearestInt(x), n) << x;
}

// ---- enlargement ----

class Enlargement : public ::testing::Test {
 protected:
  std::string folder;
  // Gives each test its own registry folder. The environment variable is set before the registry
  // is reset, and the divisor is reset as well because it is kept from one call to the next and
  // would otherwise carry over between tests.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/nimbrel-overlay-registry-XXXXXX";
    folder = mkdtemp(pattern);
    setenv("NIMBREL_REGISTRY_DIR", folder.c_str(), 1);
    nimbrel::win::ResetRegistryForTests();
    nimbrel::overlays::ResetEnlargementDivisorForTests();
  }
  // The state held in memory is dropped before the folder is deleted, so nothing read by this test
  // reaches the next one.
  void TearDown() override {
    nimbrel::overlays::ResetEnlargementDivisorForTests();
    nimbrel::win::ResetRegistryForTests();
    std::filesystem::remove_all(folder);
  }
  // Stores the setting with a type and size chosen by the caller, creating the key if needed. The
  // ASSERT macros return from this helper and not from the test that called it, and they require
  // its return type to be void.
  static void Write(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"EnlargeLogoCreditBitmap", 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // Reads the raw value back, past the code under test, so the tests can see what that code left
  // in the registry. It returns false when the key cannot be opened or the value cannot be read.
  static bool Read(DWORD* type, std::u16string* bytes) {
    HKEY key = nullptr;
    if (velmar::OpenSettingsKey(&key, false) != ERROR_SUCCESS) return false;
    char16_t buffer[16] = {};
    DWORD size = sizeof(buffer);
    const LONG status =
        RegQueryValueExW(key, u"EnlargeLogoCreditBitmap", nullptr, type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    // The registry reports a size in bytes and the string counts 16-bit units, so a stored DWORD
    // comes back as two units.
    bytes->assign(buffer, size / 2);
    return status == ERROR_SUCCESS;
  }
};

// A non-zero divisor adds that fraction of the size, using integer division: with 3, the width is
// 40 + 40 / 3 = 53 and the height 20 + 20 / 3 = 26. Zero means no enlargement and must not reach
// the division.
TEST(OverlayEnlargementSize, DivisorsGrowA40By20Picture) {
  struct Case {
    DWORD divisor;
    LONG w, h;
  } cases[] = {{1, 80, 40}, {3, 53, 26}, {4, 50, 25}, {0, 40, 20}, {2, 60, 30}};
  for (const Case& c : cases) {
    LONG w = 40, h = 20;
    nimbrel::overlays::EnlargeSize(c.divisor, &w, &h);
    EXPECT_EQ(w, c.w) << c.divisor;
    EXPECT_EQ(h, c.h) << c.divisor;
  }
}

TEST_F(Enlargement, StoredDwordsAreCappedAtFour) {
  const std::pair<DWORD, DWORD> cases[] = {{1, 1}, {3, 3}, {9, 4}, {0, 0}};
  for (auto [stored, divisor] : cases) {
    Write(REG_DWORD, &stored, sizeof(stored));
    // Without this reset the divisor from the previous case would be returned again, since a later
    // write to the registry is not noticed.
    nimbrel::overlays::ResetEnlargementDivisorForTests();
    EXPECT_EQ(nimbrel::overlays::EnlargementDivisor(), divisor) << stored;
  }
}

TEST_F(Enlargement, AMissingValueIsCreatedAsDwordZero) {
  // Opening with the create flag makes the key but not the value, which is the state this test
  // starts from.
  HKEY key = nullptr;
  ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(nimbrel::overlays::EnlargementDivisor(), 0u);
  DWORD type = 0;
  std::u16string bytes;
  ASSERT_TRUE(Read(&type, &bytes));
  EXPECT_EQ(type, DWORD(REG_DWORD));
  // The four zero bytes prove that reading the setting also wrote it, with the default that was
  // returned.
  EXPECT_EQ(bytes, std::u16string(2, u'\0'));
}

TEST_F(Enlargement, AValueOfAnotherTypeIsLeftAsItWasAndReadAsZero) {
  // "1" as text: four bytes that a blind DWORD read would take for 49.
  const char16_t text[] = u"1";
  // sizeof counts the terminating null, so the stored text is two units, or four bytes: the same
  // size as a DWORD. The type therefore has to be checked, as the size alone cannot tell them
  // apart.
  Write(REG_SZ, text, sizeof(text));
  EXPECT_EQ(nimbrel::overlays::EnlargementDivisor(), 0u);
  DWORD type = 0;
  std::u16string bytes;
  ASSERT_TRUE(Read(&type, &bytes));
  EXPECT_EQ(type, DWORD(REG_SZ));
  // The length is passed explicitly because a string built from the pointer alone would stop at
  // the embedded null and compare one unit short.
  EXPECT_EQ(bytes, std::u16string(u"1\0", 2));
  // An 8-byte binary value is left too.
  const uint64_t wide = 2;
  Write(REG_BINARY, &wide, sizeof(wide));
  nimbrel::overlays::ResetEnlargementDivisorForTests();
  EXPECT_EQ(nimbrel::overlays::EnlargementDivisor(), 0u);
  ASSERT_TRUE(Read(&type, &bytes));
  EXPECT_EQ(type, DWORD(REG_BINARY));
}

// The second write is ignored because the first answer is kept. A change to the setting takes
// effect in a new process, or here after ResetEnlargementDivisorForTests.
TEST_F(Enlargement, TheValueIsReadOncePerProcess) {
  const DWORD one = 1, two = 2;
  Write(REG_DWORD, &one, sizeof(one));
  EXPECT_EQ(nimbrel::overlays::EnlargementDivisor(), 1u);
  Write(REG_DWORD, &two, sizeof(two));
  EXPECT_EQ(nimbrel::overlays::EnlargementDivisor(), 1u);
}

// ---- the overlay record ----

TEST(GlobeOverlayRecord, BitmapSlots) {
  GlobeOverlay* o = new GlobeOverlay();
  HBITMAP a = SolidBitmap(4, 4, 0xFF0000FF);
  // The overlay takes ownership of a handle passed to SetBitmap: it deletes it when it is
  // replaced, when the slot is not valid, or when the overlay itself goes. The test must not
  // delete these handles as well.
  o->SetBitmap(a, 1);
  EXPECT_EQ(o->GetBitmap(1), a);
  // Storing the bitmap marked the overlay dirty, so the flag is cleared first; otherwise the next
  // check could not tell whether the second call had set it.
  o->put_DynamicFlag(VARIANT_FALSE);
  // The same handle again: nothing deleted, not dirty.
  o->SetBitmap(a, 1);
  // The variable starts with the opposite of the expected answer, so a getter that wrote nothing
  // would fail the test.
  VARIANT_BOOL dirty = VARIANT_TRUE;
  o->get_DynamicFlag(&dirty);
  EXPECT_EQ(dirty, VARIANT_FALSE);
  EXPECT_TRUE(BitmapAlive(a));
  // A new handle replaces and frees the former one.
  HBITMAP b = SolidBitmap(4, 4, 0xFF00FF00);
  o->SetBitmap(b, 1);
  EXPECT_FALSE(BitmapAlive(a));
  o->get_DynamicFlag(&dirty);
  EXPECT_EQ(dirty, VARIANT_TRUE);
  // Slot 3: nothing stored, dirty, and the handle it was given is freed.
  o->put_DynamicFlag(VARIANT_FALSE);
  HBITMAP c = SolidBitmap(4, 4, 0xFF000000);
  o->SetBitmap(c, 3);
  EXPECT_FALSE(BitmapAlive(c));
  EXPECT_EQ(o->GetBitmap(3), nullptr);
  o->get_DynamicFlag(&dirty);
  EXPECT_EQ(dirty, VARIANT_TRUE);
  // Slot 0 without a stored bitmap asks the primary picture element.
  auto* picture = new PictureElement();
  picture->picture = SolidBitmap(2, 2, 0xFFFFFFFF);
  o->SetElement(0, picture->Unk());
  EXPECT_EQ(o->GetBitmap(0), picture->picture);
  // This bitmap came from the element and never passed through SetBitmap, so the test frees it
  // itself.
  DeleteObject(picture->picture);
  picture->Release();
  EXPECT_EQ(o->get_DynamicFlag(nullptr), E_POINTER);
  o->GetNonDelegatingUnknown()->Release();
  // Releasing the reference that came with new destroyed the overlay, and the bitmap still in slot
  // 1 went with it.
  EXPECT_FALSE(BitmapAlive(b));
}

// ChooseElement returns true for the alternate element and false for the primary. At position 1
// both of the map's flags must be on to keep the primary; position 2 ignores them.
TEST(GlobeOverlayRecord, PositionOneChoosesTheAlternateWhenEitherFlagIsOff) {
  struct Case {
    VARIANT_BOOL first, second;
    bool alternate;
  } cases[] = {{VARIANT_TRUE, VARIANT_TRUE, false},
               {VARIANT_FALSE, VARIANT_TRUE, true},
               {VARIANT_TRUE, VARIANT_FALSE, true},
               {VARIANT_FALSE, VARIANT_FALSE, true}};
  for (const Case& c : cases) {
    GlobeOverlay* o = new GlobeOverlay();
    auto* map = new FlagMap();
    map->first = c.first;
    map->second = c.second;
    o->position = 1;
    // The check runs before SetMap on purpose: without a map there are no flags to read, and the
    // answer falls back to the primary whatever the case says.
    EXPECT_FALSE(o->ChooseElement()) << "no map: the primary";
    o->SetMap(map);
    EXPECT_EQ(o->ChooseElement(), c.alternate) << c.first << " " << c.second;
    o->position = 2;
    EXPECT_FALSE(o->ChooseElement());
    o->GetNonDelegatingUnknown()->Release();
    map->Release();
  }
}

// ChooseElement does more than choose. At position 0, which a new overlay has, it also writes the
// map's credits into the alternate text element, although it still returns false for the primary.
TEST(GlobeOverlayRecord, PositionZeroSetsTheCreditsOnTheAlternateTextElement) {
  GlobeOverlay* o = new GlobeOverlay();
  auto* map = new FlagMap();
  auto* credits = new TextElement();
  credits->text = u"stale";
  o->SetMap(map);
  o->SetElement(1, credits->Unk());
  EXPECT_FALSE(o->ChooseElement());
  // Exactly one write is expected, even though the new text is empty; skipping an empty text would
  // leave the stale one on show.
  EXPECT_EQ(credits->textsSet, 1);
  EXPECT_EQ(credits->text, u"");  // a map without service layers has no credits
  o->GetNonDelegatingUnknown()->Release();
  credits->Release();
  map->Release();
}

// DrawDynamic treats the dirty flag and visibility separately: the flag decides whether glyphs are
// rebuilt, and visibility decides whether anything is drawn. The recording display counts both
// kinds of call.
TEST(GlobeOverlayRecord, DynamicDrawingRebuildsOnlyWhenExactlyDirty) {
  auto* dynamic = new RecordingDynamicDisplay();
  auto* map = new FlagMap();
  GlobeOverlay* o = new GlobeOverlay();
  o->SetMap(map);
  o->position = 2;
  // Storing the bitmap sets the dirty flag, and a new overlay starts hidden, which together give
  // the first state tested.
  HBITMAP a = SolidBitmap(8, 8, 0xFF0000FF);
  o->SetBitmap(a, 0);
  // Hidden and dirty: the glyphs are rebuilt, the flag cleared, nothing drawn.
  EXPECT_EQ(o->DrawDynamic(nullptr, dynamic->Unk()), S_OK);
  ASSERT_EQ(dynamic->bitmapsMadeFrom.size(), 1u);
  EXPECT_EQ(dynamic->bitmapsMadeFrom[0], a);
  EXPECT_EQ(dynamic->markersDrawn, 0);
  VARIANT_BOOL dirty = VARIANT_TRUE;
  o->get_DynamicFlag(&dirty);
  EXPECT_EQ(dirty, VARIANT_FALSE);
  // A non-zero flag other than -1 draws without rebuilding.
  o->visible = VARIANT_TRUE;
  // VARIANT_TRUE is -1, so 1 is a flag that a plain test for non-zero would accept; the rebuild
  // needs an exact comparison.
  o->put_DynamicFlag(1);
  EXPECT_EQ(o->DrawDynamic(nullptr, dynamic->Unk()), S_OK);
  EXPECT_EQ(dynamic->bitmapsMadeFrom.size(), 1u);
  EXPECT_EQ(dynamic->markersDrawn, 1);
  ASSERT_FALSE(dynamic->selections.empty());
  // The first member of a selection tells the kind of glyph: 0 goes with the bitmap glyph here,
  // and 2 with the text glyph in the next test.
  EXPECT_EQ(dynamic->selections.back().first, 0);
  EXPECT_EQ(dynamic->selections.back().second, o->BitmapGlyph(0));
  // A choice outside 0 to 2 draws a marker with the glyph selected before.
  const size_t selected = dynamic->selections.size();
  // The marker count still goes up while the selection count stays the same, so an invalid choice
  // does not stop the drawing.
  o->bitmapChoice = 5;
  EXPECT_EQ(o->DrawDynamic(nullptr, dynamic->Unk()), S_OK);
  EXPECT_EQ(dynamic->markersDrawn, 2);
  EXPECT_EQ(dynamic->selections.size(), selected);
  // The overlay's glyphs go back to the dynamic display with it.
  o->GetNonDelegatingUnknown()->Release();
  // One glyph was made and one is deleted. The test keeps its own reference to the dynamic display
  // until after the overlay is gone, because the overlay's destruction calls back into it.
  EXPECT_EQ(dynamic->glyphsDeleted, 1);
  EXPECT_FALSE(BitmapAlive(a));
  dynamic->Release();
  map->Release();
}

// With a text element in slot 0 the overlay draws a text and not a marker, using a glyph made from
// the element's symbol. The test counts one text but does not check its formatted content.
TEST(GlobeOverlayRecord, ATextElementDrawsItsFormattedTextWithItsGlyph) {
  auto* dynamic = new RecordingDynamicDisplay();
  auto* map = new FlagMap();
  auto* text = new TextElement();
  text->symbol = new Glyph();
  text->text = u"<dyn type=\"x\"/>\x01";
  GlobeOverlay* o = new GlobeOverlay();
  o->SetMap(map);
  o->position = 3;
  o->SetElement(0, text->Unk());
  o->visible = VARIANT_TRUE;
  EXPECT_EQ(o->DrawDynamic(nullptr, dynamic->Unk()), S_OK);
  EXPECT_EQ(dynamic->symbolGlyphsMade, 1);
  ASSERT_EQ(dynamic->textsDrawn.size(), 1u);
  ASSERT_FALSE(dynamic->selections.empty());
  EXPECT_EQ(dynamic->selections.back().first, 2);
  EXPECT_EQ(dynamic->selections.back().second, o->TextGlyph());
  o->GetNonDelegatingUnknown()->Release();
  // The test made the symbol and holds a reference of its own, which is dropped after the overlay
  // has been released.
  text->symbol->Release();
  text->Release();
  dynamic->Release();
  map->Release();
}

// A move has to empty the source's bitmap slots as well as copy them. If it did not, destroying
// the source would free handles that the new overlay still uses, and they would be freed again at
// the end.
TEST(GlobeOverlayRecord, MovingHandsTheBitmapsOver) {
  GlobeOverlay* source = new GlobeOverlay();
  HBITMAP a = SolidBitmap(4, 4, 0xFF0000FF);
  HBITMAP b = SolidBitmap(4, 4, 0xFF00FF00);
  source->SetBitmap(a, 0);
  source->SetBitmap(b, 2);
  source->visible = VARIANT_TRUE;
  source->position = 2;
  GlobeOverlay* moved = new GlobeOverlay(std::move(*source));
  // The source is destroyed before any check, so whatever the new overlay still shared with it
  // would now be gone.
  source->GetNonDelegatingUnknown()->Release();
  EXPECT_TRUE(BitmapAlive(a));
  EXPECT_TRUE(BitmapAlive(b));
  EXPECT_EQ(moved->GetBitmap(0), a);
  EXPECT_EQ(moved->GetBitmap(2), b);
  EXPECT_EQ(moved->visible, VARIANT_TRUE);
  EXPECT_EQ(moved->position, 2);
  void* p = nullptr;
  ASSERT_EQ(moved->GetNonDelegatingUnknown()->QueryInterface(__uuidof(IDynamicDrawing), &p), S_OK);
  // The answer must point into the new object. An interface or controlling unknown copied from the
  // source would lead back to the destroyed one.
  EXPECT_EQ(p, static_cast<IDynamicDrawing*>(moved));
  static_cast<IUnknown*>(p)->Release();
  moved->GetNonDelegatingUnknown()->Release();
  EXPECT_FALSE(BitmapAlive(a));
  EXPECT_FALSE(BitmapAlive(b));
}

TEST(GlobeOverlayRecord, NoClassIdAndItsClassName) {
  GlobeOverlay* o = new GlobeOverlay();
  // The identifier is filled in beforehand to show that GetClassID reports success and leaves the
  // caller's value untouched.
  CLSID id = MakeGuid("11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(o->GetClassID(&id), S_OK);
  EXPECT_TRUE(id == MakeGuid("11111111-1111-1111-1111-111111111111"));
  EXPECT_EQ(std::u16string(o->GetClassName()), u"GlobeOverlay");
  o->GetNonDelegatingUnknown()->Release();
}

// ---- the display's overlay list ----

class OverlayList : public ::testing::Test {
 protected:
  // The display keeps the overlay list; the other two pointers are interfaces of the same object,
  // so a change made through one is seen through the other.
  Skyvane* sky = nullptr;
  IGlobeOverlay* list = nullptr;
  IScreenDisplayOverlaysCallback* callback = nullptr;
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    sky = new Skyvane();
    IUnknown* self = sky->GetNonDelegatingUnknown();
    ASSERT_EQ(self->QueryInterface(__uuidof(IGlobeOverlay), reinterpret_cast<void**>(&list)), S_OK);
    ASSERT_EQ(self->QueryInterface(__uuidof(IScreenDisplayOverlaysCallback), reinterpret_cast<void**>(&callback)),
              S_OK);
  }
  // Both interface references go first, then the reference that came with new.
  void TearDown() override {
    callback->Release();
    list->Release();
    sky->GetNonDelegatingUnknown()->Release();
  }
  // Asking is not neutral: the first request grows a shorter list to three entries. Tests that
  // depend on the length call this at the point where they want that to happen.
  LONG Count() {
    LONG n = -1;
    EXPECT_EQ(callback->get_OverlayCount(&n), S_OK);
    return n;
  }
};

TEST_F(OverlayList, PuttingAtFivePadsWithDefaultEntries) {
  auto* element = new PictureElement();
  ASSERT_EQ(list->putref_Overlay(5, element->Unk()), S_OK);
  EXPECT_EQ(Count(), 6);
  for (LONG i = 0; i < 5; ++i) {
    // The pointer starts as a non-null dummy, so the test fails if the getter reports success
    // without clearing it. An empty entry is S_OK with null, not an error.
    IUnknown* got = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(list->get_Overlay(i, &got), S_OK);
    EXPECT_EQ(got, nullptr) << i;
    VARIANT_BOOL visible = VARIANT_TRUE;
    EXPECT_EQ(list->get_OverlayVisible(i, &visible), S_OK);
    EXPECT_EQ(visible, VARIANT_FALSE) << i;
  }
  IUnknown* got = nullptr;
  ASSERT_EQ(list->get_Overlay(5, &got), S_OK);
  // Comparing IUnknown pointers is COM's test of identity. The getter returns a counted reference,
  // which the test then releases.
  EXPECT_EQ(got, element->Unk());
  got->Release();
  // The same object again leaves the redraw flag as the first call left it.
  GlobeOverlay* entry = sky->OverlayEntry(5);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->redraw, VARIANT_TRUE);
  entry->redraw = VARIANT_FALSE;
  // The element arrives through its IPictureElement pointer this time, and still has to be
  // recognised as the object already stored, so that an unchanged overlay causes no redraw.
  EXPECT_EQ(list->putref_Overlay(5, static_cast<IPictureElement*>(element)), S_OK);
  EXPECT_EQ(entry->redraw, VARIANT_FALSE);
  EXPECT_EQ(entry->position, 5);
  // Putting an overlay does not show it.
  VARIANT_BOOL visible = VARIANT_TRUE;
  list->get_OverlayVisible(5, &visible);
  EXPECT_EQ(visible, VARIANT_FALSE);
  element->Release();
}

TEST_F(OverlayList, TheCountIsAtLeastThreeOnceAsked) {
  EXPECT_EQ(Count(), 3);
  EXPECT_EQ(callback->get_OverlayCount(nullptr), E_POINTER);
}

// The rectangle is closed on all four sides, unlike the Win32 PtInRect rule, which leaves out the
// right and bottom edges. The point (110, 60) hits and (111, 60) does not.
TEST_F(OverlayList, HitTestsIncludeTheRightAndBottomEdges) {
  // A null element is accepted and still creates the entry, which is all this test needs; the
  // rectangle is set by hand in place of a drawing pass.
  ASSERT_EQ(list->putref_Overlay(0, nullptr), S_OK);
  GlobeOverlay* entry = sky->OverlayEntry(0);
  entry->screenRect = RECT{10, 20, 110, 60};
  ASSERT_EQ(list->put_OverlayVisible(0, VARIANT_TRUE), S_OK);
  struct Case {
    LONG x, y;
    VARIANT_BOOL hit;
  } cases[] = {{10, 20, VARIANT_TRUE},  {110, 60, VARIANT_TRUE},  {111, 60, VARIANT_FALSE},
               {110, 61, VARIANT_FALSE}, {9, 40, VARIANT_FALSE},  {60, 19, VARIANT_FALSE}};
  for (const Case& c : cases) {
    // The value 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so a hit test that left it alone
    // would fail in the cases that miss too.
    VARIANT_BOOL hit = 7;
    EXPECT_EQ(list->HitTestOverlay(0, c.x, c.y, &hit), S_OK);
    EXPECT_EQ(hit, c.hit) << c.x << "," << c.y;
  }
  RECT r{};
  EXPECT_EQ(callback->get_OverlayRect(0, &r), S_OK);
  EXPECT_TRUE(r == (RECT{10, 20, 110, 60}));
  // Hidden: no hit and the empty rectangle.
  ASSERT_EQ(list->put_OverlayVisible(0, VARIANT_FALSE), S_OK);
  VARIANT_BOOL hit = VARIANT_TRUE;
  EXPECT_EQ(list->HitTestOverlay(0, 50, 40, &hit), S_OK);
  EXPECT_EQ(hit, VARIANT_FALSE);
  EXPECT_EQ(callback->get_OverlayRect(0, &r), S_OK);
  EXPECT_TRUE(r == (RECT{0, 0, 0, 0}));
}

TEST_F(OverlayList, BadIndexesAndMissingOutPointers) {
  // The count is asked first to bring the list to three entries, which makes index 3 the first one
  // past the end.
  EXPECT_EQ(Count(), 3);
  // The smallest LONG is written as -2147483647 - 1 because the literal 2147483648 does not fit a
  // 32-bit int before the minus sign is applied.
  for (LONG index : {LONG(-1), LONG(3), LONG(1000), LONG(-2147483647 - 1), LONG(2147483647)}) {
    IUnknown* o = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(list->get_Overlay(index, &o), E_INVALIDARG) << index;
    EXPECT_EQ(o, nullptr);
    VARIANT_BOOL v = VARIANT_TRUE;
    EXPECT_EQ(list->get_OverlayVisible(index, &v), E_INVALIDARG) << index;
    EXPECT_EQ(v, VARIANT_FALSE);
    EXPECT_EQ(list->put_OverlayVisible(index, VARIANT_TRUE), E_INVALIDARG) << index;
    v = VARIANT_TRUE;
    EXPECT_EQ(list->HitTestOverlay(index, 0, 0, &v), E_INVALIDARG) << index;
    EXPECT_EQ(v, VARIANT_FALSE);
    RECT r{1, 2, 3, 4};
    EXPECT_EQ(callback->get_OverlayRect(index, &r), E_INVALIDARG) << index;
    EXPECT_TRUE(r == (RECT{0, 0, 0, 0}));
    HBITMAP b = reinterpret_cast<HBITMAP>(1);
    // The bitmap getter and DrawOverlay answer a bad index with S_OK and do nothing else, while
    // the other calls return E_INVALIDARG. Out values are cleared in both groups.
    EXPECT_EQ(callback->get_OverlayBitmap(index, &b), S_OK) << index;
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(callback->DrawOverlay(index, 0), S_OK);
  }
  EXPECT_EQ(list->putref_Overlay(-1, nullptr), E_INVALIDARG);
  // A huge index is refused without growing the list.
  EXPECT_EQ(list->putref_Overlay(2147483647, nullptr), E_INVALIDARG);
  // The list holds at most 4096 entries, so 4095 is the last index that can be put. Refused calls
  // leave the count at three.
  EXPECT_EQ(list->putref_Overlay(4096, nullptr), E_INVALIDARG);
  EXPECT_EQ(Count(), 3);
  EXPECT_EQ(list->putref_Overlay(4095, nullptr), S_OK);
  EXPECT_EQ(Count(), 4096);
  EXPECT_EQ(list->get_Overlay(0, nullptr), E_POINTER);
  EXPECT_EQ(list->get_OverlayVisible(0, nullptr), E_POINTER);
  EXPECT_EQ(list->HitTestOverlay(0, 0, 0, nullptr), E_POINTER);
  EXPECT_EQ(callback->get_OverlayRect(0, nullptr), E_POINTER);
  EXPECT_EQ(callback->get_OverlayBitmap(0, nullptr), E_POINTER);
}

// Callers keep pointers to entries and to their interfaces while the list grows, so growth must
// not move an entry. A hundred additions are enough to force a plain contiguous array to
// reallocate.
TEST_F(OverlayList, EntriesStayPutWhileTheListGrows) {
  ASSERT_EQ(list->putref_Overlay(0, nullptr), S_OK);
  GlobeOverlay* first = sky->OverlayEntry(0);
  HBITMAP a = SolidBitmap(4, 4, 0xFF0000FF);
  HBITMAP b = SolidBitmap(4, 4, 0xFF00FF00);
  first->SetBitmap(a, 0);
  first->SetBitmap(b, 1);
  IDynamicDrawing* drawing = nullptr;
  ASSERT_EQ(first->GetNonDelegatingUnknown()->QueryInterface(__uuidof(IDynamicDrawing),
                                                             reinterpret_cast<void**>(&drawing)),
            S_OK);
  for (LONG i = 1; i <= 100; ++i) ASSERT_EQ(list->putref_Overlay(i, nullptr), S_OK);
  EXPECT_EQ(sky->OverlayEntry(0), first);
  void* again = nullptr;
  // Asking through the pointer taken before the growth shows that it still reaches a live object
  // and that the object's identity has not changed.
  ASSERT_EQ(drawing->QueryInterface(__uuidof(IDynamicDrawing), &again), S_OK);
  EXPECT_EQ(again, static_cast<void*>(drawing));
  static_cast<IUnknown*>(again)->Release();
  VARIANT_BOOL dirty = VARIANT_FALSE;
  EXPECT_EQ(drawing->get_DynamicFlag(&dirty), S_OK);
  EXPECT_TRUE(BitmapAlive(a));
  EXPECT_TRUE(BitmapAlive(b));
  HBITMAP got = nullptr;
  EXPECT_EQ(callback->get_OverlayBitmap(0, &got), S_OK);
  // The handle still belongs to the entry, so the test does not delete it.
  EXPECT_EQ(got, a);
  drawing->Release();
}

}  // namespace

namespace {
// The credits text's "Terminal" is drawn in a fixed-pitch face.
TEST(OverlayText, TerminalIsAMonospaceFace) {
  const std::string file = nimbrel::gdi::MatchFontFile("Terminal");
  // The match depends on the fonts installed on the machine; the file name is streamed so that a
  // failure shows which one was picked.
  EXPECT_NE(file.find("Mono"), std::string::npos) << file;
  nimbrel::overlays::TextRaster narrow, wide;
  ASSERT_TRUE(nimbrel::overlays::RasterizeText(u"iiii", "Terminal", 16, 0, 400, 100, &narrow));
  ASSERT_TRUE(nimbrel::overlays::RasterizeText(u"WWWW", "Terminal", 16, 0, 400, 100, &wide));
  // The narrowest and the widest letters give equal widths only in a fixed-pitch face. The box of
  // 400 by 100 is meant to leave both lines uncut.
  EXPECT_EQ(narrow.width, wide.width);
}

TEST(OverlayText, LinesBreakAtSpacesWithinTheWidthAndAreCut) {
  nimbrel::overlays::TextRaster one, two, cut;
  ASSERT_TRUE(nimbrel::overlays::RasterizeText(u"alpha beta", "DejaVu Sans", 16, 0, 1000, 1000, &one));
  // Two pixels less than the natural width no longer holds both words, so the line has to break at
  // the space: the result is narrower and taller.
  ASSERT_TRUE(nimbrel::overlays::RasterizeText(u"alpha beta", "DejaVu Sans", 16, 0, one.width - 2, 1000, &two));
  EXPECT_LT(two.width, one.width);
  EXPECT_GT(two.height, one.height);
  // A box five pixels high is less than one line, so the raster is cut to exactly that height and
  // does not fail.
  ASSERT_TRUE(nimbrel::overlays::RasterizeText(u"alpha beta", "DejaVu Sans", 16, 0, 30, 5, &cut));
  EXPECT_LE(cut.width, 30);
  EXPECT_EQ(cut.height, 5);
  // Empty text and a box without width give false, so a caller has to check the result before
  // using the raster.
  EXPECT_FALSE(nimbrel::overlays::RasterizeText(u"", "DejaVu Sans", 16, 0, 100, 100, &cut));
  EXPECT_FALSE(nimbrel::overlays::RasterizeText(u"x", "DejaVu Sans", 16, 0, 0, 100, &cut));
}
}  // namespace

// ---- the map's frame, frame decorations and the clip frame ----

namespace {

// A frame decoration with gaps (points) and, when lineWidth >= 0, a border
// line of that width.
class Decoration : public Double<IFrameDecorationGaps, IFrameDecorationLine, ILineSymbol> {
 public:
  // A negative line width, the default, means that this decoration has no border line.
  Decoration(double h, double v, double lineWidth = -1) : gapX(h), gapY(v), width(lineWidth) {}
  // Hides the two line interfaces when there is no line, as the code under test discovers a line
  // by asking for them. The out pointer is cleared on refusal, as COM requires.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (width < 0 && (riid == __uuidof(IFrameDecorationLine) || riid == __uuidof(ILineSymbol))) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    return Double::QueryInterface(riid, ppv);
  }
  HRESULT get_HorizontalGap(double* g) override {
    *g = gapX;
    return S_OK;
  }
  HRESULT get_VerticalGap(double* g) override {
    *g = gapY;
    return S_OK;
  }
  // The decoration acts as its own line symbol, so it returns itself with an added reference for
  // the caller to release.
  HRESULT get_Line(IUnknown** line) override {
    *line = static_cast<ILineSymbol*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT get_Color(IColor** c) override {
    *c = nullptr;
    return E_NOTIMPL;
  }
  HRESULT put_Color(IColor*) override { return E_NOTIMPL; }
  HRESULT get_Width(double* w) override {
    *w = width;
    return S_OK;
  }
  HRESULT put_Width(double) override { return E_NOTIMPL; }
  double gapX, gapY, width;
};

// A picture element with its three frame decorations (each may be null).
class DecoratedPicture : public ElementDouble<IPictureElement, IPictureElementKind, IFrameDecorations> {
 public:
  // The element owns the reference each decoration was created with, so a test assigns a new
  // Decoration and does not release it.
  ~DecoratedPicture() override {
    for (Decoration* d : {border, background, shadow})
      if (d) d->Release();
  }
  // Success with no bitmap: the size used for placement must then come from the bitmap stored in
  // the overlay.
  HRESULT get_PictureBitmap(HBITMAP* b) override {
    *b = nullptr;
    return S_OK;
  }
  // A missing decoration is reported as S_OK with null, so callers have to test the pointer as
  // well as the result.
  static HRESULT Give(Decoration* d, IUnknown** out) {
    *out = d ? d->Unk() : nullptr;
    if (d) d->AddRef();
    return S_OK;
  }
  HRESULT get_Border(IUnknown** d) override { return Give(border, d); }
  HRESULT get_Background(IUnknown** d) override { return Give(background, d); }
  HRESULT get_Shadow(IUnknown** d) override { return Give(shadow, d); }
  Decoration* border = nullptr;
  Decoration* background = nullptr;
  Decoration* shadow = nullptr;
};

// A display transformation: its device frame, resolution and whether
// clipping is in force.
class Transformation : public Double<IDeviceFrameSource, ITransformationBounds> {
 public:
  HRESULT get_DeviceFrame(RECT* f) override {
    *f = frame;
    return S_OK;
  }
  HRESULT get_Resolution(double* d) override {
    *d = dpi;
    return S_OK;
  }
  HRESULT get_ClipFrameInForce(VARIANT_BOOL* on) override {
    *on = clipping;
    return S_OK;
  }
  RECT frame{0, 0, 0, 0};
  double dpi = 96.0;
  VARIANT_BOOL clipping = VARIANT_FALSE;
};

// A map with a screen display and a view (each may be null) and its own
// and clip frames.
class FramedMap : public Double<IMap, IGlobe, IMapViewFrames> {
 public:
  // The map takes over the references assigned to screen and view; the tests release just the map.
  ~FramedMap() override {
    if (screen) screen->Release();
    if (view) view->Release();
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
  // Hands out the view, not the screen display, and fails when there is none.
  HRESULT get_Display(IUnknown** d) override {
    *d = view ? view->Unk() : nullptr;
    if (view) view->AddRef();
    return view ? S_OK : E_FAIL;
  }
  // S_FALSE passes a SUCCEEDED test, so without a screen display the caller has to look at the
  // pointer too.
  HRESULT get_ScreenDisplay(IUnknown** d) override {
    *d = screen;
    if (screen) screen->AddRef();
    return screen ? S_OK : S_FALSE;
  }
  HRESULT get_DistanceUnits(LONG* u) override {
    *u = 9;
    return S_OK;
  }
  HRESULT put_DistanceUnits(LONG) override { return S_OK; }
  HRESULT ResetGlobe() override { return S_OK; }
  // This stays 0 for all cases. The kind that the frame test varies is set on the View object.
  HRESULT get_ViewKind(LONG* k) override {
    *k = 0;
    return S_OK;
  }
  HRESULT get_MapFrame(RECT* f) override {
    *f = ownFrame;
    return S_OK;
  }
  HRESULT get_ClipFrame(RECT* f) override {
    *f = clipFrame;
    return S_OK;
  }
  IUnknown* screen = nullptr;
  View* view = nullptr;
  RECT ownFrame{0, 0, 0, 0};
  RECT clipFrame{0, 0, 0, 0};
};

// A display (the library's own) whose transformation is the double given.
IUnknown* DisplayWith(Transformation* transform) {
  nimbrel::om::RegisterObjectModelClasses();
  Skyvane* sky = new Skyvane();
  IUnknown* display = nullptr;
  sky->GetNonDelegatingUnknown()->QueryInterface(__uuidof(IScreenDisplay), reinterpret_cast<void**>(&display));
  // The reference from QueryInterface keeps the display alive after the creation reference is
  // dropped, and it passes to the caller. If the query failed, the display ends here and null is
  // returned.
  sky->GetNonDelegatingUnknown()->Release();
  // The pointer was obtained as IScreenDisplay, and the cast to IDisplay relies on that interface
  // deriving from IDisplay.
  if (display != nullptr && transform != nullptr) static_cast<IDisplay*>(display)->putref_Transform(transform->Unk());
  return display;
}

}  // namespace

// Both a screen display and a view are needed before any frame is reported. View kind 2 then takes
// the map's own frame, and kind 0 the device frame of the display's transformation.
TEST(OverlayMapFrame, TheViewChoosesBetweenTheMapsFrameAndTheTransformations) {
  struct Case {
    const char* what;
    bool screen, view;
    LONG kind;
    RECT expected;
  } cases[] = {
      {"no screen display", false, true, 0, {0, 0, 0, 0}},
      {"no view", true, false, 0, {0, 0, 0, 0}},
      {"the transformation's device frame", true, true, 0, {10, 20, 810, 620}},
      {"view kind 2: the map's own frame", true, true, 2, {5, 6, 405, 306}},
  };
  for (const Case& c : cases) {
    auto* transform = new Transformation();
    // The two frames differ in all four sides, so the result shows which source was used.
    transform->frame = RECT{10, 20, 810, 620};
    auto* map = new FramedMap();
    map->ownFrame = RECT{5, 6, 405, 306};
    if (c.screen) map->screen = DisplayWith(transform);
    if (c.view) {
      map->view = new View();
      map->view->kind = c.kind;
    }
    const RECT r = GetMapDeviceFrame(static_cast<IMap*>(map));
    EXPECT_TRUE(r == c.expected) << c.what << ": " << Show(r);
    map->Release();
    transform->Release();
  }
  // A null map and a map without the globe interface both give the empty rectangle and not an
  // error.
  EXPECT_TRUE(GetMapDeviceFrame(nullptr) == (RECT{0, 0, 0, 0}));
  auto* flags = new FlagMap();  // a map that is no globe
  EXPECT_TRUE(GetMapDeviceFrame(flags) == (RECT{0, 0, 0, 0}));
  flags->Release();
}

TEST(OverlayMapFrame, DecorationsMoveAnElementByTheirLargestGapsAndTheBorderLine) {
  // 200 x 40 at 144 dots per inch in (100, 50, 900, 650): a margin of 1; gaps
  // and widths in points become pixels by 144 / 72 = 2.
  struct Case {
    // A -1 leaves out that decoration, or for borderLine just the line. With gaps of 4 and 3
    // points the shifts are 8 and 6 pixels. Top left without a line moves down, 51 + 6 = 57; a
    // line adds the sideways move, 101 - 8 = 93, and its own 3 pixels are not added. Bottom right
    // has the opposite default: it moves left, 699 - 8 = 691, and the line adds the move down, 609
    // + 6 = 615. In the anchor 2 row the largest gaps are 5 and 4: 699 - 10 = 689 and 51 + 8 = 59.
    const char* what;
    LONG anchor;
    double borderH, borderV, borderLine, backgroundH, backgroundV, shadowH, shadowV;
    RECT expected;
  } cases[] = {
      {"no decorations", 0, -1, -1, -1, -1, -1, -1, -1, {101, 51, 301, 91}},
      {"top left, gaps of the background only: moved down", 0, -1, -1, -1, 4, 3, -1, -1, {101, 57, 301, 97}},
      {"top left with a border line: also moved left", 0, 1, 1, 1.5, 4, 3, -1, -1, {93, 57, 293, 97}},
      {"bottom right, gaps only: moved left", 8, -1, -1, -1, 4, 3, -1, -1, {691, 609, 891, 649}},
      {"bottom right with a border line", 8, 1, 1, 1.5, 4, 3, -1, -1, {691, 615, 891, 655}},
      {"the largest gap of the three counts", 2, 1, 1, -1, 5, 4, 2, 1, {689, 59, 889, 99}},
      {"the centre never moves", 4, 1, 1, 1.5, 4, 3, 5, 4, {400, 330, 600, 370}},
  };
  for (const Case& c : cases) {
    auto* element = new DecoratedPicture();
    element->anchor = c.anchor;
    if (c.borderH >= 0) element->border = new Decoration(c.borderH, c.borderV, c.borderLine);
    if (c.backgroundH >= 0) element->background = new Decoration(c.backgroundH, c.backgroundV);
    if (c.shadowH >= 0) element->shadow = new Decoration(c.shadowH, c.shadowV);
    auto* map = new FlagMap();
    GlobeOverlay* o = new GlobeOverlay();
    o->SetMap(map);
    // The stored bitmap supplies the size of 200 by 40 that the placement works with.
    o->SetBitmap(SolidBitmap(200, 40, 0xFF0000FF), 0);
    const RECT r = o->ComputeScreenRect(element->Unk(), RECT{100, 50, 900, 650}, 144.0, nullptr);
    EXPECT_TRUE(r == c.expected) << c.what << ": " << Show(r);
    o->GetNonDelegatingUnknown()->Release();
    map->Release();
    element->Release();
  }
}

// This overload finds the frame, resolution and clip frame through the map and its display, and
// takes the last rectangle as a fallback. The overload in the previous test is given them
// directly.
TEST(OverlayMapFrame, OnADisplayTheMapsFrameResolutionAndClipFramePlaceTheElement) {
  struct Case {
    // At 288 dots per inch half a point is 2 pixels, hence 102 and 52. A clip frame that is met
    // makes the result relative to its origin: 101 - 100 = 1 and 51 - 40 = 11. It counts when
    // clipping is in force and the frame is not empty; otherwise the unclipped position stands.
    const char* what;
    bool mapHasFrame;
    double dpi;
    VARIANT_BOOL clipping;
    RECT clip;
    RECT expected;
  } cases[] = {
      {"the map's frame at 96 dpi", true, 96, VARIANT_FALSE, {0, 0, 0, 0}, {101, 51, 301, 91}},
      {"the resolution sets the margin", true, 288, VARIANT_FALSE, {0, 0, 0, 0}, {102, 52, 302, 92}},
      {"no frame of the map: the fallback", false, 96, VARIANT_FALSE, {0, 0, 0, 0}, {1, 1, 201, 41}},
      {"clipping in force, the clip frame met", true, 96, VARIANT_TRUE, {100, 40, 900, 650}, {1, 11, 201, 51}},
      {"clipping in force, the clip frame missed", true, 96, VARIANT_TRUE, {2000, 2000, 2100, 2100}, {0, 0, 0, 0}},
      {"clipping in force, an empty clip frame", true, 96, VARIANT_TRUE, {0, 0, 0, 0}, {101, 51, 301, 91}},
      {"a clip frame without clipping in force", true, 96, VARIANT_FALSE, {2000, 2000, 2100, 2100},
       {101, 51, 301, 91}},
  };
  for (const Case& c : cases) {
    auto* transform = new Transformation();
    // An empty device frame stands for a map that has none, and it makes the fallback of 640 by
    // 480 apply.
    transform->frame = c.mapHasFrame ? RECT{100, 50, 900, 650} : RECT{0, 0, 0, 0};
    transform->dpi = c.dpi;
    transform->clipping = c.clipping;
    auto* map = new FramedMap();
    map->screen = DisplayWith(transform);
    // The view is needed even though its kind stays unset here; without one the map would report
    // no frame.
    map->view = new View();
    map->clipFrame = c.clip;
    auto* element = new PictureElement(0);
    GlobeOverlay* o = new GlobeOverlay();
    o->SetBitmap(SolidBitmap(200, 40, 0xFF0000FF), 0);
    // Without a map the result is empty, and even the fallback rectangle is not used.
    EXPECT_TRUE(o->ComputeScreenRect(element->Unk(), map->screen, RECT{0, 0, 640, 480}) == (RECT{0, 0, 0, 0}))
        << "no map";
    o->SetMap(static_cast<IMap*>(map));
    const RECT r = o->ComputeScreenRect(element->Unk(), map->screen, RECT{0, 0, 640, 480});
    EXPECT_TRUE(r == c.expected) << c.what << ": " << Show(r);
    o->GetNonDelegatingUnknown()->Release();
    element->Release();
    map->Release();
    transform->Release();
  }
}

// ---- the display's own transformation ----

namespace {

// A transformation that records what it is given, in order.
class RecordingTransformation : public Double<IScreenTransformation> {
 public:
  HRESULT get_VisibleBounds(IEnvelope** b) override {
    *b = nullptr;
    return S_FALSE;
  }
  HRESULT put_VisibleBounds(IEnvelope*) override { return Note("visible bounds"); }
  HRESULT put_Units(LONG u) override { return Note("units " + std::to_string(u)); }
  HRESULT get_Units(LONG*) override { return E_NOTIMPL; }
  // Coordinates are cut to whole numbers for the record, and a null envelope is recorded as four
  // zeros.
  HRESULT put_Bounds(IEnvelope* b) override {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (b) b->QueryCoords(&x0, &y0, &x1, &y1);
    return Note("bounds " + std::to_string(int(x0)) + " " + std::to_string(int(y0)) + " " + std::to_string(int(x1)) +
                " " + std::to_string(int(y1)));
  }
  HRESULT get_Bounds(IEnvelope**) override { return E_NOTIMPL; }
  HRESULT put_DeviceFrame(const RECT* f) override { return Note("device frame " + Show(*f)); }
  HRESULT put_ReferenceScale(double s) override { return Note("reference scale " + std::to_string(int(s))); }
  HRESULT get_ReferenceScale(double*) override { return E_NOTIMPL; }
  HRESULT put_Rotation(double) override { return Note("rotation"); }
  HRESULT put_Resolution(double d) override { return Note("resolution " + std::to_string(int(d))); }
  // The getters fail on purpose: the code under test has to set its values without reading the old
  // ones back.
  HRESULT get_DeviceFrame(RECT*) override { return E_NOTIMPL; }
  HRESULT get_Resolution(double*) override { return E_NOTIMPL; }
  HRESULT get_Rotation(double*) override { return E_NOTIMPL; }
  HRESULT putref_SpatialReference(ISpatialReference*) override { return Note("spatial reference"); }
  HRESULT get_SpatialReference(ISpatialReference**) override { return E_NOTIMPL; }
  HRESULT TransformRect(IEnvelope*, RECT*, LONG) override { return E_NOTIMPL; }
  HRESULT TransformCoords(WKSPoint*, POINT*, LONG, LONG) override { return E_NOTIMPL; }
  HRESULT FromPoints(double, double*) override { return E_NOTIMPL; }
  // Returning S_OK lets each setter record its call and report success in one expression.
  HRESULT Note(std::string what) {
    calls.push_back(std::move(what));
    return S_OK;
  }
  std::vector<std::string> calls;
};

}  // namespace

TEST_F(OverlayList, TheCreditsUpdateSetsUpTheDisplaysTransformationInOrder) {
  IUnknown* own = nullptr;
  // The display has a transformation before any is given to it, and the getter returns a counted
  // reference.
  ASSERT_EQ(sky->get_Transform(&own), S_OK);
  ASSERT_NE(own, nullptr) << "the display makes its own transformation";
  IScreenTransformation* screen = nullptr;
  EXPECT_EQ(own->QueryInterface(__uuidof(IScreenTransformation), reinterpret_cast<void**>(&screen)), S_OK);
  IEnvelope* visible = reinterpret_cast<IEnvelope*>(1);
  if (screen) {
    EXPECT_EQ(screen->get_VisibleBounds(&visible), S_FALSE) << "no visible bounds until some are given";
    EXPECT_EQ(visible, nullptr);
    screen->Release();
  }
  own->Release();

  auto* recording = new RecordingTransformation();
  // From here the display uses the recording double, so the calls made by UpdateCreditsOverlay can
  // be read back.
  ASSERT_EQ(sky->putref_Transform(recording->Unk()), S_OK);
  sky->UpdateCreditsOverlay();
  const std::vector<std::string> expected = {"units 11", "resolution 96", "bounds -180 -90 180 90",
                                             "device frame (0, 0, 0, 0)", "reference scale 24000"};
  // Comparing whole vectors checks the order and also that nothing else was set: a rotation, a
  // spatial reference or visible bounds would add an entry and fail the test.
  EXPECT_EQ(recording->calls, expected);
  recording->Release();
}

TEST(OverlayMapFrame, AGlobeHoldingTheDisplayReportsItsTransformationsDeviceFrame) {
  nimbrel::om::RegisterObjectModelClasses();
  IGlobeObject* globe = nullptr;
  ASSERT_EQ(PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_ALL, IGlobeObject::kIID, reinterpret_cast<void**>(&globe)),
            S_OK);
  IMap* map = nullptr;
  ASSERT_EQ(globe->QueryInterface(IMap::kIID, reinterpret_cast<void**>(&map)), S_OK);
  IUnknown* screen = reinterpret_cast<IUnknown*>(1);
  // Asking for the screen display has no side effect: S_FALSE and null until one has been given.
  EXPECT_EQ(globe->get_ScreenDisplay(&screen), S_FALSE) << "asking makes no display";
  EXPECT_EQ(screen, nullptr);
  EXPECT_TRUE(GetMapDeviceFrame(map) == (RECT{0, 0, 0, 0}));
  Skyvane* sky = new Skyvane();
  IGlobeDisplaySite* site = nullptr;
  ASSERT_EQ(globe->QueryInterface(__uuidof(IGlobeDisplaySite), reinterpret_cast<void**>(&site)), S_OK);
  EXPECT_EQ(site->putref_Display(sky->GetNonDelegatingUnknown()), S_OK);
  site->Release();
  // The test gives up its own reference, so from here the display lives on through the globe
  // alone.
  sky->GetNonDelegatingUnknown()->Release();
  IUnknown* display = nullptr;
  if (SUCCEEDED(globe->get_Display(&display)) && display != nullptr) {
    ASSERT_EQ(globe->get_ScreenDisplay(&screen), S_OK);
    IUnknown* own = nullptr;
    static_cast<IDisplay*>(screen)->get_Transform(&own);
    IScreenTransformation* t = nullptr;
    if (own) own->QueryInterface(__uuidof(IScreenTransformation), reinterpret_cast<void**>(&t));
    ASSERT_NE(t, nullptr);
    const RECT frame{0, 0, 640, 480};
    // The frame is set on the transformation reached through the globe's screen display and must
    // then be seen through the map, which shows that both lead to the same object.
    t->put_DeviceFrame(&frame);
    EXPECT_TRUE(GetMapDeviceFrame(map) == frame) << Show(GetMapDeviceFrame(map));
    t->Release();
    own->Release();
    screen->Release();
    display->Release();
  } else {
    // ADD_FAILURE does not return, so the releases below still run.
    ADD_FAILURE() << "the globe makes no display";
  }
  map->Release();
  globe->Release();
}
