#pragma once
// What the recording tests draw: multipatches with skins (materials,
// textures, texture coordinates), JPEG crops of the world image, textured
// prisms over coastline footprints in an in-memory feature class, and a walk
// over a finished tree.
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "platform/arborell/MLTHandler.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/MemoryFeatureClass.h"
#include "platform/objectmodel/MultiPatchSkin.h"
#include "tests/cooker/CookFixture.h"
#include "tests/cooker/WorldImage.h"

namespace cook_test {

// JPEG crops of side x side pixels of the world image (count of them, along
// its equator); empty when the image is missing.
inline std::vector<std::vector<uint8_t>> WorldCrops(int count, int side) {
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  std::vector<std::vector<uint8_t>> crops;
  if (!world_image::Load(&rgb, &w, &h)) return crops;
  for (int i = 0; i < count; ++i) {
    const int x = (i * 97) % (w - side), y = (h - side) / 2 + (i * 31) % (h / 4);
    crops.push_back(world_image::EncodeJpeg(rgb.data() + (static_cast<size_t>(y) * w + x) * 3, side, side, w * 3));
  }
  return crops;
}

inline IGeometry* Multipatch(const std::vector<std::vector<WKSPointZ>>& parts,
                             std::shared_ptr<const nimbrel::om::MultiPatchSkin> skin = nullptr) {
  IGeometry* g = nullptr;
  nimbrel::om::CreateGeometry(9, parts, true, nullptr, &g);
  if (g != nullptr && skin) nimbrel::om::SetMultiPatchSkin(g, std::move(skin));
  return g;
}

// Prisms over the first count coastline footprints of source (4 to
// maxVertices outer vertices): a grey roof and walls textured with the
// crops in turn (each wall maps the whole crop), into a new in-memory
// multipatch class in WGS 1984. Triangles: each footprint of n distinct
// points gives n - 2 roof and 2 n wall triangles (added to *triangles).
inline IFeatureClass* TexturedPrisms(int count, double height, const std::vector<std::vector<uint8_t>>& crops,
                                     int64_t* triangles, const char* source = kCoastlines, int maxVertices = 60) {
  GDALAllRegister();
  GDALDataset* src = static_cast<GDALDataset*>(GDALOpenEx(source, GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
  if (src == nullptr) return nullptr;
  ISpatialReference* wgs = nullptr;
  if (ISpatialReferenceFactory3* factory = nullptr;
      SUCCEEDED(PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_ALL,
                                   __uuidof(ISpatialReferenceFactory3), reinterpret_cast<void**>(&factory))) &&
      factory != nullptr) {
    factory->CreateSpatialReference(4326, &wgs);
    factory->Release();
  }
  IFeatureClass* fc = nullptr;
  nimbrel::om::CreateMemoryFeatureClass(9, wgs, u"prisms", &fc);
  if (wgs != nullptr) wgs->Release();
  OGRLayer* in = src->GetLayer(0);
  int written = 0;
  for (OGRFeature* f = nullptr; written < count && (f = in->GetNextFeature()) != nullptr; OGRFeature::DestroyFeature(f)) {
    OGRGeometry* g = f->GetGeometryRef();
    const OGRPolygon* poly = g != nullptr && wkbFlatten(g->getGeometryType()) == wkbPolygon ? g->toPolygon() : nullptr;
    if (poly == nullptr) continue;
    const OGRLinearRing* ring = poly->getExteriorRing();
    std::vector<WKSPointZ> base;
    for (int i = 0; i < ring->getNumPoints(); ++i) {
      const WKSPointZ p{ring->getX(i), ring->getY(i), 0.0};
      if (!base.empty() && p.X == base.back().X && p.Y == base.back().Y) continue;
      base.push_back(p);
    }
    while (base.size() > 1 && base.front().X == base.back().X && base.front().Y == base.back().Y) base.pop_back();
    if (base.size() < 3 || static_cast<int>(base.size()) + 1 > maxVertices) continue;
    auto skin = std::make_shared<nimbrel::om::MultiPatchSkin>();
    nimbrel::om::MultiPatchMaterial wall;
    if (!crops.empty()) {
      wall.textureKind = 3;
      wall.texture = crops[static_cast<size_t>(written) % crops.size()];
    }
    nimbrel::om::MultiPatchMaterial roof;
    roof.rgba = 0xFF808080u;
    skin->materials = {wall, roof};
    std::vector<std::vector<WKSPointZ>> parts;
    std::vector<WKSPointZ> top;
    for (const WKSPointZ& p : base) top.push_back({p.X, p.Y, height});
    parts.push_back(top);
    skin->parts.push_back({0, 1, {}});
    for (size_t i = 0; i < base.size(); ++i) {
      const WKSPointZ& a = base[i];
      const WKSPointZ& b = base[(i + 1) % base.size()];
      parts.push_back({a, b, {b.X, b.Y, height}, {a.X, a.Y, height}});
      skin->parts.push_back({0, 0, {0.f, 1.f, 1.f, 1.f, 1.f, 0.f, 0.f, 0.f}});
    }
    *triangles += static_cast<int64_t>(base.size()) - 2 + 2 * static_cast<int64_t>(base.size());
    IGeometry* shape = Multipatch(parts, skin);
    nimbrel::om::AddMemoryFeature(fc, shape, nullptr);
    shape->Release();
    ++written;
  }
  GDALClose(src);
  return fc;
}

// What a walk from the root finds in a finished tree.
struct TreeShape {
  int64_t leafTriangles = 0;
  int leaves = 0;
  int texturedLeaves = 0;
  int widestAtlas = 0;
  int deepestLevel = 0;
};

// Walks the tree from the root, checking links, counts, levels and the
// interior triangle budget (a deep textured node may keep more: it is not
// reduced).
inline TreeShape WalkTree(MLT::MLT_Handler* h, int budget = 19999) {
  TreeShape shape;
  std::function<void(int64_t)> walk = [&](int64_t id) {
    const MLT::SphereNode* n = h->GetLODNode(id);
    ASSERT_NE(n, nullptr) << id;
    LONG mesh = 0, texture = 0;
    h->GetLODNodeSizes(id, &mesh, &texture, nullptr, nullptr, nullptr);
    if (texture >= 20) {
      const uint8_t* data = nullptr;
      LONG size = 0;
      h->GetLODNodeTextureData(id, &size, &data);
      int32_t wh[2] = {0, 0};
      std::memcpy(wh, data, 8);
      shape.widestAtlas = std::max({shape.widestAtlas, wh[0], wh[1]});
    }
    shape.deepestLevel = std::max(shape.deepestLevel, static_cast<int>(n->Level()));
    if (id != 0 && n->childCount == 0) {
      shape.leafTriangles += n->vertexCount / 3;
      ++shape.leaves;
      if (texture > 0) ++shape.texturedLeaves;
      return;
    }
    if (id != 0 && texture == 0) {
      EXPECT_LE(n->vertexCount / 3, budget) << "interior node " << id;
    }
    int children = 0;
    for (int64_t c = n->FirstChildId(); c > 0; c = h->GetLODNode(c)->NextSiblingId()) {
      const MLT::SphereNode* k = h->GetLODNode(c);
      EXPECT_EQ(k->ParentId(), id);
      if (id != 0) {
        EXPECT_EQ(k->Level(), n->Level() + 1) << "levels rise from the root";
      }
      ++children;
      walk(c);
    }
    EXPECT_EQ(children, n->childCount) << id;
  };
  walk(0);
  return shape;
}

}  // namespace cook_test
