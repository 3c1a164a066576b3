// The display's texture table: blocks of the recorded drawing become
// numbers, identical ones share theirs, and new ones are written into the
// "Tables" folder in use.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "datasources/TablePath.h"
#include "display/SimpleSkyvane.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/ComRuntime.h"
#include "platform/objectmodel/ImageCodec.h"
#include "platform/objectmodel/Registration.h"
#include "render/cachetree/GCacheTree.h"
#include "tests/display/DisplayTestSupport.h"
#include "tests/tilecache/TempFolder.h"
#include "textures/GCTexture.h"
#include "tilecache/TableFiles.h"

namespace {

std::vector<uint8_t> Block(int w, int h, int channels, int seed) {
  std::vector<uint8_t> b(size_t(w * h * channels));
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t((i / size_t(channels) % size_t(w)) + seed);
  return b;
}

struct TextureTable : ::testing::Test {
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    sky = new SimpleSkyvane();
    // The texture files are the conversion's, not looked at here.
    sky->textureExtension = String(u".ddt");
    sky->textureExtensionKnown = true;
  }
  void TearDown() override {
    TablePathStack::Clear();
    sky->GetNonDelegatingUnknown()->Release();
  }
  LONG Define(const std::vector<uint8_t>& b, int w, int h, int channels, int type = 2) {
    LONG number = -7;
    EXPECT_EQ(sky->DefineTextureTable(w, h, channels, LONG(b.size()), type, b.data(), &number), S_OK);
    return number;
  }
  display_test::ScratchRegistry registry;
  TempFolder temp;
  SimpleSkyvane* sky = nullptr;
};

TEST(TextureChecksum, WeightedSum) {
  const uint8_t bytes[] = {1, 2, 3};
  const uint8_t zeros[16] = {};
  EXPECT_EQ(tables::TextureChecksum(3, bytes), 14u);
  EXPECT_EQ(tables::TextureChecksum(16, zeros), 1u);
  EXPECT_EQ(tables::TextureChecksum(0, nullptr), 1u);
}

TEST_F(TextureTable, IdenticalBlocksShareANumberAndAreWrittenOnce) {
  TablePathStack::Push(String(U16(temp / "Tables")));
  const std::vector<uint8_t> a = Block(64, 64, 4, 0), b = Block(64, 64, 4, 9);
  EXPECT_EQ(Define(a, 64, 64, 4), 0);
  EXPECT_EQ(Define(b, 64, 64, 4), 1);
  EXPECT_EQ(Define(a, 64, 64, 4), 0);
  EXPECT_EQ(sky->textureRecords.GetCount(), 2);
  const std::string entry = ReadBytes(temp / "Tables" / "i00000000.dat");
  ASSERT_EQ(entry.size(), 20 + a.size() + 4);
  uint32_t key = 0;
  std::memcpy(&key, entry.data() + 20 + a.size(), 4);
  EXPECT_EQ(key, tables::TextureChecksum(uint32_t(a.size()), a.data()));
  // Written, the record keeps no pixels; its file path names the texture file.
  EXPECT_EQ(sky->textureRecords[0]->pixels, nullptr);
  EXPECT_NE(String(sky->textureRecords[0]->filePath).Find(u"i00000000.dat.ddt"), -1);
  EXPECT_TRUE(sky->tableHashInUse);
  // Without a folder the record holds its own copy.
  TablePathStack::Clear();
  EXPECT_EQ(Define(Block(8, 8, 3, 1), 8, 8, 3), 2);
  ASSERT_NE(sky->textureRecords[2]->pixels, nullptr);
  EXPECT_EQ(sky->textureRecords[2]->pixels[1], 1);
}

TEST_F(TextureTable, EqualChecksumsOfOtherSizesUntrustTheKeyHash) {
  // Two blocks of one byte sum but other shapes: 2 x 1 and 1 x 2 of one
  // channel with the same bytes.
  const std::vector<uint8_t> bytes = {5, 6};
  EXPECT_EQ(Define(bytes, 2, 1, 1), 0);
  EXPECT_EQ(Define(bytes, 1, 2, 1), 1);
  EXPECT_FALSE(sky->textureKeyHashTrusted);
  // From then on the whole list is compared.
  EXPECT_EQ(Define(bytes, 1, 2, 1), 1);
  EXPECT_EQ(Define(bytes, 2, 1, 1), 0);
  EXPECT_EQ(sky->textureRecords.GetCount(), 2);
}

TEST_F(TextureTable, TableHashHitsOnlyWhenTheEntryAgrees) {
  const std::filesystem::path folder = temp / "Tables";
  std::filesystem::create_directories(folder);
  TablePathStack::Push(String(U16(folder)));
  const std::vector<uint8_t> block = Block(4, 4, 4, 3);
  const uint32_t key = tables::TextureChecksum(uint32_t(block.size()), block.data());
  sky->textureIdHash.SetAt(key, 5);
  sky->tableHashInUse = 1;
  // Entry 5 of the tables is another texture with the same key.
  ASSERT_TRUE(tables::WriteTextureEntry(String(U16(folder)) + u"\\i00000005.dat", 8, 2, 4, 2, block.data(),
                                        uint32_t(block.size()), key));
  EXPECT_EQ(Define(block, 4, 4, 4), 0);
  // Once the entry agrees, the table's number is the answer.
  GCTexture* first = sky->textureRecords[0];
  sky->textureRecords.RemoveAt(-1);
  GCTexture::Release(first);
  delete first;
  sky->textureKeyHash.RemoveAll();
  ASSERT_TRUE(tables::WriteTextureEntry(String(U16(folder)) + u"\\i00000005.dat", 4, 4, 4, 2, block.data(),
                                        uint32_t(block.size()), key));
  sky->textureIdHash.SetAt(key, 5);
  EXPECT_EQ(Define(block, 4, 4, 4), 5);
}

TEST_F(TextureTable, RunningNumbering) {
  sky->textureNumbering = 1;
  sky->runningTextureNumber = 99;
  const std::vector<uint8_t> a = Block(4, 4, 4, 0);
  EXPECT_EQ(Define(a, 4, 4, 4), 100);
  EXPECT_EQ(Define(a, 4, 4, 4), 100);
  EXPECT_EQ(Define(Block(4, 4, 4, 1), 4, 4, 4), 101);
}

TEST_F(TextureTable, ReductionHalvesBlocksByTheFactor) {
  sky->textureReductionFactor = 2.0;
  const std::vector<uint8_t> raw = Block(256, 256, 3, 0);
  Define(raw, 256, 256, 3);
  GCTexture* r = sky->textureRecords[0];
  EXPECT_EQ(r->width, 128u);
  EXPECT_EQ(r->height, 128u);
  EXPECT_EQ(r->compressionType, 2);
  EXPECT_EQ(r->byteSize, 128u * 128u * 3u);
  // An encoded block is decoded, scaled and encoded again when that is smaller.
  IImageCodec* codec = nullptr;
  ASSERT_EQ(PlinCreateInstance(CLSID_ImageCodec, nullptr, 0x17, IImageCodec::kIID, reinterpret_cast<void**>(&codec)),
            S_OK);
  BYTE* jpeg = nullptr;
  LONG size = 0;
  ASSERT_EQ(codec->Encode(3, 256, 256, 3, raw.data(), &size, &jpeg), S_OK);
  std::vector<uint8_t> encoded(jpeg, jpeg + size);
  CoTaskMemFree(jpeg);
  codec->Release();
  Define(encoded, 256, 256, 3, 3);
  r = sky->textureRecords[1];
  EXPECT_EQ(r->width, 128u);
  EXPECT_EQ(r->compressionType, 3);
  EXPECT_LT(r->byteSize, 128u * 128u * 3u);
  // At 1.05 a block stays as it came.
  sky->textureReductionFactor = 1.05;
  Define(Block(16, 16, 3, 4), 16, 16, 3);
  EXPECT_EQ(sky->textureRecords[2]->width, 16u);
}

TEST_F(TextureTable, RecordingTreeGetsTextureNodes) {
  sky->recordingTree = new GCacheTree();
  const std::vector<uint8_t> a = Block(4, 4, 4, 0);
  Define(a, 4, 4, 4);
  Define(a, 4, 4, 4);
  int textureNodes = 0;
  for (int i = 0; i < sky->recordingTree->NodeCapacity(); ++i)
    if (GCacheNode* n = sky->recordingTree->Node(i); n && n->kind == kGCacheTexture) {
      ++textureNodes;
      EXPECT_EQ(static_cast<GCacheTextureNode*>(n)->number, 0);
    }
  EXPECT_GE(textureNodes, 1);
  LONG number = 0;
  EXPECT_EQ(sky->DefineTextureTable(4, 4, 4, 64, 2, a.data(), nullptr), E_POINTER);
  EXPECT_EQ(sky->DefineTextureTable(4, 4, 4, 64, 2, nullptr, &number), E_INVALIDARG);
  EXPECT_EQ(number, -1);
}

}  // namespace
