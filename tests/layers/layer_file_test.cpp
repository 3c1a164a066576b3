// The working-folder switch and the layer file writer.
#include <algorithm>

#include "LayersTestSupport.h"
#include "layers/LYRDocument.h"
#include "layers/SwitchDir.h"
#include "platform/com/Storage.h"
#include "platform/iconara/Iconara.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/windows/Files.h"

using namespace layers_test;

namespace {

std::string Cwd() { return std::filesystem::current_path().string(); }

// The working folder belongs to the whole process. TearDown puts it back even after a failed
// assertion, and does so before the scratch folder member is destroyed.
class SwitchDirTest : public ::testing::Test {
 protected:
  void SetUp() override { m_start = Cwd(); }
  void TearDown() override { std::filesystem::current_path(m_start); }
  ScratchFolder m_dir;
  std::string m_start;
};

// Both switches run on one object. The start folder is saved by the first and must survive the
// second, otherwise the destructor would go back to "a" and not to where the test began.
TEST_F(SwitchDirTest, SecondSwitchStartsFromTheFolderBeforeTheFirst) {
  std::filesystem::create_directories(m_dir / "a");
  std::filesystem::create_directories(m_dir / "b");
  {
    CSwitchDir dir;
    EXPECT_EQ(dir.SavedFolder(), nullptr);
    // Switch takes the path of a document and moves to its folder part. The document itself is not
    // created here, so only the folder has to exist.
    EXPECT_NE(dir.Switch(U16(m_dir / "a/doc.3dd").c_str()), 0);
    EXPECT_EQ(Cwd(), m_dir / "a");
    // Backslashes separate folders too.
    EXPECT_NE(dir.Switch(U16(m_dir.path + "\\b\\doc.3dd").c_str()), 0);
    EXPECT_EQ(Cwd(), m_dir / "b");
    EXPECT_EQ(std::u16string(dir.SavedFolder()), U16(m_start));
  }
  EXPECT_EQ(Cwd(), m_start);
}

// A refusal has three signs, checked together: result 0, no saved folder, and an unchanged working
// folder. Folder part, name and extension each get a row of their own because each can be too long
// while the others are short.
TEST_F(SwitchDirTest, RefusedPathsLeaveTheFolderAndSaveNothing) {
  const std::string longFolder = std::string(300, 'f');
  const std::string longName = std::string(300, 'n') + ".lyr";
  const std::string longExt = "name." + std::string(300, 'e');
  struct Case {
    const char* what;
    std::u16string path;
  } cases[] = {
      {"no folder part", u"cache.lyr"},
      {"folder part of 300 units", U16("/" + longFolder + "/cache.lyr")},
      {"name of 300 units", U16(m_dir.path + "/" + longName)},
      {"extension of 300 units", U16(m_dir.path + "/" + longExt)},
      {"folder that does not exist", U16(m_dir / "missing/cache.lyr")},
  };
  for (const auto& c : cases) {
    // A new object for each row, so that a null SavedFolder cannot be left over from the row
    // before.
    CSwitchDir dir;
    EXPECT_EQ(dir.Switch(c.path.c_str()), 0) << c.what;
    EXPECT_EQ(dir.SavedFolder(), nullptr) << c.what;
    EXPECT_EQ(Cwd(), m_start) << c.what;
  }
  CSwitchDir dir;
  // The null path needs a successful switch first. It also returns 0, like a refusal, but it does
  // change the folder: it goes back to the start and drops the saved text.
  EXPECT_NE(dir.Switch(U16(m_dir / "x.lyr").c_str()), 0);
  EXPECT_EQ(dir.Switch(nullptr), 0);  // a null path gives back what was saved
  EXPECT_EQ(Cwd(), m_start);
  EXPECT_EQ(dir.SavedFolder(), nullptr);
}

// The original lives on the heap so that it can be destroyed while its copies are still in use.
// Both copy construction and assignment must duplicate the saved text, or the reads after the
// delete would touch freed memory.
TEST_F(SwitchDirTest, CopiesGiveBackTheirOwnCopy) {
  auto* first = new CSwitchDir;
  ASSERT_NE(first->Switch(U16(m_dir / "x.lyr").c_str()), 0);
  CSwitchDir copy(*first);
  CSwitchDir assigned;
  assigned = *first;
  delete first;  // gives back, frees its own text
  EXPECT_EQ(Cwd(), m_start);
  ASSERT_NE(copy.SavedFolder(), nullptr);
  EXPECT_EQ(std::u16string(copy.SavedFolder()), U16(m_start));
  EXPECT_EQ(std::u16string(assigned.SavedFolder()), U16(m_start));
}

// A 4 x 3 picture of one colour (B, G, R, A).
std::vector<uint8_t> Solid(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  // All pixels are equal, so the tests can check the first stored pixel without caring which row a
  // bitmap starts with.
  std::vector<uint8_t> px;
  for (int i = 0; i < w * h; ++i) px.insert(px.end(), {b, g, r, 255});
  return px;
}

// Installed images stay in a table shared by the process, so TearDown removes both ids; a leftover
// image would change how many streams the next test finds.
class LayerFileTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterClasses(); }
  void TearDown() override {
    nimbrel::iconara::RemoveImageResource(CLYRDocument::kSmallImageId);
    nimbrel::iconara::RemoveImageResource(CLYRDocument::kLargeImageId);
  }
  // The document is local, so it is destroyed on return and before a test opens the written file.
  HRESULT Write(const std::string& path, IUnknown* layer) {
    CLYRDocument doc;
    return doc.WriteLayerFile(U16(path).c_str(), layer);
  }
  ScratchFolder m_dir;
};

// Thumbnail streams need the layer's thumbnail interface and both images. Each row lacks at least
// one of these, and the outcome is still S_OK with the layer stream alone, not an error or a
// single thumbnail.
TEST_F(LayerFileTest, LayerStreamOnlyWithoutThumbnails) {
  struct Case {
    const char* what;
    bool thumbnails;
    bool installSmall, installLarge;
  } cases[] = {
      {"layer without the thumbnail interface, images installed", false, true, true},
      {"thumbnails asked, no images (this library's own table)", true, false, false},
      {"thumbnails asked, only the small image", true, true, false},
  };
  for (const auto& c : cases) {
    if (c.installSmall) nimbrel::iconara::InstallImageResource(101, 4, 3, Solid(4, 3, 1, 2, 3));
    if (c.installLarge) nimbrel::iconara::InstallImageResource(102, 8, 6, Solid(8, 6, 4, 5, 6));
    Ref<TestLayer> layer(NewTestLayer(u"roads"), false);
    layer->state->thumbnails = c.thumbnails;
    // The path is the same in each round, so from the second round on the write replaces an
    // existing file.
    const std::string path = m_dir / "cache.lyr";
    EXPECT_EQ(Write(path, static_cast<ILayer*>(layer.get())), S_OK) << c.what;
    EXPECT_EQ(OleStreamNames(path), std::vector<std::string>{"Layer"}) << c.what;
    // Called by hand because the fixture runs it only once per test. Without it the images of the
    // first row would still be installed in the later ones.
    TearDown();
  }
}

TEST_F(LayerFileTest, ThreeCommittedStreamsWithBitmapThumbnails) {
  ASSERT_TRUE(nimbrel::iconara::InstallImageResource(101, 4, 3, Solid(4, 3, 10, 20, 30)));
  ASSERT_TRUE(nimbrel::iconara::InstallImageResource(102, 8, 6, Solid(8, 6, 40, 50, 60)));
  Ref<TestLayer> layer(NewTestLayer(u"roads"), false);
  layer->state->thumbnails = true;
  layer->state->hasFlag = true;
  const std::string path = m_dir / "cache.lyr";
  ASSERT_EQ(Write(path, static_cast<ILayer*>(layer.get())), S_OK);
  // The names are sorted so that the comparison does not depend on the order in which the storage
  // lists its streams.
  auto names = OleStreamNames(path);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Layer", "LayerLargeImage", "LayerSmallImage"}));
  // The flag is cleared before the write and not set back.
  EXPECT_EQ(layer->state->flag, VARIANT_FALSE);

  struct Image {
    const char* stream;
    int w, h;
    uint8_t b, g, r;
  } images[] = {{"LayerSmallImage", 4, 3, 10, 20, 30}, {"LayerLargeImage", 8, 6, 40, 50, 60}};
  for (const auto& image : images) {
    const auto bytes = OleStreamBytes(path, image.stream);
    // A 14-byte file header, a 40-byte info header and 4 bytes per pixel; rows of 32-bit pixels
    // need no padding. The small image gives 54 + 4 * 3 * 4 = 102 bytes, the large one 54 + 8 * 6
    // * 4 = 246.
    ASSERT_EQ(bytes.size(), 14u + 40u + size_t(image.w) * image.h * 4) << image.stream;
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[1], 'M');
    int32_t w, h;
    uint16_t bits;
    // Width, height and bit count sit at offsets 18, 22 and 28 of a bitmap file. They are copied
    // out because the buffer gives no alignment for wider reads.
    std::memcpy(&w, &bytes[18], 4), std::memcpy(&h, &bytes[22], 4), std::memcpy(&bits, &bytes[28], 2);
    EXPECT_EQ(w, image.w);
    EXPECT_EQ(h, image.h);  // bottom-up rows
    EXPECT_EQ(bits, 32);
    // Pixel data starts right after the two headers, at 14 + 40 = 54, in the order blue, green,
    // red.
    EXPECT_EQ(bytes[54], image.b);
    EXPECT_EQ(bytes[55], image.g);
    EXPECT_EQ(bytes[56], image.r);
  }

  // The layer reads back through an object stream of document version 370.
  Ref<IStorage> storage;
  ASSERT_EQ(StgOpenStorage(U16(path).c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, storage.put()),
            S_OK);
  Ref<IStream> stream;
  ASSERT_EQ(storage->OpenStream(u"Layer", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.put()), S_OK);
  Ref<IObjectStream> objects;
  ASSERT_EQ(PlinCreateInstance(CLSID_ObjectStream, nullptr, CLSCTX_INPROC_SERVER, IObjectStream::kIID,
                               objects.put_void()),
            S_OK);
  objects->putref_Stream(stream.get());
  Ref<ILayer> back;
  ASSERT_EQ(objects->LoadObject(ILayer::kIID, nullptr, back.put_void()), S_OK);
  BSTR name = nullptr;
  back->get_Name(&name);
  EXPECT_EQ(std::u16string(name), u"roads");
  SysFreeString(name);
}

TEST_F(LayerFileTest, VersionOfTheObjectStreamIs370) {
  // A layer that records the release it is written for.
  Ref<TestLayer> layer(NewTestLayer(u"a"), false);
  // Stands in for a layer and stores nothing. During Save it asks the stream it is given for the
  // document version, which is the only way to see the version the writer has set.
  struct Probe final : IPersistStream {
    NIMBREL_OM_UNKNOWN
    void* Find(REFIID riid) {
      // Only these two ids are answered, so the probe is not an ILayer. The S_OK below therefore
      // also shows that the writer needs no more than IPersistStream.
      return riid == IID_IUnknown || riid == IPersistStream::kIID ? static_cast<IPersistStream*>(this) : nullptr;
    }
    LONG* seen = nullptr;
    HRESULT GetClassID(CLSID* id) override { return *id = CLSID_TestLayer, S_OK; }
    HRESULT IsDirty() override { return S_OK; }
    HRESULT Load(IStream*) override { return E_NOTIMPL; }
    HRESULT Save(IStream* s, BOOL) override {
      auto v = nimbrel::om::QueryAs<IDocumentVersion>(s);
      if (v) v->get_DocumentVersion(seen);
      return S_OK;
    }
    HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
  };
  auto* probe = new Probe;
  // Starts at 0, so a stream without IDocumentVersion, or a Save that is not called, fails the
  // final comparison. It is a local that the probe points to and must outlive it.
  LONG seen = 0;
  probe->seen = &seen;
  EXPECT_EQ(Write(m_dir / "v.lyr", probe), S_OK);
  probe->Release();
  EXPECT_EQ(seen, 370);
}

TEST_F(LayerFileTest, FailuresAnswerTheirCodeAndKeepNoLayerlessFile) {
  // A folder that does not exist: the creation's error.
  Ref<TestLayer> layer(NewTestLayer(u"a"), false);
  Ref<IStorage> none;
  // The expected code is taken from the storage call itself on the same missing folder, so the
  // test does not fix a particular error value.
  const HRESULT createError = StgCreateDocfile(U16(m_dir / "missing/x").c_str(), 0x11012, 0, none.put());
  ASSERT_TRUE(FAILED(createError));
  EXPECT_EQ(Write(m_dir / "missing/cache.lyr", static_cast<ILayer*>(layer.get())), createError);

  // A layer that cannot be written: E_FAIL, and the file has no "Layer".
  layer->state->failSave = true;
  const std::string path = m_dir / "failed.lyr";
  EXPECT_EQ(Write(path, static_cast<ILayer*>(layer.get())), E_FAIL);
  EXPECT_TRUE(OleStreamNames(path).empty());

  // A layer written over a good file that fails keeps the good file.
  layer->state->failSave = false;
  // The good file holds "Layer" from the first write. After the failed second write its stream
  // list must be the same; the names are compared, not the layer's bytes.
  const std::string good = m_dir / "good.lyr";
  ASSERT_EQ(Write(good, static_cast<ILayer*>(layer.get())), S_OK);
  layer->state->failSave = true;
  EXPECT_EQ(Write(good, static_cast<ILayer*>(layer.get())), E_FAIL);
  EXPECT_EQ(OleStreamNames(good), std::vector<std::string>{"Layer"});
}

}  // namespace
