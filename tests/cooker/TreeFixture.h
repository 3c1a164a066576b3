#pragma once
// Leaf nodes made by hand in a handler's store: a row of small triangles
// around the centre as the mesh block, optionally a raw texture and regions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/arborell/MLTHandler.h"

namespace cook_test {

struct TreeBuilder {
  MLT::MLT_Handler* h = nullptr;
  void Attach(MLT::MLT_Handler* handler) { h = handler; }

  static std::vector<uint8_t> Mesh(int triangles, int64_t feature) {
    std::vector<uint8_t> b;
    auto put = [&b](const void* p, size_t n) {
      const uint8_t* q = static_cast<const uint8_t*>(p);
      b.insert(b.end(), q, q + n);
    };
    const uint32_t v = static_cast<uint32_t>(triangles * 3);
    put(&v, 4);
    for (int i = 0; i < triangles; ++i) {
      const float x = -0.5f * triangles + 0.5f * i;
      const float tri[3][8] = {{0.1f, 0.1f, 0, 0, 1, x, 0, 0},
                               {0.9f, 0.1f, 0, 0, 1, x + 0.4f, 0, 0},
                               {0.1f, 0.9f, 0, 0, 1, x, 0.4f, 0.1f * (i % 3)}};
      put(tri, sizeof tri);
    }
    const uint32_t one = 1;
    const int32_t count = static_cast<int32_t>(v);
    const uint32_t zero = 0;
    put(&one, 4);
    put(&count, 4);
    put(&zero, 4);
    put(&feature, 8);
    put(&one, 4);
    put(&count, 4);
    put(&zero, 4);
    return b;
  }

  // The largest distance of a vertex of Mesh(triangles) from the centre.
  static float MeshRadius(int triangles) {
    const std::vector<uint8_t> b = Mesh(triangles, 0);
    double largest = 0;
    for (int i = 0; i < triangles * 3; ++i) {
      float p[3];
      std::memcpy(p, b.data() + 4 + i * 32 + 20, 12);
      largest = std::max(largest, std::sqrt(double{p[0]} * p[0] + double{p[1]} * p[1] + double{p[2]} * p[2]));
    }
    return static_cast<float>(largest);
  }

  // A leaf of the given material with triangles triangles; its id.
  int64_t Leaf(const WKSPointZ& centre, int32_t material, int triangles, int level, int64_t feature = -1,
               int textureSide = 0) {
    const int64_t id = h->SkipNodes(1) - 1;
    MLT::SphereNode* n = h->GetLODNode(id);
    n->NodeId() = id;
    n->FeatureId() = static_cast<uint64_t>(feature < 0 ? id : feature);
    n->center = centre;
    n->radius = MeshRadius(triangles);
    n->MaterialId() = material;
    n->vertexCount = triangles * 3;
    n->SetLevel(level);
    n->ParentId() = -1;
    n->FirstChildId() = -1;
    n->NextSiblingId() = -1;
    const std::vector<uint8_t> mesh = Mesh(triangles, static_cast<int64_t>(n->FeatureId()));
    h->SetLODNodeMeshData(id, static_cast<LONG>(mesh.size()), mesh.data());
    if (textureSide > 0) {
      std::vector<uint8_t> tex(20 + static_cast<size_t>(textureSide) * textureSide * 3, 0x80);
      const int32_t header[5] = {textureSide, textureSide, 3, 2, textureSide * textureSide * 3};
      std::memcpy(tex.data(), header, 20);
      h->SetLODNodeTextureData(id, static_cast<LONG>(tex.size()), tex.data());
      n->textureCode = static_cast<uint32_t>(((3 * 4096 + textureSide - 1) * 4096) + textureSide - 1);
      n->materialFlags |= 1;
    }
    return id;
  }
  // Claims a texture of w x h in the node's texture code (the data block
  // keeps its own size).
  void ClaimTexture(int64_t id, int w, int h2) {
    MLT::SphereNode* n = h->GetLODNode(id);
    n->textureCode = static_cast<uint32_t>((3 * 4096 + w - 1) * 4096 + h2 - 1);
  }
};

}  // namespace cook_test
