// Writing a cooked tree through a scene layer writer: the resources of
// every node and their kind bits, the geometry buffers (plain and Draco),
// textures, feature documents, node pages, the layer document, the
// statistics the cook job reads, the numbering start of a partial update,
// and the cook status of failed, cancelled and slow writes.
#include <gtest/gtest.h>

#include <draco/compression/decode.h>
#include <jpeglib.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/arborell/I3sExporter.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/arborell/NodeDataStore.h"
#include "platform/arborell/SceneExport.h"
#include "platform/objectmodel/ImageCodec.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/StringArray.h"
#include "platform/com/ClassRegistry.h"
#include "platform/tessaron/utl_json_parse.h"
#include "tests/platform/arborell/FakeTree.h"
#include "tests/platform/arborell/MemoryWriter.h"
#include "tests/platform/arborell/SyntheticTree.h"

namespace {

using nimbrel::test::BuildTree;
using nimbrel::test::BuiltTree;
using nimbrel::test::MemoryStore;
using nimbrel::test::MemoryWriter;
using nimbrel::test::StoredResource;
using nimbrel::test::TreeShape;

// Release only counts and never deletes, so a Layer can live on the stack or as a fixture member.
// The object must outlive whoever holds the pointer. In Cook that holds because WaitForCook
// returns before the local layer goes out of scope.
struct Layer : IUnknown {
  std::atomic<ULONG> refs{1};
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

// The display's texture encoders, as far as the writing needs them: a
// block naming the format and the texture's size, in the caller's output
// buffer.
struct EncoderTree : nimbrel::test::FakeTree {
  // While this is false both encoders answer E_NOTIMPL and no encoded texture comes from the
  // display, which is why the default cooks below expect a single texture format in the layer
  // document.
  bool encode = false;
  // Atomic because the encoders can be called from several writer threads at once. Calls made
  // while encode is false are not counted.
  std::atomic<int> calls{0};
  // Fills 12 bytes: the tag at 0, the width at 4 and the height at 8. The data pointer handed back
  // points into the caller's own output buffer, so nothing has to be freed and the block is valid
  // only as long as that buffer.
  HRESULT Encode(const char* tag, LONG* size, const uint8_t** data, MLT::TextureEncodeBuffers* buffers,
                 const MLT::TextureInput* texture) {
    if (!encode) return E_NOTIMPL;
    ++calls;
    if (!buffers || !texture || buffers->output.capacity < 12) return E_FAIL;
    // Copies exactly four characters without the terminating zero, so a tag must have at least
    // four. The trailing space in "DDS " counts as the fourth.
    std::memcpy(buffers->output.data, tag, 4);
    std::memcpy(buffers->output.data + 4, &texture->width, 4);
    std::memcpy(buffers->output.data + 8, &texture->height, 4);
    *size = 12;
    *data = buffers->output.data;
    return S_OK;
  }
  HRESULT CompressTextureToDDS(int64_t, LONG* size, const uint8_t** data, MLT::TextureEncodeBuffers* buffers,
                               const MLT::TextureInput* texture) override {
    return Encode("DDS ", size, data, buffers, texture);
  }
  HRESULT CompressTextureETC2(int64_t, LONG* size, const uint8_t** data, MLT::TextureEncodeBuffers* buffers,
                              const MLT::TextureInput* texture) override {
    // The hex escape ends at K, which is no hex digit, so the tag is the byte AB followed by the
    // letters KTX.
    return Encode("\xABKTX", size, data, buffers, texture);
  }
};

// A text that does not parse is recorded as a failure with its first 200 characters, but the test
// goes on with whatever document came back. ASSERT is not possible here because the function
// returns a value.
rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document d;
  EXPECT_TRUE(i3slib::utl::parse_json_document(text, d, 64).ok()) << text.substr(0, 200);
  return d;
}

template <class I>
I* Make(REFCLSID clsid) {
  // The result code is dropped. A caller sees failure as the null that p starts with, so it should
  // test the pointer, and it owns the reference it gets and must release it.
  I* p = nullptr;
  PlinCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, I::kIID, reinterpret_cast<void**>(&p));
  return p;
}

class ExportTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, because SetUp creates its string arrays by class
  // id and the classes have to be registered by then.
  static void SetUpTestSuite() { nimbrel::om::RegisterObjectModelClasses(); }

  // Replaces the store and the writer together, so that a test can run several independent cooks.
  // Handlers are given the raw writer pointer, so a test calls this before it makes the next
  // handler and not while one is still cooking.
  void NewStore() {
    store = std::make_shared<MemoryStore>();
    writer = std::make_unique<MemoryWriter>(store);
    // On the first call, from SetUp, params does not exist yet and SetUp attaches it later. On
    // calls from a test body it does exist, and the fresh writer would otherwise be without it.
    if (params) writer->SetParams(params.get());
  }

  void SetUp() override {
    NewStore();
    names = Make<IStringArray>(CLSID_StringArray);
    keys = Make<IStringArray>(CLSID_StringArray);
    ASSERT_NE(names, nullptr);
    // names and keys are parallel lists: NAME belongs to f_1 and HEIGHT to f_2. An entry added to
    // one needs its partner at the same place in the other.
    for (const char16_t* n : {u"NAME", u"HEIGHT"}) {
      BSTR b = SysAllocString(n);
      names->Add(b);
      SysFreeString(b);
    }
    for (const char16_t* k : {u"f_1", u"f_2"}) {
      BSTR b = SysAllocString(k);
      keys->Add(b);
      SysFreeString(b);
    }
    params = std::make_unique<MLT::MLT_DataReadWriterParams>(nullptr, &source, names, keys);
    // Only HEIGHT is described as a field here, although two names and keys are given. The tests
    // rely on the difference: attribute buffers are expected for both, statistics for HEIGHT
    // alone.
    params->fieldList.emplace_back(u"HEIGHT", u"esriFieldTypeDouble", u"HEIGHT", u"f_2");
    writer->SetParams(params.get());
  }
  void TearDown() override {
    // params was built with the raw names and keys pointers, so it goes first, while both arrays
    // are still alive.
    params.reset();
    names->Release();
    keys->Release();
  }

  // Cooks shape on the handler's cook thread and writes it; the status.
  // `extra` adds to the built tree before it is finished.
  int Cook(MLT::MLT_Handler& h, const TreeShape& shape, BuiltTree* built = nullptr,
           const std::function<void(const BuiltTree&)>& extra = {}) {
    // Both are passed as raw pointers and are used by the cook thread, so writer and params must
    // stay as they are until WaitForCook has returned.
    h.SetMLTDataWriter(writer.get());
    h.SetMLTDataWriterParams(params.get());
    // The callback captures the parameters of Cook by reference. It may do so because Cook does
    // not return before the cook thread is done; a caller that starts the cook itself must keep
    // its captured locals alive in the same way.
    tree.build = [&](IUnknown*) {
      BuiltTree b = BuildTree(h, shape);
      if (built) *built = b;
      // The extra step runs on the cook thread between building the tree and finishing it, the
      // point at which data can still be added to nodes.
      if (extra) extra(b);
      return h.FinishBuildingMLT(false) ? S_OK : E_FAIL;
    };
    Layer layer;
    BSTR name = SysAllocString(treeName.c_str());
    // A failed start is noted with EXPECT, as a fatal ASSERT cannot be used in a function that
    // returns int. The wait below still runs and gives the status.
    EXPECT_EQ(h.SelectCurrentLODRoot(name, &layer, nullptr, true), S_OK);
    SysFreeString(name);
    return h.WaitForCook();
  }

  const StoredResource* LayerDocument() {
    // Null stands for no layer document as well as for more than one, so a test that gets a
    // pointer also knows that the document was written exactly once.
    auto docs = store->Find("", MLT::kKindLayerDocument);
    return docs.size() == 1 ? docs[0] : nullptr;
  }

  // Every node page entry by index.
  std::map<int64_t, rapidjson::Document> PageEntries() {
    // Keyed by node index, so that iterating gives ascending indices whatever page a record stands
    // on. If two records had the same index, the later one would replace the earlier and the size
    // checks in the tests would come out short.
    std::map<int64_t, rapidjson::Document> out;
    for (const auto& [path, text] : store->pages) {
      rapidjson::Document page = Parse(text);
      for (auto& n : page["nodes"].GetArray()) {
        rapidjson::Document one;
        // The record is copied with its own allocator because the parsed page, which owns the
        // original values, is destroyed at the end of this loop round.
        one.CopyFrom(n, one.GetAllocator());
        out[n["index"].GetInt64()] = std::move(one);
      }
    }
    return out;
  }

  // Handlers are given a pointer to this tree. They are locals of the test bodies and so are
  // destroyed before the fixture's members.
  EncoderTree tree;
  std::shared_ptr<MemoryStore> store;
  std::unique_ptr<MemoryWriter> writer;
  Layer source;
  IStringArray* names = nullptr;
  IStringArray* keys = nullptr;
  std::unique_ptr<MLT::MLT_DataReadWriterParams> params;
  std::u16string treeName = u"buildings";
};

// One entry per triangle corner: three floats for a position or normal, two for uv, one feature
// index. A featureIndex value is a place in featureIds, not an id itself.
struct Decoded {
  std::vector<float> positions, normals, uvs;
  std::vector<uint32_t> featureIndex;
  std::vector<int32_t> featureIds;
};

// Decodes a Draco buffer corner by corner (the order of the plain buffer).
bool DecodeDraco(const std::vector<uint8_t>& bytes, Decoded* out) {
  draco::DecoderBuffer buffer;
  buffer.Init(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  draco::Decoder decoder;
  auto result = decoder.DecodeMeshFromBuffer(&buffer);
  if (!result.ok()) return false;
  std::unique_ptr<draco::Mesh> mesh = std::move(result).value();
  const draco::PointAttribute* pos = mesh->GetNamedAttribute(draco::GeometryAttribute::POSITION);
  const draco::PointAttribute* nor = mesh->GetNamedAttribute(draco::GeometryAttribute::NORMAL);
  const draco::PointAttribute* uv = mesh->GetNamedAttribute(draco::GeometryAttribute::TEX_COORD);
  const draco::PointAttribute* fi = nullptr;
  const draco::GeometryMetadata* meta = mesh->GetMetadata();
  for (int i = 0; i < mesh->num_attributes(); ++i) {
    // Draco has no attribute type for feature indices, so the attribute is recognised by its
    // metadata entry. The table of feature ids hangs on the same metadata, as an integer array.
    const draco::AttributeMetadata* m = mesh->GetAttributeMetadataByAttributeId(i);
    std::string role;
    if (m && m->GetEntryString("i3s-attribute-type", &role) && role == "feature-index") {
      fi = mesh->attribute(i);
      m->GetEntryIntArray("i3s-feature-ids", &out->featureIds);
    }
  }
  // Positions, mesh metadata and the feature index attribute are required. Missing normals or uv
  // just leave their lists empty, which a caller finds by comparing sizes.
  if (!pos || !meta || !fi) return false;
  // Corners that are equal in all attributes can share one point in Draco. Going through faces and
  // corners undoes the sharing, so a mesh of F faces gives 3 * F entries, as many as the plain
  // buffer has vertices.
  for (draco::FaceIndex f(0); f < mesh->num_faces(); ++f) {
    for (int k = 0; k < 3; ++k) {
      const draco::PointIndex p = mesh->face(f)[k];
      float v[3];
      pos->GetMappedValue(p, v);
      out->positions.insert(out->positions.end(), v, v + 3);
      if (nor) {
        nor->GetMappedValue(p, v);
        out->normals.insert(out->normals.end(), v, v + 3);
      }
      if (uv) {
        uv->GetMappedValue(p, v);
        out->uvs.insert(out->uvs.end(), v, v + 2);
      }
      uint32_t index = 0;
      fi->GetMappedValue(p, &index);
      out->featureIndex.push_back(index);
    }
  }
  return true;
}

// The pointers lead into the bytes given to ReadPlain and own nothing, so a Plain must not be used
// after the stored resource is gone.
struct Plain {
  uint32_t v = 0, f = 0;
  const float* positions = nullptr;
  const float* normals = nullptr;
  const float* uvs = nullptr;
  const uint64_t* ids = nullptr;
  const uint32_t* ranges = nullptr;
};

// Sections follow an 8 byte header of two counts: 12 bytes per vertex of positions, 12 of normals,
// 8 of uv, 4 that are skipped here, then 8 per feature of ids and 8 of face ranges. With v = 3 and
// f = 1 they start at 8, 44, 80, (104), 116 and 124, and the buffer ends at 132. The size is not
// checked, and a buffer with texture regions has its ids further back, so this must not be used
// for one.
Plain ReadPlain(const std::vector<uint8_t>& b) {
  Plain p;
  std::memcpy(&p.v, b.data(), 4);
  std::memcpy(&p.f, b.data() + 4, 4);
  const uint8_t* at = b.data() + 8;
  p.positions = reinterpret_cast<const float*>(at);
  p.normals = reinterpret_cast<const float*>(at + 12 * p.v);
  p.uvs = reinterpret_cast<const float*>(at + 24 * p.v);
  p.ids = reinterpret_cast<const uint64_t*>(at + 36 * p.v);
  p.ranges = reinterpret_cast<const uint32_t*>(at + 36 * p.v + 8 * p.f);
  return p;
}

TEST_F(ExportTest, EveryNodeHasExactlyTheResourcesItsPageEntryNames) {
  MLT::MLT_Handler h(&tree);
  h.writerThreads = 3;
  BuiltTree built;
  ASSERT_EQ(Cook(h, TreeShape{}, &built), MLT::kCookCompleted);
  EXPECT_EQ(h.writerFlag, 1);
  EXPECT_EQ(store->clones.load(), 2) << "one clone per extra writer thread";
  auto entries = PageEntries();
  ASSERT_EQ(static_cast<int64_t>(entries.size()), built.nodeCount);
  ASSERT_EQ(store->pages.count("nodepages\\0.json.gz"), 1u);
  // Built from the page entries alone, so the later comparison finds a resource that is missing as
  // well as one that no entry accounts for.
  std::set<std::pair<std::string, uint16_t>> expected;
  for (auto& [index, e] : entries) {
    const std::string id = std::to_string(index);
    // The root has index 0 in the node pages, but its resources are stored under the name "root".
    expected.insert({index == 0 ? "root" : id, MLT::kKindNodeIndex});
    if (!e.HasMember("mesh")) {
      EXPECT_EQ(index, 0) << "only the root has no triangles";
      continue;
    }
    EXPECT_EQ(e["mesh"]["geometry"]["resource"].GetInt64(), index);
    EXPECT_EQ(e["mesh"]["material"]["resource"].GetInt64(), index);
    for (uint16_t k : {MLT::kKindGeometry, MLT::kKindTexture, MLT::kKindSharedResource, MLT::kKindFeatures})
      expected.insert({id, k});
    const StoredResource* plain = store->One(id, MLT::kKindGeometry, false);
    const StoredResource* draco = store->One(id, MLT::kKindGeometry, true);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(draco, nullptr);
    const Plain p = ReadPlain(plain->bytes);
    EXPECT_EQ(p.v, e["mesh"]["geometry"]["vertexCount"].GetUint());
    EXPECT_EQ(p.f, e["mesh"]["geometry"]["featureCount"].GetUint());
    // 36 bytes per vertex are the sections ReadPlain steps over, and 16 per feature are an 8 byte
    // id and two 4 byte face numbers.
    EXPECT_EQ(plain->bytes.size(), 8u + p.v * 36u + p.f * 16u);
    EXPECT_EQ(draco->compressedVertices, static_cast<int>(p.v));
    EXPECT_EQ(store->Find(id, MLT::kKindGeometry).size(), 2u);
  }
  std::set<std::pair<std::string, uint16_t>> got;
  // The set holds a pair once however often it was written, and the two layer resources belong to
  // no node. Repeated writes are caught by the count below instead.
  for (const StoredResource& r : store->resources)
    if (r.kind != MLT::kKindLayerDocument && r.kind != MLT::kKindLayerInfo) got.insert({r.node, r.kind});
  EXPECT_EQ(got, expected);
  // Each (node, kind) once, the geometry twice.
  EXPECT_EQ(store->resources.size(), got.size() + (built.nodeCount - 1) + 2);
  // Attribute buffers per field and node, with the node's feature ids.
  EXPECT_EQ(store->attributes.size(), 2u * static_cast<size_t>(built.nodeCount - 1));
  for (const auto& a : store->attributes) {
    // The attribute values are matched to features by position, so the id list must have the order
    // of the geometry's ids and not just the same members.
    const Plain p = ReadPlain(store->One(a.node, MLT::kKindGeometry)->bytes);
    ASSERT_EQ(a.ids.size(), p.f);
    for (uint32_t i = 0; i < p.f; ++i) EXPECT_EQ(static_cast<uint64_t>(a.ids[i]), p.ids[i]);
  }
  EXPECT_EQ(store->statistics, std::vector<std::string>{"HEIGHT"});
  // Children and parents of the page entries are the tree's.
  EXPECT_EQ(entries[0]["children"].Size(), 2u);
  for (auto& c : entries[0]["children"].GetArray()) EXPECT_EQ(entries[c.GetInt64()]["parentIndex"].GetInt64(), 0);
  // The index documents link the same way ("root" is the root's name there).
  rapidjson::Document root = Parse(store->One("root", MLT::kKindNodeIndex)->Text());
  ASSERT_EQ(root["children"].Size(), 2u);
  // References are relative to the referring node's own place, so a node beside it is reached
  // through "../" and its name.
  EXPECT_STREQ(root["children"][0]["href"].GetString(), "../1");
  EXPECT_FALSE(root.HasMember("geometryData"));
  const std::string leaf = std::to_string(built.leaves[0]);
  rapidjson::Document leafDoc = Parse(store->One(leaf, MLT::kKindNodeIndex)->Text());
  EXPECT_EQ(std::string(leafDoc["parentNode"]["id"].GetString()), std::to_string(entries[built.leaves[0]]["parentIndex"].GetInt64()));
  EXPECT_EQ(std::string(leafDoc["geometryData"][0]["href"].GetString()), "../" + leaf + "/geometries/0");
  EXPECT_EQ(leafDoc["attributeData"].Size(), 2u);
  EXPECT_EQ(leafDoc["mbs"].Size(), 4u);
  EXPECT_EQ(entries[0]["lodThreshold"].GetDouble(), 300.0);
  EXPECT_EQ(entries[built.leaves[0]]["lodThreshold"].GetDouble(), 0.0);
}

TEST_F(ExportTest, GeometryBuffersAgreeWithTheTreeAndEachOther) {
  MLT::MLT_Handler h(&tree);
  BuiltTree built;
  ASSERT_EQ(Cook(h, TreeShape{}, &built), MLT::kCookCompleted);
  auto entries = PageEntries();
  // Starts at 1 because the root has no triangles and so no geometry to read.
  for (int64_t id = 1; id < built.nodeCount; ++id) {
    const std::string node = std::to_string(id);
    const Plain p = ReadPlain(store->One(node, MLT::kKindGeometry)->bytes);
    // From here on this name hides the fixture's tree and means the vertices that the builder gave
    // this node.
    const auto& tree = built.meshes[static_cast<size_t>(id)];
    ASSERT_EQ(p.v, tree.size());
    // Positions are the tree's, moved from the node centre to the box centre.
    const auto& obb = entries[id]["obb"]["center"];
    const MLT::SphereNode* n = h.GetLODNode(id);
    // A vertex is stored relative to the node centre in the tree and relative to the box centre in
    // the buffer, so the difference of the centres is added. With the node centre at 10 and the
    // box centre at 9, a vertex at 2 is written as 3.
    const double shift[3] = {n->center.X - obb[0].GetDouble(), n->center.Y - obb[1].GetDouble(),
                             n->center.Z - obb[2].GetDouble()};
    for (uint32_t i = 0; i < p.v; ++i) {
      // x is in degrees and z in metres, hence the different tolerances. Normals and uv are
      // compared exactly, as they must reach the buffer unchanged.
      EXPECT_NEAR(p.positions[3 * i], tree[i].x + shift[0], 1e-6);
      EXPECT_NEAR(p.positions[3 * i + 2], tree[i].z + shift[2], 1e-4);
      EXPECT_EQ(p.normals[3 * i], tree[i].nx);
      EXPECT_EQ(p.uvs[2 * i + 1], tree[i].v);
    }
    // Face ranges cover the faces in order.
    uint32_t nextFace = 0;
    // Both ends of a range are inclusive, so the next feature begins one past the last face.
    // Ranges 0..1 and 2..3 leave nextFace at 4, which has to be the face count, so a gap, an
    // overlap or a missing tail is noticed.
    for (uint32_t f = 0; f < p.f; ++f) {
      EXPECT_EQ(p.ranges[2 * f], nextFace);
      nextFace = p.ranges[2 * f + 1] + 1;
    }
    EXPECT_EQ(nextFace, p.v / 3);
    // Draco: the same triangles (in its own order) within its
    // quantisation, with the same normals, uv and feature ids.
    Decoded d;
    ASSERT_TRUE(DecodeDraco(store->One(node, MLT::kKindGeometry, true)->bytes, &d));
    ASSERT_EQ(d.positions.size(), 3u * p.v);
    ASSERT_EQ(d.featureIds.size(), p.f);
    float range = 0;
    // The tolerance grows with the largest coordinate, since quantisation divides the extent into
    // equal steps. A range of 1 allows about 3.9e-6, and the added 1e-7 leaves room for rounding
    // when the mesh lies close to its centre.
    for (uint32_t i = 0; i < 3 * p.v; ++i) range = std::max(range, std::fabs(p.positions[i]));
    const double tol = 4.0 * range / (1 << 20) + 1e-7;
    // Moves on while the face lies behind the current feature's last face. With ranges 0..1 and
    // 2..3, face 2 passes the first and stops at the second. The last feature takes whatever is
    // left, so the index stays below p.f.
    auto featureOfFace = [&](uint32_t face) {
      uint32_t f = 0;
      while (f + 1 < p.f && face > p.ranges[2 * f + 1]) ++f;
      return p.ids[f];
    };
    // A plain triangle can be matched once. As both meshes have the same number of triangles, a
    // partner for each decoded one means that the two sets agree, repeated triangles included.
    std::vector<bool> used(p.v / 3, false);
    for (uint32_t t = 0; t < p.v / 3; ++t) {
      bool found = false;
      for (uint32_t u = 0; u < p.v / 3 && !found; ++u) {
        if (used[u]) continue;
        // The encoder may start a triangle at another corner, so three rotations are tried: with
        // rot = 1 the decoded corners 0, 1, 2 are held against 1, 2, 0. A mirrored order is not
        // tried, so a flipped winding fails.
        for (int rot = 0; rot < 3 && !found; ++rot) {
          bool same = true;
          for (int k = 0; k < 3 && same; ++k) {
            const uint32_t a = 3 * t + k, b = 3 * u + (k + rot) % 3;
            for (int c = 0; c < 3; ++c) same = same && std::fabs(d.positions[3 * a + c] - p.positions[3 * b + c]) <= tol;
            for (int c = 0; c < 3; ++c) same = same && std::fabs(d.normals[3 * a + c] - p.normals[3 * b + c]) <= 2e-3;
            for (int c = 0; c < 2; ++c) same = same && std::fabs(d.uvs[2 * a + c] - p.uvs[2 * b + c]) <= 1e-5;
            // The index is compared with p.f before it is used, and featureIds was asserted above
            // to have p.f entries, so a bad index makes the triangle unequal instead of reading
            // past the end.
            same = same && d.featureIndex[a] < p.f &&
                   static_cast<uint64_t>(d.featureIds[d.featureIndex[a]]) == featureOfFace(u);
          }
          if (same) found = used[u] = true;
        }
      }
      EXPECT_TRUE(found) << "decoded triangle " << t << " of node " << id;
    }
    // The feature document names the same features and face ranges.
    rapidjson::Document features = Parse(store->One(node, MLT::kKindFeatures)->Text());
    ASSERT_EQ(features["featureData"].Size(), p.f);
    for (uint32_t f = 0; f < p.f; ++f) {
      const auto& e = features["featureData"][f];
      EXPECT_EQ(e["id"].GetUint64(), p.ids[f]);
      EXPECT_EQ(e["geometries"].Size(), 1u);
      EXPECT_EQ(e["geometries"][0]["params"]["faceRange"][0].GetUint(), p.ranges[2 * f]);
      EXPECT_EQ(e["geometries"][0]["params"]["faceRange"][1].GetUint(), p.ranges[2 * f + 1]);
    }
  }
}

TEST_F(ExportTest, StatisticsAndLayerDocument) {
  MLT::MLT_Handler h(&tree);
  // A quote, a backslash, control characters and characters outside ASCII all have to be escaped
  // or encoded correctly to come back unchanged from the layer document's name.
  treeName = u"quote\" back\\slash \x01 tab\t caf\u00e9 \u6771\u4eac";
  BuiltTree built;
  ASSERT_EQ(Cook(h, TreeShape{}, &built), MLT::kCookCompleted);
  ASSERT_TRUE(h.HasCookStatistics());
  const MLT::MLT_CookStatistics& s = *h.GetCookStatistics();
  EXPECT_EQ(s.nodesPerPage, 64);
  EXPECT_EQ(s.nodeCount, built.nodeCount);
  EXPECT_EQ(s.geometryCount, built.nodeCount - 1);
  EXPECT_EQ(s.textureCount, built.nodeCount - 1);
  EXPECT_EQ(s.triangleCount, 2 * built.leafTriangles);  // leaves and their parents
  EXPECT_EQ(params->cookedNodeCount, built.nodeCount);
  // The textured nodes share one record; the root (untextured) has its own.
  ASSERT_EQ(s.materials.size(), 2u);
  EXPECT_EQ(s.materials[0].Flags() & MLT::kMaterialBaseColorTexture, 0);
  EXPECT_NE(s.materials[1].Flags() & MLT::kMaterialBaseColorTexture, 0);
  EXPECT_EQ(s.materials[1].bytes[0], 32);
  EXPECT_EQ(s.activeMaterialCount, 2);
  EXPECT_NE(s.statusFlags & MLT::kStatusTextureSets, 0);
  // Joining the three switches with a bitwise or gives 0 only if none of them has a bit set.
  EXPECT_EQ(s.ktx2Switches[0] | s.ktx2Switches[1] | s.ktx2Switches[2], 0);
  // The extent holds every written vertex.
  double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
  for (int64_t id : built.leaves) {
    const MLT::SphereNode* n = h.GetLODNode(id);
    for (const auto& v : built.meshes[static_cast<size_t>(id)]) {
      // Vertices are relative to their node's centre, so the centre is added before nodes are
      // compared. lo and hi start far outside any real value, and the first vertex replaces both.
      const double p[3] = {n->center.X + v.x, n->center.Y + v.y, n->center.Z + v.z};
      for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
    }
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(s.extentBox[k], lo[k], 1e-6);
    // extentBox holds the three minima first and the three maxima after them.
    EXPECT_NEAR(s.extentBox[3 + k], hi[k], 1e-6);
  }
  const StoredResource* doc = LayerDocument();
  ASSERT_NE(doc, nullptr);
  rapidjson::Document d = Parse(doc->Text());
  EXPECT_STREQ(d["layerType"].GetString(), "3DObject");
  EXPECT_EQ(d["name"].GetString(), nimbrel::win::Utf16ToUtf8(treeName));
  EXPECT_EQ(d["nodePages"]["nodesPerPage"].GetInt(), 64);
  EXPECT_STREQ(d["nodePages"]["lodSelectionMetricType"].GetString(), "maxScreenThreshold");
  EXPECT_EQ(d["materialDefinitions"].Size(), 2u);
  EXPECT_FALSE(d["materialDefinitions"][0]["pbrMetallicRoughness"].HasMember("baseColorTexture"));
  EXPECT_TRUE(d["materialDefinitions"][1]["pbrMetallicRoughness"].HasMember("baseColorTexture"));
  ASSERT_EQ(d["textureSetDefinitions"].Size(), 1u);
  ASSERT_EQ(d["textureSetDefinitions"][0]["formats"].Size(), 1u) << "no DDS or KTX was written";
  EXPECT_STREQ(d["textureSetDefinitions"][0]["formats"][0]["name"].GetString(), "0");
  EXPECT_EQ(d["geometryDefinitions"].Size(), 1u);
  // Compared exactly, so the number has to be written with enough digits to read back as the same
  // double.
  EXPECT_EQ(d["fullExtent"]["xmin"].GetDouble(), s.extentBox[0]);
  // Each page entry's material names a definition that exists.
  for (auto& [index, e] : PageEntries())
    if (e.HasMember("mesh")) {
      EXPECT_LT(e["mesh"]["material"]["definition"].GetUint(), d["materialDefinitions"].Size());
    }
  // The layer information is written last, as node resource "0".
  ASSERT_EQ(store->resources.back().kind, MLT::kKindLayerInfo);
  rapidjson::Document info = Parse(store->resources.back().Text());
  EXPECT_EQ(info["nodeCount"].GetInt(), built.nodeCount);
}

TEST_F(ExportTest, TakesOverTheJobsLayerDescription) {
  MLT::MLT_Handler h(&tree);
  // The values need escaping twice, for C++ and for JSON. What the document finally holds as the
  // name is n, a quote, a, a backslash, m, the character 1 and e.
  IJSONObject* given = Make<IJSONObject>(CLSID_JSONObject);
  ASSERT_NE(given, nullptr);
  BSTR text = SysAllocString(
      u"{\"name\":\"n\\\"a\\\\m\\u0001e\",\"fields\":[{\"name\":\"caf\u00e9\",\"type\":\"esriFieldTypeString\"}],"
      u"\"layerType\":\"Point\",\"attributeStorageInfo\":[{\"key\":\"f_1\",\"name\":\"caf\u00e9\"}]}");
  ASSERT_EQ(given->FromString(text), S_OK);
  SysFreeString(text);
  h.SetSceneLayerJSON(treeName.c_str(), given);
  // The test gives up its reference before the cook starts, so the description must be kept alive
  // by the handler until the layer document has been written.
  given->Release();
  ASSERT_EQ(Cook(h, TreeShape{}), MLT::kCookCompleted);
  rapidjson::Document d = Parse(LayerDocument()->Text());
  EXPECT_STREQ(d["layerType"].GetString(), "3DObject") << "the writing decides the type";
  // The literal is split because "\x01e" would be read as the single character 0x1E.
  EXPECT_EQ(std::string(d["name"].GetString()), std::string("n\"a\\m\x01" "e"));
  EXPECT_EQ(std::string(d["fields"][0]["name"].GetString()), std::string("caf\xc3\xa9"));
  EXPECT_EQ(d["attributeStorageInfo"].Size(), 1u);
}

TEST_F(ExportTest, NanVerticesAndEmptyNodesAreLeftOut) {
  MLT::MLT_Handler h(&tree);
  TreeShape shape;
  // This is a place in the list of leaves and not a node id, which is why the id is looked up as
  // built.leaves[1] after the cook.
  shape.nanLeaf = 1;
  BuiltTree built;
  ASSERT_EQ(Cook(h, shape, &built), MLT::kCookCompleted);
  const int64_t nanId = built.leaves[1];
  auto entries = PageEntries();
  // The node keeps its record in the page, so that indices stay without gaps and its parent's
  // reference still leads somewhere. It only loses its mesh and the resources that go with it.
  EXPECT_FALSE(entries[nanId].HasMember("mesh"));
  EXPECT_TRUE(store->Find(std::to_string(nanId), MLT::kKindGeometry).empty());
  EXPECT_TRUE(store->Find(std::to_string(nanId), MLT::kKindFeatures).empty());
  // Its box is a point at its centre, never NaN (the documents parse).
  for (auto& v : entries[nanId]["obb"]["center"].GetArray()) EXPECT_TRUE(std::isfinite(v.GetDouble()));
  EXPECT_EQ(h.GetCookStatistics()->triangleCount, 2 * built.leafTriangles);
}

// A cache of 100 stored nodes (0 the root over 1..99; lodThreshold marks
// each record) as a continuing cook finds it.
void StoreCache(MemoryStore* store) {
  // Page 0 gets the records 0..63 and page 1 the records 64..99, as min(100, 128) cuts it short.
  // The second page is left partly filled so that a continuing cook has to add to it.
  for (int page = 0; page < 2; ++page) {
    std::string text = "{\"nodes\":[";
    for (int i = page * 64; i < std::min(100, page * 64 + 64); ++i) {
      if (i > page * 64) text += ",";
      // lodThreshold is 1000 plus the index, so a stored record that was rebuilt or moved shows up
      // by its value. The root lists node 1 as its child, hence the expected list {1, 100} after
      // the cook.
      text += "{\"index\":" + std::to_string(i) + ",\"lodThreshold\":" + std::to_string(1000 + i) +
              (i == 0 ? std::string() : ",\"parentIndex\":0") + ",\"children\":[" + (i == 0 ? "1" : "") + "]}";
    }
    store->pages["nodepages\\" + std::to_string(page) + ".json.gz"] = text + "]}";
  }
  StoredResource root;
  root.node = "root";
  root.kind = MLT::kKindNodeIndex;
  const std::string doc = "{\"id\":\"root\",\"children\":[{\"id\":\"1\",\"href\":\"../1\"}]}";
  root.bytes.assign(doc.begin(), doc.end());
  store->resources.push_back(root);
}

TEST_F(ExportTest, AContinuingCookKeepsTheStoredPagesAndHangsUnderTheStoredRoot) {
  StoreCache(store.get());
  MLT::MLT_Handler h(&tree);
  // Must equal the number of stored nodes. The default tree's 9 nodes then get the indices
  // 100..108, and page 1 grows from 36 records to 45.
  h.nodeNumberingStart = 100;
  BuiltTree built;
  ASSERT_EQ(Cook(h, TreeShape{}, &built), MLT::kCookCompleted);
  auto entries = PageEntries();
  ASSERT_EQ(static_cast<int64_t>(entries.size()), 100 + built.nodeCount);
  // Every stored record is kept as it was; the new ones follow without a gap.
  int64_t expected = 0;
  for (auto& [index, e] : entries) {
    // Map order is ascending, so counting along finds the first missing index.
    EXPECT_EQ(index, expected++);
    if (index < 100) {
      EXPECT_EQ(e["lodThreshold"].GetDouble(), 1000.0 + static_cast<double>(index));
    }
  }
  // Page 1 holds its stored records 64..99 and the new ones from 100 on, in order.
  rapidjson::Document page1 = Parse(store->pages.at("nodepages\\1.json.gz"));
  for (rapidjson::SizeType k = 0; k < page1["nodes"].Size(); ++k) EXPECT_EQ(page1["nodes"][k]["index"].GetInt64(), 64 + k);
  // The new root is the stored root's child, and it knows its parent.
  std::vector<int64_t> rootChildren;
  for (auto& c : entries[0]["children"].GetArray()) rootChildren.push_back(c.GetInt64());
  EXPECT_EQ(rootChildren, (std::vector<int64_t>{1, 100}));
  EXPECT_EQ(entries[100]["parentIndex"].GetInt64(), 0);
  for (auto& [index, e] : entries) {
    if (index < 100) continue;
    // Node 100 is the new root and hangs under the stored one, so no new node may name it, or any
    // stored node, as its child.
    for (auto& c : e["children"].GetArray()) EXPECT_GE(c.GetInt64(), 101);
    if (e.HasMember("mesh")) {
      EXPECT_EQ(e["mesh"]["geometry"]["resource"].GetInt64(), index);
      EXPECT_NE(store->One(std::to_string(index), MLT::kKindGeometry), nullptr);
    }
    EXPECT_EQ(store->Find(std::to_string(index), MLT::kKindNodeIndex).size(), 1u);
  }
  for (const StoredResource& r : store->resources)
    if (!r.node.empty() && r.node != "root" && r.kind != MLT::kKindLayerInfo) {
      // Apart from the root's index document, nothing of the stored nodes may be written again.
      // The condition above also keeps names that are not numbers away from stoll, which would
      // throw on them.
      EXPECT_GE(std::stoll(r.node), 100) << r.node;
    }
  // The stored root's index document lists the new root after its own child.
  const auto rootDocs = store->Find("root", MLT::kKindNodeIndex);
  // The memory store keeps the earlier version beside the rewritten one, so the last of the two is
  // the current document.
  ASSERT_EQ(rootDocs.size(), 2u);
  rapidjson::Document rootDoc = Parse(rootDocs.back()->Text());
  ASSERT_EQ(rootDoc["children"].Size(), 2u);
  EXPECT_STREQ(rootDoc["children"][1]["id"].GetString(), "100");
  EXPECT_TRUE(rootDoc["children"][1].HasMember("mbs"));
  rapidjson::Document newRoot = Parse(store->Find("100", MLT::kKindNodeIndex).front()->Text());
  EXPECT_STREQ(newRoot["parentNode"]["id"].GetString(), "root");
  // The layer's root stays the stored one.
  ASSERT_NE(LayerDocument(), nullptr);
  EXPECT_STREQ(Parse(LayerDocument()->Text())["store"]["rootNode"].GetString(), "./nodes/root");
  // The layer information counts every node of the layer.
  ASSERT_EQ(store->resources.back().kind, MLT::kKindLayerInfo);
  EXPECT_EQ(Parse(store->resources.back().Text())["nodeCount"].GetInt(), 100 + built.nodeCount);
}

// The lon/lat/height box of a geographic layer's obb or mbs (half sizes in
// metres along east, north and up at the centre).
struct DegreeBox {
  double lo[3], hi[3];
  // A small tolerance lets boxes that share a face count as covered, since their bounds went
  // through text and a division by the scale.
  bool Covers(const DegreeBox& o) const {
    for (int k = 0; k < 3; ++k)
      if (o.lo[k] < lo[k] - 1e-7 || o.hi[k] > hi[k] + 1e-7) return false;
    return true;
  }
};
// A degree of longitude shrinks with the cosine of the latitude, while height stays in metres. At
// 60 degrees north a half size of 55660 m is about 1 degree to the east but 0.5 degrees to the
// north.
DegreeBox BoxOf(const double c[3], const double h[3]) {
  const double metresPerDegree = 111319.49079327357;
  const double scale[3] = {metresPerDegree * std::cos(c[1] * 3.14159265358979323846 / 180.0), metresPerDegree, 1.0};
  DegreeBox b;
  for (int k = 0; k < 3; ++k) b.lo[k] = c[k] - h[k] / scale[k], b.hi[k] = c[k] + h[k] / scale[k];
  return b;
}
DegreeBox ObbBox(const rapidjson::Value& obb) {
  double c[3], h[3];
  for (rapidjson::SizeType k = 0; k < 3; ++k) c[k] = obb["center"][k].GetDouble(), h[k] = obb["halfSize"][k].GetDouble();
  return BoxOf(c, h);
}
// The radius is used as half size along all three axes. This box encloses the sphere and reaches
// beyond it at the corners, so Covers is a little more generous than a test against the sphere
// itself.
DegreeBox MbsBox(const rapidjson::Value& mbs) {
  const double c[3] = {mbs[0].GetDouble(), mbs[1].GetDouble(), mbs[2].GetDouble()};
  const double h[3] = {mbs[3].GetDouble(), mbs[3].GetDouble(), mbs[3].GetDouble()};
  return BoxOf(c, h);
}

TEST_F(ExportTest, AContinuingCookGrowsTheStoredRootsVolumeOverTheNewNodes) {
  // A stored cache near 8.5 E, then features 0.5 degrees east of it.
  MLT::MLT_Handler first(&tree);
  BuiltTree stored;
  ASSERT_EQ(Cook(first, TreeShape{}, &stored), MLT::kCookCompleted);
  // Moved out of the temporary map so that it survives the second cook, which rewrites the page.
  // The index document is parsed into its own copy here for the same reason.
  const rapidjson::Document storedRoot = std::move(PageEntries()[0]);
  const rapidjson::Document storedRootDoc = Parse(store->Find("root", MLT::kKindNodeIndex).back()->Text());
  MLT::MLT_Handler h(&tree);
  // The new nodes follow the stored ones directly, which makes this number the index of the new
  // root as well; it is used for that below.
  h.nodeNumberingStart = stored.nodeCount;
  TreeShape east;
  east.lon = 9.0;
  ASSERT_EQ(Cook(h, east), MLT::kCookCompleted);
  auto entries = PageEntries();
  const rapidjson::Value& newRoot = entries[stored.nodeCount];
  ASSERT_EQ(newRoot["parentIndex"].GetInt64(), 0);
  // The node page record of the stored root covers its old volume and the new root's.
  const DegreeBox grown = ObbBox(entries[0]["obb"]);
  EXPECT_TRUE(grown.Covers(ObbBox(storedRoot["obb"])));
  EXPECT_TRUE(grown.Covers(ObbBox(newRoot["obb"])));
  // Guards the test itself: if the old volume already held the new root, the two checks above
  // would pass without any growth.
  EXPECT_FALSE(ObbBox(storedRoot["obb"]).Covers(ObbBox(newRoot["obb"]))) << "the volume had to grow";
  // So does its index document, obb and mbs alike.
  rapidjson::Document rootDoc = Parse(store->Find("root", MLT::kKindNodeIndex).back()->Text());
  const DegreeBox newRootBox = ObbBox(newRoot["obb"]);
  EXPECT_TRUE(ObbBox(rootDoc["obb"]).Covers(ObbBox(storedRootDoc["obb"])));
  EXPECT_TRUE(ObbBox(rootDoc["obb"]).Covers(newRootBox));
  EXPECT_TRUE(MbsBox(rootDoc["mbs"]).Covers(newRootBox));
  EXPECT_TRUE(MbsBox(rootDoc["mbs"]).Covers(ObbBox(storedRootDoc["obb"])));
  EXPECT_EQ(rootDoc["children"].Size(), storedRootDoc["children"].Size() + 1);
}

TEST_F(ExportTest, AContinuingCookWithoutTheStoredPagesWritesNoPage) {
  MLT::MLT_Handler h(&tree);
  h.nodeNumberingStart = 100;
  // The new records would share page 1 with the stored ones from 64 to 99. As those cannot be
  // found, the cook has to fail and not write a page that lacks them.
  EXPECT_EQ(Cook(h, TreeShape{}), MLT::kCookFailed);
  EXPECT_TRUE(store->pages.empty());
}

TEST_F(ExportTest, FailingWriterGivesStatus3AndCancelStatus1) {
  // The points of failure are spread from the first write to the end of the default tree's cook.
  // They and the bound of 68 depend on how much that tree writes, so a change of its shape or of
  // the resources per node moves them.
  for (int failAt : {1, 5, 20, 60, 69}) {
    NewStore();
    MLT::MLT_Handler h(&tree);
    store->failAt = failAt;
    EXPECT_EQ(Cook(h, TreeShape{}), MLT::kCookFailed) << failAt;
    EXPECT_FALSE(h.IsCookingNow());
    if (failAt < 68) {
      EXPECT_EQ(LayerDocument(), nullptr) << "nothing reports a complete layer";
    }
  }
  NewStore();
  MLT::MLT_Handler h(&tree);
  // The hook is called from the writing itself, so the cancel request arrives in the middle of the
  // cook, at the tenth write. A complete cook of this tree leaves 51 resources, well above the 30
  // allowed below.
  store->hook = [&](int n) {
    if (n == 10) h.GetCancelHolder()->SetCancelled();
  };
  h.writerThreads = 2;
  EXPECT_EQ(Cook(h, TreeShape{}), MLT::kCookCancelled);
  EXPECT_LT(store->resources.size(), 30u) << "the threads stop between nodes";
  EXPECT_EQ(LayerDocument(), nullptr);
}

TEST_F(ExportTest, SlowWriterKeepsTheCookingFlagUntilTheStatisticsAreComplete) {
  MLT::MLT_Handler h(&tree);
  // Stretches the cook so that the polling loop below sees the flag set at least once.
  store->delay = std::chrono::milliseconds(3);
  std::atomic<bool> sawFlagAtEnd{false};
  store->hook = [&](int) {
    if (!h.IsCookingNow()) sawFlagAtEnd = true;  // never: every write happens while cooking
  };
  // The cook is started by hand because the Cook helper waits for the end, and this test has to
  // watch the flag while the writing goes on.
  h.SetMLTDataWriter(writer.get());
  h.SetMLTDataWriterParams(params.get());
  tree.build = [&](IUnknown*) {
    BuildTree(h, TreeShape{});
    return h.FinishBuildingMLT(false) ? S_OK : E_FAIL;
  };
  Layer layer;
  ASSERT_EQ(h.SelectCurrentLODRoot(nullptr, &layer, nullptr, true), S_OK);
  int polls = 0;
  // Waits on the flag alone, as a polling caller would. The checks right after it need the
  // statistics to be published before the flag is cleared; WaitForCook comes last so that it
  // cannot hide a wrong order.
  while (h.IsCookingNow()) {
    ++polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Once the flag is clear, the statistics are there.
  ASSERT_TRUE(h.HasCookStatistics());
  EXPECT_EQ(h.GetCookStatistics()->nodeCount, 9);
  EXPECT_GT(polls, 0);
  EXPECT_FALSE(sawFlagAtEnd.load());
  EXPECT_EQ(h.WaitForCook(), MLT::kCookCompleted);
}

int JpegWidth(const std::vector<uint8_t>& bytes) {
  int w = 0, hgt = 0, c = 0;
  // A header that cannot be read gives -1, which equals no expected width and so fails the
  // comparison.
  return nimbrel::om::ReadJpegHeader(bytes.data(), bytes.size(), &w, &hgt, &c) ? w : -1;
}

// A reader that knows only the layer's default geometry schema reads a plain
// geometry attribute by attribute in the schema's order, passing over an
// attribute the buffer has no room left for. Where some node carries texture
// regions the schema declares them, and every node's feature ids read that
// way are the ones the node's own geometry definition places.
TEST_F(ExportTest, TheDefaultSchemaReadsEveryPlainGeometrysFeatureIds) {
  struct Case {
    const char* name;
    bool regions;
  } cases[] = {{"no atlas node", false}, {"one atlas node among plain ones", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases need their own store, as LayerDocument gives null when it finds two documents.
    NewStore();
    MLT::MLT_Handler h(&tree);
    auto atlas = [&](const BuiltTree& built) {
      if (!c.regions) return;
      // One region (first vertex, count, u min, u max, v min, v max) over
      // the whole mesh of the first leaf.
      const uint32_t head[3] = {1, 0, static_cast<uint32_t>(built.meshes[static_cast<size_t>(built.leaves[0])].size())};
      const float uv[4] = {0.25f, 0.5f, 0.0f, 0.75f};
      std::vector<uint8_t> block(28);
      std::memcpy(block.data(), head, 12);
      std::memcpy(block.data() + 12, uv, 16);
      h.SetLODNodeRegionsData(built.leaves[0], static_cast<LONG>(block.size()), block.data());
    };
    ASSERT_EQ(Cook(h, TreeShape{}, nullptr, atlas), MLT::kCookCompleted);
    rapidjson::Document d = Parse(LayerDocument()->Text());
    ASSERT_EQ(d["geometryDefinitions"].Size(), c.regions ? 2u : 1u);
    const auto& schema = d["store"]["defaultGeometrySchema"];
    const auto& ordering = schema["ordering"];
    const auto& attributes = schema["vertexAttributes"];
    ASSERT_EQ(ordering.Size(), c.regions ? 5u : 4u);
    EXPECT_EQ(attributes.HasMember("region"), c.regions);
    if (c.regions) {
      EXPECT_STREQ(ordering[4].GetString(), "region");
      EXPECT_STREQ(attributes["region"]["valueType"].GetString(), "UInt16");
      EXPECT_EQ(attributes["region"]["valuesPerElement"].GetInt(), 4);
    }
    // Looked up with at(), so a value type missing from this table throws and fails the test
    // instead of counting as size 0.
    const std::map<std::string, size_t> sizes = {{"Float32", 4}, {"UInt8", 1}, {"UInt16", 2}};
    int atlasNodes = 0;
    for (auto& [index, e] : PageEntries()) {
      if (!e.HasMember("mesh")) continue;
      const std::vector<uint8_t>& b = store->One(std::to_string(index), MLT::kKindGeometry)->bytes;
      uint32_t v = 0, f = 0;
      std::memcpy(&v, b.data(), 4);
      std::memcpy(&f, b.data() + 4, 4);
      const bool atlas = e["mesh"]["geometry"]["definition"].GetInt() == 1;
      atlasNodes += atlas ? 1 : 0;
      // A region adds four UInt16 per vertex, so the ids start after 44 bytes per vertex instead
      // of 36.
      const size_t idsAt = 8 + v * (atlas ? 44u : 36u);
      ASSERT_EQ(b.size(), idsAt + 16u * f) << index;
      size_t at = 8;
      for (const auto& name : ordering.GetArray()) {
        const auto& a = attributes[name.GetString()];
        const size_t n = v * a["valuesPerElement"].GetUint() * sizes.at(a["valueType"].GetString());
        // With v = 12 and f = 1 a plain buffer has 456 bytes. The first four attributes lead to
        // 440, and the region's 96 bytes do not fit, so the reader stays at the ids. With regions
        // the buffer has 552 bytes and the reader goes on to 536. This works while 16 * f is less
        // than 8 * v, which holds when each feature has at least one triangle.
        if (at + n <= b.size()) at += n;
      }
      EXPECT_EQ(at, idsAt) << "node " << index;
      if (atlas) {
        // Given as u min, u max, v min, v max but stored as u min, v min, u max, v max, scaled to
        // 65535: 0.25 becomes 16383.75 and 0.75 becomes 49151.25. The tolerance of 1 leaves the
        // rounding open.
        const uint16_t region[4] = {16384, 0, 32768, 49151};
        uint16_t got[4];
        std::memcpy(got, b.data() + 8 + 36 * v, sizeof got);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], region[k], 1) << k;
      }
    }
    EXPECT_EQ(atlasNodes, c.regions ? 1 : 0);
  }
}

TEST_F(ExportTest, TexturesAboveTheMaximumAreHalvedAndDdsBlocksWritten) {
  MLT::MLT_Handler h(&tree);
  h.maximumTextureSize = 16;
  TreeShape shape;
  shape.textureSize = 50;
  tree.build = nullptr;
  BuiltTree built;
  h.SetMLTDataWriter(writer.get());
  h.SetMLTDataWriterParams(params.get());
  tree.build = [&](IUnknown*) {
    // Assigned on the cook thread and read by the test only after WaitForCook has returned.
    built = BuildTree(h, shape);
    // One node brings its own DDS texture.
    const uint8_t dds[8] = {'D', 'D', 'S', ' ', 1, 2, 3, 4};
    h.SetLODNodeTextureDataDDS(built.leaves[0], 8, dds);
    return h.FinishBuildingMLT(false) ? S_OK : E_FAIL;
  };
  Layer layer;
  ASSERT_EQ(h.SelectCurrentLODRoot(nullptr, &layer, nullptr, true), S_OK);
  ASSERT_EQ(h.WaitForCook(), MLT::kCookCompleted);
  for (int64_t id = 1; id < built.nodeCount; ++id) {
    const StoredResource* t = store->One(std::to_string(id), MLT::kKindTexture);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(JpegWidth(t->bytes), 12) << "50 -> 25 -> 12";
  }
  // The display's encoders are off in this test, so the one DDS block can only be the one set on
  // the node.
  ASSERT_EQ(store->Find(std::to_string(built.leaves[0]), MLT::kKindDds).size(), 1u);
  EXPECT_EQ(h.GetCookStatistics()->ddsCount, 1);
  // Not every textured node has one: the layer does not declare DDS.
  rapidjson::Document d = Parse(LayerDocument()->Text());
  EXPECT_EQ(d["textureSetDefinitions"][0]["formats"].Size(), 1u);
}

TEST_F(ExportTest, TextureVariantsOfTheEncodersAreWrittenAndDeclared) {
  MLT::MLT_Handler h(&tree);
  tree.encode = true;
  h.SetTextureCompressionType(5);  // GPU-ready textures: DDS
  h.writeKtxTextures = 1;
  BuiltTree built;
  ASSERT_EQ(Cook(h, TreeShape{}, &built), MLT::kCookCompleted);
  // One call for DDS and one for KTX per textured node, 16 for the default tree; a texture encoded
  // twice would show here.
  EXPECT_EQ(tree.calls.load(), 2 * static_cast<int>(built.nodeCount - 1));
  for (int64_t id = 1; id < built.nodeCount; ++id) {
    const StoredResource* dds = store->One(std::to_string(id), MLT::kKindDds);
    const StoredResource* ktx = store->One(std::to_string(id), MLT::kKindKtx);
    ASSERT_NE(dds, nullptr);
    ASSERT_NE(ktx, nullptr);
    int32_t w = 0;
    // Bytes 4 to 7 hold the width, as laid out by EncoderTree::Encode.
    std::memcpy(&w, dds->bytes.data() + 4, 4);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(std::string(dds->bytes.begin(), dds->bytes.begin() + 4), "DDS ");
  }
  rapidjson::Document d = Parse(LayerDocument()->Text());
  const auto& formats = d["textureSetDefinitions"][0]["formats"];
  // Here all textured nodes have both variants, so the layer may declare them beside the basic
  // format. In the test before, a single node with DDS was not enough.
  ASSERT_EQ(formats.Size(), 3u);
  EXPECT_STREQ(formats[1]["name"].GetString(), "0_0_1");
  EXPECT_STREQ(formats[2]["name"].GetString(), "0_0_2");
}

// The writer threads copy node data from the store at once: blocks only in
// the scratch file are read without the store's lock while other blocks are
// set and written out; every copy is its block's bytes.
TEST(NodeDataCopy, ThreadsCopyCachedAndFiledBlocksWhileOthersAreSet) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/nimbrel-node-copy-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  {
    MLT::NodeDataStore store;
    store.SetFilePath(folder + "/nodes.dat");
    // The 200 blocks of 4000 to 4199 bytes come to 819900 bytes, far above this limit, so most of
    // them have to leave the cache for the file.
    store.SetCacheLimit(64 * 1024);
    auto bytes = [](int64_t node, uint32_t size) {
      std::vector<uint8_t> v(size);
      // 31 is odd, so the first byte alone differs between any two of the 200 nodes. Together with
      // the differing sizes, a copy of the wrong block cannot pass for the right one.
      for (uint32_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(node * 31 + i);
      return v;
    };
    constexpr int kNodes = 200;
    for (int64_t n = 0; n < kNodes; ++n) {
      const std::vector<uint8_t> v = bytes(n, 4000 + static_cast<uint32_t>(n));
      ASSERT_TRUE(store.Set(n, MLT::kMeshData, v.data(), static_cast<uint32_t>(v.size())));
    }
    ASSERT_GT(store.FileBytes(), 0u) << "the early blocks are only in the file";
    // Starts with one byte in it, so that the empty result proves that Copy cleared the vector. A
    // missing block counts as success with no bytes, also where the node has data of another kind,
    // as node 3 does.
    std::vector<uint8_t> out{9};
    EXPECT_TRUE(store.Copy(kNodes + 5, MLT::kMeshData, &out));
    EXPECT_TRUE(out.empty()) << "no block, no bytes";
    EXPECT_TRUE(store.Copy(3, MLT::kTextureData, &out));
    EXPECT_TRUE(out.empty());

    // Each thread counts in its own element, so no lock is needed, and the vector is read only
    // after the joins.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while the thread runs. It is also the
      // thread's first node, and with a step of 4 each reader gets 50 nodes of its own.
      readers.emplace_back([&, t] {
        std::vector<uint8_t> got;
        for (int round = 0; round < 3; ++round)
          for (int64_t n = t; n < kNodes; n += 4)
            if (!store.Copy(n, MLT::kMeshData, &got) || got != bytes(n, 4000 + static_cast<uint32_t>(n))) ++wrong[t];
      });
    }
    // Meanwhile other nodes' blocks come and push older ones out to the file.
    for (int64_t n = kNodes; n < kNodes + 100; ++n) {
      const std::vector<uint8_t> v = bytes(n, 3000);
      EXPECT_TRUE(store.Set(n, MLT::kTextureData, v.data(), 3000));
    }
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    // Allows 145536 bytes: the limit plus room for 16 blocks of up to 5000 bytes. If copies put
    // filed blocks back into the cache, the mesh data alone could go far beyond that.
    EXPECT_LE(store.CachedBytes(), 64u * 1024 + 16u * 5000) << "copies do not fill the cache";
    // The file is closed, and the store destroyed at the end of this scope, before the folder is
    // removed.
    store.CloseFile();
  }
  std::filesystem::remove_all(folder);
}

TEST(LayerInfo, FromPropertiesParametersAndCounters) {
  // This test does not use the fixture, so it has to register the classes itself before creating
  // the property set.
  nimbrel::om::RegisterObjectModelClasses();
  IPropertySet* props = Make<IPropertySet>(CLSID_PropertySet);
  ASSERT_NE(props, nullptr);
  BSTR name = SysAllocString(u"URI");
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"layers/\"0\"");
  props->SetProperty(name, v);
  // Also frees the string value held in v; the property name is a separate string and is freed on
  // its own.
  VariantClear(&v);
  SysFreeString(name);
  MLT::MLT_DataReadWriterParams params;
  MLT::MLT_DataReadWriterParams::CopyText(params.layerName, u"caf\u00e9");
  params.featureCount = 12;
  // Nodes from before and from this cook are added up, so the document is expected to say 5 + 7 =
  // 12.
  params.existingNodeCount = 5;
  params.cookedNodeCount = 7;
  double counters[15] = {};
  counters[2] = 1234;
  // JSON cannot express NaN, so this counter has to arrive as 0 and the document must still parse.
  counters[10] = std::nan("");
  IJSONObject* out = nullptr;
  ASSERT_TRUE(i3sExporter::GenerateI3SLayerInfo(props, &params, counters, &out));
  BSTR text = nullptr;
  out->ToString(&text);
  rapidjson::Document d = Parse(nimbrel::win::Utf16ToUtf8(std::u16string_view(text, SysStringLen(text))));
  SysFreeString(text);
  out->Release();
  props->Release();
  EXPECT_STREQ(d["URI"].GetString(), "layers/\"0\"");
  EXPECT_STREQ(d["layerType"].GetString(), "3DObject");
  EXPECT_STREQ(d["name"].GetString(), "caf\xc3\xa9");
  EXPECT_EQ(d["nodeCount"].GetInt(), 12);
  EXPECT_EQ(d["storedGeometryBytes"].GetDouble(), 1234.0);
  EXPECT_EQ(d["textureBytes"].GetDouble(), 0.0) << "no NaN in the document";
  // Without a place for the result the call has to return false, and the other null arguments must
  // not make it crash.
  EXPECT_FALSE(i3sExporter::GenerateI3SLayerInfo(nullptr, nullptr, nullptr, nullptr));
}

}  // namespace
