/*
 * Tests textures through a handler: pixels are encoded to PNG and decoded again, a JPEG is
 * compared with separately loaded pixels, and bad input is refused. The fixture attaches nodes 0
 * and 1 first, because material textures are stored on the node named by currentNodeId. Size
 * limits, outputs after a refusal and the running texture totals are checked along with the bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/arborell/MLTHandler.h"
#include "platform/fresk3d/Fresk3D.h"
#include "tests/cooker/WorldImage.h"

namespace {

// Values step by about 7 and wrap at 256, so neighbouring channels differ and a swap shows. For i
// = 0, 1, 2 they are 0, 7, 14, and for i = 5 the value is 35 + 1 = 36.
std::vector<uint8_t> Gradient(int w, int h, int c) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * c);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + i / 5);
  return p;
}

// The element count serves as the byte count, which holds for one-byte elements only; the copy
// stays valid after the array is destroyed.
std::vector<uint8_t> Bytes(SAFEARRAY* array) {
  const uint8_t* data = static_cast<const uint8_t*>(array->pvData);
  return std::vector<uint8_t>(data, data + array->rgsabound[0].cElements);
}

class Textures : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int64_t id : {0, 1}) {
      MLT::SphereNode n;
      n.NodeId() = id;
      ASSERT_EQ(handler_.AttachLODNode(&n), S_OK);
    }
  }
  // The PNG the handler makes of pixels.
  std::vector<uint8_t> Png(const std::vector<uint8_t>& pixels, int c, int w, int h) {
    SAFEARRAY* png = nullptr;
    EXPECT_EQ(handler_.CompressTextureToPNG(pixels.data(), pixels.size(), c, w, h, &png), S_OK);
    // A failed EXPECT does not leave the function, so a null array has to be caught here before it
    // is read.
    if (png == nullptr) return {};
    EXPECT_EQ(png->cbElements, 1u);
    std::vector<uint8_t> bytes = Bytes(png);
    SafeArrayDestroy(png);
    return bytes;
  }
  MLT::MLT_Handler handler_{nullptr};
};

}  // namespace

TEST_F(Textures, PngRoundTripsThroughTheChannelDecoder) {
  struct Case {
    int channels;
    // Grey is widened to RGB and grey with alpha to RGBA, hence 1 becomes 3 and 2 becomes 4.
    int decodedChannels;
  } cases[] = {{3, 3}, {4, 4}, {1, 3}, {2, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    const std::vector<uint8_t> pixels = Gradient(5, 3, c.channels);
    const std::vector<uint8_t> png = Png(pixels, c.channels, 5, 3);
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(png[0], 0x89);
    std::vector<uint8_t> decoded;
    int w = 0, h = 0, ch = 0;
    ASSERT_TRUE(handler_.UncompressPBRTexture(png.data(), static_cast<LONG>(png.size()), &decoded, 1 << 20, &w, &h, &ch));
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(ch, c.decodedChannels);
    ASSERT_EQ(decoded.size(), 15u * ch);
    for (int i = 0; i < 15; ++i) {
      const uint8_t* s = &pixels[i * c.channels];
      const uint8_t* d = &decoded[i * ch];
      const bool grey = c.channels <= 2;
      EXPECT_EQ(d[0], s[0]);
      EXPECT_EQ(d[1], grey ? s[0] : s[1]);
      EXPECT_EQ(d[2], grey ? s[0] : s[2]);
      if (ch == 4) {
        // Alpha is the last source channel: index 1 for grey with alpha, index 3 for RGBA.
        EXPECT_EQ(d[3], s[c.channels - 1]);
      }
    }
    // The limit is checked before any pixel is made.
    EXPECT_FALSE(handler_.UncompressPBRTexture(png.data(), static_cast<LONG>(png.size()), &decoded, 15 * ch - 1, &w, &h, &ch));
  }
}

TEST_F(Textures, JpegChannelTexturesDecodeToRgb) {
  std::ifstream in(world_image::kPath, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> rgb;
  int ww = 0, wh = 0;
  if (jpeg.empty() || !world_image::Load(&rgb, &ww, &wh)) GTEST_SKIP() << world_image::kPath << " is not installed";
  std::vector<uint8_t> decoded;
  int w = 0, h = 0, c = 0;
  ASSERT_TRUE(handler_.UncompressPBRTexture(jpeg.data(), static_cast<LONG>(jpeg.size()), &decoded, 256u << 20, &w, &h, &c));
  EXPECT_EQ(w, ww);
  EXPECT_EQ(h, wh);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(decoded, rgb);
  EXPECT_FALSE(handler_.UncompressPBRTexture(jpeg.data(), static_cast<LONG>(jpeg.size()), &decoded, 1000, &w, &h, &c));
  EXPECT_FALSE(handler_.UncompressPBRTexture(jpeg.data(), 500, &decoded, 256u << 20, &w, &h, &c)) << "cut short";
  const uint8_t noise[16] = {1, 2, 3};
  EXPECT_FALSE(handler_.UncompressPBRTexture(noise, 16, &decoded, 256u << 20, &w, &h, &c));
  EXPECT_FALSE(handler_.UncompressPBRTexture(nullptr, 16, &decoded, 256u << 20, &w, &h, &c));
}

TEST_F(Textures, PngEncodingRefusesWhatItCannotTake) {
  const std::vector<uint8_t> pixels = Gradient(4, 4, 3);
  // A non-null junk value, never dereferenced, so the null check below proves that a refused call
  // clears the output.
  SAFEARRAY* png = reinterpret_cast<SAFEARRAY*>(1);
  // A 4 x 4 image with 3 channels needs 48 bytes, so 47 is one short. Five channels at 4 x 2 need
  // 40, which fits in 48, so there the channel count itself is refused.
  struct Case {
    const char* name;
    uint64_t bytes;
    int c, w, h;
  } cases[] = {{"too few bytes", 47, 3, 4, 4}, {"five channels", 48, 5, 4, 2}, {"zero width", 48, 3, 0, 4},
               {"side too large", 48, 1, 20000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handler_.CompressTextureToPNG(pixels.data(), c.bytes, c.c, c.w, c.h, &png), E_INVALIDARG);
    EXPECT_EQ(png, nullptr);
  }
  EXPECT_EQ(handler_.CompressTextureToPNG(pixels.data(), 48, 3, 4, 4, nullptr), E_POINTER);
}

TEST_F(Textures, MaterialTexturesGoToTheCurrentNodeByChannel) {
  const std::vector<uint8_t> pixels = Gradient(4, 2, 3);
  // Starts like a PNG but is not a complete one; channel files are stored as given, so these seven
  // bytes come back unchanged.
  const std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', 1, 2, 3};
  handler_.currentNodeId = 1;
  uint32_t flags = 0;
  ASSERT_EQ(handler_.DefineAndSetMaterialTexture(4, 2, 3, 24, 2, pixels.data(), &flags, 0), S_OK);
  EXPECT_EQ(flags, 0u);
  LONG size = 0;
  const uint8_t* block = nullptr;
  ASSERT_EQ(handler_.GetLODNodeTextureData(1, &size, &block), S_OK);
  // The stored block is a header of five 32-bit integers (width, height, channels, kind, byte
  // count) followed by the 4 * 2 * 3 = 24 pixel bytes.
  ASSERT_EQ(size, 20 + 24);
  int32_t header[5];
  std::memcpy(header, block, 20);
  EXPECT_EQ(std::vector<int32_t>(header, header + 5), (std::vector<int32_t>{4, 2, 3, 2, 24}));
  EXPECT_EQ(std::memcmp(block + 20, pixels.data(), 24), 0);
  // Channel files, with the material flags of a marked node.
  for (int channel : {4, 8, 16, 32}) {
    SCOPED_TRACE(channel);
    flags = channel == 4 ? 313 : 0;
    ASSERT_EQ(handler_.DefineAndSetMaterialTexture(4, 2, 3, static_cast<LONG>(file.size()), 6, file.data(), &flags,
                                                   channel),
              S_OK);
    EXPECT_EQ(flags, channel == 4 ? 313u : 0u);
  }
  LONG normal = 0, occlusion = 0, specular = 0, emissive = 0;
  ASSERT_EQ(handler_.GetNodePBRTextureSizes(1, &normal, &occlusion, &specular, &emissive), S_OK);
  EXPECT_EQ(normal, 7);
  EXPECT_EQ(occlusion, 7);
  EXPECT_EQ(specular, 7);
  EXPECT_EQ(emissive, 7);
  const uint8_t* bytes = nullptr;
  ASSERT_EQ(handler_.GetLODNodeSpecularTextureData(1, &size, &bytes), S_OK);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), file);
  // The calls for channels 8, 16 and 32 passed flags of 0, yet the 313 given with channel 4 is
  // still kept for the node.
  EXPECT_EQ(handler_.GetMaterialTextureFlags(1), 313u);
  EXPECT_EQ(handler_.GetMaterialTextureFlags(0), 0u);
  EXPECT_EQ(handler_.definedTextureCount, 5);
  // Counts the payload without the 20 header bytes: 24 + 28 = 52.
  EXPECT_EQ(handler_.definedTextureBytes, 24 + 4 * 7);
  // Refused: no current node, another channel, another kind.
  flags = 313;
  EXPECT_EQ(handler_.DefineAndSetMaterialTexture(4, 2, 3, 24, 2, pixels.data(), &flags, 2), E_INVALIDARG);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(handler_.DefineAndSetMaterialTexture(4, 2, 3, 24, 5, pixels.data(), &flags, 0), E_INVALIDARG);
  // Node 7 was never attached, so the same arguments that worked for node 1 are refused.
  handler_.currentNodeId = 7;
  EXPECT_EQ(handler_.DefineAndSetMaterialTexture(4, 2, 3, 24, 2, pixels.data(), &flags, 0), E_INVALIDARG);
}

TEST_F(Textures, NodeMarks) {
  EXPECT_FALSE(handler_.IsNodeMarked(3));
  // Node 3 is not attached by the fixture: a mark does not need an existing node.
  handler_.SetNodeMark(3, true);
  EXPECT_TRUE(handler_.IsNodeMarked(3));
  EXPECT_FALSE(handler_.IsNodeMarked(2));
  handler_.SetNodeMark(3, false);
  EXPECT_FALSE(handler_.IsNodeMarked(3));
  handler_.SetNodeMark(-1, true);
  EXPECT_FALSE(handler_.IsNodeMarked(-1));
}
