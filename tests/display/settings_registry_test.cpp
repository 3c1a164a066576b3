// The settings both display classes read at construction, with their
// defaults and the values they write back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "DisplayTestSupport.h"
#include "framework/SettingsKey.h"

using namespace display_test;

namespace {

// Puts values into a scratch registry, constructs a Skyvane and checks what it read, what it
// stored in process-wide statics and what it wrote back. Values have to be put before WithSkyvane,
// because construction is when they are read. Members of the display can be checked only inside
// the callback, while statics and registry values can also be checked after it. SetUp resets the
// statics, since they outlive both the display and the test. Two parameterized fixtures reuse this
// for tables of cases, and the last test does without it because SetUp itself creates the key.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    // Each test sees the pick buffer as the first display of a process does.
    std::free(Skyvane::PickBuffer());
    // Pointer and size are cleared together after the free. A pointer left standing would be freed
    // a second time by the next SetUp, and a size left standing would pass for one already read.
    Skyvane::PickBuffer() = nullptr;
    Skyvane::PickBufferSize() = 0;
    Skyvane::Loader() = LoaderSettings{};
    Skyvane::ViewDistanceFactor() = 0.0;
  }
  void TearDown() override { RegCloseKey(key); }

  void PutDword(const char16_t* name, DWORD value) { velmar::WriteRegistryDword(key, name, value); }
  void PutText(const char16_t* name, const char16_t* text) { velmar::WriteRegistryText(key, name, text); }
  // An unreadable value gives nullopt rather than 0, so a comparison with 0u proves that a zero
  // was really stored.
  std::optional<DWORD> Dword(const char16_t* name) {
    DWORD value = 0;
    if (!velmar::ReadRegistryDword(key, name, &value)) return std::nullopt;
    return value;
  }
  std::optional<std::u16string> Text(const char16_t* name) {
    String value;
    if (!velmar::ReadRegistryText(key, name, &value)) return std::nullopt;
    return std::u16string(value.c_str());
  }
  // Asks for type and size without fetching data, so a value of whatever type counts as existing.
  bool Exists(const char16_t* name) {
    DWORD type = 0, size = 0;
    return RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
  }
  // Builds one Skyvane and hands it to check before it goes.
  template <class F>
  void WithSkyvane(F check) {
    auto* sky = new Skyvane();
    check(*sky);
    sky->InternalRelease();
  }

  // As a member it is in place before SetUp opens the key, and it goes only after TearDown has
  // closed it.
  ScratchRegistry registry;
  HKEY key = nullptr;
};

TEST_F(Settings, MissingValuesGetTheirDefaultsWrittenBack) {
  WithSkyvane([](Skyvane& sky) {
    EXPECT_EQ(sky.suspendFetchWhenNavigating, 0);
    EXPECT_EQ(sky.updateFeatureClassExtentOnRefresh, 0);
    EXPECT_EQ(sky.helperLinks[0].gpuCompression, 0);
  });
  EXPECT_EQ(Dword(u"Skyvane: Use GPU-level DXT compression"), 0u);
  EXPECT_EQ(Dword(u"Suspend Tile Fetching when Navigating"), 0u);
  EXPECT_EQ(Dword(u"Tile Fetching: Max. Number of requests in queue"), 1000u);
  EXPECT_EQ(Dword(u"Tile Fetching: Enable parallel fetching of 3D Features"), 0u);
  EXPECT_EQ(Dword(u"Tile Fetching: Max. Number of 3D Texture Loader Threads"), 1u);
  EXPECT_EQ(Dword(u"Use off-screen rendering for KML rasterization"), 0u);
  EXPECT_EQ(Dword(u"Skyvane: Update Feature Class Extent on Refresh"), 0u);
  EXPECT_TRUE(Dword(u"Tile Fetching: Max. Number of Helper Loader Threads").has_value());
  EXPECT_EQ(Text(u"Skyvane: Min. surface-hugging distance threshold"), std::u16string(u"3.0e-04"));
  // Read-only values stay absent.
  EXPECT_FALSE(Exists(u"ViewDistanceFactor"));
  EXPECT_FALSE(Exists(u"OpenGL Pick Buffer Size"));
  EXPECT_EQ(Skyvane::PickBufferSize(), 16384u);
  EXPECT_NE(Skyvane::PickBuffer(), nullptr);
}

TEST_F(Settings, PresentValuesAreRead) {
  PutDword(u"Skyvane: Use GPU-level DXT compression", 5);
  PutDword(u"Suspend Tile Fetching when Navigating", 1);
  PutDword(u"Skyvane: Update Feature Class Extent on Refresh", 2);
  PutDword(u"Tile Fetching: Max. Number of Helper Loader Threads", 3);
  PutDword(u"Tile Fetching: Max. Number of requests in queue", 77);
  PutText(u"ViewDistanceFactor", u"1.5");
  PutText(u"Skyvane: Min. surface-hugging distance threshold", u"2");
  WithSkyvane([](Skyvane& sky) {
    // Flags are normalized, not copied: the stored 5 becomes 1 here, while the stored 1 and 2 of
    // the next two settings both become -1, the VARIANT_TRUE form.
    EXPECT_EQ(sky.helperLinks[0].gpuCompression, 1);
    EXPECT_EQ(sky.suspendFetchWhenNavigating, -1);
    EXPECT_EQ(sky.updateFeatureClassExtentOnRefresh, -1);
    // The threshold is kept squared: the text 2 gives 4.0, and the default text 3.0e-04 gives
    // 9e-08.
    EXPECT_DOUBLE_EQ(sky.surfaceHuggingThreshold, 4.0);
  });
  EXPECT_EQ(Skyvane::Loader().helperLoaderThreads, 3u);
  EXPECT_EQ(Skyvane::Loader().requestQueueLimit, 77u);
  EXPECT_DOUBLE_EQ(Skyvane::ViewDistanceFactor(), 1.5);
  EXPECT_EQ(Dword(u"Skyvane: Use GPU-level DXT compression"), 5u);  // not rewritten
}

TEST_F(Settings, WrongTypesCountAsMissing) {
  PutText(u"Skyvane: Use GPU-level DXT compression", u"1");
  PutText(u"Suspend Tile Fetching when Navigating", u"1");
  PutDword(u"Skyvane: Min. surface-hugging distance threshold", 2);
  // Digits in a text value are not converted. If they were, 20000000 would be clamped to 16777216
  // instead of leaving the default of 16384.
  PutText(u"OpenGL Pick Buffer Size", u"20000000");
  WithSkyvane([](Skyvane& sky) {
    EXPECT_EQ(sky.helperLinks[0].gpuCompression, 0);
    EXPECT_EQ(sky.suspendFetchWhenNavigating, 0);
    EXPECT_DOUBLE_EQ(sky.surfaceHuggingThreshold, 9e-08);
  });
  EXPECT_EQ(Dword(u"Skyvane: Use GPU-level DXT compression"), 0u);
  EXPECT_EQ(Dword(u"Suspend Tile Fetching when Navigating"), 0u);
  EXPECT_EQ(Text(u"Skyvane: Min. surface-hugging distance threshold"), std::u16string(u"3.0e-04"));
  EXPECT_EQ(Skyvane::PickBufferSize(), 16384u);
  EXPECT_EQ(Text(u"OpenGL Pick Buffer Size"), std::u16string(u"20000000"));  // read-only: left alone
}

TEST_F(Settings, EmptyOrOverlongTextsAreRewrittenOrIgnored) {
  PutText(u"Skyvane: Min. surface-hugging distance threshold", u"");
  // These are 36 characters. The text is ignored as a whole rather than cut to fit, so the factor
  // keeps the 0.0 from SetUp.
  PutText(u"ViewDistanceFactor", u"123456789012345678901234567890123456");  // more than 32 units
  WithSkyvane([](Skyvane&) {});
  EXPECT_EQ(Text(u"Skyvane: Min. surface-hugging distance threshold"), std::u16string(u"3.0e-04"));
  EXPECT_DOUBLE_EQ(Skyvane::ViewDistanceFactor(), 0.0);
}

struct PickCase {
  std::optional<DWORD> stored;
  DWORD expected;
};
class PickBuffer : public Settings, public ::testing::WithParamInterface<PickCase> {};

TEST_P(PickBuffer, SizeIsClampedAndReadOnce) {
  if (GetParam().stored) PutDword(u"OpenGL Pick Buffer Size", *GetParam().stored);
  WithSkyvane([](Skyvane&) {});
  EXPECT_EQ(Skyvane::PickBufferSize(), GetParam().expected);
  // Only the first display's value counts.
  PutDword(u"OpenGL Pick Buffer Size", 50000);
  // 50000 lies within the limits, so a second reading of the setting would show up as exactly that
  // size.
  WithSkyvane([](Skyvane&) {});
  EXPECT_EQ(Skyvane::PickBufferSize(), GetParam().expected);
}

// An absent value gives 16384, 1000 is raised to that same minimum, 20000000 is lowered to
// 16777216 and 100000 passes unchanged.
INSTANTIATE_TEST_SUITE_P(Values, PickBuffer,
                         ::testing::Values(PickCase{std::nullopt, 16384}, PickCase{1000, 16384},
                                           PickCase{20000000, 16777216}, PickCase{100000, 100000}));

struct LoaderCase {
  std::optional<DWORD> parallel;
  std::optional<DWORD> threads;
  DWORD expected;
};
class TextureLoaders : public Settings, public ::testing::WithParamInterface<LoaderCase> {};

TEST_P(TextureLoaders, CountDependsOnParallelFetching) {
  if (GetParam().parallel) PutDword(u"Tile Fetching: Enable parallel fetching of 3D Features", *GetParam().parallel);
  if (GetParam().threads) PutDword(u"Tile Fetching: Max. Number of 3D Texture Loader Threads", *GetParam().threads);
  WithSkyvane([](Skyvane&) {});
  EXPECT_EQ(Skyvane::Loader().textureLoaderThreads3D, GetParam().expected);
}

// With parallel fetching on, the count is held between 1 and 48: 100 gives 48, 0 gives 1 and 7
// stays 7. With it off or absent the stored count is disregarded and the result is 1, even for
// 100.
INSTANTIATE_TEST_SUITE_P(Values, TextureLoaders,
                         ::testing::Values(LoaderCase{1, 100, 48}, LoaderCase{0, 100, 1}, LoaderCase{1, 0, 1},
                                           LoaderCase{1, 7, 7}, LoaderCase{1, std::nullopt, 1},
                                           LoaderCase{std::nullopt, 5, 1}));

TEST(SettingsWithoutKey, NothingIsReadOrWritten) {
  ScratchRegistry registry;
  std::free(Skyvane::PickBuffer());
  Skyvane::PickBuffer() = nullptr;
  Skyvane::PickBufferSize() = 0;
  auto* sky = new Skyvane();
  EXPECT_EQ(sky->helperLinks[0].gpuCompression, 0);
  EXPECT_EQ(Skyvane::PickBufferSize(), 16384u);
  sky->InternalRelease();
  HKEY key = nullptr;
  // Opening without creating still fails, which shows that constructing the display did not create
  // the key as a side effect.
  EXPECT_NE(velmar::OpenSettingsKey(&key, false), ERROR_SUCCESS);
}

}  // namespace
