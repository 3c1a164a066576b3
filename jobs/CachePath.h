#pragma once
// The paths of a layer cache the jobs write and delete under: a folder named
// without a ".." component and reached through no link, so that no write or
// deletion lands outside it.
#include <string>

namespace nimbrel::jobs {

// True for an existing folder whose path has no ".." component and whose
// resolved path is the path as written (no link on the way).
bool IsPlainCachePath(const std::string& path);

}  // namespace nimbrel::jobs
