// Vertices per second of the feature source's geometry feeding (the whole
// of GSHHS_l_L2 through AddFeature into the engine's feature run) beside
// OGR reading the same geometries' vertices, and a second row for lines
// that cross the cube's face regions at every segment (the chord search).
//
//   bench_vector_feeding
#include <ogrsf_frmts.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "datasources/ZyrVectorSource.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Registration.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"

namespace {

constexpr const char* kLakes = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";
using Clock = std::chrono::steady_clock;
using nimbrel::om::Ref;

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// A geometry without a point collection counts as 0 vertices.
size_t Vertices(IGeometry* g) {
  Ref<IPointCollection> points = nimbrel::om::QueryAs<IPointCollection>(g);
  LONG n = 0;
  if (points) points->get_PointCount(&n);
  return static_cast<size_t>(n);
}

// Feeds the geometries (repeated) into an open run; seconds per pass.
double Feed(ZyrVectorSource& source, gmxtManager& manager, const std::vector<Ref<IGeometry>>& geometries, int passes) {
  // The clock covers the opening of each run as well as the AddFeature calls. Ids start again at 0
  // in every pass, so the passes feed the same input.
  const auto start = Clock::now();
  for (int p = 0; p < passes; ++p) {
    manager.ProcessFeaturesInit(true, true, 0, 0, 0, false);
    int32_t id = 0;
    for (const auto& g : geometries) source.AddFeature(g.get(), 0, id++, nullptr);
  }
  return Seconds(start) / passes;
}

}  // namespace

int main() {
  // Absent sample data ends the program with success, while a file that exists but does not open
  // ends it with 1.
  if (!std::filesystem::exists(kLakes)) {
    std::printf("python-cartopy-data is not installed: nothing measured\n");
    return 0;
  }
  nimbrel::om::RegisterObjectModelClasses();
  GDALAllRegister();
  Ref<ILayer> layer;
  if (FAILED(nimbrel::om::OpenLayerFromFile(kLakes, layer.put()))) return 1;
  Ref<IFeatureClass> fc;
  layer.As<IFeatureLayer>()->get_FeatureClass(fc.put());
  std::vector<Ref<IGeometry>> lakes;
  size_t lakeVertices = 0;
  {
    // The inner block releases the cursor before anything is timed. Reading stops at the first
    // result other than S_OK, and features without a shape enter neither the list nor the vertex
    // count.
    Ref<IFeatureCursor> cursor;
    fc->Search(nullptr, VARIANT_FALSE, cursor.put());
    for (;;) {
      Ref<IFeature> f;
      if (cursor->NextFeature(f.put()) != S_OK) break;
      Ref<IGeometry> g;
      f->get_Shape(g.put());
      if (!g) continue;
      lakeVertices += Vertices(g.get());
      lakes.push_back(g);
    }
  }
  // Lines zigzagging across the region borders at every segment.
  std::vector<Ref<IGeometry>> crossing;
  size_t crossingVertices = 0;
  for (int i = 0; i < 4000; ++i) {
    std::vector<WKSPointZ> points;
    for (int k = 0; k < 20; ++k)
      points.push_back({-170.0 + 17.0 * k + 0.001 * i, (k % 2 ? 50.0 : 40.0) - 0.002 * i, 0});
    Ref<IGeometry> g;
    nimbrel::om::CreateGeometry(3, {points}, false, nullptr, g.put());
    crossingVertices += points.size();
    crossing.push_back(g);
  }

  const std::filesystem::path root = std::filesystem::temp_directory_path() / "nimbrel-vector-bench";
  std::filesystem::create_directories(root);
  // Declared ahead of the manager, which receives its address, so the data set is destroyed after
  // the manager.
  vozDataSet dataSet(nullptr, root.u16string().c_str());
  dataSet.SetDataType(2);
  gmxtManager manager;
  manager.SetTargetDataSet(&dataSet);
  ZyrVectorSource source(false, true, nullptr, layer.get(), nullptr, &manager, 2);
  // A constructor returns nothing, so its failure has to be asked for here, before the first feed.
  if (source.GetErrorCode() != 0) return 1;

  const int passes = 5;
  const double feed = Feed(source, manager, lakes, passes);
  // OGR reading the same vertices.
  GDALDataset* ds = GDALDataset::Open(kLakes, GDAL_OF_VECTOR);
  // Opening the file is not timed, but each pass fetches the features from the data set again,
  // whereas Feed works on geometries already held in memory. This matters when reading the ratio.
  const auto start = Clock::now();
  double sink = 0;
  for (int p = 0; p < passes; ++p) {
    OGRLayer* l = ds->GetLayer(0);
    l->ResetReading();
    for (auto& f : *l) {
      const OGRGeometry* g = f->GetGeometryRef();
      // Flattening drops the Z and M variants of the type, so a polygon with heights is still read
      // as a polygon.
      if (!g || wkbFlatten(g->getGeometryType()) != wkbPolygon) continue;
      for (const auto* ring : *g->toPolygon())
        for (const auto& pt : *ring) sink += pt.getX();
    }
  }
  const double ogr = Seconds(start) / passes;
  GDALClose(ds);
  // Reuses the source and manager of the lakes; every pass opens its own run, so the lines do not
  // continue the previous one.
  const double crossingFeed = Feed(source, manager, crossing, passes);

  std::printf("%-28s %12s %12s %10s\n", "row", "vertices/s", "features/s", "OGR ratio");
  // The last column divides OGR's time by the feeding time, so 2.00 means that feeding took half
  // as long as OGR.
  std::printf("%-28s %12.3g %12.3g %10.2f\n", "GSHHS_l_L2 through AddFeature", lakeVertices / feed, lakes.size() / feed,
              ogr / feed);
  std::printf("%-28s %12.3g %12.3g %10s\n", "OGR reading the vertices", lakeVertices / ogr, lakes.size() / ogr, "1.00");
  std::printf("%-28s %12.3g %12.3g %10s\n", "lines crossing every segment", crossingVertices / crossingFeed,
              crossing.size() / crossingFeed, "-");
  std::filesystem::remove_all(root);
  // The comparison uses the summed coordinates, which keeps the compiler from dropping the OGR
  // loop as work without a result.
  return sink == -1 ? 1 : 0;
}
