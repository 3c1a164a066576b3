// Statistics, printing, cache usage and the rendering settings of the
// display, the name list, marker rotation angles and time events.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ViewsTestSupport.h"
#include "display/GLThread.h"
#include "display/Heartbeat.h"
#include "display/MonitorSize.h"
#include "framework/GlobeAdvancedOptions.h"
#include "framework/SettingsKey.h"
#include "platform/com/Bstr.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/opengl/DeviceCaps.h"
#include "platform/orbicon/Manager.h"
#include "platform/orbicon/Scene.h"
#include "platform/windows/Registry.h"
#include "render/Redraw.h"
#include "tilecache/CacheControl.h"
#include "tilecache/TextureThreads.h"

namespace {

using namespace views_test;

// The helpers view the one display through the interfaces a host would use. The casts add no
// reference, so nothing has to be released.
struct Settings : ViewsFixture {
  IGlobeStatInfo* Stats() { return static_cast<IGlobeStatInfo*>(sky); }
  ISkyvaneRendering3* Rendering() { return static_cast<ISkyvaneRendering3*>(sky); }
  ISkyvanePriv* Priv() { return static_cast<ISkyvanePriv*>(sky); }
  IDisplay3DPriv3* Priv3() { return static_cast<IDisplay3DPriv3*>(sky); }
};

TEST_F(Settings, StatisticTwoShowsWorkInProgressBelowOne) {
  // The tile count is fed from outside the display and may hold a number from earlier, so it
  // starts from a known zero.
  RemainingTileCountCallback(0, false, false, nullptr);
  double value = -1;
  ASSERT_EQ(Stats()->get_Statistic(2, &value), S_OK);
  EXPECT_DOUBLE_EQ(value, 0.0);
  // Work without counted tiles shows as a fraction: 0.4 for a busy pass, 0.6 once the texture
  // definer is busy as well. It stays below 1 and cannot be mistaken for a waiting tile.
  GetGLThreadState().passBusy = 1;
  Stats()->get_Statistic(2, &value);
  EXPECT_DOUBLE_EQ(value, 0.4);
  TextureDefinerBusy() = true;
  Stats()->get_Statistic(2, &value);
  EXPECT_DOUBLE_EQ(value, 0.6);
  // Both flags are cleared before the reset, so that no fraction enters the difference and it
  // comes out as exactly 10.
  GetGLThreadState().passBusy = 0;
  TextureDefinerBusy() = false;
  // Ten more tiles after a reset.
  Stats()->ResetStatistic(2);
  RemainingTileCountCallback(10, false, false, nullptr);
  Stats()->get_StatisticDelta(2, &value);
  EXPECT_DOUBLE_EQ(value, 10.0);
  // Leaves no waiting tiles behind for later tests.
  RemainingTileCountCallback(0, false, false, nullptr);
}

TEST_F(Settings, StatisticsRefuseIndicesOutsideTheTable) {
  // A marker: it must still be 7 after the refused calls, which may not write to the result.
  double value = 7;
  for (LONG index : {-1, 6, 8, 1000}) {
    EXPECT_EQ(Stats()->get_Statistic(index, &value), E_INVALIDARG) << index;
    EXPECT_EQ(Stats()->get_StatisticDelta(index, &value), E_INVALIDARG) << index;
    EXPECT_EQ(Stats()->ResetStatistic(index), E_INVALIDARG) << index;
  }
  EXPECT_EQ(value, 7);
  EXPECT_EQ(Stats()->get_Statistic(0, nullptr), E_POINTER);
  EXPECT_EQ(Stats()->put_StatisticWindow(0, 10), S_OK);
  EXPECT_EQ(Stats()->put_StatisticWindow(2, 0), S_OK);
}

TEST_F(Settings, FramesSinceTheResetAreCounted) {
  Attach(32, 24);
  // Reset after attaching, so that a frame drawn while the viewer was being attached is not
  // counted.
  Stats()->ResetStatistic(0);
  for (int i = 0; i < 3; ++i) {
    viewer->MakeContextCurrent();
    S()->Redraw(camera);
  }
  double frames = 0;
  Stats()->get_StatisticDelta(0, &frames);
  EXPECT_DOUBLE_EQ(frames, 3.0);
}

TEST_F(Settings, MeterTotalsLoseNoCountsUnderConcurrentFeeding) {
  RateStatistics& stats = FrameRateStatistics();
  stats.totals[3] = 0.0;
  std::vector<std::thread> feeders;
  for (int t = 0; t < 4; ++t) {
    feeders.emplace_back([&] {
      // Adding has to be one atomic step; with a plain double, two threads could read the same old
      // total and one increment would vanish. Four threads of 10000 give 40000, which a double
      // holds exactly, so the comparison can be strict.
      for (int i = 0; i < 10000; ++i) stats.totals[3] += 1.0;
    });
  }
  for (auto& f : feeders) f.join();
  double total = 0;
  Stats()->get_StatisticDelta(3, &total);
  EXPECT_DOUBLE_EQ(total, 40000.0);
  // The meter is shared, so the fed counts are cleared away again.
  Stats()->ResetStatistic(3);
}

TEST_F(Settings, PrintingWhileNavigatingKeepsTheEnginesPrintModeOff) {
  Attach(32, 24);
  // Navigation has to start first: the print request is then accepted with S_OK, but the engine
  // stays out of print mode.
  S()->put_IsNavigating(VARIANT_TRUE);
  ASSERT_EQ(S()->put_PrintingExporting(VARIANT_TRUE), S_OK);
  EXPECT_FALSE(sky->engineManager->GetPrintingExporting());
  EXPECT_EQ(sky->engineManager->GetTileMode(), 0);
  S()->put_IsNavigating(VARIANT_FALSE);
  // Makes sure that the settings key exists but holds no factor, which is the case in which the
  // default is written back.
  HKEY created = nullptr;
  ASSERT_EQ(velmar::OpenSettingsKey(&created, true), ERROR_SUCCESS);
  RegCloseKey(created);
  // Asked for again although the display was already told to print; with navigation over, the
  // request now reaches the engine.
  ASSERT_EQ(S()->put_PrintingExporting(VARIANT_TRUE), S_OK);
  EXPECT_TRUE(sky->engineManager->GetPrintingExporting());
  // The missing factor is written back and used.
  HKEY key = nullptr;
  ASSERT_EQ(velmar::OpenSettingsKey(&key), ERROR_SUCCESS);
  DWORD factor = 0;
  EXPECT_TRUE(velmar::ReadRegistryDword(key, u"Print frustum extension factor", &factor));
  RegCloseKey(key);
  EXPECT_EQ(factor, 700u);
  // The value written to the settings and the one the scene uses must agree.
  EXPECT_EQ(sky->engineManager->FirstScene()->GetPrintFrustumFactor(), 700u);
  VARIANT_BOOL on = 0;
  S()->get_PrintingExporting(&on);
  EXPECT_NE(on, 0);
  S()->put_PrintingExporting(VARIANT_FALSE);
  EXPECT_EQ(sky->engineManager->GetTileMode(), 1);
}

// Tells a walk through the folder from an answer out of the settings: if no progress was reported,
// nothing was walked.
class SizeSink : public IFolderSizeProgress {
 public:
  int calls = 0;
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The sink lives on the stack, so references are not counted and the returned numbers are fixed.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT OnFolderSizeProgress(ULONGLONG) override {
    ++calls;
    return 0;
  }
};

TEST_F(Settings, CacheUsageAnswersFromTheSettingsWhileTheControlFileIsUnchanged) {
  const std::filesystem::path folder = std::filesystem::path(registryFolder) / "GlobeCache";
  std::filesystem::create_directories(folder / "layer");
  // Binary mode keeps the sizes exact: 1000 bytes here and 5 in the control file, whose line
  // ending counts as two, make the 1005 expected below.
  std::ofstream(folder / "layer" / "tile", std::ios::binary) << std::string(1000, 'x');
  std::ofstream(folder / "CacheControl.dat", std::ios::binary) << "0.0\r\n";
  auto* made = new GlobeAdvancedOptions();
  S()->putref_AdvancedOptions(static_cast<IGlobeAdvancedOptions3*>(made));
  made->GetNonDelegatingUnknown()->Release();
  BSTR path = SysAllocString(String(folder.string().c_str()).c_str());
  sky->options->SetCachePath(path);
  SysFreeString(path);

  SizeSink sink;
  ULONGLONG bytes = 0;
  // The progress sink is required, even with a valid place for the result.
  EXPECT_EQ(Priv()->GetCacheUsage(nullptr, &bytes), E_POINTER);
  ASSERT_EQ(Priv()->GetCacheUsage(&sink, &bytes), S_OK);
  EXPECT_EQ(bytes, 1005u);
  EXPECT_GT(sink.calls, 0);
  // More data, the control file untouched: the stored size answers.
  std::ofstream(folder / "layer" / "more", std::ios::binary) << std::string(500, 'y');
  sink.calls = 0;
  ASSERT_EQ(Priv()->GetCacheUsage(&sink, &bytes), S_OK);
  // The folder now holds 1505 bytes. The old 1005, with no progress calls, shows that the stored
  // size was used.
  EXPECT_EQ(bytes, 1005u);
  EXPECT_EQ(sink.calls, 0);
  // A new time on the control file: walked again.
  std::filesystem::last_write_time(folder / "CacheControl.dat",
                                   std::filesystem::last_write_time(folder / "CacheControl.dat") + std::chrono::seconds(5));
  ASSERT_EQ(Priv()->GetCacheUsage(&sink, &bytes), S_OK);
  EXPECT_EQ(bytes, 1505u);
  // A stored time of the wrong type also walks.
  HKEY key = nullptr;
  ASSERT_EQ(velmar::OpenSettingsKey(&key), ERROR_SUCCESS);
  // Replaces the stored time with a DWORD. It cannot be compared with the file's time, so the
  // stored size must not be used.
  velmar::WriteRegistryDword(key, u"CacheControl", 1);
  RegCloseKey(key);
  sink.calls = 0;
  ASSERT_EQ(Priv()->GetCacheUsage(&sink, &bytes), S_OK);
  EXPECT_GT(sink.calls, 0);
}

TEST_F(Settings, TerrainScaleIgnoresChangesTooSmallToSee) {
  Attach(32, 24);
  // The limit is neither a fixed step nor a plain ratio. A step of 0.03 counts from 1.0 but not
  // from 2.0, where it is 1.5 percent; from 0.01 a step of 0.005 is ignored although it is half
  // the value, while 0.04 counts.
  const struct {
    double from, to;
    HRESULT expected;
  } cases[] = {{1.0, 1.01, S_FALSE}, {1.0, 1.03, S_OK},   {2.0, 2.03, S_FALSE},
               {0.01, 0.015, S_FALSE}, {0.01, 0.05, S_OK}, {1.0, NAN, E_INVALIDARG}, {1.0, INFINITY, E_INVALIDARG}};
  for (const auto& c : cases) {
    // Written straight to the field, because the setter could ignore a small step back to the
    // starting value.
    sky->terrainScale = c.from;
    EXPECT_EQ(Rendering()->put_TerrainScale(c.to), c.expected) << c.from << " -> " << c.to;
    double now = 0;
    Rendering()->get_TerrainScale(&now);
    EXPECT_EQ(now, c.expected == S_OK ? c.to : c.from);
    if (c.expected == S_OK) {
      // The view keeps the scale as a float, so the expected value is narrowed before it is
      // compared.
      EXPECT_FLOAT_EQ(sky->viewRecords[0]->view->GetTerrainScale(), static_cast<float>(c.to));
    }
  }
  EXPECT_EQ(Rendering()->get_TerrainScale(nullptr), E_POINTER);
}

TEST_F(Settings, CullFactorsRestoreTheFirstSavedValues) {
  Attach(32, 24);
  vozScene* scene = sky->engineManager->FirstScene();
  ASSERT_NE(scene, nullptr);
  const double original = scene->GetCullFactor();
  S()->put_CullFactors(2.0);
  // The second call must not overwrite what the first one saved; otherwise the restore below would
  // give 2.0 instead of the original factor.
  S()->put_CullFactors(3.0);
  EXPECT_DOUBLE_EQ(scene->GetCullFactor(), 3.0);
  // Despite its name, this call puts the saved factors back.
  S()->ApplyCullFactors();
  EXPECT_DOUBLE_EQ(scene->GetCullFactor(), original);
}

TEST_F(Settings, TargetPointIsValidOnlyWhereTheSurfaceIsKnown) {
  Attach(32, 24);
  viewer->MakeContextCurrent();
  // One pass is drawn before a target is set.
  S()->Redraw(camera);
  Ref<IPoint> point;
  ASSERT_EQ(PlinCreateInstance(CLSID_Point, nullptr, 0, IPoint::kIID, point.put_void()), S_OK);
  WKSPointZ target{9, 9, 9};
  VARIANT_BOOL valid = 0;
  point->PutCoords(20, 10);
  EXPECT_EQ(Priv()->put_TargetPoint(point.get()), S_OK);
  Priv()->get_TargetPoint(&target, &valid);
  EXPECT_NE(valid, 0);
  // The target is a point on a globe of radius 1, so its length from the centre has to be 1.
  EXPECT_NEAR(std::sqrt(target.X * target.X + target.Y * target.Y + target.Z * target.Z), 1.0, 1e-6);
  point->PutCoords(400, 10);  // outside the longitudes: no valid target
  // S_OK even for a point off the globe; only the valid flag tells that there is no target.
  EXPECT_EQ(Priv()->put_TargetPoint(point.get()), S_OK);
  Priv()->get_TargetPoint(&target, &valid);
  EXPECT_EQ(valid, 0);
  Priv()->put_TargetPoint(nullptr);
  // Filled with 9 again, so that the check on X shows that without a target the getter leaves the
  // caller's point untouched.
  target = WKSPointZ{9, 9, 9};
  Priv()->get_TargetPoint(&target, &valid);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(target.X, 9);
  EXPECT_EQ(Priv()->get_TargetPoint(nullptr, &valid), E_POINTER);
}

TEST_F(Settings, ZValuesRefuseInfinityAndNaNClearsTheConstant) {
  double z = 0;
  Priv3()->get_ConstantZ(&z);
  // NaN stands for no constant. It compares unequal even to itself, so isnan is needed.
  EXPECT_TRUE(std::isnan(z));
  Priv3()->put_ConstantZ(12.5);
  Priv3()->get_ConstantZ(&z);
  EXPECT_EQ(z, 12.5);
  Priv3()->put_ConstantZ(NAN);
  Priv3()->get_ConstantZ(&z);
  EXPECT_TRUE(std::isnan(z));
  EXPECT_EQ(Priv3()->put_ConstantZ(INFINITY), E_INVALIDARG);
  EXPECT_EQ(Priv3()->put_ZOffset(-INFINITY), E_INVALIDARG);
  // NaN has a meaning for the constant alone; as a factor it is refused, like infinity.
  EXPECT_EQ(Priv3()->put_ZFactor(NAN), E_INVALIDARG);
  Priv3()->put_ZFactor(2.0);
  sky->zFactorLocked = true;  // held by the facet normals
  // While the factor is locked the call still answers S_OK but drops the value, so 2.0 is read
  // afterwards and not 5.0.
  EXPECT_EQ(Priv3()->put_ZFactor(5.0), S_OK);
  sky->zFactorLocked = false;
  Priv3()->get_ZFactor(&z);
  EXPECT_EQ(z, 2.0);
}

TEST(MonitorResolution, FromTheMonitorWidthOrTheDevice) {
  nimbrel::om::RegisterObjectModelClasses();
  char pattern[] = "/tmp/nimbrel-monitor-test-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  setenv("NIMBREL_REGISTRY_DIR", folder.c_str(), 1);
  // Reset after the folder is set, so that the registry does not go on with contents loaded from
  // elsewhere.
  nimbrel::win::ResetRegistryForTests();
  ISceneViewer* viewer = nullptr;
  ASSERT_EQ(nimbrel::om::CreateOffscreenViewer(1920, 1080, 0, u"monitor", &viewer), S_OK);
  HDC dc = nullptr;
  viewer->get_hDC(&dc);
  auto writeWidth = [](DWORD mm) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\VELMAR\\Pellidor\\Settings\\Monitor", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    velmar::WriteRegistryDword(key, u"Width", mm);
    RegCloseKey(key);
    // The size is remembered after the first look, so a new width takes effect only once that
    // memory is cleared.
    ResetMonitorSizeForTests();
  };
  writeWidth(520);
  // 520 mm / 25.4 is 20.47 inches; 1920 pixels over that is 93.8, rounded to 94.
  EXPECT_EQ(GetMonitorWidth(dc), 94);  // 1920 / 20.47
  writeWidth(0);
  // With no usable width stored, the device's horizontal resolution answers. 120 and 96 differ, so
  // mixing up the axes would show.
  nimbrel::gl::SetLogicalDpiForTests(120, 96);
  EXPECT_EQ(GetMonitorWidth(dc), 120);
  // The device reports nothing either, which leaves the last resort of 300 in both directions.
  nimbrel::gl::SetLogicalDpiForTests(0, 0);
  EXPECT_EQ(GetMonitorWidth(dc), 300);
  EXPECT_EQ(GetMonitorHeight(dc), 300);
  // The resolution override is not tied to this viewer, so ordinary values are put back before the
  // test ends.
  nimbrel::gl::SetLogicalDpiForTests(96, 96);
  viewer->Release();
  nimbrel::win::ResetRegistryForTests();
  std::filesystem::remove_all(folder);
}

}  // namespace
