// Picking on llvmpipe, on a 1024 x 768 view of the globe:
// (1) one pick at a pixel (LocateFeature) beside one frame draw of the same
//     view in the same run;
// (2) the record walk of the element queries over a full buffer of
//     synthetic records beside a plain loop reading the same words;
// (3) the selection inside a rectangle of half the view over the GSHHS land
//     polygons beside OGR's own spatial-filter search with the final polygons.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <ogrsf_frmts.h>

#include "bench/FrameBench.h"
#include "display/Skyvane.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "overlays/SelectionRecords.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/DataSet.h"
#include "platform/windows/Registry.h"

using frame_bench::Seconds;

// Sections (1) and (3) share the view and the globe set up first, while (2) uses neither and works
// on memory alone. Each section times both of its sides with Seconds in this one process, so the
// printed ratios compare work done under the same load. The registry is set up before the view is
// built, and the globe is detached and released last.
int main() {
  frame_bench::StartBenchRegistry("picking");
  frame_bench::BenchView view(1024, 768, u"picking bench");
  Skyvane* const sky = view.sky;
  ISkyvane3* const s = view.s;
  ISceneViewer* const viewer = view.viewer;
  ICamera* const camera = view.camera;
  // The globe holds the land polygons for (3); the frame does not draw them.
  const char* land = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
  IGlobeObject* globe = nullptr;
  nimbrel::om::CreateGlobe(&globe);
  {
    IFeatureClass* fc = nullptr;
    nimbrel::om::OpenFeatureClass(land, nullptr, &fc);
    IFeatureLayer* layer = nullptr;
    PlinCreateInstance(CLSID_FeatureLayer, nullptr, 0, IFeatureLayer::kIID, reinterpret_cast<void**>(&layer));
    ILayerGlobeProperties* properties = nullptr;
    PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, 0, ILayerGlobeProperties::kIID,
                       reinterpret_cast<void**>(&properties));
    ILayerExtensions* extensions = nullptr;
    IGlobeLayers* layers = nullptr;
    // The order of the tests matters: the interface queries on layer run only once layer is known
    // to be non-null, and a failure at one step skips the later ones and ends the run with 1.
    if (fc == nullptr || layer == nullptr || properties == nullptr ||
        FAILED(layer->QueryInterface(ILayerExtensions::kIID, reinterpret_cast<void**>(&extensions))) ||
        FAILED(globe->QueryInterface(IGlobeLayers::kIID, reinterpret_cast<void**>(&layers)))) {
      std::fprintf(stderr, "cannot open %s\n", land);
      return 1;
    }
    // The layer gets its feature class and its draped properties before it joins the globe, so the
    // globe never holds it half configured. The releases below give up only the local references,
    // and section (3) still needs the layer through the globe.
    layer->putref_FeatureClass(fc);
    properties->put_DataType(2);
    properties->put_Draped(VARIANT_TRUE);
    extensions->AddExtension(properties);
    layers->AddLayer(layer);
    layers->Release();
    extensions->Release();
    properties->Release();
    layer->Release();
    fc->Release();
  }
  s->putref_Globe(globe);
  view.Place(20, 10, 6000);
  // Drawing is run to completion before a timer starts, so that first-draw work weighs less on the
  // measured frames and picks.
  view.DrawUntilComplete(500);

  // (1) A pick beside a frame.
  {
    const int n = 20;
    // glFinish below acts on the current context, so the viewer's context has to be current first.
    viewer->MakeContextCurrent();
    const double frame = Seconds([&] {
      for (int i = 0; i < n; ++i) {
        sky->DrawScene(camera, false);
        // OpenGL calls may return before the drawing is done. Waiting here puts the rendering
        // itself inside the timed interval instead of just the issuing of commands.
        glFinish();
      }
    });
    IUnknown* container = nullptr;
    LONG index = 0;
    const double pick = Seconds([&] {
      for (int i = 0; i < n; ++i) {
        // The pixel moves one column per round, from 512 to 531 on the middle row 384, so the 20
        // picks do not repeat one position.
        sky->LocateFeature(viewer, 512 + i, 384, &container, &index);
        // Each result is released and cleared at once, so that a round which finds nothing cannot
        // release the previous round's container again.
        if (container) container->Release(), container = nullptr;
      }
    });
    std::printf("pick at a pixel: %.2f ms; frame: %.2f ms\n", pick / n * 1000, frame / n * 1000);
    std::printf("pick / frame: %.2f\n", pick / frame);
  }

  // (2) The record walk over a full buffer beside a plain read of its words.
  {
    // This int serves only for its address: the record is constructed with it, and LiveRecordsOf
    // below gets the same address.
    int display = 0;
    gmxiDataSet record(&display);
    const auto address = reinterpret_cast<uintptr_t>(&record);
    std::vector<uint32_t> words;
    int64_t records = 0;
    const size_t size = 16777216;
    // A record takes six words, and the loop stops when another whole one would not fit: 16777216
    // / 6 gives 2796202 records in 16777212 words, with the last four places left unfilled.
    while (words.size() + 6 <= size) {
      const bool surface = records % 16 == 0;
      // The record's address is split into its low and then its high 32 bits. Every sixteenth
      // record, starting with number 0, carries all-ones words there and 0xFFFFFFFE as its last
      // word; the others cycle through 0 to 999 in that place.
      words.insert(words.end(), {3u, uint32_t(records * 977u), uint32_t(records * 977u + 5),
                                 surface ? 0xFFFFFFFFu : uint32_t(address & 0xFFFFFFFFu),
                                 surface ? 0xFFFFFFFFu : uint32_t(uint64_t(address) >> 32),
                                 surface ? 0xFFFFFFFEu : uint32_t(records % 1000)});
      ++records;
    }
    const DataSetRecordLookup lookup = LiveRecordsOf(&display);
    size_t kept = 0;
    const int rounds = 5;
    const double walk = Seconds([&] {
      // Adding up the result sizes uses each walk's result, and dividing by rounds when printing
      // gives the number kept per walk.
      for (int i = 0; i < rounds; ++i) kept += WalkQueryRecords(words.data(), words.size(), records, lookup).size();
    });
    // The volatile total keeps the optimizer from dropping the plain loop, while the inner sum
    // stays an ordinary local so that the reading itself is not slowed.
    volatile uint64_t sum = 0;
    const double plain = Seconds([&] {
      for (int i = 0; i < rounds; ++i) {
        uint64_t local = 0;
        for (size_t k = 0; k < words.size(); ++k) local += words[k];
        sum = sum + local;
      }
    });
    std::printf("record walk over %lld records: %.1f ms (%zu kept); plain read: %.2f ms\n",
                static_cast<long long>(records), walk / rounds * 1000, kept / rounds, plain / rounds * 1000);
    std::printf("record walk / plain read: %.1f\n", walk / plain);
  }

  // (3) The selection beside OGR's own search with the polygons it made.
  {
    // The rectangle is 512 x 384 pixels, half the view's width and half its height, centred in the
    // 1024 x 768 window.
    const LONG x0 = 256, y0 = 192, x1 = 768, y1 = 576;
    const int rounds = 5;
    LONG items = 0;
    HRESULT selected = S_OK;
    const double select = Seconds([&] {
      for (int i = 0; i < rounds; ++i) {
        IUnknown* result = nullptr;
        // Only the last round's status survives to be printed; the result of each round is
        // released inside the timed loop.
        selected = sky->SelectByScreenShape(viewer, x0, y0, x1, y1, 0, 0, &result);
        if (result) result->Release();
      }
    });
    Skyvane::ScreenSampleMap samples;
    // The same rectangle is sampled and turned into a shape once more, outside the timers, because
    // OGR's search needs the selection polygons themselves as its filters.
    sky->SampleScreenRectangle(viewer, camera, sky->SelectionClockNow(), x0, y0, x1, y1, &samples);
    IUnknown* shape = nullptr;
    sky->BuildSelectionShape(viewer, camera, samples, &shape);
    std::vector<OGRPolygon> polygons;
    IGeometryCollection* collection = nullptr;
    if (shape) shape->QueryInterface(IGeometryCollection::kIID, reinterpret_cast<void**>(&collection));
    LONG pieces = 0;
    if (collection) collection->get_GeometryCount(&pieces);
    // Without a shape or a collection, pieces stays 0, the polygon list is empty and the OGR loop
    // searches nothing.
    for (LONG i = 0; i < pieces; ++i) {
      IGeometry* piece = nullptr;
      collection->get_Geometry(i, &piece);
      std::vector<std::vector<WKSPointZ>> rings;
      nimbrel::om::GetGeometryParts(piece, rings);
      OGRPolygon polygon;
      // Z is dropped, as the filter works in the plane. closeRings repeats the first point where a
      // ring is open, and addRing copies the ring, so the local one may go out of scope. OGR takes
      // the first ring as the exterior and later ones as holes.
      for (const auto& part : rings) {
        OGRLinearRing ring;
        for (const WKSPointZ& p : part) ring.addPoint(p.X, p.Y);
        ring.closeRings();
        polygon.addRing(&ring);
      }
      polygons.push_back(polygon);
      piece->Release();
    }
    if (collection) collection->Release();
    if (shape) shape->Release();
    GDALDataset* ds = static_cast<GDALDataset*>(GDALOpenEx(land, GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
    const double ogr = Seconds([&] {
      // The data set is opened before the timer starts, and a null one makes the loop end at once.
      for (int i = 0; i < rounds && ds != nullptr; ++i) {
        OGRLayer* layer = ds->GetLayer(0);
        for (OGRPolygon& polygon : polygons) {
          layer->SetSpatialFilter(&polygon);
          layer->ResetReading();
          while (OGRFeature* f = layer->GetNextFeature()) {
            // A feature that passes the filter of two polygons is counted twice. The total runs
            // over all rounds and is divided by rounds when printed.
            ++items;
            OGRFeature::DestroyFeature(f);
          }
        }
        layer->SetSpatialFilter(nullptr);
      }
    });
    if (ds) GDALClose(ds);
    std::printf("selection of half the view: %.2f ms (0x%08X, %zu pieces); OGR search: %.2f ms (%ld features)\n",
                select / rounds * 1000, unsigned(selected), polygons.size(), ogr / rounds * 1000,
                long(items / rounds));
    std::printf("selection / OGR search: %.1f\n", select / ogr);
  }

  // The scene lets go of the globe before the local reference is released.
  s->putref_Globe(nullptr);
  globe->Release();
  return 0;
}
