#pragma once
// GlobeAdvancedOptions: the globe options object. Each instance reads the
// options from the current user's settings key when it is made and writes
// them back through Save (which every persisting setter calls itself).
//
// The options interfaces: IGlobeAdvancedOptions3 derives from
// IGlobeAdvancedOptions2, which derives from IGlobeAdvancedOptions; the
// object answers all three ids with the same sub-object, so callers rely on
// the slot numbers below, whichever id they asked for. Memory kinds: 0 raster
// texture, 1 elevation, 2 point, 3 line, 4 multipatch, 5 vector texture,
// 6 text. Level-of-detail kinds: 0 image, 1 elevation, 2 a third entry
// (no registry value; 0.5 with maximum 1.0); GetLevelOfDetail also takes
// -1, -2, -3 (the same entries without offset or maximum). Other kinds:
// E_INVALIDARG. Compression kinds 2 to 5 start lossless with quality 75.
#include <cstdint>

#include "framework/Unknown.h"
#include "platform/orbicon/EngineTypes.h"
#include "platform/plinthos/String.h"
#include "platform/windows/WinTypes.h"

inline constexpr CLSID CLSID_GlobeAdvancedOptions = MakeGuid("CAE0885C-7728-4ECA-A339-1B0024932C87");

struct IGlobeAdvancedOptions : IUnknown {
  NIMBREL_IID("3C8002F9-226F-4E42-9D6B-78791DC3D7E7")
  virtual HRESULT GetDefaultLossyCompression(LONG kind, VARIANT_BOOL* lossy) = 0;      // 3
  virtual HRESULT GetCompression(LONG kind, VARIANT_BOOL* lossy, short* quality) = 0;  // 4
  virtual HRESULT SetCompression(LONG kind, VARIANT_BOOL lossy, short quality) = 0;    // 5
  virtual HRESULT GetUse16BitColorTextures(VARIANT_BOOL* value) = 0;                  // 6
  virtual HRESULT PutUse16BitColorTextures(VARIANT_BOOL value) = 0;                   // 7
  virtual HRESULT GetUse16BitElevation(VARIANT_BOOL* value) = 0;                      // 8
  virtual HRESULT PutUse16BitElevation(VARIANT_BOOL value) = 0;                       // 9
  virtual HRESULT GetCachePath(BSTR* path) = 0;                                       // 10
  virtual HRESULT SetCachePath(BSTR path) = 0;                                        // 11
  virtual HRESULT GetCacheSettings(VARIANT_BOOL* useCache, double* maxSizeMb) = 0;    // 12
  virtual HRESULT SetCacheSettings(VARIANT_BOOL useCache, double maxSizeMb) = 0;      // 13
  virtual HRESULT GetMaxMemoryUsage(LONG* mb) = 0;                                    // 14
  virtual HRESULT SetMaxMemoryUsage(LONG mb) = 0;                                     // 15
  virtual HRESULT GetFixedLevelOfDetail(short* fixed) = 0;                            // 16
  virtual HRESULT PutFixedLevelOfDetail(short fixed) = 0;                             // 17
  virtual HRESULT GetTargetFrameRate(double* rate) = 0;                               // 18
  virtual HRESULT PutTargetFrameRate(double rate) = 0;                                // 19
  virtual HRESULT GetLevelOfDetail(int kind, double* value) = 0;                      // 20
  virtual HRESULT SetLevelOfDetail(int kind, double value) = 0;                       // 21
  virtual HRESULT Save() = 0;                                                         // 22
  virtual HRESULT GetLowerLimit(double* value) = 0;                                   // 23
  virtual HRESULT PutLowerLimit(double value) = 0;                                    // 24
  virtual HRESULT GetUpperLimit(double* value) = 0;                                   // 25
  virtual HRESULT PutUpperLimit(double value) = 0;                                    // 26
  virtual HRESULT ResetLimits() = 0;                                                  // 27
  virtual HRESULT ResetLevelOfDetail() = 0;                                           // 28
};

struct IGlobeAdvancedOptions2 : IGlobeAdvancedOptions {
  NIMBREL_IID("A1407E3C-9C23-433E-8245-2785541C7863")
  virtual HRESULT SetMaxVectorTileSize(LONG size) = 0;                                // 29
  virtual HRESULT GetMaxVectorTileSize(LONG* size) = 0;                               // 30
  virtual HRESULT PutPromptToUpdateCacheMonthly(VARIANT_BOOL prompt) = 0;             // 31
  virtual HRESULT GetPromptToUpdateCacheMonthly(VARIANT_BOOL* prompt) = 0;            // 32
  virtual HRESULT GetMemoryUsage(LONG kind, LONG* budgetMb, float* currentMb) = 0;    // 33
  virtual HRESULT SetMemoryBudget(LONG kind, LONG mb) = 0;                            // 34
  virtual HRESULT GetMaxInternalViewport(LONG* width, LONG* height) = 0;              // 35
  virtual HRESULT SetMaxInternalViewport(LONG width, LONG height) = 0;                // 36
};

struct IGlobeAdvancedOptions3 : IGlobeAdvancedOptions2 {
  NIMBREL_IID("A8132C1E-00F2-49A3-BBAA-D0D951895686")
  virtual HRESULT GetLevelOfDetailOffset(int kind, double* offset) = 0;               // 37
  virtual HRESULT PutLevelOfDetailOffset(int kind, double offset) = 0;                // 38
  virtual HRESULT GetAlphaThreshold(float* threshold) = 0;                            // 39
  virtual HRESULT SetAlphaThreshold(float threshold) = 0;                             // 40
  virtual HRESULT PutDictionaryPathLimit(uint32_t limit) = 0;                         // 41
  virtual HRESULT GetDictionaryPathLimit(uint32_t* limit) = 0;                        // 42
  virtual HRESULT ShortenCachePath(BSTR* subPath) = 0;                                // 43
};

class GlobeAdvancedOptions : public velmar::Unknown, public IGlobeAdvancedOptions3 {
 public:
  enum MemoryKind { kRaster = 0, kElevation, kPoint, kLine, kMultipatch, kVector, kText, kMemoryKinds };
  static constexpr int kCompressionKinds = 6;
  static constexpr int kDetailKinds = 3;

  explicit GlobeAdvancedOptions(IUnknown* outer = nullptr);
  ~GlobeAdvancedOptions() override;

  VELMAR_DELEGATING_UNKNOWN

  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override;
  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;

  // IGlobeAdvancedOptions
  HRESULT GetDefaultLossyCompression(LONG kind, VARIANT_BOOL* lossy) override;
  HRESULT GetCompression(LONG kind, VARIANT_BOOL* lossy, short* quality) override;
  HRESULT SetCompression(LONG kind, VARIANT_BOOL lossy, short quality) override;
  HRESULT GetUse16BitColorTextures(VARIANT_BOOL* value) override;
  HRESULT PutUse16BitColorTextures(VARIANT_BOOL value) override;
  HRESULT GetUse16BitElevation(VARIANT_BOOL* value) override;
  HRESULT PutUse16BitElevation(VARIANT_BOOL value) override;
  HRESULT GetCachePath(BSTR* path) override;
  HRESULT SetCachePath(BSTR path) override;
  HRESULT GetCacheSettings(VARIANT_BOOL* useCache, double* maxSizeMb) override;
  HRESULT SetCacheSettings(VARIANT_BOOL useCache, double maxSizeMb) override;
  HRESULT GetMaxMemoryUsage(LONG* mb) override;
  HRESULT SetMaxMemoryUsage(LONG mb) override;
  HRESULT GetFixedLevelOfDetail(short* fixed) override;
  HRESULT PutFixedLevelOfDetail(short fixed) override;
  HRESULT GetTargetFrameRate(double* rate) override;
  HRESULT PutTargetFrameRate(double rate) override;
  HRESULT GetLevelOfDetail(int kind, double* value) override;
  HRESULT SetLevelOfDetail(int kind, double value) override;
  HRESULT Save() override;
  HRESULT GetLowerLimit(double* value) override;
  HRESULT PutLowerLimit(double value) override;
  HRESULT GetUpperLimit(double* value) override;
  HRESULT PutUpperLimit(double value) override;
  HRESULT ResetLimits() override;
  HRESULT ResetLevelOfDetail() override;
  // IGlobeAdvancedOptions2
  HRESULT SetMaxVectorTileSize(LONG size) override;
  HRESULT GetMaxVectorTileSize(LONG* size) override;
  HRESULT PutPromptToUpdateCacheMonthly(VARIANT_BOOL prompt) override;
  HRESULT GetPromptToUpdateCacheMonthly(VARIANT_BOOL* prompt) override;
  HRESULT GetMemoryUsage(LONG kind, LONG* budgetMb, float* currentMb) override;
  HRESULT SetMemoryBudget(LONG kind, LONG mb) override;
  HRESULT GetMaxInternalViewport(LONG* width, LONG* height) override;
  HRESULT SetMaxInternalViewport(LONG width, LONG height) override;
  // IGlobeAdvancedOptions3
  HRESULT GetLevelOfDetailOffset(int kind, double* offset) override;
  HRESULT PutLevelOfDetailOffset(int kind, double offset) override;
  HRESULT GetAlphaThreshold(float* threshold) override;
  HRESULT SetAlphaThreshold(float threshold) override;
  HRESULT PutDictionaryPathLimit(uint32_t limit) override;
  HRESULT GetDictionaryPathLimit(uint32_t* limit) override;
  HRESULT ShortenCachePath(BSTR* subPath) override;

  // Whether the cache path is the default one.
  bool CachePathIsDefault() const { return cachePathIsDefault_; }
  // The short-name form of the cache path dictionary: GUID names (the
  // default) or temporary-file names. No interface slot sets it.
  void SetUseGuidNames(bool useGuidNames) { useGuidNames_ = useGuidNames; }
  // The engine memory manager that SetMaxMemoryUsage hands the budgets to and
  // GetMemoryUsage asks for current usage (each engine manager has its own).
  // The display that owns the options and the engine attaches its manager's
  // memory and detaches it (null) before the manager goes. Without one the
  // budgets only change here and the current usage reads 0.
  void SetEngineMemory(vozMemory* memory) { engineMemory_ = memory; }

 private:
  void ReadSettings();
  void ReadCachePath();
  void SetDefaultCachePath();
  void EnsureCacheFolder();
  HRESULT WriteSettings(bool writeBudgets);
  LONG BudgetSum() const;

  VARIANT_BOOL lossy_[kCompressionKinds];
  short quality_[kCompressionKinds];
  VARIANT_BOOL use16BitColorTextures_ = VARIANT_TRUE;
  VARIANT_BOOL use16BitElevation_ = VARIANT_TRUE;
  String cachePath_;
  VARIANT_BOOL useCache_ = VARIANT_TRUE;
  VARIANT_BOOL promptToUpdateCacheMonthly_ = VARIANT_FALSE;
  double maxCacheSizeMb_ = 1200.0;
  uint32_t maxVectorTileSize_ = 65536;
  bool cachePathIsDefault_ = true;
  LONG maxMemoryUsageMb_ = 777;
  LONG budgets_[kMemoryKinds] = {500, 100, 66, 66, 300, 256, 33};
  short fixedLevelOfDetail_ = 1;
  double targetFrameRate_ = 30.0;
  double levelOfDetail_[kDetailKinds] = {0.45, 0.5, 0.5};
  double levelOfDetailOffset_[kDetailKinds] = {0.0, 0.0, 0.0};
  double levelOfDetailMax_[kDetailKinds] = {0.5, 0.7, 1.0};
  LONG maxInternalViewportWidth_ = 1024;
  LONG maxInternalViewportHeight_ = 768;
  double lowerLimit_ = 0.1;
  double upperLimit_ = 1.0;
  float alphaThreshold_ = -0.05f;
  uint32_t dictionaryPathLimit_ = 222;
  bool useGuidNames_ = true;
  vozMemory* engineMemory_ = nullptr;  // not owned
};
