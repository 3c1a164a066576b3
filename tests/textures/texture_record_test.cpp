/*
 * Exercises the texture record and its level tables in memory, without a GL context. The tests
 * check a new record's defaults, what Release frees and reports back to the memory accounting,
 * what Copy duplicates, and which level tables count as lying inside their data. Records here own
 * malloc'd buffers, so each is emptied through Release.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/orbicon/Manager.h"
#include "textures/GCTexture.h"

namespace {

TEST(TextureRecord, NewRecordDefaults) {
  GCTexture r;
  EXPECT_EQ(r.compressionType, 1);
  EXPECT_EQ(r.tableIndex, -1);
  const uint8_t levels[4] = {0, 0, 2, 5};
  EXPECT_EQ(std::memcmp(r.levelSettings, levels, 4), 0);
  EXPECT_EQ(r.requestedSlot, 7);
  EXPECT_EQ(r.useCount, 0);
  for (int s = 0; s < GCTexture::kSlots; ++s) {
    EXPECT_EQ(r.glNames[s], 0u);
    EXPECT_EQ(r.slotImages[s], nullptr);
    EXPECT_EQ(r.slotFlags[s], 0);
  }
  EXPECT_EQ(r.pixels, nullptr);
  EXPECT_EQ(GCTexture::kDefined, 0x80);
  EXPECT_EQ(GCTexture::kPending, 0x40);
  // A negative count is treated as zero, so the first use gives 1, not -2.
  r.useCount = -3;
  r.AddUse();
  EXPECT_EQ(r.useCount, 1);
  r.AddUse();
  EXPECT_EQ(r.useCount, 2);
}

// Makes a table that owns a malloc'd block with a single level covering all of it. The 4x4 size is
// nominal and unrelated to the byte count.
TextureLevelTable* Levels(int bytes) {
  auto* t = new TextureLevelTable;
  t->data = static_cast<uint8_t*>(std::malloc(size_t(bytes)));
  std::memset(t->data, 7, size_t(bytes));
  t->dataBytes = bytes;
  t->lastLevel = 0;
  t->levelWidth[0] = t->levelHeight[0] = 4;
  t->levelSize[0] = bytes;
  return t;
}

TEST(TextureRecord, ReleaseFreesBuffersAndGivesDecodedMemoryBack) {
  vozMemory memory;
  GCTexture r;
  r.pixels = static_cast<uint8_t*>(std::malloc(16));
  r.ownsPixels = 1;
  r.byteSize = 16;
  // 1048576 bytes match the 1.0 booked below, since usage is counted in MiB; Release must bring
  // the balance to exactly 0.
  r.slotImages[1] = Levels(1048576);
  memory.UpdateTextureUsage(1.0, GCTexture::kDecodedUsage);
  GCTexture::Release(&r, &memory);
  double raster = -1, vector = -1;
  memory.GetCurrentTextureUsage(&raster, &vector);
  EXPECT_DOUBLE_EQ(raster, 0.0);
  EXPECT_EQ(r.pixels, nullptr);
  EXPECT_EQ(r.slotImages[1], nullptr);
  GCTexture::Release(&r, &memory);  // twice is harmless
  GCTexture::Release(nullptr);
}

TEST(TextureRecord, CopyOwnsItsPixelsAndImages) {
  GCTexture r;
  r.pixels = static_cast<uint8_t*>(std::malloc(8));
  std::memset(r.pixels, 3, 8);
  r.ownsPixels = 1;
  r.byteSize = 8;
  r.key = 42;
  r.slotImages[0] = Levels(64);
  r.slotFlags[0] = GCTexture::kDefined | GCTexture::kPending;
  r.glNames[0] = 5;
  GCTexture* copy = r.Copy();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->pixels, r.pixels);
  EXPECT_EQ(copy->pixels[7], 3);
  EXPECT_EQ(copy->key, 42u);
  EXPECT_EQ(copy->glNames[0], 0u);  // GL textures are not shared
  ASSERT_NE(copy->slotImages[0], nullptr);
  EXPECT_NE(copy->slotImages[0]->data, r.slotImages[0]->data);
  EXPECT_EQ(copy->slotFlags[0], GCTexture::kDefined);
  // 5 is no real texture. Clearing it keeps Release from handing the name to GL.
  r.glNames[0] = 0;
  GCTexture::Release(&r);
  // Release empties the record but does not free it, so the heap copy still needs its delete.
  GCTexture::Release(copy);
  delete copy;
}

TEST(TextureRecord, LevelTablesMustLieInsideTheirData) {
  struct Case {
    const char* what;
    int offset, size, levels;
    bool fits;
  } cases[] = {{"whole", 0, 64, 1, true},  {"past the end", 8, 64, 1, false}, {"negative", -4, 8, 1, false},
               {"no levels", 0, 64, 0, false}, {"17 levels", 0, 4, 17, false}};
  for (const Case& c : cases) {
    TextureLevelTable* t = Levels(64);
    t->lastLevel = c.levels - 1;
    for (int i = 0; i < TextureLevelTable::kMaxLevels; ++i) {
      t->levelOffset[i] = c.offset;
      t->levelSize[i] = c.size;
      t->levelWidth[i] = t->levelHeight[i] = 1;
    }
    EXPECT_EQ(t->LevelsFit(), c.fits) << c.what;
    delete t;
  }
}

}  // namespace
