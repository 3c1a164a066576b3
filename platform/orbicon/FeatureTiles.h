#pragma once
// Feature tiles drawn on the globe: the records of a feature tile (format in
// DataSource.h) read back, and drawn into an RGBA image of one square of a
// cube face, which the globe then drapes over that square like an image
// tile.
//
// Polygons. A ring of a polygon reaches the tile cut into runs where it
// crosses between face regions; the runs of one feature are joined again
// where one ends close to where another starts, clipped to the tile's
// square, and the stretches that enter and leave the square are closed
// along its border: from where a stretch leaves, the border is followed
// clockwise to the next place where a stretch enters. A ring that ends
// inside the square without closing closes straight.
// This relies on the object model's ring order (the interior lies on the
// right of every ring, outer rings clockwise, holes anticlockwise). The
// closed rings are filled by the even-odd rule. A whole tile inside a
// polygon without any of its rings passing through is left unfilled: the
// tile does not tell the inside from the outside there.
// Lines are drawn with their symbol's width in pixels, points as squares of
// their marker's size; objects (record kind 2) are not drawn here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace orbicon {

struct FeatureRecord {
  uint8_t kind = 0;      // 1 vertex run, 2 object
  uint8_t geometry = 0;  // the geometry type of the run's feature (0 unknown)
  uint16_t symbol = 0;
  int32_t id = 0;
  std::vector<double> vertices;  // latitude, longitude, height triples
};

// The records of a tile's payload ("OVT1" ...), with or without its lead
// word. False, with *out emptied, when the bytes are not a whole feature
// tile (cut records, counts past the end).
bool ReadFeatureTile(const uint8_t* data, size_t size, std::vector<FeatureRecord>* out);

// How a symbol draws: its colour and its line width and point size in pixels.
struct FeatureLook {
  uint8_t rgba[4] = {0, 0, 0, 0};
  float lineWidth = 1.0f;
  float pointSize = 1.0f;
};

// A square of the cube frame (frame units).
struct FrameSquare {
  double x0, y0, x1, y1;
};

// Draws the records of the tile covering the square `tile` of a cube face
// into a size x size RGBA image covering the square `image` of that face
// (inside the tile's or equal to it); row 0 is the image's lower edge (y0).
// Polygons are closed along the tile's border (which holds every stretch of
// them there), so an image inside a polygon is filled even where none of
// its rings pass. Polygons first, then lines, then points, each blended
// over what is there.
void RasterizeFeatures(const std::vector<FeatureRecord>& records, int face, const FrameSquare& tile,
                       const FrameSquare& image, const std::function<FeatureLook(uint16_t)>& lookOf, int size,
                       std::vector<uint8_t>* rgba);

}  // namespace orbicon
