/*
 * Checks a file of records keyed by 64-bit ids: round trips, damage, remains of interrupted
 * appends, and files that cannot be opened. Writing is done by a VFileNG in an inner scope and
 * reading by a second one on the same path, so the values come from disk and not from memory. The
 * sizes and offsets used here follow from a 32-byte file header and entries of 16 header bytes
 * (id, length, CRC) plus the payload.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/vaultrix/VFileNG.h"

namespace {

class VFileNGTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("vfileng_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "records.bin").u16string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
  std::filesystem::path FilePath() const { return dir_ / "records.bin"; }

  std::filesystem::path dir_;
  std::u16string path_;
};

TEST_F(VFileNGTest, RecordsRoundTripByIdAcrossReopen) {
  {
    VFileNG f(path_.c_str());
    ASSERT_TRUE(f.Create(1, false, 5, false));
    // 70,000 bytes do not fit a 16-bit length, so a shortened length would show.
    const auto a = Bytes("alpha"), b = Bytes(std::string(70000, 'b'));
    ASSERT_TRUE(f.InsertRecordWithId(1, a.data(), a.size()));
    // The low 32 bits of this id are 1, so cutting ids to 32 bits would mix it up with record 1.
    ASSERT_TRUE(f.InsertRecordWithId((int64_t{1} << 40) + 1, b.data(), b.size()));
    ASSERT_TRUE(f.InsertRecordWithId(7, nullptr, 0));
    ASSERT_TRUE(f.InsertRecordWithId(1, b.data(), 3));  // replaces
    EXPECT_TRUE(f.Flush());
  }
  VFileNG f(path_.c_str());
  ASSERT_TRUE(f.Open(0, false));
  // Four inserts but three ids: the second insert of id 1 replaces the first in the count as well
  // as in the content.
  EXPECT_EQ(f.GetRecordCount(), 3);
  std::vector<uint8_t> buf(16);
  uint32_t len = 99;
  ASSERT_TRUE(f.ReadRecord(1, buf.data(), buf.size(), &len));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + len), "bbb");
  // Too small a buffer tells the size needed.
  EXPECT_FALSE(f.ReadRecord((int64_t{1} << 40) + 1, buf.data(), buf.size(), &len));
  EXPECT_EQ(len, 70000u);
  buf.resize(len);
  ASSERT_TRUE(f.ReadRecord((int64_t{1} << 40) + 1, buf.data(), buf.size(), &len));
  EXPECT_EQ(buf[69999], 'b');
  // An absent record and an empty one both give length 0; only the return value tells them apart,
  // as id 2 and id 7 show.
  EXPECT_FALSE(f.ReadRecord(2, buf.data(), buf.size(), &len));
  EXPECT_EQ(len, 0u);
  ASSERT_TRUE(f.ReadRecord(7, buf.data(), buf.size(), &len));
  EXPECT_EQ(len, 0u);
  EXPECT_FALSE(f.InsertRecordWithId(9, buf.data(), 1));  // read-only
}

// Damages a file in two ways and expects Open to succeed both times, with the loss limited to the
// record that was hit.
TEST_F(VFileNGTest, TruncatedAndCorruptFilesKeepTheirValidRecords) {
  {
    VFileNG f(path_.c_str());
    ASSERT_TRUE(f.Create(1, false, 5, false));
    const auto a = Bytes("first"), b = Bytes("second");
    ASSERT_TRUE(f.InsertRecordWithId(1, a.data(), a.size()));
    ASSERT_TRUE(f.InsertRecordWithId(2, b.data(), b.size()));
  }
  const auto size = std::filesystem::file_size(FilePath());
  // The file is 32 + 21 + 22 = 75 bytes long. Cut to 73, the second entry promises two more
  // payload bytes than there are.
  std::filesystem::resize_file(FilePath(), size - 2);  // cut into the second record
  {
    VFileNG f(path_.c_str());
    ASSERT_TRUE(f.Open(0, false));
    EXPECT_EQ(f.GetRecordCount(), 1);
    char buf[16];
    uint32_t len;
    EXPECT_TRUE(f.ReadRecord(1, buf, sizeof(buf), &len));
    EXPECT_FALSE(f.ReadRecord(2, buf, sizeof(buf), &len));
  }
  {
    std::fstream io(FilePath(), std::ios::in | std::ios::out | std::ios::binary);
    // Offset 48 skips the file header and the first entry's header, so "first" becomes "Xirst"
    // under its old CRC.
    io.seekp(32 + 16);  // first payload byte
    io.put('X');
  }
  VFileNG f(path_.c_str());
  ASSERT_TRUE(f.Open(0, false));
  char buf[16];
  uint32_t len;
  EXPECT_FALSE(f.ReadRecord(1, buf, sizeof(buf), &len));  // checksum mismatch
}

// The little-endian entry for id with payload, its CRC given or computed.
std::string Entry(uint64_t id, const std::string& payload, bool goodCrc = true) {
  // The common CRC-32 computed bit by bit: it starts with all ones, uses the reflected polynomial
  // and is inverted at the end. Having it here keeps the test independent of the code it checks.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : payload) {
    crc ^= ch;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  crc ^= 0xFFFFFFFFu;
  // Flipping one bit is enough to make the value differ from the right one for sure.
  if (!goodCrc) crc ^= 1;
  std::string e;
  // Lowest byte first; the cast keeps just the low 8 bits of each shifted value.
  for (int i = 0; i < 8; ++i) e += static_cast<char>(id >> (8 * i));
  const auto length = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) e += static_cast<char>(length >> (8 * i));
  for (int i = 0; i < 4; ++i) e += static_cast<char>(crc >> (8 * i));
  return e + payload;
}

// Opens a file with leftovers at its end, appends, and expects the old record intact. In the first
// case the broken header claims 0x3E8 = 1000 bytes. Header and "p" take 17 bytes, exactly the size
// of the entry appended later, so writing over them without cutting the file would put the forged
// entry right in line as the next one.
TEST_F(VFileNGTest, CrashRemainsNeverComeBackAsRecords) {
  struct Case {
    const char* what;
    std::string tail;  // appended to a file holding record 1 "hello"
  } cases[] = {
      // An entry cut by a crash whose payload would have held, one byte past
      // the next append's entry, a whole entry forging record 1.
      {"truncated entry", Entry(9, "").substr(0, 8) + std::string("\xE8\x03\0\0\0\0\0\0", 8) + "p" +
                              Entry(1, "evil")},
      // A whole entry whose payload does not match its CRC.
      {"entry with a bad CRC", Entry(1, "evil", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      VFileNG f(path_.c_str());
      // The second case creates over the file of the first, so the size and count below also need
      // Create to start from nothing.
      ASSERT_TRUE(f.Create(1, false, 5, false));
      ASSERT_TRUE(f.InsertRecordWithId(1, "hello", 5));
    }
    {
      std::ofstream out(FilePath(), std::ios::binary | std::ios::app);
      out << c.tail;
    }
    const auto readOne = [&](VFileNG& f) {
      char buf[16];
      uint32_t len = 0;
      return f.ReadRecord(1, buf, sizeof buf, &len) ? std::string(buf, len) : std::string("<absent>");
    };
    {
      VFileNG f(path_.c_str());
      // Opened for writing this time, since the append is what has to deal with the remains.
      ASSERT_TRUE(f.Open(1, false));
      EXPECT_EQ(readOne(f), "hello");
      ASSERT_TRUE(f.InsertRecordWithId(2, "x", 1));
    }
    // The header, then 16 + 5 bytes for "hello" and 16 + 1 for "x": 70 in all.
    EXPECT_EQ(std::filesystem::file_size(FilePath()), 32u + 21u + 17u) << "the remains were cut";
    VFileNG f(path_.c_str());
    ASSERT_TRUE(f.Open(0, false));
    EXPECT_EQ(f.GetRecordCount(), 2);
    EXPECT_EQ(readOne(f), "hello");
  }
}

TEST_F(VFileNGTest, OpenRefusesMissingAndForeignFilesAndDeleteRemoves) {
  VFileNG f(path_.c_str());
  EXPECT_FALSE(f.Open(0, false));
  {
    std::ofstream out(FilePath(), std::ios::binary);
    out << "not a record file at all, but long enough";
  }
  EXPECT_FALSE(f.Open(0, false));
  // The same object is usable after two failed opens, and Create replaces the foreign content that
  // Open refused.
  ASSERT_TRUE(f.Create(1, false, 5, false));
  EXPECT_TRUE(f.DeleteFileW());
  EXPECT_FALSE(std::filesystem::exists(FilePath()));
}

}  // namespace
