/*
 * Tests the package writer mainly through real files: entries are appended, the package is
 * finished, and Python's zipfile and unzip read it back, so its format is judged by other
 * programs. Refused names and calls, packages with very many entries, removal of unfinished files
 * and the MD5 used by the index are covered too. Tests that write take a folder of their own from
 * Scratch.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/tessaron/utl_md5.h"
#include "platform/tessaron/utl_slpk_writer.h"

namespace {

using i3slib::utl::Slpk_writer;

// Empties the folder before use, so files of an earlier run cannot make a test pass. Two tests
// must not share a name.
std::filesystem::path Scratch(const std::string& name) {
  auto p = std::filesystem::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" / "slpk_writer" / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

// Returns standard output only, so callers add 2>&1 to see errors. status is the raw wait status,
// zero just for a normal exit with code 0, or -1 if the shell could not be started.
std::string RunShell(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char b[4096];
  size_t n;
  while (p && (n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  *status = p ? pclose(p) : -1;
  return out;
}

// Backslashes turn into slashes and leading separators are dropped; an empty result means refusal.
// Inner empty parts, "." and "..", a separator at the end and a newline are refused, while UTF-8
// bytes pass unchanged.
TEST(SlpkWriter, NamesAreMappedOnceAndClimbingNamesRefused) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\\nodes\\4\\3dNodeIndexDocument.json.gz", "nodes/4/3dNodeIndexDocument.json.gz"},
      {"sublayers\\2\\nodepages\\0.json.gz", "sublayers/2/nodepages/0.json.gz"},
      {"/a/b", "a/b"},
      {"\\\\a", "a"},
      {"a\\..\\b", ""},
      {"..", ""},
      {"a/./b", ""},
      {"a//b", ""},
      {"a/", ""},
      {"", ""},
      {"\\", ""},
      {"a\nb", ""},
      {"n\xc3\xa9", "n\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Slpk_writer::map_name(c.in), c.out) << c.in;
}

TEST(SlpkWriter, PackageReadsBackWithPythonAndUnzip) {
  auto folder = Scratch("basic");
  const auto path = (folder / "a.slpk").string();
  auto w = Slpk_writer::create(path);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->append("\\nodes\\0\\3dNodeIndexDocument.json.gz", "abc", 3, 1, 1));
  EXPECT_TRUE(w->append("\\nodes\\0\\3dNodeIndexDocument.json.gz", "abcd", 4, 1, 1));  // replaces
  EXPECT_TRUE(w->append("\\nodes\\1\\geometries\\0.bin.gz", "", 0, 1, 1));
  EXPECT_TRUE(w->append("\\Statistics\\f_1\\0.json.gz", "{}", 2, 1, 1));
  // The four refused calls must leave no trace: the script below compares the full list of names.
  // The last one tries the name that the writer itself uses for its index.
  EXPECT_FALSE(w->append("..\\x", "a", 1, 1, 1));
  EXPECT_FALSE(w->append("y", nullptr, 3, 1, 1));
  EXPECT_FALSE(w->append("y", "a", -1, 1, 1));
  EXPECT_FALSE(w->append("@specialIndexFileHASH128@", "a", 1, 1, 1));
  EXPECT_TRUE(w->finish());
  // Once finished, the package takes no more entries and cannot be finished again.
  EXPECT_FALSE(w->append("late", "a", 1, 1, 1));
  EXPECT_FALSE(w->finish());
  // The index holds 24 bytes for each entry: the MD5 of the lower-case name, then the offset of
  // its local header as 8 little-endian bytes. Three entries and metadata.json make 4 rows, or 96
  // bytes; the index does not list itself. Rows are ordered by the hash read as two little-endian
  // 64-bit numbers, which differs from plain byte order.
  const std::string script = R"PY(
import hashlib, json, struct, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = z.namelist()
assert names == ["nodes/0/3dNodeIndexDocument.json.gz", "nodes/1/geometries/0.bin.gz", "Statistics/f_1/0.json.gz",
                 "metadata.json", "@specialIndexFileHASH128@"], names
assert z.read(names[0]) == b"abcd"
meta = json.loads(z.read("metadata.json"))
assert meta["nodeCount"] == 2 and meta["archiveCompressionType"] == "STORE", meta
table = z.read("@specialIndexFileHASH128@")
assert len(table) == 24 * 4
offsets = {}
keys = []
for i in range(0, len(table), 24):
    offsets[table[i:i + 16]] = struct.unpack("<Q", table[i + 16:i + 24])[0]
    keys.append(struct.unpack("<QQ", table[i:i + 16]))
assert keys == sorted(keys)
for info in z.infolist()[:-1]:
    h = hashlib.md5(info.filename.lower().encode()).digest()
    assert offsets[h] == info.header_offset, info.filename
print("ok")
)PY";
  std::ofstream(folder / "check.py") << script;
  int status = 0;
  std::string out = RunShell("python3 '" + (folder / "check.py").string() + "' '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  RunShell("unzip -tq '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
}

// The classic end record of a zip counts entries in 16 bits, at most 65,535, so 70,000 need the
// 64-bit records. metadata.json and the index bring the total to 70,002.
TEST(SlpkWriter, ManyEntriesNeedZip64) {
  auto folder = Scratch("zip64");
  const auto path = (folder / "many.slpk").string();
  auto w = Slpk_writer::create(path);
  ASSERT_TRUE(w);
  for (int i = 0; i < 70000; ++i) ASSERT_TRUE(w->append("e\\" + std::to_string(i), "x", 1, 1, 1));
  ASSERT_TRUE(w->finish());
  const std::string script = R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
assert len(z.namelist()) == 70002, len(z.namelist())
assert z.read("e/69999") == b"x"
print("ok")
)PY";
  std::ofstream(folder / "check.py") << script;
  int status = 0;
  const std::string out = RunShell("python3 '" + (folder / "check.py").string() + "' '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
}

TEST(SlpkWriter, AbandonRemovesThePartialFile) {
  auto folder = Scratch("abandon");
  const auto path = folder / "gone.slpk";
  {
    auto w = Slpk_writer::create(path.string());
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->append("a", "1", 1, 1, 1));
    EXPECT_TRUE(std::filesystem::exists(path));
    w->abandon();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(w->append("b", "1", 1, 1, 1));
  }
  {
    // Dropped without finish: the same.
    auto w = Slpk_writer::create(path.string());
    EXPECT_TRUE(w->append("a", "1", 1, 1, 1));
  }
  // The writer left its scope unfinished, so its destructor had to remove the file.
  EXPECT_FALSE(std::filesystem::exists(path));
  // The parent folder is not made on demand; create gives a null writer instead.
  EXPECT_FALSE(Slpk_writer::create((folder / "missing" / "x.slpk").string()));
}

TEST(SlpkWriter, Md5OfKnownTexts) {
  auto hex = [](const std::array<uint8_t, 16>& h) {
    std::string s;
    // Room for two hex digits and the NUL that snprintf adds.
    char b[3];
    for (uint8_t v : h) std::snprintf(b, sizeof b, "%02x", v), s += b;
    return s;
  };
  EXPECT_EQ(hex(i3slib::utl::md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex(i3slib::utl::md5("The quick brown fox jumps over the lazy dog")), "9e107d9d372bb6826bd81d3542a419d6");
}

}  // namespace
