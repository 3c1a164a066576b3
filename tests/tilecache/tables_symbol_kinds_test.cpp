// Recording text symbols, picture markers and element lists into the
// display's recording tree, and finding text symbols in its symbol table.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>
#include <vector>

#include "display/SimpleSkyvane.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Labels.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/SymbolKinds.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/windows/Bitmaps.h"
#include "render/cachetree/GCacheTree.h"
#include "tests/tilecache/RecordingTestSupport.h"
#include "tests/tilecache/TempFolder.h"

using nimbrel::om::Ref;
using recording_test::Color;
using recording_test::NodesOf;

namespace {

// Reference counting shared by the test symbols.
template <class Self>
struct Counted {
  // A new symbol starts with one reference, the one its creator gives back with Release at the end
  // of a test.
  std::atomic<ULONG> refs{1};
  ULONG Add() { return ++refs; }
  // The count is kept in n because deleting the symbol destroys this counter with it, so refs
  // cannot be read afterwards.
  ULONG Drop(Self* self) {
    const ULONG n = --refs;
    if (n == 0) delete self;
    return n;
  }
};

class TextSymbol final : public ITextSymbol, public ITextSymbolFormat {
 public:
  // Each interface needs its own cast, as the two bases lie at different addresses in the object.
  // IUnknown is answered as ITextSymbol each time, so comparing two IUnknown pointers compares
  // objects.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == ITextSymbol::kIID) *out = static_cast<ITextSymbol*>(this);
    else if (iid == ITextSymbolFormat::kIID) *out = static_cast<ITextSymbolFormat*>(this);
    else return *out = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return counted.Add(); }
  ULONG Release() override { return counted.Drop(this); }
  HRESULT get_Size(double* p) override { return *p = size, S_OK; }
  HRESULT put_Size(double p) override { return size = p, S_OK; }
  HRESULT get_Font(BSTR* face) override {
    *face = SysAllocStringLen(font.data(), UINT(font.size()));
    return S_OK;
  }
  HRESULT put_Font(BSTR face) override { return font.assign(face, SysStringLen(face)), S_OK; }
  HRESULT get_Color(IColor** c) override { return color.CopyTo(c), S_OK; }
  HRESULT get_Bold(VARIANT_BOOL* on) override { return *on = bold, S_OK; }
  HRESULT get_Italic(VARIANT_BOOL* on) override { return *on = italic, S_OK; }
  HRESULT get_Underline(VARIANT_BOOL* on) override { return *on = underline, S_OK; }
  HRESULT get_Strikethrough(VARIANT_BOOL* on) override { return *on = strikethrough, S_OK; }
  HRESULT get_HorizontalAlignment(LONG* a) override { return *a = horizontal, S_OK; }
  HRESULT get_VerticalAlignment(LONG* a) override { return *a = vertical, S_OK; }
  // Having no background is told by S_FALSE, which still counts as success.
  HRESULT get_BackgroundColor(IColor** c) override {
    background.CopyTo(c);
    return background ? S_OK : S_FALSE;
  }

  // These defaults make two fresh symbols look alike, which the lookup test relies on: each probe
  // there differs from them by the one thing it changes.
  double size = 10;
  std::u16string font = u"Arial";
  // Red is the low byte, so this is red 10, green 20, blue 30.
  Ref<IColor> color = Color(0x1E140A);
  VARIANT_BOOL bold = 0, italic = 0, underline = 0, strikethrough = 0;
  LONG horizontal = 0, vertical = 2;
  Ref<IColor> background;

 private:
  Counted<TextSymbol> counted;
};

class PictureMarker final : public IMarkerSymbol, public IPictureMarkerSymbol {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IMarkerSymbol::kIID) *out = static_cast<IMarkerSymbol*>(this);
    else if (iid == IPictureMarkerSymbol::kIID) *out = static_cast<IPictureMarkerSymbol*>(this);
    else return *out = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return counted.Add(); }
  ULONG Release() override { return counted.Drop(this); }
  // A fixed size, found again as the drawn height of the recorded image.
  HRESULT get_Size(double* s) override { return *s = 24, S_OK; }
  HRESULT put_Size(double) override { return E_NOTIMPL; }
  HRESULT get_Color(IColor** c) override { return Color(0x0000FF).CopyTo(c), S_OK; }
  HRESULT put_Color(IColor*) override { return E_NOTIMPL; }
  HRESULT get_Angle(double* a) override { return *a = 0, S_OK; }
  HRESULT put_Angle(double) override { return E_NOTIMPL; }
  // The handle is lent: the marker still owns the bitmap and deletes it in its destructor.
  HRESULT get_Bitmap(HBITMAP* b) override { return *b = bitmap, S_OK; }
  HRESULT get_BackgroundColor(IColor** c) override {
    background.CopyTo(c);
    return background ? S_OK : S_FALSE;
  }

  HBITMAP bitmap = nullptr;
  Ref<IColor> background;

 private:
  // Private, so a marker can end by Release alone; Counted is a friend because its Drop does the
  // delete.
  ~PictureMarker() {
    if (bitmap) DeleteObject(bitmap);
  }
  friend struct Counted<PictureMarker>;
  Counted<PictureMarker> counted;
};

class ElementList final : public ISymbolElementList {
 public:
  explicit ElementList(std::vector<Ref<IColor>> colors) : colors(std::move(colors)) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != ISymbolElementList::kIID) return *out = nullptr, E_NOINTERFACE;
    *out = static_cast<ISymbolElementList*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return counted.Add(); }
  ULONG Release() override { return counted.Drop(this); }
  HRESULT get_ElementCount(LONG* n) override { return *n = LONG(colors.size()), S_OK; }
  // An element without a colour answers S_FALSE, and an index outside the list throws from at().
  HRESULT get_ElementColor(LONG i, IColor** c) override {
    colors.at(size_t(i)).CopyTo(c);
    return colors[size_t(i)] ? S_OK : S_FALSE;
  }
  std::vector<Ref<IColor>> colors;

 private:
  Counted<ElementList> counted;
};

// A 3 x 2 picture whose rows run top-down or bottom-up in memory; pixel
// (x, y from the top) is blue x, green y, red 7, the middle of the top row
// the background colour 0x00FF00.
HBITMAP Picture(bool topDown) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 3;
  info.bmiHeader.biHeight = topDown ? -2 : 2;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  auto* p = static_cast<uint8_t*>(bits);
  for (int y = 0; y < 2; ++y) {
    // Bottom-up memory starts with the lowest row, so the top row y = 0 goes to memory row 1.
    const int memoryRow = topDown ? y : 1 - y;
    for (int x = 0; x < 3; ++x) {
      uint8_t* px = p + (memoryRow * 3 + x) * 4;
      // The fourth byte stays 0 throughout, so an alpha of 255 found in the recorded image cannot
      // have come from the picture.
      px[0] = uint8_t(x), px[1] = uint8_t(y), px[2] = 7, px[3] = 0;
      if (y == 0 && x == 1) px[0] = 0, px[1] = 255, px[2] = 0;
    }
  }
  return bitmap;
}

struct SymbolKinds : ::testing::Test {
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    sky = new SimpleSkyvane();
    sky->recordingTree = new GCacheTree();
  }
  void TearDown() override {
    // The tree belongs to the fixture; the display's pointer is cleared so that the display is not
    // released with a pointer to a deleted tree.
    delete sky->recordingTree;
    sky->recordingTree = nullptr;
    sky->GetNonDelegatingUnknown()->Release();
  }
  // The four bytes of the tree's colour node, or nothing unless there is exactly one. As the tests
  // record several symbols into the same tree, this also shows that a recording replaces the one
  // before.
  std::vector<uint8_t> OnlyColor() {
    const std::vector<GCacheNode*> colors = NodesOf(*sky->recordingTree, kGCacheColor);
    if (colors.size() != 1) return {};
    const auto* c = static_cast<GCacheColor*>(colors[0]);
    return std::vector<uint8_t>(c->rgba, c->rgba + 4);
  }
  SimpleSkyvane* sky = nullptr;
};

TEST_F(SymbolKinds, TextSymbolsRecordTheirColourAndFontRecord) {
  struct Case {
    const char* what;
    bool bold, italic, underline, strikethrough;
    LONG horizontal, vertical;
    // For 0x8000FF red is 255, green 0 and blue 128. The six-bit value comes from scaling and not
    // from dropping two bits: 128 * 63 / 255 is 31, while 128 >> 2 would be 32.
    LONG background;  // -1: none
    // The font style packed in 32 bits: bold is 1 and the other three faces together 14; bits 4
    // and 5 hold the horizontal placing, 1 for left, 3 for centred, 2 for right; bits 6 and 7 the
    // vertical one, 2 for top, 3 for centred, 1 for bottom; the background follows in four fields
    // of 6 bits from bit 8. Bold, left, top is 1 + 16 + 128 = 145. Horizontal 3 and vertical 2
    // also give 1.
    uint32_t style;
  } cases[] = {
      {"bold, left, top", true, false, false, false, 0, 0, -1, 1u | 1u << 4 | 2u << 6},
      {"the other faces, centred", false, true, true, true, 1, 1, -1, 14u | 3u << 4 | 3u << 6},
      {"right, bottom", false, false, false, false, 2, 3, -1, 2u << 4 | 1u << 6},
      // 255, 0, 128 at transparency 255 in 6 bits: 63, 0, 31, 63.
      {"with a background", false, false, false, false, 3, 2, 0x8000FF,
       1u << 4 | 1u << 6 | 63u << 8 | 0u << 14 | 31u << 20 | 63u << 26},
  };
  for (const Case& c : cases) {
    auto* text = new TextSymbol;
    text->font = u"DejaVu Sans";
    text->size = 12.5;
    text->bold = c.bold ? -1 : 0, text->italic = c.italic ? -1 : 0;
    text->underline = c.underline ? -1 : 0, text->strikethrough = c.strikethrough ? -1 : 0;
    text->horizontal = c.horizontal, text->vertical = c.vertical;
    if (c.background >= 0) text->background = Color(c.background);
    ASSERT_EQ(sky->RecordSymbol(static_cast<ITextSymbol*>(text), 0), S_OK) << c.what;
    // Each colour byte is expected one higher than given, 10, 20, 30 becoming 11, 21, 31, while
    // 255 stays 255, as the picture marker's red further down shows.
    EXPECT_EQ(OnlyColor(), (std::vector<uint8_t>{11, 21, 31, 255})) << c.what;
    const GCacheFontRecord* font = sky->recordingTree->fontRecord;
    ASSERT_NE(font, nullptr) << c.what;
    EXPECT_EQ(font->name, String(u"DejaVu Sans"));
    EXPECT_EQ(font->size, 12.5);
    EXPECT_EQ(font->style, c.style) << c.what;
    EXPECT_EQ(font->recorded, 1);
    text->Release();
  }
  // The font record is saved with the tree and read back.
  uint32_t length = 0;
  const uint8_t* saved = sky->recordingTree->Save(6371000.0, &length);
  ASSERT_NE(saved, nullptr);
  const std::vector<uint8_t> bytes(saved, saved + length);
  GCacheTree loaded;
  ASSERT_TRUE(loaded.Load(bytes.data(), int(bytes.size()), false));
  ASSERT_NE(loaded.fontRecord, nullptr);
  // The last case is the one still in the tree. Its background reaches up to bit 31, so a style
  // cut short in the saved bytes would show.
  EXPECT_EQ(loaded.fontRecord->style, cases[3].style);
}

TEST_F(SymbolKinds, TextSymbolsAreFoundByHowTheyLook) {
  auto* first = new TextSymbol;
  auto* bold = new TextSymbol;
  bold->bold = -1;
  // The symbols get numbers in the order they are set, 0 for the plain one and 1 for the bold one.
  sky->SetSymbol(static_cast<ITextSymbol*>(first));
  sky->SetSymbol(static_cast<ITextSymbol*>(bold));
  struct Case {
    const char* what;
    void (*change)(TextSymbol*);
    int32_t expected;
  } cases[] = {
      {"the same look", [](TextSymbol*) {}, 0},
      {"the font name in other case", [](TextSymbol* t) { t->font = u"ARIAL"; }, 0},
      {"bold", [](TextSymbol* t) { t->bold = -1; }, 1},
      {"another size", [](TextSymbol* t) { t->size = 11; }, -1},
      {"another colour", [](TextSymbol* t) { t->color = Color(0x1E140B); }, -1},
      {"centred", [](TextSymbol* t) { t->horizontal = 1; }, -1},
      {"underlined", [](TextSymbol* t) { t->underline = -1; }, -1},
  };
  for (const Case& c : cases) {
    // A new object every time, so a match can rest on the look alone and not on the pointer.
    auto* probe = new TextSymbol;
    c.change(probe);
    EXPECT_EQ(sky->FindSymbol(static_cast<ITextSymbol*>(probe)), c.expected) << c.what;
    probe->Release();
  }
  // A marker never equals a text symbol.
  Ref<IMarkerSymbol> marker;
  PlinCreateInstance(CLSID_SimpleMarkerSymbol, nullptr, 0x17, IMarkerSymbol::kIID, marker.put_void());
  EXPECT_EQ(sky->FindSymbol(marker.get()), -1);
  first->Release();
  bold->Release();
}

TEST_F(SymbolKinds, PictureMarkersInDirectModeBecomeTheirImage) {
  struct Case {
    const char* what;
    bool topDown;
    // Whether the marker names a background colour, which turns the matching pixel transparent.
    bool keyed;
  } cases[] = {{"bottom-up, no background", false, false},
               {"top-down, no background", true, false},
               {"bottom-up with a background", false, true}};
  for (const Case& c : cases) {
    sky->directSymbolMode = 1;
    auto* marker = new PictureMarker;
    marker->bitmap = Picture(c.topDown);
    if (c.keyed) marker->background = Color(0x00FF00);
    ASSERT_EQ(sky->RecordSymbol(static_cast<IMarkerSymbol*>(marker), 0), S_OK) << c.what;
    const std::vector<GCacheNode*> images = NodesOf(*sky->recordingTree, kGCacheImage);
    ASSERT_EQ(images.size(), 1u) << c.what;
    EXPECT_TRUE(NodesOf(*sky->recordingTree, kGCacheColor).empty());
    const auto* image = static_cast<GCacheImage*>(images[0]);
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 2u);
    EXPECT_EQ(image->drawnHeight, 24.0f);
    // With a background colour the pixels need an alpha and take four channels; without one they
    // take three.
    EXPECT_EQ(image->format, c.keyed ? 0x1908u : 0x1907u);
    ASSERT_NE(image->pixels, nullptr);
    const int channels = c.keyed ? 4 : 3;
    constexpr size_t stride = 12;  // three RGBA pixels, or 9 bytes of RGB padded to 4
    // Row 0 is the picture's bottom row (y = 1 from the top).
    for (int row = 0; row < 2; ++row) {
      for (int x = 0; x < 3; ++x) {
        const uint8_t* px = image->pixels + size_t(row) * stride + size_t(x * channels);
        // Holds for both memory layouts, so the recording has to turn a top-down bitmap over.
        const int y = 1 - row;
        const bool isKey = y == 0 && x == 1;
        const std::vector<uint8_t> rgb{px[0], px[1], px[2]};
        // Red and blue change places: the picture's bytes 2, 1, 7 at x = 2, y = 1 come out as 7,
        // 1, 2.
        EXPECT_EQ(rgb, isKey ? (std::vector<uint8_t>{0, 255, 0}) : (std::vector<uint8_t>{7, uint8_t(y), uint8_t(x)}))
            << c.what << " row " << row << " x " << x;
        if (c.keyed) {
          EXPECT_EQ(px[3], isKey ? 0 : 255) << c.what;
        }
      }
    }
    marker->Release();
  }

  // Without a readable picture the image draws nothing; outside direct
  // mode the picture marker records as a marker.
  auto* blank = new PictureMarker;
  // Direct mode is still on from the loop, so the marker is recorded as an image even though it
  // has no bitmap.
  ASSERT_EQ(sky->RecordSymbol(static_cast<IMarkerSymbol*>(blank), 0), S_OK);
  const std::vector<GCacheNode*> images = NodesOf(*sky->recordingTree, kGCacheImage);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(static_cast<GCacheImage*>(images[0])->pixels, nullptr);
  sky->directSymbolMode = 0;
  // The marker now has a picture that could be read, so the mode alone makes the difference.
  blank->bitmap = Picture(false);
  ASSERT_EQ(sky->RecordSymbol(static_cast<IMarkerSymbol*>(blank), 0), S_OK);
  EXPECT_TRUE(NodesOf(*sky->recordingTree, kGCacheImage).empty());
  EXPECT_EQ(OnlyColor(), (std::vector<uint8_t>{255, 1, 1, 255}));
  ASSERT_EQ(NodesOf(*sky->recordingTree, kGCachePointSize).size(), 1u);
  blank->Release();
}

TEST_F(SymbolKinds, ElementListsRecordTheirFirstColour) {
  struct Case {
    const char* what;
    // An empty reference stands for an element without a colour. In the first case element 0 is
    // passed over, element 1 gives 11, 21, 31, and the white one after it has no effect.
    std::vector<Ref<IColor>> colors;
    std::vector<uint8_t> expected;  // empty: no colour node
  } cases[] = {
      {"the first coloured element", {Ref<IColor>(), Color(0x1E140A), Color(0xFFFFFF)}, {11, 21, 31, 255}},
      {"no coloured element", {Ref<IColor>(), Ref<IColor>()}, {}},
      {"no element", {}, {}},
  };
  for (const Case& c : cases) {
    auto* list = new ElementList(c.colors);
    EXPECT_EQ(sky->RecordSymbol(list, 0), S_OK) << c.what;
    EXPECT_EQ(OnlyColor(), c.expected) << c.what;
    // OnlyColor is empty for several nodes as well as for none, so the count tells the two apart.
    EXPECT_EQ(NodesOf(*sky->recordingTree, kGCacheColor).size(), c.expected.empty() ? 0u : 1u) << c.what;
    list->Release();
  }
}

// A display whose held geometries are drawn into a list, with the answer
// the drawing got when it asked the collector itself.
class CollectingDisplay final : public SimpleSkyvane {
 public:
  // Asks the collector again from inside the drawing that the collector started. The answer must
  // be false without another drawing, or the two calls would go round without end.
  HRESULT DrawHeldGeometry(IUnknown* geometry) override {
    drawn.push_back(geometry);
    askedWhileDrawing.push_back(IsCollectingGeometry(geometry));
    return S_OK;
  }
  std::vector<IUnknown*> drawn;
  std::vector<bool> askedWhileDrawing;
};

// A 3D marker that remembers its extents and angles when it was asked for
// its geometry.
class ModelMarker final : public IMarkerSymbol, public IMarker3DShape, public IMarker3DPlacement {
 public:
  // The proportional-size interface has no methods used here: whether the query succeeds is the
  // whole answer, so a pointer to IMarkerSymbol serves and the proportional field decides.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IMarkerSymbol::kIID) *out = static_cast<IMarkerSymbol*>(this);
    else if (iid == IMarker3DShape::kIID) *out = static_cast<IMarker3DShape*>(this);
    else if (iid == IMarker3DPlacement::kIID) *out = static_cast<IMarker3DPlacement*>(this);
    else if (iid == IID_Marker3DProportionalSize && proportional) *out = static_cast<IMarkerSymbol*>(this);
    else return *out = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return counted.Add(); }
  ULONG Release() override { return counted.Drop(this); }
  HRESULT get_Size(double* v) override { return *v = size, S_OK; }
  HRESULT put_Size(double v) override { return size = v, S_OK; }
  HRESULT get_Color(IColor** c) override { return Color(0x1E140A).CopyTo(c), S_OK; }
  HRESULT put_Color(IColor*) override { return E_NOTIMPL; }
  HRESULT get_Angle(double* a) override { return *a = 0, S_OK; }
  HRESULT put_Angle(double) override { return E_NOTIMPL; }
  HRESULT get_Width(double* v) override { return *v = width, S_OK; }
  HRESULT put_Width(double v) override { return width = v, S_OK; }
  HRESULT get_Depth(double* v) override { return *v = depth, S_OK; }
  HRESULT put_Depth(double v) override { return depth = v, S_OK; }
  HRESULT get_SizeDimension(LONG* d) override { return *d = dimension, S_OK; }
  HRESULT get_KeepProportions(VARIANT_BOOL* on) override { return *on = keep ? -1 : 0, S_OK; }
  HRESULT get_LightingOff(VARIANT_BOOL* on) override { return *on = unlit ? -1 : 0, S_OK; }
  HRESULT get_Draped(VARIANT_BOOL* on) override { return *on = draped ? -1 : 0, S_OK; }
  // Takes down the values as they stand at this moment, since the recording can change them before
  // the call and puts them back after it.
  HRESULT GetGeometryAt(IPoint* at, IGeometry** shape) override {
    // Start away from zero, so coordinates that were not written cannot pass for the origin.
    double x = 1, y = 1, z = 1;
    at->QueryCoords(&x, &y);
    at->get_Z(&z);
    atOrigin = x == 0 && y == 0 && z == 0;
    seen = {size, width, depth, angles[0], angles[1], angles[2]};
    model.CopyTo(shape);
    return S_OK;
  }
  HRESULT QueryRotationAngles(double* x, double* y, double* z) override {
    return *x = angles[0], *y = angles[1], *z = angles[2], S_OK;
  }
  HRESULT SetRotationAngles(double x, double y, double z) override {
    return angles[0] = x, angles[1] = y, angles[2] = z, S_OK;
  }

  double size = 20, width = 4, depth = 2;
  double angles[3] = {30, 40, 50};
  // Which extent the marker is sized by: 0 the size, 1 the width, 2 the depth; the table below
  // also uses 3 for the size.
  LONG dimension = 0;
  bool keep = false, proportional = false, unlit = false, draped = false;
  Ref<IGeometry> model;
  std::vector<double> seen;  // size, width, depth, three angles
  bool atOrigin = false;

 private:
  Counted<ModelMarker> counted;
};

TEST(GeometryCollector, HeldGeometriesAreDrawnOnceBeforeAnother) {
  nimbrel::om::RegisterObjectModelClasses();
  Ref<IUnknown> held, other;
  PlinCreateInstance(CLSID_Polygon, nullptr, 0x17, IID_IUnknown, held.put_void());
  PlinCreateInstance(CLSID_Polygon, nullptr, 0x17, IID_IUnknown, other.put_void());
  struct Case {
    const char* what;
    // The rules in the order the cases show them. Suppression gives true whatever else is set;
    // nothing held gives false; the held geometry itself gives false. For another geometry a
    // deferred held one is drawn first, and then the result decides, -1 for true and 0 for false.
    // Without deferral the result is given with no drawing.
    bool suppress, hold, deferred;
    int32_t result;
    bool askSame;
    bool expected;
    size_t drawnCount;
  } cases[] = {
      {"suppressed", true, true, true, -1, false, true, 0},
      {"nothing held", false, false, true, -1, false, false, 0},
      {"the held geometry itself", false, true, true, -1, true, false, 0},
      {"another, deferred, collecting", false, true, true, -1, false, true, 1},
      {"another, deferred, not collecting", false, true, true, 0, false, false, 1},
      {"another, not deferred", false, true, false, -1, false, true, 0},
  };
  for (const Case& c : cases) {
    auto* display = new CollectingDisplay;
    display->collectorSuppress = c.suppress ? 1 : 0;
    if (c.hold) display->collectorHeld = held.get();
    display->collectorDeferred = c.deferred ? 1 : 0;
    display->collectorResult = c.result;
    EXPECT_EQ(display->IsCollectingGeometry(c.askSame ? held.get() : other.get()), c.expected) << c.what;
    ASSERT_EQ(display->drawn.size(), c.drawnCount) << c.what;
    if (c.drawnCount == 1) {
      EXPECT_EQ(display->drawn[0], held.get());
      EXPECT_FALSE(display->askedWhileDrawing[0]) << "its own drawing is not collected";
      EXPECT_EQ(display->collectorDeferred, 0);
      // Drawn once: the next geometry finds nothing deferred.
      EXPECT_EQ(display->IsCollectingGeometry(other.get()), c.expected);
      EXPECT_EQ(display->drawn.size(), 1u) << c.what;
    }
    display->collectorHeld = nullptr;
    display->GetNonDelegatingUnknown()->Release();
  }
}

// A renderer that gives every feature one symbol (none: not drawn).
class OneSymbolRenderer final : public IFeatureRenderer {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != IFeatureRenderer::kIID) return *out = nullptr, E_NOINTERFACE;
    *out = static_cast<IFeatureRenderer*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return counted.Add(); }
  ULONG Release() override { return counted.Drop(this); }
  HRESULT SymbolByFeature(IFeature*, IUnknown** out) override {
    symbol.CopyTo(out);
    return symbol ? S_OK : S_FALSE;
  }
  Ref<IUnknown> symbol;

 private:
  Counted<OneSymbolRenderer> counted;
};

// A marker placed in 3D.
class Marker3D final : public IMarker3DPlacement {
 public:
  // Answers the 3D placement interface and nothing beyond IUnknown. It is not even an
  // IMarkerSymbol, so the placement interface is what marks it as 3D for the display.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != IMarker3DPlacement::kIID) return *out = nullptr, E_NOINTERFACE;
    *out = static_cast<IMarker3DPlacement*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return counted.Add(); }
  ULONG Release() override { return counted.Drop(this); }
  HRESULT QueryRotationAngles(double* x, double* y, double* z) override { return *x = *y = *z = 0, S_OK; }
  HRESULT SetRotationAngles(double, double, double) override { return S_OK; }

 private:
  Counted<Marker3D> counted;
};

// A feature layer that answers its 3D-marker option.
class OptionLayer final : public ILayerMarker3DOption {
 public:
  explicit OptionLayer(IUnknown* inner) : inner(inner) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid == ILayerMarker3DOption::kIID) {
      *out = static_cast<ILayerMarker3DOption*>(this);
      AddRef();
      return S_OK;
    }
    // Anything else, IUnknown included, is answered by the inner layer, so a caller that compares
    // identities sees the inner layer, and references got this way are counted there.
    return inner->QueryInterface(iid, out);
  }
  ULONG AddRef() override { return counted.Add(); }
  ULONG Release() override { return counted.Drop(this); }
  HRESULT get_Marker3DOption(SHORT* option) override { return *option = 7, S_OK; }
  Ref<IUnknown> inner;

 private:
  Counted<OptionLayer> counted;
};

TEST(FeatureSymbol, TheRenderersSymbolAndTheEditingRecord) {
  nimbrel::om::RegisterObjectModelClasses();
  TempFolder temp;
  const std::filesystem::path file = temp / "one.geojson";
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the layer is opened from it.
  std::ofstream(file) << R"({"type": "FeatureCollection", "features": [{"type": "Feature", "id": 4,
    "properties": {}, "geometry": {"type": "Point", "coordinates": [10, 20]}}]})";
  Ref<ILayer> inner;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(file.c_str(), inner.put()), S_OK);
  Ref<IFeatureCursor> cursor;
  ASSERT_EQ(nimbrel::om::QueryAs<IFeatureLayer>(inner.get())->Search(nullptr, VARIANT_FALSE, cursor.put()), S_OK);
  Ref<IFeature> feature;
  ASSERT_EQ(cursor->NextFeature(feature.put()), S_OK);
  auto* renderer = new OneSymbolRenderer;
  ASSERT_EQ(nimbrel::om::QueryAs<IFeatureLayerDrawing>(inner.get())->putref_Renderer(renderer), S_OK);
  auto* layer = new OptionLayer(inner.get());
  auto* sky = new SimpleSkyvane();

  struct Case {
    const char* what;
    Ref<IUnknown> symbol;
    bool withFeature;
    bool kept;  // by the editing record, with id 0xFFFF and the option
  } cases[] = {
      {"a flat marker", Ref<IUnknown>(), true, false},
      {"a 3D marker", Ref<IUnknown>(new Marker3D, false), true, true},
      {"no feature", Ref<IUnknown>(new Marker3D, false), false, false},
      {"not drawn", Ref<IUnknown>(), true, false},
  };
  PlinCreateInstance(CLSID_SimpleMarkerSymbol, nullptr, 0x17, IID_IUnknown, cases[0].symbol.put_void());
  for (const Case& c : cases) {
    renderer->symbol = c.symbol;
    // Not null on purpose: a case without a symbol passes when the call itself writes null.
    IUnknown* got = reinterpret_cast<IUnknown*>(1);
    sky->GetFeatureSymbol(&got, layer, c.withFeature ? feature.get() : nullptr);
    const bool expectSymbol = c.withFeature && c.symbol;
    EXPECT_EQ(got, expectSymbol ? c.symbol.get() : nullptr) << c.what;
    if (got) got->Release();
    EXPECT_TRUE(sky->editingSymbol.layer.IsEqualObject(layer)) << c.what;
    EXPECT_EQ(bool(sky->editingSymbol.feature), c.withFeature) << c.what;
    // The layer is noted in each case, but the symbol just when it is a 3D marker drawn for a
    // feature. The case without a feature follows the 3D marker, so a symbol left over from the
    // call before would show.
    EXPECT_EQ(sky->editingSymbol.symbol.GetInterfacePtr(), c.kept ? c.symbol.get() : nullptr) << c.what;
    EXPECT_EQ(sky->editingSymbol.symbolId, c.kept ? 0xFFFF : 0) << c.what;
    if (c.kept) {
      EXPECT_EQ(sky->editingSymbol.marker3DOption, 7) << c.what;
    }
  }
  // The display goes first, as its editing record refers to the layer.
  sky->GetNonDelegatingUnknown()->Release();
  layer->Release();
  renderer->Release();
}

TEST(MarkerModel, ThreeDMarkersRecordTheirModelSizedToTheirReference) {
  nimbrel::om::RegisterObjectModelClasses();
  // Size 20, width 4, depth 2 against a reference size of 10: scale 2;
  // angles 30, 40, 50 against the reference's 5 and 7.
  struct Case {
    const char* what;
    LONG dimension;
    // Keeping proportions without the proportional interface changes just the size and leaves
    // width and depth alone. With the interface and dimension 3, the size and depth are taken to a
    // tenth and the width stays 4.
    bool keep, proportional, normalising;
    // Size, width, depth and the three angles while the model is made. The named extent becomes 20
    // / 10 = 2 and the others shrink in proportion: naming the width turns 4 into 2, a half, so 20
    // and 2 become 10 and 1; naming the size is a tenth, so 4 and 2 become 0.4 and 0.2. The depth
    // is 2 already, so naming it changes nothing.
    std::vector<double> seen;
  } cases[] = {
      {"the size named", 0, false, false, true, {2, 0.4, 0.2, 25, 33, 50}},
      {"the width named", 1, false, false, true, {10, 2, 1, 25, 33, 50}},
      {"the depth named", 2, false, false, true, {20, 4, 2, 25, 33, 50}},
      {"kept proportions on the size", 3, true, true, true, {2, 4, 0.2, 25, 33, 50}},
      {"kept proportions on the width", 1, true, true, true, {10, 2, 1, 25, 33, 50}},
      {"kept without the proportional interface", 1, true, false, true, {2, 4, 2, 25, 33, 50}},
      {"outside a table save", 0, false, false, false, {20, 4, 2, 30, 40, 50}},
  };
  // The first two angles are taken off the marker's, 30 - 5 = 25 and 40 - 7 = 33; the third stays
  // 50 although the reference has a 9.
  const double reference[3] = {5, 7, 9};
  for (const Case& c : cases) {
    auto* display = new CollectingDisplay;
    display->recordingTree = new GCacheTree();
    display->sizeNormalising = display->angleFlag = c.normalising ? 1 : 0;
    auto* marker = new ModelMarker;
    marker->dimension = c.dimension, marker->keep = c.keep, marker->proportional = c.proportional;
    PlinCreateInstance(CLSID_Polygon, nullptr, 0x17, IGeometry::kIID, marker->model.put_void());
    ASSERT_EQ(display->RecordSymbolLayer(static_cast<IMarkerSymbol*>(marker), 0, 10.0, reference), S_OK) << c.what;
    ASSERT_EQ(marker->seen.size(), 6u) << c.what;
    // A tolerance, because quotients such as 4 / 10 have no exact binary value.
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(marker->seen[i], c.seen[i], 1e-12) << c.what << " value " << i;
    EXPECT_TRUE(marker->atOrigin);
    // The marker belongs to the caller and may be used again, so its six values have to be back in
    // place.
    EXPECT_EQ((std::vector<double>{marker->size, marker->width, marker->depth, marker->angles[0], marker->angles[1],
                                   marker->angles[2]}),
              (std::vector<double>{20, 4, 2, 30, 40, 50}))
        << c.what << ": the marker as it was";
    ASSERT_EQ(display->drawn.size(), 1u) << c.what;
    // Compared as IUnknown, the one pointer that stands for a COM object's identity.
    EXPECT_EQ(display->drawn[0], nimbrel::om::QueryAs<IUnknown>(marker->model.get()).get());
    EXPECT_EQ(NodesOf(*display->recordingTree, kGCacheColor).size(), 1u);
    EXPECT_TRUE(NodesOf(*display->recordingTree, kGCachePointSize).empty()) << "no marker size for a model";
    delete display->recordingTree;
    display->recordingTree = nullptr;
    display->GetNonDelegatingUnknown()->Release();
    marker->Release();
  }
}

TEST(MarkerModel, DrapingLightingAndTheOptionDecideHowTheModelIsRecorded) {
  nimbrel::om::RegisterObjectModelClasses();
  // The draw flags while the model is drawn, by draping.
  class FlagDisplay final : public SimpleSkyvane {
   public:
    // Copies the flags at the moment of drawing, since the display puts them back before
    // RecordSymbolLayer returns.
    HRESULT DrawHeldGeometry(IUnknown*) override {
      flagsWhileDrawing.push_back(drawFlags);
      return S_OK;
    }
    std::vector<LONG> flagsWhileDrawing;
  };
  const double none[3] = {0, 0, 0};
  for (bool draped : {false, true}) {
    for (bool unlit : {false, true}) {
      auto* display = new FlagDisplay;
      display->recordingTree = new GCacheTree();
      // Starts with bit 0x40 opposite to what the drawing needs: a draped marker clears it, 0x41
      // to 0x01, and one that is not draped sets it, 0x01 to 0x41. A display that left the flags
      // alone would fail both ways.
      display->drawFlags = draped ? 0x41 : 0x01;
      auto* marker = new ModelMarker;
      marker->draped = draped, marker->unlit = unlit;
      PlinCreateInstance(CLSID_Polygon, nullptr, 0x17, IGeometry::kIID, marker->model.put_void());
      ASSERT_EQ(display->RecordSymbolLayer(static_cast<IMarkerSymbol*>(marker), 0, 0.0, none), S_OK);
      ASSERT_EQ(display->flagsWhileDrawing.size(), 1u);
      EXPECT_EQ(display->flagsWhileDrawing[0], draped ? 0x01 : 0x41) << draped;
      EXPECT_EQ(display->drawFlags, draped ? 0x41 : 0x01) << "restored";
      // Lighting is noted twice, as a node and as a flag on the tree, and the two must agree.
      EXPECT_EQ(NodesOf(*display->recordingTree, kGCacheUnlit).size(), unlit ? 1u : 0u);
      EXPECT_EQ((display->recordingTree->flags & kGCacheUnlitFlag) != 0, unlit);

      // Another recording option records the marker as a marker.
      display->recordingTree->Clear(false);
      // The tree was emptied first, so the nodes counted below come from this call. The option -1
      // leaves the count of drawings at 1, so the model is not drawn again, and a line width node
      // is recorded instead.
      ASSERT_EQ(display->RecordSymbolLayer(static_cast<IMarkerSymbol*>(marker), -1, 0.0, none), S_OK);
      EXPECT_EQ(display->flagsWhileDrawing.size(), 1u);
      EXPECT_EQ(NodesOf(*display->recordingTree, kGCacheLineWidth).size(), 1u);
      delete display->recordingTree;
      display->recordingTree = nullptr;
      display->GetNonDelegatingUnknown()->Release();
      marker->Release();
    }
  }
}

}  // namespace
