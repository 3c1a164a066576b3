// The files of a data set's "Tables" folder and the walkers of a tile
// service's replies, byte for byte, with hostile inputs.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/ByteCompressor.h"
#include "platform/objectmodel/Registration.h"
#include "platform/orbicon/DataSet.h"
#include "tests/tilecache/TempFolder.h"
#include "tilecache/TableFiles.h"

namespace {

// The word's bytes in memory order, so the expected files and replies can be built by joining
// strings.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Copies the bytes because a word inside a string need not be aligned. There is no bounds check:
// the caller must know that at + 4 bytes exist.
uint32_t WordAt(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

struct TablesFiles : ::testing::Test {
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    // The compressor is held as a raw pointer, so this reference is the one TearDown gives back.
    PlinCreateInstance(CLSID_ByteCompressor, nullptr, 0x17, IByteCompressor::kIID,
                       reinterpret_cast<void**>(&compressor));
    ASSERT_NE(compressor, nullptr);
  }
  void TearDown() override { compressor->Release(); }
  String Folder() const { return String(U16(temp.path())); }
  IByteCompressor* compressor = nullptr;
  TempFolder temp;
};

TEST_F(TablesFiles, SymbolFileHeadersAndRoundTrip) {
  const std::string tree(3000, 'x');
  const auto* raw = reinterpret_cast<const uint8_t*>(tree.data());
  // Passing a compressor sets the flag word to 1; passing null stores the tree as it is, with flag
  // 0.
  struct Case {
    bool compress;
    uint32_t flag;
  } cases[] = {{true, 1}, {false, 0}};
  for (const Case& c : cases) {
    // The index is written as eight lower-case hex digits, so entry 10 is s0000000a.dat.
    const String path = tables::EntryPath(Folder(), "s", 10);
    ASSERT_TRUE(tables::WriteSymbolFile(path, raw, uint32_t(tree.size()), c.compress ? compressor : nullptr));
    EXPECT_TRUE(std::filesystem::exists(temp / "s0000000a.dat"));
    const std::string file = ReadBytes(temp / "s0000000a.dat");
    ASSERT_GE(file.size(), 16u);
    // The header is four words: 1, the compression flag, the tree's raw length and the length of
    // the body as stored. The body starts at byte 16 and runs to the end of the file, so an
    // uncompressed tree has 3000 in both length words.
    EXPECT_EQ(WordAt(file, 0), 1u);
    EXPECT_EQ(WordAt(file, 4), c.flag);
    EXPECT_EQ(WordAt(file, 8), tree.size());
    EXPECT_EQ(WordAt(file, 12), file.size() - 16);
    if (!c.compress) {
      EXPECT_EQ(WordAt(file, 12), tree.size());
    }
    std::vector<uint8_t> back;
    // The compressor is passed for both files; the flag in the header decides whether it is used.
    ASSERT_TRUE(tables::ParseSymbolFile(reinterpret_cast<const uint8_t*>(file.data()), file.size(), compressor, &back));
    EXPECT_EQ(std::string(back.begin(), back.end()), tree);
  }
}

TEST_F(TablesFiles, SymbolFilesFromOtherWritersAreChecked) {
  const std::string tree(500, 'q');
  ASSERT_TRUE(tables::WriteSymbolFile(tables::EntryPath(Folder(), "s", 1),
                                      reinterpret_cast<const uint8_t*>(tree.data()), 500, compressor));
  const std::string good = ReadBytes(temp / "s00000001.dat");
  // The compressed bytes without their header, so that the cases below can put a header with one
  // wrong field in front of a good body.
  const std::string body = good.substr(16);
  // The raw length must match the unpacked size exactly: the stream holds 500 bytes, so both 501
  // and 100 are refused. In the last case the two lengths agree with each other, so comparing them
  // isn't enough; they must also fit the bytes present. Adding the 16-byte header to 0xFFFFFFFF in
  // 32 bits would wrap round to 15 and seem to fit.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"shorter than the header", good.substr(0, 12)},
      {"cut body", good.substr(0, good.size() - 3)},
      {"stored length past the end", U32(1) + U32(1) + U32(500) + U32(uint32_t(body.size() + 9)) + body},
      {"raw length above the bound", U32(1) + U32(1) + U32(tables::kMaxSymbolTreeBytes + 1) +
                                         U32(uint32_t(body.size())) + body},
      {"raw length larger than the stream", U32(1) + U32(1) + U32(501) + U32(uint32_t(body.size())) + body},
      {"raw length smaller than the stream", U32(1) + U32(1) + U32(100) + U32(uint32_t(body.size())) + body},
      {"not a stream", U32(1) + U32(1) + U32(4) + U32(4) + "abcd"},
      {"plain lengths that differ", U32(1) + U32(0) + U32(5) + U32(4) + "abcd"},
      {"negative lengths", U32(1) + U32(0) + U32(0xFFFFFFFF) + U32(0xFFFFFFFF)},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(tables::ParseSymbolFile(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                         compressor, &out))
        << c.what;
    // A refused file leaves the output empty, so a caller never sees part of a tree.
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

TEST_F(TablesFiles, LayerSettingsFile) {
  const String path = tables::EntryPath(Folder(), "l", 0);
  tables::LayerSettings s;
  // Two 16-bit numbers and three bytes make seven bytes without padding. -300 is 0xFED4, stored
  // low byte first as D4 FE.
  s.first = -300, s.second = 7, s.bytes[0] = 1, s.bytes[1] = 2, s.bytes[2] = 255;
  ASSERT_TRUE(tables::WriteLayerSettingsFile(path, s));
  EXPECT_EQ(ReadBytes(temp / "l00000000.dat"), std::string("\xD4\xFE\x07\x00\x01\x02\xFF", 7));
  tables::LayerSettings back;
  ASSERT_TRUE(tables::ReadLayerSettingsFile(path, &back));
  EXPECT_EQ(back.first, -300);
  EXPECT_EQ(back.bytes[2], 255);
  // One byte short of the seven, so the read must fail instead of filling in part of the settings.
  WriteBytes(temp / "l00000000.dat", std::string(6, '\0'));
  EXPECT_FALSE(tables::ReadLayerSettingsFile(path, &back));
}

TEST_F(TablesFiles, LabelsFileLayoutInWindows1252) {
  vozLabel label;
  label.angle = 1.5, label.minScale = 4.0, label.maxScale = 9.0;
  // Seven UTF-16 units: four for the word, a space, the euro sign and one character outside the
  // code page. The length word in the file is therefore 7.
  label.name = String(u"Caf\u00e9 \u20ac\u6f22");
  label.whereClause = String(u"x");
  label.symbolIndex = 3;
  for (int i = 0; i < 9; ++i) label.placement[i] = uint8_t(i + 1);
  label.conflictDetection = 0x1234;
  // The file starts with the 16-bit value, low byte first (EF BE), and then the number of labels.
  // The writer is given a pointer to a label on the stack.
  ASSERT_TRUE(tables::WriteLabelsFile(Folder() + u"\\labels.dat", 0xBEEF, {&label}));
  const std::string file = ReadBytes(temp / "labels.dat");
  std::string expected = std::string("\xEF\xBE", 2) + U32(1);
  // Angle, minimum scale and maximum scale follow in that order, eight bytes each.
  for (double d : {1.5, 4.0, 9.0}) expected += std::string(reinterpret_cast<const char*>(&d), 8);
  // One byte per UTF-16 unit: é is 0xE9, the euro sign 0x80, a character
  // the code page lacks '?'; the empty text is its length word alone.
  expected += U32(7) + std::string("Caf\xE9 \x80?") + U32(0) + U32(1) + "x";
  // The symbol index is a full word, the nine placement bytes are copied as they are, and
  // conflictDetection takes only two bytes, 34 12.
  expected += U32(3) + std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09") + std::string("\x34\x12", 2);
  EXPECT_EQ(file, expected);
}

TEST_F(TablesFiles, SymbolReplyWritesWhatFits) {
  // A reply is a row of records, each a length word and that many bytes, matched in order to the
  // requested indices 3 and 5. A length of 0 writes no file but uses up its index. Labels are
  // taken only if more than 8 bytes remain after the last record and the first word of them is 0;
  // the file gets what follows those 8 bytes. 0xFFFFFFF0 is -16 as a signed number and ends the
  // walk, as does a length of 40 with 3 bytes left.
  struct Case {
    const char* what;
    std::string reply;
    std::vector<std::string> written;  // s00000003, s00000005
    std::string labels;                // "" when none
  } cases[] = {
      {"two records", U32(2) + "ab" + U32(3) + "cde", {"ab", "cde"}, ""},
      {"labels after the records", U32(1) + "a" + U32(0) + U32(0) + U32(0) + "LBL", {"a", ""}, "LBL"},
      {"labels need more than 8 bytes", U32(1) + "a" + U32(0) + U32(0) + U32(9), {"a", ""}, ""},
      {"labels need a zero word", U32(1) + "a" + U32(0) + U32(7) + U32(0) + "LBL", {"a", ""}, ""},
      {"negative length", U32(2) + "ab" + U32(0xFFFFFFF0) + "cde", {"ab", ""}, ""},
      {"length past the end", U32(2) + "ab" + U32(40) + "cde", {"ab", ""}, ""},
      {"cut length word", U32(2) + "ab" + std::string("\x01\x00", 2), {"ab", ""}, ""},
  };
  for (const Case& c : cases) {
    // A folder for each case, so files left by an earlier one can't satisfy or spoil the checks.
    TempFolder folder;
    tables::WriteSymbolReply(reinterpret_cast<const uint8_t*>(c.reply.data()), c.reply.size(), {3, 5},
                             String(U16(folder.path())));
    const char* names[] = {"s00000003.dat", "s00000005.dat"};
    for (int i = 0; i < 2; ++i) {
      const bool exists = std::filesystem::exists(folder / names[i]);
      EXPECT_EQ(exists, !c.written[size_t(i)].empty()) << c.what << " " << names[i];
      if (exists) {
        EXPECT_EQ(ReadBytes(folder / names[i]), c.written[size_t(i)]) << c.what;
      }
    }
    EXPECT_EQ(std::filesystem::exists(folder / "labels.dat"), !c.labels.empty()) << c.what;
    if (!c.labels.empty()) {
      EXPECT_EQ(ReadBytes(folder / "labels.dat"), c.labels) << c.what;
    }
    // The total must match as well, which catches stray files under names the checks above don't
    // look for.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}),
              std::count_if(c.written.begin(), c.written.end(), [](auto& s) { return !s.empty(); }) +
                  (c.labels.empty() ? 0 : 1))
        << c.what;
  }
}

// A zip archive in memory with the given entries.
std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close gives up the archive's reference to the source; the extra one taken here keeps the
  // finished bytes readable afterwards.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (auto& [name, content] : entries) {
    // The last argument 0 means libzip neither copies nor frees the content, so the entries must
    // stay alive until zip_close has read them.
    zip_source_t* s = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_file_add(archive, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  zip_close(archive);
  zip_source_open(buffer);
  // The size is learned by seeking to the end, then the position goes back to the start for the
  // read.
  zip_source_seek(buffer, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string bytes(size_t(size), '\0');
  zip_source_read(buffer, bytes.data(), size);
  zip_source_close(buffer);
  zip_source_free(buffer);
  return bytes;
}

TEST_F(TablesFiles, TextureReplyRecordsAndTrailer) {
  const std::string goodZip = ZipOf({{"i00000002.dat.ddt", "DDT zipped"}});
  // Unpacked by its name, this entry would land one level above the target folder.
  const std::string evilZip = ZipOf({{"../escaped.dat", "bad"}});
  const std::string trailer("\x05\x00\xFE\xFF\x01\x02\x03", 7);
  // The content decides a record's form: a zip archive is unpacked, data beginning with DDT gets
  // the name ending in .ddt, the rest is written as plain .dat. An empty record uses up its index
  // without being delivered. The trailer counts only when exactly 7 bytes follow the last of the
  // five records. A refused archive stays on disk as .ddt.zip, and the walk goes on with index 1.
  struct Case {
    const char* what;
    std::string reply;
    std::vector<int> delivered;
    std::vector<std::pair<const char*, std::string>> files;
    bool hasTrailer;
  } cases[] = {
      {"kinds of record",
       U32(0) + U32(3) + "abc" + U32(uint32_t(goodZip.size())) + goodZip + U32(8) + "DDT data" + U32(5) + "rawtx",
       {1, 2, 3, 4},
       {{"i00000001.dat", "abc"},
        {"i00000002.dat.ddt", "DDT zipped"},
        {"i00000003.dat.ddt", "DDT data"},
        {"i00000004.dat", "rawtx"}},
       false},
      {"trailer after the last record", U32(1) + "a" + U32(0) + U32(0) + U32(0) + U32(0) + trailer,
       {0},
       {{"i00000000.dat", "a"}},
       true},
      {"eight bytes left are no trailer", U32(1) + "a" + U32(0) + U32(0) + U32(0) + U32(0) + trailer + "x",
       {0},
       {{"i00000000.dat", "a"}},
       false},
      {"a record past the end ends the walk", U32(1) + "a" + U32(100) + "bc" + trailer, {0}, {{"i00000000.dat", "a"}},
       false},
      {"a cut size word ends the walk", U32(1) + "a" + std::string("\x02", 1), {0}, {{"i00000000.dat", "a"}}, false},
      {"an escaping archive is not delivered", U32(uint32_t(evilZip.size())) + evilZip + U32(1) + "b",
       {1},
       {{"i00000000.dat.ddt.zip", evilZip}, {"i00000001.dat", "b"}},
       false},
  };
  for (const Case& c : cases) {
    TempFolder parent;
    // The target is a subfolder, so an entry that climbs out of it would still land inside the
    // scratch area, where the last check looks for it.
    const std::filesystem::path folder = parent / "Tables";
    std::filesystem::create_directories(folder);
    const tables::TextureReply reply = tables::WriteTextureReply(
        reinterpret_cast<const uint8_t*>(c.reply.data()), c.reply.size(), {0, 1, 2, 3, 4}, String(U16(folder)));
    EXPECT_EQ(reply.delivered, c.delivered) << c.what;
    EXPECT_EQ(reply.hasTrailer, c.hasTrailer) << c.what;
    if (c.hasTrailer) {
      EXPECT_EQ(reply.trailer.first, 5);
      // FE FF read as a signed 16-bit number is -2.
      EXPECT_EQ(reply.trailer.second, -2);
      EXPECT_EQ(reply.trailer.bytes[2], 3);
    }
    size_t count = 0;
    for (auto& [name, bytes] : c.files) {
      EXPECT_EQ(ReadBytes(folder / name), bytes) << c.what << " " << name;
      ++count;
    }
    // The equal count also shows that an archive is gone once it has been unpacked: the first case
    // lists four files and no .zip among them.
    EXPECT_EQ(size_t(std::distance(std::filesystem::directory_iterator(folder), {})), count) << c.what;
    EXPECT_FALSE(std::filesystem::exists(parent / "escaped.dat")) << c.what;
  }
}

}  // namespace
