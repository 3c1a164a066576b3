#include <chrono>
#include <thread>

#include "render/SceneDraw.h"
#include "tests/textures/TextureTestSupport.h"
#include "textures/RawTextureFile.h"
#include "textures/TextureLevelTable.h"
#include "tilecache/TextureThreads.h"

namespace {

using namespace texture_test;

TEST(TexturePick, CoarseSlotsFirstPositivePrioritiesInListOrder) {
  GCTexture full, low, zero, equalFirst, equalSecond, done;
  full.levelSettings[0] = 2;
  full.priority = 5;
  zero.priority = 0;
  low.priority = -3;
  equalFirst.priority = equalSecond.priority = 4;
  done.priority = 9;
  done.slotFlags[1] = GCTexture::kPending;
  std::list<GCTexture*> lists[3];
  lists[0] = {&zero, &full, &low};
  GCTexture* record = nullptr;
  int slot = -1;
  // Slot 2, then 1, then 0; the entry leaves list 0 with the last.
  const int order[] = {2, 1, 0};
  for (int expected : order) {
    ASSERT_TRUE(PickTextureToDefine(lists, &record, &slot));
    EXPECT_EQ(record, &full);
    EXPECT_EQ(slot, expected);
    full.slotFlags[expected] = GCTexture::kDefined;
  }
  EXPECT_EQ(lists[0].size(), 2u);  // priorities 0 and below stay, never picked
  EXPECT_FALSE(PickTextureToDefine(lists, &record, &slot));
  EXPECT_EQ(lists[0].size(), 2u);
  lists[1] = {&done, &equalFirst, &equalSecond};
  ASSERT_TRUE(PickTextureToDefine(lists, &record, &slot));
  EXPECT_EQ(record, &equalFirst);
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(lists[1].size(), 1u);  // the pending entry was dropped, the pick removed
}

// A display whose records are defined by the background thread.
class TextureDefinerTest : public TextureFiles {
 protected:
  void TearDown() override {
    SimpleSkyvane::StopTextureThreads(display, true, true);
    OutOfMemoryFlag() = 0;
    TextureFiles::TearDown();
  }
  // A raw source file "<name>" holding a crop of the world image, and a
  // record for "<name>.ddt" allowing slots up to 2.
  bool MakeSource(const std::string& name, GCTexture* record) {
    const Image earth = DecodeJpeg(kEarth);
    if (earth.pixels.empty()) return false;
    const Image crop = Crop(earth, 600, 300, 256, 256);
    TextureSource source;
    source.width = source.height = 256;
    source.channels = 3;
    source.kind = 2;
    source.byteCount = int32_t(crop.pixels.size());
    source.pixels = crop.pixels.data();
    source.key = 9;
    if (!WriteRawTextureFile((folder / name).string(), source)) return false;
    record->filePath = String::FromUtf8((folder / (name + ".ddt")).string());
    record->levelSettings[0] = 2;
    record->priority = 3;
    return true;
  }
  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // Waits until the definer has nothing left and stops it: its work then
  // happens before the test reads the records.
  static bool FinishAndStop(SimpleSkyvane* display) {
    TextureDefinerState& d = TextureDefiner();
    const bool idle = WaitFor([&] {
      if (!d.lock) return true;
      EnterCriticalSection(d.lock);
      const bool empty = d.lists[0].empty() && d.lists[1].empty() && d.lists[2].empty();
      LeaveCriticalSection(d.lock);
      return empty && !d.busy;
    });
    SimpleSkyvane::StopTextureThreads(display, true, true);
    return idle;
  }
  static bool AllDefined(const GCTexture& r) {
    for (int s = 0; s < 3; ++s)
      if (!(r.slotFlags[s] & GCTexture::kDefined)) return false;
    return true;
  }
};

TEST_F(TextureDefinerTest, AQueuedRecordIsDefinedCoarseSlotsFirstFromItsFile) {
  GCTexture record;
  if (!MakeSource("i00000001.dat", &record)) GTEST_SKIP() << "xplanet-images is not installed";
  ASSERT_TRUE(SimpleSkyvane::QueueTextureDefinition(display, &record, 0));
  ASSERT_TRUE(FinishAndStop(display));
  ASSERT_TRUE(AllDefined(record));
  // The file written for the first (coarsest) definition serves them all.
  EXPECT_TRUE(std::filesystem::exists(folder / "i00000001.dat.ddt"));
  const int levels[3] = {8, 6, 3};  // 9 levels less 0, 2 and 5 top levels
  for (int s = 0; s < 3; ++s) {
    ASSERT_NE(record.slotImages[s], nullptr) << s;
    EXPECT_EQ(record.slotImages[s]->lastLevel, levels[s]) << s;
  }
  EXPECT_EQ(record.key, 9u);
  EXPECT_EQ(record.pixels, nullptr);
  // Defined and pending slots are refused.
  EXPECT_FALSE(SimpleSkyvane::QueueTextureDefinition(display, &record, 0));
  GCTexture pending;
  pending.slotFlags[0] = GCTexture::kPending;
  EXPECT_FALSE(SimpleSkyvane::QueueTextureDefinition(display, &pending, 0));
  SimpleSkyvane::StopTextureThreads(display, true, true);
  GCTexture::Release(&record);
}

TEST_F(TextureDefinerTest, NothingIsDefinedWhileMemoryIsShort) {
  GCTexture record;
  if (!MakeSource("i00000002.dat", &record)) GTEST_SKIP() << "xplanet-images is not installed";
  OutOfMemoryFlag() = 1;
  ASSERT_TRUE(SimpleSkyvane::QueueTextureDefinition(display, &record, 2));
  // The definer drops the entry when it next looks (on a loaded machine
  // that can take a while) and defines nothing.
  EXPECT_TRUE(WaitFor([&] {
    EnterCriticalSection(&display->textureDefinerLock);
    const bool dropped = TextureDefiner().lists[2].empty();
    LeaveCriticalSection(&display->textureDefinerLock);
    return dropped;
  }));
  EXPECT_EQ(record.slotFlags[2], 0);
  OutOfMemoryFlag() = 0;
  SimpleSkyvane::StopTextureThreads(display, true, true);
}

TEST_F(TextureDefinerTest, AnUndecodableImageIsTriedOnce) {
  GCTexture record;
  std::vector<uint8_t> broken = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4};
  record.width = record.height = 64;
  record.channels = 3;
  record.byteSize = uint32_t(broken.size());
  record.pixels = broken.data();
  record.priority = 1;
  ASSERT_TRUE(SimpleSkyvane::QueueTextureDefinition(display, &record, 0));
  ASSERT_TRUE(FinishAndStop(display));
  EXPECT_EQ(record.slotFlags[0], GCTexture::kDefined);
  EXPECT_EQ(record.glNames[0], 0u);
  EXPECT_EQ(record.pixels, nullptr);
  EXPECT_FALSE(SimpleSkyvane::QueueTextureDefinition(display, &record, 0));
}

TEST_F(TextureDefinerTest, StoppedThreadsStartAgainForTheNextDisplay) {
  GCTexture first, second;
  if (!MakeSource("i00000003.dat", &first) || !MakeSource("i00000004.dat", &second))
    GTEST_SKIP() << "xplanet-images is not installed";
  first.levelSettings[0] = second.levelSettings[0] = 0;
  ASSERT_TRUE(SimpleSkyvane::QueueTextureDefinition(display, &first, 0));
  ASSERT_TRUE(FinishAndStop(display));
  EXPECT_NE(first.slotFlags[0] & GCTexture::kDefined, 0);
  EXPECT_FALSE(TextureDefiner().running);
  // Another display, while this one lives, becomes the texture display;
  // destroying it stops the threads, and this one starts them again.
  auto* other = new SimpleSkyvane();
  ASSERT_TRUE(SimpleSkyvane::QueueTextureDefinition(other, &second, 0));
  EXPECT_EQ(TextureDefiner().display, other);
  other->GetNonDelegatingUnknown()->Release();
  EXPECT_FALSE(TextureDefiner().running);
  second.slotFlags[0] = 0;
  ASSERT_TRUE(SimpleSkyvane::QueueTextureDefinition(display, &second, 0));
  EXPECT_EQ(TextureDefiner().display, display);
  EXPECT_TRUE(FinishAndStop(display));
  EXPECT_NE(second.slotFlags[0] & GCTexture::kDefined, 0);
  GCTexture::Release(&first);
  GCTexture::Release(&second);
}

}  // namespace
