#include "tilecache/CacheControl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "framework/SettingsKey.h"
#include "platform/com/Bstr.h"
#include "platform/plinthos/String.h"
#include "platform/windows/Files.h"
#include "platform/windows/Registry.h"
#include "platform/windows/Time.h"
#include "platform/windows/WinError.h"
#include "datasources/WholeFile.h"

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;

std::atomic<double> g_trackedUsage{0.0};

// No disk holds more than an exbibyte (2^40 megabytes): a usage beyond it, or
// one that is not a number at all, is damage, not a count.
constexpr double kMaxUsageMegabytes = 1099511627776.0;
bool IsPossibleUsage(double megabytes) {
  return std::isfinite(megabytes) && std::fabs(megabytes) <= kMaxUsageMegabytes;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (PlinToLower(a[i]) != PlinToLower(b[i])) return false;
  return true;
}

// Takes a BSTR's text and frees the BSTR.
std::u16string TakeText(BSTR text) {
  std::u16string s = text ? std::u16string(text, SysStringLen(text)) : std::u16string();
  SysFreeString(text);
  return s;
}

BSTR AllocText(std::u16string_view text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

std::u16string JoinPath(std::u16string_view folder, std::u16string_view name) {
  std::u16string path(folder);
  if (!path.empty() && !IsSeparator(path.back())) path.push_back(u'/');
  path += name;
  return path;
}

// A path as its components: separators of both kinds, empty and "."
// components dropped. `absolute` tells whether it starts at a separator.
struct PathParts {
  bool absolute = false;
  std::vector<std::u16string_view> parts;
};

PathParts SplitPath(std::u16string_view path) {
  PathParts result;
  result.absolute = !path.empty() && IsSeparator(path.front());
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSeparator(path[i])) ++i;
    const size_t start = i;
    while (i < path.size() && !IsSeparator(path[i])) ++i;
    const std::u16string_view part = path.substr(start, i - start);
    if (!part.empty() && part != std::u16string_view(u".")) result.parts.push_back(part);
  }
  return result;
}

// Whether `name` (one or more components) occurs in `path` as whole
// components, ignoring case (a folder name test, not a file identity).
bool ContainsComponents(std::u16string_view path, std::u16string_view name) {
  const PathParts p = SplitPath(path);
  const PathParts n = SplitPath(name);
  if (n.parts.empty() || n.parts.size() > p.parts.size()) return false;
  for (size_t start = 0; start + n.parts.size() <= p.parts.size(); ++start) {
    bool all = true;
    for (size_t k = 0; k < n.parts.size() && all; ++k) all = EqualNoCase(p.parts[start + k], n.parts[k]);
    if (all) return true;
  }
  return false;
}

// Whether `folder` is `root` or lies below it, by whole components. The
// comparison keeps case: on this system two names that differ in case are
// two folders, and a case-free match could reach a sibling of the root.
bool IsInsideRoot(const PathParts& folder, const PathParts& root) {
  if (folder.absolute != root.absolute || root.parts.empty() || folder.parts.size() < root.parts.size()) return false;
  return std::equal(root.parts.begin(), root.parts.end(), folder.parts.begin());
}

// The walk guard: the cache path holds the default cache folder, the
// folder lies inside the cache path, names no "..", and no component below
// the cache path (the folder included) is a symbolic link.
bool MayWalk(CacheAccountingHost& host, std::u16string_view folder) {
  if (folder.empty() || folder.find(u"..") != std::u16string_view::npos) return false;
  const std::u16string cachePath = host.GetCachePath();
  const std::u16string defaultFolder = host.GetDefaultCacheFolder();
  if (cachePath.empty() || !ContainsComponents(cachePath, defaultFolder)) return false;
  const PathParts root = SplitPath(cachePath);
  const PathParts walked = SplitPath(folder);
  if (!IsInsideRoot(walked, root)) return false;
  std::u16string path = cachePath;
  for (size_t k = root.parts.size(); k < walked.parts.size(); ++k) {
    path = JoinPath(path, walked.parts[k]);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
  }
  return true;
}

// The entries of one folder, not descending. False when it cannot be listed.
bool ListFolder(const std::u16string& folder, std::vector<nimbrel::win::FolderEntry>& entries) {
  nimbrel::win::WalkOptions options;
  options.recursive = false;
  return nimbrel::win::WalkFolder(
      folder.c_str(),
      [&](const nimbrel::win::FolderEntry& entry) {
        entries.push_back(entry);
        return nimbrel::win::WalkAction::kContinue;
      },
      options);
}

void WalkGuarded(const std::u16string& folder, double& megabytes, bool deleteAll) {
  std::vector<nimbrel::win::FolderEntry> entries;
  if (!ListFolder(folder, entries)) return;
  for (const nimbrel::win::FolderEntry& entry : entries) {
    if (entry.isFolder) {
      WalkGuarded(entry.path, megabytes, deleteAll);
    } else if (entry.isLink) {
      // A link holds no cache bytes; deleting removes the link, never its target.
      if (deleteAll) DeleteFileW(entry.path.c_str());
    } else if (!deleteAll) {
      megabytes += static_cast<double>(entry.size) / kBytesPerMegabyte;
    } else if (DeleteFileW(entry.path.c_str())) {
      megabytes += static_cast<double>(entry.size) / kBytesPerMegabyte;
    }
  }
  if (deleteAll) RemoveDirectoryW(folder.c_str());  // only when now empty
}

HRESULT SumFolder(const std::u16string& folder, IFolderSizeProgress* sink, ULONGLONG& bytes) {
  std::vector<nimbrel::win::FolderEntry> entries;
  if (!ListFolder(folder, entries)) return E_FAIL;
  HRESULT answer = S_OK;
  for (const nimbrel::win::FolderEntry& entry : entries) {
    if (entry.isLink) continue;  // never followed (a link may loop or leave the folder)
    if (entry.isFolder) {
      answer = SumFolder(entry.path, sink, bytes);
    } else {
      bytes += entry.size;
      answer = sink ? sink->OnFolderSizeProgress(bytes) : S_OK;
    }
    if (answer != S_OK) return answer;
  }
  return answer;
}

int CurrentUtcMonth() {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  return now.wMonth;
}

}  // namespace

double CacheAccountingHost::GetFolderCacheUsage(const char16_t* folder, bool recompute) {
  std::u16string name = folder ? folder : u"";
  if (name.empty()) name = GetCachePath();
  const bool tracked = IsTrackedCacheName(*this, AllocText(name));
  const double usage = ReadCacheControl(*this, AllocText(name), recompute);
  if (tracked) SetTrackedCacheUsage(usage);
  return usage;
}

double GetTrackedCacheUsage() { return g_trackedUsage.load(std::memory_order_relaxed); }

void SetTrackedCacheUsage(double megabytes) { g_trackedUsage.store(megabytes, std::memory_order_relaxed); }

std::u16string GetCacheRootName(std::u16string_view folder) {
  constexpr std::u16string_view kSelection = u"Selection";
  if (folder.size() >= kSelection.size() + 1 && IsSeparator(folder[folder.size() - kSelection.size() - 1]) &&
      EqualNoCase(folder.substr(folder.size() - kSelection.size()), kSelection)) {
    folder = folder.substr(0, folder.size() - kSelection.size() - 1);
  }
  size_t cut = folder.rfind(u'\\');
  if (cut == std::u16string_view::npos) cut = folder.rfind(u'/');
  return std::u16string(cut == std::u16string_view::npos ? folder : folder.substr(0, cut));
}

bool IsTrackedCacheName(CacheAccountingHost& host, BSTR name) {
  const std::u16string text = TakeText(name);
  return text.empty() || EqualNoCase(text, host.GetCachePath());
}

double ReadCacheControl(CacheAccountingHost& host, BSTR folderText, bool recompute) {
  std::u16string folder = TakeText(folderText);
  if (folder.empty()) folder = host.GetCachePath();
  const std::u16string path = JoinPath(folder, kCacheControlFileName);
  double usage = 0.0;
  FILE* file = _wfopen(path.c_str(), u"rt");
  if (file) {
    // The "\n" of each format matches any run of white space, so CR LF and
    // LF endings both read.
    int month = 0;
    if (std::fscanf(file, "Usage: %lf\n", &usage) == 1 && IsPossibleUsage(usage)) {
      if (std::fscanf(file, "Last update in month %d\n", &month) == 1) host.cacheControlMonth = month;
    } else {
      usage = 0.0;
    }
    std::fclose(file);
  }
  if (!file || recompute) {
    host.cacheControlMonth = CurrentUtcMonth();
    usage = 0.0;
    if (recompute) WalkCacheFolder(host, folder.c_str(), usage, CacheWalkMode{});
    WriteCacheControl(AllocText(folder), usage, host.cacheControlMonth);
  }
  return usage;
}

bool WriteCacheControl(BSTR folderText, double megabytes, int month) {
  const std::u16string folder = TakeText(folderText);
  // Within the possible range "%f" has at most 13 digits before the point.
  if (!IsPossibleUsage(megabytes)) return false;
  // Text mode on the original platform: every line ends in CR LF on disk.
  char text[128];
  const int n = std::snprintf(text, sizeof text, "Usage: %f\r\nLast update in month %d\r\n", megabytes, month);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return false;
  return WriteWholeFile(JoinPath(folder, kCacheControlFileName), text, static_cast<size_t>(n));
}

void WalkCacheFolder(CacheAccountingHost& host, const char16_t* folder, double& megabytes, CacheWalkMode mode) {
  if (!folder || !MayWalk(host, folder)) return;
  WalkGuarded(folder, megabytes, mode.deleteAll);
}

HRESULT SumFolderSize(const char16_t* folder, IFolderSizeProgress* sink, ULONGLONG& bytes) {
  if (!folder || !*folder) return E_FAIL;
  return SumFolder(folder, sink, bytes);
}

void RefreshCacheUsage(CacheAccountingHost& host, const char16_t* layerFolder, bool force) {
  if (!layerFolder || !*layerFolder) return;
  if (!force && !nimbrel::win::FileExists(JoinPath(layerFolder, kCacheControlFileName).c_str())) return;
  const std::u16string root = GetCacheRootName(layerFolder);
  double usage = host.GetFolderCacheUsage(root.c_str(), false);
  double freed = 0.0;
  WalkCacheFolder(host, layerFolder, freed, CacheWalkMode{true});
  usage = std::max(0.0, usage - freed);
  if (IsTrackedCacheName(host, AllocText(root))) SetTrackedCacheUsage(usage);
  WriteCacheControl(AllocText(root), usage, host.cacheControlMonth);
}

bool GetFullCachePropagationMode() { return velmar::ReadSettingsDwordOrZero(kFullCachePropagationModeValue) != 0; }
