// `nimbrel cook`, run as a user runs it: the lakes of GSHHS as points into a
// scene layer package that independent readers open, and its refusals.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/RunCommand.h"
#include "tests/i3s/store/StorePeer.h"

namespace {

constexpr const char* kLakes = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";

std::string Quote(const std::string& s) { return "'" + s + "'"; }

struct CookFixture : ::testing::Test {
  std::filesystem::path folder;
  void SetUp() override {
    char pattern[] = "/tmp/nimbrel-cook-command-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  // Standard output and standard error apart.
  int Cook(const std::string& arguments, std::string* out, std::string* err, const std::string& env = "") {
    const std::string command = "cd " + Quote(folder.string()) + " && " + env + " NIMBREL_REGISTRY_DIR=" +
                                Quote((folder / "registry").string()) + " " + Quote(NIMBREL_PROGRAM_PATH) +
                                " cook " + arguments + " 2>" + Quote((folder / "stderr.txt").string());
    int status = -1;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe != nullptr) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out->append(buffer, n);
      const int s = pclose(pipe);
      status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    }
    std::ifstream e(folder / "stderr.txt");
    std::stringstream ss;
    ss << e.rdbuf();
    *err = ss.str();
    return status;
  }
  bool MakeLakes(const std::string& name) {
    return std::system(("ogr2ogr -q -f GPKG -dialect SQLite -sql 'SELECT ST_PointOnSurface(geometry) AS geom, id, "
                        "level, source, parent_id, area FROM GSHHS_l_L2' -nlt POINT -a_srs EPSG:4326 " +
                        Quote((folder / name).string()) + " " + kLakes)
                           .c_str()) == 0;
  }
};

std::map<std::string, std::string> ZipEntries(const std::string& path) {
  std::map<std::string, std::string> entries;
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (z == nullptr) return entries;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    std::string data(st.size, '\0');
    if (f != nullptr) {
      zip_fread(f, data.data(), st.size);
      zip_fclose(f);
    }
    entries[st.name] = data;
  }
  zip_close(z);
  return entries;
}

TEST_F(CookFixture, BadInputIsRefusedWithAMessage) {
  struct Case {
    const char* arguments;
    int status;
    const char* message;
  };
  std::ofstream(folder / "not.gpkg") << "no data here";
  const Case cases[] = {
      {"", 2, "give a data file"},
      {"--out a.slpk", 2, "give a data file"},
      {"--out a.slpk --couchdb http://127.0.0.1:1 x.gpkg", 2, "exactly one of"},
      {"--couchdb http://127.0.0.1:1 x.gpkg", 2, "--db NAME"},
      {"--out a.slpk --bogus x.gpkg", 2, "unknown option"},
      {"--out a.slpk --map a.mapx --msd b.msd x.gpkg", 2, "exclude each other"},
      {"--out a.slpk missing.gpkg", 1, "no such data file"},
      {"--out a.slpk not.gpkg", 1, "cannot open the data"},
      {"--cloud '{\"bucket\":\"b\",\"secretAccessKey\":\"s3cr3t\"}' not.gpkg", 1, "must not hold the secret"},
      {"--cloud '{\"bucket\":\"b\"}' not.gpkg", 1, "no secret key"},
      {"--cloud 'not json' not.gpkg", 1, "not a JSON object"},
      {"--out a.slpk --delete '1 2' x.gpkg", 2, "update a NoSQL cache"},
      {"--couchdb http://127.0.0.1:1 --db d --delete '1 two' x.gpkg", 2, "not a blank-separated list of numbers"},
      {"--couchdb http://127.0.0.1:1 --db d --modify -1 x.gpkg", 2, "not a blank-separated list of numbers"},
      {"--couchdb http://127.0.0.1:1 --db d --vertex-sizes '12,12' x.gpkg", 2, "not a blank-separated list"},
      {"--couchdb http://127.0.0.1:1 --db d --append", 2, "--append needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string out, err;
    EXPECT_EQ(Cook(c.arguments, &out, &err, "NIMBREL_CLOUD_SECRET="), c.status);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder / "a.slpk"));
  }
}

TEST_F(CookFixture, LakePointsIntoAPackageThatReadersOpen) {
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  ASSERT_TRUE(MakeLakes("lakes.gpkg")) << "gdal-bin";
  std::string out, err;
  ASSERT_EQ(Cook("--out x/lakes.slpk lakes.gpkg", &out, &err), 0) << err;
  EXPECT_NE(err.find("INFO:::Completed 100 percent."), std::string::npos) << err;
  EXPECT_NE(out.find("\"LayerCookResult\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"layerType\":\"Point\""), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"nodeCount\":([0-9]+)"))) << out;
  const int nodeCount = std::stoi(m[1]);
  EXPECT_GT(nodeCount, 0);
  EXPECT_FALSE(std::filesystem::exists(folder / "x" / "spkScratch"));

  const std::string package = (folder / "x" / "lakes.slpk").string();
  const auto entries = ZipEntries(package);
  ASSERT_TRUE(entries.count("3dSceneLayer.json.gz"));
  ASSERT_TRUE(entries.count("metadata.json"));
  // Every node's Draco geometry decodes with the Draco tools; all together
  // they are the 4385 lakes.
  long points = 0;
  for (int n = 0; n < nodeCount; ++n) {
    const std::string name = "nodes/" + std::to_string(n) + "/geometries/0.bin.gz";
    ASSERT_TRUE(entries.count(name)) << name;
    const std::string gz = (folder / "g.drc.gz").string();
    std::ofstream(gz, std::ios::binary) << entries.at(name);
    ASSERT_EQ(std::system(("gunzip -f " + Quote(gz)).c_str()), 0);
    int status = -1;
    RunCommand("draco_decoder -i " + Quote((folder / "g.drc").string()) + " -o " + Quote((folder / "g.ply").string()),
               &status);
    ASSERT_EQ(status, 0) << "draco_decoder on " << name;
    std::ifstream ply(folder / "g.ply", std::ios::binary);
    std::string line;
    while (std::getline(ply, line) && line != "end_header")
      if (line.rfind("element vertex ", 0) == 0) points += std::stol(line.substr(15));
  }
  EXPECT_EQ(points, 4385);

  // The SLPK archive reader of @loaders.gl/i3s finds every resource by its I3S path.
  const std::string reader = std::string(NIMBREL_SOURCE_DIR) + "/tests/i3s/reader";
  if (!std::filesystem::exists(reader + "/node_modules/@loaders.gl/i3s/package.json"))
    GTEST_SKIP() << "the reader's node packages are not installed";
  int status = -1;
  const std::string read = RunCommand("node " + Quote(reader + "/read_point_slpk.mjs") + " " + Quote(package), &status);
  ASSERT_EQ(status, 0) << read;
  EXPECT_NE(read.find("\"layerType\":\"Point\""), std::string::npos) << read.substr(0, 400);
  EXPECT_NE(read.find("\"points\":4385"), std::string::npos) << read.substr(0, 400);
  EXPECT_NE(read.find("\"nodeCount\":" + std::to_string(nodeCount)), std::string::npos) << read.substr(0, 400);
}

// The first group of every match of pattern in text, in order.
std::vector<std::string> AllMatches(const std::string& text, const char* pattern) {
  std::vector<std::string> found;
  std::smatch m;
  std::string rest = text;
  while (std::regex_search(rest, m, std::regex(pattern))) {
    found.push_back(m[1]);
    rest = m.suffix();
  }
  return found;
}

std::vector<std::string> DocumentIds(const std::string& url, const std::string& db) {
  int status = -1;
  return AllMatches(RunCommand("curl -s " + Quote(url + "/" + db + "/_all_docs"), &status), "\"id\":\"([^\"]+)\"");
}

TEST_F(CookFixture, LayersThatMakeNoPointScene) {
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  // Points without a spatial reference (a shapefile without ".prj") are refused.
  std::ofstream(folder / "points.csv") << "x,y,name\n10,20,a\n11,21,b\n";
  ASSERT_EQ(std::system(("ogr2ogr -q -f 'ESRI Shapefile' -oo X_POSSIBLE_NAMES=x -oo Y_POSSIBLE_NAMES=y " +
                         Quote((folder / "nosrs.shp").string()) + " " + Quote((folder / "points.csv").string()))
                            .c_str()),
            0);
  ASSERT_FALSE(std::filesystem::exists(folder / "nosrs.prj"));
  std::string out, err;
  EXPECT_EQ(Cook("--out a/nosrs.slpk nosrs.shp", &out, &err), 1);
  EXPECT_NE(err.find("nimbrel: cook failed: 0x80070057"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(folder / "a" / "nosrs.slpk"));
  // A where clause with a statement separator is not run.
  ASSERT_TRUE(MakeLakes("lakes.gpkg"));
  out.clear();
  EXPECT_EQ(Cook("--out b/lakes.slpk --where 'level = 2; DROP TABLE lakes' lakes.gpkg", &out, &err), 1);
  EXPECT_NE(err.find("0x80070057"), std::string::npos) << err;
  // A plain where clause filters.
  out.clear();
  ASSERT_EQ(Cook("--out c/lakes.slpk --where 'area > 1000' lakes.gpkg", &out, &err), 0) << err;
  EXPECT_NE(err.find("points read"), std::string::npos);
  EXPECT_EQ(err.find("4385 points read"), std::string::npos) << err;
  // Polygons: a package with no scene layer, the cook result names only the layer type.
  ASSERT_EQ(std::system(("ogr2ogr -q -f GPKG -limit 20 " + Quote((folder / "polygons.gpkg").string()) + " " + kLakes)
                            .c_str()),
            0);
  out.clear();
  ASSERT_EQ(Cook("--out d/polygons.slpk polygons.gpkg", &out, &err), 0) << err;
  EXPECT_NE(out.find("{\"LayerCookResult\":{\"id\":0,\"layerType\":\"Point\"}}"), std::string::npos) << out;
}

TEST_F(CookFixture, LakePointsIntoADocumentStore) {
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  const storetest::PeerAddress peer = storetest::CouchPeer();
  if (peer.url.empty()) GTEST_SKIP() << peer.reason;
  ASSERT_TRUE(MakeLakes("lakes.gpkg")) << "gdal-bin";
  std::ofstream(folder / "map.mapx") << R"({"mapDefinition":{"spatialReference":{"wkid":4326}}})";
  const std::string db = "lakes_" + std::to_string(getpid());
  std::string out, err;
  ASSERT_EQ(Cook("--couchdb " + Quote(peer.url) + " --db " + db + " --map map.mapx lakes.gpkg", &out, &err), 0) << err;
  EXPECT_NE(out.find("\"LayerCookResult\""), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"nodeCount\":([0-9]+)"))) << out;
  const int nodeCount = std::stoi(m[1]);
  ASSERT_GT(nodeCount, 0);
  // The scene layer document is in the cook result, read back without the store's members.
  const size_t layerDef = out.find("\"layerDef\":{");
  ASSERT_NE(layerDef, std::string::npos) << out;
  EXPECT_NE(out.find("\"layerType\":\"Point\"", layerDef), std::string::npos);
  EXPECT_EQ(out.find("\"_id\""), std::string::npos);
  EXPECT_EQ(out.find("\"_rev\""), std::string::npos);

  const std::vector<std::string> ids = DocumentIds(peer.url, db);
  const std::set<std::string> have(ids.begin(), ids.end());
  for (const char* id : {"layerinfo", "nodepage_0", "nodes_3dscenelayerjson", "statistics_f_2", "statistics_f_6"})
    EXPECT_TRUE(have.count(id)) << id;
  for (int n = 0; n < nodeCount; ++n) {
    const std::string node = "nodes_" + std::to_string(n);
    for (const std::string& id : {node, node + "_features_0", node + "_resources"}) EXPECT_TRUE(have.count(id)) << id;
    int status = -1;
    const std::string resources = RunCommand("curl -s " + Quote(peer.url + "/" + db + "/" + node + "_resources"), &status);
    for (const std::string& a : {node + "_geometries_0", node + "_attributes_f_2_0", node + "_attributes_f_6_0"})
      EXPECT_NE(resources.find("\"" + a + "\""), std::string::npos) << a;
  }
  int status = -1;
  const std::string info = RunCommand("curl -s " + Quote(peer.url + "/" + db + "/layerinfo"), &status);
  EXPECT_NE(info.find("\"layerType\":\"Point\""), std::string::npos) << info;
  EXPECT_NE(info.find("\"nodeCount\":" + std::to_string(nodeCount)), std::string::npos) << info;
  RunCommand("curl -s -X DELETE " + Quote(peer.url + "/" + db), &status);
}

// A store object's key list under a prefix, read with curl's own signing
// (the keys in a curl config, off the command line).
std::vector<std::string> BucketKeys(const std::string& endpoint, const std::string& prefix,
                                    const std::filesystem::path& config) {
  int status = -1;
  // Signed requests carry the hash of their (empty) body.
  const std::string curl = "curl -s -K " + Quote(config.string()) +
                           " --aws-sigv4 aws:amz:us-east-1:s3 -H 'x-amz-content-sha256: "
                           "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855' ";
  const std::string list =
      RunCommand(curl + Quote(endpoint + "/" + storetest::kS3Bucket + "?prefix=" + prefix + "/"), &status);
  return AllMatches(list, "<Key>([^<]+)</Key>");
}

TEST_F(CookFixture, LakePointsIntoACloudStore) {
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  const storetest::PeerAddress peer = storetest::S3Peer();
  if (peer.url.empty()) GTEST_SKIP() << peer.reason;
  ASSERT_TRUE(MakeLakes("lakes.gpkg")) << "gdal-bin";
  const std::string prefix = "pointlakes" + std::to_string(getpid());
  const std::string connection = R"({"endpoint":")" + peer.url + R"(","bucket":")" + storetest::kS3Bucket +
                                 R"(","region":"us-east-1","accessKeyId":"S3RVER","prefix":")" + prefix + "\"}";
  std::ofstream(folder / "secret.txt") << "S3RVER\n";
  std::string out, err;
  ASSERT_EQ(Cook("--cloud " + Quote(connection) + " --secret-file secret.txt lakes.gpkg", &out, &err), 0) << err;
  EXPECT_EQ(out.find("S3RVER\""), std::string::npos) << "the connection is not shown";
  EXPECT_EQ(err.find("S3RVER\""), std::string::npos);
  EXPECT_NE(out.find("\"layerType\":\"Point\""), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"nodeCount\":([0-9]+)"))) << out;
  const int nodeCount = std::stoi(m[1]);
  ASSERT_GT(nodeCount, 0);

  // The same layer into a package: every object the package's entries map
  // to is in the bucket with the package's content.
  ASSERT_EQ(Cook("--out x/lakes.slpk lakes.gpkg", &out, &err), 0) << err;
  const auto config = folder / "curl.cfg";
  std::ofstream(config) << "user = \"S3RVER:S3RVER\"\n";
  int status = -1;
  const std::string checked =
      RunCommand("python3 " + Quote(std::string(NIMBREL_SOURCE_DIR) + "/tests/i3s/store/check_s3.py") + " " +
                     Quote((folder / "x" / "lakes.slpk").string()) + " " + Quote(peer.url) + " " +
                     Quote(std::string(storetest::kS3Bucket) + "/" + prefix) + " " + Quote(config.string()) + " 2>&1",
                 &status);
  EXPECT_EQ(status, 0) << checked;
  const std::vector<std::string> keys = BucketKeys(peer.url, prefix, config);
  const std::set<std::string> have(keys.begin(), keys.end());
  for (int n = 0; n < nodeCount; ++n) {
    const std::string node = prefix + "/nodes/" + std::to_string(n);
    for (const std::string& key : {node, node + "/geometries/0", node + "/features/0", node + "/attributes/f_2/0"})
      EXPECT_TRUE(have.count(key)) << key;
  }
  // The layer document and the layer information, which no package entry
  // maps to.
  for (const char* key : {"/nodepages/0", "/nodes/3dscenelayerjson", "/layerinfo", "/statistics/f_2/0"})
    EXPECT_TRUE(have.count(prefix + key)) << key;
}

}  // namespace

// The prisms of the Alpine lakes (PolyhedralSurfaceZ, one per lake), written
// with the system's python3-gdal; the number of features.
int MakePrisms(const std::filesystem::path& file) {
  int status = -1;
  const std::string out = RunCommand("/usr/bin/python3 " + Quote(std::string(NIMBREL_SOURCE_DIR) + "/tests/host/make_prisms.py") +
                                         " " + Quote(file.string()),
                                     &status);
  // The count is the last line (GDAL may warn before it).
  std::smatch m;
  return status == 0 && std::regex_search(out, m, std::regex("([0-9]+)\\s*$")) ? std::stoi(m[1]) : -1;
}

// A gzip entry's text.
std::string Gunzipped(const std::filesystem::path& scratch, const std::string& gz) {
  std::ofstream(scratch, std::ios::binary) << gz;
  int status = -1;
  return RunCommand("gunzip -c " + Quote(scratch.string()), &status);
}

TEST_F(CookFixture, PrismsIntoAPackageThatTheReaderLoads) {
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  const int features = MakePrisms(folder / "prisms.gpkg");
  ASSERT_GT(features, 0) << "python3-gdal";
  std::string out, err;
  ASSERT_EQ(Cook("--out x/prisms.slpk prisms.gpkg", &out, &err), 0) << err;
  EXPECT_NE(out.find("\"layerType\":\"3DObject\""), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"nodeCount\":([0-9]+)"))) << out;
  const int nodeCount = std::stoi(m[1]);
  EXPECT_GT(nodeCount, 0);
  // The prisms carry their crops of earth.jpg: the result declares the
  // texture sets too.
  for (const char* member :
       {"\"materialDefinitions\"", "\"geometryDefinitions\"", "\"fullExtent\"", "\"textureSetDefinitions\""})
    EXPECT_NE(out.find(member), std::string::npos) << member << " in " << out;
  EXPECT_FALSE(std::filesystem::exists(folder / "x" / "spkScratch"));

  const std::string package = (folder / "x" / "prisms.slpk").string();
  const auto entries = ZipEntries(package);
  // Every node of the node pages that has a mesh has its geometry entry.
  int meshes = 0;
  for (int page = 0; entries.count("nodepages/" + std::to_string(page) + ".json.gz"); ++page) {
    const std::string text =
        Gunzipped(folder / "page.json.gz", entries.at("nodepages/" + std::to_string(page) + ".json.gz"));
    // Each node entry starts with its index; a mesh comes before the next entry.
    const std::string mark = "{\"index\":";
    for (size_t at = text.find(mark); at != std::string::npos;) {
      const size_t next = text.find(mark, at + mark.size());
      const std::string entry = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
      const std::string index = std::to_string(std::atoi(entry.c_str() + mark.size()));
      if (entry.find("\"mesh\"") != std::string::npos) {
        ++meshes;
        EXPECT_TRUE(entries.count("nodes/" + index + "/geometries/0.bin.gz")) << index;
      }
      at = next;
    }
  }
  EXPECT_GT(meshes, 0);
  // The statistics of the layer's one attribute field (its key is its field
  // index: object id, shape, height).
  ASSERT_TRUE(entries.count("statistics/f_2/0.json.gz"));
  const std::string statistics = Gunzipped(folder / "stats.json.gz", entries.at("statistics/f_2/0.json.gz"));
  EXPECT_NE(statistics.find("\"stats\":{\"min\":"), std::string::npos) << statistics.substr(0, 200);
  // The cook result declares the geometry layouts and materials of the
  // layer document.
  ASSERT_TRUE(entries.count("3dSceneLayer.json.gz"));
  const std::string layer = Gunzipped(folder / "layer.json.gz", entries.at("3dSceneLayer.json.gz"));
  std::ofstream(folder / "layer.json") << layer;
  std::ofstream(folder / "result.json") << out;
  int status = -1;
  const std::string compared = RunCommand(
      "/usr/bin/python3 -c \"import json,sys\n"
      "l=json.load(open(sys.argv[1])); r=json.load(open(sys.argv[2]))['LayerCookResult']\n"
      "def norm(d):\n"
      "  d=dict(d); d.setdefault('topology','triangle'); return json.dumps(d, sort_keys=True)\n"
      "assert [norm(g) for g in l['geometryDefinitions']]==[norm(g) for g in r['geometryDefinitions']], 'geometry'\n"
      "assert len(l['materialDefinitions'])==len(r['materialDefinitions']), 'materials'\n"
      "print('same')\" " + Quote((folder / "layer.json").string()) + " " + Quote((folder / "result.json").string()) + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << compared;
  // The three definition lists are the layer document's, and every
  // definition a node names is there with every resource it names.
  const std::string defined = RunCommand("/usr/bin/python3 " +
                                             Quote(std::string(NIMBREL_SOURCE_DIR) + "/tests/host/check_cooked_definitions.py") +
                                             " " + Quote(package) + " " + Quote((folder / "result.json").string()) + " 2>&1",
                                         &status);
  EXPECT_EQ(status, 0) << defined;
  EXPECT_TRUE(std::regex_search(defined, m, std::regex("([0-9]+) meshes, ([0-9]+) textured, [1-9]")) &&
              std::stoi(m[2]) > 0)
      << defined;
  // The plain geometries' feature ids, read by their definitions, are the
  // layer's features (1 to the count).
  EXPECT_NE(defined.find("plain ids " + std::to_string(features) + " 1 " + std::to_string(features)), std::string::npos)
      << defined;

  const std::string reader = std::string(NIMBREL_SOURCE_DIR) + "/tests/i3s/reader";
  if (!std::filesystem::exists(reader + "/node_modules/@loaders.gl/i3s/package.json"))
    GTEST_SKIP() << "the reader's node packages are not installed";
  const std::string read = RunCommand("node " + Quote(reader + "/read_cooked_layer.mjs") + " " + Quote(package) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << read.substr(0, 2000);
  std::ofstream(folder / "read.json") << read;
  // Every node and every texture loads (JPEG). The reader takes a plain
  // geometry's layout from the layer's default schema: each node's plain
  // feature ids are its Draco ones, atlas nodes (texture regions) too, and
  // together they are the layer's features.
  const std::string ids = RunCommand(
      "/usr/bin/python3 -c \"import json,sys\n"
      "d=json.load(open(sys.argv[1])); s=set(); c=set()\n"
      "[s.update(int(x) for x in n.get('featureIds',[])) for n in d['nodes']]\n"
      "[c.update(int(x) for x in n.get('featureIds',[])) for n in d['draco']]\n"
      "m=[n for n in d['nodes'] if n['mesh']]\n"
      "bad=[n['index'] for n,k in zip(d['nodes'],d['draco']) if sorted(n.get('featureIds',[]))!=sorted(k.get('featureIds',[]))]\n"
      "assert not bad, 'plain ids differ from Draco ids in nodes %s' % bad\n"
      "assert s==c, 'draco ids'\n"
      "t=[n['texture']['head'] for n in m if 'texture' in n]\n"
      "assert t and all(h.startswith('ffd8ff') for h in t), 'textures %s' % t\n"
      "assert len(t)==len(m), 'untextured %s' % [n['index'] for n in m if 'texture' not in n]\n"
      "print(d['layerType'], len(d['nodes']), len(s), min(s), max(s))\" " + Quote((folder / "read.json").string()) + " 2>&1",
      &status);
  EXPECT_EQ(ids, "3DObject " + std::to_string(nodeCount) + " " + std::to_string(features) + " 1 " +
                     std::to_string(features) + "\n");
}

TEST_F(CookFixture, PrismsIntoAFolder) {
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  ASSERT_GT(MakePrisms(folder / "prisms.gpkg"), 0) << "python3-gdal";
  std::string out, err;
  ASSERT_EQ(Cook("--folder tree prisms.gpkg", &out, &err), 0) << err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"nodeCount\":([0-9]+)"))) << out;
  const int nodeCount = std::stoi(m[1]);
  int geometries = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder / "tree"))
    if (e.path().filename() == "0.bin.gz" && e.path().parent_path().filename() == "geometries") ++geometries;
  // The root holds no mesh; every other node does.
  EXPECT_EQ(geometries, nodeCount - 1);
  // A point file has no 3D objects to stage in a folder.
  ASSERT_TRUE(MakeLakes("lakes.gpkg"));
  EXPECT_EQ(Cook("--folder points lakes.gpkg", &out, &err), 1);
  EXPECT_NE(err.find("--folder takes a multipatch"), std::string::npos) << err;
}

TEST_F(CookFixture, PrismsIntoADocumentStoreKeepTheirCookState) {
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  const storetest::PeerAddress peer = storetest::CouchPeer();
  if (peer.url.empty()) GTEST_SKIP() << peer.reason;
  ASSERT_GT(MakePrisms(folder / "prisms.gpkg"), 0) << "python3-gdal";
  const std::string db = "prisms_" + std::to_string(getpid());
  std::string out, err;
  ASSERT_EQ(Cook("--couchdb " + Quote(peer.url) + " --db " + db + " prisms.gpkg", &out, &err), 0) << err;
  EXPECT_NE(out.find("\"layerType\":\"3DObject\""), std::string::npos) << out;
  int status = -1;
  const std::string state = RunCommand("curl -s " + Quote(peer.url + "/" + db + "/nodes_FullCacheState"), &status);
  // The cook state's members in their order (the store's own after them).
  std::vector<size_t> at;
  for (const char* member : {"\"ActiveMaterialDefs\"", "\"NumActiveMaterialDefs\"", "\"RootStatus\"", "\"cache_config\""})
    at.push_back(state.find(member));
  for (size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << state.substr(0, 400);
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]);
    }
  }
  EXPECT_NE(state.find("\"layerType\":\"3DObject\""), std::string::npos);

  // The same cache edited in place: deleted features leave the nodes'
  // feature documents (the update hands the cook's feature class back to
  // the job that holds it).
  const std::string before = RunCommand("curl -s " + Quote(peer.url + "/" + db + "/_all_docs?include_docs=true"), &status);
  ASSERT_NE(before.find("{\"id\":3,\"mbs\""), std::string::npos) << before.substr(0, 400);
  ASSERT_EQ(Cook("--couchdb " + Quote(peer.url) + " --db " + db + " --delete '3 7' prisms.gpkg", &out, &err), 0) << err;
  EXPECT_NE(err.find("Partial Updating Geometry AND/OR Attributes"), std::string::npos) << err;
  const std::string after = RunCommand("curl -s " + Quote(peer.url + "/" + db + "/_all_docs?include_docs=true"), &status);
  EXPECT_EQ(after.find("{\"id\":3,\"mbs\""), std::string::npos);
  EXPECT_EQ(after.find("{\"id\":7,\"mbs\""), std::string::npos);
  EXPECT_NE(after.find("{\"id\":8,\"mbs\""), std::string::npos);

  // A feature added to the data file and cooked alone into the same store:
  // only it is cooked, into nodes numbered on from the cache's own. It lies
  // 12 degrees east of the stored features, outside the stored root's volume.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"nodeCount\":([0-9]+)"))) << out;
  const std::string added = RunCommand(
      "/usr/bin/python3 -c \"from osgeo import ogr\nimport sys\nds=ogr.Open(sys.argv[1],1); l=ds.GetLayer(0)\n"
      "import re\ns=l.GetFeature(3); w=s.GetGeometryRef().ExportToIsoWkt()\n"
      "g=ogr.CreateGeometryFromWkt(re.sub(r'(-?[0-9.]+) (-?[0-9.]+) (-?[0-9.]+)', lambda p: '%.9f %s %s' % "
      "(float(p.group(1)) + 12, p.group(2), p.group(3)), w)); f=ogr.Feature(l.GetLayerDefn()); f.SetGeometry(g)\n"
      "l.CreateFeature(f); print(f.GetFID()); f=None; l=None; ds=None\" " + Quote((folder / "prisms.gpkg").string()) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << added;
  // The new id is the last line (GDAL may warn before it).
  ASSERT_TRUE(std::regex_search(added, m, std::regex("([0-9]+)\\s*$"))) << added;
  const std::string id = m[1];
  const std::string existing = RunCommand("curl -s " + Quote(peer.url + "/" + db + "/_all_docs"), &status);
  // The root is "nodes_root"; the other nodes go by their index.
  int existingNodes = 1;
  while (existing.find("\"nodes_" + std::to_string(existingNodes) + "\"") != std::string::npos) ++existingNodes;
  ASSERT_EQ(Cook("--couchdb " + Quote(peer.url) + " --db " + db + " --append " + id + " prisms.gpkg", &out, &err), 0)
      << err;
  // The output holds every cook's result; this cook's is the last.
  const std::string result = out.substr(out.rfind("{\"LayerCookResult\""));
  ASSERT_TRUE(std::regex_search(result, m, std::regex("\"nodeCount\":([0-9]+)"))) << result;
  const int appendedNodes = std::stoi(m[1]);
  EXPECT_GT(appendedNodes, 0);
  EXPECT_LT(appendedNodes, existingNodes) << result;
  const std::string appended =
      RunCommand("curl -s " + Quote(peer.url + "/" + db + "/_all_docs?include_docs=true"), &status);
  EXPECT_NE(appended.find("{\"id\":" + id + ",\"mbs\""), std::string::npos);
  EXPECT_NE(appended.find("\"_id\":\"nodes_" + std::to_string(existingNodes) + "\""), std::string::npos);

  // The cache stays whole: every earlier record is still in the pages, and a
  // reader walking down from the root reaches the appended nodes and the
  // appended feature.
  const std::string check = RunCommand(
      "/usr/bin/python3 " + Quote(std::string(NIMBREL_SOURCE_DIR) + "/tests/host/check_cooked_update.py") + " " +
          Quote(peer.url) + " " + Quote(db) + " '' '{}' " + Quote(id) + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << check;
  const int all = existingNodes + appendedNodes;
  EXPECT_NE(check.find(std::to_string(all) + " node page records, " + std::to_string(all) + " reached"),
            std::string::npos)
      << check;
  // The stored root's index document leads there too.
  const std::string root = RunCommand("curl -s " + Quote(peer.url + "/" + db + "/nodes_root"), &status);
  const std::string newRoot = std::to_string(existingNodes);
  EXPECT_NE(root.find("{\"id\":\"" + newRoot + "\",\"href\":\"../" + newRoot + "\""), std::string::npos) << root;
}
