/*
 * Writes GL textures to disk with WriteDDS, inspects the bytes, and reads them back with ReadDDS
 * into a second record. Files in the extended form hold a 140-byte header and then the levels,
 * smallest first, so level 0 is found by counting back from the end. With a null target WriteDDS
 * works from the texture bound to GL_TEXTURE_2D, so the order of making, binding and deleting
 * textures around the calls matters. HeaderOf supplies hand-built headers for damaged input. Later
 * tests cover the standard DDS form, decoded by an independent reader, and the zip archives used
 * for packing.
 */
#include <cstdlib>
#include <fstream>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/FileSystemHelpers.h"
#include "platform/objectmodel/ZipArchive.h"
#include "tests/textures/TextureTestSupport.h"
#include "textures/TextureFile.h"
#include "textures/TextureLevelTable.h"

namespace {

using namespace texture_test;

String PathString(const std::filesystem::path& p) { return String::FromUtf8(p.string()); }

// Builds the magic and the extended header and no level data; callers append the levels
// themselves, so they can make the data disagree with the header. The array reference parameter
// accepts four-character literals, whose terminating zero is the fifth element.
std::string HeaderOf(uint32_t magic, int width, int height, const char (&fourcc)[5], int channels, int last,
                     uint32_t key = 0) {
  std::string bytes(4 + texfile::kExtendedHeaderBytes, '\0');
  std::memcpy(bytes.data(), &magic, 4);
  texfile::FillExtendedHeader(reinterpret_cast<uint8_t*>(bytes.data() + 4), width, height, texfile::FourCC(fourcc),
                              channels, last, key);
  return bytes;
}

// Compares whole messages after converting them to UTF-8, so a test must spell out the full text,
// path and final punctuation included.
bool Contains(const std::vector<std::u16string>& messages, const std::string& text) {
  for (const auto& m : messages)
    if (nimbrel::win::Utf16ToUtf8(m) == text) return true;
  return false;
}

// One texture format and what its file must say. compressedInUse goes into the graphics settings
// before the texture is made, and also selects the byte comparison with the driver's compressed
// level 0.
struct LayoutCase {
  const char* name;
  GLint format;
  int width, height;
  bool compressedInUse;
  const char* fourcc;
  int channelField;
  int lastLevel;
};

TEST_F(TextureFiles, ExtendedFormsFromTheBoundTexture) {
  const LayoutCase cases[] = {
      {"dxt5", GLint(texfile::kDxt5), 256, 256, true, "DXT5", 4, 8},
      {"dxt1-rgb", GLint(texfile::kDxt1Rgb), 256, 64, true, "DXT1", 3, 8},
      {"dxt1-rgba", GLint(texfile::kDxt1Rgba), 64, 64, true, "DXT1", 4, 6},
      {"rgba", GLint(texfile::kRgba8), 16, 8, false, "RGBA", 4, 4},
      {"5551", GLint(texfile::kRgb5A1), 8, 8, false, "5551", 4, 3},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel::om::SetGraphicsSettingsForTests(c.compressedInUse, 1);
    const std::vector<uint8_t> rgba = Pattern(c.width, c.height);
    GLuint name = MakeTexture(c.format, c.width, c.height, rgba);
    GCTexture record;
    record.width = c.width;
    record.height = c.height;
    record.key = 0xC0FFEE;
    record.filePath = PathString(folder / (std::string(c.name) + ".ddt"));
    const float written = SimpleSkyvane::WriteDDS(display, &record, nullptr);
    const std::string bytes = ReadBytes(folder / (std::string(c.name) + ".ddt"));
    ASSERT_GE(bytes.size(), 140u);
    EXPECT_EQ(bytes.substr(0, 4), "DDT ");
    // The four-character code sits at byte 92: 4 bytes of magic plus offset 88 in the header.
    EXPECT_EQ(bytes.substr(92, 4), c.fourcc);
    EXPECT_EQ(Le32(bytes, 12), uint32_t(c.height));
    EXPECT_EQ(Le32(bytes, 16), uint32_t(c.width));
    const bool dxt1 = std::string(c.fourcc) == "DXT1";
    // The size field follows the 4x4 block formula even for uncompressed forms. A 16x8 RGBA
    // texture stores 16 * 4 * 2 = 128 here, although its level 0 takes 16 * 8 * 4 = 512 bytes in
    // the file. For 256x64 DXT1 it is 8 * 64 * 16 = 8192.
    EXPECT_EQ(Le32(bytes, 20), uint32_t((dxt1 ? 8 : 16) * ((c.width + 3) / 4) * ((c.height + 3) / 4)));
    EXPECT_EQ(Le32(bytes, 24), uint32_t(c.channelField));
    EXPECT_EQ(Le32(bytes, 28), uint32_t(c.lastLevel));
    EXPECT_EQ(Le32(bytes, 36), 0xC0FFEEu);
    // Only the named fields are set.
    for (size_t i = 4; i < 140; ++i) {
      // Rounds the byte position down to the start of its four-byte field, counted after the
      // magic: file byte 95 gives 91 / 4 * 4 = 88, the four-character code.
      const size_t field = (i - 4) / 4 * 4;
      if (field == 8 || field == 12 || field == 16 || field == 20 || field == 24 || field == 32 || field == 88) continue;
      ASSERT_EQ(bytes[i], 0) << "header byte " << (i - 4);
    }
    // Smallest level first: level 0 is the file's last bytes.
    int64_t sum = 0;
    int w = c.width, h = c.height;
    std::vector<int64_t> sizes;
    // Recomputes the chain independently of the writer. Each side halves but stops at 1, so 16x8
    // RGBA gives 512 + 128 + 32 + 8 + 4 = 684 bytes over five levels, the last two being 2x1 and
    // 1x1.
    for (int level = 0; level <= c.lastLevel; ++level) {
      // FourCC takes a five-element array, while the case holds a plain pointer. The cast relies
      // on each code in the table being exactly four characters and a zero.
      sizes.push_back(texfile::LevelBytes(texfile::FourCC(*reinterpret_cast<const char(*)[5]>(c.fourcc)), w, h));
      sum += sizes.back();
      w = std::max(1, w / 2);
      h = std::max(1, h / 2);
    }
    // The float comparison is exact because these sums are whole numbers far below 2^24; the
    // largest, 256x256 DXT5, is 87408.
    EXPECT_EQ(written, float(sum));
    ASSERT_EQ(int64_t(bytes.size()), 140 + sum);
    std::vector<uint8_t> level0(size_t(sizes[0] * (c.compressedInUse ? 1 : 2)));
    if (c.compressedInUse) {
      // The extension's entry point has to be looked up while a context is current. It reads the
      // texture still bound from MakeTexture, so the file is compared with the driver's own
      // blocks, without decoding or compressing again.
      auto get = reinterpret_cast<void(APIENTRY*)(GLenum, GLint, void*)>(wglGetProcAddress("glGetCompressedTexImageARB"));
      get(GL_TEXTURE_2D, 0, level0.data());
      EXPECT_EQ(std::memcmp(bytes.data() + bytes.size() - sizes[0], level0.data(), size_t(sizes[0])), 0);
    }
    // Read back whole: the table holds the levels as written.
    GCTexture back;
    back.filePath = record.filePath;
    EXPECT_EQ(SimpleSkyvane::ReadDDS(display, &back, 0), float(sum));
    ASSERT_NE(back.slotImages[0], nullptr);
    const TextureLevelTable& t = *back.slotImages[0];
    EXPECT_EQ(t.lastLevel, c.lastLevel);
    EXPECT_EQ(t.width, c.width);
    EXPECT_EQ(t.levelWidth[c.lastLevel], 1);
    // The smallest level comes first in the data, so the last level has offset 0 and level 0 has
    // the highest offset.
    EXPECT_EQ(t.levelOffset[c.lastLevel], 0);
    EXPECT_EQ(t.channels, c.channelField);
    EXPECT_EQ(t.internalFormat, uint32_t(c.format));
    EXPECT_TRUE(t.LevelsFit());
    // The table's data must equal everything after the header byte for byte, which shows that
    // reading neither reorders nor converts the levels.
    EXPECT_EQ(std::memcmp(t.data, bytes.data() + 140, size_t(sum)), 0);
    EXPECT_EQ(back.key, 0xC0FFEEu);
    glDeleteTextures(1, &name);
    GCTexture::Release(&back);
  }
}

TEST_F(TextureFiles, The256By64ChainHalvesToOnePixel) {
  const std::vector<uint8_t> rgba = Pattern(256, 64);
  GLuint name = MakeTexture(GLint(texfile::kDxt1Rgb), 256, 64, rgba);
  // The record gets no width or height here: the size in the file has to come from the bound
  // texture.
  GCTexture record;
  record.filePath = PathString(folder / "chain.ddt");
  ASSERT_GT(SimpleSkyvane::WriteDDS(display, &record, nullptr), 0.0f);
  GCTexture back;
  back.filePath = record.filePath;
  ASSERT_GT(SimpleSkyvane::ReadDDS(display, &back, 0), 0.0f);
  // The short side reaches 1 at level 6 (4x1) and stays there while the width goes on halving, so
  // the longer side sets the number of levels: 256 takes eight halvings, hence nine levels.
  const int expected[9][2] = {{256, 64}, {128, 32}, {64, 16}, {32, 8}, {16, 4}, {8, 2}, {4, 1}, {2, 1}, {1, 1}};
  ASSERT_EQ(back.slotImages[0]->lastLevel, 8);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(back.slotImages[0]->levelWidth[i], expected[i][0]) << i;
    EXPECT_EQ(back.slotImages[0]->levelHeight[i], expected[i][1]) << i;
  }
  glDeleteTextures(1, &name);
  GCTexture::Release(&back);
}

TEST_F(TextureFiles, ReadingASlotLeavesOutItsTopLevels) {
  const std::vector<uint8_t> rgba = Pattern(256, 256);
  GLuint name = MakeTexture(GLint(texfile::kDxt5), 256, 256, rgba);
  GCTexture record;
  record.filePath = PathString(folder / "slots.ddt");
  ASSERT_GT(SimpleSkyvane::WriteDDS(display, &record, nullptr), 0.0f);
  glDeleteTextures(1, &name);
  // Slot 2 asked, the record allows slot 1 at most, which leaves out 2.
  GCTexture back;
  back.filePath = record.filePath;
  // Entry 0 caps the slot that may be filled, and the entry after a slot's own number holds how
  // many top levels it leaves out. The request for slot 2 therefore falls back to slot 1, whose
  // entry 2 drops 256x256 and 128x128.
  back.levelSettings[0] = 1;
  back.levelSettings[2] = 2;
  back.slotFlags[1] = GCTexture::kPending;
  // DXT5 uses 16 bytes per 4x4 block and at least one block per level, so 1x1, 2x2 and 4x4 cost 16
  // bytes each. The seven levels add up to 5488.
  const int64_t seven = 16 + 16 + 16 + 64 + 256 + 1024 + 4096;  // 1x1 .. 64x64
  EXPECT_EQ(SimpleSkyvane::ReadDDS(display, &back, 2), float(seven));
  EXPECT_EQ(back.slotImages[2], nullptr);
  ASSERT_NE(back.slotImages[1], nullptr);
  EXPECT_EQ(back.slotImages[1]->width, 64);
  EXPECT_EQ(back.slotImages[1]->lastLevel, 6);
  // Levels are renumbered from the largest one kept: level 0 is now 64x64, and its 4096 bytes
  // start at 5488 - 4096 = 1392.
  EXPECT_EQ(back.slotImages[1]->levelOffset[0], seven - 4096);
  // The record keeps the full size from the file, while the slot's table holds the reduced size.
  EXPECT_EQ(back.width, 256u);
  EXPECT_EQ(back.height, 256u);
  EXPECT_EQ(back.channels, 4u);
  // Equality, not a bit test: reading must clear kPending as well as set kDefined.
  EXPECT_EQ(back.slotFlags[1], GCTexture::kDefined);
  EXPECT_EQ(back.compressionType, 4);
  EXPECT_EQ(back.slotMemory[1], uint32_t(seven));
  const std::string bytes = ReadBytes(folder / "slots.ddt");
  // The levels left out are the file's tail, so the slot's data is a plain prefix of what follows
  // the header.
  EXPECT_EQ(std::memcmp(back.slotImages[1]->data, bytes.data() + 140, size_t(seven)), 0);
  GCTexture::Release(&back);
}

TEST_F(TextureFiles, OnePixelFilesReadBack) {
  // With compression off the single pixel is stored as it is, which lets the test compare its four
  // bytes exactly after the round trip.
  nimbrel::om::SetGraphicsSettingsForTests(false, 1);
  const std::vector<uint8_t> rgba = {10, 20, 30, 255};
  GLuint name = MakeTexture(GLint(texfile::kRgba8), 1, 1, rgba);
  GCTexture record;
  record.filePath = PathString(folder / "one.ddt");
  EXPECT_EQ(SimpleSkyvane::WriteDDS(display, &record, nullptr), 4.0f);
  glDeleteTextures(1, &name);
  const std::string bytes = ReadBytes(folder / "one.ddt");
  ASSERT_EQ(bytes.size(), 144u);
  EXPECT_EQ(Le32(bytes, 28), 0u);
  GCTexture back;
  back.filePath = record.filePath;
  EXPECT_EQ(SimpleSkyvane::ReadDDS(display, &back, 0), 4.0f);
  ASSERT_NE(back.slotImages[0], nullptr);
  EXPECT_EQ(back.slotImages[0]->lastLevel, 0);
  EXPECT_EQ(std::memcmp(back.slotImages[0]->data, rgba.data(), 4), 0);
  GCTexture::Release(&back);
  // A file that stored 0 but holds two levels reads as two.
  WriteBytes(folder / "two.ddt", HeaderOf(texfile::kMagicDdt, 2, 1, "RGBA", 4, 0) + std::string(12, '\x7f'));
  GCTexture two;
  two.filePath = PathString(folder / "two.ddt");
  // The 2x1 level takes 8 bytes and the 1x1 level 4, together the 12 bytes that follow the header.
  // Both count although the header's last-level field says 0.
  EXPECT_EQ(SimpleSkyvane::ReadDDS(display, &two, 0), 12.0f);
  EXPECT_EQ(two.slotImages[0]->lastLevel, 1);
  GCTexture::Release(&two);
}

TEST_F(TextureFiles, CookingVariantReadsDxt1AsRgbSmallestFirst) {
  // The header claims four channels on purpose: with this magic a DXT1 file must come back as
  // three-channel RGB whatever the field says.
  std::string file = HeaderOf(texfile::kMagicDds, 8, 8, "DXT1", 4, 3, 7);
  // Appends level 3 first and level 0 last, filling each with its own letter from 'd' down to 'a'.
  // The letter found at an offset then tells which level the reader placed there.
  for (int level = 3; level >= 0; --level)
    file += std::string(size_t(texfile::LevelBytes(texfile::FourCC("DXT1"), 8 >> level, 8 >> level)), char('a' + level));
  WriteBytes(folder / "cook.ddt", file);
  GCTexture back;
  back.filePath = PathString(folder / "cook.ddt");
  // At 8 bytes per block, the 1x1, 2x2 and 4x4 levels take one block each and 8x8 takes four: 3 *
  // 8 + 32 = 56.
  EXPECT_EQ(SimpleSkyvane::ReadDDS(display, &back, 0), float(8 * 3 + 32));
  ASSERT_NE(back.slotImages[0], nullptr);
  EXPECT_EQ(back.slotImages[0]->internalFormat, texfile::kDxt1Rgb);
  EXPECT_EQ(back.channels, 3u);
  EXPECT_EQ(back.slotImages[0]->data[back.slotImages[0]->levelOffset[0]], 'a');
  EXPECT_EQ(back.slotImages[0]->data[back.slotImages[0]->levelOffset[3]], 'd');
  GCTexture::Release(&back);
}

// A refused file leaves one of two states. Content that is not recognised, or an empty file, keeps
// the slot pending; a recognised file with a cut header, impossible fields or missing data marks
// it defined.
struct BadFile {
  const char* name;
  std::string bytes;
  bool markedDefined;  // as a file that cannot be opened
};

TEST_F(TextureFiles, BadFilesReadAsNothing) {
  // A full 4x4 DXT1 chain has three levels of one 8-byte block, 24 bytes. "wrong magic" carries
  // all 24 so that the magic alone is at fault, and "short data" carries 23, one byte too few.
  // "height huge" asks for 4 * 2^30 * 4 = 2^34 bytes, more than 32 bits can hold.
  const std::string dxt1x4 = HeaderOf(texfile::kMagicDdt, 4, 4, "DXT1", 3, 2);
  const BadFile cases[] = {
      {"wrong magic", "PK\x03\x04" + dxt1x4.substr(4) + std::string(24, 'x'), false},
      {"unknown fourcc", HeaderOf(texfile::kMagicDdt, 4, 4, "ABCD", 4, 2) + std::string(64, 'x'), false},
      {"empty", "", false},
      {"cut header", dxt1x4.substr(0, 70), true},
      {"last level 16", HeaderOf(texfile::kMagicDdt, 4, 4, "DXT1", 3, 16) + std::string(4096, 'x'), true},
      {"last level huge", HeaderOf(texfile::kMagicDdt, 4, 4, "DXT1", 3, -1) + std::string(4096, 'x'), true},
      {"width 0", HeaderOf(texfile::kMagicDdt, 0, 4, "DXT1", 3, 2) + std::string(64, 'x'), true},
      {"height huge", HeaderOf(texfile::kMagicDdt, 4, 1 << 30, "RGBA", 4, 2) + std::string(64, 'x'), true},
      {"short data", dxt1x4 + std::string(23, 'x'), true},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(folder / "bad.ddt", c.bytes);
    GCTexture back;
    back.filePath = PathString(folder / "bad.ddt");
    // A value none of the files contains, so a record partly filled before the refusal would show
    // up as a changed width.
    back.width = 5;
    back.slotFlags[0] = GCTexture::kPending;
    EXPECT_EQ(SimpleSkyvane::ReadDDS(display, &back, 0), 0.0f);
    EXPECT_EQ(back.slotImages[0], nullptr);
    EXPECT_EQ(back.width, 5u);
    EXPECT_EQ(back.slotFlags[0], c.markedDefined ? GCTexture::kDefined : GCTexture::kPending);
  }
  // Takes whatever the bad files reported, so that the later call shows what the missing file
  // alone caused.
  nimbrel::om::TakeReportedMessagesForTests();
  GCTexture missing;
  const std::filesystem::path nowhere = folder / "none.ddt";
  missing.filePath = PathString(nowhere);
  EXPECT_EQ(SimpleSkyvane::ReadDDS(display, &missing, 0), 0.0f);
  EXPECT_EQ(missing.slotFlags[0], GCTexture::kDefined);
  EXPECT_TRUE(Contains(nimbrel::om::TakeReportedMessagesForTests(),
                       "SimpleSkyvane::ReadDDS: ERROR: CANNOT OPEN: " + nowhere.string() + "!"));
}

TEST_F(TextureFiles, NothingIsWrittenWithoutAMatchingTexture) {
  // A DXT format asked of a texture the driver did not compress.
  const std::vector<uint8_t> rgba = Pattern(8, 8);
  GLuint name = MakeTexture(GLint(texfile::kRgba8), 8, 8, rgba);
  GCTexture record;
  record.filePath = PathString(folder / "plain.ddt");
  // Entries 1 to 3 of a target are the width, the height and the internal format wanted. The bound
  // texture is uncompressed RGBA8, so there are no DXT blocks to fetch.
  const int dxt1[5] = {4, 8, 8, int(texfile::kDxt1Rgb), GL_RGBA};
  EXPECT_EQ(SimpleSkyvane::WriteDDS(display, &record, dxt1), 0.0f);
  EXPECT_FALSE(std::filesystem::exists(folder / "plain.ddt"));
  // An internal format no file holds.
  nimbrel::om::SetGraphicsSettingsForTests(false, 1);
  GLuint other = MakeTexture(GL_RGB8, 8, 8, rgba);
  EXPECT_EQ(SimpleSkyvane::WriteDDS(display, &record, nullptr), 0.0f);
  EXPECT_FALSE(std::filesystem::exists(folder / "plain.ddt"));
  // A folder that is not there: the open fails and says so.
  nimbrel::om::TakeReportedMessagesForTests();
  // MakeTexture left the GL_RGB8 texture bound, and its format would end the call before the file
  // is opened. Binding the RGBA8 texture again lets the call get as far as the open.
  glBindTexture(GL_TEXTURE_2D, name);
  const std::filesystem::path nowhere = folder / "missing" / "plain.ddt";
  record.filePath = PathString(nowhere);
  // Packing is requested too: neither the failed open nor the archive step may create the missing
  // folder.
  display->packForTransfer = 1;
  EXPECT_EQ(SimpleSkyvane::WriteDDS(display, &record, nullptr), 0.0f);
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
  EXPECT_TRUE(Contains(nimbrel::om::TakeReportedMessagesForTests(),
                       "SimpleSkyvane::WriteDDS: ERROR: CANNOT OPEN: " + nowhere.string() + "!"));
  glDeleteTextures(1, &name);
  glDeleteTextures(1, &other);
}

TEST_F(TextureFiles, AnAllZeroLevelOfTwoMebibytesDeletesTheFile) {
  nimbrel::om::SetGraphicsSettingsForTests(false, 1);
  std::vector<uint8_t> zero(1024 * 1024 * 4, 0);
  GLuint name = MakeTexture(GLint(texfile::kRgba8), 1024, 1024, zero);
  GCTexture record;
  const std::filesystem::path path = folder / "zero.ddt";
  record.filePath = PathString(path);
  nimbrel::om::TakeReportedMessagesForTests();
  // The levels below 2 MiB are written, then level 0 (4 MiB of zeros) stops it.
  const float written = SimpleSkyvane::WriteDDS(display, &record, nullptr);
  // The ten levels from 1x1 to 512x512 sum to (4194304 - 4) / 3 = 1398100 bytes. They are all zero
  // as well, but the largest is 1 MiB and stays under the limit. The return value is positive even
  // though the file is deleted, so a positive result alone does not prove that a file exists.
  EXPECT_EQ(written, float((1024 * 1024 * 4 - 4) / 3));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(Contains(nimbrel::om::TakeReportedMessagesForTests(),
                       "SimpleSkyvane::WriteDDS: FAILED to create mipmaps[10/4194304] for " + path.string() + "!"));
  glDeleteTextures(1, &name);
}

TEST_F(TextureFiles, PackingPutsTheFileIntoAnArchiveBesideIt) {
  const std::vector<uint8_t> rgba = Pattern(32, 32);
  GLuint name = MakeTexture(GLint(texfile::kDxt1Rgb), 32, 32, rgba);
  GCTexture record;
  const std::filesystem::path path = folder / "packed.ddt";
  record.filePath = PathString(path);
  display->packForTransfer = 1;
  ASSERT_GT(SimpleSkyvane::WriteDDS(display, &record, nullptr), 0.0f);
  // Packing adds an archive and keeps the plain file. The archive's name is the full file name
  // with ".zip" appended.
  EXPECT_TRUE(std::filesystem::exists(path));
  const std::string archive = ReadBytes(path.string() + ".zip");
  ASSERT_GE(archive.size(), 2u);
  EXPECT_EQ(archive.substr(0, 2), "PK");
  const std::string command = "unzip -t '" + path.string() + ".zip' > '" + (folder / "unzip.txt").string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  const std::string listing = ReadBytes(folder / "unzip.txt");
  // unzip prints the stored entry name right after "testing: ", so this match also proves that the
  // entry carries no folder part.
  EXPECT_NE(listing.find("testing: packed.ddt"), std::string::npos) << listing;
  glDeleteTextures(1, &name);
}

// Writes the image as a standard file through the primary work buffer.
float WriteStandard(SimpleSkyvane* display, const Image& image, const std::filesystem::path& path,
                    const int* target) {
  display->standardDdsOutput = 1;
  const size_t bytes = image.pixels.size();
  // Four bytes per pixel leave room for an image of up to four channels. EXPECT is used because a
  // fatal assertion needs a function returning void.
  EXPECT_TRUE(display->textureWork.Reserve(TextureWorkBuffers::kPrimary, int64_t(image.width) * image.height * 4));
  std::memcpy(display->textureWork.data[TextureWorkBuffers::kPrimary], image.pixels.data(), bytes);
  // The record is given no pixels: in this form WriteDDS takes them from the primary work buffer
  // filled above.
  GCTexture record;
  record.width = image.width;
  record.height = image.height;
  record.channels = image.channels;
  record.filePath = String::FromUtf8(path.string());
  const float written = SimpleSkyvane::WriteDDS(display, &record, target);
  display->standardDdsOutput = 0;
  return written;
}

// Pillow's decoding of a DDS file as raw RGBA bytes (empty on failure).
std::string PillowRgba(const std::filesystem::path& dds, const std::filesystem::path& raw) {
  const std::string command = "/usr/bin/python3 -c \"from PIL import Image; import sys; im=Image.open(sys.argv[1]); "
                              "open(sys.argv[2],'wb').write(im.convert('RGBA').tobytes()); "
                              "print(im.format, im.size)\" '" +
                              dds.string() + "' '" + raw.string() + "' > /dev/null";
  // A failed decode returns an empty string, which the caller's size assertion then reports.
  if (std::system(command.c_str()) != 0) return {};
  return ReadBytes(raw);
}

TEST_F(TextureFiles, StandardFilesReadInPillow) {
  const Image earth = DecodeJpeg(kEarth);
  if (earth.pixels.empty()) GTEST_SKIP() << "xplanet-images is not installed";
  // A levelBytes of 0 skips the exact size check. 43704 is the full 256x256 DXT1 chain: 32768 +
  // 8192 + 2048 + 512 + 128 + 32 and three levels of 8.
  struct Case {
    const char* name;
    int x, y, width, height;  // the crop
    int targetWidth, targetHeight;
    uint32_t format;
    int mipCount;
    int64_t levelBytes;
  };
  const Case cases[] = {
      {"256-dxt1", 1000, 300, 256, 256, 256, 256, texfile::kDxt1Rgb, 9, 43704},
      {"300x200-to-256", 900, 400, 300, 200, 256, 256, texfile::kDxt1Rgb, 9, 43704},
      {"512-dxt5", 100, 200, 512, 512, 512, 512, texfile::kDxt5, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image crop = Crop(earth, c.x, c.y, c.width, c.height);
    const std::filesystem::path path = folder / (std::string(c.name) + ".dds");
    const int target[5] = {0, c.targetWidth, c.targetHeight, int(c.format), GL_RGBA};
    const float written = WriteStandard(display, crop, path, target);
    const std::string bytes = ReadBytes(path);
    ASSERT_GT(bytes.size(), 128u);
    EXPECT_EQ(bytes.substr(0, 4), "DDS ");
    EXPECT_EQ(Le32(bytes, 4), 124u);
    EXPECT_EQ(Le32(bytes, 8), 0x000A1007u);
    EXPECT_EQ(Le32(bytes, 28), uint32_t(c.mipCount));
    EXPECT_EQ(Le32(bytes, 76), 32u);
    EXPECT_EQ(Le32(bytes, 80), 4u);
    EXPECT_EQ(Le32(bytes, 108), 0x00401008u);
    EXPECT_EQ(int64_t(bytes.size()), 128 + int64_t(written));
    if (c.levelBytes) {
      EXPECT_EQ(written, float(c.levelBytes));
    }
    const std::string rgba = PillowRgba(path, folder / "pillow.raw");
    ASSERT_EQ(rgba.size(), size_t(c.targetWidth) * c.targetHeight * 4);
    // A rescaled image has no pixel-for-pixel counterpart in the crop, so quality is measured just
    // where the sizes agree.
    if (c.width == c.targetWidth && c.height == c.targetHeight) {
      EXPECT_GE(Psnr(reinterpret_cast<const uint8_t*>(rgba.data()), 4, crop.pixels.data(), 3, c.width * c.height), 30.0);
    }
  }
  // Without a target the standard form has no format: nothing written.
  const Image crop = Crop(earth, 0, 0, 64, 64);
  EXPECT_EQ(WriteStandard(display, crop, folder / "none.dds", nullptr), 0.0f);
  EXPECT_FALSE(std::filesystem::exists(folder / "none.dds"));
}

TEST(ZipArchive, EntriesThatLeaveTheFolderAreRefused) {
  // Backslashes count as separators and a drive prefix as leaving the folder. "sub/../../a" goes
  // down one and up two, so it ends above the target, while the dots in "a..b" are part of a name
  // and pass. Links and empty names are refused wherever they point.
  struct Case {
    const char* name;
    bool link;
    bool inside;
  } cases[] = {{"a.ddt", false, true},         {"sub/a.ddt", false, true}, {"../a.ddt", false, false},
               {"sub/../../a", false, false},  {"sub\\..\\..\\a", false, false}, {"/etc/a", false, false},
               {"\\a", false, false},           {"C:a", false, false},      {"a..b", false, true},
               {"link", true, false},           {"", false, false}};
  for (const Case& c : cases) EXPECT_EQ(nimbrel::om::ZipEntryStaysInside(c.name, c.link), c.inside) << c.name;

  nimbrel::om::RegisterObjectModelClasses();
  TempFolder scratch;
  std::filesystem::create_directories(scratch / "out");
  const std::string make = "cd '" + scratch.path().string() +
                           "' && /usr/bin/python3 -c \"import zipfile; z=zipfile.ZipFile('evil.zip','w'); "
                           "z.writestr('good.txt','ok'); z.writestr('../escaped.txt','no'); z.close()\"";
  ASSERT_EQ(std::system(make.c_str()), 0);
  IZipArchive* zip = nullptr;
  ASSERT_EQ(PlinCreateInstance(CLSID_ZipArchive, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IZipArchive),
                               reinterpret_cast<void**>(&zip)),
            S_OK);
  BSTR archive = SysAllocString(U16(scratch / "evil.zip").c_str());
  BSTR out = SysAllocString(U16(scratch / "out").c_str());
  ASSERT_EQ(zip->Open(archive), S_OK);
  EXPECT_EQ(zip->ExtractAll(out), E_FAIL);
  EXPECT_EQ(zip->Close(), S_OK);
  EXPECT_FALSE(std::filesystem::exists(scratch / "escaped.txt"));
  // good.txt comes before the bad entry in the archive, yet must not be there afterwards: one
  // refused entry refuses the whole archive.
  EXPECT_FALSE(std::filesystem::exists(scratch / "out" / "good.txt"));
  // A sound archive extracts whole.
  const std::string good = "cd '" + scratch.path().string() +
                           "' && /usr/bin/python3 -c \"import zipfile; z=zipfile.ZipFile('good.zip','w'); "
                           "z.writestr('dir/good.txt','ok'); z.close()\"";
  ASSERT_EQ(std::system(good.c_str()), 0);
  BSTR goodArchive = SysAllocString(U16(scratch / "good.zip").c_str());
  // The same object opens a second archive, which is why it was closed after the failed
  // extraction.
  ASSERT_EQ(zip->Open(goodArchive), S_OK);
  EXPECT_EQ(zip->ExtractAll(out), S_OK);
  EXPECT_EQ(ReadBytes(scratch / "out" / "dir" / "good.txt"), "ok");
  zip->Close();
  SysFreeString(archive);
  SysFreeString(out);
  SysFreeString(goodArchive);
  zip->Release();
}

}  // namespace
