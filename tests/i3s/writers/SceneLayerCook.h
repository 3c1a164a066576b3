#pragma once
// A test helper that plays the multi-LOD tree library: it sets the resource
// kind bits and the two path flags and calls a scene writer for every kind
// of resource, so that the writer produces a complete small 3D object scene
// layer from GSHHS lakes (each lake a low prism over its outer ring):
// layer document with geometry, material and texture set definitions,
// attribute storage info with keys "f_N", statistics info and node pages,
// node index documents for readers of the older form, geometry, textures,
// shared resources, features, attribute buffers and statistics.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/arborell/MLTDataReadWriter.h"
#include "platform/objectmodel/Feature.h"

namespace writertest {

inline constexpr char kLakesPath[] = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";
inline constexpr char kEarthPath[] = "/usr/share/xplanet/images/earth.jpg";

struct CookedLake {
  int64_t fid = 0;
  uint32_t vertexCount = 0;
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
};

struct CookedNode {
  int index = 0;
  double centerX = 0, centerY = 0;  // positions are offsets from here (degrees)
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  std::vector<CookedLake> lakes;
  uint32_t vertexCount = 0;
  std::vector<int> children;
};

struct CookedField {
  std::u16string name;
  int index = 0;  // in the source's fields
  LONG type = 0;
  std::u16string key;  // "f_<index>"
  bool statistics = false;
};

struct CookedTexture {
  int x0 = 0, y0 = 0, width = 0, height = 0;  // the crop of the source image
  std::vector<uint8_t> jpeg, png;
};

struct CookResult {
  std::vector<CookedNode> nodes;
  std::vector<CookedField> fields;
  CookedTexture texture;
  std::vector<HRESULT> failures;  // every writer call that did not succeed, as it came
  HRESULT layerInfoResult = S_OK;
};

struct CookOptions {
  int nodeCount = 4;       // node 0 is the root of the others
  int lakesPerNode = 3;
  int maxRingPoints = 200;
  double minX = -100, minY = 40, maxX = -60, maxY = 60;  // region of the lakes
  std::u16string cacheFolder;  // of the attribute cache
};

// Cooks the lakes of the region through writer (which gets params). layer
// is the layer of the statistics (a feature layer over lakes).
CookResult CookLakes(MLT::MLT_DataReadWriter* writer, MLT::MLT_DataReadWriterParams* params, IFeatureClass* lakes,
                     IUnknown* layer, const CookOptions& options);

// The texture crop as RGB pixels of the source image (for comparisons).
std::vector<uint8_t> SourcePixels(const CookedTexture& t);
// Decodes JPEG or PNG bytes to RGB; empty on failure.
std::vector<uint8_t> DecodeImage(const std::vector<uint8_t>& bytes, int* width, int* height);
// gunzip of bytes (empty on failure).
std::vector<uint8_t> Gunzip(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFileBytes(const std::string& path);

}  // namespace writertest
