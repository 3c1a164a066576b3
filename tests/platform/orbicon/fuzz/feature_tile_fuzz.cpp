// libFuzzer target over feature tiles read back from a cache another process
// may have written: the reader, then the drawing of what it read (polygons
// closed along the tile's border, lines, points) into a small image of the
// tile and of a square inside it. Nothing may be read or written past the
// bytes or the image.
#include <cstdint>
#include <vector>

#include "platform/orbicon/CubeFaces.h"
#include "platform/orbicon/FeatureTiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<orbicon::FeatureRecord> records;
  if (!orbicon::ReadFeatureTile(data, size, &records)) return 0;
  const int face = size > 0 ? data[size - 1] % orbicon::kFaceCount : 0;
  const orbicon::FaceOrigin o = orbicon::FaceOriginOf(face);
  const orbicon::FrameSquare tile{o.x0, o.y0, o.x0 + orbicon::kFaceSpan, o.y0 + orbicon::kFaceSpan};
  const orbicon::FrameSquare inside{o.x0 + 10, o.y0 + 20, o.x0 + 15.625, o.y0 + 25.625};
  auto look = [](uint16_t symbol) {
    orbicon::FeatureLook l;
    l.rgba[0] = uint8_t(symbol), l.rgba[3] = uint8_t(255 - symbol);
    l.lineWidth = float(symbol % 7);
    l.pointSize = float(symbol % 11);
    return l;
  };
  std::vector<uint8_t> image;
  orbicon::RasterizeFeatures(records, face, tile, tile, look, 32, &image);
  orbicon::RasterizeFeatures(records, face, tile, inside, look, 16, &image);
  return 0;
}
