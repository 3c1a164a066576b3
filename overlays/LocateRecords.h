#pragma once
// The arithmetic and record reading of the locates, below the display:
// which selection records give hits, the distance of a window depth and the
// depth of a distance, the fallback hit at the surface point, the pruning of
// unresolved hits, the nearest-hit rules and the densifying of a draped
// outline.
#include <cstdint>
#include <vector>

#include "overlays/SelectionRecords.h"

// A record that may become a hit: drawn in a data set record of the display
// (null never: records without one give no hit), with its element number
// (for draped items already turned back into the item id).
struct LocateCandidate {
  gmxiDataSet* dataSet = nullptr;
  int32_t element = 0;
  bool draped = false;
  double zmin = 0;
  double zmax = 0;
};
struct LocateRecords {
  std::vector<LocateCandidate> candidates;
  std::vector<PickClassRecord> nodes;  // records of other drawers, in buffer order
};
// Reads the records in buffer order by the display's record rule: records
// of other drawers become hit nodes; a display or two-name record with item
// -1 sets the surface depth (its maximum depth, when its minimum is above
// 0), with -2 the occluder depth (its minimum depth, when above 0); any
// other item behind the occluder is dropped, and a draped item (-3 - id)
// behind the surface depth met before it is dropped.
LocateRecords DecodeLocateRecords(const uint32_t* words, size_t wordCount, int64_t recordCount,
                                  const DataSetRecordLookup& lookup);

// The frame's near and far distances and the scene's matrix scale.
struct DepthRange {
  double nearDistance = 0;
  double farDistance = 1;
  double matrixScale = 1;
};
// A window depth (0..1) as the distance along the view ray (globe radii).
double DepthToDistance(const DepthRange& range, double depth);
// A distance along the view ray as a window depth.
double DistanceToDepth(const DepthRange& range, double distance);

// Whether a hit at the surface point is added: there is a surface point and
// every hit lies more than 1.3 times farther.
bool NeedsFallbackHit(double bestDistance, double surfaceDistance);

// The indexes (last first) of the hits to remove: the unresolved ones, when
// resolved ones were found too.
std::vector<size_t> UnresolvedToPrune(const std::vector<bool>& resolved);

// The nearest of the distances: strictly smaller wins, ties keep the
// earlier, NaN and the largest double never win. -1 when none wins.
int64_t NearestDistanceIndex(const std::vector<double>& distances);

// The one hit a nearest-only locate keeps: the last, unless an earlier one
// with an owner lies strictly nearer (scanning back from the second-to-last).
struct OwnedDistance {
  bool hasOwner = false;
  double distance = 0;
};
int64_t NearestOwnedIndex(const std::vector<OwnedDistance>& hits);

// The points a draped outline's segment of squared planar length gets
// between its ends: none up to 9 (length 3), else k - 1 for k pieces of
// about length 3 (k = int(sqrt(d2 / 9) + 0.5)), at the fractions returned.
std::vector<double> DensifyFractions(double squaredLength);
