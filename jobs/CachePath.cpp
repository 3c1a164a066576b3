/*
 * Accepts a folder only when its absolute, normalised path equals its canonical one, which differs
 * as soon as a link is on the way.
 */
#include "jobs/CachePath.h"

#include <filesystem>
#include <system_error>

namespace nimbrel::jobs {

bool IsPlainCachePath(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return false;
  const fs::path given(path);
  // Checked before lexically_normal(), which would fold ".." away.
  for (const fs::path& part : given)
    if (part == "..") return false;
  std::error_code ec;
  fs::path absolute = fs::absolute(given, ec).lexically_normal();
  if (ec) return false;
  // "/a/b/" becomes "/a/b", the form canonical() returns.
  if (!absolute.has_filename() && absolute != absolute.root_path()) absolute = absolute.parent_path();
  const fs::path resolved = fs::canonical(absolute, ec);
  if (ec || resolved != absolute) return false;
  return fs::is_directory(fs::symlink_status(resolved, ec)) && !ec;
}

}  // namespace nimbrel::jobs
