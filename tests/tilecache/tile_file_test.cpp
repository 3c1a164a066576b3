/*
 * Checks how map tiles are stored as single files: where a tile's file lies, how a file is classed
 * from its length, and whether what is written reads back. The first three tests call the path,
 * folder and classifying functions directly. The others build a data set whose type, compression
 * and version decide the file's layout, make the folders, write through a shared codec, look at
 * the raw bytes on disk and then read them back. Folders must exist before a write, because
 * writing a tile does not create them.
 */
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "tests/tilecache/TempFolder.h"
#include "tilecache/TileFile.h"

namespace fs = std::filesystem;

namespace {

// The face and level are decimal and the row and column are eight lower-case hex digits, so row 26
// becomes R0000001a and column 43 becomes C0000002b. The level is padded to two digits but not cut
// to two: 7 gives L07 and 123 gives L123.
TEST(TilePathTest, FormatsFaceLevelRowAndColumn) {
  EXPECT_EQ(FormatTilePath(u"/cache/Roads", 3, 7, 26, 43), u"/cache/Roads/T3/L07/R0000001a/C0000002b");
  EXPECT_EQ(FormatTilePath(u"/cache/Roads", 3, 123, 26, 43), u"/cache/Roads/T3/L123/R0000001a/C0000002b");
  EXPECT_EQ(FormatTilePath(u"C:\\Cache\\Roads", 0, 0, 0, 0), u"C:\\Cache\\Roads/T0/L00/R00000000/C00000000");
  EXPECT_EQ(FormatTilePath(u"d", 5, 31, 0x7fffffff, 0xabcdef), u"d/T5/L31/R7fffffff/C00abcdef");
  EXPECT_EQ(FormatFaceFolder(u"d", 3), u"d/T3");
  EXPECT_EQ(FormatLevelFolder(u"d", 3, 7), u"d/T3/L07");
  EXPECT_EQ(FormatRowFolder(u"d", 3, 7, 26), u"d/T3/L07/R0000001a");
  // The longest path is 1023 units; one more gives no path.
  const std::u16string suffix = u"/T3/L07/R0000001a/C0000002b";
  // The suffix is 27 units long, so a folder name of 996 units brings the path to exactly 1023.
  const std::u16string longest(kMaxTilePathUnits - 1 - suffix.size(), u'x');
  EXPECT_EQ(FormatTilePath(longest.c_str(), 3, 7, 26, 43).size(), size_t{kMaxTilePathUnits - 1});
  EXPECT_TRUE(FormatTilePath((longest + u"x").c_str(), 3, 7, 26, 43).empty());
}

// The steps build on each other: the layer folder is missing at first, then present without T3,
// then holds the whole chain. The last argument says whether the face folder may be created.
TEST(TilePathTest, MakesFoldersOneLevelAtATime) {
  TempFolder temp;
  const std::u16string data = U16(temp / "Layer");
  EXPECT_FALSE(MakeTileFolders(data.c_str(), 3, 7, 26, true)) << "the data path itself is not made";
  fs::create_directory(temp / "Layer");
  // The layer folder exists now, but T3 does not and the flag forbids making it, so the level and
  // row folders cannot be made either.
  EXPECT_FALSE(MakeTileFolders(data.c_str(), 3, 7, 26, false)) << "without the face folder";
  EXPECT_TRUE(MakeTileFolders(data.c_str(), 3, 7, 26, true));
  EXPECT_TRUE(fs::is_directory(temp / "Layer" / "T3" / "L07" / "R0000001a"));
  EXPECT_TRUE(MakeTileFolders(data.c_str(), 3, 7, 26, false)) << "existing folders are no error";
}

// A uniform texture tile (type 0) is 4 bytes long, or 8 under compression 9 from version 5, where
// a lead word precedes the pixel. So 4 bytes under compression 9 are uniform in version 4 but
// regular in version 5. For the other types tested, files of 3 or 4 bytes count as empty.
TEST(TileFileKindTest, ClassifiesByLength) {
  using K = TileFileKind;
  struct Case {
    int64_t length;
    // The file's first byte. It decides the one-byte cases: 9 means service-empty, while 7 is
    // plain empty.
    uint8_t first;
    int dataType, compression, version;
    K kind;
  } cases[] = {
      {-1, 0, 0, 0, 5, K::kMissing},      {0, 0, 0, 0, 5, K::kEmpty},          {0, 0, 4, 9, 5, K::kEmpty},
      {1, 9, 0, 0, 5, K::kServiceEmpty},  {1, 9, 1, 9, 5, K::kServiceEmpty},   {1, 7, 0, 0, 5, K::kEmpty},
      {3, 0, 1, 9, 5, K::kEmpty},         {3, 0, 2, 0, 5, K::kEmpty},          {4, 0, 1, 0, 5, K::kEmpty},
      {3, 0, 0, 0, 5, K::kRegular},       {4, 0, 0, 0, 5, K::kUniform},        {8, 0, 0, 9, 5, K::kUniform},
      {4, 0, 0, 9, 5, K::kRegular},       {4, 0, 0, 9, 4, K::kUniform},        {8, 0, 0, 9, 4, K::kRegular},
      {4, 0, 0, 10, 5, K::kUniform},      {8, 0, 1, 9, 5, K::kRegular},        {5, 0, 1, 0, 5, K::kRegular},
      {64, 0, 0, 0, 5, K::kRegular},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyTileFile(c.length, c.first, c.dataType, c.compression, c.version), c.kind)
        << "length " << c.length << " type " << c.dataType << " compression " << c.compression << " version "
        << c.version;
  }
}

// A data set of tile size 4 in a fresh folder, with its codec.
class TileFileTest : public ::testing::Test {
 protected:
  // The layer folder has to be made here, since MakeTileFolders refuses to create the data path
  // itself.
  void SetUp() override {
    ASSERT_FALSE(temp.path().empty());
    fs::create_directories(temp / "Layer");
    data = U16(temp / "Layer");
  }
  // The set is given the address of the fixture's manager, so it must not outlive the fixture.
  // With tile size 4, a type 0 tile is 16 pixels of 4 bytes, 64 bytes in all.
  std::unique_ptr<vozDataSet> MakeSet(int dataType, int compression, int version, int format = 0) {
    auto set = std::make_unique<vozDataSet>(&manager, data.c_str());
    set->SetDataType(dataType);
    set->SetTileSize(4);
    set->SetCompressionType(compression);
    set->SetVersion(version);
    set->SetDataFormat(format);
    return set;
  }
  // Makes the folders down to the row before giving the path, so that a following write can
  // succeed. EXPECT is used because ASSERT cannot return from a function that yields a value.
  std::u16string Path(int face, int level, int row, int column) {
    EXPECT_TRUE(MakeTileFolders(data.c_str(), face, level, row, true));
    return FormatTilePath(data.c_str(), face, level, row, column);
  }
  static fs::path P(const std::u16string& p) { return fs::path(nimbrel::win::Utf16ToUtf8(p)); }
  // Counts direct entries without descending, so a temporary file left beside a tile raises the
  // number.
  static size_t EntriesIn(const fs::path& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  // Members are destroyed in reverse order, so the codec and the manager are gone before the
  // temporary folder is.
  TempFolder temp;
  std::u16string data;
  vozManager manager;
  DataLibrary codec;
};

// Sixteen different opaque pixels, so a tile that is shifted or reordered shows. Pixel 2 is
// 0xFF020406; the largest product, 15 * 0x010203 = 0x0F1E2D, does not reach the top byte.
std::vector<uint32_t> TexturePixels() {
  std::vector<uint32_t> p(16);
  for (size_t i = 0; i < p.size(); ++i) p[i] = 0xFF000000u | static_cast<uint32_t>(i * 0x010203u);
  return p;
}

// Texture and elevation tiles go through the same write and read. The lead column is true just for
// compression 9 in version 5.
TEST_F(TileFileTest, RoundTripsEveryCompressionWithItsLayout) {
  struct Case {
    int dataType, compression, version, format;
    bool lead;
  } cases[] = {
      {0, 0, 5, 0, false}, {0, 9, 5, 0, true}, {0, 9, 4, 0, false}, {0, 11, 5, 0, false},
      {1, 0, 5, 0, false}, {1, 9, 5, 0, true}, {1, 9, 5, 6, true},  {1, 10, 5, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.dataType << " compression " << c.compression << " version "
                                    << c.version << " format " << c.format);
    auto set = MakeSet(c.dataType, c.compression, c.version, c.format);
    std::vector<uint8_t> tile(static_cast<size_t>(set->GetTileBytes()));
    if (c.dataType == 0) {
      const std::vector<uint32_t> pixels = TexturePixels();
      std::memcpy(tile.data(), pixels.data(), tile.size());
    } else {
      // The values wrap at 256: byte 36 is 253 and byte 37 is 4.
      for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // The writer gets a writable buffer and may rearrange it while storing, so the comparison
    // needs an untouched copy.
    const std::vector<uint8_t> original = tile;
    // The cases share one path, so each write after the first also has to replace an older tile of
    // another layout.
    const std::u16string path = Path(2, 5, 1, 3);
    const int64_t written = WriteTileFile(codec, *set, path.c_str(), tile.data(), int(tile.size()), false);
    ASSERT_GT(written, 0);
    EXPECT_EQ(tile, original) << "the buffer is back in memory order";
    const std::string bytes = ReadBytes(P(path));
    EXPECT_EQ(int64_t(bytes.size()), written);
    if (c.compression == 0) {
      EXPECT_EQ(bytes.size(), tile.size());
    }
    if (c.lead) {
      int32_t lead = 0;
      // The lead word holds the unpacked tile size, 64 for a texture here, and not the length of
      // the file.
      std::memcpy(&lead, bytes.data(), 4);
      EXPECT_EQ(lead, int32_t(tile.size()));
    }
    std::vector<uint8_t> back(tile.size());
    const TileFileRead read = ReadTileFile(codec, *set, path.c_str(), 2, 5, 1, 3, back.data(), int(back.size()));
    EXPECT_EQ(read.kind, TileFileKind::kRegular);
    ASSERT_FALSE(read.failed);
    ASSERT_EQ(read.size, int(tile.size()));
    if (c.compression == 11 && c.dataType == 0) {
      EXPECT_NE(read.data, nullptr);  // lossy: decoded, not compared byte for byte
    } else {
      // Compared through read.data, not through the buffer that was passed in, because the result
      // gives its own pointer to the tile.
      EXPECT_EQ(std::memcmp(read.data, original.data(), tile.size()), 0);
    }
    EXPECT_EQ(EntriesIn(P(path).parent_path()), 1u) << "no temporary file is left";
  }
}

// A tile of one colour is stored as a single pixel, and the reader hands back that pixel without
// spreading it over the tile.
TEST_F(TileFileTest, UniformTextureTileIsOnePixel) {
  const uint32_t pixel = 0x80112233u;
  std::vector<uint32_t> tile(16, pixel);
  struct Case {
    int compression, version;
    size_t length;
  } cases[] = {{9, 5, 8}, {0, 5, 4}, {9, 4, 4}, {10, 5, 4}};
  for (const Case& c : cases) {
    auto set = MakeSet(0, c.compression, c.version);
    const std::u16string path = Path(0, 4, 0, 0);
    // The whole tile of 64 bytes is passed, and the last argument tells the writer that it is
    // uniform.
    ASSERT_EQ(WriteTileFile(codec, *set, path.c_str(), tile.data(), 64, true), int64_t(c.length));
    const std::string bytes = ReadBytes(P(path));
    ASSERT_EQ(bytes.size(), c.length);
    if (c.length == 8) {
      // The lead word is 4, the size of the one stored pixel, and not 64. The explicit length
      // keeps the zero bytes in the expected string.
      EXPECT_EQ(bytes.substr(0, 4), std::string("\x04\0\0\0", 4));
    }
    uint32_t stored = 0;
    // Taking the last four bytes finds the pixel both with a lead word in front and without one.
    std::memcpy(&stored, bytes.data() + bytes.size() - 4, 4);
    EXPECT_EQ(stored, pixel);
    uint32_t one = 0;
    const TileFileRead read = ReadTileFile(codec, *set, path.c_str(), 0, 4, 0, 0, &one, 4);
    EXPECT_EQ(read.kind, TileFileKind::kUniform) << c.compression << "/" << c.version;
    ASSERT_FALSE(read.failed);
    ASSERT_EQ(read.size, 4);
    EXPECT_EQ(*static_cast<uint32_t*>(read.data), pixel);
  }
}

// The final argument of the write asks for raw storage although the set names compression 9. The
// reader must then tell raw pixels from a compressed payload by itself, with the lead word in
// version 5 and without it in version 4.
TEST_F(TileFileTest, RawStorageUnderCompressionStaysReadable) {
  for (int version : {5, 4}) {
    auto set = MakeSet(0, 9, version);
    std::vector<uint32_t> tile = TexturePixels();
    const std::u16string path = Path(1, 4, 0, 1);
    ASSERT_GT(WriteTileFile(codec, *set, path.c_str(), tile.data(), 64, false, true), 0);
    if (version == 5) {
      EXPECT_EQ(ReadBytes(P(path)).size(), 68u) << "lead word and the raw pixels";
    }
    std::vector<uint32_t> back(16);
    const TileFileRead read = ReadTileFile(codec, *set, path.c_str(), 1, 4, 0, 1, back.data(), 64);
    ASSERT_FALSE(read.failed) << version;
    EXPECT_EQ(std::memcmp(read.data, tile.data(), 64), 0);
  }
}

// Uncompressed, the letters fall on bytes 4 to 7 of the file, just where a feature tile has its
// magic. The word before them is pixel 0, 0xFF000000, which cannot be the length of the 60 bytes
// that follow, so the tile has to stay an image. Under compression 9 the lead word moves the
// letters to bytes 8 to 11.
TEST_F(TileFileTest, TileBytesThatSpellTheFeatureMagicAreNoFeatureTile) {
  // A raw image tile whose second pixel is 'O' 'V' 'T' '1'.
  for (int compression : {0, 9}) {
    SCOPED_TRACE(compression);
    auto set = MakeSet(0, compression, 5);
    std::vector<uint32_t> tile = TexturePixels();
    std::memcpy(&tile[1], "OVT1", 4);
    const std::vector<uint32_t> original = tile;
    const std::u16string path = Path(1, 3, 0, 2);
    ASSERT_GT(WriteTileFile(codec, *set, path.c_str(), tile.data(), 64, false, true), 0);
    std::vector<uint32_t> back(16);
    const TileFileRead read = ReadTileFile(codec, *set, path.c_str(), 1, 3, 0, 2, back.data(), 64);
    ASSERT_FALSE(read.failed);
    ASSERT_EQ(read.size, 64);
    EXPECT_EQ(std::memcmp(read.data, original.data(), 64), 0);
  }
}

// Features cannot bear lossy storage, so compressions 10 and 11 must give way to method 9 for this
// type.
TEST_F(TileFileTest, FeatureTilesAreStoredLosslessUnderEveryCompression) {
  // 64 bytes: the shape of a 4 x 4 texture, which the lossy forms would take.
  for (int compression : {9, 10, 11}) {
    SCOPED_TRACE(compression);
    auto set = MakeSet(3, compression, 5);
    std::vector<uint8_t> tile(64);
    for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<uint8_t>(i * 37 + 5);
    const std::u16string path = Path(2, 6, 1, 1);
    ASSERT_GT(WriteTileFile(codec, *set, path.c_str(), tile.data(), int(tile.size()), false), 0);
    const std::string bytes = ReadBytes(P(path));
    // The payload starts behind the lead word when there is one, and at the start of the file
    // otherwise.
    const size_t at = TileFileHasLeadWord(compression, 5) ? 4 : 0;
    // Stops the test before substr could be asked for bytes beyond the end of a short file.
    ASSERT_GT(bytes.size(), at + 3);
    EXPECT_EQ(bytes.substr(at, 3), std::string("OB\x09")) << "stored with method 9";
    std::vector<uint8_t> back(64);
    const TileFileRead read = ReadTileFile(codec, *set, path.c_str(), 2, 6, 1, 1, back.data(), 64);
    ASSERT_FALSE(read.failed);
    ASSERT_EQ(read.size, 64);
    EXPECT_EQ(std::memcmp(read.data, tile.data(), 64), 0);
  }
  // The codec outlives the sets made in the loop, so a pointer kept from the last write or read
  // would dangle.
  EXPECT_EQ(codec.GetDataSet(), nullptr) << "the codec's own data set is given back";
}

// The payload is 15 bytes. Its first word, the letters themselves read as a number, is far greater
// than the 11 bytes after it, so the lead word test fails and the file is returned unchanged.
TEST_F(TileFileTest, AFeaturePayloadStoredRawReadsBackWhole) {
  // Stored without the feature lead word, its bytes 4 to 7 spell the magic;
  // only a lead word equal to the rest's length makes a feature tile file.
  auto set = MakeSet(4, 0, 5);
  std::string payload = "OVT1OVT1";
  payload += std::string("\0\0\0\0\x08\0\0", 7);
  const std::u16string path = Path(0, 2, 0, 0);
  ASSERT_GT(WriteTileFile(codec, *set, path.c_str(), payload.data(), int(payload.size()), false), 0);
  // No buffer is passed, so the reader has to supply the storage that read.data points to.
  const TileFileRead read = ReadTileFile(codec, *set, path.c_str(), 0, 2, 0, 0, nullptr, 0);
  ASSERT_FALSE(read.failed);
  ASSERT_EQ(read.size, int(payload.size()));
  EXPECT_EQ(std::string(static_cast<const char*>(read.data), payload.size()), payload);
}

// The kind comes from the length, so a damaged file can be regular and still fail when decoded. A
// three-byte elevation file is empty and no failure, while the same bytes as a texture are a
// failed regular tile.
TEST_F(TileFileTest, ShortAndDamagedFilesAreEmptyOrFailedNeverOverread) {
  struct Case {
    const char* what;
    int dataType, compression, version;
    std::string bytes;
    TileFileKind kind;
    bool failed;
  };
  // Exactly one raw texture tile, so the 40-byte and 65-byte cases miss the right length from
  // either side.
  const std::string raw64(64, '\x11');
  std::vector<Case> cases = {
      {"3-byte elevation file", 1, 9, 5, std::string(3, '\x01'), TileFileKind::kEmpty, false},
      {"3-byte texture file", 0, 0, 5, std::string(3, '\x01'), TileFileKind::kRegular, true},
      {"truncated raw texture", 0, 0, 5, raw64.substr(0, 40), TileFileKind::kRegular, true},
      {"raw texture one byte long", 0, 0, 5, raw64 + "x", TileFileKind::kRegular, true},
      {"truncated raw elevation", 1, 0, 5, std::string(99, '\x01'), TileFileKind::kRegular, true},
      {"lead word claiming more", 0, 9, 5, std::string("\x40\0\0\0", 4) + raw64.substr(0, 10),
       TileFileKind::kRegular, true},
      {"garbage payload", 1, 9, 5, std::string("\x64\0\0\0", 4) + std::string(30, '\x7f'), TileFileKind::kRegular,
       true},
  };
  // A well-formed compressed tile cut short, and one with a damaged byte.
  {
    auto set = MakeSet(1, 9, 5);
    std::vector<uint8_t> tile(100);
    for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<uint8_t>(i);
    const std::u16string path = Path(0, 3, 0, 0);
    ASSERT_GT(WriteTileFile(codec, *set, path.c_str(), tile.data(), 100, false), 0);
    const std::string good = ReadBytes(P(path));
    // The lead word still promises 100 bytes, but the compressed data ends three bytes early.
    cases.push_back({"compressed tile cut short", 1, 9, 5, good.substr(0, good.size() - 3), TileFileKind::kRegular,
                     true});
    std::string flipped = good;
    // XOR with a non-zero value is sure to change the byte. The length stays right, so just the
    // decoding can notice the damage.
    flipped[flipped.size() - 2] ^= 0x55;
    cases.push_back({"compressed tile with a damaged byte", 1, 9, 5, flipped, TileFileKind::kRegular, true});
  }
  for (const Case& c : cases) {
    auto set = MakeSet(c.dataType, c.compression, c.version);
    const std::u16string path = Path(0, 3, 1, 1);
    // Written straight to disk, since WriteTileFile would not produce such files.
    WriteBytes(P(path), c.bytes);
    // The caller's buffer is exactly one tile: a decode past it would show
    // under the address sanitizer.
    std::vector<uint8_t> buffer(static_cast<size_t>(set->GetTileBytes()));
    const TileFileRead read =
        ReadTileFile(codec, *set, path.c_str(), 0, 3, 1, 1, buffer.data(), int(buffer.size()));
    EXPECT_EQ(read.kind, c.kind) << c.what;
    EXPECT_EQ(read.failed, c.failed) << c.what;
    EXPECT_EQ(read.data, nullptr) << c.what;
    // The codec is shared by the cases, so an error left in it could spoil the next read.
    EXPECT_EQ(codec.GetStatus(), kCodecOk) << c.what << ": the status is reset";
    EXPECT_TRUE(fs::exists(P(path))) << c.what << ": the file stays";
  }
}

TEST_F(TileFileTest, SpecialFiles) {
  auto features = MakeSet(4, 9, 5);
  const std::u16string path = Path(3, 9, 2, 2);
  // Opening the output without writing anything leaves a file of no length, which reads as an
  // empty tile.
  ASSERT_TRUE(codec.OpenOutputFile(path.c_str()));
  EXPECT_EQ(ReadTileFile(codec, *features, path.c_str(), 3, 9, 2, 2, nullptr, 0).kind, TileFileKind::kEmpty);
  // The read also records the emptiness in the data set, under the same face, level, row and
  // column.
  EXPECT_TRUE(features->IsVirtuallyEmpty(3, 9, 2, 2));

  // The marker takes the place of the empty file at the same path, and its one byte is the 9 that
  // the classification looks for.
  ASSERT_TRUE(WriteServiceEmptyMarker(path.c_str()));
  EXPECT_EQ(ReadBytes(P(path)), std::string(1, '\x09'));
  auto texture = MakeSet(0, 9, 5);
  EXPECT_EQ(ReadTileFile(codec, *texture, path.c_str(), 3, 9, 2, 2, nullptr, 0).kind, TileFileKind::kServiceEmpty);
  EXPECT_EQ(ReadTileFile(codec, *texture, (path + u"x").c_str(), 3, 9, 2, 2, nullptr, 0).kind,
            TileFileKind::kMissing);
  EXPECT_FALSE(texture->IsVirtuallyEmpty(3, 9, 2, 2)) << "only feature data sets are marked";
}

// A failed write returns -1, where a successful one returns the number of bytes in the file.
TEST_F(TileFileTest, FailedWriteLeavesNoFile) {
  auto set = MakeSet(0, 9, 5);
  std::vector<uint32_t> tile = TexturePixels();
  // Built by hand because Path would create the folders that this case needs to be missing.
  const std::u16string missingFolder = data + u"/T0/L03/R00000000/C00000000";  // folders not made
  EXPECT_EQ(WriteTileFile(codec, *set, missingFolder.c_str(), tile.data(), 64, false), -1);
  EXPECT_FALSE(fs::exists(P(missingFolder)));
  EXPECT_EQ(WriteTileFile(codec, *set, u"", tile.data(), 64, false), -1);
  EXPECT_FALSE(WriteServiceEmptyMarker(missingFolder.c_str()));

  // An older tile survives a write that cannot complete (the target is a folder).
  const std::u16string path = Path(0, 3, 0, 1);
  // A file cannot replace a folder, so the write has to fail at the tile's final name although the
  // row folder exists.
  fs::create_directory(P(path));
  EXPECT_EQ(WriteTileFile(codec, *set, path.c_str(), tile.data(), 64, false), -1);
  EXPECT_TRUE(fs::is_directory(P(path)));
  // The one entry is the blocking folder itself; a leftover temporary file would make it two.
  EXPECT_EQ(EntriesIn(P(path).parent_path()), 1u) << "the temporary file is removed";
}

}  // namespace
