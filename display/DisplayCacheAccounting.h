#pragma once
// DisplayCacheAccounting: what the tile cache's usage accounting asks of a
// display. The tracked root is the cache path of the display's options (read
// again on every question, so a changed path is followed); the platform's
// default cache folder is the object model directory helper's folder of the
// globe cache, the same source the options take their default path from;
// the month of the last "CacheControl.dat" rewrite stays with the display.
// The tracked usage itself is the tile cache's (GetTrackedCacheUsage).
#include <string>

#include "framework/ComPtr.h"
#include "framework/GlobeAdvancedOptions.h"
#include "tilecache/CacheControl.h"

class DisplayCacheAccounting final : public CacheAccountingHost {
 public:
  // options: the display's options member, which outlives this object.
  explicit DisplayCacheAccounting(const velmar::ComPtr<IGlobeAdvancedOptions3>& options) : options_(options) {}

  std::u16string GetCachePath() override;
  // Empty when the directory helper is missing: then no walk passes the guard.
  std::u16string GetDefaultCacheFolder() override;

 private:
  const velmar::ComPtr<IGlobeAdvancedOptions3>& options_;
};
