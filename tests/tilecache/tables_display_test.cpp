// The display's symbol table, its recording and the data set tables it
// saves and loads: files in a scratch cache folder, read back as the engine
// and other processes read them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "display/SimpleSkyvane.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Storage.h"
#include "platform/objectmodel/ByteCompressor.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/SymbolKinds.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "render/cachetree/GCacheTree.h"
#include "tests/display/DisplayTestSupport.h"
#include "tests/tilecache/RecordingTestSupport.h"
#include "tests/tilecache/TempFolder.h"
#include "textures/GCTexture.h"
#include "tilecache/DataSetTables.h"

using nimbrel::om::Ref;
using recording_test::Color;
using recording_test::NodesOf;

namespace {

// Returns the object's IUnknown, which COM keeps the same for one object, so tests can compare
// table entries with it by pointer. The low byte of rgb is red: 0x0000FF is a red marker.
Ref<IUnknown> Marker(double size, LONG rgb) {
  Ref<IMarkerSymbol> m;
  PlinCreateInstance(CLSID_SimpleMarkerSymbol, nullptr, 0x17, IMarkerSymbol::kIID, m.put_void());
  m->put_Size(size);
  m->put_Color(Color(rgb).get());
  return nimbrel::om::QueryAs<IUnknown>(m.get());
}

// Two calls with the same width and colour give two distinct objects with equal contents, which
// the equality lookups rely on.
Ref<IUnknown> Line(double width, LONG rgb) {
  Ref<ILineSymbol> l;
  PlinCreateInstance(CLSID_SimpleLineSymbol, nullptr, 0x17, ILineSymbol::kIID, l.put_void());
  l->put_Width(width);
  l->put_Color(Color(rgb).get());
  return nimbrel::om::QueryAs<IUnknown>(l.get());
}

struct Tables : ::testing::Test {
  void SetUp() override {
    // Classes must be registered before the helpers can create objects by CLSID. The registry
    // member is built before SetUp runs, so it is already in place here.
    nimbrel::om::RegisterObjectModelClasses();
    sky = new SimpleSkyvane();
    sky->globeRadius = 6371000.0;
    sky->texturesConvert = 0;  // no texture files without GL
    dataSet = new vozDataSet(&manager, U16(temp.path()).c_str());
  }
  void TearDown() override {
    // The data set was given a pointer to manager, so it is deleted here, while manager and the
    // scratch folder still exist; the fixture's members are destroyed only after TearDown.
    delete dataSet;
    sky->GetNonDelegatingUnknown()->Release();
  }
  std::filesystem::path TablesFolder() const { return temp / "Tables"; }
  // The saved tree of a symbol file, loaded.
  bool LoadTree(const std::string& name, GCacheTree* tree) {
    const std::string file = ReadBytes(TablesFolder() / name);
    Ref<IByteCompressor> c;
    PlinCreateInstance(CLSID_ByteCompressor, nullptr, 0x17, IByteCompressor::kIID, c.put_void());
    std::vector<uint8_t> raw;
    // The tree is not touched unless the header and body parse, so a false result covers both a
    // bad file and bytes the tree refuses.
    if (!tables::ParseSymbolFile(reinterpret_cast<const uint8_t*>(file.data()), file.size(), c.get(), &raw))
      return false;
    return tree->Load(raw.data(), int(raw.size()), false);
  }
  display_test::ScratchRegistry registry;
  TempFolder temp;
  vozManager manager;
  SimpleSkyvane* sky = nullptr;
  vozDataSet* dataSet = nullptr;
};

TEST_F(Tables, SetDrawColorRecordsOddChannels) {
  // 0x1E140A has red 10, green 20 and blue 30, recorded as 11, 21 and 31 with the transparency as
  // alpha. Black at 128 becomes 1, 1, 1, 128. Transparency 0 is a case of its own: all four
  // channels come out 255, whatever the colour's black says.
  struct Case {
    LONG rgb;
    BYTE transparency;
    uint8_t expected[4];
  } cases[] = {
      {0x000000, 0, {255, 255, 255, 255}},
      {0x1E140A, 255, {11, 21, 31, 255}},
      {0x000000, 128, {1, 1, 1, 128}},
  };
  for (const Case& c : cases) {
    sky->recordingTree = new GCacheTree();
    // The returned index is the node's place in the recording tree, so it can be handed straight
    // to Node.
    const int index = sky->SetDrawColor(Color(c.rgb, c.transparency).get(), true);
    auto* node = static_cast<GCacheColor*>(sky->recordingTree->Node(index));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(node->rgba, node->rgba + 4), std::vector<uint8_t>(c.expected, c.expected + 4));
    // A null colour yields -1, not a node index, even while a tree is set.
    EXPECT_EQ(sky->SetDrawColor(nullptr, false), -1);
    delete sky->recordingTree;
    // The test owns this tree, so the pointer is cleared after the delete; otherwise the display
    // would keep a dangling one into the next pass or TearDown.
    sky->recordingTree = nullptr;
  }
}

TEST_F(Tables, RecordingMarkersAndLines) {
  sky->recordingTree = new GCacheTree();
  // The option changes the size node, not the colour. A marker of size 8 records a point size with
  // option 0 but a line width with -1; a line records its width with 0 and no size node at all
  // with 1.
  struct Case {
    Ref<IUnknown> symbol;
    int16_t option;
    uint16_t kind;  // of the size node, 0 for none
    float value;
  } cases[] = {
      {Marker(8, 0x0000FF), 0, kGCachePointSize, 8.0f},
      {Marker(8, 0x0000FF), -1, kGCacheLineWidth, 8.0f},
      {Line(3, 0x00FF00), 0, kGCacheLineWidth, 3.0f},
      {Line(3, 0x00FF00), 1, 0, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(sky->RecordSymbol(c.symbol.get(), c.option), S_OK);
    // The display's tree is not renewed by this loop, yet one colour node is found after each
    // call, so RecordSymbol must not pile up nodes from earlier symbols.
    EXPECT_EQ(NodesOf(*sky->recordingTree, kGCacheColor).size(), 1u);
    const std::vector<GCacheNode*> points = NodesOf(*sky->recordingTree, kGCachePointSize);
    const std::vector<GCacheNode*> widths = NodesOf(*sky->recordingTree, kGCacheLineWidth);
    // Counting both kinds together also rules out a second size node of the wrong kind.
    EXPECT_EQ(points.size() + widths.size(), c.kind ? 1u : 0u);
    if (c.kind) {
      GCacheNode* n = c.kind == kGCachePointSize ? points.at(0) : widths.at(0);
      EXPECT_EQ(static_cast<GCacheFloat*>(n)->value, c.value);
    }
  }
  // A colour is a valid object but neither a marker nor a line, so recording it fails with an
  // error code.
  Ref<IColor> notASymbol = Color(0);
  EXPECT_EQ(sky->RecordSymbol(notASymbol.get(), 0), E_FAIL);
}

TEST_F(Tables, TransformZ) {
  // The result is (z + offset) * factor, so z = 1 gives (1 + 5) * 2 = 12.
  sky->zTransform.offset = 5, sky->zTransform.factor = 2;
  // NaN and values far below the float range count as height 0, and offset and factor still apply:
  // (0 + 5) * 2 = 10.
  EXPECT_EQ(sky->TransformZ(std::nan("")), 10.0);
  EXPECT_EQ(sky->TransformZ(-1e39), 10.0);
  EXPECT_EQ(sky->TransformZ(1.0), 12.0);
  // The constant replaces the input before offset and factor are applied: 100 is ignored and (3 +
  // 5) * 2 = 16.
  sky->zTransform.useConstant = true, sky->zTransform.constantZ = 3;
  EXPECT_EQ(sky->TransformZ(100.0), 16.0);
}

TEST_F(Tables, FindSymbolByEquality) {
  Ref<IUnknown> red = Marker(8, 0x0000FF);
  Ref<IUnknown> line = Line(2, 0);
  // Entries are numbered in the order they are set: red is 0, the line is 1.
  sky->SetSymbol(red.get());
  sky->SetSymbol(line.get());
  EXPECT_EQ(sky->FindSymbol(red.get()), 0);
  EXPECT_EQ(sky->FindSymbol(nullptr), -1);
  EXPECT_EQ(sky->FindSymbol(Marker(9, 0x0000FF).get()), -1);
  // An equal object replaces an entry still drawn as itself ...
  Ref<IUnknown> twin = Line(2, 0);
  // The lookup also writes: on a match it puts the twin into both lists, because the entry's
  // drawable was the given symbol itself. Callers can't treat FindSymbol as read-only.
  EXPECT_EQ(sky->FindSymbol(twin.get()), 1);
  EXPECT_EQ(sky->givenSymbols[1], twin.get());
  EXPECT_EQ(sky->drawableSymbols[1], twin.get());
  // ... but an entry with a rendered drawable keeps it.
  Ref<IUnknown> picture = Marker(1, 0);
  // The list holds raw pointers with one reference each, so the old drawable is released before it
  // is overwritten and the picture gets a reference of its own. Without the AddRef the list and
  // the local Ref would share one.
  sky->drawableSymbols[0]->Release();
  sky->drawableSymbols[0] = picture.get();
  picture.get()->AddRef();
  Ref<IUnknown> redTwin = Marker(8, 0x0000FF);
  EXPECT_EQ(sky->FindSymbol(redTwin.get()), 0);
  EXPECT_EQ(sky->givenSymbols[0], red.get());
  EXPECT_EQ(sky->drawableSymbols[0], picture.get());
}

TEST_F(Tables, SymbolTableSavedAndLoaded) {
  Ref<IUnknown> marker = Marker(8, 0x0000FF);
  Ref<IUnknown> line = Line(2, 0x00FF00);
  sky->SetSymbol(marker.get());
  sky->SetSymbol(line.get());
  ASSERT_TRUE(DataSetTables::SaveSymbolTable(sky, nullptr, dataSet, 0, 0, 2, true));
  EXPECT_EQ(dataSet->GetSymbolTableSize(), 2);
  // Saving records each symbol through the display, so it must afterwards leave the display out of
  // recording mode and without a tree.
  EXPECT_FALSE(sky->IsRecording());
  EXPECT_EQ(sky->recordingTree, nullptr);

  GCacheTree markerTree, lineTree;
  // File names carry the entry's index. The s files hold the recorded trees, the sc files the
  // symbol objects themselves.
  ASSERT_TRUE(LoadTree("s00000000.dat", &markerTree));
  ASSERT_TRUE(LoadTree("s00000001.dat", &lineTree));
  ASSERT_EQ(NodesOf(markerTree, kGCachePointSize).size(), 1u);
  EXPECT_EQ(static_cast<GCacheFloat*>(NodesOf(markerTree, kGCachePointSize)[0])->value, 8.0f);
  ASSERT_EQ(NodesOf(lineTree, kGCacheColor).size(), 1u);
  // Green is channel 1; 255 is already odd and stays as it is.
  EXPECT_EQ(static_cast<GCacheColor*>(NodesOf(lineTree, kGCacheColor)[0])->rgba[1], 255);
  // StgIsStorageFile answers S_FALSE, itself a success code, for a file that is not a compound
  // file, so the result is compared with S_OK.
  for (const char* name : {"sc00000000.dat", "sc00000001.dat"})
    EXPECT_EQ(StgIsStorageFile(U16(TablesFolder() / name).c_str()), S_OK) << name;

  // Another display reads the objects back in their places.
  SimpleSkyvane* other = new SimpleSkyvane();
  // This display was never given the symbols, so whatever it holds afterwards came from the data
  // set.
  DataSetTables::LoadSymbolTable(other, nullptr, dataSet);
  ASSERT_EQ(other->givenSymbols.size(), 2u);
  // The table holds the drawables: the marker as the picture marker it was
  // rasterised into, at its own size.
  auto picture = nimbrel::om::QueryAs<IPictureMarkerSymbol>(other->givenSymbols[0]);
  ASSERT_TRUE(picture);
  HBITMAP bitmap = nullptr;
  picture->get_Bitmap(&bitmap);
  EXPECT_NE(bitmap, nullptr);
  double size = 0;
  nimbrel::om::QueryAs<IMarkerSymbol>(other->givenSymbols[0])->get_Size(&size);
  EXPECT_EQ(size, 8.0);
  // The original line matches an object rebuilt from its file, so equality has to survive saving
  // and loading.
  EXPECT_EQ(other->FindSymbol(line.get()), 1);

  // A missing or damaged entry keeps the numbers of the others.
  std::filesystem::remove(TablesFolder() / "sc00000000.dat");
  DataSetTables::LoadSymbolTable(other, nullptr, dataSet);
  ASSERT_EQ(other->givenSymbols.size(), 2u);
  // The lost entry leaves a null in its slot instead of moving the line down to 0, so indices
  // handed out earlier still mean the same symbol.
  EXPECT_EQ(other->givenSymbols[0], nullptr);
  EXPECT_EQ(other->FindSymbol(Line(2, 0x00FF00).get()), 1);
  WriteBytes(TablesFolder() / "sc00000000.dat", "not a compound file");
  DataSetTables::LoadSymbolTable(other, nullptr, dataSet);
  EXPECT_EQ(other->givenSymbols.at(0), nullptr);

  // A table of size 0 empties the lists.
  dataSet->SetSymbolTableSize(0);
  // The stored size decides how much is loaded, not the folder's contents: sc00000001.dat is still
  // there, yet both lists end up empty.
  DataSetTables::LoadSymbolTable(other, nullptr, dataSet);
  EXPECT_TRUE(other->givenSymbols.empty());
  EXPECT_TRUE(other->drawableSymbols.empty());
  other->GetNonDelegatingUnknown()->Release();
}

TEST_F(Tables, SymbolFileReadByOleReader) {
  // The check needs a Python module from outside the project, so the test is skipped where it
  // can't be imported.
  if (std::system("/usr/bin/python3 -c 'import olefile' 2>/dev/null") != 0) GTEST_SKIP() << "python3-olefile missing";
  sky->SetSymbol(Marker(8, 0x0000FF).get());
  ASSERT_TRUE(DataSetTables::SaveSymbolTable(sky, nullptr, dataSet, 0, 0, 1, true));
  // A reader independent of the platform code opens the file and looks for a Symbol stream longer
  // than 16 bytes. The script exits with 0 on success, which is what std::system returns below.
  const std::string command = "/usr/bin/python3 -c \"import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
                              "sys.exit(0 if o.exists('Symbol') and len(o.openstream('Symbol').read())>16 else 1)\" '" +
                              (TablesFolder() / "sc00000000.dat").string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(Tables, SavingBeyondTheCountOnlySetsTheSize) {
  sky->SetSymbol(Marker(8, 0).get());
  // The display has one symbol, at index 0, and saving starts at index 1. Nothing is left to
  // write, but the call succeeds and still sets the size to the display's count, 1.
  ASSERT_TRUE(DataSetTables::SaveSymbolTable(sky, nullptr, dataSet, 0, 1, 5, false));
  EXPECT_EQ(dataSet->GetSymbolTableSize(), 1);
  EXPECT_FALSE(std::filesystem::exists(TablesFolder() / "s00000000.dat"));
  EXPECT_FALSE(std::filesystem::exists(TablesFolder() / "s00000001.dat"));
  EXPECT_FALSE(sky->IsRecording());
}

TEST_F(Tables, LabelsFileReplacedOnEachSave) {
  sky->SetSymbol(Marker(8, 0).get());
  ASSERT_TRUE(DataSetTables::SaveSymbolTable(sky, nullptr, dataSet, 0, 0, 1, false));
  EXPECT_FALSE(std::filesystem::exists(TablesFolder() / "labels.dat"));
  auto* label = new vozLabel();
  label->name = String(u"A");
  // The data set keeps this very object, so the name changed through label below shows up in the
  // next save.
  dataSet->AddLabel(label);
  ASSERT_TRUE(DataSetTables::SaveSymbolTable(sky, nullptr, dataSet, 0, 0, 1, false));
  const std::string first = ReadBytes(TablesFolder() / "labels.dat");
  label->name = String(u"Longer");
  ASSERT_TRUE(DataSetTables::SaveSymbolTable(sky, nullptr, dataSet, 0, 0, 1, false));
  // "Longer" has five characters more than "A" at one byte each. Appending to the old file instead
  // of replacing it would more than double its size.
  EXPECT_EQ(ReadBytes(TablesFolder() / "labels.dat").size(), first.size() + 5);
}

// A layer whose properties give the table settings.
struct SettingsLayer final : ILayerTableSettings {
  // Answers only for IUnknown and the settings interface; any other request is refused, so the
  // code under test can find nothing else on this layer.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != ILayerTableSettings::kIID) return E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  // The layer lives on the test's stack, so the counts are fixed and Release never deletes it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT get_SymbolRecordingOption(SHORT* o) override { return *o = 0, S_OK; }
  HRESULT get_LabelSetting(SHORT* s) override { return *s = 7, S_OK; }
  // The two doubles end up as 16-bit numbers cut toward zero: 12.9 becomes 12 (0C 00) and -4.7
  // becomes -4 (FC FF), not -5. The three bytes follow them in the file.
  HRESULT GetDrawingSettings(BYTE* a, double* b, BYTE* c, double* d, BYTE* e) override {
    *a = 1, *b = value, *c = 2, *d = -4.7, *e = 3;
    return S_OK;
  }
  HRESULT SetDrawingSettings(BYTE, double, BYTE, double, BYTE) override { return S_OK; }
  double value = 12.9;
};

GCTexture* Record(uint32_t side, uint8_t fill, uint32_t key) {
  auto* r = new GCTexture();
  r->width = r->height = side;
  r->channels = 4;
  // Four bytes per pixel: a side of 2 gives 2 * 2 * 4 = 16 bytes.
  r->byteSize = side * side * 4;
  r->compressionType = 2;
  r->key = key;
  r->pixels = static_cast<uint8_t*>(std::malloc(r->byteSize));
  std::memset(r->pixels, fill, r->byteSize);
  r->ownsPixels = 1;
  return r;
}

TEST_F(Tables, TextureTableEntriesAndSettingsFile) {
  SettingsLayer layer;
  GCTexture* kept = Record(2, 7, 11);
  GCTexture* fresh = Record(2, 9, 22);
  sky->textureRecords.Add(kept);
  sky->textureRecords.Add(fresh);
  std::filesystem::create_directories(TablesFolder());
  // The table starts at 5, so the first record meets an entry that already exists and the second
  // one needs the new entry 6; the size becomes 5 + 2 = 7.
  WriteBytes(TablesFolder() / "i00000005.dat", "earlier");
  ASSERT_TRUE(DataSetTables::SaveTextureTable(sky, &layer, dataSet, 5));
  EXPECT_EQ(dataSet->GetTextureTableSize(), 7);
  // The existing entry stays as it was, with its record's pixels.
  EXPECT_EQ(ReadBytes(TablesFolder() / "i00000005.dat"), "earlier");
  EXPECT_NE(kept->pixels, nullptr);
  // The new one holds the record's fields, and its pixels went.
  const std::string entry = ReadBytes(TablesFolder() / "i00000006.dat");
  // Five header words, the 16 pixel bytes, then the key.
  ASSERT_EQ(entry.size(), 20u + 16u + 4u);
  const uint32_t* words = reinterpret_cast<const uint32_t*>(entry.data());
  EXPECT_EQ(std::vector<uint32_t>(words, words + 5), (std::vector<uint32_t>{2, 2, 4, 2, 16}));
  EXPECT_EQ(uint8_t(entry[20]), 9);
  // The key follows the pixels at byte 20 + 16 = 36, which is word 9.
  EXPECT_EQ(words[9], 22u);
  EXPECT_EQ(fresh->pixels, nullptr);
  // The hash leads from a record's key to its table index, here 22 to 6. Lookup gives a pointer,
  // so it is checked for null before it is read.
  ASSERT_NE(sky->textureIdHash.Lookup(22), nullptr);
  EXPECT_EQ(*sky->textureIdHash.Lookup(22), 6u);
  // The settings file: written once, never replaced.
  EXPECT_EQ(ReadBytes(TablesFolder() / "l00000000.dat"), std::string("\x0C\x00\xFC\xFF\x01\x02\x03", 7));
  // A rewritten file would now begin with 0x63, which is 99; the bytes must still be those of 12.
  layer.value = 99;
  ASSERT_TRUE(DataSetTables::SaveTextureTable(sky, &layer, dataSet, 5));
  EXPECT_EQ(ReadBytes(TablesFolder() / "l00000000.dat").substr(0, 2), std::string("\x0C\x00", 2));
  // The test frees both records itself and then empties the display's list, so no pointer to a
  // deleted record is left when TearDown releases the display.
  GCTexture::Release(kept);
  GCTexture::Release(fresh);
  delete kept;
  delete fresh;
  while (sky->textureRecords.GetCount() > 0) sky->textureRecords.RemoveAt(-1);
}

}  // namespace
