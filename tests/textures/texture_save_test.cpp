/*
 * Follows source images into texture files along two paths: SaveTextureDDS, given a filled record,
 * and ConvertToDDT, given the name of the wanted output, from which it finds the source. Results
 * are checked by header fields and by decoding level 0 and measuring its PSNR against the original
 * crop, since both JPEG and DXT lose detail. Other tests cover the choice of power-of-two sizes,
 * sources that must leave no file behind, and a cooking host that also gets its levels as JPEGs.
 * Graphics settings, the texture size cap and the registry folder are process-wide, so tests set
 * them before use.
 */
#include <cstdlib>

#include "framework/SettingsKey.h"
#include "platform/com/ComRuntime.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/ImageCodec.h"
#include "platform/opengl/TextureLimits.h"
#include "tests/textures/TextureTestSupport.h"
#include "textures/MipmapFit.h"
#include "textures/RawTextureFile.h"
#include "textures/TextureFile.h"
#include "textures/TextureLevelTable.h"

namespace {

using namespace texture_test;

std::vector<uint8_t> EncodeJpeg(const Image& image) {
  IImageCodec* codec = nullptr;
  EXPECT_EQ(PlinCreateInstance(CLSID_ImageCodec, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IImageCodec),
                               reinterpret_cast<void**>(&codec)),
            S_OK);
  LONG count = 0;
  BYTE* bytes = nullptr;
  EXPECT_EQ(codec->Encode(kImageEncodingJpeg, image.width, image.height, image.channels, image.pixels.data(), &count,
                          &bytes),
            S_OK);
  // The codec allocates the bytes with the COM allocator and the caller owns them, so they are
  // copied out before CoTaskMemFree.
  std::vector<uint8_t> out(bytes, bytes + count);
  CoTaskMemFree(bytes);
  codec->Release();
  return out;
}


class TextureSave : public TextureFiles {
 protected:
  void SetUp() override {
    TextureFiles::SetUp();
    earth = DecodeJpeg(kEarth);
    if (earth.pixels.empty()) GTEST_SKIP() << "xplanet-images is not installed";
  }
  // Saves the pixels into folder/name; the file's bytes.
  std::string Save(const std::string& name, std::vector<uint8_t> pixels, const Image& image, bool gpu = false) {
    GCTexture record;
    record.width = image.width;
    record.height = image.height;
    record.channels = image.channels;
    record.byteSize = static_cast<uint32_t>(pixels.size());
    // The record points into the by-value parameter, so the save may change the pixels without
    // touching the caller's image, and the pointer is good until this function returns.
    record.pixels = pixels.data();
    record.key = 77;
    record.filePath = String::FromUtf8((folder / name).string());
    saved = SimpleSkyvane::SaveTextureDDS(display, nullptr, &record, gpu);
    return ReadBytes(folder / name);
  }
  Image earth;
  // Result of the latest Save call. It is kept apart because Save returns the file's bytes.
  bool saved = false;
};

struct SaveCase {
  const char* name;
  int width, height;
  bool jpeg;
  // The file's magic and its four-character code joined: "DDT " and "DXT1" make "DDT DXT1".
  const char* magicAndFourcc;
  int fileWidth, fileHeight;
  int channelField;
};

TEST_F(TextureSave, FormsFollowTheExtension) {
  const SaveCase cases[] = {
      {"crop.ddt", 256, 256, false, "DDT DXT1", 256, 256, 3},
      {"CROP.DDT", 256, 256, false, "DDT DXT1", 256, 256, 3},
      {"jpeg.ddt", 256, 256, true, "DDT DXT1", 256, 256, 3},
      {"crop.555", 64, 32, false, "DDT 5551", 64, 32, 4},
      {"crop.888", 64, 32, false, "DDT RGBA", 64, 32, 4},
      {"fit.png", 300, 200, false, "DDT RGBA", 256, 256, 4},
      {"fit2.png", 96, 80, false, "DDT RGBA", 128, 64, 4},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Compression is switched on just for the rows that expect DXT1, so the uncompressed forms run
    // with it off.
    nimbrel::om::SetGraphicsSettingsForTests(std::string(c.magicAndFourcc) == "DDT DXT1", 1);
    const Image crop = Crop(earth, 700, 200, c.width, c.height);
    std::vector<uint8_t> pixels = crop.pixels;
    if (c.jpeg) {
      pixels = EncodeJpeg(crop);
      pixels.resize(crop.pixels.size() + 100, 0);  // enough bytes for raw pixels: still a JPEG
    }
    const std::string bytes = Save(c.name, pixels, crop);
    ASSERT_TRUE(saved);
    ASSERT_GT(bytes.size(), 140u);
    EXPECT_EQ(bytes.substr(0, 4) + bytes.substr(92, 4), c.magicAndFourcc);
    // Sizes that are not powers of two are rescaled side by side: 300x200 becomes 256x256 and
    // 96x80 becomes 128x64, so the proportions can change.
    EXPECT_EQ(Le32(bytes, 16), uint32_t(c.fileWidth));
    EXPECT_EQ(Le32(bytes, 12), uint32_t(c.fileHeight));
    EXPECT_EQ(Le32(bytes, 24), uint32_t(c.channelField));
    EXPECT_EQ(Le32(bytes, 36), 77u);
    if (std::string(c.magicAndFourcc) == "DDT DXT1") {
      // DXT1 packs 4x4 pixels into 8 bytes: a 256x256 level is 64 * 64 * 8 = 32768 bytes, taken
      // from the end of the file, where level 0 lies.
      const size_t level0 = size_t(c.width / 4) * (c.height / 4) * 8;
      const std::vector<uint8_t> rgb = DecodeDxt1(reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - level0,
                                                  c.width, c.height);
      EXPECT_GE(Psnr(rgb.data(), 4, crop.pixels.data(), 3, c.width * c.height), 30.0);
    }
  }
}

TEST_F(TextureSave, GpuRequestWritesFourChannelDxt1) {
  const Image crop = Crop(earth, 0, 0, 512, 512);
  const std::string bytes = Save("gpu.ddt", crop.pixels, crop, true);
  ASSERT_TRUE(saved);
  EXPECT_EQ(bytes.substr(0, 4) + bytes.substr(92, 4), "DDT DXT1");
  // Same four-character code as the ordinary path, which stores 3 here; the channel field is what
  // tells the two apart.
  EXPECT_EQ(Le32(bytes, 24), 4u);
  EXPECT_EQ(Le32(bytes, 28), 9u);
  const size_t level0 = 128 * 128 * 8;
  const std::vector<uint8_t> rgb =
      DecodeDxt1(reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - level0, 512, 512);
  EXPECT_GE(Psnr(rgb.data(), 4, crop.pixels.data(), 3, 512 * 512), 30.0);
}

TEST_F(TextureSave, RawRecordInTheStandardFormUsesItsOwnPixels) {
  // Something else in the primary buffer, as after another texture.
  ASSERT_TRUE(display->textureWork.Reserve(TextureWorkBuffers::kPrimary, 1 << 20));
  // Fills the shared buffer with a flat value, so a save that used leftovers instead of the
  // record's pixels would fail the PSNR check.
  std::memset(display->textureWork.data[TextureWorkBuffers::kPrimary], 0x55, 1 << 20);
  display->standardDdsOutput = 1;
  const Image crop = Crop(earth, 1200, 300, 256, 256);
  const std::string bytes = Save("raw.dds", crop.pixels, crop);
  display->standardDdsOutput = 0;
  ASSERT_TRUE(saved);
  EXPECT_EQ(bytes.substr(0, 4), "DDS ");
  EXPECT_EQ(Le32(bytes, 84), texfile::FourCC("DXT1"));
  // The standard form stores level 0 first, directly after its 128-byte header, unlike the
  // extended form, where it comes last.
  const std::vector<uint8_t> rgb = DecodeDxt1(reinterpret_cast<const uint8_t*>(bytes.data()) + 128, 256, 256);
  EXPECT_GE(Psnr(rgb.data(), 4, crop.pixels.data(), 3, 256 * 256), 30.0);
}

TEST_F(TextureSave, UndecodableJpegWritesNothing) {
  const Image crop = Crop(earth, 0, 0, 64, 64);
  // The opening bytes mark this as a JPEG, and the rest is filler that cannot be decoded. The save
  // must fail, not fall back to treating the bytes as raw pixels.
  std::vector<uint8_t> broken = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1};
  broken.resize(2000, 0x33);
  Save("broken.ddt", broken, crop);
  EXPECT_FALSE(saved);
  EXPECT_FALSE(std::filesystem::exists(folder / "broken.ddt"));
}

TEST(TextureFit, MipmapBuilderAndPowerOfTwoSizes) {
  nimbrel::om::RegisterObjectModelClasses();
  SimpleSkyvane* display = new SimpleSkyvane();
  // The size limits are asked of GL, so a context has to be current before the fitting functions
  // run.
  ASSERT_TRUE(display->serverGLContext.EnsureCurrent());
  struct Case {
    // A cap of 0 means none. With 2048, the 4096x1024 image becomes 2048x512: both sides shrink
    // together, which keeps the proportions.
    int cap, width, height, builderWidth, builderHeight, powerWidth, powerHeight;
  } cases[] = {
      {0, 300, 200, 256, 256, 256, 256},   {0, 96, 80, 128, 64, 128, 64},
      {0, 300, 400, 256, 512, 256, 512},   {0, 3, 5, 4, 4, 4, 4},
      {2048, 4096, 1024, 2048, 512, 2048, 512},
      {1024, 4096, 1024, 4096, 1024, 1024, 256},  // the builder never asks the proxy at exactly 1024
  };
  for (const Case& c : cases) {
    SetMaxTextureSizeCapForTests(c.cap);
    int w = 0, h = 0;
    FitMipmapBuilderSize(c.width, c.height, texfile::kRgba8, &w, &h);
    EXPECT_EQ(w, c.builderWidth) << c.width << "x" << c.height << " cap " << c.cap;
    EXPECT_EQ(h, c.builderHeight) << c.width << "x" << c.height << " cap " << c.cap;
    FitPowerOfTwo(c.width, c.height, GL_RGB, &w, &h);
    EXPECT_EQ(w, c.powerWidth) << c.width << "x" << c.height << " cap " << c.cap;
    EXPECT_EQ(h, c.powerHeight) << c.width << "x" << c.height << " cap " << c.cap;
  }
  // The cap would otherwise carry over into tests that run later in the same process.
  SetMaxTextureSizeCapForTests(0);
  // In these pairs a side moves to the nearer power of two, and one exactly halfway goes up: 96
  // lies midway between 64 and 128 and gives 128, while 80 gives 64.
  const int sides[][2] = {{1, 1}, {3, 4}, {5, 4}, {6, 8}, {96, 128}, {80, 64}, {200, 256}, {300, 256}};
  for (const auto& s : sides) EXPECT_EQ(MipmapBuilderSide(s[0]), s[1]) << s[0];
  // The context is made not current before it is released, and the display that holds it goes
  // last.
  wglMakeCurrent(nullptr, nullptr);
  display->serverGLContext.Release();
  display->GetNonDelegatingUnknown()->Release();
}


}  // namespace

namespace {

using namespace texture_test;

// Lays out a raw texture file: five 32-bit fields, the pixels, then an optional four-byte key. The
// count n is written as given, even when it disagrees with the pixels, which is how the bad cases
// are built.
std::string RawFile(int32_t w, int32_t h, int32_t c, int32_t kind, int32_t n, const std::string& pixels,
                    bool key = true) {
  std::string out(20, '\0');
  const int32_t fields[5] = {w, h, c, kind, n};
  std::memcpy(out.data(), fields, 20);
  out += pixels;
  // The explicit length is needed because the literal contains zero bytes. In little-endian order
  // they read as 0x2a, which is 42.
  if (key) out += std::string("\x2a\0\0\0", 4);
  return out;
}

class TextureConversion : public TextureFiles {
 protected:
  // Takes the path of the file wanted, not of the source. ConvertToDDT drops the last extension to
  // find the source, so "i00000001.dat.ddt" is made from "i00000001.dat".
  HRESULT Convert(const std::filesystem::path& p) {
    const std::u16string wide = U16(p);
    return display->ConvertToDDT(wide.c_str());
  }
};

TEST_F(TextureConversion, RawAndJpegSourcesBecomeTextureFiles) {
  const Image earth = DecodeJpeg(kEarth);
  if (earth.pixels.empty()) GTEST_SKIP() << "xplanet-images is not installed";
  const Image crop = Crop(earth, 500, 500, 64, 64);
  const std::string pixels(reinterpret_cast<const char*>(crop.pixels.data()), crop.pixels.size());
  // A raw texture file beside the wanted output: the path less its extension.
  WriteBytes(folder / "i00000001.dat", RawFile(64, 64, 3, 2, int32_t(pixels.size()), pixels));
  EXPECT_EQ(Convert(folder / "i00000001.dat.ddt"), S_OK);
  std::string bytes = ReadBytes(folder / "i00000001.dat.ddt");
  ASSERT_GT(bytes.size(), 140u);
  EXPECT_EQ(bytes.substr(0, 4), "DDT ");
  EXPECT_EQ(Le32(bytes, 36), 42u);  // the raw file's key
  // JPEG without and with its alpha plane.
  IImageCodec* codec = nullptr;
  ASSERT_EQ(PlinCreateInstance(CLSID_ImageCodec, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IImageCodec),
                               reinterpret_cast<void**>(&codec)),
            S_OK);
  std::vector<uint8_t> rgba(64 * 64 * 4);
  for (int i = 0; i < 64 * 64; ++i) {
    std::memcpy(&rgba[i * 4], &crop.pixels[i * 3], 3);
    // The left half is opaque and the right half fully transparent, so one pixel from the right
    // edge shows whether the alpha plane survived.
    rgba[i * 4 + 3] = uint8_t(i % 64 < 32 ? 255 : 0);
  }
  struct Case {
    const char* name;
    int channels;
    bool breakOffset;
    uint32_t expectedChannels;
  } cases[] = {{"plain.jpg", 3, false, 3}, {"alpha.jpg", 4, false, 4}, {"badoffset.jpg", 4, true, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LONG count = 0;
    BYTE* encoded = nullptr;
    ASSERT_EQ(codec->Encode(kImageEncodingJpeg, 64, 64, c.channels, c.channels == 4 ? rgba.data() : crop.pixels.data(),
                            &count, &encoded),
              S_OK);
    std::string file(reinterpret_cast<const char*>(encoded), size_t(count));
    CoTaskMemFree(encoded);
    // Changes the first of the file's last four bytes, so the alpha plane is no longer found. The
    // image must still load, as plain three-channel JPEG.
    if (c.breakOffset) file[file.size() - 4] = char(file[file.size() - 4] + 3);
    TextureSource source;
    ASSERT_TRUE(ParseJpegTextureSource(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &source));
    EXPECT_EQ(uint32_t(source.channels), c.expectedChannels);
    WriteBytes(folder / c.name, file);
    EXPECT_EQ(Convert(folder / (std::string(c.name) + ".888")), S_OK);
    bytes = ReadBytes(folder / (std::string(c.name) + ".888"));
    // The chain from 64x64 to 1x1 has 5461 pixels; at four bytes each plus the header that is
    // 21984 bytes.
    ASSERT_EQ(bytes.size(), 140u + (64 * 64 + 32 * 32 + 16 * 16 + 64 + 16 + 4 + 1) * 4);
    const uint8_t* level0 = reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - 64 * 64 * 4;
    EXPECT_GE(Psnr(level0, 4, crop.pixels.data(), 3, 64 * 64), 30.0);
    // Alpha of pixel 63 in the first row: 0 when the alpha plane was used, 255 when the image had
    // none.
    EXPECT_EQ(level0[3 + 4 * 63], c.expectedChannels == 4 ? 0 : 255);
  }
  codec->Release();
}

TEST_F(TextureConversion, BadSourcesAreRefused) {
  // 256 bytes are exactly 8 * 8 * 4, so in the two rows that use it the count field is what is
  // wrong. In the same way "five channels" supplies all 320 bytes. "overflowing size" needs 2^34
  // bytes, which would wrap to 0 in 32 bits.
  const std::string four(64 * 4, 'x');
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut header", std::string(12, '\1')},
      {"negative count", RawFile(8, 8, 4, 2, -5, four)},
      {"count beyond the file", RawFile(8, 8, 4, 2, 100000, four)},
      {"five channels", RawFile(8, 8, 5, 2, 320, std::string(320, 'x'))},
      {"zero channels", RawFile(8, 8, 0, 2, 0, "")},
      {"overflowing size", RawFile(65536, 65536, 4, 2, 16, std::string(16, 'x'))},
      {"zero width", RawFile(0, 8, 4, 2, 0, "")},
      {"not a jpeg", std::string("\xFF\xD8\xFF\xE0garbage", 11) + std::string(100, 'q')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(folder / "src.dat", c.bytes);
    // S_FALSE counts as success for SUCCEEDED, so callers have to compare with S_OK to learn
    // whether a file was made.
    EXPECT_EQ(Convert(folder / "src.dat.ddt"), S_FALSE);
    EXPECT_FALSE(std::filesystem::exists(folder / "src.dat.ddt"));
  }
  EXPECT_EQ(Convert(folder / "none.dat.ddt"), S_FALSE);
  EXPECT_EQ(display->ConvertToDDT(u"a.dd"), S_FALSE);
  EXPECT_EQ(display->ConvertToDDT(nullptr), S_FALSE);
  // A ".png" goes to the symbol rasterizer, which refuses a file that is no
  // stored symbol and leaves it; a layer file goes to the layer analysis.
  WriteBytes(folder / "symbol.png", "not a storage file");
  EXPECT_EQ(Convert(folder / "symbol.png"), E_FAIL);
  EXPECT_EQ(ReadBytes(folder / "symbol.png"), "not a storage file");
  WriteBytes(folder / "other.txt", "text");
  EXPECT_EQ(Convert(folder / "other.txt"), S_FALSE);
}

// A cooking host: the outer object of an aggregated display that answers
// the cooking host's interface.
class CookingHost final : public IUnknown {
 public:
  CookingHost() {
    // The display is built with this object as its outer unknown, so its own reference counting
    // goes to the host. The non-delegating unknown is the one handle that controls the display's
    // lifetime, and the destructor releases it.
    auto* display = new SimpleSkyvane(this);
    inner = display->GetNonDelegatingUnknown();
    sky = display;
  }
  ~CookingHost() { inner->Release(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // The host must answer IUnknown itself, because COM identity requires the aggregate to show a
    // single IUnknown. Interfaces it does not know go to the inner object.
    if (riid == IID_IUnknown || riid == MakeGuid("EAACEC82-F136-4566-B2DF-863918C7D9BD")) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    return inner->QueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  IUnknown* inner = nullptr;
  SimpleSkyvane* sky = nullptr;
  ULONG refs = 1;
};

TEST(TextureDebugMipmaps, ACookingHostGetsOneJpegPerLevel) {
  const Image earth = DecodeJpeg(kEarth);
  if (earth.pixels.empty()) GTEST_SKIP() << "xplanet-images is not installed";
  nimbrel::om::RegisterObjectModelClasses();
  nimbrel::om::SetGraphicsSettingsForTests(true, 1);
  TempFolder folder;
  // Points the registry at the temporary folder and resets it, so the setting written below stays
  // out of other tests. The end of the test undoes both, after the host has gone out of scope.
  setenv("NIMBREL_REGISTRY_DIR", (folder / "registry").c_str(), 1);
  nimbrel::win::ResetRegistryForTests();
  HKEY key = nullptr;
  ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
  velmar::WriteRegistryDword(key, u"MLT Cooker: enable mipmap texture output", 1);
  RegCloseKey(key);
  {
    CookingHost host;
    ASSERT_TRUE(host.sky->serverGLContext.EnsureCurrent());
    const Image crop = Crop(earth, 100, 100, 256, 256);
    std::vector<uint8_t> pixels = crop.pixels;
    GCTexture record;
    record.width = 256;
    record.height = 256;
    record.channels = 3;
    record.byteSize = uint32_t(pixels.size());
    record.pixels = pixels.data();
    record.filePath = String::FromUtf8((folder / "tex.dat.ddt").string());
    EXPECT_TRUE(SimpleSkyvane::SaveTextureDDS(host.sky, nullptr, &record, false));
    const std::string bytes = ReadBytes(folder / "tex.dat.ddt");
    ASSERT_GT(bytes.size(), 140u);
    EXPECT_EQ(bytes.substr(0, 4), "DDS ");  // the cooking host's magic
    int files = 0;
    // Both extensions are dropped for the folder name: "tex.dat.ddt" gives "tex_mipmaps". Counting
    // the entries catches stray files that the loop over known names would miss.
    for (const auto& entry : std::filesystem::directory_iterator(folder / "tex_mipmaps")) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, 9);
    for (int level = 0; level < 9; ++level) {
      const Image jpeg = DecodeJpeg((folder / "tex_mipmaps" / ("tex_" + std::to_string(level) + ".jpg")).c_str());
      // Level 0 is the full 256 pixels and level 8 is 256 >> 8 = 1, so the JPEGs are numbered from
      // the largest level, opposite to their order in the texture file.
      EXPECT_EQ(jpeg.width, std::max(1, 256 >> level)) << level;
    }
    // The file reads back smallest level first.
    GCTexture back;
    back.filePath = record.filePath;
    EXPECT_GT(SimpleSkyvane::ReadDDS(host.sky, &back, 0), 0.0f);
    ASSERT_NE(back.slotImages[0], nullptr);
    EXPECT_EQ(back.slotImages[0]->internalFormat, texfile::kDxt1Rgb);
    GCTexture::Release(&back);
    wglMakeCurrent(nullptr, nullptr);
    host.sky->serverGLContext.Release();
  }
  nimbrel::win::ResetRegistryForTests();
  unsetenv("NIMBREL_REGISTRY_DIR");
}

}  // namespace
