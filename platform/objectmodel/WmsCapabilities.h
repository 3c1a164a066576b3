#pragma once
// The parts of a WMS 1.3.0 GetCapabilities document the map service layer
// uses: the named layers in document order, each with its geographic
// bounding box when it (or a layer above it) gives one. Read with GDAL's
// own XML parser.
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::om {

struct WmsLayerInfo {
  std::string name;
  bool hasBox = false;
  double west = 0, south = 0, east = 0, north = 0;
};

struct WmsCapabilities {
  std::vector<WmsLayerInfo> layers;
  const WmsLayerInfo* Find(const std::string& name) const {
    for (const auto& l : layers)
      if (l.name == name) return &l;
    return nullptr;
  }
};

// False for text that is not a capabilities document with a named layer.
// Boxes outside -180..180 / -90..90 or inverted are dropped.
bool ParseWmsCapabilities(std::string_view xml, WmsCapabilities* out);

}  // namespace nimbrel::om
