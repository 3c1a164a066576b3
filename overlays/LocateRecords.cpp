#include "overlays/LocateRecords.h"

#include <cfloat>
#include <cmath>


LocateRecords DecodeLocateRecords(const uint32_t* words, size_t wordCount, int64_t recordCount,
                                  const DataSetRecordLookup& lookup) {
  LocateRecords out;
  double occluder = DBL_MAX, surface = -DBL_MAX;
  ForEachSelectionRecord(words, wordCount, recordCount, [&](const SelectionRecord& r) {
    const ClassifiedRecord c = ClassifySelectionRecord(r, lookup);
    if (c.kind == SelectionRecordKind::kSkipped) return;
    if (c.kind == SelectionRecordKind::kPickClass) {
      PickClassRecord node;
      node.pickClass = static_cast<int32_t>(r.names[0]);
      node.names.assign(r.names + 1, r.names + r.nameCount);
      node.zmin = r.zmin;
      node.zmax = r.zmax;
      out.nodes.push_back(std::move(node));
      return;
    }
    int32_t e = c.itemCode;
    if (e == kItemBackground) {
      if (r.zmin > 0.0) surface = r.zmax;
      return;
    }
    if (e == kItemGlobeSurface) {
      if (r.zmin > 0.0) occluder = r.zmin;
      return;
    }
    if (r.zmin > occluder) return;
    bool draped = false;
    if (e <= -3) {
      if (!(surface == -DBL_MAX || r.zmin <= surface)) return;
      e = -3 - e;
      draped = true;
    }
    if (c.dataSet == nullptr) return;
    out.candidates.push_back({c.dataSet, e, draped, r.zmin, r.zmax});
  });
  return out;
}

double DepthToDistance(const DepthRange& g, double depth) {
  const double F = g.farDistance, N = g.nearDistance;
  return (F * N) / (F - (F - N) * depth) / g.matrixScale;
}

double DistanceToDepth(const DepthRange& g, double distance) {
  const double F = g.farDistance, N = g.nearDistance;
  return F * (N / (distance * g.matrixScale) - 1.0) / (N - F);
}

bool NeedsFallbackHit(double bestDistance, double surfaceDistance) {
  return surfaceDistance < DBL_MAX && bestDistance > 1.3 * surfaceDistance;
}

std::vector<size_t> UnresolvedToPrune(const std::vector<bool>& resolved) {
  std::vector<size_t> out;
  bool any = false, anyNot = false;
  for (bool r : resolved) (r ? any : anyNot) = true;
  if (!(any && anyNot)) return out;
  for (size_t i = resolved.size(); i-- > 0;)
    if (!resolved[i]) out.push_back(i);
  return out;
}

int64_t NearestDistanceIndex(const std::vector<double>& distances) {
  double best = DBL_MAX;
  int64_t at = -1;
  for (size_t i = 0; i < distances.size(); ++i)
    if (distances[i] < best) best = distances[i], at = static_cast<int64_t>(i);
  return at;
}

int64_t NearestOwnedIndex(const std::vector<OwnedDistance>& hits) {
  if (hits.empty()) return -1;
  int64_t at = static_cast<int64_t>(hits.size()) - 1;
  for (int64_t i = at - 1; i >= 0; --i)
    if (hits[size_t(i)].hasOwner && hits[size_t(i)].distance < hits[size_t(at)].distance) at = i;
  return at;
}

std::vector<double> DensifyFractions(double squaredLength) {
  std::vector<double> out;
  if (!(squaredLength > 9.0) || !std::isfinite(squaredLength)) return out;
  int64_t k = static_cast<int64_t>(std::sqrt(squaredLength / 9.0) + 0.5);
  if (k < 1) k = 1;
  // Coordinates far outside any reference would ask for more points than
  // memory holds: a segment gets at most 2^20 pieces.
  if (k > (int64_t(1) << 20)) k = int64_t(1) << 20;
  const double step = 1.0 / double(k);
  for (double u = step; u < 1.0 - step / 2; u += step) out.push_back(u);
  return out;
}
