// Cutting features out of a node's plain geometry buffer and preparing the
// rest for Draco: small buffers built here, one feature per listed id.
#include <gtest/gtest.h>

#include <draco/compression/decode.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "jobs/PartialUpdateGeometry.h"
#include "tests/jobs/PartialUpdateFixture.h"

using namespace nimbrel::jobs;
using nimbrel::jobs::testing::Feature;
using nimbrel::jobs::testing::PlainBuffer;

namespace {

// Copied with memcpy, since the offset need not be aligned for a uint32_t. There is no bounds
// check: at + 4 must lie within the buffer.
uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::vector<uint64_t> IdsOf(const std::vector<uint8_t>& b, size_t size) {
  PlainGeometryLayout layout;
  EXPECT_TRUE(ReadPlainGeometryLayout(b.data(), size, nullptr, &layout, nullptr));
  std::vector<uint64_t> ids(layout.featureCount);
  // Without regions the ids start at 8 + 36v. For 3 vertices that is 116, no multiple of 8, so
  // they are copied out instead of being read through a uint64_t pointer.
  if (!ids.empty()) std::memcpy(ids.data(), b.data() + layout.idsOffset, 8 * ids.size());
  return ids;
}

// The first texture coordinate of every vertex: the original vertex index.
std::vector<int> VertexOrigins(const std::vector<uint8_t>& b) {
  const uint32_t v = U32At(b, 0);
  std::vector<int> out;
  for (uint32_t i = 0; i < v; ++i) {
    // Texture coordinates follow the 8-byte header and 12 bytes each of position and normal per
    // vertex, and take 8 bytes a vertex: with 3 vertices the first u is at 80, the next at 88.
    float u;
    std::memcpy(&u, b.data() + 8 + 24 * v + 8 * i, 4);
    out.push_back(static_cast<int>(u));
  }
  return out;
}

}  // namespace

// Three vertices in a row make a face, so cutting id 7 with its one face in the first case drops
// vertices 0 to 2. Feature indices are renumbered without gaps, which turns the 2 of id 9 into 1.
TEST(CutGeometry, RemovesOneFeaturesFacesAndShiftsTheRanges) {
  struct Case {
    const char* name;
    std::vector<Feature> features;
    bool regions;
    int cut;
    std::vector<uint64_t> idsAfter;
    std::vector<int> verticesKept;  // original indices, in order
    std::vector<uint32_t> featureIndex;
  };
  const std::vector<Case> cases = {
      {"first of three", {{7, 1}, {8, 2}, {9, 1}}, false, 0, {8, 9}, {3, 4, 5, 6, 7, 8, 9, 10, 11},
       {0, 0, 0, 0, 0, 0, 1, 1, 1}},
      {"middle of three", {{7, 1}, {8, 2}, {9, 1}}, false, 1, {7, 9}, {0, 1, 2, 9, 10, 11}, {0, 0, 0, 1, 1, 1}},
      {"last of two, regions", {{7, 2}, {8, 1}}, true, 1, {7}, {0, 1, 2, 3, 4, 5}, {0, 0, 0, 0, 0, 0}},
      {"first of two, regions", {{7, 2}, {8, 1}}, true, 0, {8}, {6, 7, 8}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = PlainBuffer(c.features, c.regions);
    EditMesh mesh;
    const size_t size = CutGeometry(b.data(), b.size(), c.cut, &mesh);
    const uint32_t v = static_cast<uint32_t>(c.verticesKept.size());
    const uint32_t f = static_cast<uint32_t>(c.idsAfter.size());
    // Header, 36 bytes a vertex, 8 more with regions, and 16 a feature for its id and face range:
    // the first case gives 8 + 324 + 32 = 364.
    ASSERT_EQ(size, 8 + 36 * v + (c.regions ? 8 * v : 0) + 16 * f);
    EXPECT_EQ(U32At(b, 0), v);
    EXPECT_EQ(U32At(b, 4), f);
    // CutGeometry works on a raw pointer and returns the new length; the vector keeps its old tail
    // until it is trimmed here.
    b.resize(size);
    EXPECT_EQ(IdsOf(b, size), c.idsAfter);
    EXPECT_EQ(VertexOrigins(b), c.verticesKept);
    EXPECT_EQ(mesh.vertexCount, static_cast<int32_t>(v));
    EXPECT_EQ(mesh.featureCount, static_cast<int32_t>(f));
    EXPECT_EQ(mesh.featureIds, c.idsAfter);
    EXPECT_EQ(mesh.featureIndex, c.featureIndex);
    EXPECT_EQ(mesh.normals.size(), 3 * v) << "the cut normals go to the compressor";
    EXPECT_EQ(mesh.regions.size(), c.regions ? 4 * v : 0u);
    if (c.regions) {
      // In the fixture a vertex's first region value is its original index, so this shows that the
      // regions moved along with their vertices.
      EXPECT_EQ(mesh.regions[0], static_cast<uint16_t>(c.verticesKept[0]));
    }
  }
}

TEST(CutGeometry, TheOnlyFeatureLeavesAnEmptyNode) {
  std::vector<uint8_t> b = PlainBuffer({{42, 3}}, false);
  EditMesh mesh;
  // A stale count, to show that the cut sets the mesh's counts also when nothing is left.
  mesh.vertexCount = 99;
  EXPECT_EQ(CutGeometry(b.data(), b.size(), 0, &mesh), 8u);
  EXPECT_EQ(U32At(b, 0), 0u);
  EXPECT_EQ(U32At(b, 4), 0u);
  EXPECT_EQ(mesh.vertexCount, 0);
  EXPECT_EQ(mesh.featureCount, 0);
}

TEST(CutGeometry, TwoFeaturesWithOneIdAreBothCutHigherFirst) {
  std::vector<uint8_t> b = PlainBuffer({{5, 1}, {6, 1}, {5, 2}}, false);
  std::vector<int> hits;
  ASSERT_TRUE(IsFeatureWithin(5, b.data(), b.size(), kPlainVertexSizes, &hits));
  EXPECT_EQ(hits, (std::vector<int>{0, 2}));
  size_t size = b.size();
  EditMesh mesh;
  // Going from the highest index down keeps the lower ones valid: cutting 0 first would move the
  // second 5 from index 2 to 1. Each cut gets the length returned by the one before, since a
  // buffer with extra bytes is refused.
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) size = CutGeometry(b.data(), size, *it, &mesh);
  b.resize(size);
  EXPECT_EQ(IdsOf(b, size), (std::vector<uint64_t>{6}));
  EXPECT_EQ(VertexOrigins(b), (std::vector<int>{3, 4, 5}));
}

TEST(IsFeatureWithin, ComparesTheWhole64BitId) {
  // Two ids with the same low word: deleting one must not touch the other.
  const uint64_t low = 5, high = (uint64_t{1} << 32) | 5, big = uint64_t{3} << 31;
  std::vector<uint8_t> b = PlainBuffer({{low, 1}, {high, 1}, {big, 1}}, false);
  struct Case {
    uint64_t id;
    std::vector<int> hits;
  };
  // The last id equals the low word of big, 0x80000000, but is not in the buffer itself, so it
  // must give no hit.
  for (const Case& c : std::vector<Case>{{low, {0}}, {high, {1}}, {big, {2}}, {uint64_t{1} << 31, {}}}) {
    std::vector<int> hits;
    EXPECT_EQ(IsFeatureWithin(c.id, b.data(), b.size(), nullptr, &hits), !c.hits.empty()) << c.id;
    EXPECT_EQ(hits, c.hits) << c.id;
  }
}

TEST(PlainGeometry, BuffersThatDoNotAddUpAreLeftAlone) {
  const std::vector<uint8_t> good = PlainBuffer({{1, 1}, {2, 2}}, false);
  const uint32_t v = 9;
  // Three faces give the 9 vertices. The face ranges come after the two 8-byte ids, at 8 + 324 +
  // 16 = 348.
  const size_t ranges = 8 + 36 * v + 16;
  struct Case {
    const char* name;
    std::vector<uint8_t> buffer;
    std::vector<int> sizes;
  };
  // Overwrites four bytes in a copy of good, whose ranges are [0,0] and [1,2]. Writing 3 at ranges
  // + 12 names a face past the last one, 2; writing 1 at ranges gives [1,0]; writing 0 at ranges +
  // 8 gives [0,2], which overlaps the first range.
  auto with = [&](size_t at, uint32_t value) {
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + at, &value, 4);
    return b;
  };
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  const std::vector<int> plain(kPlainVertexSizes, kPlainVertexSizes + 5);
  const std::vector<Case> cases = {
      {"truncated", truncated, plain},
      {"one byte more", longer, plain},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 8), plain},
      {"shorter than a header", std::vector<uint8_t>(good.begin(), good.begin() + 5), plain},
      {"vertex count too high", with(0, 12), plain},
      {"huge feature count", with(4, 0xFFFFFFFFu), plain},
      {"range beyond the faces", with(ranges + 12, 3), plain},
      {"range first after last", with(ranges, 1), plain},
      {"ranges out of order", with(ranges + 8, 0), plain},
      {"other vertex sizes", good, {12, 12, 8, 8, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_FALSE(ReadPlainGeometryLayout(c.buffer.data(), c.buffer.size(), c.sizes.data(), nullptr, &why));
    EXPECT_FALSE(why.empty());
    std::vector<int> hits;
    // Id 2 is present in good, so for the cases that keep its bytes a false comes from the layout
    // check and not from a failed search.
    EXPECT_FALSE(IsFeatureWithin(2, c.buffer.data(), c.buffer.size(), c.sizes.data(), &hits));
    // CutGeometry takes no vertex sizes. The last case holds a valid plain buffer, which it would
    // cut, so that case stops here.
    if (c.sizes == plain) {
      std::vector<uint8_t> b = c.buffer;
      EditMesh mesh;
      EXPECT_EQ(CutGeometry(b.data(), b.size(), 1, &mesh), 0u);
      EXPECT_EQ(b, c.buffer);
    }
  }
  std::vector<uint8_t> b = good;
  EXPECT_EQ(CutGeometry(b.data(), b.size(), 2, nullptr), 0u) << "feature index beyond the features";
  EXPECT_EQ(CutGeometry(b.data(), b.size(), -1, nullptr), 0u);
  EXPECT_EQ(b, good);
}

namespace {

struct Decoded {
  int points = 0;
  int faces = 0;
  std::vector<int32_t> ids;
  double scaleX = 1.0;
  bool normals = false;
  std::vector<float> firstPosition;
};

// Compress gives the block back with free, so the allocator has to use malloc.
char* Allocate(int size) { return static_cast<char*>(std::malloc(static_cast<size_t>(size))); }

// Compresses and decodes again, so that the tests see what a reader of the mesh gets. Failures are
// reported through EXPECT and leave the defaults of Decoded in place.
Decoded Compress(const EditMesh& mesh) {
  char* block = nullptr;
  int size = 0;
  const i3slib::utl::draco_i3s_mesh view = mesh.View();
  Decoded d;
  EXPECT_TRUE(i3slib::utl::draco_compress_mesh(view, Allocate, &block, &size, i3slib::Has_fids::Yes_64, true));
  if (block == nullptr) return d;
  draco::DecoderBuffer in;
  in.Init(block, static_cast<size_t>(size));
  draco::Decoder decoder;
  auto result = decoder.DecodeMeshFromBuffer(&in);
  EXPECT_TRUE(result.ok());
  if (result.ok()) {
    std::unique_ptr<draco::Mesh> m = std::move(result).value();
    d.points = static_cast<int>(m->num_points());
    d.faces = static_cast<int>(m->num_faces());
    for (int a = 0; a < m->num_attributes(); ++a) {
      // Attributes are told apart by their i3s-attribute-type entry and not by position; one
      // without metadata gets an empty role and is passed over.
      const draco::AttributeMetadata* meta = m->GetAttributeMetadataByAttributeId(a);
      std::string role;
      if (meta) meta->GetEntryString("i3s-attribute-type", &role);
      if (role == "feature-index") meta->GetEntryIntArray("i3s-feature-ids", &d.ids);
      if (role == "normal") d.normals = true;
      if (role == "position") {
        meta->GetEntryDouble("i3s-scale_x", &d.scaleX);
        d.firstPosition.resize(3);
        // Draco keeps attribute values apart from points, so point 0 has to be mapped to its
        // value.
        m->attribute(a)->GetMappedValue(draco::PointIndex(0), d.firstPosition.data());
      }
    }
  }
  std::free(block);
  return d;
}

}  // namespace

TEST(PrepDracoTriangles, DropsDegenerateTrianglesFromTheCompressedGeometryOnly) {
  std::vector<uint8_t> b = PlainBuffer({{1, 1}, {2, 2}, {3, 1}}, false);
  // Feature 2's second triangle gets two equal corners.
  float corner[3];
  // Feature 2 owns vertices 3 to 8, so its second triangle is 6, 7 and 8; the position of 6 is
  // copied over that of 7.
  std::memcpy(corner, b.data() + 8 + 12 * 6, 12);
  std::memcpy(b.data() + 8 + 12 * 7, corner, 12);
  EditMesh mesh;
  size_t size = CutGeometry(b.data(), b.size(), 0, &mesh);
  ASSERT_EQ(mesh.vertexCount, 9);
  PrepDracoTriangles(&mesh);
  EXPECT_EQ(mesh.vertexCount, 6);
  // Feature 2 still has its other triangle, so both features stay and keep their indices.
  EXPECT_EQ(mesh.featureCount, 2);
  EXPECT_EQ(mesh.featureIndex, (std::vector<uint32_t>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(U32At(b, 0), 9u) << "the plain buffer keeps the triangle";
  EXPECT_EQ(size, 8 + 36 * 9 + 32u);
  const Decoded d = Compress(mesh);
  EXPECT_EQ(d.faces, 2);
  EXPECT_EQ(d.ids, (std::vector<int32_t>{2, 3}));
  EXPECT_TRUE(d.normals);
}

TEST(PrepDracoTriangles, MendsNormalsAndTextureCoordinates) {
  EditMesh mesh;
  mesh.vertexCount = 3;
  mesh.featureCount = 1;
  mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  // One normal is too short, one is right already and one is zero. Normalising the last would
  // divide by zero, so it must stay as it is.
  mesh.normals = {0, 0, 0.5f, 0, 0, 1, 0, 0, 0};
  mesh.uvs = {std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.25f, 0.25f, 0.75f, 0.75f};
  PrepDracoTriangles(&mesh);
  EXPECT_FLOAT_EQ(mesh.normals[2], 1.0f);
  EXPECT_FLOAT_EQ(mesh.normals[5], 1.0f);
  EXPECT_FLOAT_EQ(mesh.normals[8], 0.0f) << "a zero normal has no direction to take";
  EXPECT_EQ(mesh.uvs[0], 1.0f);
  EXPECT_EQ(mesh.uvs[1], 0.5f);
  EXPECT_EQ(mesh.vertexCount, 3);
}

TEST(PrepDracoTriangles, ScalesGeographicPositionsAndRecordsTheFactor) {
  constexpr double kMetresPerDegree = 111319.49079327357;
  for (double scale : {kMetresPerDegree, 1.0}) {
    SCOPED_TRACE(scale);
    std::vector<uint8_t> b = PlainBuffer({{1, 1}, {2, 1}}, false);
    EditMesh mesh;
    // Set before the cut, which refills the mesh's counts and arrays but must leave the factors
    // alone.
    mesh.scaleX = mesh.scaleY = scale;
    CutGeometry(b.data(), b.size(), 0, &mesh);
    PrepDracoTriangles(&mesh);
    // Vertex 0 of what stays was (1, 0, 0.5).
    EXPECT_FLOAT_EQ(mesh.positions[0], static_cast<float>(scale));
    // The factors are for x and y; z keeps its value.
    EXPECT_FLOAT_EQ(mesh.positions[2], 0.5f);
    const Decoded d = Compress(mesh);
    // Readers multiply the decoded x by the recorded factor.
    EXPECT_DOUBLE_EQ(d.scaleX, 1.0 / scale);
    ASSERT_EQ(d.firstPosition.size(), 3u);
    EXPECT_NEAR(d.firstPosition[0] * d.scaleX, 1.0, 1e-3);
  }
}

// The largest 64-bit value passes, and the next one is refused instead of wrapping to 0. A token
// must be digits to its end, so 12abc is not read as 12.
TEST(ParseIdList, ReadsDecimal64BitIdsAndRefusesOtherTokens) {
  struct Case {
    std::u16string text;
    bool ok;
    std::vector<uint64_t> ids;
  };
  const std::vector<Case> cases = {
      {u"", true, {}},
      {u"  1 22\t333 ", true, {1, 22, 333}},
      {u"4294967301", true, {4294967301ull}},
      {u"18446744073709551615", true, {18446744073709551615ull}},
      {u"18446744073709551616", false, {}},
      {u"1 x 2", false, {}},
      {u"-3", false, {}},
      {u"12abc", false, {}},
  };
  for (const Case& c : cases) {
    // Starts with an entry of its own to show that a successful parse replaces the contents
    // instead of appending.
    std::vector<uint64_t> ids{99};
    EXPECT_EQ(ParseIdList(c.text, &ids), c.ok);
    if (c.ok) {
      EXPECT_EQ(ids, c.ids);
    }
  }
}
