/*
 * Runs File::CreateDirectoryW and File::DeleteDirectory on real folders and checks the result with
 * std::filesystem, so File is not used to judge itself. The FileFolders fixture gives each test an
 * empty root_ below the build tree, made in SetUp and removed in TearDown, so the tests do not
 * depend on each other's order. Paths are built as fs::path, and Wide turns them into UTF-16 for
 * the call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/plinthos/File.h"

namespace fs = std::filesystem;

namespace {

class FileFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs that share a build tree out of each other's
    // folders.
    root_ = fs::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" /
            ("plinthos_file_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that ended early may have left this very folder behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::u16string Wide(const fs::path& p) const { return p.u16string(); }
  fs::path root_;
};

TEST_F(FileFolders, CreateMakesParentsAndAcceptsExisting) {
  const fs::path deep = root_ / "a" / "b" / "c";
  EXPECT_TRUE(File::CreateDirectoryW(Wide(deep).c_str()));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(File::CreateDirectoryW(Wide(deep).c_str()));
  // Windows separators reach the system as '/'.
  std::u16string backslashed = Wide(root_) + u"\\x\\y";
  EXPECT_TRUE(File::CreateDirectoryW(backslashed.c_str()));
  EXPECT_TRUE(fs::is_directory(root_ / "x" / "y"));
}

TEST_F(FileFolders, CreateRefusesFileInTheWayAndEmptyPath) {
  std::ofstream(root_ / "plain") << "x";
  EXPECT_FALSE(File::CreateDirectoryW(Wide(root_ / "plain").c_str()));
  // A plain file cannot be a parent, so the walk that makes missing parents has to fail here too.
  EXPECT_FALSE(File::CreateDirectoryW(Wide(root_ / "plain" / "below").c_str()));
  EXPECT_FALSE(File::CreateDirectoryW(u""));
  EXPECT_FALSE(File::CreateDirectoryW(nullptr));
}

TEST_F(FileFolders, DeleteRemovesTreeButNeverFollowsLinks) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  const fs::path tree = root_ / "tree";
  fs::create_directories(tree / "sub" / "deeper");
  std::ofstream(tree / "sub" / "deeper" / "f.bin") << "data";
  // Both links lead out of the tree. A delete that followed this one would empty outside and take
  // keep.txt with it.
  fs::create_directory_symlink(outside, tree / "sub" / "link");
  fs::create_symlink(outside / "keep.txt", tree / "filelink");

  EXPECT_TRUE(File::DeleteDirectory(Wide(tree).c_str()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(FileFolders, DeleteOfALinkRemovesOnlyTheLink) {
  const fs::path target = root_ / "target";
  fs::create_directories(target);
  std::ofstream(target / "keep.txt") << "keep";
  const fs::path link = root_ / "link";
  fs::create_directory_symlink(target, link);
  EXPECT_TRUE(File::DeleteDirectory(Wide(link).c_str()));
  // symlink_status looks at the link itself; plain exists would follow it and also answer false
  // for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
}

TEST_F(FileFolders, DeleteOfMissingOrPlainFileFails) {
  EXPECT_FALSE(File::DeleteDirectory(Wide(root_ / "missing").c_str()));
  std::ofstream(root_ / "plain") << "x";
  EXPECT_FALSE(File::DeleteDirectory(Wide(root_ / "plain").c_str()));
  EXPECT_TRUE(fs::exists(root_ / "plain"));
  EXPECT_FALSE(File::DeleteDirectory(nullptr));
}

}  // namespace
