#pragma once
// The flags of a cache folder's own "CacheControl.dat".
#include <string_view>

// "Removal mode: %d" and then "Fully cached: %d", the first two lines of the
// folder's "CacheControl.dat" (LF or CR LF); -1 for each that does not read.
void ReadCacheControlFlags(std::u16string_view folder, int* removalMode, int* fullyCached);
