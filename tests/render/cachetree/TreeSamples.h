#pragma once
// Trees the drawing-tree tests, the loader's fuzz seeds and the bench share.
#include <vector>

#include "render/cachetree/GCacheTree.h"

namespace tree_samples {

// A tree with every kind but images, an empty slot, an origin and a font
// record.
inline void BuildEveryKind(GCacheTree& t) {
  t.hasOrigin = 1;
  t.origin[0] = 10.5;
  t.origin[1] = -20.25;
  t.origin[2] = 100.0;
  t.fontRecord = new GCacheFontRecord;
  t.fontRecord->name = String(u"DejaVu Sans");
  t.fontRecord->size = 12.5;
  t.fontRecord->style = 0x31;
  const int group = t.AddGroupNode();
  const int doomed = t.AddGroupNode();  // removed below: leaves an empty slot
  t.current = group;
  t.AddColorNode(200, 100, 50, 255);
  auto* point = new GCacheFloat;
  point->kind = kGCachePointSize;
  point->value = 4.0f;
  t.LinkNode(t.AllocNode(point));
  t.AddFloatNode(2.5f);
  auto* unlit = new GCacheNode;
  unlit->kind = kGCacheUnlit;
  t.LinkNode(t.AllocNode(unlit));
  t.flags |= kGCacheUnlitFlag;
  const uint32_t formats[] = {kGCacheV3F, kGCacheN3F_V3F, kGCacheT2F_V3F, kGCacheT2F_N3F_V3F};
  for (uint32_t format : formats) {
    if (format == kGCacheT2F_V3F) t.AddTextureNode(12);
    t.BeginPrimitive(format);
    t.AddDrawRange(4);
    for (int i = 0; i < 3; ++i) {
      double v[8] = {};
      const int n = GCacheTree::FloatsPerVertex(format);
      for (int k = 0; k < n; ++k) v[k] = i * 10 + k + 0.5;
      t.AddVertex(format, v);
    }
    t.AddDrawRange(1);
  }
  t.RemoveNode(doomed);
}

// One GL_V3F primitive of vertexCount vertices: two GL_TRIANGLES ranges and
// a last range of one point.
inline void BuildLargePrimitive(GCacheTree& t, int vertexCount) {
  t.AddGroupNode();
  t.BeginPrimitive(kGCacheV3F);
  const int first = vertexCount * 3 / 5 / 3 * 3;
  const int second = (vertexCount - 1 - first) / 3 * 3;
  const int counts[3] = {first, second, vertexCount - first - second};
  const uint32_t modes[3] = {4, 4, 0};
  for (int r = 0; r < 3; ++r) {
    t.AddDrawRange(modes[r]);
    for (int i = 0; i < counts[r]; ++i) {
      const double v[3] = {double(i % 360), double(i % 170) - 85.0, double(r)};
      t.AddVertex(kGCacheV3F, v);
    }
  }
}

}  // namespace tree_samples
