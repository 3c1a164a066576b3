// The display's statistics, the printing and export mode, the credits
// switch and the cache usage queries.
#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string>

#include "datasources/TileLoader.h"
#include "display/GLThread.h"
#include "display/Heartbeat.h"
#include "display/Skyvane.h"
#include "framework/SettingsKey.h"
#include "overlays/RateMeters.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/FileSystemHelpers.h"
#include "platform/orbicon/Manager.h"
#include "platform/orbicon/Scene.h"
#include "platform/plinthos/String.h"
#include "platform/windows/Files.h"
#include "platform/windows/Registry.h"
#include "render/Redraw.h"
#include "tilecache/CacheControl.h"
#include "tilecache/TextureThreads.h"

namespace {

constexpr int kStatisticCount = 6;
constexpr char16_t kSettingsPath[] = u"SOFTWARE\\VELMAR\\Nimbrel\\Settings\\";

// The snapshots taken at the last reset of indices 2 and 5.
std::atomic<double> g_reference2{0.0};
// Both references start at 0, so until the first reset get_StatisticDelta returns the full current
// value for these indices.
std::atomic<double> g_reference5{0.0};

// Checked before an index is used as a subscript into the rate table or the totals, neither of
// which is checked again there.
bool ValidIndex(LONG index) { return index >= 0 && index < kStatisticCount; }

double CacheUsage() { return Skyvane::StatisticsCacheUsage(); }

// Only ASCII is folded; other characters have to match exactly.
char16_t Lower(char16_t c) { return c < 128 ? static_cast<char16_t>(std::towlower(c)) : c; }
bool IsWordChar(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_'; }

// True when name occurs in text, without case, with no letter, digit or
// underscore on either side.
bool ContainsWholeWord(std::u16string_view text, std::u16string_view name) {
  // An empty name never matches, which makes GetCacheUsage fail when the cache folder's name could
  // not be read.
  if (name.empty() || text.size() < name.size()) return false;
  for (size_t i = 0; i + name.size() <= text.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) same = Lower(text[i + k]) == Lower(name[k]);
    if (!same) continue;
    const bool before = i == 0 || !IsWordChar(text[i - 1]);
    const bool after = i + name.size() == text.size() || !IsWordChar(text[i + name.size()]);
    // A hit inside a longer word does not end the search. For the name "cache" in
    // "/tmp/cache2/cache", the first hit is followed by 2 and rejected, and the second ends the
    // text and is accepted.
    if (before && after) return true;
  }
  return false;
}

bool ReadQword(HKEY key, const char16_t* name, ULONGLONG* value) {
  // Accepting a null key lets GetCacheUsage carry on without its settings key; the read then
  // simply fails.
  if (key == nullptr) return false;
  DWORD type = 0;
  DWORD size = sizeof(ULONGLONG);
  ULONGLONG read = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&read), &size) != ERROR_SUCCESS) return false;
  // Eight bytes of another registry type are refused as well, and the caller's value is written
  // only after this check.
  if (type != REG_QWORD || size != sizeof(ULONGLONG)) return false;
  *value = read;
  return true;
}

}  // namespace

// Indices 2 and 5 are worked out on each call; 0, 1, 3 and 4 are read straight from the rate
// table.
HRESULT Skyvane::get_Statistic(LONG index, double* value) {
  if (value == nullptr) return E_POINTER;
  if (!ValidIndex(index)) return E_INVALIDARG;
  if (index == 5) {
    *value = CacheUsage();
    return S_OK;
  }
  if (index == 2) {
    double result = GetRemainingTilesStatistic();
    if (MultithreadedGlobeTileLoader* loader = GetGlobeTileLoader()) {
      const int32_t queued = loader->GetQueueLength();
      if (queued > 0) result += queued;
    }
    // The event is raised only when neither remaining nor queued tiles are counted. It comes
    // before the busy fractions are added, so a running pass or fetch does not hold it back.
    if (result == 0.0 && viewEventObject) {
      using Fn = HRESULT (*)(IUnknown*, LONG);
      IUnknown* object = viewEventObject.GetInterfacePtr();
      (*reinterpret_cast<Fn**>(object))[17](object, remainingTiles);
    }
    // The fractions show work that no tile count covers. With nothing counted, 0.4 means a pass or
    // fetch is running, 0.2 that texture threads are busy, 0.6 both, and 0 that none of these is
    // active.
    if (GetGLThreadState().passBusy != 0 || vozManager::s_bCurrentlyFetching) result += 0.4;
    if (TextureDefinerBusy() || TextureLoaderBusy()) result += 0.2;
    *value = result;
    return S_OK;
  }
  *value = rate_meters::RateTable()[index];
  return S_OK;
}

// The sources of 2 and 5 cannot be zeroed, so their present values are kept as references for
// get_StatisticDelta; the other indices have their totals cleared.
HRESULT Skyvane::ResetStatistic(LONG index) {
  if (!ValidIndex(index)) return E_INVALIDARG;
  RateStatistics& stats = FrameRateStatistics();
  switch (index) {
    case 2: g_reference2 = GetRemainingTilesStatistic(); break;
    case 5: g_reference5 = CacheUsage(); break;
    default: stats.totals[index] = 0.0; break;
  }
  return S_OK;
}

HRESULT Skyvane::get_StatisticDelta(LONG index, double* value) {
  if (value == nullptr) return E_POINTER;
  if (!ValidIndex(index)) return E_INVALIDARG;
  switch (index) {
    // This leaves out the queue length and busy fractions that get_Statistic adds, so the two
    // results are not comparable. The difference can be negative: 40 at the reset and 25 now give
    // -15.
    case 2: *value = GetRemainingTilesStatistic() - g_reference2; break;
    case 5: *value = CacheUsage() - g_reference5; break;
    default: *value = FrameRateStatistics().totals[index]; break;
  }
  return S_OK;
}

HRESULT Skyvane::put_StatisticWindow(LONG index, LONG samples) {
  // The meters keep their current average when their window changes.
  return rate_meters::SetRateMeterSamples(index, samples);
}

HRESULT Skyvane::put_PrintingExporting(VARIANT_BOOL on) {
  frame.printing = on;
  if (engineManager) engineManager->SetTileMode(on ? 0 : 1);
  // During navigation the engine's printing mode stays off even when printing is requested, yet
  // frame.printing keeps the request and get_PrintingExporting returns it.
  if (on == 0 || isNavigating != 0) {
    if (engineManager) engineManager->SetPrintingExporting(false);
    return S_OK;
  }
  if (engineManager) engineManager->SetPrintingExporting(true);
  HKEY key = nullptr;
  // Without the settings key the engine is already in printing mode; only the frustum factor stays
  // as it was.
  if (velmar::OpenSettingsKey(&key) != ERROR_SUCCESS || key == nullptr) return S_OK;
  DWORD factor = 0;
  if (!velmar::ReadRegistryDword(key, u"Print frustum extension factor", &factor)) {
    factor = 700;
    // The default is written back, so the value exists in the settings from the first print on.
    velmar::WriteRegistryDword(key, u"Print frustum extension factor", factor);
  }
  RegCloseKey(key);
  if (scene) scene->SetPrintFrustumFactor(factor);
  return S_OK;
}

HRESULT Skyvane::get_PrintingExporting(VARIANT_BOOL* on) {
  if (on == nullptr) return E_POINTER;
  *on = frame.printing;
  return S_OK;
}

HRESULT Skyvane::get_ShowCredits(VARIANT_BOOL* show) {
  if (show == nullptr) return E_POINTER;
  *show = showCredits;
  return S_OK;
}

HRESULT Skyvane::put_ShowCredits(VARIANT_BOOL show) {
  showCredits = show;
  return S_OK;
}

HRESULT Skyvane::GetCacheFolderUsage(BSTR folder, VARIANT_BOOL recompute, double* usageMB) {
  if (usageMB == nullptr) return E_POINTER;
  CacheAccountingHost& host = cacheAccounting;
  std::u16string path = folder ? std::u16string(folder, SysStringLen(folder)) : std::u16string();
  // A null or empty folder stands for the display's own cache path.
  if (path.empty()) path = host.GetCachePath();
  const bool tracked = IsTrackedCacheName(host, SysAllocStringLen(path.data(), static_cast<UINT>(path.size())));
  const double usage = ReadCacheControl(host, SysAllocStringLen(path.data(), static_cast<UINT>(path.size())),
                                        recompute != 0);
  // Only a tracked cache may replace the shared usage figure; other folders are merely reported to
  // the caller.
  if (tracked) {
    SetTrackedCacheUsage(usage);
  }
  *usageMB = usage;
  return S_OK;
}

// Summing a folder means walking it, so the total is kept in the registry beside the write time of
// the cache control file and reused while that time is unchanged. The progress object is cast and
// not queried, so the caller must pass an IFolderSizeProgress pointer.
HRESULT Skyvane::GetCacheUsage(IUnknown* progress, ULONGLONG* bytes) {
  if (progress == nullptr || bytes == nullptr) return E_POINTER;
  CacheAccountingHost& host = cacheAccounting;
  const std::u16string folder = host.GetCachePath();
  IDirectoryHelper* directories = nullptr;
  PlinCreateInstance(CLSID_DirectoryHelper, nullptr, CLSCTX_ALL, IDirectoryHelper::kIID,
                     reinterpret_cast<void**>(&directories));
  std::u16string cacheName;
  if (directories != nullptr) {
    BSTR name = nullptr;
    if (SUCCEEDED(directories->GetFolderName(kDirectoryKindGlobeCache, &name)) && name != nullptr)
      cacheName.assign(name, SysStringLen(name));
    SysFreeString(name);
    directories->Release();
  }
  // Nothing is summed unless the path contains the globe cache folder's name as a whole word; on
  // this exit the caller's byte count is not written.
  if (!ContainsWholeWord(folder, cacheName)) return E_FAIL;

  HKEY key = nullptr;
  const String keyPath = MapRegistryKeyPath(kSettingsPath);
  // A key that cannot be opened is not an error: the size is then summed on each call and not
  // stored.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) key = nullptr;
  std::u16string file = folder;
  if (!file.empty() && file.back() != u'/' && file.back() != u'\\') file += u'/';
  file += kCacheControlFileName;
  FILETIME written{};
  bool present = false;
  // The control file is opened only for its last write time. If it is absent, present stays false
  // and the stored total is neither used nor replaced.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle != INVALID_HANDLE_VALUE && handle != nullptr) {
    present = GetFileTime(handle, nullptr, nullptr, &written) != 0;
    CloseHandle(handle);
  }
  HRESULT result = S_OK;
  ULONGLONG stored = 0, storedSize = 0;
  if (!ReadQword(key, u"CacheControl", &stored)) stored = 0;
  static_assert(sizeof(FILETIME) == sizeof(ULONGLONG));
  // The raw eight bytes are compared just as they were copied in below, so the order of the two
  // FILETIME halves does not matter. The stored size is read only once the time matches.
  if (present && std::memcmp(&stored, &written, sizeof(stored)) == 0 && ReadQword(key, u"CacheControlSize", &storedSize)) {
    *bytes = storedSize;
  } else {
    ULONGLONG total = 0;
    result = SumFolderSize(folder.c_str(), static_cast<IFolderSizeProgress*>(progress), total);
    *bytes = total;
    // Only a plain S_OK is remembered. After a failure or another success code such as S_FALSE the
    // caller still gets the total and the code, but the next call sums again.
    if (result == S_OK && present && key != nullptr) {
      ULONGLONG time = 0;
      std::memcpy(&time, &written, sizeof(time));
      RegSetValueExW(key, u"CacheControl", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&time), sizeof(time));
      RegSetValueExW(key, u"CacheControlSize", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&total), sizeof(total));
    }
  }
  if (key != nullptr) RegCloseKey(key);
  return result;
}
