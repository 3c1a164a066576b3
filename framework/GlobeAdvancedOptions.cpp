/*
 * Holds the tuning options of a globe (disk cache, compression, memory budgets, level of detail,
 * viewport size) and mirrors most of them in the registry. Construction goes in a fixed order:
 * defaults, then stored values over them, then a check that the cache folder exists. After that
 * the getters answer from members, while the setters of stored options compare, assign and call
 * Save, which rewrites the stored values except the memory budgets. Limits, frame rate, fixed
 * level of detail, detail offsets and the dictionary limit live only in memory. The memory maximum
 * is tied to the seven budgets, and SetMaxMemoryUsage passes them on to the engine's memory object
 * when there is one.
 */
#include "framework/GlobeAdvancedOptions.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/CachePathDictionary.h"
#include "framework/ComPtr.h"
#include "framework/ExportedClasses.h"
#include "framework/SettingsKey.h"
#include "platform/orbicon/Manager.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/FileSystemHelpers.h"
#include "platform/plinthos/BString.h"
#include "platform/plinthos/Numbers.h"
#include "platform/windows/Files.h"
#include "platform/windows/SystemInfo.h"
#include "platform/windows/WinError.h"

namespace {

// These texts are the names under which values already sit in users' registries, so changing one
// orphans the stored setting and brings its default back.
constexpr char16_t kCachePathValue[] = u"Cache Path";
constexpr char16_t kLossyTextureValue[] = u"Lossy Compression Texture";
constexpr char16_t kLossyElevationValue[] = u"Lossy Compression Elevation";
constexpr char16_t kQualityTextureValue[] = u"Quality Texture";
constexpr char16_t kQualityElevationValue[] = u"Quality Elevation";
constexpr char16_t kUse16BitColorValue[] = u"Use 16 Bit Color Textures";
constexpr char16_t kUse16BitElevationValue[] = u"Use 16 Bit Elevation";
constexpr char16_t kUseCacheValue[] = u"Use Cache";
constexpr char16_t kMaxCacheSizeValue[] = u"Max. Cache Size";
// Read and then deleted by ReadSettings, never written: its presence means the budgets have to be
// derived again.
constexpr char16_t kLegacyMaxMemoryValue[] = u"Max. Memory Usage";
constexpr char16_t kVectorTileSizeValue[] = u"Max. Vector Tile Size";
constexpr char16_t kPromptValue[] = u"Prompt to Update Cache Monthly";
constexpr char16_t kViewportWidthValue[] = u"Maximum internal viewport width";
constexpr char16_t kViewportHeightValue[] = u"Maximum internal viewport height";
constexpr char16_t kLodImageValue[] = u"LOD: Image";
constexpr char16_t kLodElevationValue[] = u"LOD: Elevation";
constexpr char16_t kAlphaThresholdValue[] = u"Alpha Threshold";

// Budget values by memory kind.
constexpr const char16_t* kBudgetValues[GlobeAdvancedOptions::kMemoryKinds] = {
    u"Max. Raster Texture Memory in Mb", u"Max. Elevation Memory in Mb",  u"Max. Point Memory in Mb",
    u"Max. Line Memory in Mb",           u"Max. Multipatch Memory in Mb", u"Max. Vector Texture Memory in Mb",
    u"Max. Text Memory in Mb"};
// The order in which budgets are written.
constexpr int kBudgetWriteOrder[] = {0, 5, 1, 2, 3, 4, 6};

// SetMaxVectorTileSize clamps to this range: 100 becomes 256 and 100000 becomes 65536.
constexpr uint32_t kMinVectorTileSize = 256;
constexpr uint32_t kMaxVectorTileSize = 65536;

// VARIANT_TRUE is -1, so the two helpers translate instead of casting: a nonzero DWORD becomes -1
// in memory and goes back to the registry as 1.
VARIANT_BOOL ToVariantBool(DWORD value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }
DWORD FromVariantBool(VARIANT_BOOL value) { return value ? 1u : 0u; }

// trunc(value) for a registry DWORD or a budget; NaN gives 0 and values out of
// range saturate, so no conversion is ever undefined.
LONG TruncToLong(double value) {
  // NaN has to be tested first, because both range comparisons are false for it and it would reach
  // the cast.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<LONG>::max();
  if (value <= -2147483648.0) return std::numeric_limits<LONG>::min();
  return static_cast<LONG>(value);
}

// Gives 0 when the query fails; the constructor and ReadSettings then end up at their lower
// bounds, 777 and 400.
DWORDLONG TotalPhysicalBytes() {
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx fails unless the structure's size is filled in before the call.
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}


// Creates the helper object through IUnknown, then asks it for the interface. Both callers test
// the result before using it.
velmar::ComPtr<IDirectoryHelper> DirectoryHelper() {
  velmar::ComPtr<IUnknown> unknown(CLSID_DirectoryHelper);
  return velmar::ComPtr<IDirectoryHelper>(unknown);
}

// Creates the folder through the object model's folder maker; false when the
// maker is missing or fails.
bool CreateFolder(const String& folder) {
  velmar::ComPtr<ISystemUtilities> maker(CLSID_SystemUtilities);
  if (!maker) return false;
  BString path(folder);
  return SUCCEEDED(maker->CreateFolder(path));
}

// An empty path counts as a missing folder without asking the system.
bool FolderExists(const String& folder) { return !folder.IsEmpty() && nimbrel::win::FolderExists(folder.c_str()); }

// Guards each index into the level-of-detail arrays that comes from a caller.
bool ValidDetailKind(int kind) { return kind >= 0 && kind < GlobeAdvancedOptions::kDetailKinds; }

// The decimal separator of a number text: '.' when a '.' occurs and either no
// ',' or the '.' comes after the ','; ',' when only ',' occurs or it comes
// after the '.'; none (either is accepted) otherwise.
char16_t DecimalSeparatorOf(const String& text) {
  // The later of the two signs is taken as the decimal one and the earlier as grouping: "1,234.5"
  // gives '.', "1.234,5" gives ',' and "0,05" gives ','.
  const int dot = text.Find(u'.');
  const int comma = text.Find(u',');
  if (dot >= 0 && (comma < 0 || dot > comma)) return u'.';
  if (comma >= 0) return u',';
  return 0;
}

// The engine's memory kinds of the options' kinds 0 to 6 (the vector
// texture kind 5 has no memory kind of its own: it is texture usage).
constexpr int kEngineMemoryKind[GlobeAdvancedOptions::kMemoryKinds] = {0, 1, 5, 2, 4, -1, 3};

// The caller owns the new BSTR and frees it. Empty text still yields a non-null BSTR of length
// zero and S_OK, so only a failed allocation reports an error, with a null result.
HRESULT GiveBstr(const String& text, BSTR* out) {
  *out = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.Length()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// Every member that ReadSettings may leave alone needs its default first, since a missing key or
// value simply keeps what is there.
GlobeAdvancedOptions::GlobeAdvancedOptions(IUnknown* outer) : velmar::Unknown(outer) {
  for (int kind = 0; kind < kCompressionKinds; ++kind) {
    lossy_[kind] = kind == 0 ? VARIANT_TRUE : VARIANT_FALSE;
    quality_[kind] = 75;
  }
  SetDefaultCachePath();
  // Physical memory in megabytes less 100, held between 777 and the largest LONG: 8 GiB gives 8192
  // - 100 = 8092, and a failed query gives -100, hence 777. The 64-bit type keeps the subtraction
  // signed.
  const int64_t totalMb = static_cast<int64_t>(TotalPhysicalBytes() >> 20) - 100;
  maxMemoryUsageMb_ = static_cast<LONG>(std::clamp<int64_t>(totalMb, 777, std::numeric_limits<LONG>::max()));
  ReadSettings();
  // Comes last because it must test the path that was finally chosen, stored or default.
  EnsureCacheFolder();
}

GlobeAdvancedOptions::~GlobeAdvancedOptions() = default;

HRESULT GlobeAdvancedOptions::InternalQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // One pointer answers for all three interface versions, which relies on the newest one extending
  // the older two.
  if (riid == __uuidof(IGlobeAdvancedOptions3) || riid == __uuidof(IGlobeAdvancedOptions2) ||
      riid == __uuidof(IGlobeAdvancedOptions))
    return GiveInterface(static_cast<IGlobeAdvancedOptions3*>(this), ppv);
  return Unknown::InternalQueryInterface(riid, ppv);
}

const WCHAR* GlobeAdvancedOptions::GetClassName() { return u"GlobeAdvancedOptions"; }

HRESULT GlobeAdvancedOptions::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_GlobeAdvancedOptions;
  return S_OK;
}

// ---- settings

void GlobeAdvancedOptions::ReadSettings() {
  HKEY key = nullptr;
  if (velmar::OpenSettingsKey(&key) != ERROR_SUCCESS) return;  // defaults, nothing written back

  String text;
  // An empty stored path is treated like a missing one, so the default path and its flag stay.
  if (velmar::ReadRegistryText(key, kCachePathValue, &text) && !text.IsEmpty()) {
    cachePath_ = text;
    cachePathIsDefault_ = false;
  }

  DWORD value = 0;
  if (velmar::ReadRegistryDword(key, kLossyTextureValue, &value)) lossy_[0] = ToVariantBool(value);
  if (velmar::ReadRegistryDword(key, kLossyElevationValue, &value)) lossy_[1] = ToVariantBool(value);
  // The low 16 bits restore the signed short that WriteSettings sign-extended: -1 is stored as
  // 0xFFFFFFFF and read back as -1.
  if (velmar::ReadRegistryDword(key, kQualityTextureValue, &value)) quality_[0] = static_cast<short>(value & 0xFFFF);
  if (velmar::ReadRegistryDword(key, kQualityElevationValue, &value)) quality_[1] = static_cast<short>(value & 0xFFFF);
  if (velmar::ReadRegistryDword(key, kUse16BitColorValue, &value)) use16BitColorTextures_ = ToVariantBool(value);
  if (velmar::ReadRegistryDword(key, kUse16BitElevationValue, &value)) use16BitElevation_ = ToVariantBool(value);
  if (velmar::ReadRegistryDword(key, kUseCacheValue, &value)) useCache_ = ToVariantBool(value);
  if (velmar::ReadRegistryDword(key, kMaxCacheSizeValue, &value)) maxCacheSizeMb_ = static_cast<double>(value);

  // Memory budgets: complete sets are kept; a legacy maximum or an incomplete
  // set makes them derived from the machine's memory.
  bool legacy = false;
  // Stays false for a legacy maximum or when the elevation budget is absent; it decides both the
  // derivation below and whether budgets are written back.
  bool budgetsComplete = false;
  if (velmar::ReadRegistryDword(key, kLegacyMaxMemoryValue, &value)) {
    maxMemoryUsageMb_ = static_cast<LONG>(value);
    legacy = true;
  }
  // Raster and vector are read even beside a legacy maximum. The derivation below replaces raster
  // but never assigns vector, so a stored vector budget survives it.
  if (velmar::ReadRegistryDword(key, kBudgetValues[kRaster], &value)) budgets_[kRaster] = static_cast<LONG>(value);
  if (velmar::ReadRegistryDword(key, kBudgetValues[kVector], &value)) budgets_[kVector] = static_cast<LONG>(value);
  // The elevation value alone marks a stored set as complete. Other kinds that are missing keep
  // the values they already had.
  if (!legacy && velmar::ReadRegistryDword(key, kBudgetValues[kElevation], &value)) {
    budgets_[kElevation] = static_cast<LONG>(value);
    for (int kind : {kPoint, kLine, kMultipatch, kText}) {
      if (velmar::ReadRegistryDword(key, kBudgetValues[kind], &value)) budgets_[kind] = static_cast<LONG>(value);
    }
    // With stored budgets the maximum is their sum, not the constructor's estimate from physical
    // memory.
    maxMemoryUsageMb_ = BudgetSum();
    budgetsComplete = true;
  }
  if (!budgetsComplete) {
    // Scales with physical memory and rounds to the nearest whole number: 2134736896 bytes give
    // 500, twice that gives 1000. Raster never falls below 400, which is also the result when the
    // memory query returns 0.
    const double derived = std::trunc(static_cast<double>(TotalPhysicalBytes()) * 500.0 / 2134736896.0 + 0.5);
    budgets_[kRaster] = std::max<LONG>(TruncToLong(derived), 400);
    // The other budgets are fractions of raster, truncated: 500 gives 100 for elevation and
    // multipatch, 66 for point and line, and 33 for text.
    const float r = static_cast<float>(budgets_[kRaster]);
    budgets_[kElevation] = budgets_[kMultipatch] = TruncToLong(r * 0.2f);
    budgets_[kPoint] = budgets_[kLine] = TruncToLong(r * 0.1333f);
    budgets_[kText] = TruncToLong(r * 0.0666f);
    // The maximum may be lowered to the sum of the budgets but is not raised to it, so a smaller
    // legacy maximum stays in force.
    maxMemoryUsageMb_ = std::min(maxMemoryUsageMb_, BudgetSum());
    // Left in place, the legacy value would force a new derivation at every start. Once it is gone
    // and the budgets are written below, the next start finds a complete set.
    if (legacy) RegDeleteValueW(key, kLegacyMaxMemoryValue);
  }

  if (velmar::ReadRegistryDword(key, kVectorTileSizeValue, &value)) maxVectorTileSize_ = value;
  if (velmar::ReadRegistryDword(key, kPromptValue, &value)) promptToUpdateCacheMonthly_ = ToVariantBool(value);
  if (velmar::ReadRegistryDword(key, kViewportWidthValue, &value)) maxInternalViewportWidth_ = static_cast<LONG>(value);
  if (velmar::ReadRegistryDword(key, kViewportHeightValue, &value))
    maxInternalViewportHeight_ = static_cast<LONG>(value);
  // Levels are stored as whole percents: 45 is read as 0.45.
  if (velmar::ReadRegistryDword(key, kLodImageValue, &value)) levelOfDetail_[0] = static_cast<LONG>(value) * 0.01;
  if (velmar::ReadRegistryDword(key, kLodElevationValue, &value)) levelOfDetail_[1] = static_cast<LONG>(value) * 0.01;

  bool alphaRead = false;
  double alpha = 0.0;
  // The separator is worked out from the text itself, so "0.050" and "0,050" both parse whatever
  // the locale.
  if (velmar::ReadRegistryText(key, kAlphaThresholdValue, &text) &&
      StringToValue(text.c_str(), alpha, DecimalSeparatorOf(text))) {
    // A number outside 0 to 1 is replaced by 0.05, and alphaRead stays false so that the
    // replacement is written back.
    if (alpha >= 0.0 && alpha <= 1.0) {
      alphaThreshold_ = static_cast<float>(alpha);
      alphaRead = true;
    } else {
      alphaThreshold_ = 0.05f;
    }
  } else {
    alphaThreshold_ = -alphaThreshold_;
  }
  // Closed before the write-back because WriteSettings opens the key for itself.
  RegCloseKey(key);

  // Writes back when anything had to be derived or replaced, so that the next start finds full
  // settings. Budgets go along only if they were derived just now.
  if (!(budgetsComplete && !legacy && alphaRead)) WriteSettings(!budgetsComplete);
}

// Re-reads just the path, for getters that find it empty. On failure the path and its flag are
// left as they were.
void GlobeAdvancedOptions::ReadCachePath() {
  HKEY key = nullptr;
  if (velmar::OpenSettingsKey(&key) != ERROR_SUCCESS) return;
  String text;
  if (velmar::ReadRegistryText(key, kCachePathValue, &text) && !text.IsEmpty()) {
    cachePath_ = text;
    cachePathIsDefault_ = false;
  }
  RegCloseKey(key);
}

void GlobeAdvancedOptions::SetDefaultCachePath() {
  // While this flag is set, WriteSettings leaves the path out, so a default location is never
  // stored as if the user had chosen it.
  cachePathIsDefault_ = true;
  cachePath_.Clear();
  velmar::ComPtr<IDirectoryHelper> helper = DirectoryHelper();
  // Without the helper the path stays empty; GetCachePath and ShortenCachePath try again when they
  // meet an empty path.
  if (!helper) return;
  BString folder;
  if (SUCCEEDED(helper->GetFolderPath(kDirectoryKindGlobeCache, &folder))) cachePath_ = folder.ToString();
}

// A path that neither exists nor can be created is given up for the default one. The last
// creation's result is ignored, so the folder may still be missing afterwards.
void GlobeAdvancedOptions::EnsureCacheFolder() {
  if (FolderExists(cachePath_)) return;
  if (CreateFolder(cachePath_)) return;
  SetDefaultCachePath();
  if (!FolderExists(cachePath_)) CreateFolder(cachePath_);
}

// Fails only when the key cannot be opened. Budgets are optional because Save leaves them out.
HRESULT GlobeAdvancedOptions::WriteSettings(bool writeBudgets) {
  HKEY key = nullptr;
  if (velmar::OpenSettingsKey(&key, true) != ERROR_SUCCESS) return E_FAIL;

  // Single writes that fail are ignored: the rest still reach the key.
  if (!cachePathIsDefault_) velmar::WriteRegistryText(key, kCachePathValue, cachePath_.c_str());
  velmar::WriteRegistryDword(key, kLossyTextureValue, FromVariantBool(lossy_[0]));
  velmar::WriteRegistryDword(key, kLossyElevationValue, FromVariantBool(lossy_[1]));
  velmar::WriteRegistryDword(key, kQualityTextureValue, static_cast<DWORD>(static_cast<LONG>(quality_[0])));
  velmar::WriteRegistryDword(key, kQualityElevationValue, static_cast<DWORD>(static_cast<LONG>(quality_[1])));
  velmar::WriteRegistryDword(key, kUse16BitColorValue, FromVariantBool(use16BitColorTextures_));
  velmar::WriteRegistryDword(key, kUse16BitElevationValue, FromVariantBool(use16BitElevation_));
  velmar::WriteRegistryDword(key, kUseCacheValue, FromVariantBool(useCache_));
  // Whole megabytes only: 1024.7 is stored as 1024, and a size beyond the LONG range saturates.
  velmar::WriteRegistryDword(key, kMaxCacheSizeValue, static_cast<DWORD>(TruncToLong(maxCacheSizeMb_)));
  if (writeBudgets) {
    for (int kind : kBudgetWriteOrder)
      velmar::WriteRegistryDword(key, kBudgetValues[kind], static_cast<DWORD>(budgets_[kind]));
  }
  velmar::WriteRegistryDword(key, kVectorTileSizeValue, maxVectorTileSize_);
  velmar::WriteRegistryDword(key, kPromptValue, FromVariantBool(promptToUpdateCacheMonthly_));
  velmar::WriteRegistryDword(key, kViewportWidthValue, static_cast<DWORD>(maxInternalViewportWidth_));
  velmar::WriteRegistryDword(key, kViewportHeightValue, static_cast<DWORD>(maxInternalViewportHeight_));
  // Adding 0.5 before truncation absorbs binary rounding: 0.29 * 100 comes out just under 29 and
  // would otherwise be stored as 28.
  velmar::WriteRegistryDword(key, kLodImageValue,
                             static_cast<DWORD>(TruncToLong(levelOfDetail_[0] * 100.0 + 0.5)));
  velmar::WriteRegistryDword(key, kLodElevationValue,
                             static_cast<DWORD>(TruncToLong(levelOfDetail_[1] * 100.0 + 0.5)));
  // A threshold outside 0 to 1, or NaN, is not written, and the registry keeps its earlier text.
  // Three decimals are kept, so 0.05 becomes "0.050".
  if (alphaThreshold_ >= 0.0f && alphaThreshold_ <= 1.0f) {
    const String text = String::Formatted(u"%.3f", static_cast<double>(alphaThreshold_));
    velmar::WriteRegistryText(key, kAlphaThresholdValue, text.c_str());
  }
  RegCloseKey(key);
  return S_OK;
}

// Seven LONGs can exceed the range of one, so the sum is taken in 64 bits and saturated at the
// end.
LONG GlobeAdvancedOptions::BudgetSum() const {
  int64_t sum = 0;
  for (LONG budget : budgets_) sum += budget;
  return static_cast<LONG>(std::clamp<int64_t>(sum, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max()));
}

// ---- IGlobeAdvancedOptions

HRESULT GlobeAdvancedOptions::GetDefaultLossyCompression(LONG kind, VARIANT_BOOL* lossy) {
  // Gives the same rule as the constructor's defaults, lossy for kind 0 (texture) and not for kind
  // 1 (elevation); the two must change together.
  if (!lossy) return E_POINTER;
  if (kind < 0 || kind >= kCompressionKinds) return E_INVALIDARG;
  *lossy = kind == 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::GetCompression(LONG kind, VARIANT_BOOL* lossy, short* quality) {
  // Both pointers are checked before either is written, so a failing call leaves the caller's
  // variables untouched.
  if (!lossy || !quality) return E_POINTER;
  if (kind < 0 || kind >= kCompressionKinds) return E_INVALIDARG;
  *lossy = lossy_[kind];
  *quality = quality_[kind];
  return S_OK;
}

HRESULT GlobeAdvancedOptions::SetCompression(LONG kind, VARIANT_BOOL lossy, short quality) {
  if (kind < 0 || kind >= kCompressionKinds) return E_INVALIDARG;
  // Unchanged values return early, which spares a rewrite of the whole settings key; the other
  // saving setters follow the same pattern.
  if (lossy_[kind] == lossy && quality_[kind] == quality) return S_OK;
  lossy_[kind] = lossy;
  quality_[kind] = quality;
  return Save();
}

HRESULT GlobeAdvancedOptions::GetUse16BitColorTextures(VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  *value = use16BitColorTextures_;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::PutUse16BitColorTextures(VARIANT_BOOL value) {
  if (use16BitColorTextures_ == value) return S_OK;
  use16BitColorTextures_ = value;
  return Save();
}

HRESULT GlobeAdvancedOptions::GetUse16BitElevation(VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  *value = use16BitElevation_;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::PutUse16BitElevation(VARIANT_BOOL value) {
  if (use16BitElevation_ == value) return S_OK;
  use16BitElevation_ = value;
  return Save();
}

HRESULT GlobeAdvancedOptions::GetCachePath(BSTR* path) {
  if (!path) return E_POINTER;
  // An empty path means that no default could be found earlier, so the registry is tried again
  // first and the default location after it.
  if (cachePath_.IsEmpty()) {
    ReadCachePath();
    if (cachePath_.IsEmpty()) SetDefaultCachePath();
  }
  return GiveBstr(cachePath_, path);
}

HRESULT GlobeAdvancedOptions::SetCachePath(BSTR path) {
  // A null BSTR has length 0 and is read as empty text, which asks for the default path.
  cachePath_ = String(std::u16string_view(path ? path : u"", SysStringLen(path)));
  cachePathIsDefault_ = cachePath_.IsEmpty();
  if (!cachePathIsDefault_) {
    String name;
    // Without the helper the name stays empty, and the given folder is then used as it is.
    if (velmar::ComPtr<IDirectoryHelper> helper = DirectoryHelper()) {
      BString answer;
      if (SUCCEEDED(helper->GetFolderName(kDirectoryKindGlobeCache, &answer))) name = answer.ToString();
    }
    // Trailing separators go first; otherwise the last folder name would come out empty and the
    // cache name would be added twice.
    String folder = cachePath_;
    while (folder.Length() > 1 && (folder.EndsWith(u"\\") || folder.EndsWith(u"/"))) folder.Delete(folder.Length() - 1);
    const int separator = std::max(folder.ReverseFind(u'\\'), folder.ReverseFind(u'/'));
    if (!name.IsEmpty() && !folder.Mid(separator + 1).EqualsNoCase(name)) {
      EnsureTrailingSeparator(folder);
      folder += name;
    }
    cachePath_ = folder;
    // A folder that cannot be made sends the call down the default branch below.
    if (!FolderExists(cachePath_) && !CreateFolder(cachePath_)) cachePathIsDefault_ = true;
  }
  HRESULT result = S_OK;
  if (cachePathIsDefault_) {
    // S_FALSE is still a success code; it tells the caller that the default path is in use instead
    // of the one given.
    result = S_FALSE;
    SetDefaultCachePath();
    if (!FolderExists(cachePath_)) CreateFolder(cachePath_);
  }
  // The return value describes which folder was taken, not whether the registry write succeeded.
  Save();
  return result;
}

HRESULT GlobeAdvancedOptions::GetCacheSettings(VARIANT_BOOL* useCache, double* maxSizeMb) {
  if (!useCache || !maxSizeMb) return E_POINTER;
  *useCache = useCache_;
  *maxSizeMb = maxCacheSizeMb_;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::SetCacheSettings(VARIANT_BOOL useCache, double maxSizeMb) {
  useCache_ = useCache;
  if (!(maxSizeMb > 0.0)) return E_INVALIDARG;  // also NaN
  if (maxSizeMb == maxCacheSizeMb_) return S_OK;
  maxCacheSizeMb_ = maxSizeMb;
  return Save();
}

HRESULT GlobeAdvancedOptions::GetMaxMemoryUsage(LONG* mb) {
  if (!mb) return E_POINTER;
  *mb = maxMemoryUsageMb_;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::SetMaxMemoryUsage(LONG mb) {
  // Budgets scale with the new maximum. An old maximum of 0 (or below) gives
  // no ratio: the budgets then keep their values and the raster budget takes
  // what is missing.
  const LONG old = maxMemoryUsageMb_;
  maxMemoryUsageMb_ = mb;
  if (old > 0) {
    // Each budget keeps its share of the maximum: going from 1000 to 500 turns a raster budget of
    // 400 into 200.
    const float ratio = static_cast<float>(mb) / static_cast<float>(old);
    for (LONG& budget : budgets_) budget = TruncToLong(static_cast<double>(static_cast<float>(budget) * ratio));
  }
  // Truncation loses fractions, and raster receives the difference: from 100 to 50, budgets of 33,
  // 33 and 34 become 16, 16 and 17, which sum to 49, so a raster budget of 16 ends at 17. A sum
  // above the maximum is left alone.
  int64_t sum = 0;
  for (LONG budget : budgets_) sum += budget;
  if (sum < mb) budgets_[kRaster] = TruncToLong(static_cast<double>(budgets_[kRaster]) + static_cast<double>(mb - sum));
  if (engineMemory_) {
    // Vector is missing from this list because its engine kind is -1; its budget reaches the
    // engine through the texture call below, together with raster.
    for (MemoryKind kind : {kRaster, kElevation, kPoint, kLine, kText, kMultipatch})
      engineMemory_->SetMemory(kEngineMemoryKind[kind], static_cast<float>(budgets_[kind]));
    engineMemory_->SetMaxTextureUsage(static_cast<float>(budgets_[kRaster]), static_cast<float>(budgets_[kVector]));
  }
  return S_OK;
}

HRESULT GlobeAdvancedOptions::GetFixedLevelOfDetail(short* fixed) {
  if (!fixed) return E_POINTER;
  *fixed = fixedLevelOfDetail_;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::PutFixedLevelOfDetail(short fixed) {
  // Kept in memory only, so there is no Save; the target frame rate is treated the same way.
  fixedLevelOfDetail_ = fixed;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::GetTargetFrameRate(double* rate) {
  if (!rate) return E_POINTER;
  *rate = targetFrameRate_;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::PutTargetFrameRate(double rate) {
  targetFrameRate_ = rate;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::GetLevelOfDetail(int kind, double* value) {
  if (!value) return E_POINTER;
  // A kind of 0 or more asks for the effective level: capped at the maximum, reduced by the
  // offset, then held between 0 and the maximum. A level of 0.45 with maximum 1 and offset 0.1
  // gives 0.35. The inner max keeps the clamp's bounds in order if the maximum is negative.
  if (kind >= 0) {
    if (!ValidDetailKind(kind)) return E_INVALIDARG;
    const double maximum = levelOfDetailMax_[kind];
    const double v = std::min(maximum, levelOfDetail_[kind]) - levelOfDetailOffset_[kind];
    *value = std::clamp(v, 0.0, std::max(maximum, 0.0));
    return S_OK;
  }
  // Negative kinds ask for the plain level without maximum or offset: -1 is entry 0 and -2 is
  // entry 1. Adding 1 before negating keeps even the smallest int in range.
  const int entry = -(kind + 1);  // never overflows
  if (!ValidDetailKind(entry)) return E_INVALIDARG;
  *value = std::clamp(levelOfDetail_[entry], 0.0, 1.0);
  return S_OK;
}

HRESULT GlobeAdvancedOptions::SetLevelOfDetail(int kind, double value) {
  if (!ValidDetailKind(kind)) return E_INVALIDARG;
  if (levelOfDetail_[kind] == value) return S_OK;
  // Stored as given; the limits are applied when GetLevelOfDetail reads it. Negative kinds are
  // accepted only there.
  levelOfDetail_[kind] = value;
  return Save();
}

// Budgets are left out here; they are written when ReadSettings has derived them.
HRESULT GlobeAdvancedOptions::Save() { return WriteSettings(false); }

HRESULT GlobeAdvancedOptions::GetLowerLimit(double* value) {
  if (!value) return E_POINTER;
  *value = lowerLimit_;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::PutLowerLimit(double value) {
  lowerLimit_ = value;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::GetUpperLimit(double* value) {
  if (!value) return E_POINTER;
  *value = upperLimit_;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::PutUpperLimit(double value) {
  upperLimit_ = value;
  return S_OK;
}

// Nothing is saved, since the limits have no registry value.
HRESULT GlobeAdvancedOptions::ResetLimits() {
  lowerLimit_ = 0.1;
  upperLimit_ = 1.0;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::ResetLevelOfDetail() {
  levelOfDetail_[0] = 0.45;
  levelOfDetail_[1] = 0.5;
  // Offsets are cleared too, or the effective level would still differ from the reset one. Only
  // the two levels reach the registry, as 45 and 50.
  for (double& offset : levelOfDetailOffset_) offset = 0.0;
  return Save();
}

// ---- IGlobeAdvancedOptions2

HRESULT GlobeAdvancedOptions::SetMaxVectorTileSize(LONG size) {
  // Clamping in 64 bits before the unsigned cast sends a negative size to 256 instead of wrapping
  // it to a huge one. The comparison below uses the clamped value, so repeating an oversized
  // request does not save again.
  const uint32_t clamped =
      static_cast<uint32_t>(std::clamp<int64_t>(size, kMinVectorTileSize, kMaxVectorTileSize));
  if (clamped == maxVectorTileSize_) return S_OK;
  maxVectorTileSize_ = clamped;
  return Save();
}

HRESULT GlobeAdvancedOptions::GetMaxVectorTileSize(LONG* size) {
  if (!size) return E_POINTER;
  *size = static_cast<LONG>(maxVectorTileSize_);
  return S_OK;
}

HRESULT GlobeAdvancedOptions::PutPromptToUpdateCacheMonthly(VARIANT_BOOL prompt) {
  if (promptToUpdateCacheMonthly_ == prompt) return S_OK;
  promptToUpdateCacheMonthly_ = prompt;
  return Save();
}

HRESULT GlobeAdvancedOptions::GetPromptToUpdateCacheMonthly(VARIANT_BOOL* prompt) {
  if (!prompt) return E_POINTER;
  *prompt = promptToUpdateCacheMonthly_;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::GetMemoryUsage(LONG kind, LONG* budgetMb, float* currentMb) {
  if (!budgetMb || !currentMb) return E_POINTER;
  // An unknown memory kind gives E_FAIL here and in SetMemoryBudget, unlike the E_INVALIDARG of
  // the compression and detail methods.
  if (kind < 0 || kind >= kMemoryKinds) return E_FAIL;
  *budgetMb = budgets_[kind];
  *currentMb = 0.0f;
  // Without an engine memory object the current usage is reported as 0 and the call still
  // succeeds.
  if (engineMemory_) {
    // Raster and vector textures are measured by one texture call that fills both numbers. Vector
    // must not reach the lookup in the other branch, where its engine kind is -1.
    if (kind == kRaster || kind == kVector) {
      double raster = 0.0;
      double vector = 0.0;
      engineMemory_->GetCurrentTextureUsage(&raster, &vector);
      *currentMb = static_cast<float>(kind == kRaster ? raster : vector);
    } else {
      *currentMb = static_cast<float>(engineMemory_->GetMemoryUsage(kEngineMemoryKind[kind]));
    }
  }
  return S_OK;
}

HRESULT GlobeAdvancedOptions::SetMemoryBudget(LONG kind, LONG mb) {
  if (kind < 0 || kind >= kMemoryKinds) return E_FAIL;
  budgets_[kind] = mb;
  // Keeps the maximum equal to the sum of the budgets, which SetMaxMemoryUsage later uses as the
  // base of its ratio.
  maxMemoryUsageMb_ = BudgetSum();
  return S_OK;
}

HRESULT GlobeAdvancedOptions::GetMaxInternalViewport(LONG* width, LONG* height) {
  if (!width || !height) return E_POINTER;
  *width = maxInternalViewportWidth_;
  *height = maxInternalViewportHeight_;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::SetMaxInternalViewport(LONG width, LONG height) {
  // Both sizes are compared together, so changing either one leads to a single save of the pair.
  if (width == maxInternalViewportWidth_ && height == maxInternalViewportHeight_) return S_OK;
  maxInternalViewportWidth_ = width;
  maxInternalViewportHeight_ = height;
  return Save();
}

// ---- IGlobeAdvancedOptions3

HRESULT GlobeAdvancedOptions::GetLevelOfDetailOffset(int kind, double* offset) {
  if (!offset) return E_POINTER;
  if (!ValidDetailKind(kind)) return E_INVALIDARG;
  *offset = levelOfDetailOffset_[kind];
  return S_OK;
}

HRESULT GlobeAdvancedOptions::PutLevelOfDetailOffset(int kind, double offset) {
  if (!ValidDetailKind(kind)) return E_INVALIDARG;
  // Takes effect at the next GetLevelOfDetail with the same kind and is not stored;
  // ResetLevelOfDetail sets it back to 0.
  levelOfDetailOffset_[kind] = offset;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::GetAlphaThreshold(float* threshold) {
  if (!threshold) return E_POINTER;
  *threshold = alphaThreshold_;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::SetAlphaThreshold(float threshold) {
  if (threshold == alphaThreshold_) return S_OK;
  // A value outside 0 to 1 is kept and returned by the getter, but WriteSettings then leaves the
  // stored threshold alone.
  alphaThreshold_ = threshold;
  return Save();
}

HRESULT GlobeAdvancedOptions::PutDictionaryPathLimit(uint32_t limit) {
  // Used by ShortenCachePath from its next call on; not stored in the registry.
  dictionaryPathLimit_ = limit;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::GetDictionaryPathLimit(uint32_t* limit) {
  if (!limit) return E_POINTER;
  *limit = dictionaryPathLimit_;
  return S_OK;
}

HRESULT GlobeAdvancedOptions::ShortenCachePath(BSTR* subPath) {
  if (!subPath) return E_POINTER;
  // Recovers an empty path in the same order as GetCachePath, registry first and default second,
  // so both methods work from the same folder.
  if (cachePath_.IsEmpty()) {
    ReadCachePath();
    if (cachePath_.IsEmpty()) SetDefaultCachePath();
  }
  // The shared function gets everything it needs in this structure, and its result is returned
  // unchanged.
  velmar::CachePathDictionarySettings settings;
  settings.cachePath = cachePath_;
  settings.pathLimit = dictionaryPathLimit_;
  settings.useGuidNames = useGuidNames_;
  return velmar::ShortenCachePath(settings, subPath);
}
