#pragma once
// Geographic positions (degrees, heights in the display's length unit) and
// globe coordinates (units of the globe radius, centred, z to the north
// pole, x to longitude 0) converted into each other in place, with vertex
// normals turned along; and the walk over a multipatch's shape buffer.
#include <cstddef>
#include <cstdint>

class SimpleSkyvane;

int GeographicToGlobe(const SimpleSkyvane* display, int n, double* xy, double* heights, float* normals);
// A point at the globe's centre is left as it is.
int GlobeToGeographic(const SimpleSkyvane* display, int n, double* xy, double* heights, float* normals);

// Where the arrays of a multipatch shape buffer lie (byte offsets).
struct MultiPatchLayout {
  size_t points = 0;   // pointCount x (x, y) doubles
  size_t z = 0;        // pointCount z doubles (after the z range)
  size_t normals = 0;  // pointCount x 3 floats, when normalCount is not 0
  int32_t normalCount = 0;
  size_t end = 0;      // bytes the buffer must hold
};

// Walks a multipatch shape buffer of bytes bytes: false when the part or
// point count is not positive, a part start lies outside the points, or
// the M, id or normal count does not fit the point count or the buffer.
bool WalkMultiPatchBuffer(const uint8_t* buffer, size_t bytes, int32_t partCount, int32_t pointCount,
                          MultiPatchLayout* layout);
