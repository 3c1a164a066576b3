// The point scene layer build on the GSHHS lake points replicated to about
// 1,000,000 points, beside two floors measured in the same run:
//   1. reading the same features (point and attributes) through the object
//      model's cursor alone;
//   2. ogr2ogr of the same layer into a GeoPackage.
// Prints points/s of each and the two ratios.
// Usage: bench_point_cook [copies]   (default 229: 229 x 4385 = 1,004,165 points)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "jobs/PointFeatureSource.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Registration.h"
#include "platform/tessaron/psl_point_layer.h"

namespace {

using Clock = std::chrono::steady_clock;
// Seconds elapsed since the given time point; the steady clock does not jump when the system time
// is adjusted.
double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }
constexpr const char* kLakes = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so such an argument fails the positive count test
  // below and ends with status 2; later failures return 1.
  const int copies = argc > 1 ? std::atoi(argv[1]) : 229;
  if (copies < 1 || !std::filesystem::exists(kLakes)) {
    std::fprintf(stderr, "bench_point_cook: needs python-cartopy-data and a positive copy count\n");
    return 2;
  }
  nimbrel::om::RegisterObjectModelClasses();
  // The process id in the folder name keeps two runs at the same time from writing over each
  // other's files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bench_point_cook_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string points = (dir / "points.gpkg").string();
  // Each copy of the lakes shifted by a thousandth of a degree per copy.
  const std::string make =
      "ogr2ogr -q -f GPKG -dialect SQLite -nlt POINT -a_srs EPSG:4326 -nln points -sql \"WITH RECURSIVE n(k) AS "
      "(SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < " + std::to_string(copies - 1) +
      ") SELECT ST_Translate(ST_PointOnSurface(geometry), n.k * 0.001, 0, 0) AS geom, id, level, source, "
      "parent_id, area FROM GSHHS_l_L2, n\" '" + points + "' '" + kLakes + "'";
  // The recursive query yields k from 0 to copies - 1, and joining it with the lakes without a
  // condition gives copies times the lake count in rows. With the default 229 the last copy is
  // shifted by 228 x 0.001 = 0.228 degrees. ST_PointOnSurface turns each lake polygon into one
  // point lying on it.
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "bench_point_cook: ogr2ogr could not make the points\n");
    return 1;
  }
  ILayer* layer = nullptr;
  if (FAILED(nimbrel::om::OpenLayerFromFile(points.c_str(), &layer)) || layer == nullptr) return 1;
  IFeatureLayer* fl = nullptr;
  layer->QueryInterface(IFeatureLayer::kIID, reinterpret_cast<void**>(&fl));
  // These names have to match the columns selected by the query above, since they are looked up in
  // the file it wrote.
  const std::vector<BString> names = {BString(u"id"), BString(u"level"), BString(u"source"), BString(u"parent_id"),
                                      BString(u"area")};
  i3slib::Point_feature_source_impl source(fl, {4326, 4326, -1, -1, ""}, u"{}", names, BString());
  std::vector<i3slib::psl::Attribute_definition> defs;
  // The definitions drive the read below: their names choose the fields of the iterator, and their
  // indexes fetch the values.
  source.get_attribute_definitions(&defs);
  std::vector<std::string> fieldNames;
  for (const auto& d : defs) fieldNames.push_back(d.name);

  // 1. The cursor alone.
  Clock::time_point t = Clock::now();
  int64_t read = 0;
  {
    // The iterator lives in this block, so its creation and its destruction both count towards the
    // cursor time.
    std::unique_ptr<i3slib::psl::Point_iter> it(source.create_iterator(fieldNames));
    double sum = 0;
    while (it->next()) {
      // Summing the coordinate and the attributes forces the values to be fetched. The odd test on
      // the sum after the loop makes it observable, so that the optimizer cannot discard the
      // reading.
      sum += it->get_point().x;
      for (const auto& d : defs) sum += it->get_attribute(d.index).get_double();
      ++read;
    }
    if (sum == 0.5) std::puts("");
  }
  const double cursorSeconds = Seconds(t);

  // 2. ogr2ogr into a GeoPackage.
  t = Clock::now();
  const std::string copy = "ogr2ogr -q -f GPKG '" + (dir / "copy.gpkg").string() + "' '" + points + "'";
  // This time includes starting the shell and the ogr2ogr process, which matters less the more
  // points there are.
  if (std::system(copy.c_str()) != 0) return 1;
  const double ogrSeconds = Seconds(t);

  // 3. The point scene layer build into a package.
  t = Clock::now();
  auto writer = i3slib::utl::Slpk_writer::create((dir / "points.slpk").string());
  i3slib::psl::Build_report report;
  // The steps short-circuit: without a writer nothing is built, and the package is finished only
  // after a successful build. Finishing is inside the timed part.
  const bool ok = writer && i3slib::psl::create_point_scene_layer("{\"name\":\"points\"}", source, writer, 1, nullptr,
                                                                  1.0, &report) &&
                  writer->finish();
  const double cookSeconds = Seconds(t);
  const auto packageBytes = std::filesystem::file_size(dir / "points.slpk");

  // The count from the cursor pass is the numerator of all three rates, so they refer to the same
  // points.
  const double n = static_cast<double>(read);
  std::printf("points                   %lld (%d nodes, package %.1f MB)\n", static_cast<long long>(read),
              report.node_count, static_cast<double>(packageBytes) / 1e6);
  std::printf("point cook               %10.0f points/s (%.2f s)%s\n", n / cookSeconds, cookSeconds,
              ok ? "" : " FAILED");
  std::printf("cursor read alone        %10.0f points/s (%.2f s)\n", n / cursorSeconds, cursorSeconds);
  std::printf("ogr2ogr to GeoPackage    %10.0f points/s (%.2f s)\n", n / ogrSeconds, ogrSeconds);
  // The count cancels out of a ratio of rates, leaving the times the other way round: a cursor
  // read of 2 s beside a cook of 8 s prints 0.250, a cook at a quarter of the cursor's speed.
  std::printf("cook / cursor            %10.3f\n", cursorSeconds / cookSeconds);
  std::printf("cook / ogr2ogr           %10.3f\n", ogrSeconds / cookSeconds);
  fl->Release();
  layer->Release();
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
