// The recording side of a cook: the features a layer draws into a
// recording display become leaf nodes with their triangles, textures and
// materials; whole cooks of extruded coastlines end as complete trees.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/arborell/LayerDrawWrapper.h"
#include "platform/arborell/LeafRecorder.h"
#include "platform/objectmodel/LayerDrawDelegate.h"
#include "tests/cooker/RecordingFixture.h"

namespace {

using cook_test::CookFixture;
using cook_test::Multipatch;
using nimbrel::om::MultiPatchMaterial;
using nimbrel::om::MultiPatchSkin;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A projected scene recording by hand: ResetNodeCount starts the
// recording, each Feature attaches a feature's node as the per-feature
// callback does, and Draw hands a multipatch to the display's multipatch
// drawing while the scan flag is set.
struct Recording : CookFixture {
  // Borrowed from the handler in SetUp and not owned here. The tests read node and leaf counts
  // straight from it.
  MLT::MLT_CookerContext* ctx = nullptr;
  // The reference code is set on both the display and the handler before the recording starts. The
  // fatal asserts leave SetUp early, so no later step runs on a null context or with the recording
  // off.
  void SetUp() override {
    CookFixture::SetUp();
    display->wkid = 3857;
    H()->outputCoordinateSystem = 3857;
    ctx = H()->GetCookerContext();
    ASSERT_NE(ctx, nullptr);
    ctx->InitCTX();
    // The two null arguments are the input and output spatial references. With none given,
    // coordinates reach the mesh unprojected, which is why the tests below can expect plain
    // differences from the centre.
    H()->ResetNodeCount(5, nullptr, nullptr, 1.0);
    ASSERT_TRUE(H()->IsRecording());
    // DrawMultiPatch looks at this flag: with 0 it answers S_FALSE and adds nothing to the tree,
    // as the test about drawing outside a scan shows.
    display->featureScanFlag = 1;
  }
  // The flag is cleared before the base fixture takes the display down, so the display is not left
  // in its scanning state during the teardown.
  void TearDown() override {
    display->featureScanFlag = 0;
    CookFixture::TearDown();
  }
  // Raises both counters first and then takes the new sample count as the node's id, so ids start
  // at 1 after InitCTX and the first feature of a test is node 1. Callers should use the returned
  // id, since a feature with several materials takes further ids from the same counter.
  int64_t Feature(const WKSPointZ& centre, uint64_t featureId) {
    MLT::SphereNodeNamed node;
    node.SetLevel(16);
    node.FeatureId() = featureId;
    ctx->sampleCount += 1;
    ctx->leafCount += 1;
    node.NodeId() = ctx->sampleCount;
    node.center = centre;
    node.radius = 50.0f;
    EXPECT_EQ(Tree()->AttachLODNode(&node), S_OK);
    return node.NodeId();
  }
  // Takes over the caller's reference and releases it after the draw, so a geometry can be built
  // in the call itself and must not be used again. The argument may not be null; a test of null
  // has to call the display directly.
  HRESULT Draw(IGeometry* g) {
    const HRESULT hr = display->DrawMultiPatch(g);
    g->Release();
    return hr;
  }
  // Copies a node's block of the given kind into a vector. A block that does not exist leaves size
  // 0 and a null pointer, which gives an empty vector, so absence can be tested with empty().
  std::vector<uint8_t> Data(int64_t id, int kind) {
    LONG size = 0;
    const uint8_t* data = nullptr;
    H()->GetNodeData(id, kind, &size, &data);
    return std::vector<uint8_t>(data, data + size);
  }
  // Copying the bytes avoids reading a float through a pointer that may not be aligned. The offset
  // is in bytes and offset + 4 must lie within the block, so the block's size has to be settled
  // before reading.
  static float At(const std::vector<uint8_t>& b, size_t offset) {
    float f = 0;
    std::memcpy(&f, b.data() + offset, 4);
    return f;
  }
  static int32_t Int(const std::vector<uint8_t>& b, size_t offset) {
    int32_t v = 0;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
  }
};

// One feature with two materials ends as two nodes: the first material uses the feature's own
// node, id 1, and the second gets a new node, id 2, that repeats the feature id and the centre.
TEST_F(Recording, EachMaterialOfAFeatureIsALeafInTheMeshAndTextureLayouts) {
  const std::vector<uint8_t> jpeg = [] {
    std::vector<uint8_t> rgb(16 * 8 * 3, 90);
    return world_image::EncodeJpeg(rgb.data(), 16, 8, 16 * 3);
  }();
  auto skin = std::make_shared<MultiPatchSkin>();
  MultiPatchMaterial red, textured;
  red.rgba = 0xFF0000FFu;
  textured.textureKind = 3;
  textured.texture = jpeg;
  skin->materials = {red, textured};
  // A quad of the first material, a strip of four points of the second.
  skin->parts = {{0, 0, {}}, {2, 1, {0, 0, 1, 0, 0, 1, 1, 1}}};
  // The centre is chosen so that relative positions are easy to read: x of 990 and 1010 become -10
  // and 10, and the quad's z of 0 becomes -5.
  const WKSPointZ c{1000, 2000, 5};
  const int64_t id = Feature(c, 77);
  // The quad's ring repeats its first point at the end. That closing point adds no triangle: four
  // distinct corners give two triangles, or 6 vertices. The strip's four points also give two.
  ASSERT_EQ(Draw(Multipatch({{{990, 1990, 0}, {1010, 1990, 0}, {1010, 2010, 0}, {990, 2010, 0}, {990, 1990, 0}},
                             {{990, 1990, 10}, {1010, 1990, 10}, {990, 2010, 10}, {1010, 2010, 10}}},
                            skin)),
            S_OK);
  // The last drawn feature stays pending until something closes it. Closing it here puts the
  // vertex counts and materials into the nodes before they are looked up.
  H()->FinishPrevNodeOutput(static_cast<int32_t>(ctx->sampleCount));
  // The further material was counted as the display counts a leaf.
  EXPECT_EQ(ctx->sampleCount, 2);
  EXPECT_EQ(ctx->leafCount, 2);
  MLT::SphereNode* first = H()->GetLODNode(id);
  MLT::SphereNode* second = H()->GetLODNode(2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->FeatureId(), 77u);
  EXPECT_EQ(second->center.X, c.X);
  EXPECT_EQ(first->vertexCount, 6);
  EXPECT_EQ(second->vertexCount, 6);
  EXPECT_NE(first->MaterialId(), second->MaterialId());
  EXPECT_EQ(first->materialFlags, 0);
  EXPECT_EQ(second->materialFlags, 1);
  // The texture's size is packed as width - 1 and height - 1 in 12 bits each, below a leading 3.
  // For 16 x 8 that is 15 and 7, so (3 * 4096 + 15) * 4096 + 7 = 50393095.
  EXPECT_EQ(second->textureCode, static_cast<uint32_t>((3 * 4096 + 15) * 4096 + 7));
  const auto& records = H()->GetMaterialTable()->records;
  EXPECT_EQ(static_cast<uint32_t>(records[static_cast<size_t>(first->MaterialId())].setting), 0xFF0000FFu);
  // Mesh block: V, vertices (u, v, normal, position relative to the centre),
  // one feature range and one attribute range.
  const std::vector<uint8_t> mesh = Data(id, MLT::kMeshData);
  // The sum is 228 bytes: a 4-byte vertex count, 6 vertices of 32 bytes, a 4-byte range count, one
  // 16-byte feature range, another count, and one 8-byte attribute range. All offsets below follow
  // from these sizes, so a change to the vertex layout moves every one of them.
  ASSERT_EQ(mesh.size(), 4 + 6 * 32 + 4 + 16 + 4 + 8u);
  EXPECT_EQ(Int(mesh, 0), 6);
  // Within a vertex, byte 16 is the normal's z, byte 20 the position's x and byte 28 its z. The
  // normal and x are compared by magnitude, so neither the winding nor the order of the corners
  // matters.
  for (int v = 0; v < 6; ++v) {
    EXPECT_EQ(At(mesh, 4 + v * 32 + 28), -5.0f) << "z relative to the centre";
    EXPECT_EQ(std::fabs(At(mesh, 4 + v * 32 + 16)), 1.0f) << "a flat face's normal";
    EXPECT_EQ(std::fabs(At(mesh, 4 + v * 32 + 20)), 10.0f);
  }
  // The feature range count sits at byte 196 and the range itself at 200. The range opens with 6,
  // the number of vertices it covers, and holds the 64-bit feature id from byte 208.
  EXPECT_EQ(Int(mesh, 4 + 192), 1);
  EXPECT_EQ(Int(mesh, 4 + 192 + 4), 6);
  int64_t fid = 0;
  std::memcpy(&fid, mesh.data() + 4 + 192 + 12, 8);
  EXPECT_EQ(fid, 77);
  // The texture block keeps the JPEG as it is.
  const std::vector<uint8_t> texture = Data(2, MLT::kTextureData);
  // Five 32-bit values make up the 20-byte header, beginning with width and height and ending with
  // the payload's length. The payload follows directly.
  ASSERT_EQ(texture.size(), 20 + jpeg.size());
  EXPECT_EQ(Int(texture, 0), 16);
  EXPECT_EQ(Int(texture, 4), 8);
  EXPECT_EQ(Int(texture, 8), 3);
  EXPECT_EQ(Int(texture, 12), 3);
  EXPECT_EQ(Int(texture, 16), static_cast<int32_t>(jpeg.size()));
  EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), texture.begin() + 20));
  // The untextured leaf has no texture block at all, rather than a header with an empty payload.
  EXPECT_TRUE(Data(id, MLT::kTextureData).empty());
  const MLT::RecordingStatistics s = H()->GetRecordingStatistics();
  EXPECT_EQ(s.leaves, 2);
  EXPECT_EQ(s.triangles, 4);
}

// Two parts share one material, so they stay in one leaf, but each maps its own rectangle of the
// atlas and therefore gets a region record and a key of its own.
TEST_F(Recording, AtlasMaterialsGiveOneRegionPerPart) {
  std::vector<uint8_t> raw(8 * 4 * 4, 200);
  auto skin = std::make_shared<MultiPatchSkin>();
  MultiPatchMaterial atlas;
  atlas.textureKind = 2;
  // Raw pixels must fill width x height x channels: 8 * 4 * 4 = 128 bytes, the exact size of the
  // buffer above. A shorter buffer is counted as a skipped texture, as a later test shows.
  atlas.width = 8, atlas.height = 4, atlas.channels = 4;
  atlas.texture = raw;
  atlas.regions = true;
  skin->materials = {atlas};
  // Two triangles, each mapping its own half of the atlas.
  skin->parts = {{1, 0, {0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 1.0f}}, {1, 0, {0.5f, 0.0f, 1.0f, 0.0f, 0.5f, 1.0f}}};
  const int64_t id = Feature({0, 0, 0}, 3);
  Draw(Multipatch({{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}, {{10, 0, 0}, {14, 0, 0}, {10, 4, 0}}}, skin));
  // Here the recording is ended outright instead of only closing the last feature. The node's
  // blocks can still be read afterwards.
  H()->PostRecord(true);
  EXPECT_FALSE(H()->IsRecording());
  const std::vector<uint8_t> regions = Data(id, MLT::kRegionsData);
  // A count is followed by records of 24 bytes. The second record starts at byte 28 with its first
  // vertex, 3, and its vertex count, 3; the values of its rectangle follow from byte 36.
  ASSERT_EQ(regions.size(), 4 + 2 * 24u);
  EXPECT_EQ(Int(regions, 0), 2);
  EXPECT_EQ(Int(regions, 4 + 24), 3) << "the second region starts at vertex 3";
  EXPECT_EQ(Int(regions, 4 + 24 + 4), 3);
  EXPECT_EQ(At(regions, 4 + 24 + 8), 0.5f);
  EXPECT_EQ(At(regions, 4 + 24 + 12), 1.0f);
  const std::vector<uint8_t> keys = Data(id, MLT::kRegionIDsData);
  ASSERT_EQ(keys.size(), 4 + 2 * 112u);
  EXPECT_NE(std::memcmp(keys.data() + 4, keys.data() + 4 + 112, 19), 0) << "two rectangles, two keys";
  // The vertices' coordinates are relative to their region.
  const std::vector<uint8_t> mesh = Data(id, MLT::kMeshData);
  // Vertex 3 has u = 0.5 in the atlas, and its region spans 0.5 to 1.0, so it is stored as (0.5 -
  // 0.5) / 0.5 = 0. Vertex 4 has u = 1.0 and is stored as 1.
  EXPECT_EQ(At(mesh, 4 + 3 * 32), 0.0f);
  EXPECT_EQ(At(mesh, 4 + 4 * 32), 1.0f);
  EXPECT_EQ(H()->GetLODNode(id)->contentFlags, 2 | 4);
}

TEST_F(Recording, BadPartsAreSkippedAndCounted) {
  // Each case draws a single part. A part counts as skipped when no triangle comes out of it.
  // Triangles are counted as skipped one by one, and only if the part had enough points and a
  // known type to form them.
  struct Case {
    const char* what;
    int type;
    std::vector<WKSPointZ> part;
    int64_t triangles, skippedParts, skippedTriangles;
  };
  // Two points form no triangle, so only the part is counted. Six points of type 1 are two
  // triangles; the NaN corner costs the first and the part survives. A NaN in z alone costs
  // nothing. In the ring with a corner in line, the split (0, 1, 2) would be flat, yet the
  // expected two triangles are possible through the other diagonal, (0, 1, 3) and (1, 2, 3). The
  // folded ring loses both of its triangles.
  const Case cases[] = {
      {"two points", 0, {{0, 0, 0}, {1, 0, 0}}, 0, 1, 0},
      {"a repeated point", 1, {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}}, 0, 1, 1},
      {"collinear corners", 1, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, 0, 1, 1},
      {"a NaN corner", 1, {{0, 0, 0}, {kNaN, 0, 0}, {0, 1, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 1, 0, 1},
      {"an infinite ring", 0, {{0, 0, 0}, {std::numeric_limits<double>::infinity(), 0, 0}, {0, 1, 0}}, 0, 1, 1},
      {"no z", 1, {{0, 0, kNaN}, {1, 0, kNaN}, {0, 1, kNaN}}, 1, 0, 0},
      {"a ring with a corner in line", 0, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 2, 0}}, 2, 0, 0},
      {"a ring folded onto a line", 0, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {1, 0, 0}}, 0, 1, 2},
      {"an unknown part type", 7, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new recording for each case brings the statistics back to zero; the expected numbers are
    // per case and not running totals.
    H()->ResetNodeCount(5, nullptr, nullptr, 1.0);
    auto skin = std::make_shared<MultiPatchSkin>();
    // The material index -1 stands for no material, which matches the empty material list of this
    // skin.
    skin->parts = {{c.type, -1, {}}};
    const int64_t id = Feature({0, 0, 0}, 9);
    Draw(Multipatch({c.part}, skin));
    H()->FinishPrevNodeOutput(static_cast<int32_t>(ctx->sampleCount));
    const MLT::RecordingStatistics s = H()->GetRecordingStatistics();
    EXPECT_EQ(s.triangles, c.triangles);
    EXPECT_EQ(s.skippedParts, c.skippedParts);
    EXPECT_EQ(s.skippedTriangles, c.skippedTriangles);
    const MLT::SphereNode* n = H()->GetLODNode(id);
    // A dropped leaf is not removed from the tree. Its node remains at the same id, marked by the
    // negated id and a radius of 0, so the ids of other nodes stay valid.
    if (c.triangles == 0) {
      EXPECT_EQ(n->NodeId(), -id) << "a feature without a usable triangle keeps no leaf";
      EXPECT_EQ(n->radius, 0.0f);
    } else {
      EXPECT_EQ(n->NodeId(), id);
      EXPECT_EQ(n->vertexCount, 3 * c.triangles);
    }
  }
}

// One feature with 1500 materials, one triangle each, runs into the limit of 1024 leaves per
// feature. The two unreadable textures come first, so that their leaves fall inside the limit.
TEST_F(Recording, TexturesThatDoNotReadAndTooManyMaterials) {
  auto skin = std::make_shared<MultiPatchSkin>();
  MultiPatchMaterial broken;
  broken.textureKind = 3;
  broken.texture = {0xFF, 0xD8, 0x00, 0x01, 0x02};
  MultiPatchMaterial shortRaw;
  shortRaw.textureKind = 2;
  shortRaw.width = 4, shortRaw.height = 4, shortRaw.channels = 3;
  // Ten bytes where 4 * 4 * 3 = 48 are needed.
  shortRaw.texture.assign(10, 0);
  skin->materials = {broken, shortRaw};
  for (int m = 2; m < 1500; ++m) skin->materials.push_back(MultiPatchMaterial{});
  std::vector<std::vector<WKSPointZ>> parts;
  for (int m = 0; m < 1500; ++m) {
    // Part m uses material m and starts at x = 2m with a width of 1, so no two triangles touch.
    parts.push_back({{m * 2.0, 0, 0}, {m * 2.0 + 1, 0, 0}, {m * 2.0, 1, 0}});
    skin->parts.push_back({1, m, {}});
  }
  const int64_t id = Feature({0, 0, 0}, 4);
  Draw(Multipatch(parts, skin));
  H()->FinishPrevNodeOutput(static_cast<int32_t>(ctx->sampleCount));
  const MLT::RecordingStatistics s = H()->GetRecordingStatistics();
  // 1500 - 1024 = 476 materials are left over. As each has exactly one triangle, the skipped
  // materials and the skipped triangles come to the same number.
  EXPECT_EQ(s.leaves, 1024);
  EXPECT_EQ(s.skippedMaterials, 1500 - 1024);
  EXPECT_EQ(s.skippedTriangles, 1500 - 1024);
  EXPECT_EQ(s.skippedTextures, 2);
  EXPECT_EQ(H()->GetLODNode(id)->materialFlags, 0) << "the broken texture's leaf is untextured";
  // Feature counted the first leaf, and the further materials add 1023.
  EXPECT_EQ(ctx->leafCount, 1024);
  bool logged = false;
  for (const auto& line : H()->GetLogger()->Lines()) logged = logged || line.source.Str() == u"MLT::MLT_Handler.DrawMultiPatch";
  EXPECT_TRUE(logged);
}

// Neither FinishPrevNodeOutput nor PostRecord is called here, so asking for the sizes must itself
// close the pending feature. Otherwise the mesh size would still be 0.
TEST_F(Recording, TheLastFeatureIsWrittenAtTheFirstReadOfNodeData) {
  const int64_t id = Feature({0, 0, 0}, 1);
  Draw(Multipatch({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}));
  LONG mesh = 0;
  H()->GetLODNodeSizes(id, &mesh, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(mesh, 4 + 3 * 32 + 4 + 16 + 4 + 8);
  EXPECT_TRUE(H()->IsRecording()) << "reading does not end the recording";
}

// Corners are given in degrees and stored in metres relative to a centre that is already in
// metres.
TEST_F(Recording, PointsGoFromTheInputIntoTheOutputReference) {
  ISpatialReferenceFactory3* factory = nullptr;
  PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_ALL, __uuidof(ISpatialReferenceFactory3),
                     reinterpret_cast<void**>(&factory));
  ASSERT_NE(factory, nullptr);
  ISpatialReference* in = nullptr;
  ISpatialReference* out = nullptr;
  factory->CreateSpatialReference(4326, &in);
  factory->CreateSpatialReference(3857, &out);
  factory->Release();
  ASSERT_TRUE(in != nullptr && out != nullptr);
  // Starts the recording again, this time with an input and an output reference, which replaces
  // the unprojected one from SetUp.
  H()->ResetNodeCount(1, in, out, 1.0);
  // The offset comes first and the factor second. With z = 1 the result is (1 + 2) * 3 = 9; the
  // other way round it would be (1 + 3) * 2 = 8.
  H()->SetZProperties(2.0, 3.0);
  const int64_t id = Feature({111319.49079327357, 0, 0}, 1);
  Draw(Multipatch({{{1, 0, 1}, {1.001, 0, 1}, {1, 0.001, 1}}}));
  const std::vector<uint8_t> mesh = Data(id, MLT::kMeshData);
  ASSERT_GE(mesh.size(), 4 + 32u);
  EXPECT_NEAR(At(mesh, 4 + 20), 0.0f, 0.01f) << "one degree east is the centre in metres";
  // This is the x of the second vertex: 0.001 degrees further east is 0.001 * 111319.49 = 111.3
  // metres.
  EXPECT_NEAR(At(mesh, 4 + 32 + 20), 111.3f, 0.1f);
  EXPECT_EQ(At(mesh, 4 + 28), 9.0f) << "(z + offset) x factor";
  in->Release();
  out->Release();
}

// A null geometry is refused as an argument error even with the flag set. A valid geometry outside
// a scan is no error: it gives S_FALSE and changes neither the node count nor the statistics.
TEST_F(Recording, OutsideAScanTheDisplayDrawsNoMultipatchIntoTheTree) {
  EXPECT_EQ(display->DrawMultiPatch(nullptr), E_INVALIDARG);
  display->featureScanFlag = 0;
  H()->PostRecord(false);
  const int64_t nodes = H()->SkipNodes(0);
  EXPECT_EQ(Draw(Multipatch({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}})), S_FALSE);
  EXPECT_EQ(H()->SkipNodes(0), nodes);
  EXPECT_EQ(H()->GetRecordingStatistics().triangles, 0);
}

// A delegate of the host's own that counts the features it is given and
// lets the layer draw them.
struct CountingDelegate : ILayerDrawDelegate {
  int features = 0;
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid == IID_IUnknown || iid == ILayerDrawDelegate::kIID) {
      *ppv = static_cast<ILayerDrawDelegate*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The object lives on the test's stack, so the counts are constants and Release frees nothing.
  // For the same reason QueryInterface hands out pointers without counting them.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT DrawFeature(IFeature*, IGeometry*, LONG, IUnknown*) override { return ++features, S_FALSE; }
};

// Follows one delegate through the wrapping: it is set on the layer, becomes the wrapper's inner
// delegate, and still receives all five features when the layer draws.
TEST_F(CookFixture, TheWrapperKeepsTheLayersDelegateAndIsInstalledOnce) {
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  ASSERT_TRUE(cook_test::WritePrisms(Path("w.gpkg"), "prisms", 5, 10.0));
  IFeatureLayer* layer = cook_test::OpenLayer(Path("w.gpkg"), "prisms", false);
  ILayerDrawDelegates* holder = nullptr;
  layer->QueryInterface(__uuidof(ILayerDrawDelegates), reinterpret_cast<void**>(&holder));
  ASSERT_NE(holder, nullptr);
  CountingDelegate own;
  ASSERT_EQ(holder->putref_DrawDelegate(&own), S_OK);
  // The wrapper takes over whatever delegate the layer holds at this moment, so the test's own one
  // has to be set before.
  ASSERT_EQ(Tree()->WrapLayerDrawObject(layer), S_OK);
  IUnknown* first = nullptr;
  holder->get_DrawDelegate(&first);
  ASSERT_EQ(Tree()->WrapLayerDrawObject(layer), S_OK);
  IUnknown* second = nullptr;
  holder->get_DrawDelegate(&second);
  EXPECT_EQ(first, second) << "a wrapper is not wrapped again";
  ILayerDrawWrapper* wrapper = nullptr;
  ASSERT_EQ(first->QueryInterface(__uuidof(ILayerDrawWrapper), reinterpret_cast<void**>(&wrapper)), S_OK);
  IUnknown* inner = nullptr;
  wrapper->get_Delegate(&inner);
  // The comparison is by address, with the cast picking the same IUnknown base the wrapper hands
  // back. The inner pointer needs no Release, because this delegate does not count references.
  EXPECT_EQ(inner, static_cast<IUnknown*>(&own));
  // Not recording: the wrapper passes each feature on and records nothing.
  const int64_t nodes = H()->SkipNodes(0);
  EXPECT_EQ(layer->Draw(1, static_cast<IMultiLODTree*>(display), nullptr), S_OK);
  EXPECT_EQ(own.features, 5);
  EXPECT_EQ(H()->SkipNodes(0), nodes);
  wrapper->Release();
  first->Release();
  second->Release();
  holder->Release();
  layer->Release();
}

}  // namespace
