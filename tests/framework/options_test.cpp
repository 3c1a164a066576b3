// The globe options object: defaults, what it reads from the settings key,
// what it writes back, and its operations.
#include <gtest/gtest.h>

#include <cmath>

#include "framework/ComPtr.h"
#include "framework/GlobeAdvancedOptions.h"
#include "platform/orbicon/Manager.h"
#include "platform/plinthos/BString.h"
#include "settings_test_support.h"

namespace {

using nimbrel::test::SettingsTest;
using velmar::ComPtr;

// The index is the budget kind that GetMemoryUsage and SetMemoryBudget take: 0 raster, 1
// elevation, 2 point, 3 line, 4 multipatch, 5 vector texture, 6 text. Reordering the names would
// break the seeding and the checks of written values.
constexpr const char16_t* kBudgetNames[] = {
    u"Max. Raster Texture Memory in Mb", u"Max. Elevation Memory in Mb",  u"Max. Point Memory in Mb",
    u"Max. Line Memory in Mb",           u"Max. Multipatch Memory in Mb", u"Max. Vector Texture Memory in Mb",
    u"Max. Text Memory in Mb"};

// Gives the tests short ways to seed settings and to read an options object back through its
// interface. Seeding must come before Make, because the object reads the settings while it is
// constructed.
class OptionsTest : public SettingsTest {
 protected:
  // A fresh options object (reads the settings at construction).
  static ComPtr<IGlobeAdvancedOptions3> Make(GlobeAdvancedOptions** object = nullptr) {
    auto* options = new GlobeAdvancedOptions();
    // The raw pointer carries no reference of its own; it is good as long as the returned ComPtr
    // keeps the object alive.
    if (object) *object = options;
    ComPtr<IGlobeAdvancedOptions3> itf(static_cast<IGlobeAdvancedOptions3*>(options));
    // Gives up the reference held since construction, after the ComPtr has taken its own. In the
    // other order the object would be gone before the ComPtr could hold it.
    options->GetNonDelegatingUnknown()->Release();
    return itf;
  }
  static std::vector<LONG> Budgets(IGlobeAdvancedOptions3* options) {
    std::vector<LONG> budgets;
    for (LONG kind = 0; kind < 7; ++kind) {
      // Starts at a value no test expects, so a call that leaves the output untouched shows up in
      // the list.
      LONG mb = -1;
      float current = -1;
      EXPECT_EQ(options->GetMemoryUsage(kind, &mb, &current), S_OK);
      budgets.push_back(mb);
    }
    return budgets;
  }
  static LONG MaxMemory(IGlobeAdvancedOptions3* options) {
    LONG mb = 0;
    EXPECT_EQ(options->GetMaxMemoryUsage(&mb), S_OK);
    return mb;
  }
  static float Alpha(IGlobeAdvancedOptions3* options) {
    float alpha = 0;
    EXPECT_EQ(options->GetAlphaThreshold(&alpha), S_OK);
    return alpha;
  }
  static std::u16string CachePath(IGlobeAdvancedOptions3* options) {
    BString path;
    EXPECT_EQ(options->GetCachePath(&path), S_OK);
    return std::u16string(path.View());
  }
  // Values go to the kinds in order from 0, at most seven of them. A shorter list leaves the later
  // kinds without a value, which makes the stored set incomplete.
  void SeedBudgets(std::initializer_list<LONG> values) {
    int kind = 0;
    for (LONG v : values) SeedDword(kBudgetNames[kind++], static_cast<DWORD>(v));
  }
};

TEST_F(OptionsTest, AnswersItsThreeInterfacesWithOneSubObject) {
  auto options = Make();
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  IUnknown* c = nullptr;
  ASSERT_EQ(options->QueryInterface(__uuidof(IGlobeAdvancedOptions), reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(options->QueryInterface(__uuidof(IGlobeAdvancedOptions2), reinterpret_cast<void**>(&b)), S_OK);
  ASSERT_EQ(options->QueryInterface(__uuidof(IGlobeAdvancedOptions3), reinterpret_cast<void**>(&c)), S_OK);
  // Equal pointers show that the three interfaces form one inheritance chain on a single
  // sub-object. Each successful query added a reference, hence the three releases below.
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, c);
  EXPECT_EQ(c, static_cast<IUnknown*>(options.GetInterfacePtr()));
  a->Release();
  b->Release();
  c->Release();
  EXPECT_EQ(__uuidof(IGlobeAdvancedOptions3), MakeGuid("A8132C1E-00F2-49A3-BBAA-D0D951895686"));
}

TEST_F(OptionsTest, WithoutSettingsKeyKeepsDefaultsAndWritesNothing) {
  auto options = Make();
  EXPECT_FALSE(SettingsKeyExists());
  EXPECT_EQ(Budgets(options), (std::vector<LONG>{500, 100, 66, 66, 300, 256, 33}));
  // Without settings the maximum comes from the machine, its 8192 Mb less 100, and not from the
  // budgets, which add up to 1321.
  EXPECT_EQ(MaxMemory(options), 8192 - 100);
  EXPECT_FLOAT_EQ(Alpha(options), -0.05f);
  EXPECT_EQ(CachePath(options), DefaultCacheFolder());
  EXPECT_TRUE(nimbrel::win::FolderExists(DefaultCacheFolder().c_str()));

  VARIANT_BOOL lossy = 0;
  short quality = 0;
  // Kind 0 is the texture setting and kind 1 the elevation setting, as the value names Lossy
  // Compression Texture and Lossy Compression Elevation show in the later tests.
  EXPECT_EQ(options->GetCompression(0, &lossy, &quality), S_OK);
  EXPECT_EQ(lossy, VARIANT_TRUE);
  EXPECT_EQ(quality, 75);
  EXPECT_EQ(options->GetCompression(1, &lossy, &quality), S_OK);
  EXPECT_EQ(lossy, VARIANT_FALSE);
  LONG size = 0;
  EXPECT_EQ(options->GetMaxVectorTileSize(&size), S_OK);
  EXPECT_EQ(size, 65536);
  LONG w = 0, h = 0;
  EXPECT_EQ(options->GetMaxInternalViewport(&w, &h), S_OK);
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 768);
  short fixed = 0;
  EXPECT_EQ(options->GetFixedLevelOfDetail(&fixed), S_OK);
  EXPECT_EQ(fixed, 1);
  uint32_t limit = 0;
  EXPECT_EQ(options->GetDictionaryPathLimit(&limit), S_OK);
  EXPECT_EQ(limit, 222u);

  // The first Save creates the key.
  EXPECT_EQ(options->Save(), S_OK);
  EXPECT_TRUE(SettingsKeyExists());
  EXPECT_FALSE(ValueExists(u"Cache Path"));       // the default path is not written
  EXPECT_FALSE(ValueExists(u"Alpha Threshold"));  // not in 0..1
  EXPECT_FALSE(ValueExists(kBudgetNames[0]));     // Save writes no budgets
  EXPECT_EQ(ReadDword(u"Max. Cache Size"), 1200u);
  // Levels of detail are stored as whole hundredths: 0.45 becomes 45.
  EXPECT_EQ(ReadDword(u"LOD: Image"), 45u);
}

TEST_F(OptionsTest, SmallMachineMaximumIsAtLeast777) {
  // 512 Mb less 100 would be 412, so the lower bound of 777 takes over.
  nimbrel::win::SetTotalPhysicalMemoryForTests(512ull << 20);
  EXPECT_EQ(MaxMemory(Make()), 777);
}

TEST_F(OptionsTest, LegacyMaximumOnEightGiBDerivesAndWritesTheBudgets) {
  // One old-style value and none of the seven budgets: the object has to derive the budgets and
  // convert the store.
  SeedDword(u"Max. Memory Usage", 2000);
  auto options = Make();
  EXPECT_EQ(Budgets(options), (std::vector<LONG>{2012, 402, 268, 268, 402, 256, 133}));
  // The old value stays in force as the maximum although the derived budgets add up to 3741.
  EXPECT_EQ(MaxMemory(options), 2000);
  // The old value is removed once the seven budgets are written, so the next object constructed
  // finds a complete set instead.
  EXPECT_FALSE(ValueExists(u"Max. Memory Usage"));
  const DWORD written[] = {2012, 402, 268, 268, 402, 256, 133};
  for (int kind = 0; kind < 7; ++kind) EXPECT_EQ(ReadDword(kBudgetNames[kind]), written[kind]) << kind;
  // With a settings key but no threshold in it the object uses 0.05, unlike the -0.05 it holds
  // when there is no key at all.
  EXPECT_EQ(ReadText(u"Alpha Threshold"), std::u16string(u"0.050"));
}

TEST_F(OptionsTest, IncompleteBudgetsAreDerivedAndTheRasterBudgetHasAFloor) {
  nimbrel::win::SetTotalPhysicalMemoryForTests(1ull << 30);  // raster 251 -> 400
  SeedDword(kBudgetNames[0], 999);   // replaced by the derived value
  SeedDword(kBudgetNames[5], 128);   // the vector budget is kept
  auto options = Make();
  // The other budgets follow the raster budget after its floor is applied: elevation is 400 / 5 =
  // 80, not 251 / 5 = 50. The seeded 128 takes no part in this.
  EXPECT_EQ(Budgets(options), (std::vector<LONG>{400, 80, 53, 53, 80, 128, 26}));
  EXPECT_EQ(MaxMemory(options), 820);  // min(1024 - 100, sum 820)
  EXPECT_EQ(ReadDword(kBudgetNames[0]), 400u);
}

TEST_F(OptionsTest, SevenBudgetsAreKeptAndNothingIsWrittenBack) {
  SeedBudgets({700, 150, 70, 80, 350, 300, 40});
  // A usable threshold is needed here, because a bad one alone would cause a write-back and spoil
  // the last check but one.
  SeedText(u"Alpha Threshold", u"0.2");
  auto options = Make();
  EXPECT_EQ(Budgets(options), (std::vector<LONG>{700, 150, 70, 80, 350, 300, 40}));
  // The seven values add up to 1690, which is below the machine's 8092, so the sum is the maximum.
  EXPECT_EQ(MaxMemory(options), 1690);
  EXPECT_FALSE(ValueExists(u"Use Cache"));  // no write-back at all
  EXPECT_FLOAT_EQ(Alpha(options), 0.2f);
}

TEST_F(OptionsTest, AlphaThresholdTexts) {
  struct Case {
    std::u16string text;
    DWORD type;
    float expected;
    bool writtenBack;
  };
  // A comma works as decimal separator, and both text types are accepted. Numbers outside 0..1 and
  // text that is no number give 0.05, and that replacement is written to the settings.
  const Case cases[] = {
      {u"0,25", REG_SZ, 0.25f, false},   {u"0.75", REG_EXPAND_SZ, 0.75f, false},
      {u"1.5", REG_SZ, 0.05f, true},     {u"-0.1", REG_SZ, 0.05f, true},
      {u"abc", REG_SZ, 0.05f, true},     {u"", REG_SZ, 0.05f, true},
      {u"1,000.5", REG_SZ, 1.0f, false},  // '.' after ',': '.' separates, reading stops at ','
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    // A full set of budgets takes away the other reason for a write-back, so what happens depends
    // on the threshold alone.
    SeedBudgets({500, 100, 66, 66, 300, 256, 33});
    SeedText(u"Alpha Threshold", c.text, c.type);
    HKEY key = SettingsKey();
    // Use Cache serves as the mark of a write-back. An earlier case may have left it, and then the
    // last case, which expects none, would fail.
    RegDeleteValueW(key, u"Use Cache");
    RegCloseKey(key);
    auto options = Make();
    EXPECT_NEAR(Alpha(options), c.expected, 1e-6);
    EXPECT_EQ(ValueExists(u"Use Cache"), c.writtenBack);
    if (c.writtenBack) {
      EXPECT_EQ(ReadText(u"Alpha Threshold"), std::u16string(u"0.050"));
    }
  }
}

TEST_F(OptionsTest, ReadsValuesAndIgnoresUnusableOnes) {
  SeedDword(u"Lossy Compression Texture", 0);
  // Any value other than 0 counts as true. It is held as a flag, so the write-back stores 1 in
  // place of 5.
  SeedDword(u"Lossy Compression Elevation", 5);
  SeedDword(u"Quality Texture", 0x10050);  // low 16 bits
  SeedText(u"Quality Elevation", u"90");    // wrong type: default
  SeedDword(u"Use 16 Bit Color Textures", 0);
  const BYTE shortDword[2] = {0, 0};
  // The type is right but two bytes are no DWORD, so the flag keeps its default of true rather
  // than the zero in the data.
  SeedRaw(u"Use 16 Bit Elevation", REG_DWORD, shortDword, 2);  // too short: default
  SeedDword(u"Use Cache", 0);
  SeedDword(u"Max. Cache Size", 5000);
  SeedDword(u"Max. Vector Tile Size", 4096);
  SeedDword(u"Prompt to Update Cache Monthly", 1);
  SeedDword(u"Maximum internal viewport width", 2048);
  SeedDword(u"Maximum internal viewport height", 1536);
  SeedDword(u"LOD: Image", 60);
  SeedDword(u"LOD: Elevation", 30);
  auto options = Make();

  VARIANT_BOOL flag = 0;
  short quality = 0;
  options->GetCompression(0, &flag, &quality);
  EXPECT_EQ(flag, VARIANT_FALSE);
  // 0x10050 cut to its low 16 bits is 0x50, a quality of 80.
  EXPECT_EQ(quality, 0x50);
  options->GetCompression(1, &flag, &quality);
  EXPECT_EQ(flag, VARIANT_TRUE);
  EXPECT_EQ(quality, 75);
  options->GetUse16BitColorTextures(&flag);
  EXPECT_EQ(flag, VARIANT_FALSE);
  options->GetUse16BitElevation(&flag);
  EXPECT_EQ(flag, VARIANT_TRUE);
  double size = 0;
  options->GetCacheSettings(&flag, &size);
  EXPECT_EQ(flag, VARIANT_FALSE);
  EXPECT_EQ(size, 5000.0);
  LONG tile = 0;
  options->GetMaxVectorTileSize(&tile);
  EXPECT_EQ(tile, 4096);
  options->GetPromptToUpdateCacheMonthly(&flag);
  EXPECT_EQ(flag, VARIANT_TRUE);
  LONG w = 0, h = 0;
  options->GetMaxInternalViewport(&w, &h);
  EXPECT_EQ(w, 2048);
  EXPECT_EQ(h, 1536);
  double lod = 0;
  // Kind -1 answers the stored image value itself, 0.6, while kind 0 answers the value for use,
  // cut to the maximum of 0.5.
  EXPECT_EQ(options->GetLevelOfDetail(-1, &lod), S_OK);
  EXPECT_DOUBLE_EQ(lod, 0.6);
  EXPECT_EQ(options->GetLevelOfDetail(0, &lod), S_OK);
  EXPECT_DOUBLE_EQ(lod, 0.5);  // limited by the maximum
  EXPECT_EQ(options->GetLevelOfDetail(1, &lod), S_OK);
  EXPECT_DOUBLE_EQ(lod, 0.3);

  // Written back (the budgets were incomplete) with the values held.
  EXPECT_EQ(ReadDword(u"Quality Elevation"), 75u);
  EXPECT_EQ(ReadDword(u"Use 16 Bit Elevation"), 1u);
  EXPECT_EQ(ReadDword(u"Lossy Compression Elevation"), 1u);
  EXPECT_EQ(ReadDword(u"LOD: Image"), 60u);
  EXPECT_EQ(ReadDword(u"Max. Cache Size"), 5000u);
}

TEST_F(OptionsTest, SettersSaveOnChange) {
  auto options = Make();
  EXPECT_FALSE(SettingsKeyExists());
  // These are the values the object already holds for kind 0. The missing key proves that a setter
  // compares before it saves.
  EXPECT_EQ(options->SetCompression(0, VARIANT_TRUE, 75), S_OK);  // unchanged: nothing saved
  EXPECT_FALSE(SettingsKeyExists());
  EXPECT_EQ(options->SetCompression(1, VARIANT_TRUE, 50), S_OK);
  EXPECT_EQ(ReadDword(u"Lossy Compression Elevation"), 1u);
  EXPECT_EQ(ReadDword(u"Quality Elevation"), 50u);
  // Valid kinds run from 0 to 5, so 6 and -1 are the nearest values on either side.
  EXPECT_EQ(options->SetCompression(6, VARIANT_TRUE, 50), E_INVALIDARG);
  EXPECT_EQ(options->SetCompression(-1, VARIANT_TRUE, 50), E_INVALIDARG);
  VARIANT_BOOL lossy = 0;
  EXPECT_EQ(options->GetDefaultLossyCompression(0, &lossy), S_OK);
  EXPECT_EQ(lossy, VARIANT_TRUE);
  EXPECT_EQ(options->GetDefaultLossyCompression(5, &lossy), S_OK);
  EXPECT_EQ(lossy, VARIANT_FALSE);
  EXPECT_EQ(options->GetDefaultLossyCompression(6, &lossy), E_INVALIDARG);
  EXPECT_EQ(options->GetDefaultLossyCompression(0, nullptr), E_POINTER);

  EXPECT_EQ(options->SetCacheSettings(VARIANT_FALSE, 0.0), E_INVALIDARG);
  VARIANT_BOOL use = VARIANT_TRUE;
  double size = 0;
  options->GetCacheSettings(&use, &size);
  EXPECT_EQ(use, VARIANT_FALSE);  // stored nevertheless
  // The size was refused and keeps its default, so a failed call can still have changed half of
  // the settings.
  EXPECT_EQ(size, 1200.0);
  // NaN compares false with everything, so a check written as size <= 0 would let it through.
  EXPECT_EQ(options->SetCacheSettings(VARIANT_FALSE, NAN), E_INVALIDARG);
  EXPECT_EQ(options->SetCacheSettings(VARIANT_FALSE, 300.7), S_OK);
  // The fraction is cut off for the store; rounding would have given 301.
  EXPECT_EQ(ReadDword(u"Max. Cache Size"), 300u);
  EXPECT_EQ(ReadDword(u"Use Cache"), 0u);

  struct TileCase {
    LONG given;
    LONG stored;
  };
  // Sizes are limited to 256..65536 and accepted with S_OK, so the caller learns the value in
  // force by reading it back. The limited value is also the one saved.
  for (TileCase c : {TileCase{100, 256}, TileCase{100000, 65536}, TileCase{1000, 1000}, TileCase{-5, 256}}) {
    EXPECT_EQ(options->SetMaxVectorTileSize(c.given), S_OK);
    LONG tile = 0;
    options->GetMaxVectorTileSize(&tile);
    EXPECT_EQ(tile, c.stored) << c.given;
    EXPECT_EQ(ReadDword(u"Max. Vector Tile Size"), static_cast<DWORD>(c.stored));
  }

  EXPECT_EQ(options->SetAlphaThreshold(0.5f), S_OK);
  EXPECT_EQ(ReadText(u"Alpha Threshold"), std::u16string(u"0.500"));
  EXPECT_EQ(options->SetAlphaThreshold(2.0f), S_OK);  // held, not written
  EXPECT_FLOAT_EQ(Alpha(options), 2.0f);
  // Object and store now differ: the object answers 2.0, while the settings keep the last value
  // inside 0..1.
  EXPECT_EQ(ReadText(u"Alpha Threshold"), std::u16string(u"0.500"));

  EXPECT_EQ(options->SetMaxInternalViewport(640, 480), S_OK);
  EXPECT_EQ(ReadDword(u"Maximum internal viewport width"), 640u);
  EXPECT_EQ(options->SetLevelOfDetail(1, 0.634), S_OK);
  // 0.634 is 63.4 hundredths, so the digits past the second place are lost in the store.
  EXPECT_EQ(ReadDword(u"LOD: Elevation"), 63u);
  // Resetting goes back to the default of 0.5 for elevation and saves it too.
  EXPECT_EQ(options->ResetLevelOfDetail(), S_OK);
  EXPECT_EQ(ReadDword(u"LOD: Elevation"), 50u);
}

TEST_F(OptionsTest, LevelOfDetailKindsAreChecked) {
  auto options = Make();
  double value = 0;
  EXPECT_EQ(options->GetLevelOfDetail(0, &value), S_OK);
  EXPECT_DOUBLE_EQ(value, 0.45);
  EXPECT_EQ(options->GetLevelOfDetail(1, &value), S_OK);
  EXPECT_DOUBLE_EQ(value, 0.5);
  // The offset is subtracted from the value: 0.45 - 0.1 = 0.35.
  EXPECT_EQ(options->PutLevelOfDetailOffset(0, 0.1), S_OK);
  EXPECT_EQ(options->GetLevelOfDetail(0, &value), S_OK);
  EXPECT_DOUBLE_EQ(value, 0.35);
  EXPECT_EQ(options->GetLevelOfDetail(-1, &value), S_OK);
  EXPECT_DOUBLE_EQ(value, 0.45);  // without the offset
  // 0.5 - 0.9 would be -0.4, which the getter raises to 0.
  EXPECT_EQ(options->PutLevelOfDetailOffset(1, 0.9), S_OK);
  EXPECT_EQ(options->GetLevelOfDetail(1, &value), S_OK);
  EXPECT_DOUBLE_EQ(value, 0.0);  // limited below
  // -3 is the lowest kind that can be read; -4 in the list below is the first one refused.
  EXPECT_EQ(options->GetLevelOfDetail(-3, &value), S_OK);
  EXPECT_EQ(options->GetLevelOfDetail(0, nullptr), E_POINTER);

  // The last entry is the smallest int, spelled as a difference because 2147483648 does not fit an
  // int. Code that negates the kind before checking it would overflow on this one.
  for (int kind : {3, 4, 1000, -4, -5, -2147483647 - 1}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(options->GetLevelOfDetail(kind, &value), E_INVALIDARG);
    if (kind >= 0 || kind < -3) {
      EXPECT_EQ(options->SetLevelOfDetail(kind, 0.1), E_INVALIDARG);
      EXPECT_EQ(options->PutLevelOfDetailOffset(kind, 0.1), E_INVALIDARG);
      EXPECT_EQ(options->GetLevelOfDetailOffset(kind, &value), E_INVALIDARG);
    }
  }
  // Negative kinds are for reading; the setter refuses -1 although the getter accepts it.
  EXPECT_EQ(options->SetLevelOfDetail(-1, 0.1), E_INVALIDARG);
}

TEST_F(OptionsTest, MemoryBudgetsGoToTheEngine) {
  GlobeAdvancedOptions* object = nullptr;
  // The raw pointer is needed because SetEngineMemory is called on the class itself.
  auto options = Make(&object);
  vozCallLog log;
  log.Enable(true);
  vozMemory memory(&log);
  object->SetEngineMemory(&memory);

  // Sets the value that the raster budget already has, yet the maximum moves from the machine's
  // figure to the sum of the budgets.
  ASSERT_EQ(options->SetMemoryBudget(0, 500), S_OK);
  // An unknown budget kind answers E_FAIL, where compression and level of detail answer
  // E_INVALIDARG.
  EXPECT_EQ(options->SetMemoryBudget(7, 1), E_FAIL);
  EXPECT_EQ(options->SetMemoryBudget(-1, 1), E_FAIL);
  // SetMemoryBudget makes the maximum the sum: 500+100+66+66+300+256+33.
  EXPECT_EQ(MaxMemory(options), 1321);
  EXPECT_EQ(options->SetMaxMemoryUsage(2642), S_OK);  // twice the old maximum
  EXPECT_EQ(Budgets(options), (std::vector<LONG>{1000, 200, 132, 132, 600, 512, 66}));
  EXPECT_EQ(MaxMemory(options), 2642);
  const std::vector<std::string> expected = {"SetMemory(0,1000)", "SetMemory(1,200)", "SetMemory(5,132)",
                                             "SetMemory(2,132)",  "SetMemory(3,66)",  "SetMemory(4,600)",
                                             "SetMaxTextureUsage(1000,512)"};
  std::vector<std::string> entries = log.Entries();
  // Entries after the expected ones are ignored, while a log that is too short stays short and
  // fails. As the comparison starts at the first entry, attaching the engine memory and
  // SetMemoryBudget must have logged nothing.
  entries.resize(std::min(entries.size(), expected.size()));
  EXPECT_EQ(entries, expected);

  // Rounding loss goes to the raster budget.
  EXPECT_EQ(options->SetMaxMemoryUsage(1000), S_OK);
  // Scaled by 1000 / 2642 and cut to whole Mb, the budgets would be 378, 75, 49, 49, 227, 193 and
  // 24. That is 995, so 5 Mb have to be added for the sum to match.
  const std::vector<LONG> budgets = Budgets(options);
  LONG sum = 0;
  for (LONG b : budgets) sum += b;
  EXPECT_EQ(sum, 1000);

  // The flag chooses the texture counter: false feeds the raster usage, read as kind 0, and true
  // the vector usage, read as kind 5.
  memory.UpdateTextureUsage(12.5, false);
  memory.UpdateTextureUsage(3.0, true);
  // Charged in bytes and reported in Mb, so 2 * 1048576 reads as 2.0 under options kind 2.
  memory.Charge(5, 2 * 1048576);  // engine point kind
  LONG mb = 0;
  float current = 0;
  EXPECT_EQ(options->GetMemoryUsage(0, &mb, &current), S_OK);
  EXPECT_FLOAT_EQ(current, 12.5f);
  EXPECT_EQ(options->GetMemoryUsage(5, &mb, &current), S_OK);
  EXPECT_FLOAT_EQ(current, 3.0f);
  EXPECT_EQ(options->GetMemoryUsage(2, &mb, &current), S_OK);
  EXPECT_FLOAT_EQ(current, 2.0f);
  EXPECT_EQ(options->GetMemoryUsage(7, &mb, &current), E_FAIL);
  EXPECT_EQ(options->GetMemoryUsage(-1, &mb, &current), E_FAIL);
  EXPECT_EQ(options->GetMemoryUsage(0, nullptr, &current), E_POINTER);
  // Locals are destroyed in reverse order, so memory goes before options. Detaching it first keeps
  // the object from holding a pointer to something destroyed.
  object->SetEngineMemory(nullptr);
}

TEST_F(OptionsTest, NewMaximumAfterAZeroMaximumNeitherDividesNorOverflows) {
  auto options = Make();
  // Each call makes the maximum the new sum, so after the seventh it is 0 and there is no ratio
  // left to scale by.
  for (LONG kind = 0; kind < 7; ++kind) options->SetMemoryBudget(kind, 0);
  EXPECT_EQ(MaxMemory(options), 0);
  EXPECT_EQ(options->SetMaxMemoryUsage(900), S_OK);
  // Scaling zeros gives zeros, so the whole new maximum lands in the raster budget.
  EXPECT_EQ(Budgets(options), (std::vector<LONG>{900, 0, 0, 0, 0, 0, 0}));
  options->SetMemoryBudget(0, 1);  // maximum 1: a huge ratio saturates
  EXPECT_EQ(options->SetMaxMemoryUsage(2147483647), S_OK);
  EXPECT_EQ(Budgets(options)[0], 2147483647);
}

TEST_F(OptionsTest, CachePathGetsTheCacheFolderName) {
  auto options = Make();
  const std::u16string chosen = WideRoot("mine");
  EXPECT_EQ(options->SetCachePath(BString(chosen.c_str())), S_OK);
  // The chosen folder is a parent: the cache goes into a GlobeCache folder below it, which is
  // created at once, and the full path is what gets saved.
  EXPECT_EQ(CachePath(options), chosen + u"/GlobeCache");
  EXPECT_TRUE(nimbrel::win::FolderExists((chosen + u"/GlobeCache").c_str()));
  EXPECT_EQ(ReadText(u"Cache Path"), chosen + u"/GlobeCache");

  // A path that already ends in the name (any case) is taken as it is.
  const std::u16string named = WideRoot("other/globecache");
  EXPECT_EQ(options->SetCachePath(BString(named.c_str())), S_OK);
  // The name is compared without regard to case, but the caller's spelling is kept.
  EXPECT_EQ(CachePath(options), named);

  // A folder that cannot be made gives the default folder.
  nimbrel::om::SetCreateFolderHookForTests([&](const std::u16string& path) {
    // Refuses by a part of the path, so the default folder can still be made while the chosen one
    // fails.
    return path.find(u"denied") != std::u16string::npos ? E_ACCESSDENIED : S_OK;
  });
  // S_FALSE is a success code: the call worked, but with the default folder in place of the
  // requested one. A caller that tests with SUCCEEDED alone will not notice.
  EXPECT_EQ(options->SetCachePath(BString(WideRoot("denied").c_str())), S_FALSE);
  EXPECT_EQ(CachePath(options), DefaultCacheFolder());
  EXPECT_TRUE(static_cast<GlobeAdvancedOptions*>(options.GetInterfacePtr())->CachePathIsDefault());

  // An empty path is the default.
  EXPECT_EQ(options->SetCachePath(nullptr), S_FALSE);
  EXPECT_EQ(CachePath(options), DefaultCacheFolder());
}

TEST_F(OptionsTest, RegistryCachePathThatCannotBeMadeFallsBackToTheDefault) {
  SeedText(u"Cache Path", WideRoot("denied/cache"));
  // Must be in place before Make, since the stored path is tried during construction.
  nimbrel::om::SetCreateFolderHookForTests([&](const std::u16string& path) {
    return path.find(u"denied") != std::u16string::npos ? E_ACCESSDENIED : S_OK;
  });
  auto options = Make();
  EXPECT_EQ(CachePath(options), DefaultCacheFolder());

  // An empty function takes the hook away, so the second half works with real folders.
  nimbrel::om::SetCreateFolderHookForTests({});
  const std::u16string existing = WideRoot("existing");
  ASSERT_TRUE(nimbrel::win::CreateDirectoryTree(existing.c_str()));
  SeedText(u"Cache Path", existing, REG_EXPAND_SZ);
  // A path from the settings is used as it stands, without GlobeCache added as SetCachePath does.
  // Adding it here would move the cache of anyone whose stored folder has another name.
  EXPECT_EQ(CachePath(Make()), existing);
}

TEST_F(OptionsTest, LimitsAndPlainProperties) {
  auto options = Make();
  double value = 0;
  options->PutLowerLimit(0.3);
  options->PutUpperLimit(0.9);
  options->GetLowerLimit(&value);
  EXPECT_EQ(value, 0.3);
  // Puts back both limits, 0.1 and 1.0, whatever was set before.
  options->ResetLimits();
  options->GetLowerLimit(&value);
  EXPECT_EQ(value, 0.1);
  options->GetUpperLimit(&value);
  EXPECT_EQ(value, 1.0);
  options->PutTargetFrameRate(60);
  options->GetTargetFrameRate(&value);
  EXPECT_EQ(value, 60.0);
  options->PutFixedLevelOfDetail(0);
  short fixed = 1;
  options->GetFixedLevelOfDetail(&fixed);
  EXPECT_EQ(fixed, 0);
  EXPECT_FALSE(SettingsKeyExists());  // none of these saves
  // Getters check their output pointers and answer E_POINTER instead of writing through null.
  EXPECT_EQ(options->GetLowerLimit(nullptr), E_POINTER);
  EXPECT_EQ(options->GetMaxInternalViewport(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(options->GetCachePath(nullptr), E_POINTER);
}

}  // namespace
