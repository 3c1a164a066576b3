// Entry names, texture names, text mode and the work folder of the package writer.
#include <cstring>
#include <fstream>

#include "FakeTable.h"
#include "SceneLayerCook.h"
#include "WriterTestSupport.h"
#include "platform/objectmodel/Json.h"

namespace writertest {
namespace {

using nimbrel::om::Ref;

// The main texture cases send these three payloads under the same flags and expect .png, .jpg or
// .ktx2, so the leading bytes decide the extension. None of them ends in zero, which keeps the
// terminator handling in the entry test from shortening them.
const std::vector<uint8_t> kPng = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 1, 2, 3};
const std::vector<uint8_t> kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4};
const std::vector<uint8_t> kKtx2 = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x32, 0x30, 0xBB, 1, 2};
const std::string kDoc = "{\"id\":\"4\"}";

// The writer keeps the address of params and both sides use it: tests steer a call through its
// flags, and the writer may change them, as ResetStagingBuffer does. So params has to stay at one
// address while the writer is in use.
struct Fixture {
  std::filesystem::path folder;
  std::shared_ptr<RecordingPackage> package = std::make_shared<RecordingPackage>();
  i3s::i3s2Spk writer;
  MLT::MLT_DataReadWriterParams params;
  explicit Fixture(const std::string& name, bool withPackage = true, bool skipScratch = false) {
    folder = ScratchFolder(name);
    // Must be set before Init, which chooses and creates the work folder: the output folder itself
    // when this is 1, spkScratch below it when it is 0.
    writer.skipScratchFolder = skipScratch ? 1 : 0;
    writer.Init(W(folder / "layer.slpk").c_str(), withPackage ? package : nullptr, false);
    writer.SetParams(&params);
  }
  HRESULT Write(uint16_t flags, const char16_t* node, const std::vector<uint8_t>& data, int* kind = nullptr,
                uint8_t nodePath = 0, uint8_t rawPath = 0) {
    // All three fields are set on each call, so a path flag from one write cannot leak into the
    // next.
    params.resourceFlags = flags;
    params.nodePathFlag = nodePath;
    params.rawPathFlag = rawPath;
    uint64_t written = 0;
    return writer.WriteNodeResource(node, data.data(), data.size(), kind, &written, false);
  }
};

// With zero left true the payload carries a terminator: kDoc has 10 characters, so Bytes(kDoc) is
// 11 bytes long. Pass false for the form the stored entry should have.
std::vector<uint8_t> Bytes(const std::string& s, bool zero = true) {
  std::vector<uint8_t> b(s.begin(), s.end());
  if (zero) b.push_back(0);
  return b;
}

// The gzipped member says how the stored bytes are compared, not how the name ends: the case with
// the DDS bit on a texture has a .dds.gz entry whose content is kept exactly as passed in.
struct EntryCase {
  const char* what;
  uint16_t flags;
  const char16_t* node;
  std::vector<uint8_t> data;
  int kind;  // -2: no geometry kind pointer
  uint8_t nodePath, rawPath;
  const char* entry;  // "" when nothing is appended
  bool gzipped;
  HRESULT result;
};

TEST(SpkEntries, EveryResourceKindHasItsEntryName) {
  // Texture flags combine: 0x0802 is 0x0800 together with the texture flag 0x0002, and names slot
  // 2. KTX2 data goes to a slot of its own (0 becomes 1, 2 becomes 5, 3 becomes 6, 4 becomes 7),
  // so both formats of a texture can sit in one node. A null kind and kind -1 both give geometry
  // 0. Two cases append nothing, one with S_OK and one with S_FALSE.
  const std::vector<EntryCase> cases = {
      {"node index document", 0x000C, u"4", Bytes(kDoc), -2, 0, 0, "\\nodes\\4\\3dNodeIndexDocument.json.gz", true, S_OK},
      {"geometry, kind -1", 0x0001, u"12", kJpeg, -1, 0, 0, "\\nodes\\12\\geometries\\0.bin.gz", true, S_OK},
      {"geometry, kind 1", 0x0001, u"12", kJpeg, 1, 0, 0, "\\nodes\\12\\geometries\\1.bin.gz", true, S_OK},
      {"geometry, no kind", 0x0001, u"12", kJpeg, -2, 0, 0, "\\nodes\\12\\geometries\\0.bin.gz", true, S_OK},
      {"scene layer document", 0x0015, u"", Bytes(kDoc, false), -2, 0, 0, "\\3dSceneLayer.json.gz", true, S_OK},
      {"main texture, PNG", 0x0002, u"12", kPng, -2, 0, 0, "\\nodes\\12\\textures\\0.png", false, S_OK},
      {"main texture, JPEG", 0x0002, u"12", kJpeg, -2, 0, 0, "\\nodes\\12\\textures\\0.jpg", false, S_OK},
      {"main texture, KTX2", 0x0002, u"12", kKtx2, -2, 0, 0, "\\nodes\\12\\textures\\1.ktx2", false, S_OK},
      {"DDS bit on a texture", 0x0022, u"12", kJpeg, -2, 0, 0, "\\nodes\\12\\textures\\0_0_1.dds.gz", false, S_OK},
      {"DDS bit, KTX2 data", 0x0022, u"12", kKtx2, -2, 0, 0, "\\nodes\\12\\textures\\1.ktx2", false, S_OK},
      {"PBR 1, PNG", 0x0802, u"12", kPng, -2, 0, 0, "\\nodes\\12\\textures\\2.png", false, S_OK},
      {"PBR 1, KTX2", 0x0802, u"12", kKtx2, -2, 0, 0, "\\nodes\\12\\textures\\5.ktx2", false, S_OK},
      {"PBR 1, JPEG", 0x0802, u"12", kJpeg, -2, 0, 0, "\\nodes\\12\\textures\\2.jpg", false, S_OK},
      {"PBR 2", 0x1002, u"12", kJpeg, -2, 0, 0, "\\nodes\\12\\textures\\3.jpg", false, S_OK},
      {"PBR 2, KTX2", 0x1002, u"12", kKtx2, -2, 0, 0, "\\nodes\\12\\textures\\6.ktx2", false, S_OK},
      {"PBR 3", 0x2002, u"12", kJpeg, -2, 0, 0, "\\nodes\\12\\textures\\4.jpg", false, S_OK},
      {"PBR 3, KTX2", 0x2002, u"12", kKtx2, -2, 0, 0, "\\nodes\\12\\textures\\7.ktx2", false, S_OK},
      {"texture bit naming nothing", 0x4000, u"12", kJpeg, -2, 0, 0, "", false, S_OK},
      {"DDS variant", 0x0020, u"12", kJpeg, -2, 0, 0, "\\nodes\\12\\textures\\0_0_1.bin.dds.gz", true, S_OK},
      {"KTX variant", 0x0100, u"12", kJpeg, -2, 0, 0, "\\nodes\\12\\textures\\0_0_2.bin.ktx.gz", true, S_OK},
      {"shared resource", 0x000A, u"12", Bytes(kDoc), -2, 0, 0, "\\nodes\\12\\shared\\sharedResource.json.gz", true, S_OK},
      {"features", 0x0009, u"7", Bytes(kDoc), -2, 0, 0, "\\nodes\\7\\features\\0.json.gz", true, S_OK},
      {"attributes", 0x0019, u"7\\attributes\\f_2", kJpeg, -2, 1, 0, "\\nodes\\7\\attributes\\f_2\\0.bin.gz", true, S_OK},
      {"layer information", 0x0018, u"7", Bytes(kDoc), -2, 0, 0, "", false, S_FALSE},
      {"raw path", 0x0000, u"statistics\\f_3", Bytes(kDoc), -2, 0, 1, "\\statistics\\f_3\\0.json.gz", true, S_OK},
  };
  // Building layers work in the output folder itself: their entries are
  // named the same way and none is lost.
  for (bool building : {false, true})
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(building ? "building layer" : "scratch folder");
    // A new fixture per case means the single entry found below, and begin(), can only come from
    // this write.
    Fixture fx("entries", true, building);
    int kind = c.kind;
    EXPECT_EQ(fx.Write(c.flags, c.node, c.data, c.kind == -2 ? nullptr : &kind, c.nodePath, c.rawPath), c.result);
    if (!*c.entry) {
      EXPECT_TRUE(fx.package->entries.empty());
      continue;
    }
    ASSERT_EQ(fx.package->entries.size(), 1u);
    EXPECT_EQ(fx.package->entries.begin()->first, c.entry);
    const std::vector<uint8_t>& stored = fx.package->entries.begin()->second;
    std::vector<uint8_t> expected = c.data;
    // Bytes(kDoc) goes in as 11 bytes and is expected back as 10, while the scene layer document,
    // passed without a zero, is expected unchanged. A new gzipped binary case should not end in
    // zero, or its expectation would be shortened here too.
    if (!expected.empty() && expected.back() == 0 && c.gzipped) expected.pop_back();  // documents end at their zero
    EXPECT_EQ(c.gzipped ? Gunzip(stored) : stored, expected);
  }
}

// The main texture that is textures\0.png in a package becomes textures/0_0.png on disk, while the
// document keeps its name.
TEST(SpkEntries, TexturesWithoutAPackageAreFilesOfTheOlderNames) {
  Fixture fx("files", false);
  EXPECT_EQ(fx.Write(0x0002, u"12", kPng), S_OK);
  EXPECT_EQ(fx.Write(0x0002, u"13", kJpeg), S_OK);
  EXPECT_EQ(fx.Write(0x000C, u"12", Bytes(kDoc)), S_OK);
  EXPECT_EQ(FilesBelow(fx.folder / "spkScratch"),
            (std::vector<std::string>{"nodes/12/3dNodeIndexDocument.json.gz", "nodes/12/textures/0_0.png",
                                      "nodes/13/textures/0_0.jpg"}));
}

TEST(SpkEntries, ADocumentWithoutTerminatorStopsAtItsSize) {
  Fixture fx("unterminated");
  // Exactly the bytes of the text, no zero after them (ASan sees any over-read).
  auto* exact = static_cast<uint8_t*>(std::malloc(kDoc.size()));
  // A std::string has a zero after its text, so passing kDoc.data() directly would hide a read
  // past the size. This heap block holds just the 10 characters.
  std::memcpy(exact, kDoc.data(), kDoc.size());
  fx.params.resourceFlags = 0x000C;
  uint64_t written = 0;
  EXPECT_EQ(fx.writer.WriteNodeResource(u"4", exact, kDoc.size(), nullptr, &written, false), S_OK);
  // Freed before the entry is read back, so the comparison rests on what the package stored and
  // not on the input.
  std::free(exact);
  EXPECT_GT(written, 0u);
  EXPECT_EQ(Gunzip(fx.package->entries.at("\\nodes\\4\\3dNodeIndexDocument.json.gz")), Bytes(kDoc, false));
}

TEST(SpkEntries, BadArgumentsAndFailedAppends) {
  Fixture fx("bad");
  fx.params.resourceFlags = 0x000C;
  // The 7 is a marker: the rejected call must set written to 0, not leave it alone.
  uint64_t written = 7;
  EXPECT_EQ(fx.writer.WriteNodeResource(u"4", nullptr, 5, nullptr, &written, false), E_INVALIDARG);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(fx.writer.WriteNodeResource(u"4", kJpeg.data(), 0, nullptr, &written, false), E_INVALIDARG);
  // From here on appends fail, and the same error code must reach the caller for a gzipped
  // document and for a texture stored as it is.
  fx.package->fail = true;
  EXPECT_EQ(fx.Write(0x000C, u"4", Bytes(kDoc)), static_cast<HRESULT>(0x8007001D));
  EXPECT_EQ(fx.Write(0x0002, u"4", kJpeg), static_cast<HRESULT>(0x8007001D));
  // A path outside the work folder goes nowhere, successfully.
  fx.package->fail = false;
  EXPECT_EQ(fx.writer.WriteEntry(String(W(fx.folder.parent_path() / "elsewhere.bin").c_str()), kJpeg.data(),
                                 static_cast<uint32_t>(kJpeg.size()), false),
            S_OK);
  // This also covers the two failed writes above: they left no entry behind either.
  EXPECT_TRUE(fx.package->entries.empty());
  EXPECT_EQ(fx.writer.ResetStagingBuffer(u"", 0, 10), E_INVALIDARG);
  EXPECT_EQ(fx.writer.ResetStagingBuffer(u"4", 0, 10), S_OK);
  EXPECT_EQ(fx.params.resourceFlags, 0x000A);
  // The variants leave the kind bits at the shared resource.
  EXPECT_EQ(fx.Write(0x0020, u"4", kJpeg), S_OK);
  // Write put 0x0020 there just before, so 0x000A can only come from the writer. Code that calls
  // the writer directly has to set the flags again before the next resource.
  EXPECT_EQ(fx.params.resourceFlags, 0x000A);
}

TEST(SpkEntries, InitFindsTheSublayerPrefixAndTheWorkFolder) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    auto root = ScratchFolder("init");
    auto out = root / "out" / "sublayers" / "2";
    i3s::i3s2Spk writer;
    writer.skipScratchFolder = skip;
    auto package = std::make_shared<RecordingPackage>();
    EXPECT_EQ(writer.Init(W(out / "layer.slpk").c_str(), package, false), 0);
    // The prefix starts at the sublayers part of the output path, so "out" is not in it. Going
    // through map_name keeps the check independent of which separator archivePrefix uses.
    EXPECT_EQ(i3slib::utl::Slpk_writer::map_name(writer.archivePrefix + "x"), "sublayers/2/x");
    const std::filesystem::path work(nimbrel::win::Utf16ToUtf8(writer.workFolder.Text().View()));
    EXPECT_EQ(work, skip ? out : out / "spkScratch");
    EXPECT_TRUE(std::filesystem::is_directory(work));
    MLT::MLT_DataReadWriterParams params;
    writer.SetParams(&params);
    BString page(u"{\"nodes\":[]}");
    EXPECT_TRUE(writer.WriteNodePage("nodepages\\0.json.gz", page));
    ASSERT_EQ(package->entries.size(), 1u);
    EXPECT_EQ(i3slib::utl::Slpk_writer::map_name(package->entries.begin()->first), "sublayers/2/nodepages/0.json.gz");
    // A clone keeps the prefix, so its pages do not land at the package root.
    MLT::MLT_DataReadWriter* clone = nullptr;
    // The caller owns the clone and deletes it. It is given its params by a SetParams call of its
    // own, as the writer was.
    ASSERT_EQ(writer.Clone(&clone), S_OK);
    clone->SetParams(&params);
    EXPECT_TRUE(clone->WriteNodePage("nodepages\\1.json.gz", page));
    delete clone;
    // Looked up after the clone is gone: the entry lives in the package that writer and clone
    // share.
    EXPECT_EQ(package->entries.count(writer.archivePrefix + "nodepages\\1.json.gz"), 1u);
  }
  // Direct with a package: no folders are made.
  auto root = ScratchFolder("init_direct");
  i3s::i3s2Spk writer;
  writer.Init(W(root / "a" / "layer.slpk").c_str(), std::make_shared<RecordingPackage>(), true);
  EXPECT_FALSE(std::filesystem::exists(root / "a"));
}

TEST(SpkEntries, NonAsciiNamesAreUtf8) {
  Fixture fx("utf8");
  EXPECT_EQ(fx.Write(0x000C, u"\u00e9\u4e2d", Bytes(kDoc)), S_OK);
  // U+00E9 becomes the two bytes C3 A9 and U+4E2D the three bytes E4 B8 AD. A conversion through a
  // local code page would give another key, and the count would be 0.
  EXPECT_EQ(fx.package->entries.count("\\nodes\\\xc3\xa9\xe4\xb8\xad\\3dNodeIndexDocument.json.gz"), 1u);
}

TEST(SpkEntries, NodePagesWithoutAPackageAreFilesOfTheTree) {
  Fixture fx("pages_files", false);
  BString page(u"{\"nodes\":[{\"index\":0}]}");
  EXPECT_TRUE(fx.writer.WriteNodePage("nodepages\\0.json.gz", page));
  EXPECT_EQ(FilesBelow(fx.folder / "spkScratch"), std::vector<std::string>{"nodepages/0.json.gz"});
  EXPECT_EQ(Gunzip(ReadFileBytes((fx.folder / "spkScratch" / "nodepages" / "0.json.gz").string())),
            Bytes("{\"nodes\":[{\"index\":0}]}", false));
}

TEST(SpkEntries, ReadBackFromTheWorkFolder) {
  Fixture fx("readback", false);
  EXPECT_EQ(fx.Write(0x000C, u"root", Bytes("{\"id\":\"root\",\"children\":[{\"id\":\"1\"},{\"id\":\"2\"}]}")), S_OK);
  EXPECT_EQ(fx.Write(0x0001, u"root", kJpeg), S_OK);
  // Content handed back when it fits, the size either way.
  fx.params.resourceFlags = 0x0001;
  std::vector<uint8_t> buffer(64, 0);
  // The size goes in as the capacity of the buffer and comes out as the unpacked size of the
  // resource, 8 for kJpeg, so it has to be set again before the next read.
  uint64_t size = buffer.size();
  EXPECT_TRUE(fx.writer.ReadNodeResource(u"root", buffer.data(), &size));
  EXPECT_EQ(size, kJpeg.size());
  EXPECT_TRUE(std::equal(kJpeg.begin(), kJpeg.end(), buffer.begin()));
  // A capacity of 2 is below the 8 bytes needed, yet the call returns true. A caller must compare
  // the returned size with its capacity before using the buffer; the 0xEE bytes show that nothing
  // was copied.
  size = 2;
  std::vector<uint8_t> small(2, 0xEE);
  EXPECT_TRUE(fx.writer.ReadNodeResource(u"root", small.data(), &size));
  EXPECT_EQ(size, kJpeg.size());
  EXPECT_EQ(small, (std::vector<uint8_t>{0xEE, 0xEE}));
  fx.params.resourceFlags = 0x0001;
  EXPECT_FALSE(fx.writer.ReadNodeResource(u"missing", buffer.data(), &size));
  // With no resource flag and no raw path flag there is no file to look for, so the read fails
  // although the node exists.
  fx.params.resourceFlags = 0x0000;
  EXPECT_FALSE(fx.writer.ReadNodeResource(u"root", buffer.data(), &size));

  // Starts at -1 so that the 2 must come from the call, which counts the two children in the root
  // document written above.
  LONG children = -1;
  EXPECT_EQ(fx.writer.GetRootChildCount(&children), S_OK);
  EXPECT_EQ(children, 2);

  // A truncated or corrupt .gz file and a missing file: failure.
  const auto doc = fx.folder / "spkScratch" / "nodes" / "root" / "3dNodeIndexDocument.json.gz";
  auto whole = ReadFileBytes(doc.string());
  // Both lengths are cut from the copy in memory, so the second round does not depend on the
  // first. Half the file starts properly and then breaks off; 3 bytes are fewer than the 10 of a
  // gzip header.
  for (size_t keep : {whole.size() / 2, size_t{3}}) {
    // The stream is a temporary, so the shortened file is flushed and closed at the end of this
    // statement, before the reads below open it.
    std::ofstream(doc, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()), static_cast<long>(keep));
    Ref<IJSONObject> json;
    PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID, json.put_void());
    EXPECT_LT(fx.writer.GetJSONFromFile(String(u"nodes\\root\\3dNodeIndexDocument.json.gz"), json.get()), 0);
    EXPECT_LT(fx.writer.GetRootChildCount(&children), 0);
  }
  std::filesystem::remove(doc);
  EXPECT_LT(fx.writer.GetRootChildCount(&children), 0);
}

}  // namespace
}  // namespace writertest
