#pragma once
// A set of points in which points equal by WKSPointZ::operator== are one
// (the welded vertices of a node build). A flat hash set: a node build
// looks up the edge midpoints of every small triangle.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/plinthos/Geometry.h"

struct PointMapHash {
  size_t operator()(const WKSPointZ& p) const {
    // Empty points are all one; 0.0 and -0.0 are equal, so hash alike.
    if (p.IsEmpty()) return 0x9E3779B97F4A7C15ull;
    uint64_t h = 1469598103934665603ull;
    for (double v : {p.X, p.Y, p.Z}) {
      if (v == 0.0) v = 0.0;
      uint64_t bits = 0;
      std::memcpy(&bits, &v, sizeof bits);
      h = (h ^ bits) * 1099511628211ull;
      h ^= h >> 29;
    }
    return static_cast<size_t>(h);
  }
};

class PointMap {
 public:
  // A found or inserted point; null (End) when absent. Valid until the next
  // insertion.
  using Position = const WKSPointZ*;

  static std::pair<Position, bool> FindOrInsert(PointMap* map, const WKSPointZ& point) {
    if ((map->size_ + 1) * 2 > map->slots_.size()) map->Grow();
    size_t at = map->Slot(point);
    if (map->used_[at] != 0) return {&map->slots_[at], false};
    map->used_[at] = 1;
    map->slots_[at] = point;
    ++map->size_;
    return {&map->slots_[at], true};
  }
  static Position Find(const PointMap* map, const WKSPointZ& point) {
    if (map->size_ == 0) return nullptr;
    const size_t at = map->Slot(point);
    return map->used_[at] != 0 ? &map->slots_[at] : nullptr;
  }
  Position End() const { return nullptr; }
  size_t Size() const { return size_; }
  void Clear() {
    slots_.clear();
    used_.clear();
    size_ = 0;
  }

 private:
  // Open addressing with linear probing: the point's slot, or the empty
  // slot where it would go.
  size_t Slot(const WKSPointZ& point) const {
    const size_t mask = slots_.size() - 1;
    size_t at = PointMapHash()(point) & mask;
    while (used_[at] != 0 && !(slots_[at] == point)) at = (at + 1) & mask;
    return at;
  }
  void Grow() {
    std::vector<WKSPointZ> slots = std::move(slots_);
    std::vector<uint8_t> used = std::move(used_);
    slots_.assign(std::max<size_t>(64, slots.size() * 2), WKSPointZ{});
    used_.assign(slots_.size(), 0);
    for (size_t i = 0; i < slots.size(); ++i) {
      if (used[i] == 0) continue;
      const size_t at = Slot(slots[i]);
      used_[at] = 1;
      slots_[at] = slots[i];
    }
  }

  std::vector<WKSPointZ> slots_;
  std::vector<uint8_t> used_;
  size_t size_ = 0;
};
