/*
 * Sends generated textures and elevation grids through DataLibrary and compares what comes back,
 * first in memory and then through tile files in a temporary folder. The size argument works both
 * ways: it holds the input length (or the room in a caller's buffer) before a call and the output
 * length after it. The codec keeps its version, quality and status between calls, so a test sets
 * the version before it writes and reads with the same one. The later tests damage good files and
 * expect a failed call with an error status.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "orbicon_test_util.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"

namespace {

// A texture with smooth colour gradients (what imagery looks like) and an
// alpha pattern.
std::vector<uint8_t> MakeTexture(int n, bool alphaPattern) {
  // The size is widened before multiplying, so the product is not computed in int.
  std::vector<uint8_t> px(size_t(n) * n * 4);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      uint8_t* p = &px[(size_t(y) * n + x) * 4];
      // Each channel stays below 256 without wrapping: for n = 64 the largest red is 63 * 255 / 64
      // = 251, and blue tops out at 126 * 127 / 64 = 250.
      p[0] = uint8_t(x * 255 / n);
      p[1] = uint8_t(y * 255 / n);
      p[2] = uint8_t((x + y) * 127 / n);
      // Alpha is either 0 or 255, the left half clear and the right half opaque, so even a format
      // with one alpha bit can carry it.
      p[3] = alphaPattern ? uint8_t(x < n / 2 ? 0 : 255) : 255;
    }
  return px;
}

// Builds a square grid of 4-byte or 2-byte samples that is the same on every run, because the
// generator's seed is fixed.
std::vector<uint8_t> MakeElevation(int side, int width) {
  std::vector<uint8_t> out(size_t(side) * side * width);
  std::mt19937 rng(7);
  for (size_t i = 0; i < size_t(side) * side; ++i) {
    if (width == 4) {
      // The upper part climbs from -400 to 576 and starts over, while the lower 16 bits are
      // random. The tile is therefore partly regular and partly hard to compress, and the values
      // stay far inside the int32 range.
      int32_t v = int32_t((int(i % 977) - 400) * 65536 + int(rng() % 65536));
      // Every 101st sample, the first included, is replaced by a value far outside the ramp, so
      // sudden jumps must survive as well.
      if (i % 101 == 0) v = int32_t(0x80808080u);
      std::memcpy(&out[i * 4], &v, 4);
    } else {
      int16_t v = int16_t(int(i % 3001) - 1500);
      if (i % 101 == 0) v = int16_t(0x8080);
      std::memcpy(&out[i * 2], &v, 2);
    }
  }
  return out;
}

// One row of the round trip table; the name becomes the suffix of the test's name.
struct RoundTripCase {
  const char* name;
  int type;
  int dataType;  // 0 texture, 1 elevation
  int side;      // pixels or samples per side
  // Used for elevation only; textures have four bytes per pixel whatever stands here.
  int width;     // bytes per sample
  bool alpha;
  // Compared byte by byte, so 0 demands a lossless result.
  int tolerance;  // largest channel error allowed
};

class CodecRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(CodecRoundTrip, DecodesWhatWasEncoded) {
  const RoundTripCase& c = GetParam();
  const std::vector<uint8_t> src =
      c.dataType == 0 ? MakeTexture(c.side, c.alpha) : MakeElevation(c.side, c.width);
  DataLibrary codec;
  codec.PutCompressionQuality(90);
  // MaxCompressedSize gives the room for the worst case, so a tile that does not shrink still
  // fits.
  std::vector<uint8_t> packed(size_t(DataLibrary::MaxCompressedSize(int(src.size()))));
  // Goes in as the source length and comes out as the packed length, which the decoding below
  // needs.
  int size = int(src.size());
  ASSERT_TRUE(codec.CompressTile(src.data(), packed.data(), &size, int(packed.size()), c.type)) << codec.GetStatus();
  // For the types other than raw, the decoded size can be read from the packed bytes alone,
  // without decoding them.
  if (c.type != kCompressionRaw) {
    EXPECT_EQ(DataLibrary::DecodedSizeOf(packed.data(), size), int(src.size()));
  }
  std::vector<uint8_t> back(src.size());
  int n = size;
  ASSERT_TRUE(codec.UncompressTile(packed.data(), back.data(), &n, int(back.size()), c.type)) << codec.GetStatus();
  ASSERT_EQ(n, int(src.size()));
  int worst = 0;
  for (size_t i = 0; i < src.size(); ++i) worst = std::max(worst, std::abs(int(src[i]) - int(back[i])));
  EXPECT_LE(worst, c.tolerance);
  // Stricter than the tolerance: a clear pixel must stay exactly clear and a visible one must not
  // become clear. An alpha of 0 that came back as 1 would pass the check above but fail here.
  if (c.dataType == 0) {
    for (size_t i = 3; i < src.size(); i += 4) ASSERT_EQ(src[i] == 0, back[i] == 0) << "alpha at " << i;
  }
}

// Types 0 and 9 must be exact, while types 10 and 11 may be off by 24 and 40 on textures. The
// elevation sides, 65 and 257, are one more than a power of two.
INSTANTIATE_TEST_SUITE_P(
    Table, CodecRoundTrip,
    ::testing::Values(RoundTripCase{"raw_tex64", 0, 0, 64, 4, true, 0}, RoundTripCase{"zlib_tex64", 9, 0, 64, 4, true, 0},
                      RoundTripCase{"zlib_tex256", 9, 0, 256, 4, false, 0},
                      RoundTripCase{"jpeg_tex64", 10, 0, 64, 4, false, 24},
                      RoundTripCase{"jpeg_tex256_alpha", 10, 0, 256, 4, true, 24},
                      RoundTripCase{"dxt_tex64", 11, 0, 64, 4, false, 40},
                      RoundTripCase{"dxt_tex256_alpha", 11, 0, 256, 4, true, 40},
                      RoundTripCase{"raw_elev65", 0, 1, 65, 4, false, 0},
                      RoundTripCase{"zlib_elev257", 9, 1, 257, 4, false, 0},
                      RoundTripCase{"zlib_elev257_16", 9, 1, 257, 2, false, 0},
                      // Lossy and GPU types on elevation are stored lossless.
                      RoundTripCase{"jpeg_elev65", 10, 1, 65, 4, false, 0},
                      RoundTripCase{"dxt_elev257", 11, 1, 257, 4, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The 64 by 64 texture has 16384 bytes, far more than the 64 and 100 byte targets, so both
// directions have to stop at the given capacity.
TEST(Codec, TooSmallTargetIsAnErrorNotAnOverrun) {
  const std::vector<uint8_t> src = MakeTexture(64, false);
  DataLibrary codec;
  std::vector<uint8_t> packed(64);
  int size = int(src.size());
  EXPECT_FALSE(codec.CompressTile(src.data(), packed.data(), &size, int(packed.size()), 9));
  EXPECT_EQ(codec.GetStatus(), kCodecTooSmall);
  // Clears the first failure, so that the status checked at the end must come from UncompressTile.
  codec.ResetStatus();
  std::vector<uint8_t> big(size_t(DataLibrary::MaxCompressedSize(int(src.size()))));
  // The failed call had access to size, so the source length is set again.
  size = int(src.size());
  ASSERT_TRUE(codec.CompressTile(src.data(), big.data(), &size, int(big.size()), 9));
  std::vector<uint8_t> back(100);
  EXPECT_FALSE(codec.UncompressTile(big.data(), back.data(), &size, int(back.size()), 9));
  EXPECT_EQ(codec.GetStatus(), kCodecTooSmall);
}

TEST(Codec, UncompressTo5551HalvesTexturesOnly) {
  std::vector<uint8_t> src = MakeTexture(16, true);
  DataLibrary codec;
  std::vector<uint8_t> packed(8192);
  int size = int(src.size());
  ASSERT_TRUE(codec.CompressTile(src.data(), packed.data(), &size, int(packed.size()), 9));
  // Set only after compressing: the packed tile holds full four-byte pixels, and the reduction to
  // two bytes happens while decoding.
  codec.PutUncompressTo5551(true);
  std::vector<uint8_t> back(src.size());
  ASSERT_TRUE(codec.UncompressTile(packed.data(), back.data(), &size, int(back.size()), 9));
  // 16 * 16 pixels make 1024 bytes in and 512 out.
  ASSERT_EQ(size, int(src.size() / 2));
  // Pixel (x = 15, y = 0): r = 239, g = 0, b = 111, a = 255.
  uint16_t word;
  std::memcpy(&word, &back[15 * 2], 2);
  // Scales 0..255 to 0..31 and rounds to the nearest. Red is 239, which gives 29.05 and so 29;
  // blue is 15 * 127 / 16 = 119, which gives 14.47 and so 14. With green 0 and the alpha bit set,
  // the word is 0xE81D.
  const auto ch = [](int c) { return int(double(float(c) * 31.0f / 255.0f) + 0.5); };
  EXPECT_EQ(word, (ch(src[60]) << 11) | (ch(src[61]) << 6) | (ch(src[62]) << 1) | 1);
}

// ---- tile files

class TileFiles : public ::testing::Test {
 protected:
  // The codec takes UTF-16 paths while the streams use UTF-8 ones; both name a file in the same
  // folder.
  std::u16string PathOf(const char* name) { return folder.Utf16() + u"/" + nimbrel::win::Utf8ToUtf16(name); }
  // Writes the bytes as they are, without the codec, so a test can lay out a file by hand. The
  // stream closes on return, so the file is complete before it is read.
  void WriteBytes(const char* name, const std::vector<uint8_t>& bytes) {
    std::ofstream f(folder.Utf8() + "/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // Declared before the codec and therefore destroyed after it.
  TempFolder folder;
  DataLibrary codec;
};

// Above version 4, a type 9 file starts with a 32-bit word holding the raw size, here 32 * 32 * 4
// = 4096, and the payload follows it.
TEST_F(TileFiles, LeadWordIsWrittenAndSkippedForType9AboveVersion4) {
  const std::vector<uint8_t> src = MakeTexture(32, false);
  codec.PutVersion(5);
  ASSERT_TRUE(codec.WriteTileFile(PathOf("t").c_str(), src.data(), int(src.size()), 9, false));
  std::ifstream f(folder.Utf8() + "/t", std::ios::binary);
  int32_t lead = 0;
  f.read(reinterpret_cast<char*>(&lead), 4);
  EXPECT_EQ(lead, int32_t(src.size()));
  // A null pointer asks ReadTileFile to supply the buffer and report its size.
  void* data = nullptr;
  int size = 0;
  ASSERT_TRUE(codec.ReadTileFile(PathOf("t").c_str(), &data, &size, 9, true));
  ASSERT_EQ(size, int(src.size()));
  EXPECT_EQ(std::memcmp(data, src.data(), src.size()), 0);
  // Into a caller's buffer that is large enough.
  std::vector<uint8_t> mine(src.size());
  // A pointer that is not null, with its capacity in size, makes the call fill that buffer and
  // leave the pointer unchanged.
  void* into = mine.data();
  size = int(mine.size());
  ASSERT_TRUE(codec.ReadTileFile(PathOf("t").c_str(), &into, &size, 9, true));
  EXPECT_EQ(into, mine.data());
  EXPECT_EQ(mine, src);
}

TEST_F(TileFiles, CompressedPayloadAsLongAsTheRawTileIsDecodedNotTakenRaw) {
  // Random bytes, then zeros one at a time, until the lossless payload is
  // exactly as long as the tile: the lead word then equals the payload length.
  std::vector<uint8_t> src;
  std::vector<uint8_t> out(size_t(DataLibrary::MaxCompressedSize(8192)));
  bool found = false;
  // Random bytes do not compress, so the payload starts out longer than the tile. Each added zero
  // makes the tile one byte longer but hardly changes the payload, until the two lengths meet. A
  // step may jump over the exact match, so further seeds are tried.
  for (unsigned seed = 1; seed < 50 && !found; ++seed) {
    std::mt19937 rng(seed);
    src.assign(150 + seed, 0);
    for (uint8_t& b : src) b = uint8_t(rng());
    for (int zeros = 0; zeros < 200 && !found; ++zeros) {
      src.push_back(0);
      int n = int(src.size());
      ASSERT_TRUE(codec.CompressTile(src.data(), out.data(), &n, int(out.size()), 9));
      found = n == int(src.size());
    }
  }
  ASSERT_TRUE(found);
  codec.PutVersion(5);
  ASSERT_TRUE(codec.WriteTileFile(PathOf("same").c_str(), src.data(), int(src.size()), 9, false));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(orbicon::ReadWholeFile(folder.Utf8() + "/same", bytes));
  // Four bytes of lead word plus a payload of the raw length: the lengths alone cannot tell this
  // file from one stored raw.
  ASSERT_EQ(bytes.size(), src.size() + 4);
  EXPECT_NE(std::memcmp(bytes.data() + 4, src.data(), src.size()), 0) << "stored compressed";
  void* data = nullptr;
  int size = 0;
  ASSERT_TRUE(codec.ReadTileFile(PathOf("same").c_str(), &data, &size, 9, true));
  ASSERT_EQ(size, int(src.size()));
  EXPECT_EQ(std::memcmp(data, src.data(), src.size()), 0);

  // A raw payload under the same lead word rule (what earlier writers stored
  // when compression did not pay) still reads as it is.
  std::vector<uint8_t> raw = {uint8_t(src.size()), uint8_t(src.size() >> 8), 0, 0};
  raw.insert(raw.end(), src.begin(), src.end());
  WriteBytes("raw", raw);
  // Null again, or the earlier buffer would be taken as the caller's own.
  data = nullptr;
  ASSERT_TRUE(codec.ReadTileFile(PathOf("raw").c_str(), &data, &size, 9, true));
  ASSERT_EQ(size, int(src.size()));
  EXPECT_EQ(std::memcmp(data, src.data(), src.size()), 0);
}

// The lead word says 4 and four bytes follow, so they are taken raw. The reader returns that
// single pixel and does not spread it over a tile.
TEST_F(TileFiles, UniformTextureFileOfEightBytesGivesItsPixel) {
  WriteBytes("u", {4, 0, 0, 0, 10, 20, 30, 255});
  codec.PutVersion(5);
  void* data = nullptr;
  int size = 0;
  ASSERT_TRUE(codec.ReadTileFile(PathOf("u").c_str(), &data, &size, 9, true));
  ASSERT_EQ(size, 4);
  EXPECT_EQ(static_cast<uint8_t*>(data)[2], 30);
}

TEST_F(TileFiles, EmptyOutputFileAndPaths) {
  ASSERT_TRUE(codec.OpenOutputFile(PathOf("empty").c_str()));
  EXPECT_EQ(std::filesystem::file_size(folder.Path() / "empty"), 0u);
  // Levels are decimal with at least two digits, so 123 simply takes three. Rows and columns are
  // eight lower-case hex digits: 26 is 1a and 43 is 2b.
  EXPECT_EQ(orbicon::TilePath(u"D", 3, 7, 26, 43), u"D/T3/L07/R0000001a/C0000002b");
  EXPECT_EQ(orbicon::TilePath(u"D", 0, 123, 0, 0), u"D/T0/L123/R00000000/C00000000");
}

// One way to spoil a file. The version is part of the case because it decides whether a type 9
// file begins with the lead word.
struct Damage {
  const char* name;
  int type;
  int version;
  // Applied to a good file's bytes.
  void (*apply)(std::vector<uint8_t>&);
};

class DamagedTileFiles : public TileFiles, public ::testing::WithParamInterface<Damage> {};

// Writes a good file, changes its bytes and reads the result with the same type and version, so
// the damage is the only difference.
TEST_P(DamagedTileFiles, GiveAnErrorStatus) {
  const Damage& d = GetParam();
  const std::vector<uint8_t> src = MakeTexture(32, true);
  codec.PutVersion(d.version);
  ASSERT_TRUE(codec.WriteTileFile(PathOf("good").c_str(), src.data(), int(src.size()), d.type, false));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(orbicon::ReadWholeFile(folder.Utf8() + "/good", bytes));
  d.apply(bytes);
  WriteBytes("bad", bytes);
  void* data = nullptr;
  int size = 0;
  EXPECT_FALSE(codec.ReadTileFile(PathOf("bad").c_str(), &data, &size, d.type, true));
  EXPECT_NE(codec.GetStatus(), kCodecOk);
}

// Offsets count from the start of the file. Type 9 at version 4 has no lead word, so b[0] is the
// first byte of the payload; at version 5, three bytes do not even hold the lead word. The flipped
// bits must be noticed in types 10 and 11 too, although altered image data can often still be
// decoded into some picture.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedTileFiles,
    ::testing::Values(
        Damage{"truncated_zlib", 9, 4, [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); }},
        Damage{"truncated_header", 9, 4, [](std::vector<uint8_t>& b) { b.resize(10); }},
        Damage{"flipped_body_zlib", 9, 4, [](std::vector<uint8_t>& b) { b[b.size() - 5] ^= 0x40; }},
        Damage{"flipped_body_jpeg", 10, 0, [](std::vector<uint8_t>& b) { b[40] ^= 0x01; }},
        Damage{"flipped_body_dxt", 11, 0, [](std::vector<uint8_t>& b) { b[30] ^= 0x10; }},
        Damage{"bad_magic", 9, 4, [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
        Damage{"huge_decoded_size", 9, 4, [](std::vector<uint8_t>& b) { b[7] = 0x7F; }},
        Damage{"body_size_past_end", 10, 0, [](std::vector<uint8_t>& b) { b[8] = 0xFF; b[9] = 0xFF; }},
        Damage{"lead_word_only", 9, 5, [](std::vector<uint8_t>& b) { b.resize(3); }},
        Damage{"lead_word_then_garbage", 9, 5, [](std::vector<uint8_t>& b) { b.resize(40); }},
        Damage{"jpeg_length_past_body", 10, 0, [](std::vector<uint8_t>& b) { b[24] = 0xFF; b[25] = 0xFF; b[26] = 0xFF; }},
        Damage{"empty_compressed", 11, 0, [](std::vector<uint8_t>& b) { b.clear(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TileFiles, MissingFileIsAnError) {
  void* data = nullptr;
  int size = 0;
  EXPECT_FALSE(codec.ReadTileFile(PathOf("none").c_str(), &data, &size, 9, true));
  // A file that cannot be opened has a status of its own, apart from those for bad contents.
  EXPECT_EQ(codec.GetStatus(), kCodecIoError);
}

// ---- swapping

TEST(Tile, SwapKeepsMemoryOrderOnThisHost) {
  TempFolder folder;
  vozDataSet ds(nullptr, folder.Utf16().c_str());
  ds.SetDataType(1);
  ds.SetDataFormat(6);
  EXPECT_EQ(Tile::SampleWidth(&ds), 2);
  std::vector<uint8_t> buf = {1, 2, 3, 4};
  Tile::SwapTileNL(buf.data(), 4, &ds);
  Tile::SwapTileLN(buf.data(), 4, &ds);
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3, 4}));
  // The width depends on the type as well as the format: format 6 is still set, but type 3 gives
  // one byte.
  ds.SetDataType(3);
  EXPECT_EQ(Tile::SampleWidth(&ds), 1);
}

}  // namespace
