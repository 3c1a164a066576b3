// Whole strips and fans with one normal per vertex: geometric normals from
// the call's own triangles, normals and texture coordinates packed in M
// values, and the encoder that packs them.
#include <cmath>
#include <vector>

#include "platform/objectmodel/Vector3D.h"
#include "render/cachetree/GCacheTree.h"
#include "tests/render/DrapeFrameSupport.h"

using drape_test::DrapeFrame;

namespace {

// Draws short strips and fans through the display and reads back the floats that land in the
// current primitive of a GCacheTree. The fixture owns the tree and the encoder. Each drawing
// scenario calls NewTree first, so that the read-back helpers see that scenario's primitive. The
// globe radius, draw mode, option flags and pending polygon normal live on the shared display, so
// scenarios set and clear them in sequence and TearDown resets them before the base fixture ends.
struct V {
  double x, y, z;
};

struct StripNormals : DrapeFrame {
  void SetUp() override {
    DrapeFrame::SetUp();
    keptRadius = sky->globeRadius;
    // Heights are multiplied by 60 / globeRadius, so 60 makes the factor one.
    sky->globeRadius = 60.0;  // heights as given
    ASSERT_EQ(PlinCreateInstance(CLSID_PropertyEncoder3D, nullptr, CLSCTX_ALL, IPropertyEncoder3D::kIID,
                                 reinterpret_cast<void**>(&encoder)),
              S_OK);
  }
  void TearDown() override {
    sky->globeRadius = keptRadius;
    sky->drawMode = 0;
    // The display must let go of the tree before it is deleted below.
    sky->drawTree = nullptr;
    sky->optionFlagA = sky->optionFlagB = 0;
    sky->hasPolygonNormal = false;
    delete tree;
    if (encoder) encoder->Release();
    DrapeFrame::TearDown();
  }
  // Deleting the previous tree invalidates primitive pointers taken from it, so fetch Primitive()
  // again after this call. The mode matters too: with drawMode 0 the strip call answers E_FAIL.
  void NewTree() {
    delete tree;
    tree = new GCacheTree();
    sky->drawTree = tree;
    sky->drawMode = 2;
  }
  // The cast is unchecked, and the node belongs to the tree.
  GCachePrimitive* Primitive() const { return static_cast<GCachePrimitive*>(tree->Node(tree->current)); }
  // The normal of vertex k as the caller gave it (the tree keeps it negated).
  V NormalOf(int k) const {
    const GCachePrimitive* p = Primitive();
    // Offsets count floats. A textured vertex is 2 texture, 3 normal and 3 position floats, so the
    // normal of vertex 1 starts at 1 * 8 + 2 = 10; without texture it starts at 1 * 6 + 0 = 6.
    const int stride = p->format == kGCacheT2F_N3F_V3F ? 8 : 6, at = p->format == kGCacheT2F_N3F_V3F ? 2 : 0;
    auto f = [&](int i) { return -double(GCacheTree::GetFloat(p->vertices, int64_t(k) * stride + at + i)); };
    return {f(0), f(1), f(2)};
  }
  // The length is not kept: (0, -2, 0) comes back as (0, -1, 0). If packing fails, the test is
  // marked failed and the initial 0 may be returned.
  double Packed(double x, double y, double z) {
    double m = 0;
    EXPECT_EQ(encoder->PackNormal(x, y, z, &m), S_OK);
    return m;
  }
  IDisplay3DPriv3* P() { return static_cast<IDisplay3DPriv3*>(sky); }
  double keptRadius = 0;
  GCacheTree* tree = nullptr;
  IPropertyEncoder3D* encoder = nullptr;
};

TEST_F(StripNormals, GeometricNormalsComeFromTheCallsOwnVertices) {
  // In the scaled case the height 2 becomes 1, so the edges (1, 0, 0) and (0, 1, 1) give (0, 1,
  // -1) / sqrt(2). Unscaled, the result would be (0, 2, -1) / sqrt(5).
  const double r2 = std::sqrt(0.5);
  // These points stand in the plane y = 0, so a normal formed from them would point along y and
  // show up against the expected z normals.
  const std::vector<V> wall = {{0, 0, 0}, {0, 0, 5}, {3, 0, 0}, {3, 0, 5}, {6, 0, 0}};  // another part
  struct Case {
    const char* name;
    bool fan;
    // Both the start index of the call and the number of wall points placed before the case's own.
    LONG first;
    std::vector<V> points;
    double radius;
    // One normal per vertex, with the sign opposite to the right-handed cross product of the first
    // two edges. Collinear points give zero, while two vertices, which form no triangle, give the
    // up vector.
    std::vector<V> normals;
  } cases[] = {
      {"a planar strip", false, 0, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, {2, 0, 0}}, 60,
       {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},
      {"a planar fan", true, 0, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {-1, 1, 0}}, 60,
       {{0, 0, -1}, {0, 0, -1}, {0, 0, -1}, {0, 0, -1}, {0, 0, -1}}},
      {"three collinear points", false, 0, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, 60, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
      {"two vertices", false, 0, {{0, 0, 0}, {1, 0, 0}}, 60, {{0, 0, 1}, {0, 0, 1}}},
      // The strip at index 5 takes nothing from the part before it.
      {"a strip starting at 5", false, 5, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}}, 60,
       {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},
      {"a fan starting at 5", true, 5, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, 60,
       {{0, 0, -1}, {0, 0, -1}, {0, 0, -1}, {0, 0, -1}}},
      // A radius of 120 halves the heights before the normal is formed.
      {"heights scaled", true, 0, {{0, 0, 0}, {1, 0, 0}, {0, 1, 2}}, 120, {{0, r2, -r2}, {0, r2, -r2}, {0, r2, -r2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTree();
    sky->globeRadius = c.radius;
    std::vector<V> all(wall.begin(), wall.begin() + c.first);
    all.insert(all.end(), c.points.begin(), c.points.end());
    std::vector<double> xy, z;
    for (const V& v : all) xy.push_back(v.x), xy.push_back(v.y), z.push_back(v.z);
    // The end is exclusive: starting at 5 with four points gives end 9 and four vertices.
    const LONG end = LONG(all.size());
    EXPECT_EQ(c.fan ? P()->AddTriangleFan(c.first, end, xy.data(), z.data(), nullptr)
                    : P()->AddTriangleStrip(c.first, end, xy.data(), z.data(), nullptr),
              S_OK);
    // The format and count must hold before floats are read, since both fix the offsets used
    // below.
    ASSERT_EQ(Primitive()->format, kGCacheN3F_V3F);
    ASSERT_EQ(Primitive()->vertexCount, int(c.normals.size()));
    for (size_t k = 0; k < c.normals.size(); ++k) {
      SCOPED_TRACE(k);
      const V n = NormalOf(int(k));
      EXPECT_NEAR(n.x, c.normals[k].x, 1e-6);
      EXPECT_NEAR(n.y, c.normals[k].y, 1e-6);
      EXPECT_NEAR(n.z, c.normals[k].z, 1e-6);
    }
    // The vertex handed on carries the scaled height.
    const GCachePrimitive* p = Primitive();
    // Float 5 of a six-float vertex is its z. In the scaled case that is float 2 * 6 + 5 = 17,
    // holding 2 * 60 / 120 = 1.
    EXPECT_NEAR(GCacheTree::GetFloat(p->vertices, int64_t(c.normals.size() - 1) * 6 + 5),
                c.points.back().z * 60 / c.radius, 1e-6);
  }
}

TEST_F(StripNormals, PackedNormalsTexturesAndThePendingNormal) {
  // This winding has the geometric normal (0, 0, -1), so an up vector of (0, 0, 1) can be told
  // apart from it.
  double xy[] = {0, 0, 1, 0, 1, 1}, z[] = {0, 0, 0};
  // Normals from M values; one that holds none gets the up vector.
  NewTree();
  sky->optionFlagA = VARIANT_TRUE;
  double m[] = {Packed(1, 0, 0), 0.5, Packed(0, -2, 0)};
  ASSERT_EQ(P()->AddTriangleStrip(0, 3, xy, z, m), S_OK);
  const V expected[] = {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}};
  for (int k = 0; k < 3; ++k) {
    const V n = NormalOf(k);
    EXPECT_NEAR(n.x, expected[k].x, 1e-4) << k;
    EXPECT_NEAR(n.y, expected[k].y, 1e-4) << k;
    EXPECT_NEAR(n.z, expected[k].z, 1e-4) << k;
  }
  sky->optionFlagA = 0;
  // Texture coordinates from M values; the normal is the geometric one.
  NewTree();
  sky->optionFlagB = VARIANT_TRUE;
  double st[3];
  ASSERT_EQ(encoder->PackTextureCoordinates(0.25, 0.75, &st[0]), S_OK);
  // -3.0 holds no texture pair, so vertex 1 gets zero coordinates, checked at float 8 where that
  // vertex begins.
  st[1] = -3.0, st[2] = st[0];
  ASSERT_EQ(P()->AddTriangleFan(0, 3, xy, z, st), S_OK);
  ASSERT_EQ(Primitive()->format, kGCacheT2F_N3F_V3F);
  EXPECT_NEAR(GCacheTree::GetFloat(Primitive()->vertices, 0), 0.25, 1e-6);
  EXPECT_NEAR(GCacheTree::GetFloat(Primitive()->vertices, 1), 0.75, 1e-6);
  EXPECT_EQ(GCacheTree::GetFloat(Primitive()->vertices, 8), 0.0f);  // no pair packed
  EXPECT_NEAR(NormalOf(0).z, -1.0, 1e-6);
  sky->optionFlagB = 0;
  // A pending polygon normal: the tree carries it, the vertices the up vector.
  NewTree();
  WKSPoint ring[] = {{0, 0}, {1, 0}, {1, 1}};
  double ringZ[] = {0, 0, 0};
  P()->SetPolygonNormal(3, ring, ringZ);
  ASSERT_EQ(P()->AddTriangleStrip(0, 3, xy, z, nullptr), S_OK);
  EXPECT_EQ(tree->normalValid, 1);
  EXPECT_FLOAT_EQ(tree->currentNormal[2], 1.0f);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(NormalOf(k).z, 1.0, 1e-6) << k;
  // Cleared so that the pending normal does not reach the calls below.
  sky->hasPolygonNormal = false;
  // No vertices, bad ranges, no tree.
  NewTree();
  // An empty range succeeds and still leaves a primitive, with no vertices.
  EXPECT_EQ(P()->AddTriangleStrip(2, 2, xy, z, nullptr), S_OK);
  EXPECT_EQ(Primitive()->vertexCount, 0);
  struct Bad {
    LONG first, end;
    double* xy;
    HRESULT answer;
  } bad[] = {{-1, 2, xy, E_INVALIDARG}, {2, 1, xy, E_INVALIDARG}, {0, 3, nullptr, E_INVALIDARG}};
  for (const Bad& b : bad) {
    EXPECT_EQ(P()->AddTriangleStrip(b.first, b.end, b.xy, z, nullptr), b.answer);
    EXPECT_EQ(P()->AddTriangleFan(b.first, b.end, b.xy, z, nullptr), b.answer);
  }
  sky->drawMode = 0;
  EXPECT_EQ(P()->AddTriangleStrip(0, 3, xy, z, nullptr), E_FAIL);
}

TEST_F(StripNormals, UnpackNormalAndTheEncoderRoundTrip) {
  IVector3D* vector = nullptr;
  ASSERT_EQ(PlinCreateInstance(CLSID_Vector3D, nullptr, CLSCTX_ALL, IVector3D::kIID,
                               reinterpret_cast<void**>(&vector)),
            S_OK);
  // The starting value differs from the first expected result, so a call that writes nothing is
  // noticed.
  vector->PutComponents(7, 7, 7);
  VARIANT_BOOL valid = VARIANT_TRUE;
  // The order matters: the first case stores (0, 0, -1), and the two that fail must leave it in
  // the vector.
  struct Case {
    double packed;
    HRESULT answer;
    VARIANT_BOOL valid;
    double x, y, z;
  } cases[] = {
      {Packed(0, 0, -3), S_OK, VARIANT_TRUE, 0, 0, -1},
      {0.5, S_FALSE, VARIANT_FALSE, 0, 0, -1},  // untouched
      {NAN, S_FALSE, VARIANT_FALSE, 0, 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(P()->UnpackNormal(c.packed, vector, &valid), c.answer);
    EXPECT_EQ(valid, c.valid);
    double x = 0, y = 0, zc = 0;
    vector->QueryComponents(&x, &y, &zc);
    EXPECT_NEAR(x, c.x, 1e-4);
    EXPECT_NEAR(y, c.y, 1e-4);
    EXPECT_NEAR(zc, c.z, 1e-4);
  }
  EXPECT_EQ(P()->UnpackNormal(Packed(1, 0, 0), nullptr, &valid), E_INVALIDARG);
  vector->Release();
  double s = 0, t = 0;
  double packed = 0;
  ASSERT_EQ(encoder->PackTextureCoordinates(-31.5, 12.125, &packed), S_OK);
  EXPECT_EQ(P()->UnpackTextureCoordinates(packed, &s, &t, nullptr), S_OK);
  EXPECT_NEAR(s, -31.5, 1e-6);
  EXPECT_NEAR(t, 12.125, 1e-6);
  // A packed normal is not taken for a texture pair.
  EXPECT_EQ(P()->UnpackTextureCoordinates(Packed(1, 0, 0), &s, &t, nullptr), S_FALSE);
  // 32 is already outside the range, while -31.5 above is accepted.
  for (double bad : {32.0, -33.0, double(NAN)}) EXPECT_EQ(encoder->PackTextureCoordinates(bad, 0, &packed), E_INVALIDARG);
  // A zero vector has no direction to pack.
  EXPECT_EQ(encoder->PackNormal(0, 0, 0, &packed), E_INVALIDARG);
  // The base display leaves all four to the full one.
  SimpleSkyvane* base = sky;
  // The qualified name bypasses virtual dispatch, so the base class's own method answers.
  EXPECT_EQ(base->SimpleSkyvane::AddTriangleStrip(0, 0, nullptr, nullptr, nullptr), E_NOTIMPL);
}

}  // namespace
