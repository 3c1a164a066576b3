// The output phase of a cook: a generated city (prisms on a street grid,
// 2.8 million triangles in its leaves by default) is laid out as a tree of
// the tree library (leaves of 64 buildings, interior nodes with every
// fourth building of their children, textured nodes), then written by the
// tree library into a scene layer package through the package writer.
// Prints triangles/s and peak memory MB for the whole run (tree set-up to
// finished package), their ratios to the reference figures (51,000
// triangles/s, 629 MB) and the share of the time spent writing.
//   bench_cooked_tree_write [leaf triangles] [output folder] [writer threads]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "i3s/SpkWriter.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/objectmodel/Registration.h"
#include "platform/tessaron/utl_slpk_writer.h"
#include "platform/windows/Utf.h"
#include "tests/platform/arborell/FakeTree.h"
#include "tests/platform/arborell/SyntheticTree.h"

namespace {

using nimbrel::test::MeshFeature;
using nimbrel::test::MeshVertex;
using nimbrel::test::TreeMesh;

constexpr double kBlock = 0.0004;  // degrees between buildings

// One building: a prism of 10 triangles at offset (x, y) from a centre.
void AddBuilding(TreeMesh* m, double x, double y, double height, uint64_t id) {
  TreeMesh b = nimbrel::test::Prism(kBlock * 0.6, height, id, id);
  // Replaces the prism's features with a single one over all 30 vertices (10 triangles of 3), so
  // one building is one feature. BuildCity relies on the 30 when it steps through a child's
  // buildings.
  b.features = {MeshFeature{30, id}};
  const double off[3] = {x, y, 0};
  nimbrel::test::AppendMesh(m, b, off);
}

// Lives on the stack of main: the reference counts are constants and Release deletes nothing, so
// the object must outlast the cook.
struct Layer : IUnknown {
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
};

// leafTriangles counts the leaves only, not the copies kept in interior nodes, while nodes covers
// the whole tree with its root.
struct City {
  int64_t leafTriangles = 0;
  int64_t nodes = 0;
};

// Leaves of 8 x 8 buildings, then levels of up to 4 x 4 children whose
// nodes keep every fourth building of the level below.
City BuildCity(MLT::MLT_Handler& h, int64_t wantedTriangles) {
  City city;
  MLT::MLT_MaterialRecord white;
  h.CaptureMaterial(white, true);
  const int64_t buildings = wantedTriangles / 10;
  // Rounds up so that a remainder gets a leaf of its own. The default 2,800,000 triangles give
  // 280,000 buildings, 4,375 leaves and a grid side of 67, whose last cells stay empty because the
  // loops stop at the building count.
  const int64_t leaves = (buildings + 63) / 64;
  const int64_t side = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(leaves))));
  const double origin[3] = {8.5, 47.3, 0};
  // The root takes id 0 before anything else. It gets its child only at the end, because the tree
  // grows from the leaves upwards.
  nimbrel::test::AttachNode(h, 0, -1, -1, origin);
  int64_t next = 1;
  struct Cell {
    int64_t id;
    int64_t col, row;
  };
  std::vector<Cell> level;
  const std::vector<uint8_t> texture = nimbrel::test::TextureBlock(64, 64, 3, 17);
  int64_t placed = 0;
  for (int64_t r = 0; r < side && placed < buildings; ++r) {
    for (int64_t c = 0; c < side && placed < buildings; ++c) {
      const int64_t id = next++;
      // The centre of an 8 x 8 block. Buildings sit at -3.5 to 3.5 spacings from it, so the first
      // leaf covers 0.5 to 7.5 and the next starts at 8.5, which keeps the street grid even across
      // leaves.
      const double center[3] = {origin[0] + (c * 8 + 4) * kBlock, origin[1] + (r * 8 + 4) * kBlock, 0};
      // The parent is not known yet, so -1 stands in until the interior node is made and writes
      // its id through ParentId().
      nimbrel::test::AttachNode(h, id, -1, 6, center);
      TreeMesh m;
      for (int k = 0; k < 64 && placed < buildings; ++k, ++placed)
        AddBuilding(&m, ((k % 8) - 3.5) * kBlock, ((k / 8) - 3.5) * kBlock, 10 + (placed * 7) % 40,
                    static_cast<uint64_t>(placed + 1));
      city.leafTriangles += static_cast<int64_t>(m.vertices.size() / 3);
      const std::vector<uint8_t> block = nimbrel::test::MeshBlock(m);
      h.SetLODNodeMeshData(id, static_cast<LONG>(block.size()), block.data());
      h.SetLODNodeTextureData(id, static_cast<LONG>(texture.size()), texture.data());
      level.push_back(Cell{id, c, r});
    }
  }
  // Leaves were attached with 6, so their parents get 5 and each higher level one less. The
  // default grid shrinks from 67 to 17, 5, 2 and 1 cells a side, which ends at 2.
  int depth = 5;
  while (level.size() > 1) {
    std::map<std::pair<int64_t, int64_t>, std::vector<Cell>> groups;
    // Integer division puts up to 4 x 4 neighbours under one key: column 5, row 2 goes to (1, 0).
    // Groups at the edge can be smaller. The ordered map keeps the node ids the same from run to
    // run.
    for (const Cell& c : level) groups[{c.col / 4, c.row / 4}].push_back(c);
    std::vector<Cell> up;
    for (auto& [key, members] : groups) {
      const int64_t id = next++;
      double center[3] = {0, 0, 0};
      for (const Cell& c : members) {
        const MLT::SphereNode* n = h.GetLODNode(c.id);
        // Summing each child's share gives the mean of the child centres, so an incomplete group
        // is centred on the children it has.
        center[0] += n->center.X / static_cast<double>(members.size());
        center[1] += n->center.Y / static_cast<double>(members.size());
      }
      nimbrel::test::AttachNode(h, id, -1, depth, center);
      TreeMesh m;
      std::vector<int64_t> children;
      for (const Cell& c : members) {
        children.push_back(c.id);
        h.GetLODNode(c.id)->ParentId() = id;
        LONG size = 0;
        const uint8_t* data = nullptr;
        h.GetLODNodeMeshData(c.id, &size, &data);
        const MLT::SphereNode* n = h.GetLODNode(c.id);
        uint32_t v = 0;
        // A mesh block starts with a 4-byte vertex count, followed by vertex records of 32 bytes.
        // The copy loop below depends on this layout.
        std::memcpy(&v, data, 4);
        // Vertices are relative to their node's centre, so moving them into the parent needs the
        // difference between the two centres.
        const double off[3] = {n->center.X - center[0], n->center.Y - center[1], 0};
        // Every fourth building (30 vertices each) of the child.
        for (uint32_t b = 0; b * 30 < v; b += 4) {
          for (uint32_t k = 0; k < 30; ++k) {
            MeshVertex mv;
            std::memcpy(&mv, data + 4 + (b * 30 + k) * 32, 32);
            mv.x = static_cast<float>(mv.x + off[0]);
            mv.y = static_cast<float>(mv.y + off[1]);
            m.vertices.push_back(mv);
          }
          m.features.push_back(MeshFeature{30, 1000000000ull + static_cast<uint64_t>(id) * 1000 + b});
        }
      }
      nimbrel::test::LinkChildren(h, id, children);
      const std::vector<uint8_t> block = nimbrel::test::MeshBlock(m);
      h.SetLODNodeMeshData(id, static_cast<LONG>(block.size()), block.data());
      h.SetLODNodeTextureData(id, static_cast<LONG>(texture.size()), texture.data());
      // The group key becomes the cell's position in the coarser grid, ready to be divided by 4
      // again. A full group of 16 children keeps a quarter of each, so a node's mesh grows
      // fourfold per level: 256 buildings above the leaves, then 1,024.
      up.push_back(Cell{id, key.first, key.second});
    }
    level = std::move(up);
    --depth;
  }
  // The last node becomes the root's only child.
  nimbrel::test::LinkChildren(h, 0, {level.front().id});
  h.GetLODNode(level.front().id)->ParentId() = 0;
  // Thresholds halve from level to level: 800, 400, 200 and so on down to 6.25 at level 7.
  for (int l = 0; l < 8; ++l) h.SetLevelThreshold(l, 800.0 / (1 << l));
  if (MLT::MLT_CookerContext* c = h.GetCookerContext()) c->leafCount = static_cast<int32_t>(leaves);
  // Ids run from 0 without gaps, so the next free id is the node count, root included.
  city.nodes = next;
  return city;
}

// Linux reports ru_maxrss in kilobytes. It is the highest value of the process so far and never
// falls, so a figure for one phase has to be sampled before the next begins.
double PeakMegabytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t triangles = argc > 1 ? std::atoll(argv[1]) : 2800000;
  const std::filesystem::path folder = argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "cooked_city_bench";
  // Empties the output folder, even one given on the command line, so it must not hold anything
  // worth keeping.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  nimbrel::om::RegisterObjectModelClasses();
  const auto path = folder / "city.slpk";

  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point writeStart;
  auto package = i3slib::utl::Slpk_writer::create(path.string());
  if (!package) {
    std::fprintf(stderr, "cannot create %s\n", path.string().c_str());
    return 1;
  }
  i3s::i3s2Spk writer;
  writer.Init(nimbrel::win::Utf8ToUtf16(path.string()).c_str(), package, false);
  MLT::MLT_DataReadWriterParams params;
  // The writer and the handler are given the same params object, which therefore has to stay alive
  // until the cook has ended.
  writer.SetParams(&params);
  nimbrel::test::FakeTree tree;
  MLT::MLT_Handler h(&tree);
  h.SetMLTDataWriter(&writer);
  h.SetMLTDataWriterParams(&params);
  if (argc > 3) h.writerThreads = std::max(1, std::atoi(argv[3]));
  City city;
  double peakBeforeWriting = 0;
  // Holds the locals by reference, so they must outlive the cook. The clock and the peak are taken
  // between laying out the tree and FinishBuildingMLT, which separates the writing share from the
  // set-up.
  tree.build = [&](IUnknown*) {
    city = BuildCity(h, triangles);
    writeStart = std::chrono::steady_clock::now();
    peakBeforeWriting = PeakMegabytes();
    return h.FinishBuildingMLT(false) ? S_OK : E_FAIL;
  };
  Layer layer;
  if (h.SelectCurrentLODRoot(nullptr, &layer, nullptr, true) != S_OK) return 1;
  const int status = h.WaitForCook();
  // The package is finished only after the cook has ended, because nodes may be added until then.
  // Its file size is read further down, once it is complete.
  const bool finished = package->finish();
  writer.DeleteStore();
  const auto end = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(end - start).count();
  const double writing = std::chrono::duration<double>(end - writeStart).count();
  const double rate = static_cast<double>(city.leafTriangles) / seconds;
  const double peak = PeakMegabytes();
  std::printf("cook status %d, package %s, %lld nodes, %lld leaf triangles, %.1f MB\n", status,
              finished ? "finished" : "FAILED", static_cast<long long>(city.nodes),
              static_cast<long long>(city.leafTriangles),
              static_cast<double>(std::filesystem::file_size(path)) / 1048576.0);
  std::printf("triangles/s %.0f (%.2f x the reference 51,000)\n", rate, rate / 51000.0);
  std::printf("peak memory MB %.0f (%.2f x the reference 629; %.0f before writing)\n", peak, peak / 629.0,
              peakBeforeWriting);
  std::printf("writing %.1f s of %.1f s (%.0f%%)\n", writing, seconds, 100.0 * writing / seconds);
  return status == MLT::kCookCompleted && finished ? 0 : 1;
}
