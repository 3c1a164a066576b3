// Compound files against other implementations: what we write must read
// back the same in olefile, and files other writers made must read here.
#include <cstring>
#include <map>

#include "tests/platform/com/storage_test_support.h"

namespace storage_test {
namespace {

// Transacted mode holds changes back until Commit on the root storage; releasing the root without
// it discards them. STGM_CREATE replaces a file already at the path.
constexpr DWORD kCreate = STGM_TRANSACTED | STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
constexpr CLSID kRootClass = MakeGuid("1CE3AC83-26E0-42CD-AF4D-213B72CEB864");
constexpr CLSID kLayerClass = MakeGuid("043731D0-A7CF-11D1-8BD1-080009EE4E41");

// OwnManifest in the support header builds the same text on its own, and the olefile script has to
// print it too. Change all three together, or equal files compare as different.
std::string StreamLine(const std::string& path, const Bytes& data) {
  return "stream " + path + " " + std::to_string(data.size()) + " " + Sha256Hex(data);
}

// Streams by path ("a/b") and storages (with class) that a test writes.
struct Tree {
  std::map<std::string, Bytes> streams;
  // The root's key is "/"; other keys are relative paths without a leading slash. The first test
  // creates its storages from this map alone, so a stream in "Layer/Inner" needs both "Layer" and
  // "Layer/Inner" here.
  std::map<std::string, CLSID> storages;

  // Whole lines are sorted, so storages precede streams ("sto" < "str"). OlefileManifest keeps the
  // script's order, so the script must print in this order as well.
  std::vector<std::string> Manifest() const {
    std::vector<std::string> lines;
    for (const auto& [path, clsid] : storages) lines.push_back("storage " + path + " " + ClassText(clsid));
    for (const auto& [path, data] : streams) lines.push_back(StreamLine(path, data));
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

TEST(StorageInterop, WrittenFileReadsTheSameInOlefile) {
  ScratchFolder folder;
  const fs::path file = folder / "document.gmx";
  Tree tree;
  tree.storages["/"] = kRootClass;
  tree.streams["Empty"] = {};
  tree.streams["Small"] = Pattern(100, 1);
  tree.streams["JustUnder"] = Pattern(4095, 2);
  tree.streams["Cutoff"] = Pattern(4096, 3);  // the first size kept out of the mini stream
  tree.streams["Over"] = Pattern(5000, 4);
  tree.streams["Grüße"] = Pattern(33, 5);
  tree.streams["Big"] = Pattern(10 * 1024 * 1024, 6);  // 160 FAT sectors: DIFAT past the header
  tree.storages["Layer"] = kLayerClass;
  // A stream may share its parent's name, since names need to be unique only within one storage.
  tree.streams["Layer/Layer"] = Pattern(700, 7);
  tree.storages["Layer/Inner"] = CLSID_NULL;
  tree.streams["Layer/Inner/Deep"] = Pattern(9000, 8);
  tree.storages["EmptyStorage"] = CLSID_NULL;
  tree.storages["Many"] = CLSID_NULL;
  // Three hundred siblings give the directory a deep tree. Sizes cross the cutoff: s000 is empty,
  // s110 has 4070 bytes (mini stream), s111 has 4107 (full sectors), and s163 wraps round to 31.
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "s%03d", i);
    tree.streams[std::string("Many/") + name] = Pattern(static_cast<size_t>(i) * 37 % 6000, 100 + i);
  }

  IStorage* root = nullptr;
  ASSERT_EQ(StgCreateDocfile(U16(file.string()).c_str(), kCreate, 0, &root), S_OK);
  ASSERT_EQ(root->SetClass(kRootClass), S_OK);
  std::map<std::string, IStorage*> open{{"", root}};
  // Finds the open storage that holds a path: "Layer/Inner/Deep" gives "Layer/Inner", and "Small"
  // gives "", the root. at() throws if the parent has not been opened yet, so storages must be
  // created parents first.
  auto storageFor = [&](const std::string& path) -> IStorage* {
    const size_t slash = path.rfind('/');
    return open.at(slash == std::string::npos ? "" : path.substr(0, slash));
  };
  for (const auto& [path, clsid] : tree.storages) {  // map order puts parents first
    if (path == "/") continue;
    IStorage* sub = nullptr;
    // For a path without a slash, rfind gives npos, and npos + 1 wraps to 0, so the leaf is the
    // whole path.
    const std::string leaf = path.substr(path.rfind('/') + 1);
    ASSERT_EQ(storageFor(path)->CreateStorage(U16(leaf).c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                                              0, 0, &sub),
              S_OK);
    ASSERT_EQ(sub->SetClass(clsid), S_OK);
    open[path] = sub;
  }
  for (const auto& [path, data] : tree.streams)
    ASSERT_EQ(WriteStream(storageFor(path), U16(path.substr(path.rfind('/') + 1)), data), S_OK) << path;
  // The substorages were opened without STGM_TRANSACTED, so they need no Commit of their own. The
  // root is skipped because it still has to commit.
  for (auto& [path, storage] : open)
    if (!path.empty()) storage->Release();
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root->Release();

  const Bytes bytes = ReadFile(file);
  ASSERT_GE(bytes.size(), 512u);
  // Header offset 72 holds the number of DIFAT sectors. The header itself lists 109 FAT sectors,
  // which with 512-byte sectors cover 109 * 128 * 512 bytes, about 6.8 MiB; "Big" exceeds that.
  // Shrinking it below this bound would leave the DIFAT chain untested.
  uint32_t difatSectors = 0;
  std::memcpy(&difatSectors, &bytes[72], 4);
  EXPECT_GT(difatSectors, 0u) << "a 10 MB stream needs DIFAT sectors";

  const std::vector<std::string> expected = tree.Manifest();
  EXPECT_EQ(OlefileManifest(file), expected);

  // Our own reader is tried second, against the same expectation, so an error shared by our writer
  // and reader still shows in the olefile comparison.
  ASSERT_EQ(StgOpenStorage(U16(file.string()).c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, &root),
            S_OK);
  EXPECT_EQ(OwnManifest(root), expected);
  root->Release();
}

bool HaveGsf() { return std::system("command -v gsf >/dev/null 2>&1") == 0; }

TEST(StorageInterop, FileWrittenByGsfReadsHereAndSurvivesOurRewrite) {
  // libgsf's writer lays out its files its own way (its own sector order,
  // sibling trees as plain lists).
  if (!HaveGsf()) GTEST_SKIP() << "gsf (Debian package libgsf-bin) is not installed";
  ScratchFolder folder;
  const fs::path source = folder / "source";
  fs::create_directories(source / "sub");
  Tree tree;
  tree.storages["/"] = CLSID_NULL;
  tree.storages["sub"] = CLSID_NULL;
  // Puts the bytes on disk and in the tree in one step, so the expectation matches what gsf is
  // given. WriteFile makes no folders, hence "sub" is created beforehand.
  auto add = [&](const std::string& path, const Bytes& data) {
    WriteFile(source / path, data);
    tree.streams[path] = data;
  };
  add("alpha.txt", Pattern(10, 1));
  add("empty.bin", {});
  add("exact.bin", Pattern(4096, 2));
  add("large.bin", Pattern(70000, 3));
  add("sub/nested.bin", Pattern(3000, 4));
  // f0 is empty, f31 has 4061 bytes and f32 has 4192, so these files fall on both sides of the
  // 4096 cutoff.
  for (int i = 0; i < 40; ++i) add("f" + std::to_string(i), Pattern(static_cast<size_t>(i) * 131, 10 + i));
  // Running inside the source folder keeps the stored names relative. The output goes one level
  // up, outside the folder being packed, and "sub" is passed as a folder name.
  std::string command = "cd '" + source.string() + "' && gsf createole ../foreign.ole";
  for (const auto& e : fs::directory_iterator(source)) command += " '" + e.path().filename().string() + "'";
  command += " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const fs::path file = folder / "foreign.ole";
  const std::vector<std::string> expected = tree.Manifest();
  // Checked before our reader runs, so a failure here points at gsf or the script. The red-black
  // option is off because gsf's sibling trees are plain lists.
  ASSERT_EQ(OlefileManifest(file, false), expected) << "the fixture itself";

  EXPECT_EQ(StgIsStorageFile(U16(file.string()).c_str()), S_OK);
  IStorage* root = nullptr;
  // There is no STGM_CREATE here: the existing contents must be kept and extended.
  constexpr DWORD kOpenForWriting = STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_DENY_WRITE;
  ASSERT_EQ(StgOpenStorage(U16(file.string()).c_str(), nullptr, kOpenForWriting, nullptr, 0, &root),
            S_OK);
  EXPECT_EQ(OwnManifest(root), expected);
  // Written back by us, the file must read the same elsewhere.
  const Bytes added = Pattern(5555, 99);
  ASSERT_EQ(WriteStream(root, u"added", added), S_OK);
  tree.streams["added"] = added;
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root->Release();
  // The manifest is built again because `expected` predates "added". The red-black option is on
  // now, so gsf's list-shaped sibling trees must not survive our commit.
  EXPECT_EQ(OlefileManifest(file), tree.Manifest());
}

// ---------------------------------------------------------------- version 4

void Put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
// The Put helpers copy in host byte order and so rely on a little-endian host, as the format is
// little-endian. The vector must already reach past the written field.
void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void Put64(Bytes& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }

// A version 4 file (4096-byte sectors) laid out by hand: FAT, directory,
// mini FAT, mini stream, then one large stream.
Bytes MakeVersion4File(const Bytes& small, const Bytes& large, const Bytes& inside) {
  // The chains below are fixed, so the inputs must fit them: `small` 65 to 128 bytes (2 mini
  // sectors), `inside` 257 to 320 (5 mini sectors), `large` 8193 to 12288 (3 sectors). The file is
  // a header plus sectors 0 to 6, eight blocks in all.
  constexpr size_t ss = 4096;
  constexpr uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kNone = 0xFFFFFFFF;
  Bytes f(ss * 8, 0);
  const uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(f.data(), signature, 8);
  Put16(f, 24, 0x3E);
  Put16(f, 26, 4);
  Put16(f, 28, 0xFFFE);
  // Sizes are stored as shifts: 1 << 12 gives 4096-byte sectors, and 1 << 6 gives 64-byte mini
  // sectors.
  Put16(f, 30, 12);
  Put16(f, 32, 6);
  Put32(f, 40, 1);  // directory sectors
  Put32(f, 44, 1);  // FAT sectors
  Put32(f, 48, 1);  // first directory sector
  Put32(f, 56, 4096);
  Put32(f, 60, 2);  // first mini FAT sector
  Put32(f, 64, 1);
  // No DIFAT chain: its count at offset 72 stays zero, and the header's first slot at 76 names
  // sector 0 as the only FAT sector.
  Put32(f, 68, kEnd);
  Put32(f, 76, 0);
  for (size_t i = 1; i < 109; ++i) Put32(f, 76 + 4 * i, kFree);
  // The header fills a whole sector-sized block, so sector 0 starts at 4096, not at 512.
  auto sector = [&](uint32_t n) { return (n + 1) * ss; };
  // FAT
  const uint32_t fat[] = {0xFFFFFFFD, kEnd, kEnd, kEnd, 5, 6, kEnd};
  // Sector 0 is marked as FAT; directory, mini FAT and mini stream are chains of one sector; 4 ->
  // 5 -> 6 is "Large", whose 10000 bytes need three.
  for (size_t i = 0; i < ss / 4; ++i) Put32(f, sector(0) + 4 * i, i < std::size(fat) ? fat[i] : kFree);
  // Mini FAT: "Small" in mini sectors 0-1, "Inside" in 2-6.
  for (size_t i = 0; i < ss / 4; ++i) Put32(f, sector(2) + 4 * i, kFree);
  const uint32_t mini[] = {1, kEnd, 3, 4, 5, 6, kEnd};
  for (size_t i = 0; i < std::size(mini); ++i) Put32(f, sector(2) + 4 * i, mini[i]);
  std::memcpy(&f[sector(3)], small.data(), small.size());
  std::memcpy(&f[sector(3) + 2 * 64], inside.data(), inside.size());
  std::memcpy(&f[sector(4)], large.data(), large.size());
  // Directory
  for (size_t i = 0; i < ss / 128; ++i) {
    // All 32 slots get empty links, including unused ones, because a link of 0 would name the root
    // entry.
    Put32(f, sector(1) + 128 * i + 68, kNone);
    Put32(f, sector(1) + 128 * i + 72, kNone);
    Put32(f, sector(1) + 128 * i + 76, kNone);
  }
  auto entry = [&](uint32_t id, const std::u16string& name, uint8_t type, uint32_t left, uint32_t right,
                   uint32_t child, uint32_t start, uint64_t size) {
    const size_t p = sector(1) + 128 * id;
    for (size_t i = 0; i < name.size(); ++i) Put16(f, p + 2 * i, name[i]);
    // The length is in bytes and counts the terminator, which the zero-filled buffer supplies:
    // "Small" gives (5 + 1) * 2 = 12.
    Put16(f, p + 64, static_cast<uint16_t>((name.size() + 1) * 2));
    f[p + 66] = type;
    f[p + 67] = 1;
    Put32(f, p + 68, left);
    Put32(f, p + 72, right);
    Put32(f, p + 76, child);
    Put32(f, p + 116, start);
    Put64(f, p + 120, size);
  };
  // The root's start and size describe the mini stream: sector 3, seven mini sectors.
  entry(0, u"Root Entry", 5, kNone, kNone, 1, 3, 7 * 64);
  // Siblings compare by name length first, then by upper-cased text, so "Folder" sorts after both
  // five-letter names. Start 0 is a mini sector because 100 < 4096; "Large" starts at a regular
  // sector.
  entry(1, u"Small", 2, 2, 3, kNone, 0, small.size());  // LARGE < SMALL < FOLDER
  entry(2, u"Large", 2, kNone, kNone, kNone, 4, large.size());
  entry(3, u"Folder", 1, kNone, kNone, 4, 0, 0);
  entry(4, u"Inside", 2, kNone, kNone, kNone, 2, inside.size());
  return f;
}

TEST(StorageInterop, ReadsVersion4Files) {
  ScratchFolder folder;
  const fs::path file = folder / "v4.cfb";
  const Bytes small = Pattern(100, 1), large = Pattern(10000, 2), inside = Pattern(300, 3);
  WriteFile(file, MakeVersion4File(small, large, inside));
  Tree tree;
  tree.storages["/"] = CLSID_NULL;
  tree.storages["Folder"] = CLSID_NULL;
  tree.streams["Small"] = small;
  tree.streams["Large"] = large;
  tree.streams["Folder/Inside"] = inside;
  ASSERT_EQ(OlefileManifest(file, false), tree.Manifest()) << "the fixture itself";
  IStorage* root = nullptr;
  ASSERT_EQ(StgOpenStorage(U16(file.string()).c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, &root),
            S_OK);
  EXPECT_EQ(OwnManifest(root), tree.Manifest());
  root->Release();
}

}  // namespace
}  // namespace storage_test
