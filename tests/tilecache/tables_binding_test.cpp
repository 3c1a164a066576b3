// The display binds a data set's tables, draws new symbols and textures into
// them and writes back only what it added.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "display/Skyvane.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "tests/display/DisplayTestSupport.h"
#include "tests/display/LayerTestSupport.h"
#include "tests/tilecache/TempFolder.h"

namespace {

// Hands the caller the reference made by PlinCreateInstance, so each marker needs one Release at
// the end of the test. The object model classes must be registered first, because the new pointer
// is used straight away.
IUnknown* NewMarker(double size) {
  IMarkerSymbol* m = nullptr;
  PlinCreateInstance(CLSID_SimpleMarkerSymbol, nullptr, 0x17, IMarkerSymbol::kIID, reinterpret_cast<void**>(&m));
  m->put_Size(size);
  return m;
}

TEST(TablesBinding, WritesBackWhatTheDrawingAdded) {
  display_test::ScratchRegistry registry;
  nimbrel::om::RegisterObjectModelClasses();
  TempFolder temp;
  vozManager manager;
  vozDataSet set(&manager, U16(temp.path()).c_str());
  set.SetDataType(2);
  auto* sky = new Skyvane();
  sky->texturesConvert = 0;
  ILayerOverlaySource* props = nullptr;
  layer_test::TestLayer* layer = layer_test::MakeTestLayer(CLSID_RasterLayer, u"features", 2, &props);
  ASSERT_NE(layer, nullptr);
  IUnknown* asUnknown = static_cast<IUnknown*>(layer);

  // Without globe properties nothing is bound.
  auto* plain = new SimpleSkyvane();
  EXPECT_EQ(plain->LoadDataSetTables(&set, nullptr, asUnknown), E_UNEXPECTED);
  // Saving with nothing bound counts as success, so a caller need not check whether the load
  // before it worked.
  EXPECT_EQ(plain->SaveDataSetTables(), S_OK);
  plain->GetNonDelegatingUnknown()->Release();

  ASSERT_EQ(sky->LoadDataSetTables(&set, nullptr, asUnknown), S_OK);
  IUnknown* a = NewMarker(4);
  IUnknown* b = NewMarker(6);
  // Symbols are numbered in the order they are set: a becomes 0 and b becomes 1, which gives the
  // file names checked below.
  sky->SetSymbol(a);
  sky->SetSymbol(b);
  const std::vector<uint8_t> block(16 * 16 * 4, 9);
  LONG number = -1;
  // The length must match the dimensions: 16 x 16 pixels of 4 bytes are 1024 bytes. The data set
  // has no textures yet, so the number returned is 0.
  ASSERT_EQ(sky->DefineTextureTable(16, 16, 4, LONG(block.size()), 2, block.data(), &number), S_OK);
  EXPECT_EQ(number, 0);
  ASSERT_EQ(sky->SaveDataSetTables(), S_OK);
  const std::filesystem::path tables = temp / "Tables";
  // Each symbol leaves two files, one "s" and one "sc", under the same number, while the texture
  // leaves a single "i" file.
  for (const char* name : {"s00000000.dat", "s00000001.dat", "sc00000000.dat", "sc00000001.dat", "i00000000.dat"})
    EXPECT_TRUE(std::filesystem::exists(tables / name)) << name;
  EXPECT_EQ(set.GetSymbolTableSize(), 2);
  EXPECT_EQ(set.GetTextureTableSize(), 1);
  // Saving also empties the display's list of texture records.
  EXPECT_EQ(sky->textureRecords.GetCount(), 0);

  // Bound again (another layer object: the symbols are read back), new
  // entries follow the stored ones.
  layer_test::TestLayer* again = layer_test::MakeTestLayer(CLSID_RasterLayer, u"features", 2, nullptr);
  ASSERT_EQ(sky->LoadDataSetTables(&set, nullptr, static_cast<IUnknown*>(again)), S_OK);
  EXPECT_EQ(sky->givenSymbols.size(), 2u);
  IUnknown* c = NewMarker(9);
  sky->SetSymbol(c);
  const std::vector<uint8_t> other(16 * 16 * 4, 3);
  // The stored texture keeps number 0, so this one gets 1. Its bytes are 3 where the first block
  // held 9, so the two differ in content.
  ASSERT_EQ(sky->DefineTextureTable(16, 16, 4, LONG(other.size()), 2, other.data(), &number), S_OK);
  EXPECT_EQ(number, 1);
  // With the file gone, a save that rewrote stored symbols would bring it back, so its absence
  // afterwards shows that only the addition was written.
  std::filesystem::remove(tables / "s00000000.dat");
  ASSERT_EQ(sky->SaveDataSetTables(), S_OK);
  EXPECT_FALSE(std::filesystem::exists(tables / "s00000000.dat"));  // not saved again
  EXPECT_TRUE(std::filesystem::exists(tables / "s00000002.dat"));
  EXPECT_TRUE(std::filesystem::exists(tables / "i00000001.dat"));
  // Two stored symbols and one new one make 3; the size counts numbers, not files, so the deleted
  // file does not lower it.
  EXPECT_EQ(set.GetSymbolTableSize(), 3);
  EXPECT_EQ(set.GetTextureTableSize(), 2);

  // The test still owns the references from NewMarker, whatever the display did with the symbols.
  for (IUnknown* s : {a, b, c}) s->Release();
  props->Release();
  layer->Release();
  again->Release();
  sky->GetNonDelegatingUnknown()->Release();
}

}  // namespace
