// A small lake layer cooked through the package writer into an SLPK and into
// a folder tree, then read back by independent readers: python's zipfile,
// unzip, libzip, and @loaders.gl/i3s (node) for the package and, through a
// local HTTP server, for the tree.
#include <gdal_priv.h>
#include <ogrsf_frmts.h>
#include <rapidjson/document.h>
#include <zip.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "ReaderProcess.h"
#include "SceneLayerCook.h"
#include "WriterTestSupport.h"
#include "platform/objectmodel/Layer.h"

namespace writertest {
namespace {

using nimbrel::om::Ref;

// Cooks the same four-node lake layer into a package or a folder tree and compares what outside
// programs read with the cook's own record and with the source table. OpenLakes supplies the table
// and layer, CookPackage and CookTree run the cook and return its record with the place of the
// output, and CheckReaderOutput compares the reader's JSON with both. The first test looks at the
// zip container and the texture pixels, the other two at what the scene layer reader loads. Each
// output folder is emptied before use, so tests that may run side by side need different folder
// names.
std::filesystem::path OutputFolder(const std::string& name) {
  auto p = std::filesystem::path(NIMBREL_BINARY_DIR) / "tests" / "output" / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

// Keeps the cook's record next to its output, since the checks need the node, lake and field lists
// to know what the readers should find.
struct Cooked {
  CookResult result;
  std::filesystem::path where;  // the package, or the tree's folder
};

// The source table and the layer, or skip when the data is not installed.
bool OpenLakes(Ref<IFeatureClass>& lakes, Ref<ILayer>& layer) {
  nimbrel::om::RegisterObjectModelClasses();
  // Missing data only returns false, so the caller skips; data that is there but does not open is
  // also recorded as a failure by the check below.
  if (!std::filesystem::exists(kLakesPath) || !std::filesystem::exists(kEarthPath)) return false;
  EXPECT_EQ(nimbrel::om::OpenLayerFromFile(kLakesPath, layer.put()), S_OK);
  // A layer that is not a feature layer leaves lakes empty, and the function then returns false.
  Ref<IFeatureLayer> fl = layer.As<IFeatureLayer>();
  if (fl) fl->get_FeatureClass(lakes.put());
  return lakes && layer;
}

// The attribute cache lies beside the package in the same folder. That does no harm here, because
// the readers open only the package file.
Cooked CookPackage(IFeatureClass* lakes, ILayer* layer, const std::string& name) {
  Cooked c;
  auto folder = OutputFolder(name);
  c.where = folder / "lakes.slpk";
  auto package = i3slib::utl::Slpk_writer::create(c.where.string());
  EXPECT_TRUE(package);
  i3s::i3s2Spk writer;
  writer.Init(W(c.where).c_str(), package, false);
  MLT::MLT_DataReadWriterParams params;
  CookOptions options;
  options.cacheFolder = W(folder);
  c.result = CookLakes(&writer, &params, lakes, layer, options);
  // The package has to be complete before a test reads it, and it is finished while the writer's
  // store still exists.
  EXPECT_TRUE(package->finish());
  writer.DeleteStore();
  return c;
}

Cooked CookTree(IFeatureClass* lakes, ILayer* layer) {
  Cooked c;
  c.where = OutputFolder("lakes_tree");
  i3s::i3s2Spk writer;
  // With no package given, the writer puts its resources below the folder of the path as single
  // files, such as nodes/0/geometries/0.bin.gz.
  writer.skipScratchFolder = 1;
  writer.Init(W(c.where / "layer.slpk").c_str(), nullptr, false);
  MLT::MLT_DataReadWriterParams params;
  CookOptions options;
  // The cache gets a folder of its own, so that its files do not mix with the tree that is served
  // to the reader.
  options.cacheFolder = W(OutputFolder("lakes_tree_cache"));
  c.result = CookLakes(&writer, &params, lakes, layer, options);
  return c;
}

TEST(SlpkCook, PackageIsAValidStoredZipWithEveryResource) {
  Ref<IFeatureClass> lakes;
  Ref<ILayer> layer;
  if (!OpenLakes(lakes, layer)) GTEST_SKIP() << "python-cartopy-data or xplanet-images is not installed";
  const Cooked c = CookPackage(lakes.get(), layer.get(), "lakes_slpk");
  EXPECT_TRUE(c.result.failures.empty()) << std::hex << (c.result.failures.empty() ? 0 : c.result.failures[0]);
  // S_FALSE is a success code but not S_OK, so a test with SUCCEEDED alone would not notice a
  // change between the two.
  EXPECT_EQ(c.result.layerInfoResult, S_FALSE);
  // The default nodeCount of CookOptions: the root and three children.
  ASSERT_EQ(c.result.nodes.size(), 4u);

  // python's zipfile: stored entries, CRCs, relative '/' names, every .gz
  // gunzips and every .json.gz parses, the required entries are there.
  const std::string check = R"PY(
import gzip, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
assert bad is None, bad
names = z.namelist()
assert len(names) == len(set(names)), "duplicate names"
for i in z.infolist():
    assert i.compress_type == zipfile.ZIP_STORED, i.filename
    n = i.filename
    assert not n.startswith("/") and "\\" not in n and ".." not in n.split("/"), n
    assert i.flag_bits & 0x800, n
    if n.endswith(".gz"):
        data = gzip.decompress(z.read(n))
        if n.endswith(".json.gz"):
            json.loads(data.decode("utf-8"))
for need in ("3dSceneLayer.json.gz", "nodepages/0.json.gz", "nodes/0/geometries/0.bin.gz",
             "nodes/0/3dNodeIndexDocument.json.gz", "nodes/1/attributes/f_2/0.bin.gz",
             "nodes/1/textures/0.jpg", "nodes/1/textures/2.png", "nodes/1/textures/0_0_1.bin.dds.gz",
             "statistics/f_3/0.json.gz", "metadata.json"):
    assert need in names, need
assert names[-1] == "@specialIndexFileHASH128@", names[-1]
json.loads(z.read("metadata.json"))
print("ok", len(names))
)PY";
  const auto script = c.where.parent_path() / "check_zip.py";
  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before python starts.
  std::ofstream(script) << check;
  int status = 0;
  // A failed assert in the script ends python with a status other than 0, and the joined error
  // output then names the entry.
  const std::string out = RunCommand("python3 " + Quote(script.string()) + " " + Quote(c.where.string()) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  RunCommand("unzip -tq " + Quote(c.where.string()) + " 2>&1", &status);
  EXPECT_EQ(status, 0);

  // libzip, with its consistency checks.
  int error = 0;
  zip_t* z = zip_open(c.where.string().c_str(), ZIP_CHECKCONS | ZIP_RDONLY, &error);
  ASSERT_NE(z, nullptr) << error;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  EXPECT_GT(n, 40);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_STORE) << st.name;
  }
  // Texture pixels: the JPEG close to the source crop, the PNG equal to it.
  const std::vector<uint8_t> source = SourcePixels(c.result.texture);
  ASSERT_FALSE(source.empty());
  // The pixels are checked on one node; its two formats come from the same source crop.
  for (const char* name : {"nodes/2/textures/0.jpg", "nodes/2/textures/2.png"}) {
    SCOPED_TRACE(name);
    zip_stat_t st;
    // st.size is the size of the unpacked entry, so the buffer holds the whole image and the read
    // below has to return exactly that many bytes.
    ASSERT_EQ(zip_stat(z, name, 0, &st), 0);
    std::vector<uint8_t> bytes(st.size);
    zip_file_t* f = zip_fopen(z, name, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(zip_fread(f, bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    int w = 0, h = 0;
    const std::vector<uint8_t> px = DecodeImage(bytes, &w, &h);
    ASSERT_EQ(w, c.result.texture.width);
    ASSERT_EQ(h, c.result.texture.height);
    // PNG is lossless and has to match exactly; JPEG may differ by up to 24 in each channel.
    const int tolerance = std::strstr(name, ".png") ? 0 : 24;
    // Samples a coarse grid instead of every pixel: a height of 70 gives a step of 10 and the rows
    // 1, 11, 21 up to 61.
    for (int y = 1; y < h; y += h / 7)
      for (int x = 1; x < w; x += w / 7)
        for (int b = 0; b < 3; ++b) {
          // Rows are packed without padding, three bytes per pixel: for a width of 100, x 1, y 1
          // and channel 2 give byte 305.
          const size_t i = (static_cast<size_t>(y) * w + x) * 3 + b;
          EXPECT_LE(std::abs(px[i] - source[i]), tolerance) << x << "," << y;
        }
  }
  zip_close(z);
}

// The values of the .dbf, read with OGR, by feature id.
std::string DbfValue(int64_t fid, const std::string& field) {
  // Opens the file anew for each value, which is slow but keeps the expected values independent of
  // the table object that was cooked. A feature id that is not found gives an empty string.
  GDALAllRegister();
  GDALDataset* ds = GDALDataset::Open(kLakesPath, GDAL_OF_VECTOR | GDAL_OF_READONLY);
  std::string v;
  if (OGRFeature* f = ds->GetLayer(0)->GetFeature(fid)) {
    // The text belongs to the feature, so it is copied into v before the feature is destroyed.
    v = f->GetFieldAsString(field.c_str());
    OGRFeature::DestroyFeature(f);
  }
  GDALClose(ds);
  return v;
}

// A failed ASSERT leaves only this function, not the test that called it, so the callers' later
// checks still run.
void CheckReaderOutput(const std::string& json, const Cooked& c) {
  rapidjson::Document d;
  d.Parse(json.data(), json.size());
  ASSERT_FALSE(d.HasParseError()) << json.substr(0, 500);
  EXPECT_STREQ(d["layerType"].GetString(), "3DObject");
  const auto& nodes = d["nodes"].GetArray();
  ASSERT_EQ(nodes.Size(), c.result.nodes.size());
  for (rapidjson::SizeType i = 0; i < nodes.Size(); ++i) {
    // Nodes are matched by position, so the reader has to list them in the order of the cook.
    const CookedNode& cooked = c.result.nodes[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(nodes[i]["vertexCount"].GetUint(), cooked.vertexCount);
    const auto& attributes = nodes[i]["attributes"];
    for (const CookedField& f : c.result.fields) {
      const std::string name = nimbrel::win::Utf16ToUtf8(f.name);
      SCOPED_TRACE(name);
      ASSERT_TRUE(attributes.HasMember(name.c_str()));
      const auto& values = attributes[name.c_str()].GetArray();
      // One value per lake, in the order of the node's lakes; value k belongs to cooked.lakes[k].
      ASSERT_EQ(values.Size(), cooked.lakes.size());
      for (rapidjson::SizeType k = 0; k < values.Size(); ++k) {
        const int64_t fid = cooked.lakes[k].fid;
        // Type 6 is compared with the feature id itself; the other types are looked up in the .dbf
        // by that id.
        if (f.type == 6) {
          EXPECT_EQ(values[k].GetInt64(), fid);
        } else if (f.type == 1) {
          // Whole numbers are compared as text, which allows no rounding.
          EXPECT_EQ(std::to_string(values[k].GetInt64()), DbfValue(fid, name));
        } else if (f.type == 3) {
          // The tolerance is relative to the value, and the added 1e-12 keeps it above zero when
          // the value is 0.
          EXPECT_NEAR(values[k].GetDouble(), std::stod(DbfValue(fid, name)), 1e-9 * std::fabs(values[k].GetDouble()) + 1e-12);
        } else {
          // Zero characters at the end are cut off below, since the text from the .dbf has none.
          std::string text = values[k].GetString();
          while (!text.empty() && text.back() == '\0') text.pop_back();
          EXPECT_EQ(text, DbfValue(fid, name));
        }
      }
    }
    const auto& texture = nodes[i]["texture"];
    const auto& jpeg = c.result.texture.jpeg;
    // The record holds one texture, so the same JPEG is expected for each node.
    EXPECT_EQ(texture["byteLength"].GetUint(), jpeg.size());
    char head[40] = {};
    // Writes 16 bytes as 32 hex digits. The size 3 leaves room for two digits and the end mark,
    // which the next step overwrites; the last one lands at index 32.
    for (int k = 0; k < 16; ++k) std::snprintf(head + 2 * k, 3, "%02x", jpeg[static_cast<size_t>(k)]);
    EXPECT_STREQ(texture["head"].GetString(), head);
  }
  // Every statistics document the layer names, with the totals of the whole table.
  GDALDataset* ds = GDALDataset::Open(kLakesPath, GDAL_OF_VECTOR | GDAL_OF_READONLY);
  ASSERT_NE(ds, nullptr);
  for (const CookedField& f : c.result.fields) {
    if (!f.statistics) continue;
    const std::string name = nimbrel::win::Utf16ToUtf8(f.name);
    SCOPED_TRACE(name);
    ASSERT_TRUE(d["statistics"].HasMember(name.c_str()));
    const auto& stats = d["statistics"][name.c_str()]["stats"];
    // Both totals are gathered for each field, but only one is used: the sum for types 1 and 3,
    // the number of texts that are not empty for the others.
    double sum = 0;
    int64_t texts = 0;
    OGRLayer* l = ds->GetLayer(0);
    // The same layer is read once per field, so it has to be rewound, or the second field would
    // find no features.
    l->ResetReading();
    while (OGRFeature* feature = l->GetNextFeature()) {
      sum += feature->GetFieldAsDouble(name.c_str());
      texts += *feature->GetFieldAsString(name.c_str()) ? 1 : 0;
      OGRFeature::DestroyFeature(feature);
    }
    if (f.type == 1 || f.type == 3) EXPECT_NEAR(stats["sum"].GetDouble(), sum, 1e-9 * std::fabs(sum));
    else EXPECT_EQ(stats["totalValuesCount"].GetInt64(), texts);
  }
  GDALClose(ds);
}

// Skipping and failing here return from this function only, so each caller has to test
// HasFatalFailure() and IsSkipped() right after it and leave.
void RequireReader() {
  if (!HaveNode()) GTEST_SKIP() << "node is not installed";
  // CI installs the reader (scripts/install-deps.sh); its absence is a failure.
  ASSERT_TRUE(HaveReaderModules()) << "@loaders.gl/i3s is missing: run scripts/install-deps.sh (npm ci in "
                                   << ReaderFolder() << ")";
}

TEST(SlpkCook, TheIndependentReaderOpensThePackage) {
  RequireReader();
  if (HasFatalFailure() || IsSkipped()) return;
  Ref<IFeatureClass> lakes;
  Ref<ILayer> layer;
  if (!OpenLakes(lakes, layer)) GTEST_SKIP() << "python-cartopy-data or xplanet-images is not installed";
  const Cooked c = CookPackage(lakes.get(), layer.get(), "lakes_slpk_reader");
  int status = 0;
  const std::string out = RunCommand("node " + Quote(ReaderFolder() + "/read_layer.mjs") + " --slpk " +
                                         Quote(c.where.string()) + " 2>&1",
                                     &status);
  // Without a clean exit the output may be an error message instead of JSON, so the test stops
  // here and shows it.
  ASSERT_EQ(status, 0) << out;
  CheckReaderOutput(out, c);
  // The reader asked for the names it looks for.
  for (const char* path : {"nodepages/0", "nodes/1/geometries/0", "nodes/1/attributes/f_2/0", "nodes/1/textures/0"})
    EXPECT_NE(out.find(std::string("\"") + path + "\""), std::string::npos) << path;
}

TEST(SlpkCook, TheIndependentReaderLoadsTheFolderTreeOverHttp) {
  RequireReader();
  if (HasFatalFailure() || IsSkipped()) return;
  Ref<IFeatureClass> lakes;
  Ref<ILayer> layer;
  if (!OpenLakes(lakes, layer)) GTEST_SKIP() << "python-cartopy-data or xplanet-images is not installed";
  const Cooked c = CookTree(lakes.get(), layer.get());
  EXPECT_TRUE(c.result.failures.empty());
  // Positions: offsets from the node centre, inside each lake's own extent.
  for (const CookedNode& n : c.result.nodes) {
    const auto plain = Gunzip(ReadFileBytes((c.where / "nodes" / std::to_string(n.index) / "geometries" / "0.bin.gz").string()));
    // The first 8 bytes come before the positions, and the first 4 of them are the vertex count.
    ASSERT_GE(plain.size(), 8u);
    uint32_t vertices = 0;
    std::memcpy(&vertices, plain.data(), 4);
    ASSERT_EQ(vertices, n.vertexCount);
    // Runs on across the lakes, because their vertices lie one after another in the order of
    // n.lakes.
    size_t v = 0;
    for (const CookedLake& lake : n.lakes)
      for (uint32_t k = 0; k < lake.vertexCount; ++k, ++v) {
        float xy[2];
        // Each position takes 12 bytes, of which only the first two floats are read: vertex 2
        // starts at 8 + 24 = 32.
        std::memcpy(xy, plain.data() + 8 + 12 * v, 8);
        // Adding the center turns the offset back into degrees; 1e-4 allows for the rounding of
        // the offset to float.
        EXPECT_GE(xy[0] + n.centerX, lake.minX - 1e-4);
        EXPECT_LE(xy[0] + n.centerX, lake.maxX + 1e-4);
        EXPECT_GE(xy[1] + n.centerY, lake.minY - 1e-4);
        EXPECT_LE(xy[1] + n.centerY, lake.maxY + 1e-4);
      }
  }
  // The server has to stay in scope until the reader has ended, as it serves the files the reader
  // asks for.
  TreeServer server(c.where.string());
  ASSERT_GT(server.port(), 0);
  int status = 0;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/layers/0";
  const std::string out = RunCommand("node " + Quote(ReaderFolder() + "/read_layer.mjs") + " --url " + Quote(url) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  // The same checks as for the package, so both forms of output have to give the reader the same
  // values.
  CheckReaderOutput(out, c);
}

}  // namespace
}  // namespace writertest
