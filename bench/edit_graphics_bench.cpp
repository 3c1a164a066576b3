// Feature graphics conversion and the edit history:
// - GeometryToVectorContainers of every GSHHS_l_L2 polygon into one
//   primary container, in vertices per second, beside memcpy of the same
//   shape buffers (the ratio), on the bare globe and with the terrain
//   placement of an attached viewer per vertex;
// - undo and redo over 1,000 snapshots (ms per step).
// Usage: bench_edit_graphics [SHAPEFILE] (default the python-cartopy-data file).
#include <gdal.h>
#include <ogr_api.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "display/Skyvane.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/windows/Registry.h"
#include "render/VectorContainers.h"

namespace {

using Clock = std::chrono::steady_clock;
// Seconds elapsed since a, on a clock that changes of the system time do not disturb.
double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Returns one geometry per polygon feature, each holding a reference the caller must release. The
// number of points is added to *points, which the caller has to set to zero first. A file that
// does not open gives an empty vector.
std::vector<IGeometry*> ReadPolygons(const std::string& path, size_t* points) {
  std::vector<IGeometry*> out;
  GDALAllRegister();
  GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  if (!ds) return out;
  OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
  while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    // wkbFlatten drops the Z and M variants of the type, so polygons with heights match too.
    // Multipolygons do not match and are skipped.
    if (g && wkbFlatten(OGR_G_GetGeometryType(g)) == wkbPolygon) {
      std::vector<std::vector<WKSPointZ>> parts;
      // The sub-geometries of a polygon are its rings, the outer one first, so each ring becomes
      // one part.
      for (int r = 0; r < OGR_G_GetGeometryCount(g); ++r) {
        OGRGeometryH ring = OGR_G_GetGeometryRef(g, r);
        std::vector<WKSPointZ> p;
        for (int i = 0; i < OGR_G_GetPointCount(ring); ++i) p.push_back({OGR_G_GetX(ring, i), OGR_G_GetY(ring, i), 0});
        *points += p.size();
        parts.push_back(std::move(p));
      }
      IGeometry* geometry = nullptr;
      if (SUCCEEDED(nimbrel::om::CreateGeometry(4, parts, true, nullptr, &geometry))) out.push_back(geometry);
    }
    // The geometry and its rings belong to the feature, so it is destroyed only after their points
    // have been copied.
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
  return out;
}

// Seconds to convert every polygon into one primary (best of three runs).
double Convert(Skyvane* sky, const std::vector<IGeometry*>& polygons) {
  // Larger than any real run time, so the first run replaces it.
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    VectorContainerList* L = sky->currentVectorList;
    // Each run starts with the primary container freed and the count at zero, outside the timed
    // span. Without this, later runs would add to the polygons of earlier ones. The result of the
    // last run stays in the list.
    VectorContainerList::FreeContainer(L->primary);
    L->geometryCount = 0;
    const auto t = Clock::now();
    for (IGeometry* g : polygons) sky->GeometryToVectorContainers(g);
    best = std::min(best, Seconds(t));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";
  char pattern[] = "/tmp/nimbrel-edit-bench-XXXXXX";
  const std::string registry = mkdtemp(pattern);
  setenv("NIMBREL_REGISTRY_DIR", registry.c_str(), 1);
  nimbrel::win::ResetRegistryForTests();
  nimbrel::om::RegisterObjectModelClasses();
  size_t points = 0;
  std::vector<IGeometry*> polygons = ReadPolygons(path, &points);
  if (polygons.empty()) {
    std::fprintf(stderr, "bench_edit_graphics: no polygons in %s\n", path.c_str());
    return 1;
  }
  std::printf("%zu polygons, %zu points\n", polygons.size(), points);

  // memcpy of the same shape buffers.
  std::vector<std::vector<uint8_t>> buffers;
  for (IGeometry* g : polygons) {
    IVertexArray* view = nullptr;
    g->QueryInterface(__uuidof(IVertexArray), reinterpret_cast<void**>(&view));
    LONG flags = 0, parts = 0, count = 0;
    BYTE* data = nullptr;
    VARIANT_BOOL reallocated = VARIANT_FALSE;
    // No buffer is passed in, so the call supplies the memory and reports through the last
    // argument whether the caller has to free it.
    view->FillVertexBuffer(&flags, &parts, &count, &data, 0, &reallocated);
    // The size is 4 bytes per part, 24 per point and 16 more: one part with 5 points gives 4 + 120
    // + 16 = 140 bytes. The bytes are copied before the buffer is freed and the view released.
    buffers.emplace_back(data, data + 4 * parts + 24 * count + 16);
    if (reallocated) std::free(data);
    view->Release();
  }
  std::vector<uint8_t> target;
  double copy = 1e30;
  for (int run = 0; run < 3; ++run) {
    const auto t = Clock::now();
    for (const auto& b : buffers) {
      // One target serves all buffers, so after the first run it has room for the largest, and the
      // best of three runs can leave out the allocations.
      target.resize(b.size());
      std::memcpy(target.data(), b.data(), b.size());
    }
    copy = std::min(copy, Seconds(t));
  }

  auto* sky = new Skyvane();
  sky->vectorDrawingOff = 0;
  // Runs before a viewer is attached, which makes it the case without terrain placement.
  const double bare = Convert(sky, polygons);
  std::printf("conversion on the bare globe: %.0f vertices/s; memcpy of the shape buffers: %.0f vertices/s\n",
              points / bare, points / copy);
  std::printf("conversion / memcpy time ratio: %.1f\n", bare / copy);

  ISkyvane3* s = static_cast<ISkyvane3*>(sky);
  ISceneViewer* viewer = nullptr;
  // If no offscreen viewer can be made, only the terrain measurement is skipped; the undo part
  // still runs.
  if (SUCCEEDED(nimbrel::om::CreateOffscreenViewer(256, 256, 0, u"edit bench", &viewer)) && viewer) {
    s->AddViewer(viewer);
    s->putref_MainViewer(viewer);
    const double placed = Convert(sky, polygons);
    std::printf("conversion with terrain placement: %.0f vertices/s (%.1f x memcpy time)\n", points / placed,
                placed / copy);
  }

  // Undo and redo over 1,000 snapshots.
  VectorContainerList* L = sky->currentVectorList;
  // Each turn opens an edit, fills a container of four blank vertices and commits it. The feature
  // ids run from 0 to 49 and repeat, so each id is committed 20 times.
  for (int i = 0; i < 1000; ++i) {
    sky->BeginEditOperation();
    // The list may hold no edit container at this point, so one is made when needed and otherwise
    // reused.
    if (L->editContainer == nullptr) L->editContainer = new GCVertices(4);
    GCVertices* e = L->editContainer;
    e->count = 4;
    for (int k = 0; k < 4; ++k) e->vertices[k] = GCVertex{};
    e->Part(0)->featureId = i % 50;
    sky->CommitEditContainer(L);
  }
  const auto t = Clock::now();
  int steps = 0;
  // All undo steps run first, so the redo steps have the whole history to walk forward again.
  for (int i = 0; i < 1000; ++i, ++steps) sky->UndoEditOperation();
  for (int i = 0; i < 1000; ++i, ++steps) sky->RedoEditOperation();
  // The average covers both directions, 2,000 steps in all. A total of 0.5 s would give 1000 * 0.5
  // / 2000 = 0.25 ms per step.
  std::printf("undo and redo over %zu snapshots: %.4f ms per step\n", L->snapshots.size(), 1000 * Seconds(t) / steps);

  if (viewer) {
    // The viewer is detached while the display still exists; this function's own reference to it
    // is released after the display's.
    s->RemoveViewer(viewer);
  }
  sky->GetNonDelegatingUnknown()->Release();
  if (viewer) viewer->Release();
  for (IGeometry* g : polygons) g->Release();
  std::filesystem::remove_all(registry);
  return 0;
}
