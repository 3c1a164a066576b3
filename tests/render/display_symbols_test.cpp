// The display's current symbol: indices in the symbol table, the drawable
// counterparts (markers rasterised into picture markers, marker layers
// turned into 3D markers), the colours handed to a draw scope, and a
// symbol's tree drawn at once with a texture table.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/MarkerSymbols.h"
#include "platform/objectmodel/SymbolKinds.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/windows/Bitmaps.h"
#include "render/VectorContainers.h"
#include "tests/render/DrapeFrameSupport.h"

using drape_test::DrapeFrame;
using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

template <class T>
Ref<T> Make(const CLSID& clsid) {
  Ref<T> out;
  EXPECT_EQ(PlinCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, T::kIID, out.put_void()), S_OK);
  return out;
}

Ref<IColor> Rgb(LONG rgb, BYTE transparency = 255) {
  Ref<IColor> color;
  EXPECT_EQ(nimbrel::om::CreateRgbColor(rgb, color.put()), S_OK);
  color->put_Transparency(transparency);
  return color;
}

Ref<IUnknown> Fill(LONG rgb) {
  auto fill = Make<IFillSymbol>(CLSID_SimpleFillSymbol);
  fill->put_Color(Rgb(rgb).get());
  return QueryAs<IUnknown>(fill.get());
}

// A simple marker layer of any style (the object model's own refuses the
// styles it does not draw).
class StyledLayer final : public IMarkerSymbol, public ISimpleMarkerStyle {
 public:
  StyledLayer(LONG style, double size, LONG rgb) : style_(style), size_(size), rgb_(rgb) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IMarkerSymbol::kIID) *out = static_cast<IMarkerSymbol*>(this);
    else if (iid == ISimpleMarkerStyle::kIID) *out = static_cast<ISimpleMarkerStyle*>(this);
    else return *out = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT get_Size(double* v) override { return *v = size_, S_OK; }
  HRESULT put_Size(double v) override { return size_ = v, S_OK; }
  HRESULT get_Color(IColor** c) override { return nimbrel::om::CreateRgbColor(rgb_, c); }
  HRESULT put_Color(IColor*) override { return S_OK; }
  HRESULT get_Angle(double* v) override { return *v = 0, S_OK; }
  HRESULT put_Angle(double) override { return S_OK; }
  HRESULT get_Style(LONG* v) override { return *v = style_, S_OK; }
  HRESULT put_Style(LONG v) override { return style_ = v, S_OK; }

 private:
  ULONG refs_ = 1;
  LONG style_;
  double size_;
  LONG rgb_;
};

// A layered symbol that is not a marker itself (as a layered line or fill
// symbol with marker layers is).
class Layers final : public ILayeredSymbol {
 public:
  explicit Layers(std::vector<Ref<IUnknown>> layers) : layers_(std::move(layers)) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != ILayeredSymbol::kIID) return *out = nullptr, E_NOINTERFACE;
    *out = static_cast<ILayeredSymbol*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT get_LayerCount(LONG* n) override { return *n = LONG(layers_.size()), S_OK; }
  HRESULT get_Layer(LONG i, IUnknown** layer) override {
    *layer = nullptr;
    if (i < 0 || size_t(i) >= layers_.size()) return E_INVALIDARG;
    layers_[size_t(i)].CopyTo(layer);
    return S_OK;
  }
  HRESULT AddLayer(IUnknown*) override { return E_NOTIMPL; }

 private:
  ULONG refs_ = 1;
  std::vector<Ref<IUnknown>> layers_;
};

Ref<IUnknown> Layered(std::vector<Ref<IUnknown>> layers) { return Ref<IUnknown>(new Layers(std::move(layers)), false); }

Ref<IUnknown> Styled(LONG style, double size, LONG rgb) {
  return Ref<IUnknown>(static_cast<IMarkerSymbol*>(new StyledLayer(style, size, rgb)), false);
}

Ref<IUnknown> Character(LONG code, const char16_t* face, double size, LONG rgb) {
  auto marker = Make<IMarkerSymbol>(CLSID_CharacterMarkerSymbol);
  marker->put_Size(size);
  marker->put_Color(Rgb(rgb).get());
  auto glyph = QueryAs<ICharacterMarkerSymbol>(marker.get());
  BSTR name = SysAllocString(face);
  glyph->put_Font(name);
  SysFreeString(name);
  glyph->put_CharacterIndex(code);
  return QueryAs<IUnknown>(marker.get());
}

bool SameObject(IUnknown* a, IUnknown* b) { return QueryAs<IUnknown>(a).get() == QueryAs<IUnknown>(b).get(); }

struct SymbolTable : render_test::FrameFixture {
  SimpleSkyvane* S2() { return sky; }
  IUnknown* Drawable(int index) {
    std::lock_guard<std::mutex> lock(sky->drawableSymbolsLock);
    return size_t(index) < sky->drawableSymbols.size() ? sky->drawableSymbols[size_t(index)] : nullptr;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(sky->drawableSymbolsLock);
    return sky->drawableSymbols.size();
  }
  // The index without the flag bit, and the flag.
  int Index() const { return uint16_t(sky->currentSymbolIndex) & 0x7FFF; }
  bool Flagged() const { return (uint16_t(sky->currentSymbolIndex) & 0x8000) != 0; }
};

TEST_F(SymbolTable, SetSymbolKeepsTheIndexOfASymbolSetAgain) {
  const Ref<IUnknown> a = Fill(0x0000FF), b = Fill(0x00FF00);
  EXPECT_EQ(sky->SetSymbol(nullptr), E_INVALIDARG);
  ASSERT_EQ(sky->SetSymbol(a.get()), S_OK);
  EXPECT_EQ(Index(), 0);
  // A fill symbol needs no conversion: it is its own drawable, drawn by its
  // picture (flag set).
  EXPECT_TRUE(Flagged());
  EXPECT_TRUE(SameObject(Drawable(0), a.get()));
  ASSERT_EQ(sky->SetSymbol(a.get()), S_OK);
  EXPECT_EQ(Index(), 0);
  EXPECT_EQ(Count(), 1u);
  ASSERT_EQ(sky->SetSymbol(b.get()), S_OK);
  EXPECT_EQ(Index(), 1);
  ASSERT_EQ(sky->SetSymbol(a.get()), S_OK);
  EXPECT_EQ(Index(), 0);
  EXPECT_EQ(Count(), 2u);
  // The current colour is the symbol's (lowest bits set for the depth tags).
  EXPECT_DOUBLE_EQ(sky->currentGLColor[0], 1.0);
  EXPECT_DOUBLE_EQ(sky->currentGLColor[1], 1 / 255.0);

  // A 3D marker stays itself and is flagged as drawn by itself.
  auto marker3D = Make<IMarkerSymbol>(CLSID_Marker3DSymbol);
  IUnknown* out = reinterpret_cast<IUnknown*>(1);
  EXPECT_FALSE(sky->RenderSymbolToTexture(marker3D.get(), &out));
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(sky->SetSymbol(marker3D.get()), S_OK);
  EXPECT_EQ(Index(), 2);
  EXPECT_FALSE(Flagged());
  EXPECT_TRUE(SameObject(Drawable(2), marker3D.get()));
  EXPECT_FALSE(sky->RenderSymbolToTexture(a.get(), nullptr));
  EXPECT_FALSE(sky->RenderSymbolToTexture(nullptr, &out));
}

TEST_F(SymbolTable, LayeredSymbolsGetAThreeDimensionalMarkerOfTheirFirstLayer) {
  struct Case {
    LONG style;
    double size;
    LONG shape;
    double madeSize;
  };
  const Case cases[] = {{0, 5, 5, 8},  {1, 12, 1, 12}, {2, 8, 6, 8},  {3, 5, 6, 8},
                        {4, 20, 4, 20}, {5, 5, 6, 8},  {6, 9.5, 6, 9.5}, {7, 1, 6, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    const Ref<IUnknown> symbol = Layered({Styled(c.style, c.size, 0x336699), Fill(0xFF0000)});
    IUnknown* made = nullptr;
    ASSERT_TRUE(sky->RenderSymbolToTexture(symbol.get(), &made));
    const Ref<IUnknown> held(made, false);
    ASSERT_TRUE(QueryAs<ISymbol>(made));
    auto shape = QueryAs<ISimpleMarker3DStyle>(made);
    ASSERT_TRUE(shape);
    LONG style = -1;
    shape->get_Style(&style);
    EXPECT_EQ(style, c.shape);
    auto marker = QueryAs<IMarkerSymbol>(made);
    double size = 0;
    marker->get_Size(&size);
    EXPECT_DOUBLE_EQ(size, c.madeSize);
    Ref<IColor> color;
    marker->get_Color(color.put());
    EXPECT_EQ(nimbrel::om::ColorRgb(color.get(), 0), 0x336699);
    EXPECT_TRUE(QueryAs<IMarker3DPlacement>(made));
  }

  struct Glyph {
    LONG code, madeCode;
  };
  for (const Glyph& g : {Glyph{92, 93}, Glyph{65, 65}, Glyph{93, 93}}) {
    SCOPED_TRACE(g.code);
    const Ref<IUnknown> symbol = Layered({Character(g.code, u"DejaVu Serif", 5, 0x00AA00)});
    IUnknown* made = nullptr;
    ASSERT_TRUE(sky->RenderSymbolToTexture(symbol.get(), &made));
    const Ref<IUnknown> held(made, false);
    auto glyph = QueryAs<ICharacterMarker3D>(made);
    ASSERT_TRUE(glyph);
    LONG code = 0, thickness = -1;
    glyph->get_CharacterIndex(&code);
    glyph->get_Thickness(&thickness);
    EXPECT_EQ(code, g.madeCode);
    EXPECT_EQ(thickness, 0);
    BSTR face = nullptr;
    glyph->get_Font(&face);
    EXPECT_EQ(std::u16string(face, SysStringLen(face)), u"DejaVu Serif");
    SysFreeString(face);
    VARIANT_BOOL facing = 0;
    QueryAs<IMarker3DOption>(made)->get_FacesViewer(&facing);
    EXPECT_EQ(facing, VARIANT_TRUE);
    double size = 0;
    QueryAs<IMarkerSymbol>(made)->get_Size(&size);
    EXPECT_DOUBLE_EQ(size, 8.0);
  }

  // A first layer that is no marker, and no layers at all: the symbol
  // itself. A layer that is a 3D marker already: no conversion.
  for (const Ref<IUnknown>& symbol : {Layered({Fill(0x123456)}), Layered({})}) {
    IUnknown* made = nullptr;
    ASSERT_TRUE(sky->RenderSymbolToTexture(symbol.get(), &made));
    EXPECT_TRUE(SameObject(made, symbol.get()));
    made->Release();
  }
  const Ref<IUnknown> with3D = Layered({Styled(0, 5, 0), Make<IUnknown>(CLSID_Marker3DSymbol)});
  IUnknown* made = nullptr;
  EXPECT_FALSE(sky->RenderSymbolToTexture(with3D.get(), &made));
  EXPECT_EQ(made, nullptr);
}

TEST_F(SymbolTable, MarkerSymbolRasterisedIntoAPictureMarkerLeavesNoFile) {
  auto marker = Make<IMarkerSymbol>(CLSID_SimpleMarkerSymbol);
  marker->put_Size(10);
  marker->put_Color(Rgb(0x0000FF).get());
  sky->helperAvailable = 0;
  ASSERT_EQ(sky->SetSymbol(marker.get()), S_OK);
  IUnknown* drawable = Drawable(Index());
  ASSERT_NE(drawable, nullptr);
  // The picture: 25 points at 600 dpi; the picture marker and the symbol
  // keep the symbol's size.
  auto picture = QueryAs<IPictureMarkerSymbol>(drawable);
  ASSERT_TRUE(picture);
  HBITMAP bitmap = nullptr;
  picture->get_Bitmap(&bitmap);
  DIBSECTION bm{};
  ASSERT_GT(GetObjectW(bitmap, sizeof bm, &bm), 0);
  EXPECT_EQ(bm.dsBm.bmWidth, 209);
  double size = 0;
  QueryAs<IMarkerSymbol>(drawable)->get_Size(&size);
  EXPECT_DOUBLE_EQ(size, 10);
  marker->get_Size(&size);
  EXPECT_DOUBLE_EQ(size, 10);
  EXPECT_TRUE(Flagged());

  // The file was made in a folder of this process that only its user can
  // open, and nothing of it is left there.
  const std::filesystem::path file = sky->lastSymbolFile;
  ASSERT_FALSE(file.empty());
  EXPECT_FALSE(std::filesystem::exists(file));
  struct stat info {};
  ASSERT_EQ(stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
    ADD_FAILURE() << "left behind: " << entry.path();

  // A marker that cannot be rasterised stands for itself, and its
  // file is gone too.
  auto empty = Make<IMarkerSymbol>(CLSID_PictureMarkerSymbol);  // no picture to draw
  empty->put_Size(7);
  IUnknown* out = nullptr;
  EXPECT_FALSE(sky->RenderSymbolToTexture(empty.get(), &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(std::filesystem::exists(sky->lastSymbolFile));
  empty->get_Size(&size);
  EXPECT_DOUBLE_EQ(size, 7);
  ASSERT_EQ(sky->SetSymbol(empty.get()), S_OK);
  EXPECT_TRUE(SameObject(Drawable(Index()), empty.get()));
}

TEST_F(SymbolTable, SetSymbolInADrawScopeHandsTheColourToTheContainers) {
  auto line = Make<ILineSymbol>(CLSID_SimpleLineSymbol);
  line->put_Color(Rgb(0x1E140A, 51).get());
  line->put_Width(4);
  sky->EnterDrawScope();
  EXPECT_EQ(sky->SetSymbol(line.get()), S_FALSE);
  const double want[4] = {10 / 255.0, 20 / 255.0, 30 / 255.0, 51 / 255.0};
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(sky->symbolColorFactors[i], want[i]) << i;
  EXPECT_FLOAT_EQ(sky->symbolColorFactorF, 4.0f);
  if (VectorContainerList* context = sky->DrawScopeContext()) {
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(context->color[i], want[i]) << i;
    EXPECT_FLOAT_EQ(context->width, 4.0f);
  }
  // Nothing enters the symbol table while collecting.
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(sky->SetSymbol(nullptr), E_INVALIDARG);
  sky->LeaveDrawScope();
}

// With a texture table loaded the symbol's tree is built and drawn at once:
// what is drawn next takes the symbol's colour.
using SymbolFrame = drape_test::DrawingFrame;

TEST_F(SymbolFrame, SymbolTreeDrawnAtOnceColoursTheNextDraw) {
  IGeometry* square = nullptr;
  ASSERT_EQ(nimbrel::om::CreateGeometry(
                4, {{{-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}, {-10, -10, 0}}}, true, nullptr, &square),
            S_OK);
  const Ref<IUnknown> blue = Fill(0xFF0000);
  HRESULT hr = E_FAIL;
  uint8_t mode = 0;
  const render_test::Pixels p = Frame(
      [&] {
        glDisable(GL_DEPTH_TEST);
        hr = sky->SetSymbol(blue.get());
        mode = sky->drawMode;
        sky->DrawPolygon(square);
        glEnable(GL_DEPTH_TEST);
      },
      "symbol-fill-square");
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(mode, 2);
  ASSERT_NE(sky->drawTree, nullptr);
  int x = 0, y = 0;
  ASSERT_TRUE(PixelOf(0, 0, &x, &y));
  const uint8_t* centre = p.At(x, y);
  EXPECT_LT(centre[0], 60);
  EXPECT_GT(centre[2], 200);
  // Draped (drawFlags 0x80) no tree is drawn: the GL colour is set from the
  // symbol, or with bit 0x2 from the selection colour (grey without one).
  struct Case {
    LONG flags;
    LONG selection;  // -1: none
    uint8_t r, g, b;
  };
  const Case cases[] = {{0x80, 0x00FFFF, 0, 0, 255}, {0x82, 0xFFFF00, 0, 255, 255}, {0x82, -1, 200, 200, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    SCOPED_TRACE(c.selection);
    sky->drawFlags = c.flags;
    if (c.selection >= 0) sky->selectionColor = Rgb(c.selection).get();
    else sky->selectionColor = nullptr;
    const render_test::Pixels q = Frame([&] {
      sky->SetSymbol(blue.get());
      sky->DrawPolygon(square);
    });
    const uint8_t* at = q.At(x, y);
    EXPECT_NEAR(at[0], c.r, 2);
    EXPECT_NEAR(at[1], c.g, 2);
    EXPECT_NEAR(at[2], c.b, 2);
  }
  square->Release();
}

}  // namespace
