#pragma once
// An ordered set of points in which points equal by WKSPointZ::operator==
// are one (the welded vertices of a node build).
#include <set>
#include <utility>

#include "platform/plinthos/Geometry.h"

struct PointMapOrder {
  bool operator()(const WKSPointZ& p, const WKSPointZ& q) const {
    if (p.X < q.X) return true;
    if (p.X != q.X || p == q) return false;
    return p.Y < q.Y || (p.Y == q.Y && p.Z < q.Z);
  }
};

class PointMap {
 public:
  using Set = std::set<WKSPointZ, PointMapOrder>;
  using Position = Set::const_iterator;

  static std::pair<Position, bool> FindOrInsert(PointMap* map, const WKSPointZ& point) {
    return map->points_.insert(point);
  }
  static Position Find(const PointMap* map, const WKSPointZ& point) { return map->points_.find(point); }
  Position End() const { return points_.end(); }
  size_t Size() const { return points_.size(); }
  void Clear() { points_.clear(); }

 private:
  Set points_;
};
