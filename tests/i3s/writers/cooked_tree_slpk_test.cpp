// A cooked tree of GSHHS lakes (each lake a prism over its outer ring,
// textured with the world image) written by the tree library through the
// package writer into an SLPK and into a folder, then read back: the
// package by @loaders.gl/i3s (every node of every node page with its plain
// and Draco geometry and its texture), its textures by Pillow.
#include <gdal_priv.h>
#include <ogrsf_frmts.h>
#include <png.h>
#include <zip.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <fstream>
#include <set>

#include "ReaderProcess.h"
#include "SceneLayerCook.h"
#include "WriterTestSupport.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/tessaron/utl_json_parse.h"
#include "tests/platform/arborell/FakeTree.h"
#include "tests/platform/arborell/SyntheticTree.h"

namespace writertest {
namespace {

using nimbrel::test::MeshFeature;
using nimbrel::test::MeshVertex;
using nimbrel::test::TreeMesh;

// Cooks forty small lakes into a three-level tree and checks the result from outside the writer.
// ReadLakes picks the outlines, LakeMesh and WorldTexture turn them into mesh and texture blocks,
// BuildLakeTree hands these to the tree handler node by node, and CookLakeTree runs that build
// with a given writer and waits for its end. The test cooks the same lakes twice, into a package
// and into a folder, and compares what the reader, the image decoder and the renderer find with
// the numbers kept in LakeTree. The package has to be finished before the first of them opens it.
struct Lake {
  int64_t fid;
  std::vector<std::pair<double, double>> ring;  // without the closing point
  double minX, minY, maxX, maxY;
};

// Takes the first count polygons that pass the filter, in file order, so repeated runs on the same
// file get the same lakes. Returns fewer when the file runs out and none when it does not open, so
// the caller has to check the size.
std::vector<Lake> ReadLakes(size_t count) {
  std::vector<Lake> out;
  GDALAllRegister();
  GDALDataset* ds = GDALDataset::Open(kLakesPath, GDAL_OF_VECTOR | GDAL_OF_READONLY);
  if (!ds) return out;
  OGRLayer* layer = ds->GetLayer(0);
  // Reads on to the end of the layer after count is reached, but keeps nothing more. Each feature
  // is owned here and has to be destroyed, whether its lake was kept or not.
  while (OGRFeature* f = layer->GetNextFeature()) {
    const OGRGeometry* g = f->GetGeometryRef();
    if (g && wkbFlatten(g->getGeometryType()) == wkbPolygon && out.size() < count) {
      const OGRLinearRing* ring = g->toPolygon()->getExteriorRing();
      OGREnvelope env;
      g->getEnvelope(&env);
      // The point count includes the closing point, so 4 is the least, a triangle. The latitude
      // limits apply to the whole box of the lake: one reaching from 29 to 31 degrees is left out.
      if (ring && ring->getNumPoints() >= 4 && ring->getNumPoints() <= 120 && env.MinY > 30 && env.MaxY < 70) {
        Lake lake{f->GetFID(), {}, env.MinX, env.MinY, env.MaxX, env.MaxY};
        // The last point repeats the first and is dropped, so a ring of 4 points is stored as 3;
        // LakeMesh closes the ring itself.
        for (int i = 0; i + 1 < ring->getNumPoints(); ++i) lake.ring.emplace_back(ring->getX(i), ring->getY(i));
        out.push_back(std::move(lake));
      }
    }
    OGRFeature::DestroyFeature(f);
  }
  GDALClose(ds);
  return out;
}

// The lakes' prisms relative to center, uv over the box.
TreeMesh LakeMesh(const std::vector<const Lake*>& lakes, const double center[3], const double box[4]) {
  TreeMesh m;
  // The floor keeps the uv division defined for a box without width or height.
  const double w = std::max(box[2] - box[0], 1e-9), h = std::max(box[3] - box[1], 1e-9);
  for (const Lake* lake : lakes) {
    // v is measured down from the north edge box[3], because WorldTexture stores its rows from
    // north to south: the north edge gets v 0, the south edge v 1. Positions are made relative to
    // the center in double and only then cut to float, which keeps small offsets precise.
    auto add = [&](double x, double y, double z, float nx, float ny, float nz) {
      m.vertices.push_back(MeshVertex{static_cast<float>((x - box[0]) / w), static_cast<float>((box[3] - y) / h), nx, ny,
                                      nz, static_cast<float>(x - center[0]), static_cast<float>(y - center[1]),
                                      static_cast<float>(z - center[2])});
    };
    double mx = 0, my = 0;
    for (auto [x, y] : lake->ring) mx += x, my += y;
    const size_t n = lake->ring.size();
    mx /= static_cast<double>(n), my /= static_cast<double>(n);
    // Each edge gives two wall triangles between heights 0 and 200 and one top triangle to the
    // mean point, 9 vertices with none shared. A ring of 3 points thus makes 27 vertices, or 9
    // triangles. The modulo leads the last edge back to point 0.
    for (size_t i = 0; i < n; ++i) {
      const auto [x0, y0] = lake->ring[i];
      const auto [x1, y1] = lake->ring[(i + 1) % n];
      // The edge direction turned by a quarter, (dy, -dx), so the wall normal is level and at a
      // right angle to the edge. For two equal points its length is 0, and the floor on l then
      // gives a zero normal instead of NaN.
      const float nx = static_cast<float>(y1 - y0), ny = static_cast<float>(x0 - x1);
      const float l = std::max(std::sqrt(nx * nx + ny * ny), 1e-12f);
      add(x0, y0, 0, nx / l, ny / l, 0), add(x1, y1, 0, nx / l, ny / l, 0), add(x1, y1, 200, nx / l, ny / l, 0);
      add(x0, y0, 0, nx / l, ny / l, 0), add(x1, y1, 200, nx / l, ny / l, 0), add(x0, y0, 200, nx / l, ny / l, 0);
      add(mx, my, 200, 0, 0, 1), add(x0, y0, 200, 0, 0, 1), add(x1, y1, 200, 0, 0, 1);
    }
    // A feature is stored as a count of vertices without a start, so the count has to match the 9
    // per edge pushed above, and features have to follow the order of their vertices.
    m.features.push_back(MeshFeature{static_cast<uint32_t>(9 * n), static_cast<uint64_t>(lake->fid)});
  }
  return m;
}

// The world image over the box as a raw RGB node texture block.
std::vector<uint8_t> WorldTexture(GDALDataset* earth, const double box[4], int size) {
  const int W = earth->GetRasterXSize(), H = earth->GetRasterYSize();
  // Longitude -180 is column 0 and latitude 90 is row 0. In an image 3600 wide, a box from -90 to
  // -89.95 covers columns 900 to 900.5, and rounding the far edge up makes the window 900 to 901.
  // The clamps keep the window inside the image and at least one pixel wide and high.
  const int x0 = std::clamp(static_cast<int>((box[0] + 180) / 360 * W), 0, W - 1);
  const int y0 = std::clamp(static_cast<int>((90 - box[3]) / 180 * H), 0, H - 1);
  const int x1 = std::clamp(static_cast<int>(std::ceil((box[2] + 180) / 360 * W)), x0 + 1, W);
  const int y1 = std::clamp(static_cast<int>(std::ceil((90 - box[1]) / 180 * H)), y0 + 1, H);
  // Five 32-bit integers, 20 bytes, come before the pixels, and the last of them is the byte count
  // of the pixels alone. Size 32 gives 3072 pixel bytes and a block of 3092.
  std::vector<uint8_t> b(20 + static_cast<size_t>(size) * size * 3);
  const int32_t head[5] = {size, size, 3, 2, size * size * 3};
  std::memcpy(b.data(), head, 20);
  int bands[3] = {1, 2, 3};
  // GDAL resamples the window to size by size. The spacings of 3 bytes per pixel, 3 * size per
  // line and 1 per band interleave the bands as RGB.
  EXPECT_EQ(earth->RasterIO(GF_Read, x0, y0, x1 - x0, y1 - y0, b.data() + 20, size, size, GDT_Byte, 3, bands, 3,
                            3 * size, 1, nullptr),
            CE_None);
  return b;
}

// A layer with a reference count and no interfaces. CookLakeTree keeps it on the stack, so Release
// counts down but never deletes.
struct Layer : IUnknown {
  std::atomic<ULONG> refs{1};
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

// What the build put in, for comparison with what the readers get out. nodes includes the root;
// inputTriangles covers the leaves only, as the groups repeat the same lakes.
struct LakeTree {
  int64_t nodes = 0;
  int64_t inputTriangles = 0;
  std::set<int64_t> leaves;
};

// Leaves of one lake each under groups of four under the root; every node
// with triangles is textured.
LakeTree BuildLakeTree(MLT::MLT_Handler& h, const std::vector<Lake>& lakes) {
  LakeTree t;
  GDALDataset* earth = GDALDataset::Open(kEarthPath, GDAL_OF_RASTER | GDAL_OF_READONLY);
  // Without the image the tree stays empty with nodes at 0, which the test's check of built.nodes
  // catches.
  if (!earth) return t;
  MLT::MLT_MaterialRecord white;
  h.CaptureMaterial(white, true);
  const double root[3] = {0, 45, 0};
  nimbrel::test::AttachNode(h, 0, -1, -1, root);
  // Ids follow the order of attachment, each group right before its leaves: root 0, group 1,
  // leaves 2 to 5, group 6 and so on. For 40 lakes this makes 1 + 10 + 40 = 51 nodes, and next
  // ends at that number because ids start at 0.
  int64_t next = 1;
  std::vector<int64_t> groups;
  for (size_t g = 0; g * 4 < lakes.size(); ++g) {
    std::vector<const Lake*> mine;
    // Starts inside out, so that the first lake sets all four sides.
    double box[4] = {1e9, 1e9, -1e9, -1e9};
    // The last group takes what is left: 10 lakes would give groups of 4, 4 and 2.
    for (size_t i = g * 4; i < std::min(lakes.size(), g * 4 + 4); ++i) {
      mine.push_back(&lakes[i]);
      box[0] = std::min(box[0], lakes[i].minX), box[1] = std::min(box[1], lakes[i].minY);
      box[2] = std::max(box[2], lakes[i].maxX), box[3] = std::max(box[3], lakes[i].maxY);
    }
    const int64_t gid = next++;
    groups.push_back(gid);
    const double gc[3] = {(box[0] + box[2]) / 2, (box[1] + box[3]) / 2, 0};
    nimbrel::test::AttachNode(h, gid, 0, 0, gc);
    // The group carries its lakes at full detail, only placed relative to its own center. Its uv
    // and its texture have to use the same box, or the image would shift against the lakes.
    const std::vector<uint8_t> gm = nimbrel::test::MeshBlock(LakeMesh(mine, gc, box));
    h.SetLODNodeMeshData(gid, static_cast<LONG>(gm.size()), gm.data());
    const std::vector<uint8_t> gt = WorldTexture(earth, box, 64);
    h.SetLODNodeTextureData(gid, static_cast<LONG>(gt.size()), gt.data());
    std::vector<int64_t> leaves;
    for (const Lake* lake : mine) {
      const int64_t id = next++;
      const double lb[4] = {lake->minX, lake->minY, lake->maxX, lake->maxY};
      const double lc[3] = {(lb[0] + lb[2]) / 2, (lb[1] + lb[3]) / 2, 0};
      nimbrel::test::AttachNode(h, id, gid, 1, lc);
      const TreeMesh m = LakeMesh({lake}, lc, lb);
      t.inputTriangles += static_cast<int64_t>(m.vertices.size() / 3);
      const std::vector<uint8_t> lm = nimbrel::test::MeshBlock(m);
      h.SetLODNodeMeshData(id, static_cast<LONG>(lm.size()), lm.data());
      const std::vector<uint8_t> lt = WorldTexture(earth, lb, 32);
      h.SetLODNodeTextureData(id, static_cast<LONG>(lt.size()), lt.data());
      leaves.push_back(id);
      t.leaves.insert(id);
    }
    nimbrel::test::LinkChildren(h, gid, leaves);
  }
  nimbrel::test::LinkChildren(h, 0, groups);
  h.SetLevelThreshold(0, 500.0);
  if (MLT::MLT_CookerContext* c = h.GetCookerContext()) c->leafCount = static_cast<int32_t>(t.leaves.size());
  GDALClose(earth);
  t.nodes = next;
  return t;
}

int CookLakeTree(MLT::MLT_DataReadWriter* writer, const std::vector<Lake>& lakes, LakeTree* out) {
  nimbrel::test::FakeTree tree;
  MLT::MLT_Handler h(&tree);
  MLT::MLT_DataReadWriterParams params;
  writer->SetParams(&params);
  h.SetMLTDataWriter(writer);
  h.SetMLTDataWriterParams(&params);
  // The callback holds h, lakes and out by reference, so all of them have to live until
  // WaitForCook has returned.
  tree.build = [&](IUnknown*) {
    *out = BuildLakeTree(h, lakes);
    return h.FinishBuildingMLT(false) ? S_OK : E_FAIL;
  };
  Layer layer;
  BSTR name = SysAllocString(u"lakes");
  EXPECT_EQ(h.SelectCurrentLODRoot(name, &layer, nullptr, true), S_OK);
  SysFreeString(name);
  const int status = h.WaitForCook();
  // params is declared after h and therefore destroyed before it; clearing the pointers here keeps
  // h from holding a dead address while it is torn down.
  h.SetMLTDataWriter(nullptr);
  h.SetMLTDataWriterParams(nullptr);
  return status;
}

// Pixels of a PNG frame that differ from the bare globe's colour.
int ChangedPixels(const std::filesystem::path& file) {
  // A file that is missing or cannot be decoded gives -1, which fails both kinds of check in the
  // test, equal to 0 and more than 40.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return -1;
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> px(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) return -1;
  int changed = 0;
  // A pixel counts when its three channel differences add up to more than 30: (43, 66, 117) is
  // exactly 30 away and does not count, (43, 66, 118) does.
  for (size_t i = 0; i + 2 < px.size(); i += 3)
    changed += std::abs(px[i] - 33) + std::abs(px[i + 1] - 56) + std::abs(px[i + 2] - 107) > 30 ? 1 : 0;
  return changed;
}

// Emptied on each call, so that files of an earlier run cannot enter the counts.
std::filesystem::path OutputFolder(const std::string& name) {
  auto p = std::filesystem::path(NIMBREL_BINARY_DIR) / "tests" / "output" / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

TEST(CookedTreeSlpk, TheIndependentReaderLoadsEveryNodeOfTheCookedPackage) {
  nimbrel::om::RegisterObjectModelClasses();
  if (!std::filesystem::exists(kLakesPath) || !std::filesystem::exists(kEarthPath))
    GTEST_SKIP() << "python-cartopy-data or xplanet-images is not installed";
  if (!HaveNode()) GTEST_SKIP() << "node is not installed";
  ASSERT_TRUE(HaveReaderModules()) << "@loaders.gl/i3s is missing: run scripts/install-deps.sh";
  // Exactly 40 are needed, because the expected 51 nodes, 10 groups and 50 textures below follow
  // from that number.
  const std::vector<Lake> lakes = ReadLakes(40);
  ASSERT_EQ(lakes.size(), 40u);

  const auto folder = OutputFolder("cooked_lakes_slpk");
  const auto path = folder / "lakes.slpk";
  auto package = i3slib::utl::Slpk_writer::create(path.string());
  ASSERT_TRUE(package);
  LakeTree built;
  {
    i3s::i3s2Spk writer;
    ASSERT_GE(writer.Init(W(path).c_str(), package, false), 0);
    ASSERT_EQ(CookLakeTree(&writer, lakes, &built), MLT::kCookCompleted);
    // The package is completed while the writer's store still exists, and before any reader opens
    // the file.
    ASSERT_TRUE(package->finish());
    writer.DeleteStore();
  }
  ASSERT_EQ(built.nodes, 51);

  int status = 0;
  // Error output is joined to standard output, so a failing reader shows its message in the
  // assertion. On success the whole output has to parse as one JSON document.
  const std::string out =
      RunCommand("node " + Quote(ReaderFolder() + "/read_cooked_layer.mjs") + " " + Quote(path.string()) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out.substr(0, 2000);
  rapidjson::Document d;
  ASSERT_TRUE(i3slib::utl::parse_json_document(out, d, 64).ok()) << out.substr(0, 2000);
  EXPECT_STREQ(d["layerType"].GetString(), "3DObject");
  ASSERT_EQ(d["nodes"].Size(), 51u);
  int64_t leafTriangles = 0;
  std::set<int64_t> leafFids;
  for (const auto& n : d["nodes"].GetArray()) {
    // A node's index in the package has to equal its id in the built tree; this is how
    // built.leaves tells leaves from groups here.
    const int64_t i = n["index"].GetInt64();
    if (i == 0) {
      EXPECT_FALSE(n["mesh"].GetBool());
      EXPECT_EQ(n["children"].Size(), 10u);
      continue;
    }
    ASSERT_TRUE(n["mesh"].GetBool()) << i;
    EXPECT_FALSE(n["draco"].GetBool());
    ASSERT_TRUE(n.HasMember("texture")) << i;
    EXPECT_STREQ(n["texture"]["head"].GetString(), "ffd8ffe0") << "a JPEG file";
    if (built.leaves.count(i)) {
      leafTriangles += static_cast<int64_t>(n["triangles"].GetDouble());
      EXPECT_EQ(n["featureIds"].Size(), 1u);
      leafFids.insert(static_cast<int64_t>(n["featureIds"][0].GetDouble()));
      EXPECT_EQ(n["children"].Size(), 0u);
    }
    // The Draco geometry of the same node: the same triangles and features.
    const auto& dn = d["draco"][static_cast<rapidjson::SizeType>(i)];
    EXPECT_TRUE(dn["draco"].GetBool());
    EXPECT_EQ(dn["triangles"].GetDouble(), n["triangles"].GetDouble()) << i;
    EXPECT_EQ(dn["featureIds"].Size(), n["featureIds"].Size()) << i;
  }
  // Groups are left out of the sum, since they hold the same triangles again.
  EXPECT_EQ(leafTriangles, built.inputTriangles);
  std::set<int64_t> fids;
  for (const Lake& l : lakes) fids.insert(l.fid);
  // With one id per leaf and 40 leaves, equal sets mean that no lake is lost or stored twice.
  EXPECT_EQ(leafFids, fids);

  // Pillow (of the system python, where python3-pil installs it) decodes
  // every texture of the package.
  const std::string script =
      "import sys, zipfile, io\n"
      "from PIL import Image\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "n = 0\n"
      "for name in z.namelist():\n"
      "    if '/textures/' in name:\n"
      "        im = Image.open(io.BytesIO(z.read(name))); im.load(); n += 1\n"
      "        assert im.size[0] > 0 and im.mode == 'RGB', name\n"
      "print(n)\n";
  const auto scriptPath = folder / "textures.py";
  { std::ofstream(scriptPath) << script; }
  const std::string decoded = RunCommand("/usr/bin/python3 " + Quote(scriptPath.string()) + " " + Quote(path.string()) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << decoded;
  // One texture for each node with a mesh: 10 groups and 40 leaves, none for the root.
  EXPECT_EQ(std::atoi(decoded.c_str()), 50) << decoded;

  // The folder output of the same tree holds the same resources.
  const auto tree = OutputFolder("cooked_lakes_folder");
  {
    i3s::i3s2Spk writer;
    writer.skipScratchFolder = 1;
    ASSERT_GE(writer.Init(W(tree / "layer.slpk").c_str(), nullptr, false), 0);
    LakeTree again;
    ASSERT_EQ(CookLakeTree(&writer, lakes, &again), MLT::kCookCompleted);
  }
  zip_t* z = zip_open(path.string().c_str(), ZIP_RDONLY, nullptr);
  ASSERT_NE(z, nullptr);
  std::map<std::string, int> inPackage, inFolder;
  // Gives a name to the first kind it contains, so that no entry is counted twice. Only counts are
  // compared with the folder, not contents, and the shared resources, the layer document and the
  // other entries are not compared.
  auto kindOf = [](const std::string& name) -> std::string {
    for (const char* k : {"/geometries/0", "/geometries/1", "/textures/", "/features/", "/shared/", "3dNodeIndexDocument",
                          "nodepages/", "3dSceneLayer"})
      if (name.find(k) != std::string::npos) return k;
    return "other";
  };
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) ++inPackage[kindOf(zip_get_name(z, i, 0))];
  zip_close(z);
  for (const std::string& f : FilesBelow(tree)) ++inFolder[kindOf(f)];
  for (const char* k : {"/geometries/0", "/geometries/1", "/textures/", "/features/", "3dNodeIndexDocument", "nodepages/"})
    EXPECT_EQ(inFolder[k], inPackage[k]) << k;
  EXPECT_EQ(inPackage["/geometries/1"], 50);

  // nimbrel render draws the package as a multi-LOD 3D layer: over the
  // largest lake the frame differs from the bare globe's, and not elsewhere.
  const Lake* largest = &lakes[0];
  for (const Lake& l : lakes)
    if ((l.maxX - l.minX) * (l.maxY - l.minY) > (largest->maxX - largest->minX) * (largest->maxY - largest->minY))
      largest = &l;
  auto render = [&](double lon, double lat, const std::string& data) {
    const auto png = folder / "frame.png";
    // Without this, a run that writes no frame would be judged by the frame of the call before.
    std::filesystem::remove(png);
    char view[160];
    // The altitude grows with the width of the largest lake but stays at 300 or more: a width of 1
    // degree gives 222 and is raised to 300, 2 degrees give 444.
    std::snprintf(view, sizeof view, " render --width 96 --height 96 --lon %.6f --lat %.6f --alt %.0f --timeout 60",
                  lon, lat, std::max(300.0, (largest->maxX - largest->minX) * 111.0 * 2));
    // In a sanitized build, LeakSanitizer's tracer fails in a child started
    // from this process (not from a shell: the host tests check the same
    // drawing for leaks), so the child runs without the leak check.
    const std::string command = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" NIMBREL_REGISTRY_DIR=" +
                                Quote((folder / "registry").string()) +
                                " NIMBREL_CACHE_DIR=" + Quote((folder / "cache").string()) + " " +
                                Quote(NIMBREL_PROGRAM_PATH) + view + " --out " + Quote(png.string()) + " " + data +
                                " 2>&1";
    int rc = 0;
    const std::string said = RunCommand(command, &rc);
    EXPECT_EQ(rc, 0) << command << "\n" << said;
    EXPECT_NE(said.find("complete"), std::string::npos) << said;
    return ChangedPixels(png);
  };
  const double lon = (largest->minX + largest->maxX) / 2, lat = (largest->minY + largest->maxY) / 2;
  // The control for the next check: with no package the same view has no changed pixel, so those
  // counted afterwards come from the package.
  EXPECT_EQ(render(lon, lat, ""), 0) << "the bare globe is one colour";
  EXPECT_GT(render(lon, lat, Quote(path.string())), 40) << "the lake's prism shows";
  // Half a turn toward the other sign keeps the longitude within -180 to 180: -90 becomes 90.
  const double antipode = lon > 0 ? lon - 180 : lon + 180;
  EXPECT_EQ(render(antipode, -lat, Quote(path.string())), 0) << "nothing on the other side of the globe";
}

}  // namespace
}  // namespace writertest
