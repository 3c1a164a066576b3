// Speed of the interior-node content: the triangle reduction (plain and
// welded) on the EGM96 surface cut into four children at the default
// budget, beside one measuring pass over the same triangles (the floor of
// any pass); whole merges of four textured children; the DXT path beside
// bare squish on the same pixels.
#include <squish.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "cooker/NodeMerge.h"
#include "cooker/TriangleReduction.h"
#include "cooker/skyvane/DdsEncoder.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/quenchel/Quenchel.h"
#include "tests/cooker/SurfaceFixture.h"
#include "tests/cooker/WorldImage.h"
#include "tilecache/PixelHelpers.h"

namespace {

using Clock = std::chrono::steady_clock;

// The best of a few runs, in seconds; setup runs untimed before each.
double Best(int runs, const std::function<void()>& setup, const std::function<void()>& work) {
  // Larger than any real run, so the first time replaces it. The minimum is kept because other
  // load on the machine can only lengthen a run.
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    setup();
    const auto t0 = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Builds one child for each mesh, in order; fresh calls it again after every new copy of the
// meshes.
std::vector<TriangleReduction::Child> AsChildren(std::vector<surface::SoupMesh>& meshes, bool ids) {
  std::vector<TriangleReduction::Child> c;
  for (auto& m : meshes) c.push_back(m.AsChild(ids));
  return c;
}

// One pass of measuring: every triangle's shortest edge into a list and
// the threshold picked from it.
double MeasuringPass(const std::vector<TriangleReduction::Child>& children, int64_t excess) {
  std::vector<double> measures;
  for (const auto& c : children) {
    for (uint32_t t = 0; t < c.triangles; ++t) {
      const float* v = TriangleReduction::Vertex(c, t, 0);
      // Deleted triangles add no measure, so the list can be shorter than the triangle count.
      if (TriangleReduction::IsDeleted(v)) continue;
      WKSPointZ p[3];
      for (int k = 0; k < 3; ++k) {
        // A vertex takes eight floats, with its position in the last three. The first two are
        // scaled from degrees to metres and the third is used as it stands. For k = 2 the position
        // is at v[21] to v[23].
        const float* q = v + 8 * k;
        p[k] = {q[5] * surface::kMetresPerDegree, q[6] * surface::kMetresPerDegree, q[7]};
      }
      measures.push_back(std::min({(p[1] - p[0]).Norm(2), (p[2] - p[1]).Norm(2), (p[0] - p[2]).Norm(2)}));
    }
  }
  // Finds the value of rank excess without a full sort, in linear time on average. With measures
  // 5, 1, 4, 2, 3 and excess 3 the result is 4, with the three smaller ones before it. The excess
  // must be at least 0 and below the number of measures.
  std::nth_element(measures.begin(), measures.begin() + excess, measures.end());
  return measures[static_cast<size_t>(excess)];
}

}  // namespace

int main() {
  surface::Geoid geoid;
  // Without the geoid data there is nothing to measure; this counts as a skip, with status 0.
  if (!geoid.Load()) {
    std::printf("%s is not installed\n", surface::kGeoid);
    return 0;
  }
  const surface::Region region;
  // Stays unchanged for the whole run; each timed reduction works on a copy, so all start from the
  // same triangles.
  const std::vector<surface::SoupMesh> original =
      surface::CutIntoChildren(region, [&](double lon, double lat) { return geoid.At(lon, lat); });
  int64_t triangles = 0;
  for (const auto& m : original) triangles += m.Triangles();
  const int64_t budget = 19999;

  std::vector<surface::SoupMesh> meshes;
  std::vector<TriangleReduction::Child> children;
  // Runs as the untimed setup, so copying the meshes is not charged to the work.
  auto fresh = [&](bool ids) {
    meshes = original;
    children = AsChildren(meshes, ids);
  };
  double sink = 0;
  // Uses the same excess as the reductions below. Adding the thresholds to sink gives the result
  // of the pass a use.
  const double measure = Best(5, [&] { fresh(false); }, [&] { sink += MeasuringPass(children, triangles - budget); });

  TriangleReduction::Params params;
  params.budget = budget;
  params.mode = 1;
  params.scale = surface::kMetresPerDegree;
  // The number of triangles above the budget: 50,000 triangles would give 30,001.
  params.startExcess = triangles - budget;
  params.interiorPasses = true;
  TriangleReduction::State plainState;
  const double plain = Best(3, [&] { fresh(false); },
                            [&] {
                              // Every run needs an empty state with the full live count. The
                              // variable lies outside the lambda so that the last run's counts can
                              // be printed.
                              plainState = TriangleReduction::State();
                              plainState.live = triangles;
                              TriangleReduction::ReducePlain(children.data(), 4, params, &plainState);
                            });
  TriangleReduction::State weldState;
  const double weld = Best(3, [&] { fresh(true); },
                           [&] {
                             // Grid and pool are new in each run, so building and destroying them
                             // is part of the welded time.
                             PointGrid grid;
                             StarTrianglePool pool;
                             weldState = TriangleReduction::State();
                             weldState.live = triangles;
                             TriangleReduction::SetWeldBox(children.data(), 4, params.scale, &pool);
                             // Welding comes before the reduction, which goes on with the same
                             // grid, pool and state; the time covers both.
                             TriangleReduction::WeldChildren(children.data(), 4, params.scale, true, &grid, &pool,
                                                             &weldState);
                             TriangleReduction::ReduceWelded(children.data(), 4, params, &grid, &pool, &weldState);
                           });
  const double pass = triangles / measure;
  std::printf("measuring pass   %12.0f triangles/s\n", pass);
  // The ratio comes down to measure / plain: a pass of 0.01 s beside a reduction of 0.2 s prints
  // 0.050.
  std::printf("plain reduction  %12.0f triangles/s  (%.3f of the measuring pass; %lld left after %d passes)\n",
              triangles / plain, (triangles / plain) / pass, static_cast<long long>(plainState.live),
              plainState.passes);
  std::printf("welded reduction %12.0f triangles/s  (%.3f of the measuring pass; %lld left after %d passes)\n",
              triangles / weld, (triangles / weld) / pass, static_cast<long long>(weldState.live), weldState.passes);

  // Whole merges of four textured children (256 x 256 RGB each).
  {
    MLT::MLT_Handler handler(nullptr);
    MergeEnvironment env;
    env.geographic = true;
    // These callbacks send the merge's output back into the handler. They hold it by reference, so
    // the handler must outlive env.
    env.setMesh = [&](int64_t id, LONG n, const uint8_t* d) { return handler.SetLODNodeMeshData(id, n, d); };
    env.setRegions = [&](int64_t id, LONG n, const uint8_t* d) { return handler.SetLODNodeRegionsData(id, n, d); };
    env.setRegionIDs = [&](int64_t id, LONG n, const uint8_t* d) { return handler.SetLODNodeRegionIDsData(id, n, d); };
    // A header of 20 bytes, then 196,608 bytes of uniform grey, 196,628 in all. The last header
    // field repeats the pixel byte count.
    std::vector<uint8_t> texture(20 + 256 * 256 * 3, 128);
    const int32_t header[5] = {256, 256, 3, 2, 256 * 256 * 3};
    std::memcpy(texture.data(), header, 20);
    // Context and buffers are shared by all the merge runs rather than made anew for each.
    NodeBuildContext context;
    MeshBuffers buffers;
    // Clears and rebuilds the whole tree before each run, since a merge writes its results into
    // the handler.
    auto setup = [&] {
      handler.Clear(false);
      MLT::SphereNode parent;
      parent.NodeId() = 1;
      parent.center = {region.Lon(region.cells / 2), region.Lat(region.cells / 2), 0};
      parent.childCount = 4;
      parent.FirstChildId() = 2;
      parent.SetLevel(3);
      handler.AttachLODNode(&parent);
      for (int i = 0; i < 4; ++i) {
        MLT::SphereNode child;
        child.NodeId() = 2 + i;
        child.center = {original[i].centre[0], original[i].centre[1], original[i].centre[2]};
        // Chains the children by id: 2, 3 and 4 point to 3, 4 and 5, and -1 ends the list at 5.
        child.NextSiblingId() = i < 3 ? 3 + i : -1;
        handler.AttachLODNode(&child);
        // A mesh block is the vertex count in 4 bytes, then the raw floats, eight for each vertex.
        // Three vertices give 4 + 96 = 100 bytes.
        std::vector<uint8_t> block(4);
        const uint32_t v = static_cast<uint32_t>(original[i].vertices.size() / 8);
        std::memcpy(block.data(), &v, 4);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(original[i].vertices.data());
        block.insert(block.end(), bytes, bytes + original[i].vertices.size() * 4);
        handler.SetLODNodeMeshData(2 + i, static_cast<LONG>(block.size()), block.data());
        handler.SetLODNodeTextureData(2 + i, static_cast<LONG>(texture.size()), texture.data());
      }
    };
    handler.reductionMode = 1;
    // Node 1 is looked up in every run because the setup has just replaced the nodes.
    const double merge = Best(3, setup, [&] {
      NodeMerge::MergeNodes(env, &context, &handler, handler.GetLODNode(1), &buffers, true);
    });
    std::printf("MergeNodes       %12.2f nodes/s (four textured children of %lld triangles)\n", 1.0 / merge,
                static_cast<long long>(triangles / 4));
  }

  // DXT: our levels and header beside bare squish on the same pixels.
  std::vector<uint8_t> world;
  int ww = 0, wh = 0;
  if (world_image::Load(&world, &ww, &wh)) {
    const int side = 1024;
    std::vector<uint8_t> rgb;
    for (int y = 0; y < side; ++y) {
      // Rows of the world image are ww pixels long, so the crop steps by the full row and copies
      // the first 1024 pixels. The image must be at least 1024 pixels in both directions.
      const uint8_t* row = world.data() + static_cast<size_t>(y) * ww * 3;
      rgb.insert(rgb.end(), row, row + side * 3);
    }
    // DXT1 stores 4 x 4 pixels in 8 bytes, half a byte per pixel: 524,288 bytes here. squish reads
    // four bytes per pixel, hence the expansion, which is left out of its time.
    std::vector<uint8_t> rgba(static_cast<size_t>(side) * side * 4), blocks(static_cast<size_t>(side) * side / 2);
    ExpandToRGBA(rgb.data(), side, side, 3, rgba.data());
    dds::Scratch scratch;
    std::vector<uint8_t> out;
    const double ours = Best(3, [] {}, [&] { dds::EncodeWithMipmaps(rgb.data(), side, side, 3, &scratch, &out); });
    // Compresses the full-size level only, while the other path also makes the smaller ones, about
    // a third more pixels. At equal speed per pixel the ratio would thus be near 0.75, as mp
    // counts the top level alone.
    const double bare = Best(3, [] {}, [&] {
      squish::CompressImage(rgba.data(), side, side, blocks.data(), squish::kDxt1 | squish::kColourClusterFit);
    });
    const double mp = side * side / 1e6;
    std::printf("DXT1 with mipmaps %11.2f megapixels/s (%.3f of bare squish at %.2f megapixels/s)\n", mp / ours,
                (mp / ours) / (mp / bare), mp / bare);
  }
  if (!world.empty()) {
    const int side = 512;
    // Filled with 1 so that alpha stays opaque; the loop writes only the three colours, scaled
    // from 0..255 to 0..1.
    std::vector<float> rgba(static_cast<size_t>(side) * side * 4, 1.0f);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        for (int k = 0; k < 3; ++k)
          rgba[(static_cast<size_t>(y) * side + x) * 4 + k] = world[(static_cast<size_t>(y) * ww + x) * 3 + k] / 255.0f;
    for (const float effort : {5.0f, 50.0f}) {
      const double t = Best(3, [] {}, [&] {
        etc_mip_image* image = nullptr;
        etc_encode_mipmaps(rgba.data(), side, side, kEtcFormatRGB8, 2, effort, 1, 0, &image);
        // Each run makes its own image, so freeing it belongs to the timed work.
        etc_free_mip_image(image);
      });
      std::printf("ETC2 effort %2.0f   %11.2f megapixels/s (one thread, with mipmaps)\n", effort, side * side / 1e6 / t);
    }
  }
  return sink > 0 ? 0 : 0;
}
