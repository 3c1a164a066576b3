// Feature layers drawing themselves on a display, checked against OGR; the
// renderers and symbols they draw with.
#include <ogrsf_frmts.h>

#include <filesystem>
#include <set>

#include "RecordingDisplay.h"
#include "om_test_support.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Legend.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/plinthos/ObjectStream.h"

using nimbrel::om::Ref;

namespace {

// Draws a shapefile layer of polygons onto a display that records each draw, then compares the
// recorded ids, symbols and return codes with what OGR reads from the same file. The fixture opens
// the file twice, once as a layer and once as a GDAL dataset, so the two readings are independent.
// Tests set the display's state, call Draw and inspect the recorded list, which must be cleared
// between draws because it accumulates. A separate test at the end needs no file: it saves symbols
// and a renderer to a memory stream and reads them back.
constexpr const char* kLakes = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";

// The smallest transformation a layer can ask for its visible bounds: it stores one envelope and
// hands it back, with no device frame or scale behind it.
class Transformation final : public IDisplayTransformation {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // Both ids answer with the same interface pointer; the cast matters because the result travels
    // as a void pointer. Any other interface is refused with null.
    return riid == IID_IUnknown || riid == IDisplayTransformation::kIID ? static_cast<IDisplayTransformation*>(this) : nullptr;
  }
  // The comma expression copies the envelope out and then yields S_OK; a null out pointer is
  // answered with E_POINTER before bounds is touched.
  HRESULT get_VisibleBounds(IEnvelope** e) override { return e ? (bounds.CopyTo(e), S_OK) : E_POINTER; }
  HRESULT put_VisibleBounds(IEnvelope* e) override { return bounds = Ref<IEnvelope>(e), S_OK; }
  Ref<IEnvelope> bounds;
};

// Corners go in as xMin, yMin, xMax, yMax. A failed creation is recorded as a test failure, but
// the function still returns.
Ref<IEnvelope> Box(double x0, double y0, double x1, double y1) {
  Ref<IEnvelope> e;
  EXPECT_EQ(nimbrel::om::CreateEnvelope(x0, y0, x1, y1, nullptr, e.put()), S_OK);
  return e;
}

class FeatureDrawingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp early and the test body does not run, but TearDown still does. That is
    // why m_ds and m_display start as null and are tested before release.
    if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
    omtest::Register();
    GDALAllRegister();
    ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kLakes, m_layer.put()), S_OK);
    m_fl = m_layer.As<IFeatureLayer>();
    ASSERT_TRUE(m_fl);
    m_ds = GDALDataset::Open(kLakes, GDAL_OF_VECTOR);
    ASSERT_TRUE(m_ds);
    // The fixture holds this raw pointer's reference itself and gives it up in TearDown, so tests
    // may pass the display to Draw without managing its lifetime.
    m_display = new omtest::RecordingDisplay();
  }
  void TearDown() override {
    if (m_ds) GDALClose(m_ds);
    if (m_display) m_display->Release();
  }
  // OGR's object ids of the features passing an attribute filter and a rectangle.
  std::vector<LONG> OgrIds(const char* where, const OGREnvelope* box) {
    // The layer belongs to m_ds and is the same object on each call, so any filter set on it here
    // would still apply to the next user.
    OGRLayer* l = m_ds->GetLayer(0);
    l->SetAttributeFilter(where);
    if (box) l->SetSpatialFilterRect(box->MinX, box->MinY, box->MaxX, box->MaxY);
    else l->SetSpatialFilter(nullptr);
    // Reading restarts from the first feature under the new filters; the ids then come in OGR's
    // reading order, which callers compare with the drawing order.
    l->ResetReading();
    std::vector<LONG> ids;
    for (auto& f : *l) ids.push_back(static_cast<LONG>(f->GetFID()));
    // Both filters are removed so that later reads and counts through m_ds see the whole layer
    // again.
    l->SetAttributeFilter(nullptr);
    l->SetSpatialFilter(nullptr);
    return ids;
  }
  // The ids are the draw parameters the display recorded, in drawing order. They carry feature ids
  // only when the display answers its drawing interface.
  std::vector<LONG> DrawnIds() const {
    std::vector<LONG> ids;
    for (const auto& d : m_display->drawn) ids.push_back(d.parameter);
    return ids;
  }
  Ref<ILayer> m_layer;
  Ref<IFeatureLayer> m_fl;
  GDALDataset* m_ds = nullptr;
  omtest::RecordingDisplay* m_display = nullptr;
};

TEST_F(FeatureDrawingTest, WholeLayerDrawsEveryFeatureWithItsIdAndTheRendererSymbol) {
  ASSERT_EQ(m_layer->Draw(1, static_cast<IScreenDisplay*>(m_display), nullptr), S_OK);
  // Comparing vectors checks the order as well as the ids, and a feature drawn twice or left out
  // makes them differ.
  EXPECT_EQ(DrawnIds(), OgrIds(nullptr, nullptr));
  Ref<IUnknown> renderer, symbol;
  ASSERT_EQ(m_layer.As<IFeatureLayerDrawing>()->get_Renderer(renderer.put()), S_OK);
  ASSERT_EQ(renderer.As<ISimpleRenderer>()->get_Symbol(symbol.put()), S_OK);
  EXPECT_TRUE(symbol.As<IFillSymbol>());  // polygons get a fill symbol
  for (const auto& d : m_display->drawn) {
    EXPECT_EQ(d.type, 4);
    // This compares pointers: the display must receive the renderer's own symbol object, not an
    // equal copy.
    EXPECT_EQ(d.symbol, symbol.get());
  }
  // One symbol call is expected for each recorded draw, even though the symbol stays the same
  // throughout.
  EXPECT_EQ(m_display->symbolCalls, static_cast<int>(m_display->drawn.size()));
}

TEST_F(FeatureDrawingTest, ExtentAndDefinitionQueryLimitTheFeaturesAsOgrDoes) {
  const OGREnvelope victoria = [] {
    OGREnvelope e;
    e.MinX = 31, e.MinY = -3.5, e.MaxX = 35, e.MaxY = 0.5;
    return e;
  }();
  // The first three flags choose where the layer can find an extent and whether the display
  // answers its drawing interface. The definition goes to the layer, while ogrWhere and boxed tell
  // OGR the same limits in its own terms.
  struct Case {
    const char* name;
    bool drawExtent, transform, drawInterface;
    const char16_t* definition;
    const char* ogrWhere;
    bool boxed;
  } cases[] = {
      {"display's drawing extent", true, false, true, nullptr, nullptr, true},
      {"transformation's visible bounds", false, true, true, nullptr, nullptr, true},
      {"no drawing interface: the transformation", true, true, false, nullptr, nullptr, true},
      {"definition query", false, false, true, u"area > 1000", "area > 1000", false},
      {"both", true, false, true, u"area > 1000", "area > 1000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one display, so every setting is written again in each round; otherwise the
    // draws, extent or transformation of the previous case would leak into this one.
    m_display->drawn.clear();
    m_display->answersDraw = c.drawInterface;
    m_display->extent = c.drawExtent ? Box(31, -3.5, 35, 0.5) : Ref<IEnvelope>();
    Ref<Transformation> t(new Transformation(), false);
    if (c.transform) t->bounds = Box(31, -3.5, 35, 0.5);
    m_display->transform = c.transform ? Ref<IUnknown>(static_cast<IDisplayTransformation*>(t.get())) : Ref<IUnknown>();
    // An empty string stands for no definition query, so the cases without one also overwrite
    // whatever was set before.
    ASSERT_EQ(m_fl->put_DefinitionQuery(omtest::Bstr(c.definition ? c.definition : u"")), S_OK);
    ASSERT_EQ(m_layer->Draw(1, static_cast<IScreenDisplay*>(m_display), nullptr), S_OK);
    const std::vector<LONG> expected = OgrIds(c.ogrWhere, c.boxed ? &victoria : nullptr);
    // Two empty lists would compare equal, so each case must first be shown to select something.
    EXPECT_FALSE(expected.empty());
    if (c.drawInterface) EXPECT_EQ(DrawnIds(), expected);
    else EXPECT_EQ(m_display->drawn.size(), expected.size());  // no draw parameter without the interface
  }
}

TEST_F(FeatureDrawingTest, PhasesSwitchAndSelection) {
  Ref<ISelectionSet> set;
  ASSERT_EQ(m_layer.As<ILayerSelection>()->get_SelectionSet(set.put()), S_OK);
  // The ids are deliberately unsorted. The result is compared as a set, so this test leaves the
  // drawing order of a selection open.
  const LONGLONG ids[] = {7, 3, 100};
  set->AddList(3, ids);
  ASSERT_EQ(m_layer->Draw(4, static_cast<IScreenDisplay*>(m_display), nullptr), S_OK);
  std::vector<LONG> drawn = DrawnIds();
  EXPECT_EQ(std::set<LONG>(drawn.begin(), drawn.end()), (std::set<LONG>{3, 7, 100}));

  // Phase 2 draws nothing even when drawing is on, and switching drawing off silences phases 1 and
  // 4, the latter with the three ids still selected. Each of these draws still returns S_OK.
  struct Case { LONG phase; bool on; size_t count; } cases[] = {{2, true, 0}, {1, false, 0}, {4, false, 0}};
  for (const Case& c : cases) {
    m_display->drawn.clear();
    m_layer.As<ILayerDrawingSwitch>()->put_DrawingOn(c.on ? VARIANT_TRUE : VARIANT_FALSE);
    EXPECT_EQ(m_layer->Draw(c.phase, static_cast<IScreenDisplay*>(m_display), nullptr), S_OK);
    EXPECT_EQ(m_display->drawn.size(), c.count) << c.phase;
  }
}

TEST_F(FeatureDrawingTest, CancelFailuresAndBadArguments) {
  Ref<ICancelTracker> tracker;
  ASSERT_EQ(PlinCreateInstance(CLSID_CancelTracker, nullptr, CLSCTX_ALL, ICancelTracker::kIID, tracker.put_void()), S_OK);
  // With a limit of 6 the drawing stops after five features, so the sixth check already reports
  // the stop. A cancelled draw returns S_FALSE, which is still a success code.
  tracker->put_StopAfter(6);
  EXPECT_EQ(m_layer->Draw(1, static_cast<IScreenDisplay*>(m_display), tracker.get()), S_FALSE);
  EXPECT_EQ(m_display->drawn.size(), 5u);

  m_display->drawn.clear();
  // The features are recorded with type 4, as the first test shows, so the very first draw fails.
  // The layer must pass that failure on and leave nothing recorded.
  m_display->failOnType = 4;
  EXPECT_EQ(m_layer->Draw(1, static_cast<IScreenDisplay*>(m_display), nullptr), E_FAIL);
  EXPECT_TRUE(m_display->drawn.empty());
  EXPECT_EQ(m_layer->Draw(1, nullptr, nullptr), E_INVALIDARG);
  // The tracker is a valid object but not a renderer, which makes it a handy wrong argument.
  EXPECT_EQ(m_layer.As<IFeatureLayerDrawing>()->putref_Renderer(tracker.get()), E_INVALIDARG);
}

TEST_F(FeatureDrawingTest, UniqueValuesGiveEachFeatureItsSymbolAndWrapperCounts) {
  Ref<IUniqueValueRenderer> unique;
  ASSERT_EQ(PlinCreateInstance(CLSID_UniqueValueRenderer, nullptr, CLSCTX_ALL, IUniqueValueRenderer::kIID,
                               unique.put_void()), S_OK);
  // These references stay alive to the end of the test, so the raw pointers in the expected list
  // remain valid for comparison.
  Ref<IUnknown> first, second;
  PlinCreateInstance(CLSID_SimpleFillSymbol, nullptr, CLSCTX_ALL, IID_IUnknown, first.put_void());
  PlinCreateInstance(CLSID_SimpleFillSymbol, nullptr, CLSCTX_ALL, IID_IUnknown, second.put_void());
  // Values are matched as text against the field. No default symbol is set, so features with any
  // other id are expected to stay undrawn.
  unique->put_Field(omtest::Bstr(u"id"));
  unique->AddValue(omtest::Bstr(u"1"), first.get());
  unique->AddValue(omtest::Bstr(u"2"), second.get());
  Ref<IRendererWrapper> wrapper;
  ASSERT_EQ(PlinCreateInstance(CLSID_RendererWrapper, nullptr, CLSCTX_ALL, IRendererWrapper::kIID, wrapper.put_void()), S_OK);
  // The layer sees only the wrapper, which must pass the unique value symbols through and count
  // the features on the way.
  ASSERT_EQ(wrapper->putref_Renderer(unique.get()), S_OK);
  ASSERT_EQ(m_layer.As<IFeatureLayerDrawing>()->putref_Renderer(wrapper.get()), S_OK);
  ASSERT_EQ(m_layer->Draw(1, static_cast<IScreenDisplay*>(m_display), nullptr), S_OK);

  OGRLayer* l = m_ds->GetLayer(0);
  std::vector<std::pair<LONG, IUnknown*>> expected;
  l->ResetReading();
  for (auto& f : *l) {
    const std::string id = f->GetFieldAsString("id");
    if (id == "1") expected.push_back({static_cast<LONG>(f->GetFID()), first.get()});
    if (id == "2") expected.push_back({static_cast<LONG>(f->GetFID()), second.get()});
  }
  // The sizes must agree before the loop indexes both lists with the same i.
  ASSERT_EQ(m_display->drawn.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(m_display->drawn[i].parameter, expected[i].first);
    EXPECT_EQ(m_display->drawn[i].symbol, expected[i].second);
  }
  LONG drawn = 0, undrawn = 0;
  ASSERT_EQ(wrapper->GetCounts(&drawn, &undrawn), S_OK);
  EXPECT_EQ(drawn, static_cast<LONG>(expected.size()));
  // Every feature is counted exactly once, either as drawn or as undrawn. The OGR count is of the
  // whole layer, since no filter is set on it.
  EXPECT_EQ(drawn + undrawn, static_cast<LONG>(l->GetFeatureCount()));
  ASSERT_EQ(wrapper->putref_Renderer(nullptr), S_OK);  // detaches
  Ref<IUnknown> wrapped;
  wrapper->get_Renderer(wrapped.put());
  EXPECT_FALSE(wrapped);
}

}  // namespace

// Symbols and renderers come back from their streams with their values.
TEST(SymbolPersistence, ValuesSurviveSaveAndLoad) {
  omtest::Register();
  Ref<IColor> red;
  ASSERT_EQ(nimbrel::om::CreateRgbColor(0x0000FF, red.put()), S_OK);
  red->put_Transparency(128);
  Ref<IMarkerSymbol> marker;
  PlinCreateInstance(CLSID_SimpleMarkerSymbol, nullptr, CLSCTX_ALL, IMarkerSymbol::kIID, marker.put_void());
  marker->put_Size(12.5);
  marker->put_Angle(30);
  marker->put_Color(red.get());
  Ref<ILineSymbol> line;
  PlinCreateInstance(CLSID_SimpleLineSymbol, nullptr, CLSCTX_ALL, ILineSymbol::kIID, line.put_void());
  line->put_Width(3);
  Ref<IFillSymbol> fill;
  PlinCreateInstance(CLSID_SimpleFillSymbol, nullptr, CLSCTX_ALL, IFillSymbol::kIID, fill.put_void());
  fill->put_Outline(line.get());
  Ref<ILayeredSymbol> layered;
  PlinCreateInstance(CLSID_MultiLayerMarkerSymbol, nullptr, CLSCTX_ALL, ILayeredSymbol::kIID, layered.put_void());
  // The layered symbol has no size of its own set here; the 12.5 read back later has to come from
  // this marker.
  layered->AddLayer(marker.get());
  Ref<IMarker3DPlacement> marker3D;
  PlinCreateInstance(CLSID_Marker3DSymbol, nullptr, CLSCTX_ALL, IMarker3DPlacement::kIID, marker3D.put_void());
  marker3D->SetRotationAngles(1, 2, 3);
  Ref<IUniqueValueRenderer> unique;
  PlinCreateInstance(CLSID_UniqueValueRenderer, nullptr, CLSCTX_ALL, IUniqueValueRenderer::kIID, unique.put_void());
  unique->put_Field(omtest::Bstr(u"level"));
  unique->AddValue(omtest::Bstr(u"2"), fill.get());
  unique->putref_DefaultSymbol(marker.get());

  // Saves the object to a fresh memory stream and loads a new one from it. The lambda returns void
  // because the ASSERT macros need that, and a failed assertion leaves only the lambda, not the
  // calling test.
  auto roundTrip = [](IUnknown* object, REFIID iid, void** out) {
    Ref<IStream> stream;
    ASSERT_EQ(CreateMemoryStream(stream.put()), S_OK);
    ASSERT_EQ(SaveObject(stream.get(), object), S_OK);
    LARGE_INTEGER zero{};
    // Saving leaves the stream position behind the written data, so it must go back to the start
    // before loading.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ASSERT_EQ(LoadObject(stream.get(), iid, out), S_OK);
  };
  Ref<IMarkerSymbol> marker2;
  roundTrip(marker.get(), IMarkerSymbol::kIID, marker2.put_void());
  double size = 0, angle = 0;
  marker2->get_Size(&size);
  marker2->get_Angle(&angle);
  Ref<IColor> colour;
  marker2->get_Color(colour.put());
  LONG rgb = 0;
  BYTE alpha = 0;
  colour->get_RGB(&rgb);
  colour->get_Transparency(&alpha);
  EXPECT_EQ(size, 12.5);
  EXPECT_EQ(angle, 30);
  EXPECT_EQ(rgb, 0x0000FF);
  EXPECT_EQ(alpha, 128);

  Ref<IFillSymbol> fill2;
  roundTrip(fill.get(), IFillSymbol::kIID, fill2.put_void());
  Ref<ILineSymbol> outline;
  fill2->get_Outline(outline.put());
  ASSERT_TRUE(outline);
  double width = 0;
  outline->get_Width(&width);
  EXPECT_EQ(width, 3);

  Ref<ILayeredSymbol> layered2;
  roundTrip(layered.get(), ILayeredSymbol::kIID, layered2.put_void());
  LONG count = 0;
  layered2->get_LayerCount(&count);
  EXPECT_EQ(count, 1);
  layered2.As<IMarkerSymbol>()->get_Size(&size);
  EXPECT_EQ(size, 12.5);

  Ref<IMarker3DPlacement> marker3D2;
  roundTrip(marker3D.get(), IMarker3DPlacement::kIID, marker3D2.put_void());
  double x = 0, y = 0, z = 0;
  marker3D2->QueryRotationAngles(&x, &y, &z);
  // The weights give each angle its own decimal digit: 1 + 10 * 2 + 100 * 3 = 321. Swapped axes
  // would give another number, such as 312 for y and x exchanged.
  EXPECT_EQ(x + 10 * y + 100 * z, 321);

  Ref<IUniqueValueRenderer> unique2;
  roundTrip(unique.get(), IUniqueValueRenderer::kIID, unique2.put_void());
  unique2->get_ValueCount(&count);
  EXPECT_EQ(count, 1);
  Ref<IUnknown> symbol;
  unique2->get_Symbol(omtest::Bstr(u"2"), symbol.put());
  // The value was given a fill symbol and the default is a marker, so the interface shows that the
  // right one came back.
  EXPECT_TRUE(symbol.As<IFillSymbol>());
  Ref<ILegendInfo> legend = unique2.As<ILegendInfo>();
  ASSERT_TRUE(legend);
  Ref<ILegendGroup> group;
  ASSERT_EQ(legend->get_LegendGroup(0, group.put()), S_OK);
  group->get_ClassCount(&count);
  EXPECT_EQ(count, 2);  // the value's symbol and the default
}
