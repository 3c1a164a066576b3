// `nimbrel cook` with change lists on a 3D object layer it cooked into a
// document store: the prisms are cooked, some deleted and some given new
// heights in a copy of the data, and the same command edits the cache in
// place. Python reads the store back over its HTTP API, draco_decoder and
// the reader's draco3d decode the rewritten compressed geometry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/host/RunCommand.h"
#include "tests/i3s/store/StorePeer.h"

namespace {

constexpr const char* kLakes = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";

std::string Quote(const std::string& s) { return "'" + s + "'"; }

struct PartialUpdateCommand : ::testing::Test {
  std::filesystem::path folder;
  void SetUp() override {
    char pattern[] = "/tmp/nimbrel-partial-update-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  // Runs nimbrel cook in dir; standard error into *err.
  int Cook(const std::filesystem::path& dir, const std::string& arguments, std::string* err) {
    int status = -1;
    RunCommand("(cd " + Quote(dir.string()) + " && NIMBREL_REGISTRY_DIR=" + Quote((folder / "registry").string()) +
                   " " + Quote(NIMBREL_PROGRAM_PATH) + " cook " + arguments + " >/dev/null 2>" +
                   Quote((folder / "stderr.txt").string()) + ")",
               &status);
    std::ifstream e(folder / "stderr.txt");
    std::stringstream ss;
    ss << e.rdbuf();
    *err = ss.str();
    return status;
  }
  int Check(const std::string& url, const std::string& db, const std::string& deleted, const std::string& modified,
            std::string* out) {
    int status = -1;
    *out = RunCommand("/usr/bin/python3 " + Quote(std::string(NIMBREL_SOURCE_DIR) + "/tests/host/check_cooked_update.py") +
                          " " + Quote(url) + " " + Quote(db) + " " + Quote(deleted) + " " + Quote(modified),
                      &status);
    return status;
  }
};

TEST_F(PartialUpdateCommand, DeletedAndModifiedPrismsAreEditedInEveryNode) {
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  if (!std::filesystem::exists(std::string(NIMBREL_SOURCE_DIR) + "/tests/i3s/reader/node_modules/draco3d"))
    GTEST_SKIP() << "the reader's node packages are not installed";
  const storetest::PeerAddress peer = storetest::CouchPeer();
  if (peer.url.empty()) GTEST_SKIP() << peer.reason;
  int status = -1;
  const std::string made = RunCommand("/usr/bin/python3 " +
                                          Quote(std::string(NIMBREL_SOURCE_DIR) + "/tests/host/make_prisms.py") + " " +
                                          Quote((folder / "prisms.gpkg").string()),
                                      &status);
  ASSERT_EQ(status, 0) << made;
  const std::string db = "prisms_update_" + std::to_string(getpid());
  std::string err, out;
  ASSERT_EQ(Cook(folder, "--couchdb " + Quote(peer.url) + " --db " + db + " prisms.gpkg", &err), 0) << err;
  // The cooked layer itself is consistent: every node's attribute buffers
  // and feature document list its features in its geometry's order.
  ASSERT_EQ(Check(peer.url, db, "", "{}", &out), 0) << out;

  // The changed data: the same file name in another folder, so that the
  // layer's name and attribute keys are those of the cook.
  const std::filesystem::path changed = folder / "changed";
  std::filesystem::create_directories(changed);
  std::filesystem::copy_file(folder / "prisms.gpkg", changed / "prisms.gpkg");
  const std::string sql = RunCommand(
      "ogrinfo -q " + Quote((changed / "prisms.gpkg").string()) +
          " -sql 'DELETE FROM prisms WHERE fid IN (3, 7, 8, 28, 45)' && ogrinfo -q " +
          Quote((changed / "prisms.gpkg").string()) + " -sql 'UPDATE prisms SET height = fid + 0.25 WHERE fid IN (1, 18, 50)'",
      &status);
  ASSERT_EQ(status, 0) << sql;

  ASSERT_EQ(Cook(changed,
                 "--couchdb " + Quote(peer.url) + " --db " + db + " --delete '3 7 8 28 45' --modify '1 18 50' prisms.gpkg",
                 &err),
            0)
      << err;
  EXPECT_NE(err.find("Partial Updating Geometry AND/OR Attributes - Completed"), std::string::npos) << err;
  EXPECT_EQ(Check(peer.url, db, "3 7 8 28 45", R"({"key":"f_2","values":{"1":1.25,"18":18.25,"50":50.25}})", &out), 0)
      << out;
  // Some nodes held only deleted prisms: they are no longer reached.
  int records = 0, reached = 0;
  const size_t summary = out.rfind("node page records");
  ASSERT_NE(summary, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + out.rfind('\n', summary) + 1, "%d node page records, %d reached", &records,
                        &reached),
            2)
      << out;
  EXPECT_LT(reached, records) << out;
}

}  // namespace
