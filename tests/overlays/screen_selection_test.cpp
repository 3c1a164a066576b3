// The selection inside a screen rectangle on Mesa, over the coarse GSHHS land
// polygons: the features under the rectangle, the cut at the 180-degree
// meridian, the view-matched projections, the sampling and its budget, the
// layer walk, and the ids that do not fit 32 bits.
#include <gtest/gtest.h>

#include <ogrsf_frmts.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/CameraPick.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/PickObjects.h"
#include "platform/objectmodel/SelectionShape.h"
#include "platform/objectmodel/Set.h"
#include "platform/objectmodel/SpatialReference.h"
#include "tests/display/ViewsTestSupport.h"
#include "tests/render/cachetree/TreeDrawSupport.h"

namespace {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

// Draws layers offscreen, selects rectangles of pixels and compares the ids found with known ones,
// with OGR's own query or with an empty answer. Open puts the layers on a globe, places the camera
// and draws to completion; Select then makes the display's selection call and flattens the
// resulting hit set into plain items. Pieces and the later tests go beneath that call, to the
// sampling of the rectangle and the building of a shape from the samples, and also read the
// display's projections and clock directly. Tests that need special data write their own files and
// remove them at the end.
const char* const kLand = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
constexpr HRESULT kObjectIdTooLarge = static_cast<HRESULT>(0x80040959);

// A feature layer over a file, laid on the globe (kind 2, draped) unless plain.
Ref<ILayer> FeatureLayerOf(const std::string& path, bool withGlobeProperties = true) {
  Ref<IFeatureClass> fc;
  EXPECT_EQ(nimbrel::om::OpenFeatureClass(path.c_str(), nullptr, fc.put()), S_OK) << path;
  Ref<IFeatureLayer> layer;
  PlinCreateInstance(CLSID_FeatureLayer, nullptr, 0, IFeatureLayer::kIID, layer.put_void());
  if (!layer) return {};
  layer->putref_FeatureClass(fc.get());
  if (withGlobeProperties) {
    Ref<ILayerGlobeProperties> properties;
    PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, 0, ILayerGlobeProperties::kIID, properties.put_void());
    properties->put_DataType(2);
    properties->put_Draped(VARIANT_TRUE);
    // This is the layer's first extension, and the symbol test fetches it again at index 0 to
    // change the draping.
    QueryAs<ILayerExtensions>(layer.get())->AddExtension(properties.get());
  }
  return layer.As<ILayer>();
}

struct Item {
  // Good for comparing addresses only, and only while the test itself keeps the layer alive.
  IUnknown* layer;  // identity, not counted
  LONG id;
  double distance = 0;  // from the observer: items of the pick phase only
  double zmin = 0, zmax = 0;
};

struct SelectionFixture : views_test::ViewsFixture {
  Ref<IGlobeObject> globe;

  // A folder of this test's own, made anew.
  static std::filesystem::path ScratchFolder() {
    // The test's name and the process id keep tests that run at the same time in separate
    // processes out of each other's files.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("nimbrel-select-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
         std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
  }
  // A new vector file of one longitude/latitude layer; null when the driver
  // or the file cannot be had.
  static GDALDataset* NewWgs84File(const char* driverName, const std::string& path, const char* name,
                                   OGRwkbGeometryType type, OGRLayer** layer) {
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driverName);
    // Zero width, height and bands with an unknown pixel type is how GDAL creates a dataset that
    // holds vectors only.
    GDALDataset* ds = driver ? driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr) : nullptr;
    if (ds == nullptr) return nullptr;
    OGRSpatialReference wgs84;
    wgs84.importFromEPSG(4326);
    // EPSG:4326 puts latitude first by definition. This mapping makes x the longitude, which is
    // how the tests write their coordinates.
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    *layer = ds->CreateLayer(name, &wgs84, type, nullptr);
    // The caller owns the dataset and has to close it before opening the file as a layer, since
    // closing is what completes the file on disk.
    return ds;
  }

  // The display on an 800 x 600 view with a globe holding the layers.
  void Open(const std::vector<Ref<ILayer>>& layers, double lat, double lon, double altKm) {
    Attach(800, 600);
    ASSERT_EQ(nimbrel::om::CreateGlobe(globe.put()), S_OK);
    Ref<IGlobeLayers> list = globe.As<IGlobeLayers>();
    for (const Ref<ILayer>& layer : layers) list->AddLayer(layer.get());
    S()->putref_Globe(globe.get());
    // A test that moves the camera later repeats this pair, a Place and then a finished draw,
    // before it selects again.
    Place(lat, lon, altKm);
    ASSERT_EQ(DrawUntilComplete(), S_OK);
  }
  void TearDown() override {
    // The display lets go of the globe before the fixture drops its own reference, and both happen
    // before the base class takes the display down.
    if (sky) S()->putref_Globe(nullptr);
    globe = {};
    views_test::ViewsFixture::TearDown();
  }
  // Appends to items without clearing them, so a caller that reuses a vector empties it first.
  // When there is no result object the items stay untouched and only the code comes back, with
  // S_FALSE required to mean exactly that.
  HRESULT Select(LONG x0, LONG y0, LONG x1, LONG y1, std::vector<Item>* items) {
    IUnknown* result = nullptr;
    const HRESULT hr = sky->SelectByScreenShape(viewer, x0, y0, x1, y1, 0, 0, &result);
    // Takes over the reference the call returned, so that every return below releases it.
    Ref<IUnknown> held(result, false);
    if (hr == S_FALSE) {
      EXPECT_EQ(result, nullptr);
    }
    if (result == nullptr) return hr;
    Ref<IUnknown> listObject;
    QueryAs<IHitSet>(result)->get_HitList(listObject.put());
    Ref<IArray> list = QueryAs<IArray>(listObject.get());
    LONG count = 0;
    list->get_Count(&count);
    for (LONG i = 0; i < count; ++i) {
      Ref<IUnknown> element;
      list->get_Element(i, element.put());
      Ref<IUnknown> owner;
      QueryAs<IHitRecord>(element.get())->get_Owner(owner.put());
      // Zero is a real feature id in these files, so an id that could not be read has to show as
      // something else.
      LONG id = -1;
      QueryAs<IHitRecordId>(element.get())->get_ObjectId(&id);
      // COM promises one fixed pointer per object only for IUnknown. The owner is therefore
      // queried for it before the address is kept, and tests do the same with their layer before
      // comparing.
      Ref<IUnknown> identity = QueryAs<IUnknown>(owner.get());
      Item item{identity.get(), id};
      QueryAs<IHitRecord>(element.get())->get_Distance(&item.distance);
      QueryAs<IHitRecord>(element.get())->get_Depths(&item.zmin, &item.zmax);
      items->push_back(item);
    }
    return hr;
  }
  static std::vector<LONG> Ids(const std::vector<Item>& items) {
    std::vector<LONG> ids;
    for (const Item& item : items) ids.push_back(item.id);
    return ids;
  }
  // The selection polygons the display builds for the rectangle.
  std::vector<Ref<IGeometry>> Pieces(LONG x0, LONG y0, LONG x1, LONG y1) {
    Skyvane::ScreenSampleMap samples;
    // The first step maps pixels to points on the surface, the second turns those points into a
    // collection of polygons. A rectangle across the 180-degree meridian comes out as more than
    // one piece.
    EXPECT_EQ(sky->SampleScreenRectangle(viewer, camera, sky->SelectionClockNow(), x0, y0, x1, y1, &samples), S_OK);
    IUnknown* shape = nullptr;
    EXPECT_EQ(sky->BuildSelectionShape(viewer, camera, samples, &shape), S_OK);
    Ref<IGeometryCollection> collection(QueryAs<IGeometryCollection>(shape));
    // The collection holds a reference of its own by now, so the one returned by the build is
    // given back.
    if (shape) shape->Release();
    std::vector<Ref<IGeometry>> pieces;
    LONG n = 0;
    if (collection) collection->get_GeometryCount(&n);
    for (LONG i = 0; i < n; ++i) {
      Ref<IGeometry> piece;
      collection->get_Geometry(i, piece.put());
      pieces.push_back(piece);
    }
    return pieces;
  }
};

// OGR's own answer: the ids of the file's features meeting the polygon.
std::vector<LONG> OgrIds(const std::string& path, IGeometry* polygon) {
  std::vector<std::vector<WKSPointZ>> rings;
  EXPECT_EQ(nimbrel::om::GetGeometryParts(polygon, rings), S_OK);
  OGRPolygon filter;
  for (const auto& part : rings) {
    OGRLinearRing ring;
    for (const WKSPointZ& p : part) ring.addPoint(p.X, p.Y);
    ring.closeRings();
    // addRing copies the ring, so the local one may go out of scope at the end of each pass.
    filter.addRing(&ring);
  }
  GDALDataset* ds = static_cast<GDALDataset*>(GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
  std::vector<LONG> ids;
  if (ds == nullptr) return ids;
  OGRLayer* layer = ds->GetLayer(0);
  layer->SetSpatialFilter(&filter);
  layer->ResetReading();
  while (OGRFeature* f = layer->GetNextFeature()) {
    ids.push_back(static_cast<LONG>(f->GetFID()));
    OGRFeature::DestroyFeature(f);
  }
  GDALClose(ds);
  return ids;
}

TEST_F(SelectionFixture, ARectangleInsideAustraliaSelectsItInAnyCornerOrder) {
  Ref<ILayer> land = FeatureLayerOf(kLand);
  Open({land}, -25, 134, 3000);
  // The same two corners, (350, 250) and (450, 350), in each order a drag could give them. They
  // lie evenly round (400, 300), the centre of the view.
  const LONG orders[][4] = {{350, 250, 450, 350}, {450, 350, 350, 250}, {350, 350, 450, 250}, {450, 250, 350, 350}};
  for (const auto& o : orders) {
    std::vector<Item> items;
    ASSERT_EQ(Select(o[0], o[1], o[2], o[3], &items), S_OK) << o[0] << "," << o[1];
    ASSERT_EQ(Ids(items), std::vector<LONG>{7});
    EXPECT_EQ(items[0].layer, QueryAs<IUnknown>(land.get()).get());
  }
}

TEST_F(SelectionFixture, ARectangleAcrossTheAntimeridianIsCutAndSearchedPieceByPiece) {
  Open({FeatureLayerOf(kLand)}, 66, 180, 2000);
  const std::vector<Ref<IGeometry>> pieces = Pieces(300, 200, 500, 400);
  // The camera stands over longitude 180 and the rectangle is centred in the view, so the meridian
  // runs through it and leaves one piece on either side.
  ASSERT_EQ(pieces.size(), 2u);
  std::vector<LONG> expected;
  for (const Ref<IGeometry>& piece : pieces) {
    const std::vector<LONG> ids = OgrIds(kLand, piece.get());
    // Joined piece after piece and not merged into a set, because a feature that meets both pieces
    // is expected twice.
    expected.insert(expected.end(), ids.begin(), ids.end());
  }
  std::vector<Item> items;
  ASSERT_EQ(Select(300, 200, 500, 400, &items), S_OK);
  EXPECT_EQ(Ids(items), expected) << "each piece's features in OGR's order, a feature once per piece";
  const std::vector<LONG> ids = Ids(items);
  EXPECT_NE(std::find(ids.begin(), ids.end(), 0), ids.end()) << "Eurasia east of the meridian";
  EXPECT_NE(std::find(ids.begin(), ids.end(), 1), ids.end()) << "Eurasia west of the meridian";
}

TEST_F(SelectionFixture, WhatTheSearchCannotFindStillEndsWell) {
  struct Case {
    const char* what;
    double lat, lon, altKm;
    HRESULT hr;
  } cases[] = {
      {"Wrangel Island, whose western half has an unclosed ring", 71.2, -179.9, 400, S_OK},
      {"open ocean", 0, -150, 2000, S_FALSE},
  };
  // Where the view opens does not matter, as each case places the camera anew.
  Open({FeatureLayerOf(kLand)}, 0, 0, 10000);
  for (const Case& c : cases) {
    Place(c.lat, c.lon, c.altKm);
    ASSERT_EQ(DrawUntilComplete(), S_OK);
    std::vector<Item> items;
    EXPECT_EQ(Select(380, 280, 420, 320, &items), c.hr) << c.what;
  }
}

TEST_F(SelectionFixture, ALayerWithoutGlobePropertiesDoesNotStopTheSearch) {
  // The layer without the extension comes first, so the walk has to get past it to reach the
  // second. A single 7 shows that it adds no item of its own.
  Open({FeatureLayerOf(kLand, false), FeatureLayerOf(kLand)}, -25, 134, 3000);
  std::vector<Item> items;
  ASSERT_EQ(Select(350, 250, 450, 350, &items), S_OK);
  EXPECT_EQ(Ids(items), std::vector<LONG>{7});
}

TEST_F(SelectionFixture, WithoutAGlobeOnlyThePickPhaseRuns) {
  // Attach in place of Open: no globe is set, so there are no globe layers for the shape search to
  // walk.
  Attach(800, 600);
  Place(-25, 134, 3000);
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  std::vector<Item> items;
  EXPECT_EQ(Select(350, 250, 450, 350, &items), S_FALSE) << "the bare globe holds no item";
  IUnknown* result = nullptr;
  EXPECT_EQ(sky->SelectByScreenShape(nullptr, 0, 0, 1, 1, 0, 0, &result), E_POINTER);
  EXPECT_EQ(sky->SelectByScreenShape(viewer, 0, 0, 1, 1, 0, 0, nullptr), E_POINTER);
}

// The points the engine draws as symbol trees carry their layer and feature
// in the pick pass: a rectangle over one selects it there (an item with a
// distance, which the shape phase's items lack); one over empty sea selects
// nothing.
TEST_F(SelectionFixture, ThePickPhaseSelectsAPointTheFrameDrawsAsASymbol) {
  const std::filesystem::path folder = ScratchFolder();
  const std::string path = (folder / "points.shp").string();
  {
    OGRLayer* layer = nullptr;
    GDALDataset* ds = NewWgs84File("ESRI Shapefile", path, "points", wkbPoint, &layer);
    ASSERT_NE(ds, nullptr);
    // Shapefile ids follow the order of writing from zero. The point in view comes second so that
    // the expected id is 1, which a zeroed field could not imitate.
    for (const double lon : {-170.0, 10.0}) {  // id 0 far away, id 1 under the view
      OGRFeature* f = OGRFeature::CreateFeature(layer->GetLayerDefn());
      OGRPoint point(lon, 20);
      f->SetGeometry(&point);
      ASSERT_EQ(layer->CreateFeature(f), OGRERR_NONE);
      OGRFeature::DestroyFeature(f);
    }
    GDALClose(ds);
  }
  Ref<ILayer> points = FeatureLayerOf(path);
  Ref<ILayerGlobeProperties> properties;
  Ref<ILayerExtensions> extensions = QueryAs<ILayerExtensions>(points.get());
  Ref<IUnknown> extension;
  ASSERT_EQ(extensions->get_Extension(0, extension.put()), S_OK);
  // Undoes the draping set by FeatureLayerOf, and does so before the layer joins the display.
  QueryAs<ILayerGlobeProperties>(extension.get())->put_Draped(VARIANT_FALSE);  // drawn as symbols
  Attach(800, 600);
  ASSERT_EQ(sky->AddLayer(points.get()), S_OK);
  // Place takes latitude first, whereas the OGR point above took longitude first; both mean 10
  // east, 20 north.
  Place(20, 10, 800);
  // Drawn whole before the lookups below, which need the layer's data set and a symbol with a tree
  // to be in place.
  ASSERT_EQ(DrawUntilWhole(), S_OK);
  // The points' symbol drawn as a small solid cross of three squares, one in
  // each axis plane, whichever way the view looks at it.
  gmxiDataSet* set = nullptr;
  for (int i = 0; i < sky->layerRecords.GetCount(); ++i)
    if (sky->layerRecords[i]->dataSet && sky->layerRecords[i]->typeCode == 2)
      set = sky->layerRecords[i]->dataSet->GetInternalDataSet();
  ASSERT_NE(set, nullptr);
  int symbol = -1;
  for (int i = 0; i < set->GetSymbolCount(); ++i)
    if (set->Symbols()[size_t(i)].tree) symbol = i;
  ASSERT_GE(symbol, 0);
  auto* tree = new GCacheTree();
  tree->AddGroupNode();
  tree_draw::MarkUnlit(*tree);
  tree->AddColorNode(255, 0, 255, 255);
  for (int plane = 0; plane < 3; ++plane) {
    tree->BeginPrimitive(kGCacheV3F);
    tree->AddDrawRange(4);
    // Two triangles sharing the diagonal from (-6, -6) to (6, 6), which together fill a square of
    // side 12.
    const double corners[6][2] = {{-6, -6}, {6, -6}, {6, 6}, {-6, -6}, {6, 6}, {-6, 6}};
    for (const auto& c : corners) {
      double v[3] = {0, 0, 0};
      // The plane number picks the two axes that vary and leaves the third at zero. For plane 2
      // the corner (6, -6) sets z to 6 and x to -6, giving (-6, 0, 6).
      v[plane] = c[0];
      v[(plane + 1) % 3] = c[1];
      tree->AddVertex(kGCacheV3F, v);
    }
  }
  gmxiDataSet::SymbolEntry& entry = set->Symbols()[size_t(symbol)];
  // Kept so that the table's own tree can be put back at the end.
  void* recorded = entry.tree;
  entry.tree = tree;
  // Without this the next draw could go on using a display list made from the earlier tree.
  entry.listValid = false;
  ASSERT_EQ(DrawUntilWhole(), S_OK);
  std::vector<Item> items;
  ASSERT_EQ(Select(390, 290, 410, 310, &items), S_OK);
  std::vector<LONG> picked;
  for (const Item& item : items) {
    EXPECT_EQ(item.layer, QueryAs<IUnknown>(points.get()).get());
    // The shape phase may report the same point with a distance of zero, so only items with a
    // positive distance count as picked.
    if (item.distance > 0) picked.push_back(item.id);
  }
  EXPECT_EQ(picked, std::vector<LONG>{1}) << "the pick phase's item of the drawn point";

  Place(20, 60, 800);  // the Arabian Sea, far from either point
  ASSERT_EQ(DrawUntilWhole(), S_OK);
  items.clear();
  EXPECT_EQ(Select(390, 290, 410, 310, &items), S_FALSE);
  EXPECT_TRUE(items.empty());
  // Each tree must be released once. If the table still holds the new one, the recorded tree goes
  // back and the new one is released here; if the table has replaced it, the recorded tree is the
  // one left to this test.
  if (set->Symbols()[size_t(symbol)].tree == tree) {
    set->Symbols()[size_t(symbol)].tree = recorded;
    tree->Release();
  } else {
    static_cast<GCacheTree*>(recorded)->Release();  // the table let go of the stand-in instead
  }
  EXPECT_EQ(sky->RemoveLayer(points.get()), S_OK);
  std::error_code ignored;
  // The overload with an error code does not throw, so a folder that cannot be deleted does not
  // fail the test.
  std::filesystem::remove_all(folder, ignored);
}

TEST_F(SelectionFixture, AnObjectIdBeyond32BitsEndsTheSelection) {
  const std::filesystem::path folder = ScratchFolder();
  const std::string path = (folder / "big-id.gpkg").string();
  {
    OGRLayer* layer = nullptr;
    GDALDataset* ds = NewWgs84File("GPKG", path, "big", wkbPolygon, &layer);
    ASSERT_NE(ds, nullptr);
    OGRFeature* f = OGRFeature::CreateFeature(layer->GetLayerDefn());
    OGRGeometry* g = nullptr;
    // Spans 120 to 150 east and 35 to 15 south, so the view's centre at 134 east, 25 south lies
    // well inside and the rectangle is sure to meet it.
    OGRGeometryFactory::createFromWkt("POLYGON ((120 -35,150 -35,150 -15,120 -15,120 -35))", nullptr, &g);
    // Hands the geometry over to the feature, which frees it; SetGeometry, used for the points,
    // makes a copy.
    f->SetGeometryDirectly(g);
    // This is 2^31, one more than a LONG can hold; cut to 32 bits it would turn into -2147483648.
    // A GeoPackage is used because it stores ids of its own choosing in 64 bits, where a shapefile
    // just numbers its rows.
    f->SetFID(2147483648LL);
    ASSERT_EQ(layer->CreateFeature(f), OGRERR_NONE);
    OGRFeature::DestroyFeature(f);
    GDALClose(ds);
  }
  Open({FeatureLayerOf(path)}, -25, 134, 3000);
  std::vector<Item> items;
  EXPECT_EQ(Select(350, 250, 450, 350, &items), kObjectIdTooLarge);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

TEST_F(SelectionFixture, TheViewIsMatchedByAzimuthalBelow10KmAndByPerspectiveFromThere) {
  Open({FeatureLayerOf(kLand)}, -25, 134, 9.9);
  // The later cases move the observer: the display's system of that kind
  // is the same object, its centre (and height) moved in place.
  struct Case {
    double lat, lon, altKm;
    nimbrel::om::ViewProjection kind;
    // In metres while the altitude is in kilometres, so 10.0 becomes 10000. The azimuthal system
    // has no height and reads back as zero.
    double heightMetres;
  } cases[] = {
      {-25, 134, 9.9, nimbrel::om::ViewProjection::kAzimuthal, 0.0},
      {-25, 134, 10.0, nimbrel::om::ViewProjection::kPerspective, 10000.0},
      {-24, 135, 25.0, nimbrel::om::ViewProjection::kPerspective, 25000.0},
      {-26, 133, 5.0, nimbrel::om::ViewProjection::kAzimuthal, 0.0},
  };
  // Indexed by the perspective flag: 0 for azimuthal, 1 for perspective. The first two cases fill
  // the slots, then the 25 km case has to meet the object of the 10 km one and the 5 km case that
  // of the 9.9 km one.
  IUnknown* first[2] = {nullptr, nullptr};
  for (const Case& c : cases) {
    Place(c.lat, c.lon, c.altKm);
    ASSERT_EQ(DrawUntilComplete(), S_OK);
    std::vector<Item> items;
    ASSERT_EQ(Select(390, 290, 410, 310, &items), S_OK) << c.altKm;
    EXPECT_EQ(Ids(items), std::vector<LONG>{7}) << c.altKm;
    const bool perspective = c.kind == nimbrel::om::ViewProjection::kPerspective;
    IUnknown* held = perspective ? sky->perspectiveSystem : sky->azimuthalSystem;
    ASSERT_NE(held, nullptr) << c.altKm;
    if (first[perspective] == nullptr) first[perspective] = held;
    EXPECT_EQ(held, first[perspective]) << c.altKm;
    // Starts below any valid height, so a value that was not written cannot pass for the azimuthal
    // zero.
    double lat = 0, lon = 0, height = -1;
    EXPECT_EQ(nimbrel::om::ReadViewProjection(QueryAs<ISpatialReference>(held).get(), &lat, &lon, &height), c.kind);
    EXPECT_NEAR(lat, c.lat, 1e-6);
    EXPECT_NEAR(lon, c.lon, 1e-6);
    EXPECT_NEAR(height, c.heightMetres, 1e-6) << c.altKm;
    BSTR name = nullptr;
    QueryAs<ISpatialReference>(held)->get_Name(&name);
    EXPECT_EQ(std::u16string(name ? name : u""), perspective ? u"Perspective" : u"Azimuthal");
    SysFreeString(name);
  }
}

TEST_F(SelectionFixture, RowsAboveTheWindowKeepAKeyPerPixel) {
  const struct {
    LONG x, y;
  } pixels[] = {{0, -1}, {1, -1}, {0, -2}, {-1, -1}, {400, 0}, {400, -1}};
  std::set<int64_t> keys;
  for (const auto& p : pixels) {
    // The column sits in the high half and the row in the low half. Were a row of -1 widened with
    // its sign and ORed in, it would set every high bit, and (0, -1), (1, -1) and (-1, -1) would
    // share one key.
    const int64_t key = Skyvane::ScreenSampleKey(p.x, p.y);
    EXPECT_EQ(static_cast<int32_t>(uint64_t(key) >> 32), p.x);
    EXPECT_EQ(static_cast<int32_t>(key), p.y);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), std::size(pixels));

  // Every sample of a rectangle reaching above the window is its own pixel's point.
  Open({FeatureLayerOf(kLand)}, -25, 134, 3000);
  Skyvane::ScreenSampleMap samples;
  ASSERT_EQ(sky->SampleScreenRectangle(viewer, camera, sky->SelectionClockNow(), 350, -40, 450, 60, &samples), S_OK);
  ASSERT_FALSE(samples.empty());
  Ref<ICameraPick> pick = QueryAs<ICameraPick>(camera);
  bool negativeRow = false;
  for (const auto& [key, point] : samples) {
    const LONG x = static_cast<int32_t>(uint64_t(key) >> 32), y = static_cast<int32_t>(key);
    negativeRow = negativeRow || y < 0;
    double px = 0, py = 0, pz = 0;
    // Asks the camera for the same pixel directly. A sample stored under another pixel's key would
    // bring back a different point.
    ASSERT_EQ(pick->GetSurfacePoint(static_cast<ISkyvane3*>(sky), viewer, x, y, VARIANT_TRUE, &px, &py, &pz), S_OK);
    EXPECT_DOUBLE_EQ(point.X, px) << x << "," << y;
    EXPECT_DOUBLE_EQ(point.Y, py) << x << "," << y;
    EXPECT_DOUBLE_EQ(point.Z, pz) << x << "," << y;
  }
  // Proves that the loop met at least one row above the window; otherwise the comparisons would
  // say nothing about negative rows.
  EXPECT_TRUE(negativeRow);
}

int64_t g_clockCalls = 0;
// Answers 0 for the first three calls and 5000 from the fourth on, so time seems to leap while the
// sampling is under way. The count is a global because the display takes a plain function pointer,
// which cannot carry state.
int64_t JumpingClock() { return ++g_clockCalls > 3 ? 5000 : 0; }

TEST_F(SelectionFixture, ASpentSamplingBudgetStopsRefiningAndStillGivesAShape) {
  Open({FeatureLayerOf(kLand)}, -25, 134, 12000);
  // Corners far apart on the globe: the rectangle needs refining.
  Skyvane::ScreenSampleMap full, cut;
  // Taken before the clock is replaced, as the measure of how many samples the rectangle gets when
  // refining is not cut short.
  ASSERT_EQ(sky->SampleScreenRectangle(viewer, camera, sky->SelectionClockNow(), 250, 150, 550, 450, &full), S_OK);
  g_clockCalls = 0;
  sky->selectionClock = &JumpingClock;
  ASSERT_EQ(sky->SampleScreenRectangle(viewer, camera, sky->SelectionClockNow(), 250, 150, 550, 450, &cut), S_OK);
  sky->selectionClock = nullptr;
  EXPECT_LT(cut.size(), full.size());
  // Three points are the fewest that can bound an area, so the shape built below has something to
  // work with.
  ASSERT_GE(cut.size(), 3u);
  IUnknown* shape = nullptr;
  EXPECT_EQ(sky->BuildSelectionShape(viewer, camera, cut, &shape), S_OK);
  if (shape) shape->Release();
}

}  // namespace
