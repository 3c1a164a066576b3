// The rasterized vectors source: its construction from the layer's kind and
// extent, the level rules of its tiles, the retry after failed drawings, and
// real coastlines drawn into tiles against GDAL's rasterizer and at known
// places of the polar faces.
#include <gtest/gtest.h>

#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "datasources/DataSourceHost.h"
#include "datasources/rasterized/ZyrRasterizedVectorsSource.h"
#include "datasources/TileExtent.h"
#include "framework/SettingsKey.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/DrawingDisplay.h"
#include "platform/objectmodel/DrawingSwitches.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/GraphicsLayer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/orbicon/CubeFaces.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/Registry.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

// GSHHS shoreline polygons from a system package. The tests that read it first check that it
// exists and skip themselves when it does not, so a new test using it needs the same guard.
constexpr const char* kLand = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
// GetClassID reports this id and SetUpTestSuite registers a creator for it, so a stub saved to a
// stream can be created again and loaded as a copy.
constexpr CLSID CLSID_StubLayer = MakeGuid("3E7D5AF0-4B2C-4F61-9A83-6C1E2D4F7B01");

// ---- A layer of chosen kinds, its behaviour shared with its copies.

struct StubBehaviour {
  // QueryInterface hands out the IFeatureLayer pointer for these ids, whatever interface they
  // name. They therefore serve only for kinds that are recognised by the answer itself; calling
  // methods of the named interface through that pointer would land in the wrong vtable.
  std::vector<IID> answers;          // answered by presence
  bool feature = false;              // answers IFeatureLayer over featureClass
  Ref<IFeatureClass> featureClass;
  bool saveFails = false, loadFails = false;
  int failDraws = 0;                 // the next n drawings fail
  int draws = 0;
  // The source reports its own extents in another order: xmin, xmax, ymin, ymax. Take care when
  // comparing the two.
  double extent[4] = {-10, -10, 10, 10};  // xmin, ymin, xmax, ymax
  Ref<ISpatialReference> sr;
  // Zero also hides ILayerSelection from QueryInterface, so the default stub looks like a layer
  // that cannot have a selection.
  LONGLONG selectionCount = 0;       // the 64-bit count of its selection set
  // Starts at -1 so that a recorded 0 proves a drawing took place with the range lifted, rather
  // than that nothing was drawn.
  double scalesSeen[2] = {-1, -1};   // the range while it drew
  VARIANT_BOOL catalogOwn = VARIANT_TRUE;
};

// Save writes a stub's number and Load looks it up here, so an original and its copies end up
// sharing one behaviour object. That is why a test can read draws or catalogOwn from its own
// pointer even when the source worked on a copy. Entries stay for the whole run and numbers are
// not reused.
std::map<int, std::shared_ptr<StubBehaviour>>& Behaviours() {
  static std::map<int, std::shared_ptr<StubBehaviour>> all;
  return all;
}

// A selection that has a count and no ids. It offers both the narrow and the 64-bit count, so a
// count beyond 32 bits can be presented without building a selection of that size.
class StubSelection final : public ISelectionSet, public ISelectionSetCount64 {
 public:
  explicit StubSelection(LONGLONG n) : n_(n) {}
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    // Both bases derive from IUnknown, so a plain conversion would be ambiguous. Answering
    // IUnknown through ISelectionSet each time also keeps the object's COM identity stable.
    if (iid == IID_IUnknown || iid == ISelectionSet::kIID) *ppv = static_cast<ISelectionSet*>(this);
    if (iid == ISelectionSetCount64::kIID) *ppv = static_cast<ISelectionSetCount64*>(this);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // The cast loses the high part of a count that does not fit LONG; get_Count64 below reports the
  // same number whole.
  HRESULT get_Count(LONG* c) override { return *c = static_cast<LONG>(n_), S_OK; }
  HRESULT get_Count64(LONGLONG* c) override { return *c = n_, S_OK; }
  HRESULT Add(LONGLONG) override { return S_OK; }
  HRESULT AddList(LONG, const LONGLONG*) override { return S_OK; }
  HRESULT RemoveList(LONG, const LONGLONG*) override { return S_OK; }
  HRESULT Clear() override { return S_OK; }
  HRESULT get_IDs(IEnumIDs**) override { return E_NOTIMPL; }
  HRESULT Search(IQueryFilter*, VARIANT_BOOL, IFeatureCursor**) override { return E_NOTIMPL; }

 private:
  LONGLONG n_;
  // The creator owns the first reference. get_SelectionSet passes it straight to its caller, so no
  // AddRef is needed there.
  ULONG refs_ = 1;
};

// A layer whose kind is decided at run time by its StubBehaviour. Only the number that finds the
// behaviour is persisted; the scale range is a member of each object, so a loaded copy starts with
// 0 and 0 and not with the original's range.
class StubLayer final : public IFeatureLayer,
                        public ILayerExtentSource,
                        public ILayerSelection,
                        public IRasterCatalogRasterization,
                        public IPersistStream {
 public:
  StubLayer(int id, std::shared_ptr<StubBehaviour> b) : id_(id), b_(std::move(b)) {}
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    // IUnknown goes through the IFeatureLayer base because several bases contain one. FakeDisplay
    // keys its properties by this pointer, so it must not vary between calls. The list of answers
    // is consulted last, for ids that no branch above has taken.
    if (iid == IID_IUnknown || iid == ILayer::kIID) *ppv = static_cast<IFeatureLayer*>(this);
    else if (iid == IFeatureLayer::kIID && b_->feature) *ppv = static_cast<IFeatureLayer*>(this);
    else if (iid == ILayerExtentSource::kIID) *ppv = static_cast<ILayerExtentSource*>(this);
    else if (iid == ILayerSelection::kIID && b_->selectionCount != 0) *ppv = static_cast<ILayerSelection*>(this);
    else if (iid == IRasterCatalogRasterization::kIID) *ppv = static_cast<IRasterCatalogRasterization*>(this);
    else if (iid == IPersistStream::kIID || iid == IID_IPersist) *ppv = static_cast<IPersistStream*>(this);
    else
      for (const IID& a : b_->answers)
        if (a == iid) *ppv = static_cast<IFeatureLayer*>(this);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // ILayer
  HRESULT get_Name(BSTR* n) override { return *n = SysAllocString(u"stub"), S_OK; }
  HRESULT put_Name(BSTR) override { return S_OK; }
  HRESULT get_Valid(VARIANT_BOOL* v) override { return *v = VARIANT_TRUE, S_OK; }
  HRESULT get_AreaOfInterest(IEnvelope** e) override { return get_Extent(e); }
  HRESULT get_MinimumScale(double* s) override { return *s = minScale, S_OK; }
  HRESULT put_MinimumScale(double s) override { return minScale = s, S_OK; }
  HRESULT get_MaximumScale(double* s) override { return *s = maxScale, S_OK; }
  HRESULT put_MaximumScale(double s) override { return maxScale = s, S_OK; }
  HRESULT get_Visible(VARIANT_BOOL* v) override { return *v = VARIANT_TRUE, S_OK; }
  HRESULT put_Visible(VARIANT_BOOL) override { return S_OK; }
  HRESULT get_Cached(VARIANT_BOOL* v) override { return *v = VARIANT_FALSE, S_OK; }
  HRESULT put_Cached(VARIANT_BOOL) override { return S_OK; }
  HRESULT putref_SpatialReference(ISpatialReference*) override { return S_OK; }
  HRESULT Draw(LONG phase, IUnknown* display, IUnknown* cancel) override {
    // Counted before the failure check, so failed attempts are included: two failures followed by
    // a success make 3 draws.
    ++b_->draws;
    // Recorded at this moment because the host's own layer gets its range back once the drawing
    // ends, when it would be too late to look.
    b_->scalesSeen[0] = minScale, b_->scalesSeen[1] = maxScale;
    if (b_->failDraws > 0) {
      --b_->failDraws;
      return E_FAIL;
    }
    // Without a feature class the drawing succeeds and touches no pixel, which is enough for tests
    // that only look at the result and the number of attempts.
    if (!b_->featureClass) return S_OK;
    Ref<IUnknown> renderer;
    LONG shape = 4;
    b_->featureClass->get_ShapeType(&shape);
    nimbrel::om::CreateDefaultFeatureRenderer(shape, renderer.put());
    return nimbrel::om::DrawFeatureLayer(this, renderer.get(), phase, display, cancel);
  }
  // IFeatureLayer
  HRESULT get_FeatureClass(IFeatureClass** fc) override { return b_->featureClass.CopyTo(fc), S_OK; }
  HRESULT putref_FeatureClass(IFeatureClass*) override { return S_OK; }
  HRESULT get_Selectable(VARIANT_BOOL* v) override { return *v = VARIANT_TRUE, S_OK; }
  HRESULT put_Selectable(VARIANT_BOOL) override { return S_OK; }
  HRESULT get_DefinitionQuery(BSTR* w) override { return *w = SysAllocString(u""), S_OK; }
  HRESULT put_DefinitionQuery(BSTR) override { return S_OK; }
  HRESULT Search(IQueryFilter* f, VARIANT_BOOL r, IFeatureCursor** c) override {
    return b_->featureClass ? b_->featureClass->Search(f, r, c) : E_FAIL;
  }
  // ILayerExtentSource
  HRESULT get_SpatialReference(ISpatialReference** sr) override { return b_->sr.CopyTo(sr), S_OK; }
  // The envelope is in the stub's own reference, which may be null. get_AreaOfInterest forwards
  // here, so the two cannot disagree.
  HRESULT get_Extent(IEnvelope** e) override {
    return nimbrel::om::CreateEnvelope(b_->extent[0], b_->extent[1], b_->extent[2], b_->extent[3], b_->sr.get(), e);
  }
  // ILayerSelection
  HRESULT get_SelectionSet(ISelectionSet** set) override { return *set = new StubSelection(b_->selectionCount), S_OK; }
  HRESULT putref_SelectionSet(ISelectionSet*) override { return S_OK; }
  HRESULT Clear() override { return S_OK; }
  // IRasterCatalogRasterization
  HRESULT get_OwnRasterization(VARIANT_BOOL* on) override { return *on = b_->catalogOwn, S_OK; }
  // Written to the shared behaviour, so a test sees the switch change even if it was set on a
  // private copy.
  HRESULT put_OwnRasterization(VARIANT_BOOL on) override { return b_->catalogOwn = on, S_OK; }
  // IPersistStream: the behaviour's number
  HRESULT GetClassID(CLSID* id) override { return *id = CLSID_StubLayer, S_OK; }
  HRESULT IsDirty() override { return S_OK; }
  HRESULT Save(IStream* s, BOOL) override {
    if (b_->saveFails) return E_FAIL;
    // Four bytes, the size GetSizeMax announces. Load must read the same type.
    return PlinStreamWrite(s, static_cast<int32_t>(id_));
  }
  HRESULT Load(IStream* s) override {
    int32_t id = 0;
    HRESULT hr = PlinStreamRead(s, &id);
    if (FAILED(hr)) return hr;
    // A layer fresh from the class creator has number 0, which is not in the map since MakeStub
    // counts from 1. It borrows its real number and behaviour from here; an unknown number fails
    // the load and leaves the object unchanged.
    auto found = Behaviours().find(id);
    if (found == Behaviours().end() || found->second->loadFails) return E_FAIL;
    id_ = id;
    b_ = found->second;
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override { return size->QuadPart = 4, S_OK; }

  double minScale = 0, maxScale = 0;

 private:
  int id_;
  std::shared_ptr<StubBehaviour> b_;
  ULONG refs_ = 1;
};

// Registers the behaviour before the layer exists, so that a copy made at any later moment finds
// it. Setting fields of b afterwards still takes effect, in the original and in its copies.
Ref<ILayer> MakeStub(std::shared_ptr<StubBehaviour> b) {
  static int next = 1;
  const int id = next++;
  Behaviours()[id] = b;
  return Ref<ILayer>(static_cast<IFeatureLayer*>(new StubLayer(id, b)), false);
}

// ---- The display as the source sees it: each layer its own globe
// properties, the layer's extent (in its own reference, as given), a
// selection colour.

class FakeDisplay final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = iid == IID_IUnknown ? this : nullptr;
    return *ppv ? (AddRef(), S_OK) : E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Reaching zero deletes nothing: the display is a member of the test fixture and lives exactly
  // as long as the fixture does.
  ULONG Release() override { return --refs; }
  ULONG refs = 1;
  // Filled on first request, then reused, so settings a test puts on a layer before building the
  // source are what the source later gets. The keys are plain pointers and hold no reference to
  // the layers.
  std::map<IUnknown*, Ref<ILayerGlobeProperties>> properties;

  // The service lambdas capture nothing and reach the display through this pointer, so one display
  // at a time can be installed.
  static FakeDisplay* current;
  // COM guarantees the same IUnknown pointer for an object whichever interface one asks through,
  // which makes it usable as a map key. The reference is given back at once, so the result is for
  // comparing and the caller must be holding the object.
  static IUnknown* Identity(IUnknown* p) {
    IUnknown* id = nullptr;
    p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id));
    id->Release();
    return id;
  }
  // Passing null installs a set of services without any callbacks. TearDown does so before the
  // fixture's members are destroyed, so the host services do not keep a pointer to a display that
  // is gone.
  static void Install(FakeDisplay* display) {
    current = display;
    DataSourceHostServices s;
    if (display != nullptr) {
      s.getLayerGlobeProperties = [](IUnknown*, IUnknown* layer, IUnknown** out) -> HRESULT {
        // The reference into the map matters: the object created on the next line is stored under
        // the layer's key and the following request returns the same one.
        auto& p = current->properties[Identity(layer)];
        if (!p) PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, 0x17, ILayerGlobeProperties::kIID, p.put_void());
        p.CopyTo(reinterpret_cast<ILayerGlobeProperties**>(out));
        return S_OK;
      };
      s.getLayerExtent = [](IUnknown*, IUnknown* layer, IUnknown** out) -> HRESULT {
        Ref<ILayerExtentSource> source = QueryAs<ILayerExtentSource>(layer);
        IEnvelope* e = nullptr;
        if (source) source->get_Extent(&e);
        *out = e;
        return e ? S_OK : E_FAIL;
      };
      s.getSelectionColor = [](IUnknown*, IUnknown** out) -> HRESULT {
        IColor* c = nullptr;
        nimbrel::om::CreateRgbColor(0x00FFFF, &c);
        *out = c;
        return S_OK;
      };
    }
    SetDataSourceHostServices(s);
  }
  // Goes through the installed service, so it creates the properties if the layer has none yet.
  // The local references end with the return, and the plain pointer stays valid because the map
  // still owns the object; callers must not release it.
  ILayerTileLoading* LoadingOf(IUnknown* layer) {
    Ref<IUnknown> p;
    GetDataSourceHostServices().getLayerGlobeProperties(this, layer, p.put());
    return QueryAs<ILayerTileLoading>(p.get()).get();  // held by properties
  }
};
FakeDisplay* FakeDisplay::current = nullptr;

// Gives each test an empty registry of its own in a temporary folder. The registry is reset on
// both sides so that values held from one test do not reach the next. Tests may also put scratch
// files in the folder, as it is removed with its contents.
struct ScratchRegistry {
  ScratchRegistry() {
    char pattern[] = "/tmp/nimbrel-rasterized-test-XXXXXX";
    folder = mkdtemp(pattern);
    setenv("NIMBREL_REGISTRY_DIR", folder.c_str(), 1);
    nimbrel::win::ResetRegistryForTests();
  }
  ~ScratchRegistry() {
    nimbrel::win::ResetRegistryForTests();
    fs::remove_all(folder);
  }
  std::string folder;
};

class RasterizedSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nimbrel::om::RegisterObjectModelClasses();
    GDALAllRegister();
    // The new stub is deliberately empty until Load gives it a number and behaviour. Releasing
    // after QueryInterface leaves the caller's reference as the only one, or frees the stub when
    // the interface was refused.
    nimbrel::com::RegisterClassCreator(CLSID_StubLayer, [](IUnknown*, REFIID iid, void** ppv) -> HRESULT {
      auto* l = new StubLayer(0, std::make_shared<StubBehaviour>());
      const HRESULT hr = l->QueryInterface(iid, ppv);
      l->Release();
      return hr;
    });
  }
  void SetUp() override { FakeDisplay::Install(&display); }
  void TearDown() override { FakeDisplay::Install(nullptr); }

  // The source is given pointers to the fixture's manager and display. Sources are locals of the
  // test body, so they are destroyed before either of those.
  std::unique_ptr<ZyrRasterizedVectorsSource> Make(ILayer* layer, bool selectionOnly = false) {
    return std::make_unique<ZyrRasterizedVectorsSource>(false, false, &manager, &display, layer, 0, selectionOnly);
  }
  static std::unique_ptr<vozDataSet> DataSet(int tileSize, int cut = 0, int max = -1) {
    auto ds = std::make_unique<vozDataSet>(nullptr, u"");
    ds->SetDataType(0);
    ds->SetTileSize(tileSize);
    ds->SetCutLevel(cut);
    ds->SetMaxLevel(max);
    return ds;
  }
  // Builds a layer in memory with one fill symbol for all shapes. The outline is set to null so
  // that pixels are covered by the shape's area alone and not by a line drawn around it.
  static Ref<ILayer> GraphicsOf(std::vector<Ref<IGeometry>> shapes) {
    Ref<ILayer> layer;
    PlinCreateInstance(CLSID_GraphicsLayer, nullptr, 0x17, ILayer::kIID, layer.put_void());
    Ref<IColor> red;
    nimbrel::om::CreateRgbColor(0x0000FF, red.put());
    Ref<IFillSymbol> fill;
    PlinCreateInstance(CLSID_SimpleFillSymbol, nullptr, 0x17, IFillSymbol::kIID, fill.put_void());
    fill->put_Color(red.get());
    fill->put_Outline(nullptr);
    for (auto& s : shapes) QueryAs<IGraphicsLayer>(layer.get())->AddElement(s.get(), fill.get());
    return layer;
  }
  // A rectangular polygon.
  static Ref<IGeometry> Box(double x0, double y0, double x1, double y1, ISpatialReference* sr = nullptr) {
    Ref<IGeometry> g;
    PlinCreateInstance(CLSID_Polygon, nullptr, 0x17, IGeometry::kIID, g.put_void());
    // The ring is closed by repeating the first corner, hence five points for four corners, and
    // runs clockwise: up, right, down and back.
    const WKSPoint ring[] = {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}};
    QueryAs<IPointCollection>(g.get())->AddWKSPoints(5, ring);
    if (sr) g->putref_SpatialReference(sr);
    return g;
  }

  // Declared first on purpose: members are constructed in order and destroyed in reverse, so the
  // scratch registry is in place before the manager is built and removed after it is gone.
  ScratchRegistry registry;
  FakeDisplay display;
  DataSourceManager manager;
};

// Tile sampling: the pixel (from the southern row up) holding a place.
struct TileAt {
  int face, gridLevel, row, col, T;
  // Projects the place into the face's frame, subtracts the face origin and the tile's offset, and
  // scales degrees to pixels. With grid level 0 and T = 256 the span is 90, so a place 45 units
  // from the origin falls on pixel 45 / 90 * 256 = 128. Rows count from the south, matching the
  // tile buffer.
  bool Holds(double lon, double lat, int* line, int* x) const {
    double fx = 0, fy = 0;
    orbicon::GeographicToFrame(face, lon, lat, fx, fy);
    const orbicon::FaceOrigin o = orbicon::FaceOriginOf(face);
    const double span = 90.0 / std::ldexp(1.0, gridLevel);
    const double c = (fx - o.x0 - col * span) / span * T, r = (fy - o.y0 - row * span) / span * T;
    // Tested before the conversion to int, which rounds towards zero and would turn -0.5 into
    // pixel 0. The upper bound is excluded, so a place on the far edge belongs to the neighbouring
    // tile. On false the outputs are not written.
    if (c < 0 || r < 0 || c >= T || r >= T) return false;
    *x = static_cast<int>(c), *line = static_cast<int>(r);
    return true;
  }
};

Ref<ILayer> Coastlines() {
  Ref<ILayer> layer;
  nimbrel::om::OpenGraphicsLayerFromFile(kLand, layer.put());
  return layer;
}

// ---- Real drawing

TEST_F(RasterizedSourceTest, CoastlineTilesAgreeWithGdalOnEveryEquatorialFace) {
  if (!fs::exists(kLand)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Ref<ILayer> land = Coastlines();
  ASSERT_TRUE(land);
  auto source = Make(land.get());
  // 128 is 2^7, hence the tile level is the grid level plus 7 in the GetTile call below.
  const int T = 128;
  auto ds = DataSet(T);
  GDALDataset* shapes = GDALDataset::Open(kLand, GDAL_OF_VECTOR);
  ASSERT_TRUE(shapes);
  OGRLayerH ogr = OGRLayer::ToHandle(shapes->GetLayer(0));
  for (int face = 0; face < 4; ++face)
    for (int gridLevel : {0, 1}) {
      // A face has n x n tiles, so levels 0 and 1 give 1 + 4 = 5 tiles for each of the four faces.
      const int n = 1 << gridLevel;
      for (int row = 0; row < n; ++row)
        for (int col = 0; col < n; ++col) {
          // The filler makes untouched memory visible: its alpha, 0xAB, is not 255, so a pixel the
          // source failed to write counts as uncovered.
          std::vector<uint8_t> tile(T * T * 4, 0xAB);
          int bytes = 0;
          bool hasData = false, uniform = true;
          source->GetTile(false, tile.data(), &bytes, ds.get(), face, gridLevel + 7, row, col, &hasData, &uniform);
          ASSERT_EQ(bytes, T * T * 4);
          double yMin, yMax, xMin, xMax;
          ComputeTileExtent(face, gridLevel, row, col, T, kTileExtentTexture, yMin, yMax, xMin, xMax);
          GDALDataset* target = GetGDALDriverManager()->GetDriverByName("MEM")->Create("", T, T, 1, GDT_Byte, nullptr);
          // A north-up transform: the first row starts at yMax and the y step is negative. The
          // mask therefore runs from north to south, the opposite of the tile.
          double geo[6] = {xMin, (xMax - xMin) / T, 0, yMax, 0, -(yMax - yMin) / T};
          target->SetGeoTransform(geo);
          int band = 1;
          double burn = 1;
          ASSERT_EQ(GDALRasterizeLayers(GDALDataset::ToHandle(target), 1, &band, 1, &ogr, nullptr, nullptr, &burn,
                                        nullptr, nullptr, nullptr),
                    CE_None);
          std::vector<uint8_t> mask(T * T);
          ASSERT_EQ(target->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, T, T, mask.data(), T, T, GDT_Byte, 0, 0, nullptr),
                    CE_None);
          GDALClose(target);
          int agree = 0, covered = 0;
          for (int line = 0; line < T; ++line)
            for (int x = 0; x < T; ++x) {
              const bool opaque = tile[(static_cast<size_t>(line) * T + x) * 4 + 3] == 255;
              covered += opaque;
              agree += opaque == (mask[static_cast<size_t>(T - 1 - line) * T + x] != 0);
            }
          // Of 16384 pixels at least 16221 must agree, which leaves room for 163 that differ. The
          // two rasterizers need not decide alike for pixels cut by the coastline, so exact
          // equality would be too strict.
          EXPECT_GE(agree, 0.99 * T * T) << "face " << face << " level " << gridLevel << " " << row << "/" << col;
          // Also checks the open ocean: a tile with no opaque pixel must report no data.
          EXPECT_EQ(hasData, covered > 0);
        }
    }
  // The layer handle used in the loops belongs to this dataset, so it can be closed only after the
  // last tile.
  GDALClose(shapes);
}

TEST_F(RasterizedSourceTest, PolarFacesCoverKnownPlaces) {
  if (!fs::exists(kLand)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Ref<ILayer> land = Coastlines();
  auto source = Make(land.get());
  const int T = 256;
  auto ds = DataSet(T);
  struct Place {
    int face;
    double lon, lat;
    bool covered;
  } places[] = {
      {4, -40, 72, true},    // Greenland
      {4, 0, 88, false},     // the Arctic Ocean
      {5, 45, -70, true},    // Antarctica
      {5, -60, -80, true},
      {5, -45, -90, true},   // the south pole: the edge along -90 projects to the face centre
      {5, -100, -60, false}, // the Southern Ocean
  };
  for (int face : {4, 5}) {
    std::vector<uint8_t> tile(T * T * 4);
    int bytes = 0;
    bool hasData = false, uniform = true;
    // With T = 256, level 8 is grid level 0, so this one tile holds the whole polar face and every
    // place of that face can be looked up in it.
    source->GetTile(false, tile.data(), &bytes, ds.get(), face, 8, 0, 0, &hasData, &uniform);
    EXPECT_TRUE(hasData);
    EXPECT_FALSE(uniform);
    const TileAt at{face, 0, 0, 0, T};
    for (const Place& p : places) {
      if (p.face != face) continue;
      int line = 0, x = 0;
      // Longitude means nothing at the pole itself, so the projection is asked about a point just
      // beside it. That only confirms the place is on the tile; the pixel is then replaced by the
      // centre, 128 and 128.
      double lat = p.lat == -90 ? -89.999 : p.lat;
      ASSERT_TRUE(at.Holds(p.lon, lat, &line, &x));
      if (p.lat == -90) line = T / 2, x = T / 2;  // the face centre
      EXPECT_EQ(tile[(static_cast<size_t>(line) * T + x) * 4 + 3] == 255, p.covered) << p.lon << ", " << p.lat;
    }
  }
}

// ---- Level rules

TEST_F(RasterizedSourceTest, TileLevelRules) {
  // 64 is 2^6, so level 6 is grid level 0 in the calls below.
  const int T = 64;
  // The coverage rule: a layer of 1 x 1 degree.
  Ref<ILayer> small = GraphicsOf({Box(10, 10, 11, 11)});
  // For the first two rows the cut becomes 20 - 14 = 6: level 6 draws and level 5 is blank. In the
  // last row the data set's 9 is already above 6 and stays, so level 8 is blank.
  struct Case {
    const char* what;
    int cut, max;
    bool fullRange;
    int level;   // asked first
    bool blank;  // the tile comes back blank
    int cutAfter;
  } cases[] = {
      {"cut raised to max - 14", 0, 20, false, 6, false, 6},
      {"one level below the raised cut", 0, 20, false, 5, true, 6},
      {"full range keeps the data set's cut", 0, 20, true, 5, false, 0},
      {"the data set's own cut", 9, 20, false, 8, true, 9},
  };
  for (const Case& c : cases) {
    // A new layer for each case, because full range is stored in properties kept per layer. The
    // box is large, so the rule about small layers does not interfere with the cut being tested.
    Ref<ILayer> layer = GraphicsOf({Box(-100, -40, 100, 40)});
    display.LoadingOf(layer.get())->put_FullRange(c.fullRange ? VARIANT_TRUE : VARIANT_FALSE);
    auto source = Make(layer.get());
    auto ds = DataSet(T, c.cut, c.max);
    std::vector<uint8_t> tile(T * T * 4, 0xAB);
    int bytes = 0;
    bool hasData = false, uniform = true;
    source->GetTile(false, tile.data(), &bytes, ds.get(), 2, c.level, 0, 0, &hasData, &uniform);
    // A negative byte count marks a blank tile: -16384 here instead of 16384. The buffer is still
    // cleared in full and the tile still claims data, so the sign is what tells it from a drawn
    // one.
    EXPECT_EQ(bytes, c.blank ? -T * T * 4 : T * T * 4) << c.what;
    EXPECT_EQ(source->GetCutLevel(), c.cutAfter) << c.what;
    if (c.blank) {
      EXPECT_TRUE(hasData) << c.what;
      EXPECT_FALSE(uniform) << c.what;
      EXPECT_EQ(tile, std::vector<uint8_t>(tile.size(), 0)) << c.what;
    }
  }

  // A tile the layer would cover in fewer than ten pixels is blank and
  // raises the cut, so coarser tiles come back blank without drawing.
  auto source = Make(small.get());
  auto ds = DataSet(T, 0, -1);
  std::vector<uint8_t> tile(T * T * 4);
  int bytes = 0;
  bool hasData = false, uniform = false;
  // Grid level 1 gives 64 / 45 = 1.42 pixels a degree, so the layer of one square degree would
  // cover about 2 pixels. The cut moves to the level after the one asked for, 7 + 1 = 8.
  source->GetTile(false, tile.data(), &bytes, ds.get(), 2, 6 + 1, 0, 0, &hasData, &uniform);  // 45 degrees
  EXPECT_EQ(bytes, -T * T * 4);
  EXPECT_EQ(source->GetCutLevel(), 8);
  source->GetTile(false, tile.data(), &bytes, ds.get(), 2, 6 + 0, 0, 0, &hasData, &uniform);
  EXPECT_EQ(bytes, -T * T * 4);
  // Grid level 4 has 5.625 degrees a tile, so the layer covers about 129 pixels. Row 9 and column
  // 1 run from 5.625 to 11.25 both ways, which contains the box from 10 to 11.
  source->GetTile(false, tile.data(), &bytes, ds.get(), 2, 6 + 4, 9, 1, &hasData, &uniform);  // 5.6 degrees
  EXPECT_EQ(bytes, T * T * 4);
  EXPECT_TRUE(hasData);

  // The visibility limit: the finest level whose viewing distance reaches it.
  Ref<ILayer> seen = GraphicsOf({Box(-100, -40, 100, 40)});
  ILayerTileLoading* loading = display.LoadingOf(seen.get());
  loading->put_LevelDistance(1 << 20);  // level L is seen from 2^(20 - L) metres
  loading->put_VisibilityDistance(1024);
  auto limited = Make(seen.get());
  limited->GetTile(false, tile.data(), &bytes, ds.get(), 2, 9, 0, 0, &hasData, &uniform);
  // 2^(20 - 10) = 1024, so level 10 is the finest that reaches the limit. The tile asked for was
  // level 9, one too coarse, and comes back blank.
  EXPECT_EQ(limited->GetCutLevel(), 10);
  EXPECT_EQ(bytes, -T * T * 4);
}

TEST_F(RasterizedSourceTest, PagesOfTheLastRowAndColumnAreTheRemainder) {
  Ref<ILayer> layer = GraphicsOf({Box(0, 0, 45, 45)});
  manager.SetPageSize(0);  // no page size: 256 stands in
  auto source = Make(layer.get());
  int width = 0, height = 0;
  source->GetSourceSize(&width, &height);
  int column = 0, columnWidth = 0, row = 0, rowHeight = 0;
  source->GetLastPage(&column, &columnWidth, &row, &rowHeight);
  // Rounds up to whole pages, then makes the index zero-based: a width of 600 gives (600 + 255) /
  // 256 - 1 = 2, with 600 % 256 = 88 pixels in that page. An exact multiple such as 512 ends in a
  // full page, so the width is 256 and not 0.
  EXPECT_EQ(column, (width + 255) / 256 - 1);
  EXPECT_EQ(columnWidth, width % 256 == 0 ? 256 : width % 256);
  EXPECT_EQ(row, (height + 255) / 256 - 1);
  EXPECT_EQ(rowHeight, height % 256 == 0 ? 256 : height % 256);
  // The last page draws only its remaining pixels: the rest of the page
  // buffer is left as it was.
  source->SetOrigin(0, 0);
  // The height's step comes first. These steps stretch the source over exactly the 45 x 45 box, so
  // even its last pixel must be opaque.
  source->SetPixelSize(45.0 / height, 45.0 / width);
  std::vector<uint8_t> page(256 * 256 * 4, 0xAB);
  // GetPage takes the row before the column, the reverse of the order in which GetLastPage
  // returned them.
  source->GetPage(page.data(), row, column, 256);
  EXPECT_EQ(page[(static_cast<size_t>(rowHeight - 1) * 256 + columnWidth - 1) * 4 + 3], 255);
  if (rowHeight < 256) {
    // The first line below the remainder must still hold the filler. When the height is a multiple
    // of 256 there is no such line, hence the condition.
    EXPECT_EQ(page[static_cast<size_t>(rowHeight) * 256 * 4 + 3], 0xAB);
  }
}

// ---- Construction

TEST_F(RasterizedSourceTest, ConstructionFollowsTheLayersExtentAndKind) {
  Ref<ISpatialReference> cube;
  nimbrel::om::CreateSpatialReferenceFromText(nimbrel::om::kWorldCubeWkt, cube.put());

  // A point extent becomes 0.01 degree wide and high.
  {
    Ref<IPoint> p;
    PlinCreateInstance(CLSID_Point, nullptr, 0x17, IPoint::kIID, p.put_void());
    p->PutCoords(10, 20);
    // The layer is a temporary that ends with this statement, so the checks below work on what the
    // source itself has kept.
    auto source = Make(GraphicsOf({Ref<IGeometry>(p.get())}).get());
    const double* e = source->GetDrawingExtent();
    EXPECT_NEAR(e[1] - e[0], 0.01, 1e-12);
    EXPECT_NEAR(e[3] - e[2], 0.01, 1e-12);
    EXPECT_NEAR(e[0], 9.995, 1e-12);
  }
  // West of -180: clamped; the cube extents come from that drawing extent.
  {
    auto source = Make(GraphicsOf({Box(-200, 10, -170, 20)}).get());
    EXPECT_EQ(source->GetDrawingExtent()[0], -180);
    const double* cubeExtent = source->GetCubeExtent(0);
    // The samples just west of -180 wrap to the east edge of the cube.
    EXPECT_NEAR(cubeExtent[0], -180 * ZyrRasterizedVectorsSource::kCubeScale, 10.0);
    EXPECT_NEAR(cubeExtent[1], 180 * ZyrRasterizedVectorsSource::kCubeScale, 10.0);
    EXPECT_NEAR(cubeExtent[2], 10 * ZyrRasterizedVectorsSource::kCubeScale, 10.0);
  }
  // A whole-globe layer: no copy, the whole globe.
  {
    auto b = std::make_shared<StubBehaviour>();
    b->answers = {IID_WholeGlobeLayer};
    Ref<ILayer> layer = MakeStub(b);
    auto source = Make(layer.get());
    // Other tests use this kind whenever they need the source to work on the host's own object,
    // since such a layer is not copied.
    EXPECT_FALSE(source->IsPrivateCopy());
    EXPECT_EQ(source->GetWorkingLayer(), layer.get());
    double xmin, xmax, ymin, ymax;
    source->GetGeographicExtent(&xmin, &xmax, &ymin, &ymax);
    EXPECT_EQ(std::vector<double>({xmin, xmax, ymin, ymax}), std::vector<double>({-180, 180, -90, 90}));
  }
  // A layer in World_Cube: the cube's scale, no cube901 or cube902.
  {
    auto source = Make(GraphicsOf({Box(-1e6, -1e6, 1e6, 1e6, cube.get())}).get());
    EXPECT_EQ(source->GetGeographicScale(), 111319.49079327357);
    EXPECT_FALSE(source->HasCube901());
    EXPECT_FALSE(source->HasCube902());
  }
  // Kinds: a map service layer draws on the key colour, at resolution 0,
  // without reference scale; a point layer is reprojected.
  struct KindCase {
    const char* what;
    std::vector<IID> answers;
    bool keyColour, reproject;
    double resolution;
  } kinds[] = {
      {"map service", {IID_MapServiceLayer}, true, false, 0},
      {"tiled service", {IID_TileServiceLayer}, true, false, 0},
      {"surface", {IID_TinLayer}, false, true, 150},
      {"plain", {}, false, false, 150},
  };
  for (const KindCase& k : kinds) {
    auto b = std::make_shared<StubBehaviour>();
    b->answers = k.answers;
    auto source = Make(MakeStub(b).get());
    EXPECT_EQ(source->GetKeyColour(), k.keyColour) << k.what;
    EXPECT_EQ(source->GetReproject(), k.reproject) << k.what;
    // The outputs start at -1 because 0 is an expected answer; a getter that wrote nothing would
    // otherwise pass for the map service rows.
    Ref<IDrawingTransformation> t = QueryAs<IDrawingTransformation>(source->GetDisplayTransformation());
    double resolution = -1, reference = -1;
    t->get_Resolution(&resolution);
    t->get_ReferenceScale(&reference);
    EXPECT_EQ(resolution, k.resolution) << k.what;
    EXPECT_EQ(reference, k.keyColour ? 0.0 : std::fabs(source->GetScaleValue())) << k.what;
  }
}

TEST_F(RasterizedSourceTest, PointLayersAreReprojectedAndReportData) {
  const fs::path folder = fs::path(registry.folder) / "points";
  fs::create_directories(folder);
  const std::string path = (folder / "points.shp").string();
  {
    GDALDataset* out = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile")->Create(path.c_str(), 0, 0, 0,
                                                                                        GDT_Unknown, nullptr);
    OGRSpatialReference wgs;
    wgs.importFromEPSG(4326);
    OGRLayer* l = out->CreateLayer("points", &wgs, wkbPoint, nullptr);
    for (double x : {10.0, 20.0}) {
      OGRFeature* f = OGRFeature::CreateFeature(l->GetLayerDefn());
      OGRPoint pt(x, 10.0);
      f->SetGeometry(&pt);
      ASSERT_EQ(l->CreateFeature(f), OGRERR_NONE);
      OGRFeature::DestroyFeature(f);
    }
    // Closing writes the shapefile out, so it has to happen before the layer is opened from the
    // same path.
    GDALClose(out);
  }
  Ref<ILayer> points;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(path.c_str(), points.put()), S_OK);
  auto source = Make(points.get());
  EXPECT_TRUE(source->GetReproject());
  EXPECT_EQ(source->GetFirstFlagByte(), 1);
  // A tile away from the points is empty and still reports data.
  const int T = 32;
  auto ds = DataSet(T);
  std::vector<uint8_t> tile(T * T * 4);
  int bytes = 0;
  bool hasData = false, uniform = true;
  // 32 is 2^5, so level 8 is grid level 3, with tiles of 11.25 degrees. The corner tile of face 0
  // is far from both points, and hasData starts as false so that the true below must come from the
  // source.
  source->GetTile(false, tile.data(), &bytes, ds.get(), 0, 5 + 3, 0, 0, &hasData, &uniform);
  EXPECT_TRUE(hasData);
  EXPECT_FALSE(uniform);
}

TEST_F(RasterizedSourceTest, SelectionOnlySources) {
  if (!fs::exists(kLand)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Ref<ILayer> land;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kLand, land.put()), S_OK);
  // Serves as the yardstick for the extent and size of the selection sources, so it is built
  // without the selection flag.
  auto whole = Make(land.get());
  int wholeWidth = 0, wholeHeight = 0;
  whole->GetSourceSize(&wholeWidth, &wholeHeight);

  struct Case {
    int selected;
    bool layersExtent;  // the extent is the layer's (more than 99 selected, or none)
  } cases[] = {{3, false}, {120, true}, {0, true}};
  for (const Case& c : cases) {
    Ref<ISelectionSet> set;
    QueryAs<ILayerSelection>(land.get())->get_SelectionSet(set.put());
    // The cases share one layer, so the ids left by the previous case must go first; otherwise the
    // last case would still have 120 selected.
    set->Clear();
    for (int id = 0; id < c.selected; ++id) set->Add(id);
    auto source = Make(land.get(), true);
    EXPECT_EQ(source->GetSelectedCount(), c.selected);
    double xmin, xmax, ymin, ymax, wx0, wx1, wy0, wy1;
    source->GetGeographicExtent(&xmin, &xmax, &ymin, &ymax);
    whole->GetGeographicExtent(&wx0, &wx1, &wy0, &wy1);
    EXPECT_EQ(xmin == wx0 && xmax == wx1 && ymin == wy0 && ymax == wy1, c.layersExtent) << c.selected;
    if (c.layersExtent) {
      int width = 0, height = 0;
      source->GetSourceSize(&width, &height);
      // Half the full source, but at least 32 pixels: a width of 50 would give 25 and is raised to
      // 32.
      EXPECT_EQ(width, std::max(wholeWidth / 2, 32));
      EXPECT_EQ(height, std::max(wholeHeight / 2, 32));
    }
    // Without a selection every page is zeroed and RenderPage says false.
    std::vector<uint8_t> pixels(8 * 8 * 4, 0xAB);
    bool hasData = true, uniform = true;
    const bool drawn = source->RenderPage(pixels.data(), true, 8, 8, 8, 0, 10, 0, 10, &hasData, &uniform);
    EXPECT_EQ(drawn, c.selected > 0);
    if (c.selected == 0) {
    EXPECT_EQ(pixels, std::vector<uint8_t>(pixels.size(), 0));
  }
  }
  // A selection too large for 32 bits is not carried over.
  auto b = std::make_shared<StubBehaviour>();
  // 2147483648, one more than INT32_MAX, so the reported count is held at 2147483647. The widening
  // has to come before the shift, since 1 << 31 does not fit an int.
  b->selectionCount = LONGLONG(1) << 31;
  auto huge = Make(MakeStub(b).get(), true);
  EXPECT_TRUE(huge->IsPrivateCopy());
  EXPECT_EQ(huge->GetSelectedCount(), INT32_MAX);
}

TEST_F(RasterizedSourceTest, MissingCatalogSwitchIsWrittenAndTurnsTheCatalogsOwnRasterizationOff) {
  auto b = std::make_shared<StubBehaviour>();
  b->answers = {IID_RasterCatalogLayer};
  // No settings key: the catalog's own rasterization is off, nothing is written.
  Make(MakeStub(b).get());
  EXPECT_EQ(b->catalogOwn, VARIANT_FALSE);
  HKEY key = nullptr;
  // Opening without the create argument must fail, which shows that the construction did not make
  // the key. The next call creates it to set up the second case.
  EXPECT_NE(velmar::OpenSettingsKey(&key), ERROR_SUCCESS);
  ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
  RegCloseKey(key);
  // The value missing: written as 0, the switch off.
  b->catalogOwn = VARIANT_TRUE;
  auto source = Make(MakeStub(b).get());
  EXPECT_EQ(b->catalogOwn, VARIANT_FALSE);
  ASSERT_EQ(velmar::OpenSettingsKey(&key), ERROR_SUCCESS);
  // Any value other than 0 will do, so that the 0 checked below is known to come from the
  // registry.
  DWORD value = 7;
  EXPECT_TRUE(velmar::ReadRegistryDword(key, u"Use Generic Rasterization for RasterCatalogs", &value));
  EXPECT_EQ(value, 0u);
  velmar::WriteRegistryDword(key, u"Use Generic Rasterization for RasterCatalogs", 1);
  RegCloseKey(key);
  // Set to true again so the final check shows that, with the value at 1, construction leaves the
  // catalog's own rasterization alone.
  b->catalogOwn = VARIANT_TRUE;
  auto again = Make(MakeStub(b).get());
  EXPECT_EQ(b->catalogOwn, VARIANT_TRUE);
}

// ---- Failed drawings

TEST_F(RasterizedSourceTest, FailedDrawingsAreRetriedWithAFreshCopyTwiceAtMost) {
  const int T = 8;
  std::vector<uint8_t> pixels(T * T * 4);
  uint8_t flags = 0;
  struct Case {
    const char* what;
    int failDraws;
    bool saveFailsAfterConstruction;
    bool drawn;
    int draws;
  } cases[] = {
      {"drawn at once", 0, false, true, 1},
      {"two failures, the third drawing holds", 2, false, true, 3},
      {"three failures clear the area", 3, false, false, 3},
      {"the copy cannot be made", 1, true, false, 1},
  };
  for (const Case& c : cases) {
    auto b = std::make_shared<StubBehaviour>();
    auto source = Make(MakeStub(b).get());
    ASSERT_TRUE(source->IsPrivateCopy()) << c.what;
    // Set only after construction, which needs a working Save to make the first copy. In the last
    // case the first drawing fails, the fresh copy cannot be saved, and so there is no second
    // attempt: 1 draw.
    b->failDraws = c.failDraws;
    b->saveFails = c.saveFailsAfterConstruction;
    pixels.assign(pixels.size(), 0xAB);
    EXPECT_EQ(source->DrawArea(pixels.data(), &flags, true, T, T, T, 0, 1, 0, 1), c.drawn) << c.what;
    EXPECT_EQ(b->draws, c.draws) << c.what;
    // The count is static and so shared by all sources. It must read 0 once DrawArea returns,
    // whether the drawing held or was given up.
    EXPECT_EQ(ZyrRasterizedVectorsSource::FailedDrawingCount(), 0) << c.what;
    if (!c.drawn) {
    EXPECT_EQ(pixels, std::vector<uint8_t>(pixels.size(), 0)) << c.what;
  }
  }
}

TEST_F(RasterizedSourceTest, TheHostsOwnLayerGetsItsScaleRangeBackAfterEveryDrawing) {
  if (!fs::exists(kLand)) GTEST_SKIP() << "python-cartopy-data is not installed";
  auto b = std::make_shared<StubBehaviour>();
  b->feature = true;
  // Keeps the source from making a private copy, so it has to change the scale range on the host's
  // layer itself and put it back.
  b->answers = {IID_WholeGlobeLayer};
  ASSERT_EQ(nimbrel::om::OpenFeatureClass(kLand, nullptr, b->featureClass.put()), S_OK);
  Ref<ILayer> layer = MakeStub(b);
  layer->put_MinimumScale(5e6);
  layer->put_MaximumScale(1e3);
  auto source = Make(layer.get());
  ASSERT_FALSE(source->IsPrivateCopy());
  std::vector<uint8_t> pixels(16 * 16 * 4);
  uint8_t flags = 0;
  EXPECT_TRUE(source->DrawArea(pixels.data(), &flags, true, 16, 16, 16, 0, 45, 0, 45));
  // Both limits read 0 while drawing, although the layer had 5e6 and 1e3: the range is lifted for
  // the drawing so that it cannot hide the layer.
  EXPECT_EQ(b->scalesSeen[0], 0);
  EXPECT_EQ(b->scalesSeen[1], 0);
  double minScale = 0, maxScale = 0;
  layer->get_MinimumScale(&minScale);
  layer->get_MaximumScale(&maxScale);
  EXPECT_EQ(minScale, 5e6);
  EXPECT_EQ(maxScale, 1e3);
  EXPECT_EQ(flags & 1, 1);
}

TEST_F(RasterizedSourceTest, CleanedUpSourceClearsInsteadOfDrawing) {
  auto source = Make(GraphicsOf({Box(0, 0, 10, 10)}).get());
  source->CleanUp();
  std::vector<uint8_t> pixels(4 * 4 * 4, 0xAB);
  // All bits start set, so the 0 expected afterwards must have been written by DrawArea and cannot
  // be left over. The same goes for the 0xAB filler in the pixels.
  uint8_t flags = 0xFF;
  EXPECT_FALSE(source->DrawArea(pixels.data(), &flags, true, 4, 4, 4, 0, 10, 0, 10));
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(pixels, std::vector<uint8_t>(pixels.size(), 0));
}

}  // namespace
