// The display's drawing interfaces on llvmpipe, per 512 x 512 frame of the
// whole globe, with the GSHHS_c_L1 rings as lines:
// - drawn through IAppDisplay::DrawPolyline (densifying check, vertex
//   buffer, globe positions) beside a bare glBegin / glVertex3d loop over
//   the same globe positions (ratio of the drawing time per frame);
// - recorded through IDisplay3DPriv3 (line strips of AddVertices) into a
//   drawing tree and drawn, beside one glDrawArrays over a prebuilt array
//   (ratio of the drawing time per frame).
// Usage: bench_display_drawing [SHAPEFILE] (default the python-cartopy-data file).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/FrameBench.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Registration.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/EngineTypes.h"
#include "platform/windows/Registry.h"
#include "render/cachetree/GCacheTree.h"

using frame_bench::Ring;

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
  const std::vector<Ring> rings = frame_bench::ReadRings(path);
  if (rings.empty()) {
    std::fprintf(stderr, "bench_display_drawing: %s: no rings\n", path.c_str());
    return 1;
  }
  size_t points = 0;
  for (const Ring& r : rings) points += r.size() / 2;
  std::printf("%zu rings, %zu points\n", rings.size(), points);

  char pattern[] = "/tmp/nimbrel-display-drawing-bench-XXXXXX";
  const std::string registry = mkdtemp(pattern);
  setenv("NIMBREL_REGISTRY_DIR", registry.c_str(), 1);
  nimbrel::win::ResetRegistryForTests();
  nimbrel::om::RegisterObjectModelClasses();

  auto bench = std::make_unique<frame_bench::BenchDisplay>(512, u"display drawing bench");
  Skyvane* sky = bench->sky;
  frame_bench::AfterDraw& sink = bench->sink;
  auto frames = [&](int count) { return bench->Frames(count); };
  const int n = 20;
  const double bare = frames(n);

  // The rings as polylines of the object model, and their globe positions.
  std::vector<IGeometry*> lines;
  std::vector<std::vector<double>> positions;
  for (const Ring& r : rings) {
    std::vector<WKSPointZ> part;
    std::vector<double> globe;
    for (size_t i = 0; i + 1 < r.size(); i += 2) {
      part.push_back({r[i], r[i + 1], 0});
      double g[3];
      sky->GlobeVertex(r[i], r[i + 1], 0, g);
      globe.insert(globe.end(), {g[0], g[1], g[2]});
    }
    IGeometry* line = nullptr;
    nimbrel::om::CreateGeometry(3, {part}, false, nullptr, &line);
    lines.push_back(line);
    positions.push_back(std::move(globe));
  }

  // ---- DrawPolyline beside glBegin / glVertex3d ----
  sky->drawMode = 2;
  sky->textureTableLoaded = 1;
  sink.draw = [&] {
    glColor4d(1, 1, 0, 1);
    for (IGeometry* line : lines) sky->DrawPolyline(line);
  };
  const double throughDisplay = frames(n);
  sink.draw = [&] {
    glColor4d(1, 1, 0, 1);
    for (const std::vector<double>& globe : positions) {
      glBegin(GL_LINE_STRIP);
      for (size_t i = 0; i < globe.size(); i += 3) glVertex3d(globe[i], globe[i + 1], globe[i + 2]);
      glEnd();
    }
  };
  const double bareLoop = frames(n);
  std::printf("DrawPolyline: %.2f ms per frame of lines; glBegin/glVertex3d: %.2f ms; ratio %.2f\n",
              throughDisplay - bare, bareLoop - bare, (throughDisplay - bare) / (bareLoop - bare));

  // ---- recorded into a drawing tree beside one glDrawArrays ----
  GCacheTree tree;
  sky->drawTree = &tree;
  tree.flags |= kGCacheUnlitFlag;
  IDisplay3DPriv3* priv = sky;
  priv->SetColor90(1, 1, 0);
  for (const std::vector<double>& globe : positions) {
    priv->BeginLineStrip();
    for (size_t i = 0; i < globe.size(); i += 3) {
      double v[3] = {globe[i], globe[i + 1], globe[i + 2]};
      priv->AddVertices79(v);
    }
    priv->EndLineStrip();
  }
  vozDrawCachePars pars{};
  pars.alphaFactor = 0.05f;
  pars.polygonOffsetUnits = 60.0f;
  pars.normalPass = 1;
  pars.opacity = 255;
  pars.polygonOffsetMode = 10;
  pars.opaquePass = 1;
  pars.transparentPass = 1;
  pars.display = sky;
  for (double& c : pars.color) c = 1.0;
  sink.draw = [&] { tree.Draw(&pars); };
  const double treeDrawn = frames(n);
  // The same lines as segment pairs in one array, drawn by one call.
  std::vector<float> array;
  for (const std::vector<double>& globe : positions) {
    for (size_t i = 3; i < globe.size(); i += 3) {
      for (size_t k = i - 3; k < i + 3; ++k) array.push_back(float(globe[k]));
    }
  }
  sink.draw = [&] {
    glColor4d(1, 1, 0, 1);
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(3, GL_FLOAT, 0, array.data());
    glDrawArrays(GL_LINES, 0, GLsizei(array.size() / 3));
    glDisableClientState(GL_VERTEX_ARRAY);
  };
  const double arrayDrawn = frames(n);
  sink.draw = nullptr;
  std::printf("drawing tree: %.2f ms per frame of lines; one glDrawArrays: %.2f ms; ratio %.2f\n",
              treeDrawn - bare, arrayDrawn - bare, (treeDrawn - bare) / (arrayDrawn - bare));
  std::printf("bare frame: %.2f ms\n", bare);

  sky->drawTree = nullptr;
  sky->drawMode = 0;
  sky->textureTableLoaded = 0;
  for (IGeometry* line : lines) line->Release();
  bench.reset();
  std::filesystem::remove_all(registry);
  return 0;
}
