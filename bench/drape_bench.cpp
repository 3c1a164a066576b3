// Draping on llvmpipe and the tessellator's cost:
// - the frame time of a 512 x 512 frame of the whole globe with all land
//   polygons of GSHHS_c_L1 draped, beside the same frame without them;
// - vertices per second of SkyvaneTess (chunk storage and the display's
//   primitive slots) beside direct GLU tessellator calls on the same rings.
// - placing 2,000 labels of visible symbols with the conflict grid: the two
//   passes of the deferred drawing in a frame, beside the same frame without
//   them (ms per frame).
// Usage: bench_drape [SHAPEFILE] (default the python-cartopy-data file).
#include <gdal.h>
#include <ogr_api.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/FrameBench.h"
#include "display/Skyvane.h"
#include "framework/SkyvaneEvents.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/GL.h"
#include "platform/windows/Registry.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Fonts.h"
#include "render/OcclusionQueries.h"
#include "render/cachetree/GCacheTree.h"
#include "render/SkyvaneTess.h"
#include "render/graphics/GCVertices.h"

namespace {

using frame_bench::AfterDraw;
using frame_bench::Ring;
using frame_bench::ReadRings;
using frame_bench::Seconds;

// The display's primitive slots counting what the tessellator hands them.
class CountingDisplay : public SimpleSkyvane {
 public:
  // Counts calls of AddVertices79, each taken as one emitted vertex. It is not reset between
  // rounds, so the figure printed is the total of all 20 rounds, like g_gluVertices.
  long vertices = 0;
  // The Begin slots only report success, so the measured time holds the tessellator's work and its
  // calls into the slots, but no drawing.
  HRESULT BeginTriangles() override { return S_OK; }
  HRESULT BeginTriangleStrip() override { return S_OK; }
  HRESULT BeginTriangleFan() override { return S_OK; }
  HRESULT BeginPrimitive(LONG, VARIANT_BOOL, VARIANT_BOOL) override { return S_OK; }
  HRESULT AddVertices79(double*) override {
    ++vertices;
    return S_OK;
  }
};

long g_gluVertices = 0;
void APIENTRY CountBegin(GLenum) {}
void APIENTRY CountVertex(void*) { ++g_gluVertices; }
void APIENTRY CountEnd() {}
// GLU calls this where edges cross or vertices coincide, and it keeps the returned pointer until
// the polygon ends. Growing the outer vector moves the inner ones, which leaves their heap buffers
// in place, so addresses handed out earlier stay valid. Storing the coordinates directly in one
// growing vector of doubles would break that.
void APIENTRY Combine(GLdouble c[3], void*[4], GLfloat[4], void** out) {
  static std::vector<std::vector<double>> made;
  made.push_back({c[0], c[1], c[2]});
  *out = made.back().data();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
  const std::vector<Ring> rings = ReadRings(path);
  if (rings.empty()) {
    std::fprintf(stderr, "bench_drape: %s: no polygons\n", path.c_str());
    return 1;
  }
  // A ring is a flat array with two doubles per point, hence the division by two.
  size_t points = 0;
  for (const Ring& r : rings) points += r.size() / 2;
  std::printf("%zu polygons, %zu points\n", rings.size(), points);

  char pattern[] = "/tmp/nimbrel-drape-bench-XXXXXX";
  const std::string registry = mkdtemp(pattern);
  setenv("NIMBREL_REGISTRY_DIR", registry.c_str(), 1);
  nimbrel::win::ResetRegistryForTests();
  nimbrel::om::RegisterObjectModelClasses();

  // ---- the tessellator beside GLU ----
  {
    auto* display = new CountingDisplay();
    // The display is released through this unknown and not deleted. Its vertex count has to be
    // read before that release.
    IUnknown* output = display->GetNonDelegatingUnknown();
    SkyvaneTess tess;
    const int rounds = 20;
    const double ours = Seconds([&] {
      for (int n = 0; n < rounds; ++n) {
        for (const Ring& r : rings) {
          tess.BeginPolygon(false, false, output, true);
          // The bound leaves out the ring's last point, which in a closed ring repeats the first.
          // With 5 points there are 10 doubles, i runs over 0, 2, 4 and 6, and 4 vertices are
          // added.
          for (size_t i = 0; i + 3 < r.size(); i += 2) tess.AddVertexXYZ(r[i], r[i + 1], 0.0);
          tess.EndPolygon();
        }
      }
    });
    // The coordinates are widened to x, y, z triples before the clock starts, with the same last
    // point left out, so both tessellators receive the same vertices.
    std::vector<std::vector<double>> coords(rings.size());
    for (size_t k = 0; k < rings.size(); ++k)
      for (size_t i = 0; i + 3 < rings[k].size(); i += 2) coords[k].insert(coords[k].end(), {rings[k][i], rings[k][i + 1], 0.0});
    const double direct = Seconds([&] {
      for (int n = 0; n < rounds; ++n) {
        for (std::vector<double>& c : coords) {
          // Creating, setting up and deleting a tessellator for each polygon is part of the direct
          // time.
          GLUtesselator* t = gluNewTess();
          gluTessCallback(t, GLU_TESS_BEGIN, reinterpret_cast<void(APIENTRY*)()>(&CountBegin));
          gluTessCallback(t, GLU_TESS_VERTEX, reinterpret_cast<void(APIENTRY*)()>(&CountVertex));
          gluTessCallback(t, GLU_TESS_END, reinterpret_cast<void(APIENTRY*)()>(&CountEnd));
          // With an edge flag callback set, GLU emits only separate triangles, no strips or fans,
          // so g_gluVertices grows by three per triangle.
          gluTessCallback(t, GLU_TESS_EDGE_FLAG, reinterpret_cast<void(APIENTRY*)()>(&CountBegin));
          gluTessCallback(t, GLU_TESS_COMBINE, reinterpret_cast<void(APIENTRY*)()>(&Combine));
          // The older GLU call opens the polygon and its first contour together, so no separate
          // contour calls are needed.
          gluBeginPolygon(t);
          // The same address serves as coordinates and as vertex data. GLU hands the data pointer
          // to CountVertex later, so c must not be resized before gluEndPolygon.
          for (size_t i = 0; i < c.size(); i += 3) gluTessVertex(t, &c[i], &c[i]);
          gluEndPolygon(t);
          gluDeleteTess(t);
        }
      }
    });
    // One point per ring is subtracted for the last point that both loops skip. Two rings of 5
    // points give 10 - 2 = 8 vertices a round, or 160 over 20 rounds.
    const double input = double(points - rings.size()) * rounds;
    std::printf("SkyvaneTess: %.0f input vertices/s (%ld emitted)\n", input / ours, display->vertices);
    std::printf("GLU direct:  %.0f input vertices/s (%ld emitted)\n", input / direct, g_gluVertices);
    std::printf("tessellator cost ratio (SkyvaneTess time / GLU time): %.3f\n", ours / direct);
    output->Release();
  }

  // ---- frames with and without the draped land ----
  {
    // The bench display lives in this block, so it is destroyed before the registry folder is
    // removed at the end.
    frame_bench::BenchDisplay bench(512, u"drape bench");
    Skyvane* sky = bench.sky;
    frame_bench::AfterDraw& sink = bench.sink;
    auto frames = [&](int count) { return bench.Frames(count); };
    const int n = 20;
    // Taken before a draw function is set; the draped and labelled times are compared with this
    // baseline.
    const double bare = frames(n);
    sink.draw = [&] {
      glColor4d(1, 0, 0, 1);
      for (const Ring& r : rings) sky->FillDrapedPolygonPart(int32_t(r.size() / 2), r.data());
    };
    const double draped = frames(n);
    sink.draw = nullptr;
    std::printf("frame, bare globe: %.2f ms; with %zu draped polygons: %.2f ms; ratio %.2f\n", bare, rings.size(),
                draped, draped / bare);

    // 2,000 billboard symbols with one-line labels in a grid over the
    // visible hemisphere, in one label class with conflict detection.
    {
      gmxiDataSet* set = sky->internalGraphicsSet;
      GCacheTree symbol, text;
      symbol.AddGroupNode();
      symbol.AddColorNode(40, 200, 90, 255);
      symbol.BeginPrimitive(kGCacheV3F);
      symbol.AddDrawRange(4);
      // The corners of a unit square as two triangles sharing the diagonal from (-0.5, -0.5) to
      // (0.5, 0.5), both counterclockwise in x and y.
      const double square[6][3] = {{-0.5, -0.5, 0.1}, {0.5, -0.5, 0.1}, {0.5, 0.5, 0.1},
                                   {-0.5, -0.5, 0.1}, {0.5, 0.5, 0.1},  {-0.5, 0.5, 0.1}};
      for (const auto& v : square) symbol.AddVertex(kGCacheV3F, v);
      text.fontRecord = new GCacheFontRecord{String(u"DejaVu Sans"), 12.0, 0, 0};
      set->SetSymbolCount(2);
      set->Symbols()[0].tree = &symbol;
      set->Symbols()[0].flags = 1u << 2;  // a billboard
      set->Symbols()[1].tree = &text;
      vozLabel label;
      // Index 1 selects the text tree, while the parts below use symbol 0, the square.
      label.symbolIndex = 1;
      label.conflictDetection = 1;
      std::vector<vozLabel*> entries{&label};
      const int columns = 50, rows = 40, count = columns * rows;
      // Declared after the label and its entries, so it is destroyed before them; its parts hold
      // the address of entries as a plain integer.
      GCVertices container(count);
      container.kind = 9;
      container.scale = 0.01;
      container.SetPartCount(count);
      for (int k = 0; k < count; ++k) {
        GCPart* part = container.Part(k);
        part->firstVertex = k;
        part->pickOwner = reinterpret_cast<uint64_t>(set);
        part->symbolIndex = 0;
        part->shared = part->worldSized = part->secondPass = -1;
        part->featureId = k;
        part->labels = reinterpret_cast<uint64_t>(&entries);
        // All parts share one label class, so the text is told apart by the key k, which is also
        // the part's featureId.
        IntStringHashMap::Insert(&label.textCache, k, String(("Label " + std::to_string(k)).c_str()));
        GCVertex& v = container.vertices[k];
        // The column is k % 50 and the row the integer quotient k / 50. k = 0 lands at (-60, -60);
        // k = 1999 has column 49 and row 39 and lands at (60, 60). Dividing by columns - 1 and
        // rows - 1 puts the outer symbols exactly on the limits.
        v.lon = -60.0 + 120.0 * (k % columns) / (columns - 1);
        v.lat = -60.0 + 120.0 * (k / columns) / (rows - 1);
        double g[3];
        sky->GlobePosition(v.lon, v.lat, 0, g);
        v.globe = WKSPointZ{g[0], g[1], g[2]};
      }
      container.count = count;
      int printed = 0;
      sink.draw = [&] {
        // Restarted once per frame, before the first pass and not between the two.
        GetOcclusionQueryPool().next = 0;
        sky->DrawGraphicsWithNames(&container);
        // Hands the first pass's commands to GL for execution before the second pass is issued.
        glFlush();
        vozBitmapFont* font = sky->fontManager ? sky->fontManager->CurrentFont() : nullptr;
        // The print count runs on from frame to frame, so its value before the second pass is kept
        // to be subtracted.
        const int before = font ? font->GetPrintCount() : 0;
        SecondPassFlag() = 1;
        sky->DrawGraphicsWithNames(&container);
        // Both flags are cleared after the second pass, so the next frame's first call does not
        // start with them set.
        SecondPassFlag() = 0;
        SecondPassRequestedFlag() = 0;
        vozBitmapFont* after = sky->fontManager ? sky->fontManager->CurrentFont() : nullptr;
        // The earlier count is subtracted only if the font is still the same one: 500 before and
        // 620 after give 120. A font that became current during the pass has no earlier reading,
        // so its whole count is taken. Each frame overwrites the value, and the last one is
        // printed.
        printed = after ? after->GetPrintCount() - (after == font ? before : 0) : 0;
      };
      const double labelled = frames(n);
      // The draw function refers to the container and other locals of this block, so it is dropped
      // before they go out of scope.
      sink.draw = nullptr;
      std::printf("frame with %d symbols and their labels (conflict grid, %d printed): %.2f ms; labels %.2f ms per frame\n",
                  count, printed, labelled, labelled - bare);
      for (int k = 0; k < container.PartCount(); ++k) container.Part(k)->drawable = nullptr;  // borrowed
      // Both trees are stack objects, so the set's pointers to them are cleared before its symbols
      // are dropped and the block ends.
      set->Symbols()[0].tree = set->Symbols()[1].tree = nullptr;
      set->SetSymbolCount(0);
    }
  }
  std::filesystem::remove_all(registry);
  return 0;
}
