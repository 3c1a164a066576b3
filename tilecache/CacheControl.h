#pragma once
// Cache usage accounting: the running total of megabytes that the disk cache
// holds, kept with the month of its last update in "CacheControl.dat" of
// the cache root (the folder that holds the layers' cache folders).
//
// "CacheControl.dat" of a cache root, two text lines ending in CR LF:
//   Usage: %f                      megabytes (1048576 bytes), six decimals
//   Last update in month %d        1 to 12
// Lines ending in LF alone read as well. A layer's cache folder may hold a
// "CacheControl.dat" of its own ("Removal mode: %d", "Fully cached: %d");
// here only its existence matters (RefreshCacheUsage).
//
// The folder walks count or delete only below the tracked cache root: the
// walked folder must name no ".." component, must lie inside the options'
// cache path (whole path components, so "cache" does not admit "cache2"),
// and no component from there down may be a symbolic link; the walks never
// descend through links. The cache path itself must hold the platform's
// default cache folder name as whole components.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/ComTypes.h"

inline constexpr char16_t kCacheControlFileName[] = u"CacheControl.dat";
inline constexpr char16_t kFullCachePropagationModeValue[] = u"Full Cache Propagation Mode";

// What the accounting needs of the display. The display implements it (or
// holds an object that does); tests use a small one.
class CacheAccountingHost {
 public:
  virtual ~CacheAccountingHost() = default;
  // The cache path of the display's options (GlobeAdvancedOptions): the
  // tracked root.
  virtual std::u16string GetCachePath() = 0;
  // The platform's default cache folder (name, or path) as the object
  // model's directory object answers it.
  virtual std::u16string GetDefaultCacheFolder() = 0;
  // The display's usage query: the usage of a folder's "CacheControl.dat"
  // (an empty folder meaning the cache path), which also sets the tracked
  // usage when the folder is the tracked root.
  virtual double GetFolderCacheUsage(const char16_t* folder, bool recompute);

  // The month of the last rewrite of "CacheControl.dat" (0 until read or
  // written).
  int cacheControlMonth = 0;
};

// The process-wide tracked usage in megabytes (of the tracked root).
double GetTrackedCacheUsage();
void SetTrackedCacheUsage(double megabytes);

// The cache root of a data path or cache folder: a trailing separator plus
// "Selection" (any case) is dropped first, then the text before the last
// '\', else before the last '/', else the whole text.
std::u16string GetCacheRootName(std::u16string_view folder);

// True when name is empty or equals the host's cache path, ignoring case.
// Takes ownership of name and frees it.
bool IsTrackedCacheName(CacheAccountingHost& host, BSTR name);

// The usage recorded in the folder's "CacheControl.dat" (0 when its first
// line does not read, or reads as a usage that is not finite or beyond 2^40
// megabytes). When the file is missing, or recompute is set, the
// host's month becomes the current UTC month and the file is rewritten with
// usage 0, or with the counting walk's total when recompute is set. An
// empty folder is the host's cache path. Takes ownership of folder.
double ReadCacheControl(CacheAccountingHost& host, BSTR folder, bool recompute);

// Writes the folder's "CacheControl.dat" (whole: a temporary file renamed
// over it). False, with nothing changed, when it cannot be written or the
// usage is not finite or beyond 2^40 megabytes. Takes ownership of folder.
bool WriteCacheControl(BSTR folder, double megabytes, int month);

struct CacheWalkMode {
  bool deleteAll = false;  // false: count
};

// Counting: adds the size of every file below folder / 1048576 to
// megabytes. Delete-all: deletes every file and adds the size of each one
// deleted, removes the emptied folders and then folder itself; links are
// removed, never followed. Does nothing for a folder outside the guard
// described above.
void WalkCacheFolder(CacheAccountingHost& host, const char16_t* folder, double& megabytes, CacheWalkMode mode);

// The progress sink of SumFolderSize: its first method after IUnknown's
// gets the running byte total; a non-zero answer stops the walk.
struct IFolderSizeProgress : public IUnknown {
  virtual HRESULT OnFolderSizeProgress(ULONGLONG bytes) = 0;
};

// Adds the size of every file below folder to bytes, calling the sink (when
// given) with each new total. E_FAIL when a folder cannot be listed; a
// non-zero answer of the sink stops the walk and is returned; 0 when
// complete. No root guard (it only reads); links are not followed.
HRESULT SumFolderSize(const char16_t* folder, IFolderSizeProgress* sink, ULONGLONG& bytes);

// Empties a layer's cache folder and lowers its root's usage by what was
// deleted. Unless force is set, nothing happens when the folder holds no
// "CacheControl.dat". The root's file is rewritten with the new usage (never
// below 0) and the host's month; the tracked usage follows when the root is
// the tracked root.
void RefreshCacheUsage(CacheAccountingHost& host, const char16_t* layerFolder, bool force);

// The DWORD "Full Cache Propagation Mode" of the settings key; a missing
// value or one of another type is written back as 0. False when the key
// cannot be opened.
bool GetFullCachePropagationMode();
