// Tile claims and the lock files beside a cache, across processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "jobs/CacheGenerator.h"
#include "platform/plinthos/String.h"
#include "jobs/CacheLockFile.h"
#include "jobs/TileClaim.h"
#include "platform/objectmodel/ProgressObjects.h"

namespace fs = std::filesystem;
using nimbrel::om::Ref;

namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" / "jobs_locks" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  // Runs body in a child process that signals through a pipe once it is
  // ready and then stays until it is killed or body returns.
  pid_t Child(const std::function<void(int)>& body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      body(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    ::close(fds[0]);
    return pid;
  }
  static void Ready(int fd) {
    const char c = 1;
    if (::write(fd, &c, 1) != 1) ::_exit(3);
  }
  fs::path folder_;
};

TEST_F(LockTest, ClaimWriteCommitAndAbandon) {
  const std::string tile = (folder_ / "C00000001").string();
  {
    TileClaim claim;
    ASSERT_EQ(claim.Claim(tile), S_OK);
    EXPECT_TRUE(fs::exists(claim.ClaimPath()));
    EXPECT_FALSE(fs::exists(tile));
    // A second claim of the same tile, even from this process, is pending.
    TileClaim other;
    EXPECT_EQ(other.Claim(tile), E_PENDING);
    ASSERT_TRUE(claim.Write("abcd", 4));
    EXPECT_EQ(claim.Commit(), S_OK);
  }
  EXPECT_EQ(Slurp(tile), "abcd");
  EXPECT_FALSE(fs::exists(tile + TileClaim::kSuffix));
  // An existing tile counts as done.
  TileClaim again;
  EXPECT_EQ(again.Claim(tile), S_FALSE);
  EXPECT_FALSE(again.Claimed());

  // A dropped write leaves neither file, also through the destructor.
  const std::string second = (folder_ / "C00000002").string();
  {
    TileClaim claim;
    ASSERT_EQ(claim.Claim(second), S_OK);
    claim.Write("xy", 2);
  }
  EXPECT_FALSE(fs::exists(second));
  EXPECT_FALSE(fs::exists(second + TileClaim::kSuffix));

  // The name taken meanwhile by another file: that file stays.
  TileClaim late;
  ASSERT_EQ(late.Claim(second), S_OK);
  late.Write("new", 3);
  std::ofstream(second) << "old";
  EXPECT_EQ(late.Commit(), S_FALSE);
  EXPECT_EQ(Slurp(second), "old");
  EXPECT_FALSE(fs::exists(second + TileClaim::kSuffix));
}

TEST_F(LockTest, ClaimOfADeadHolderIsTakenOver) {
  const std::string tile = (folder_ / "C00000003").string();
  const pid_t pid = Child([&](int ready) {
    TileClaim claim;
    if (claim.Claim(tile) != S_OK) ::_exit(2);
    claim.Write("partial", 7);
    Ready(ready);
    for (;;) ::pause();
  });
  (void)pid;
  TileClaim live;
  EXPECT_EQ(live.Claim(tile), E_PENDING);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(fs::exists(tile + TileClaim::kSuffix));  // left by the dead holder
  TileClaim claim;
  ASSERT_EQ(claim.Claim(tile), S_OK);
  claim.Write("whole", 5);
  EXPECT_EQ(claim.Commit(), S_OK);
  EXPECT_EQ(Slurp(tile), "whole");
  EXPECT_FALSE(fs::exists(tile + TileClaim::kSuffix));
}

TEST_F(LockTest, LockReleaseWaitsForOtherHolders) {
  const std::string path = (folder_ / "lock_4").string();
  // Alone: released and gone at once.
  {
    CacheLockFile lock;
    ASSERT_TRUE(lock.Take(path));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(lock.ReleaseAndDelete(nullptr, 50), CacheLockFile::Release::Deleted);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(lock.ReleaseAndDelete(nullptr, 50), CacheLockFile::Release::AlreadyGone);
  }
  // Another process holds it for a while: the release ends after it let go.
  for (const bool kill : {false, true}) {
    // The child is forked before this process opens the file, so that it
    // does not inherit this process's hold.
    const pid_t pid = Child([&](int ready) {
      CacheLockFile other;
      if (!other.Take(path)) ::_exit(2);
      Ready(ready);
      if (kill) {
        for (;;) ::pause();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      other.ReleaseAndDelete(nullptr, 50);
      ::_exit(0);
    });
    CacheLockFile lock;
    ASSERT_TRUE(lock.Take(path));
    auto release = std::async(std::launch::async, [&] { return lock.ReleaseAndDelete(nullptr, 50); });
    EXPECT_EQ(release.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(fs::exists(path));
    if (kill) ::kill(pid, SIGKILL);
    const auto result = release.get();
    EXPECT_TRUE(result == CacheLockFile::Release::Deleted || result == CacheLockFile::Release::AlreadyGone);
    EXPECT_FALSE(fs::exists(path));
    ::waitpid(pid, nullptr, 0);
  }
}

TEST_F(LockTest, LockThatCannotBeDeletedOrIsCancelledEndsTheWait) {
  // A folder in the lock's place: not taken, and its release does not hang.
  const std::string folder = (folder_ / "lock_4").string();
  fs::create_directories(folder);
  CacheLockFile lock;
  EXPECT_FALSE(lock.Take(folder));
  EXPECT_EQ(lock.ReleaseAndDelete(nullptr, 50), CacheLockFile::Release::Failed);
  EXPECT_TRUE(fs::is_directory(folder));
  // A holder that stays while the job is cancelled.
  const std::string path = (folder_ / "lock").string();
  CacheLockFile mine, theirs;
  ASSERT_TRUE(mine.Take(path));
  ASSERT_TRUE(theirs.Take(path));
  Ref<ITrackCancel> cancel;
  ASSERT_EQ(nimbrel::om::CreateCancelTracker(cancel.put()), S_OK);
  cancel->put_StopAfter(3);
  EXPECT_EQ(mine.ReleaseAndDelete(cancel.get(), 10), CacheLockFile::Release::Cancelled);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(theirs.ReleaseAndDelete(nullptr, 10), CacheLockFile::Release::Deleted);
}

TEST_F(LockTest, TheGeneratorsDataWriterWritesIntoTheClaim) {
  const std::string tile = (folder_ / "C00000009").string();
  auto* g = new CacheGenerator();
  ASSERT_EQ(g->BlockClaim(0).Claim(tile), S_OK);
  EXPECT_TRUE(g->Write(String(tile).c_str(), "lead", 4));
  EXPECT_FALSE(g->Write(u"tile.bin", "x", 1));  // a three-letter extension
  // Another tile the engine writes along is taken and dropped: it is made
  // under its own claim when its turn comes.
  const std::string other = (folder_ / "C00000008").string();
  EXPECT_TRUE(g->Write(String(other).c_str(), "else", 4));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(g->BlockClaim(0).Commit(), S_OK);
  EXPECT_EQ(Slurp(tile), "lead");
  // A claim still open when the generator goes: neither file is left.
  const std::string second = (folder_ / "C0000000a").string();
  ASSERT_EQ(g->BlockClaim(1).Claim(second), S_OK);
  g->BlockClaim(1).Write("par", 3);
  g->GetNonDelegatingUnknown()->Release();
  EXPECT_FALSE(fs::exists(second));
  EXPECT_FALSE(fs::exists(second + TileClaim::kSuffix));
}

}  // namespace
