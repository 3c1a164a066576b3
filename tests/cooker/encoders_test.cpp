/*
 * Checks the cooker's texture encoders by encoding crops of a world image and decoding the result
 * with independent code: squish and Pillow for DDS, the GL driver for ETC2 in KTX. Most pixels
 * enter as a block attached to node 1, a 20-byte header followed by raw or JPEG bytes, while some
 * tests pass a texture directly instead. Header fields and sizes are compared exactly, image
 * quality by PSNR against a source that is halved along with the mip levels. Without the world
 * image the fixture's tests are skipped, and the plain tests of block checks, mip counts and
 * scaling still run. Encoded files are also saved to an output folder, where the Pillow script
 * reads them.
 */
#include <gtest/gtest.h>
#include <squish.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cooker/ImageScale.h"
#include "cooker/skyvane/DdsEncoder.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/ComRuntime.h"
#include "platform/objectmodel/ImageCodec.h"
#include "tests/cooker/CookFixture.h"
#include "tests/cooker/WorldImage.h"
#include "tests/platform/opengl/GlTestWindow.h"
#include "tilecache/PixelHelpers.h"

namespace {

constexpr const char* kWorld = world_image::kPath;

bool LoadWorld(std::vector<uint8_t>* rgb, int* width, int* height) { return world_image::Load(rgb, width, height); }

// The source has three bytes a pixel and the rectangle must lie inside it, as nothing is clamped.
// A fourth channel is made up as 128 + (x ^ y) % 128, so it varies without going below 128: x = 5,
// y = 3 gives 128 + 6 = 134.
std::vector<uint8_t> Crop(const std::vector<uint8_t>& rgb, int width, int x0, int y0, int w, int h, int channels) {
  std::vector<uint8_t> out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &rgb[(static_cast<size_t>(y0 + y) * width + x0 + x) * 3];
      out.insert(out.end(), p, p + 3);
      if (channels == 4) out.push_back(static_cast<uint8_t>(128 + (x ^ y) % 128));
    }
  }
  return out;
}

// Builds what a node stores as its texture: five 32-bit integers (width, height, channels, kind,
// byte count), then the pixels without row padding. Kind 2 is used for raw pixels, and
// CompressedBlock uses 3.
std::vector<uint8_t> TextureBlock(const std::vector<uint8_t>& pixels, int w, int h, int c) {
  std::vector<uint8_t> b(20);
  const int32_t header[5] = {w, h, c, 2, w * h * c};
  std::memcpy(b.data(), header, 20);
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

// Copies the bytes because a header field need not be aligned for a direct read. The value comes
// out in the host's byte order, which matches these little-endian files on a little-endian
// machine.
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

using world_image::Psnr;

std::string OutputFolder() {
  const std::string folder = std::string(NIMBREL_BINARY_DIR) + "/tests/output";
  std::filesystem::create_directories(folder);
  return folder;
}

// The stream is a temporary and closes at the end of the statement, so Python can read the
// complete file straight afterwards.
void Save(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Gives each test the world image and a node 1 without a texture, which the test then fills or
// bypasses with a TextureInput.
class Encoders : public cook_test::CookFixture {
 protected:
  void SetUp() override {
    CookFixture::SetUp();
    // A skip in SetUp also keeps the test body from running, so the tests index world_ without
    // checking that it is loaded.
    if (!LoadWorld(&world_, &worldWidth_, &worldHeight_)) GTEST_SKIP() << kWorld << " is not installed";
    MLT::SphereNode n;
    n.NodeId() = 1;
    ASSERT_EQ(H()->AttachLODNode(&n), S_OK);
  }
  // Setting it again replaces node 1's texture, which lets one test go through several.
  void SetTexture(const std::vector<uint8_t>& pixels, int w, int h, int c) {
    const std::vector<uint8_t> b = TextureBlock(pixels, w, h, c);
    ASSERT_EQ(H()->SetLODNodeTextureData(1, static_cast<LONG>(b.size()), b.data()), S_OK);
  }
  std::vector<uint8_t> world_;
  int worldWidth_ = 0, worldHeight_ = 0;
};

}  // namespace

// The longer side decides: 512 x 16 gives 10 levels, 512 down to 1. For 8192 the count stops at
// 13, the number of levels from 4096 down to 1, where a full chain would have 14.
TEST(DdsMipmaps, CountIsTheHalvingsOfTheSideUpTo4096) {
  const int cases[][3] = {{256, 256, 9}, {2, 2, 2}, {1, 1, 1}, {512, 16, 10}, {8192, 8192, 13}};
  for (auto& c : cases) EXPECT_EQ(dds::MipmapCount(c[0], c[1]), c[2]) << c[0] << "x" << c[1];
}

TEST(DdsTextureBlock, InconsistentBlocksAreRefused) {
  // bytes is what the header claims and extra is what really follows it. A 2 x 2 block of three
  // channels needs 12 bytes: kind 3 with exactly 12 passes as raw, kind 3 with 5 does not, and a
  // claim of 12 with only 8 present is refused.
  struct Case {
    const char* name;
    int32_t w, h, c, kind, bytes;
    size_t extra;
    bool ok;
  } cases[] = {
      {"raw", 2, 2, 3, 2, 12, 12, true},
      {"raw by count", 2, 2, 3, 3, 12, 12, true},
      {"compressed", 2, 2, 3, 3, 5, 5, false},
      {"bytes past the block", 2, 2, 3, 2, 12, 8, false},
      {"five channels", 2, 2, 5, 2, 20, 20, false},
      {"zero width", 0, 2, 3, 2, 0, 0, false},
      {"side too large", 20000, 1, 1, 2, 20000, 20000, false},
      {"raw kind, too few bytes", 2, 2, 3, 2, 6, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b(20 + c.extra, 7);
    const int32_t header[5] = {c.w, c.h, c.c, c.kind, c.bytes};
    std::memcpy(b.data(), header, 20);
    // The outputs stay uninitialised because only the return value is checked; a refused block
    // need not set them.
    int w, h, ch;
    const uint8_t* px;
    EXPECT_EQ(dds::RawTexturePixels(b.data(), static_cast<int64_t>(b.size()), &w, &h, &ch, &px), c.ok);
  }
}

TEST_F(Encoders, Dxt1OfAWorldCropDecodesCloseToTheSource) {
  const std::vector<uint8_t> crop = Crop(world_, worldWidth_, 1024, 256, 256, 256, 3);
  SetTexture(crop, 256, 256, 3);
  LONG size = 0;
  const uint8_t* data = nullptr;
  ASSERT_EQ(Tree()->CompressTextureDXT(1, &size, &data), S_OK);
  // 128 bytes precede the pixels: the 4-byte magic and a 124-byte header. The nine levels take
  // 32768 + 8192 + 2048 + 512 + 128 + 32 + 8 + 8 + 8 = 43704, because levels under 4 pixels still
  // fill a whole 8-byte block.
  ASSERT_EQ(size, 128 + 43704);
  EXPECT_EQ(std::memcmp(data, "DDS ", 4), 0);
  EXPECT_EQ(U32(data + 4), 124u);
  EXPECT_EQ(U32(data + 8), 0xA1007u);
  EXPECT_EQ(U32(data + 12), 256u);
  EXPECT_EQ(U32(data + 16), 256u);
  // The size of level 0: 64 x 64 blocks of 8 bytes.
  EXPECT_EQ(U32(data + 20), 32768u);
  EXPECT_EQ(U32(data + 28), 9u);
  EXPECT_EQ(U32(data + 76), 32u);
  EXPECT_EQ(U32(data + 80), 4u);
  EXPECT_EQ(std::memcmp(data + 84, "DXT1", 4), 0);
  EXPECT_EQ(U32(data + 108), 0x401008u);
  const std::string folder = OutputFolder();
  Save(folder + "/world_256_dxt1.dds", data, static_cast<size_t>(size));
  // Every level against the halved source, decoded by squish.
  std::vector<uint8_t> source(256 * 256 * 4), halved(256 * 256 * 4), decoded(256 * 256 * 4);
  // Both sides of the comparison have to be RGBA, which is what squish writes.
  ExpandToRGBA(crop.data(), 256, 256, 3, source.data());
  const uint8_t* level = data + 128;
  for (int l = 0, s = 256; l < 9; ++l, s /= 2) {
    SCOPED_TRACE(s);
    if (l > 0) {
      // Each level is halved from the one before, so source must be updated even for levels that
      // are not compared. The swap makes the new image the source and reuses the old buffer for
      // the next output.
      HalveImage(s * 2, s * 2, source.data(), halved.data());
      source.swap(halved);
    }
    squish::DecompressImage(decoded.data(), s, s, level, squish::kDxt1);
    // Smaller levels hold more detail per pixel: their bounds are lower.
    const double bound = s >= 64 ? 30.0 : s == 32 ? 27.0 : s == 16 ? 24.0 : 22.0;
    // The 2 and 1 pixel levels are decoded but not measured.
    if (s >= 4) {
      EXPECT_GT(Psnr(source.data(), decoded.data(), size_t(s) * s), bound);
    }
    // Levels lie back to back without size fields, so the next one is found only by adding this
    // one's byte size. 11 is the format number used here for DXT1, and 13 for DXT5.
    level += ImageByteSize(11, s, s);
  }
  // Pillow reads it and sees the source.
  std::vector<uint8_t> raw(crop);
  Save(folder + "/world_256.rgb", raw.data(), raw.size());
  // Prints width, height and PSNR in the order that fscanf reads them below. The source file has
  // no header, so its bytes pair directly with Pillow's RGB bytes.
  const std::string script =
      "from PIL import Image\n"
      "import math,sys\n"
      "im=Image.open(sys.argv[1]).convert('RGB')\n"
      "src=open(sys.argv[2],'rb').read()\n"
      "px=im.tobytes()\n"
      "mse=sum((a-b)*(a-b) for a,b in zip(px,src))/len(src)\n"
      "print(im.size[0], im.size[1], '%.2f' % (10*math.log10(255*255/mse)))\n";
  // PillowPsnr runs this saved script again and gives up quietly when it is absent.
  Save(folder + "/dds_psnr.py", reinterpret_cast<const uint8_t*>(script.data()), script.size());
  // The header and squish checks are already done at this point, so the skip leaves out only the
  // Pillow comparison.
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3 for Pillow";
  const std::string command = "/usr/bin/python3 " + folder + "/dds_psnr.py " + folder + "/world_256_dxt1.dds " +
                              folder + "/world_256.rgb";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  int w = 0, h = 0;
  double psnr = 0;
  const int got = std::fscanf(pipe, "%d %d %lf", &w, &h, &psnr);
  pclose(pipe);
  // An exception in the script, such as a missing Pillow, prints nothing to standard output, so
  // fewer than three values are read and the test fails here.
  ASSERT_EQ(got, 3) << "Pillow could not read the DDS";
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 256);
  EXPECT_GT(psnr, 30.0);
}

TEST_F(Encoders, FourChannelsGiveDxt5) {
  const std::vector<uint8_t> crop = Crop(world_, worldWidth_, 0, 0, 64, 32, 4);
  SetTexture(crop, 64, 32, 4);
  LONG size = 0;
  const uint8_t* data = nullptr;
  ASSERT_EQ(Tree()->CompressTextureDXT(1, &size, &data), S_OK);
  EXPECT_EQ(std::memcmp(data + 84, "DXT5", 4), 0);
  // 64 x 32 pixels are 16 x 8 blocks, and a DXT5 block takes 16 bytes.
  EXPECT_EQ(U32(data + 20), 16u * 16 * 8);
  EXPECT_EQ(U32(data + 28), 7u);
  int64_t levels = 0;
  // Each side stops at 1 on its own, so the seven levels run 64 x 32, 32 x 16, 16 x 8, 8 x 4, 4 x
  // 2, 2 x 1, 1 x 1.
  for (int w = 64, h = 32, l = 0; l < 7; ++l, w = std::max(1, w / 2), h = std::max(1, h / 2)) {
    levels += ImageByteSize(13, w, h);
  }
  EXPECT_EQ(size, 128 + levels);
  Save(OutputFolder() + "/world_64x32_dxt5.dds", data, static_cast<size_t>(size));
}

TEST_F(Encoders, TinyTextureThroughToDdsGetsTwoLevels) {
  const std::vector<uint8_t> crop = Crop(world_, worldWidth_, 10, 10, 2, 2, 3);
  SetTexture(crop, 2, 2, 3);
  MLT::TextureEncodeBuffers buffers;
  LONG size = 0;
  const uint8_t* data = nullptr;
  ASSERT_EQ(Tree()->CompressTextureToDDS(1, &size, &data, &buffers, nullptr), S_OK);
  // The 2 x 2 and 1 x 1 levels each take one full 8-byte block after the 128 header bytes.
  ASSERT_EQ(size, 128 + 8 + 8);
  // The result lies in the caller's buffers, so the second call below may overwrite or move it.
  // The test frees the output once, after both calls.
  EXPECT_EQ(data, buffers.output.data);
  EXPECT_EQ(U32(data + 12), 2u);
  EXPECT_EQ(U32(data + 28), 2u);
  Save(OutputFolder() + "/world_2x2_dxt1.dds", data, static_cast<size_t>(size));
  // A given texture replaces the node's.
  const std::vector<uint8_t> other = Crop(world_, worldWidth_, 0, 0, 8, 8, 3);
  // Only a pointer to the pixels is stored, so the vector has to outlive the call. Kind and byte
  // count carry the same meaning as in a block's header.
  MLT::TextureInput input;
  input.data = other.data();
  input.width = input.height = 8;
  input.channels = 3;
  input.byteCount = static_cast<uint32_t>(other.size());
  input.kind = 2;
  ASSERT_EQ(Tree()->CompressTextureToDDS(1, &size, &data, &buffers, &input), S_OK);
  EXPECT_EQ(U32(data + 12), 8u);
  // A side of 8 gives levels 8, 4, 2 and 1, which shows that the given texture was used and not
  // the node's 2 x 2 one.
  EXPECT_EQ(U32(data + 28), 4u);
  std::free(buffers.output.data);
}

TEST_F(Encoders, NodeWithoutTextureGivesNoOutput) {
  MLT::SphereNode n;
  n.NodeId() = 2;
  H()->AttachLODNode(&n);
  // Both outputs start with values that are not empty, so the checks prove that the call cleared
  // them. A missing texture counts as success with nothing to return.
  LONG size = 5;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
  EXPECT_EQ(Tree()->CompressTextureDXT(2, &size, &data), S_OK);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(data, nullptr);
}

TEST(ImageScale, ShrinksByAveragingAndEnlargesByInterpolating) {
  const uint8_t in[] = {0, 100, 200, 40};  // 2 x 2 grey
  uint8_t one[1];
  // The one output pixel covers all four inputs: (0 + 100 + 200 + 40) / 4 = 85.
  ASSERT_TRUE(ScaleImage8(1, 2, 2, in, 1, 1, one));
  EXPECT_EQ(one[0], 85);
  uint8_t big[16];
  // Pixel (1, 0) takes 3/4 of the left column and 1/4 of the right: 25 in the first row, 160 in
  // the last. Weighted 3/4 and 1/4 by row, that is 18.75 + 40 = 58.75, rounded to 59.
  ASSERT_TRUE(ScaleImage8(1, 2, 2, in, 4, 4, big));
  // (1, 0): a unit box at (0.75, 0.25), wrapping to the last row.
  EXPECT_EQ(big[1], 59);
  // Five channels are refused.
  EXPECT_FALSE(ScaleImage8(5, 2, 2, in, 1, 1, one));
}

namespace {

// data points into the file's bytes, so a level is usable only while those are alive and
// unchanged.
struct KtxLevel {
  int width, height;
  const uint8_t* data;
  uint32_t size;
};

// The levels of a KTX 1.1 file, checked against its header.
std::vector<KtxLevel> KtxLevels(const uint8_t* ktx, size_t size, uint32_t* internalFormat) {
  // A file that is too short, has another identifier or has the other byte order gives an empty
  // list and leaves internalFormat untouched. Callers must therefore check the number of levels
  // before using them.
  static const uint8_t id[12] = {0xAB, 'K', 'T', 'X', ' ', '1', '1', 0xBB, '\r', '\n', 0x1A, '\n'};
  std::vector<KtxLevel> levels;
  if (size < 64 || std::memcmp(ktx, id, 12) != 0 || U32(ktx + 12) != 0x04030201u) return levels;
  *internalFormat = U32(ktx + 28);
  int w = static_cast<int>(U32(ktx + 36)), h = static_cast<int>(U32(ktx + 40));
  const uint32_t count = U32(ktx + 56);
  // The format with alpha stores 16 bytes for each 4 x 4 block, the one without it 8.
  const uint32_t blockBytes = *internalFormat == 0x9278 ? 16 : 8;
  // Levels begin after the 64-byte header and the key and value data, whose length is the header's
  // last field.
  size_t at = 64 + U32(ktx + 60);
  for (uint32_t l = 0; l < count && at + 4 <= size; ++l) {
    const uint32_t n = U32(ktx + at);
    // Sides round up to whole blocks, so a 2 x 2 level still counts as one block.
    EXPECT_EQ(n, static_cast<uint32_t>((w + 3) / 4) * ((h + 3) / 4) * blockBytes) << "level " << l;
    levels.push_back({w, h, ktx + at + 4, n});
    // Skips the 4-byte size field and the data rounded up to a multiple of four. Block data is
    // already a multiple of eight, so the rounding adds nothing for these formats.
    at += 4 + ((n + 3) & ~3u);
    w = std::max(1, w / 2);
    h = std::max(1, h / 2);
  }
  // Catches both a chain cut short and bytes left over after the last level.
  EXPECT_EQ(at, size);
  return levels;
}

// The box-halved chain of an RGBA image, as the encoder builds it.
std::vector<uint8_t> Halve(const std::vector<uint8_t>& in, int w, int h) {
  // Sides stop at 1, and the clamped indices then read the same row or column twice, so a 2 x 1
  // image averages its two pixels correctly. Adding 2 before the division rounds to nearest: a sum
  // of 43 gives 45 / 4 = 11.
  const int nw = std::max(1, w / 2), nh = std::max(1, h / 2);
  std::vector<uint8_t> out(static_cast<size_t>(nw) * nh * 4);
  for (int y = 0; y < nh; ++y)
    for (int x = 0; x < nw; ++x)
      for (int k = 0; k < 4; ++k) {
        const int x0 = std::min(2 * x, w - 1), x1 = std::min(2 * x + 1, w - 1);
        const int y0 = std::min(2 * y, h - 1), y1 = std::min(2 * y + 1, h - 1);
        const int sum = in[(size_t(y0) * w + x0) * 4 + k] + in[(size_t(y0) * w + x1) * 4 + k] +
                        in[(size_t(y1) * w + x0) * 4 + k] + in[(size_t(y1) * w + x1) * 4 + k];
        out[(size_t(y) * nw + x) * 4 + k] = static_cast<uint8_t>((sum + 2) / 4);
      }
  return out;
}

// Looks only at every fourth byte. Identical alpha would divide by zero in the formula, so it
// returns 99, well above the bounds used here.
double AlphaPsnr(const uint8_t* a, const uint8_t* b, size_t pixels) {
  double sum = 0;
  for (size_t i = 0; i < pixels; ++i) {
    const double d = double(a[i * 4 + 3]) - double(b[i * 4 + 3]);
    sum += d * d;
  }
  return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / pixels));
}

}  // namespace

TEST_F(Encoders, Etc2KtxDecodesInMesaWithinBounds) {
  using nimbrel::gl::test::GlWindow;
  struct Case {
    const char* name;
    int channels;
    uint32_t format;
  } cases[] = {{"rgb", 3, 0x9274}, {"rgba", 4, 0x9278}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int side = 64;
    const std::vector<uint8_t> crop = Crop(world_, worldWidth_, 1100, 300, side, side, c.channels);
    SetTexture(crop, side, side, c.channels);
    MLT::TextureEncodeBuffers buffers;
    LONG size = 0;
    const uint8_t* data = nullptr;
    ASSERT_EQ(Tree()->CompressTextureETC2(1, &size, &data, &buffers, nullptr), S_OK);
    Save(OutputFolder() + "/world_64_etc2_" + c.name + ".ktx", data, static_cast<size_t>(size));
    uint32_t format = 0;
    const std::vector<KtxLevel> levels = KtxLevels(data, static_cast<size_t>(size), &format);
    EXPECT_EQ(format, c.format);
    ASSERT_EQ(levels.size(), 7u);
    // The window comes after the encoding, so the file's structure is checked even where no GL
    // context can be made.
    GlWindow w(16, 16);
    if (!w.Ready() || !w.MakeCurrent()) {
      // The skip returns from the test at once, so the encoder's output has to be freed first.
      std::free(buffers.output.data);
      GTEST_SKIP() << "no GL context";
    }
    std::vector<uint8_t> source(size_t(side) * side * 4);
    // A four-channel crop is already RGBA and keeps its made-up alpha; three channels need
    // expanding before they can be compared with what GL returns.
    if (c.channels == 4) {
      std::memcpy(source.data(), crop.data(), crop.size());
    } else {
      ExpandToRGBA(crop.data(), side, side, 3, source.data());
    }
    for (size_t l = 0; l < levels.size(); ++l) {
      SCOPED_TRACE(l);
      const KtxLevel& lv = levels[l];
      // source always holds the previous level at this point, so the levels must be visited in
      // order and none left out.
      if (l > 0) source = Halve(source, levels[l - 1].width, levels[l - 1].height);
      GLuint texture = 0;
      glGenTextures(1, &texture);
      glBindTexture(GL_TEXTURE_2D, texture);
      // Each level goes into a texture of its own as level 0 with its own size, so reading back
      // level 0 makes the driver decode just that level and a bad one is reported by itself.
      glCompressedTexImage2D(GL_TEXTURE_2D, 0, format, lv.width, lv.height, 0, static_cast<GLsizei>(lv.size), lv.data);
      ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
      std::vector<uint8_t> decoded(size_t(lv.width) * lv.height * 4);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, decoded.data());
      glDeleteTextures(1, &texture);
      const size_t pixels = size_t(lv.width) * lv.height;
      // Smaller levels hold more detail per pixel: lower bounds.
      const double bound = lv.width >= 32 ? 28.0 : lv.width >= 8 ? 24.0 : lv.width >= 4 ? 20.0 : 15.0;
      EXPECT_GT(Psnr(source.data(), decoded.data(), pixels), bound);
      if (c.channels == 4) {
        EXPECT_GT(AlphaPsnr(source.data(), decoded.data(), pixels), 30.0);
      }
    }
    std::free(buffers.output.data);
  }
}

TEST_F(Encoders, Etc2FormatsByChannels) {
  // One and three channels share the format without alpha, two and four the one with it. Five fail
  // and must leave the size at zero.
  struct Case {
    int channels;
    HRESULT hr;
    uint32_t format;
  } cases[] = {{1, S_OK, 0x9274}, {2, S_OK, 0x9278}, {3, S_OK, 0x9274}, {4, S_OK, 0x9278}, {5, E_FAIL, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    std::vector<uint8_t> pixels(8 * 8 * c.channels, 77);
    MLT::TextureInput input;
    input.data = pixels.data();
    input.width = input.height = 8;
    input.channels = c.channels;
    input.byteCount = static_cast<uint32_t>(pixels.size());
    input.kind = 2;
    LONG size = 0;
    const uint8_t* data = nullptr;
    // Node 1 has no texture in this test, so the pixels can come only from the input. The null
    // buffers also cover the call without storage from the caller.
    ASSERT_EQ(Tree()->CompressTextureETC2(1, &size, &data, nullptr, &input), c.hr);
    if (c.hr != S_OK) {
      EXPECT_EQ(size, 0);
      continue;
    }
    EXPECT_EQ(U32(data + 28), c.format);
  }
}


TEST_F(Encoders, OurScalerMatchesGluScaleImage) {
  using nimbrel::gl::test::GlWindow;
  GlWindow w(16, 16);
  if (!w.Ready() || !w.MakeCurrent()) GTEST_SKIP() << "no GL context";
  struct Case {
    int channels, inW, inH, outW, outH;
    GLenum format;
  } cases[] = {{3, 64, 48, 40, 20, GL_RGB},       {3, 16, 12, 40, 30, GL_RGB},    {1, 33, 17, 16, 8, GL_LUMINANCE},
               {2, 20, 20, 7, 31, GL_LUMINANCE_ALPHA}, {4, 64, 64, 32, 32, GL_RGBA}, {4, 10, 6, 64, 64, GL_RGBA}};
  // Rows are packed without padding, while GL's default alignment is four. The 33-byte rows of the
  // grey case would otherwise be read as 36 bytes each and the images would shear.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels " << c.inW << "x" << c.inH << " to " << c.outW << "x"
                                    << c.outH);
    std::vector<uint8_t> in;
    // The image has only three channels, so a fourth repeats the third. One and two channels take
    // the first ones as they are.
    for (int y = 0; y < c.inH; ++y)
      for (int x = 0; x < c.inW; ++x)
        for (int k = 0; k < c.channels; ++k)
          in.push_back(world_[(static_cast<size_t>(300 + y) * worldWidth_ + 1000 + x) * 3 + std::min(k, 2)]);
    std::vector<uint8_t> ours(size_t(c.outW) * c.outH * c.channels), mesa(ours.size());
    ASSERT_TRUE(ScaleImage8(c.channels, c.inW, c.inH, in.data(), c.outW, c.outH, ours.data()));
    ASSERT_EQ(gluScaleImage(c.format, c.inW, c.inH, GL_UNSIGNED_BYTE, in.data(), c.outW, c.outH, GL_UNSIGNED_BYTE,
                            mesa.data()),
              0);
    int worst = 0;
    for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(int(ours[i]) - int(mesa[i])));
    // A difference of one step is allowed for rounding between the two implementations.
    EXPECT_LE(worst, 1);
  }
}

namespace {

// A JPEG of RGB pixels made by the object model's image codec.
std::vector<uint8_t> Jpeg(const std::vector<uint8_t>& rgb, int w, int h) {
  // Returns an empty vector when the codec cannot be created or the encoding fails, which the
  // tests assert against.
  IImageCodec* codec = nullptr;
  if (FAILED(PlinCreateInstance(CLSID_ImageCodec, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IImageCodec),
                                reinterpret_cast<void**>(&codec)))) {
    return {};
  }
  LONG size = 0;
  BYTE* bytes = nullptr;
  std::vector<uint8_t> out;
  if (SUCCEEDED(codec->Encode(kImageEncodingJpeg, w, h, 3, rgb.data(), &size, &bytes))) out.assign(bytes, bytes + size);
  // The bytes were copied above, so the codec's allocation can go. The pointer started as null,
  // and freeing null does nothing.
  CoTaskMemFree(bytes);
  codec->Release();
  return out;
}

// Same layout as TextureBlock, but with kind 3 and the length of the JPEG stream as byte count.
// Width, height and channels describe the decoded image.
std::vector<uint8_t> CompressedBlock(const std::vector<uint8_t>& jpeg, int w, int h, int c) {
  std::vector<uint8_t> b(20);
  const int32_t header[5] = {w, h, c, 3, static_cast<int32_t>(jpeg.size())};
  std::memcpy(b.data(), header, 20);
  b.insert(b.end(), jpeg.begin(), jpeg.end());
  return b;
}

// Pillow's width, height and PSNR against raw RGB pixels, or false.
bool PillowPsnr(const std::string& dds, const std::string& rgb, int* w, int* h, double* psnr) {
  const std::string folder = OutputFolder();
  // The script is written by the 256 x 256 DXT1 test, so this finds it only if that test has run
  // at some time with the same output folder. False means not measured, and the caller then leaves
  // its checks out.
  if (!std::filesystem::exists(folder + "/dds_psnr.py") || !std::filesystem::exists("/usr/bin/python3")) return false;
  const std::string command = "/usr/bin/python3 " + folder + "/dds_psnr.py " + dds + " " + rgb;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  const int got = std::fscanf(pipe, "%d %d %lf", w, h, psnr);
  pclose(pipe);
  return got == 3;
}

}  // namespace

TEST_F(Encoders, JpegTextureThroughToDdsTakesTheLibraryEncoder) {
  const std::vector<uint8_t> crop = Crop(world_, worldWidth_, 1024, 256, 256, 128, 3);
  const std::vector<uint8_t> jpeg = Jpeg(crop, 256, 128);
  ASSERT_FALSE(jpeg.empty());
  const std::vector<uint8_t> block = CompressedBlock(jpeg, 256, 128, 3);
  ASSERT_EQ(H()->SetLODNodeTextureData(1, static_cast<LONG>(block.size()), block.data()), S_OK);
  MLT::TextureEncodeBuffers buffers;
  LONG size = 0;
  const uint8_t* data = nullptr;
  ASSERT_EQ(Tree()->CompressTextureToDDS(1, &size, &data, &buffers, nullptr), S_OK);
  ASSERT_NE(data, nullptr);
  // The output is in the caller's buffers on this path too, so the same single free at the end
  // applies.
  EXPECT_EQ(data, buffers.output.data);
  EXPECT_EQ(U32(data + 8), 0xA1007u);
  // The height comes before the width in the header; the unequal sides of this crop would reveal a
  // swap.
  EXPECT_EQ(U32(data + 12), 128u);
  EXPECT_EQ(U32(data + 16), 256u);
  EXPECT_EQ(U32(data + 28), 9u);  // 256 down to 1
  EXPECT_EQ(std::memcmp(data + 84, "DXT1", 4), 0);
  int64_t levels = 0;
  for (int w = 256, h = 128, l = 0; l < 9; ++l, w = std::max(1, w / 2), h = std::max(1, h / 2)) {
    levels += ImageByteSize(11, w, h);
  }
  EXPECT_EQ(size, 128 + levels);
  const std::string folder = OutputFolder();
  Save(folder + "/world_256x128_jpeg_dxt1.dds", data, static_cast<size_t>(size));
  // Level 0 against the source (JPEG and DXT losses together).
  std::vector<uint8_t> source(256 * 128 * 4), decoded(256 * 128 * 4);
  ExpandToRGBA(crop.data(), 256, 128, 3, source.data());
  squish::DecompressImage(decoded.data(), 256, 128, data + 128, squish::kDxt1);
  // The bound is lower than the 30 used for raw pixels, since the JPEG's loss comes on top.
  EXPECT_GT(Psnr(source.data(), decoded.data(), 256 * 128), 28.0);
  Save(folder + "/world_256x128.rgb", crop.data(), crop.size());
  int w = 0, h = 0;
  double psnr = 0;
  if (PillowPsnr(folder + "/world_256x128_jpeg_dxt1.dds", folder + "/world_256x128.rgb", &w, &h, &psnr)) {
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 128);
    EXPECT_GT(psnr, 28.0);
  }
  // A JPEG that does not decode falls back to the texture decoder, which
  // refuses it too: no output.
  std::vector<uint8_t> broken = block;
  broken.resize(20 + 200);
  // The header's count at offset 16 is set to the new length of 200, so the block stays consistent
  // and only the JPEG stream inside it is damaged.
  int32_t count = 200;
  std::memcpy(broken.data() + 16, &count, 4);
  ASSERT_EQ(H()->SetLODNodeTextureData(1, static_cast<LONG>(broken.size()), broken.data()), S_OK);
  // A refused texture still returns S_OK; the caller tells it by the zero size and null pointer.
  // The buffers may still own memory from the first encoding, so they are freed below all the
  // same.
  ASSERT_EQ(Tree()->CompressTextureToDDS(1, &size, &data, &buffers, nullptr), S_OK);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(data, nullptr);
  std::free(buffers.output.data);
}

TEST_F(Encoders, CompressedTexturesAreDecodedForDxtAndEtc2) {
  const std::vector<uint8_t> crop = Crop(world_, worldWidth_, 600, 200, 64, 64, 3);
  const std::vector<uint8_t> jpeg = Jpeg(crop, 64, 64);
  ASSERT_FALSE(jpeg.empty());
  const std::vector<uint8_t> block = CompressedBlock(jpeg, 64, 64, 3);
  ASSERT_EQ(H()->SetLODNodeTextureData(1, static_cast<LONG>(block.size()), block.data()), S_OK);
  LONG size = 0;
  const uint8_t* data = nullptr;
  ASSERT_EQ(Tree()->CompressTextureDXT(1, &size, &data), S_OK);
  // The seven levels of a 64-pixel side, 64 down to 1, with the last three at one block each. JPEG
  // input gives the same size as raw pixels would.
  ASSERT_EQ(size, 128 + 2048 + 512 + 128 + 32 + 8 + 8 + 8);
  std::vector<uint8_t> source(64 * 64 * 4), decoded(64 * 64 * 4);
  ExpandToRGBA(crop.data(), 64, 64, 3, source.data());
  squish::DecompressImage(decoded.data(), 64, 64, data + 128, squish::kDxt1);
  EXPECT_GT(Psnr(source.data(), decoded.data(), 64 * 64), 26.0);
  MLT::TextureEncodeBuffers buffers;
  ASSERT_EQ(Tree()->CompressTextureETC2(1, &size, &data, &buffers, nullptr), S_OK);
  EXPECT_EQ(U32(data + 28), 0x9274u);
  std::free(buffers.output.data);
  // A block whose byte count runs past it is refused by both.
  std::vector<uint8_t> cut(block.begin(), block.begin() + 100);
  ASSERT_EQ(H()->SetLODNodeTextureData(1, static_cast<LONG>(cut.size()), cut.data()), S_OK);
  EXPECT_EQ(Tree()->CompressTextureDXT(1, &size, &data), S_OK);
  EXPECT_EQ(size, 0);
  // The two encoders report the same refusal differently: DXT returns S_OK with size 0, ETC2
  // returns E_FAIL.
  EXPECT_EQ(Tree()->CompressTextureETC2(1, &size, &data, nullptr, nullptr), E_FAIL);
}

TEST_F(Encoders, BasisFailsForEveryChannel) {
  SetTexture(Crop(world_, worldWidth_, 0, 0, 8, 8, 3), 8, 8, 3);
  const uint8_t png[] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0};
  // The node gets both a raw texture and normal texture data, so the failures below are not simply
  // those of an empty node.
  ASSERT_EQ(H()->SetNodeData(1, MLT::kNormalTexture, sizeof png, png), S_OK);
  for (LONG channel : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(channel);
    // Both outputs start with values that are not empty, so the checks show that they are cleared
    // even though the call fails.
    LONG size = 3;
    const uint8_t* data = png;
    EXPECT_EQ(Tree()->CompressPBRTexturesBasis(1, &size, &data, nullptr, nullptr, channel), E_FAIL);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(data, nullptr);
  }
}
