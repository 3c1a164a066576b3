// Damaged compound files: every damage gives an error code, never a crash,
// a hang or a runaway allocation.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <random>

#include "platform/com/CompoundFile.h"
#include "tests/platform/com/storage_test_support.h"

namespace storage_test {
namespace {

using nimbrel::cfb::Entry;

// End-of-chain marker of the compound file format: as a FAT entry it closes a sector chain, as a
// start sector it means an empty chain.
constexpr uint32_t kEnd = 0xFFFFFFFE;

std::shared_ptr<Entry> Stream(const std::u16string& name, Bytes data) {
  auto e = std::make_shared<Entry>();
  e->kind = Entry::Kind::Stream;
  e->name = name;
  e->data = std::move(data);
  return e;
}

// The key is read from the entry itself; std::move only casts here, so the name is still valid
// when the map copies it. With a duplicate name, emplace keeps the first entry and drops the new
// one.
void Add(Entry& parent, std::shared_ptr<Entry> child) { parent.children.emplace(child->name, std::move(child)); }

// Root: "Big" (enough sectors for a DIFAT to be claimed), "Tiny" and "Mini2"
// in the mini stream, storage "Sub" with "Inner".
Bytes MakeFixture(size_t bigSize) {
  Entry root;
  Add(root, Stream(u"Big", Pattern(bigSize, 1)));
  Add(root, Stream(u"Tiny", Pattern(100, 2)));
  Add(root, Stream(u"Mini2", Pattern(200, 3)));
  // No kind is set: an Entry is a storage unless Stream() marks it otherwise.
  auto sub = std::make_shared<Entry>();
  sub->name = u"Sub";
  Add(*sub, Stream(u"Inner", Pattern(50, 4)));
  Add(root, sub);
  return nimbrel::cfb::Serialize(root);
}

// Reading and patching the fixture's structures.
struct View {
  // A reference, so a damage may also clear or shorten the file, and the caller sees it.
  Bytes& b;
  // Out of range this records a test failure and returns 0 instead of reading. memcpy is used
  // because offsets into the byte vector carry no alignment promise.
  uint32_t Get32(size_t at) const {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, &b[at], 4);
    else ADD_FAILURE() << "read past the fixture at " << at;
    return v;
  }
  void Put32(size_t at, uint32_t v) {
    if (at + 4 <= b.size()) std::memcpy(&b[at], &v, 4);
    else ADD_FAILURE() << "write past the fixture at " << at;
  }
  void Put16(size_t at, uint16_t v) {
    if (at + 2 <= b.size()) std::memcpy(&b[at], &v, 2);
    else ADD_FAILURE() << "write past the fixture at " << at;
  }
  // The header fills the first 512 bytes, so sector 0 begins at 512 and sector 3 at 2048.
  static size_t Sector(uint32_t n) { return (static_cast<size_t>(n) + 1) * 512; }
  // Offset of the FAT entry for sector n. The header lists FAT sectors from byte 76 and each holds
  // 128 entries: sector 130 is entry 2 of the FAT sector named at byte 80. Only the 109 slots in
  // the header are looked up, never DIFAT sectors.
  size_t Fat(uint32_t n) const { return Sector(Get32(76 + 4 * (n / 128))) + 4 * (n % 128); }
  size_t MiniFat(uint32_t n) const { return Sector(Get32(60)) + 4 * n; }  // one mini FAT sector
  // The directory entry of a name (our writer keeps the directory in
  // consecutive sectors), and its id.
  size_t EntryOffset(const std::u16string& name, uint32_t* id = nullptr) const {
    // Byte 48 of the header holds the first directory sector. Its entries are 128 bytes each, so
    // an entry's index is also the id that sibling and child links use.
    const size_t dir = Sector(Get32(48));
    for (uint32_t i = 0; dir + 128 * (i + 1) <= b.size(); ++i) {
      const size_t p = dir + 128 * i;
      std::u16string n;
      // The name field holds at most 32 UTF-16 units and ends at the first zero.
      for (size_t k = 0; k < 32; ++k) {
        char16_t c;
        std::memcpy(&c, &b[p + 2 * k], 2);
        if (!c) break;
        n.push_back(c);
      }
      if (n == name) {
        if (id) *id = i;
        return p;
      }
    }
    ADD_FAILURE() << "no entry";
    return 0;
  }
  // Bytes 116 and 120 of an entry hold the start sector and the size. For a stream below the
  // 4096-byte cutoff the start counts 64-byte mini sectors, so it belongs with MiniFat(), not
  // Fat().
  uint32_t Start(const std::u16string& name) const { return Get32(EntryOffset(name) + 116); }
};

struct Damage {
  const char* what;
  std::function<void(View&)> apply;
  HRESULT expected;
};

TEST(StorageCorrupt, DamagedFilesGiveErrors) {
  const HRESULT kHeader = STG_E_INVALIDHEADER;
  const HRESULT kCorrupt = STG_E_DOCFILECORRUPT;
  // Each case breaks one structure of a fresh copy and names the exact error. In a directory
  // entry, byte 66 is the type, 68 and 72 are the left and right siblings, and 76 is the child.
  const Damage damages[] = {
      {"empty file", [](View& v) { v.b.clear(); }, kHeader},
      {"header cut short", [](View& v) { v.b.resize(300); }, kHeader},
      {"bad signature", [](View& v) { v.b[0] = 0; }, kHeader},
      {"byte order mark", [](View& v) { v.Put16(28, 0xFEFF); }, kHeader},
      {"unknown version", [](View& v) { v.Put16(26, 5); }, kHeader},
      {"version 4 with 512-byte sectors", [](View& v) { v.Put16(26, 4); }, kHeader},
      {"mini sector shift", [](View& v) { v.Put16(32, 7); }, kHeader},
      {"mini stream cutoff", [](View& v) { v.Put32(56, 8192); }, kHeader},
      {"no FAT sectors", [](View& v) { v.Put32(44, 0); }, kCorrupt},
      {"more FAT sectors than the file has", [](View& v) { v.Put32(44, 0x100000); }, kCorrupt},
      {"FAT sector past the end", [](View& v) { v.Put32(76, 0x00FFFFFF); }, kCorrupt},
      {"FAT sector listed twice",
       [](View& v) {
         // Claims two FAT sectors and makes the second header slot repeat the first.
         v.Put32(44, 2);
         v.Put32(80, v.Get32(76));
       },
       kCorrupt},
      {"DIFAT chain loops",
       [](View& v) {
         // 240 stays below the 254 sectors that "Big" alone takes, so the count is plausible for
         // this file. It leaves 240 - 109 = 131 FAT sectors for the DIFAT, more than the 127 one
         // DIFAT sector can list, so the link to a next one matters.
         v.Put32(44, 240);  // 109 in the header, the rest from DIFAT sectors
         for (uint32_t i = 0; i < 109; ++i) v.Put32(76 + 4 * i, i);
         v.Put32(68, 200);
         // The last of a DIFAT sector's 128 slots links to the next DIFAT sector; here sector 200
         // names itself.
         v.Put32(View::Sector(200) + 4 * 127, 200);
       },
       kCorrupt},
      {"DIFAT start past the end",
       [](View& v) {
         v.Put32(44, 240);
         for (uint32_t i = 0; i < 109; ++i) v.Put32(76 + 4 * i, i);
         v.Put32(68, 0x00FFFFF0);
       },
       kCorrupt},
      {"directory start past the end", [](View& v) { v.Put32(48, 0x00FFFFFF); }, kCorrupt},
      {"no directory", [](View& v) { v.Put32(48, kEnd); }, kCorrupt},
      {"directory chain loops", [](View& v) { v.Put32(v.Fat(v.Get32(48)), v.Get32(48)); }, kCorrupt},
      {"stream chain loops",
       [](View& v) {
         // Relies on the writer placing "Big" in consecutive sectors, so that s + 1 is its second
         // one; that one now leads back to the first.
         const uint32_t s = v.Start(u"Big");
         v.Put32(v.Fat(s + 1), s);
       },
       kCorrupt},
      {"stream chain ends early", [](View& v) { v.Put32(v.Fat(v.Start(u"Big") + 3), kEnd); }, kCorrupt},
      {"stream chain leaves the file", [](View& v) { v.Put32(v.Fat(v.Start(u"Big")), 0x00FFFFFF); }, kCorrupt},
      {"stream larger than the file", [](View& v) { v.Put32(v.EntryOffset(u"Big") + 120, 0x7FFFFFFF); }, kCorrupt},
      {"streams share sectors",
       [](View& v) {
         const size_t tiny = v.EntryOffset(u"Tiny");
         v.Put32(tiny + 116, v.Start(u"Big"));
         // The size must change too: at 100 bytes the start would be taken as a mini sector, while
         // 5000 is over the cutoff and sends "Tiny" through the regular FAT into the sectors of
         // "Big".
         v.Put32(tiny + 120, 5000);
       },
       kCorrupt},
      {"mini chain loops", [](View& v) { v.Put32(v.MiniFat(v.Start(u"Mini2") + 1), v.Start(u"Mini2")); }, kCorrupt},
      {"mini sector past the mini stream", [](View& v) { v.Put32(v.EntryOffset(u"Tiny") + 116, 0x7000); }, kCorrupt},
      {"mini stream missing", [](View& v) { v.Put32(View::Sector(v.Get32(48)) + 120, 0); }, kCorrupt},
      {"mini FAT longer than the file", [](View& v) { v.Put32(64, 0x100000); }, kCorrupt},
      {"sibling cycle",
       [](View& v) {
         // The root is the directory's first entry, and its child field gives the top of the
         // sibling tree. Making that the left sibling of "Tiny" closes a loop.
         const uint32_t top = v.Get32(View::Sector(v.Get32(48)) + 76);
         v.Put32(v.EntryOffset(u"Tiny") + 68, top);
       },
       kCorrupt},
      {"child is the root entry", [](View& v) { v.Put32(v.EntryOffset(u"Sub") + 76, 0); }, kCorrupt},
      {"storage is its own child",
       [](View& v) {
         uint32_t id = 0;
         const size_t sub = v.EntryOffset(u"Sub", &id);
         // The child link of "Sub" now holds its own id, so descending into it would never end.
         v.Put32(sub + 76, id);
       },
       kCorrupt},
      {"sibling past the directory", [](View& v) { v.Put32(v.EntryOffset(u"Tiny") + 72, 1000); }, kCorrupt},
      {"unknown entry type", [](View& v) { v.b[v.EntryOffset(u"Tiny") + 66] = 7; }, kCorrupt},
      {"unallocated entry in the tree", [](View& v) { v.b[v.EntryOffset(u"Tiny") + 66] = 0; }, kCorrupt},
      {"root entry is no root", [](View& v) { v.b[View::Sector(v.Get32(48)) + 66] = 1; }, kCorrupt},
      {"file cut in half", [](View& v) { v.b.resize(v.b.size() / 2); }, kCorrupt},
  };
  const Bytes fixture = MakeFixture(130000);  // over 237 sectors, so that DIFAT damage is reachable
  ScratchFolder folder;
  const fs::path file = folder / "damaged.dat";
  {
    // The untouched fixture must open first; otherwise an error below could come from the fixture
    // and not from the damage.
    WriteFile(file, fixture);
    IStorage* root = nullptr;
    ASSERT_EQ(StgOpenStorage(U16(file.string()).c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &root),
              S_OK)
        << "the undamaged fixture";
    root->Release();
  }
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    // A new copy each round, so that damages don't add up.
    Bytes bytes = fixture;
    View view{bytes};
    d.apply(view);
    WriteFile(file, bytes);
    IStorage* root = nullptr;
    EXPECT_EQ(StgOpenStorage(U16(file.string()).c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &root),
              d.expected);
    EXPECT_EQ(root, nullptr);
    // Reached only when a damaged file opened after all; releasing it keeps the exclusive open
    // from disturbing the following cases, which reuse the same path.
    if (root) root->Release();
  }
}

TEST(StorageCorrupt, RandomDamageNeverBreaksTheReader) {
  // Whatever a damaged file parses to must also write and read back.
  const Bytes fixture = MakeFixture(5000);
  // The fixed seed makes every run produce the same damage, so a reported round number can be
  // replayed.
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes = fixture;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) {
      // Mostly the header, FAT and directory, where damage matters most.
      const size_t span = (random() % 4 == 0) ? bytes.size() : std::min<size_t>(bytes.size(), 2048);
      bytes[random() % span] ^= static_cast<uint8_t>(1u << (random() % 8));
    }
    // About one round in 16 also loses its tail; the new length can be anything from 0 to one byte
    // less than before.
    if (random() % 16 == 0) bytes.resize(random() % bytes.size());
    Entry root;
    // A refusal is a fine outcome here; only trees that parse go on to the round trip.
    if (nimbrel::cfb::Parse(bytes.data(), bytes.size(), root) != S_OK) continue;
    const Bytes again = nimbrel::cfb::Serialize(root);
    Entry reread;
    ASSERT_EQ(nimbrel::cfb::Parse(again.data(), again.size(), reread), S_OK) << "round " << round;
  }
}

TEST(StorageCorrupt, ParseAndSerializeAgree) {
  // Names in the format's order, mini and regular streams at the cutoff,
  // and a storage of many entries (a directory of several sectors).
  Entry root;
  root.clsid = MakeGuid("11111111-2222-3333-4444-555555555555");
  // The sizes sit on both sides of two limits: 64 bytes, one mini sector, and 4096, from which a
  // stream leaves the mini stream for regular sectors.
  for (size_t size : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(4095), size_t(4096), size_t(4097)})
    Add(root, Stream(U16("s" + std::to_string(size)), Pattern(size, static_cast<uint32_t>(size))));
  auto many = std::make_shared<Entry>();
  many->name = u"Many";
  many->stateBits = 7;
  // With the root and its eight children this makes 309 entries, at four to a sector 78 directory
  // sectors. i % 5 mixes in empty streams.
  for (int i = 0; i < 300; ++i) Add(*many, Stream(U16("e" + std::to_string(i)), Pattern(i % 5, i)));
  Add(root, many);
  const Bytes bytes = nimbrel::cfb::Serialize(root);
  Entry back;
  ASSERT_EQ(nimbrel::cfb::Parse(bytes.data(), bytes.size(), back), S_OK);
  EXPECT_EQ(back.clsid, root.clsid);
  ASSERT_EQ(back.children.size(), root.children.size());
  for (const auto& [name, child] : root.children) {
    // Must be an ASSERT, since at() below throws for a missing name.
    ASSERT_TRUE(back.children.count(name)) << nimbrel::win::Utf16ToUtf8(name);
    const Entry& other = *back.children.at(name);
    EXPECT_EQ(other.data, child->data);
    EXPECT_EQ(other.children.size(), child->children.size());
    EXPECT_EQ(other.stateBits, child->stateBits);
  }
  // Also covers what the loop skips: it compares only the number of children in "Many", while
  // equal bytes take in their names and data.
  EXPECT_EQ(nimbrel::cfb::Serialize(back), bytes) << "writing is deterministic";
}

// Inputs the fuzz run found once stay here: each either parses to a tree that
// writes back and reads the same, or is refused, and never breaks the reader.
TEST(StorageCorrupt, FuzzFindingsStayMended) {
  const std::filesystem::path corpus = std::filesystem::path(NIMBREL_SOURCE_DIR) / "tests/platform/com/fuzz/corpus";
  int regressions = 0;
  for (const auto& file : std::filesystem::directory_iterator(corpus)) {
    // rfind with position 0 tests for a prefix; other corpus files are passed over.
    if (file.path().filename().string().rfind("regression_", 0) != 0) continue;
    ++regressions;
    std::ifstream in(file.path(), std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nimbrel::cfb::Entry root;
    if (FAILED(nimbrel::cfb::Parse(bytes.data(), bytes.size(), root))) continue;
    const std::vector<uint8_t> written = nimbrel::cfb::Serialize(root);
    nimbrel::cfb::Entry again;
    EXPECT_EQ(nimbrel::cfb::Parse(written.data(), written.size(), again), S_OK) << file.path();
  }
  // Without this the test would pass while checking nothing if no file name matched.
  EXPECT_GT(regressions, 0);
}

TEST(StorageCorrupt, NameOrder) {
  using nimbrel::cfb::CompareNames;
  // Length decides before letters do: one unit sorts ahead of two, although Z comes after A.
  EXPECT_LT(CompareNames(u"Z", u"AA"), 0) << "shorter first";
  EXPECT_EQ(CompareNames(u"layer", u"LAYER"), 0);
  EXPECT_LT(CompareNames(u"abc", u"ABD"), 0);
  // Case is ignored beyond ASCII too.
  EXPECT_EQ(CompareNames(u"ÉTÉ", u"été"), 0);
  EXPECT_GT(CompareNames(u"b", u"A"), 0);
}

}  // namespace
}  // namespace storage_test

namespace storage_test {
namespace {

// Names written elsewhere with characters we never create ('/', '\', ':',
// '!'): listed, opened, copied, renamed and destroyed like any other.
TEST(StorageForeignNames, ElementsWithCharactersWeDoNotCreateReadWhole) {
  ScratchFolder folder;
  Entry root;
  // The tree is built and serialized directly, because WriteStream refuses such names, as checked
  // at the end.
  Add(root, Stream(u"a/b", Pattern(5000, 1)));
  auto storage = std::make_shared<Entry>();
  storage->name = u"c:d";
  Add(*storage, Stream(u"x\\y!", Pattern(10, 2)));
  Add(root, storage);
  WriteFile(folder / "foreign.cfb", nimbrel::cfb::Serialize(root));

  IStorage* file = nullptr;
  ASSERT_EQ(StgOpenStorage(U16((folder / "foreign.cfb").string()).c_str(), nullptr,
                           STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &file),
            S_OK);
  // Starts as a failure, so the S_OK below has to come from ReadStream.
  HRESULT hr = E_FAIL;
  EXPECT_EQ(ReadStream(file, u"a/b", &hr), Pattern(5000, 1));
  EXPECT_EQ(hr, S_OK);
  IStorage* inner = nullptr;
  ASSERT_EQ(file->OpenStorage(u"c:d", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &inner), S_OK);
  EXPECT_EQ(ReadStream(inner, u"x\\y!"), Pattern(10, 2));
  inner->Release();

  // A copy holds the same names and bytes.
  IStorage* copy = nullptr;
  ASSERT_EQ(StgCreateDocfile(nullptr, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &copy), S_OK);
  ASSERT_EQ(file->CopyTo(0, nullptr, nullptr, copy), S_OK);
  EXPECT_EQ(ReadStream(copy, u"a/b"), Pattern(5000, 1));
  ASSERT_EQ(copy->OpenStorage(u"c:d", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &inner), S_OK);
  EXPECT_EQ(ReadStream(inner, u"x\\y!"), Pattern(10, 2));
  inner->Release();
  copy->Release();

  // New elements still take only names of the format's rules.
  EXPECT_EQ(WriteStream(file, u"e/f", Pattern(1, 3)), STG_E_INVALIDNAME);
  // Only the new name is held to the rules. The refused rename must leave "a/b" in place, as the
  // next call renames it.
  EXPECT_EQ(file->RenameElement(u"a/b", u"a:c"), STG_E_INVALIDNAME);
  EXPECT_EQ(file->RenameElement(u"a/b", u"plain"), S_OK);
  EXPECT_EQ(file->DestroyElement(u"c:d"), S_OK);
  file->Release();
}

}  // namespace
}  // namespace storage_test
