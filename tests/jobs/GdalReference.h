#pragma once
// What the generator tests ask of GDAL's own tools: a command's output, and
// GDAL's reading of a raster's pixel (the reference the cached tiles are
// checked against, never our code's).
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace jobs_test {

inline std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

// GDAL's own pixel (R, G, B) of a raster at a longitude and latitude.
inline std::array<int, 3> GdalPixel(const std::filesystem::path& raster, double lon, double lat) {
  std::array<int, 3> rgb{-1, -1, -1};
  for (int band = 1; band <= 3; ++band) {
    char command[512];
    std::snprintf(command, sizeof command, "gdallocationinfo -valonly -b %d -wgs84 '%s' %.9f %.9f", band,
                  raster.string().c_str(), lon, lat);
    rgb[band - 1] = std::atoi(Run(command).c_str());
  }
  return rgb;
}

}  // namespace jobs_test
