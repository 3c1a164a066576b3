/*
 * Tests the node tree and the data blocks that belong to its nodes. Helpers attach nodes, link
 * them into sibling chains and walk those chains to check them, using the centre's x as an
 * identity that survives renumbering. On top of these, the tests reorder, trim, permute, save and
 * load trees, and push block data through a small cache to a file and back. Nodes must be attached
 * before they are linked, and a retired node stays in its slot under a negated id. The box,
 * material and flush tests use small inputs whose results can be worked out by hand.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/arborell/MLTHandler.h"
#include "platform/windows/Utf.h"

namespace {

using MLT::MLT_Handler;
using MLT::SphereNode;
using MLT::NodeDataStore;
using MLT::kMeshData;
using MLT::kTextureData;

// A node with the given id, parent and level, a positive radius.
void AddNode(MLT_Handler& h, int64_t id, int64_t parent, int level, float radius = 1.0f) {
  SphereNode n;
  n.NodeId() = id;
  n.ParentId() = parent;
  n.SetLevel(level);
  n.radius = radius;
  // The centre's x repeats the id, so a test can still tell which node this was after ids change.
  n.center = WKSPointZ{static_cast<double>(id), 0, 0};
  ASSERT_EQ(h.AttachLODNode(&n), S_OK);
}

// Links children in the given order under parent.
void Link(MLT_Handler& h, int64_t parent, const std::vector<int64_t>& children, int64_t end = -1) {
  // Parent and children must already be attached, because the returned pointers are used without a
  // null check.
  SphereNode* p = h.GetLODNode(parent);
  p->FirstChildId() = children.empty() ? -1 : children.front();
  p->childCount = static_cast<int32_t>(children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    SphereNode* c = h.GetLODNode(children[i]);
    c->ParentId() = parent;
    // A chain ends at a negative sibling id. The value need not be -1: MakeTree ends the root's
    // chain with -3.
    c->NextSiblingId() = i + 1 < children.size() ? children[i + 1] : end;
  }
}

// Every node's child chain agrees with the children's parent ids, counts
// and ids; returns the children of each node by centre x (the stable
// identity through renumbering).
std::map<double, std::vector<double>> CheckLinks(MLT_Handler& h) {
  std::map<double, std::vector<double>> tree;
  // Adding zero nodes just returns the current slot count, including empty and retired slots.
  const int64_t count = h.SkipNodes(0);
  for (int64_t id = 0; id < count; ++id) {
    SphereNode* n = h.GetLODNode(id);
    if (n == nullptr) continue;
    if (n->NodeId() < 0) {
      EXPECT_EQ(n->NodeId(), -id) << "a retired node keeps its negated id";
      continue;
    }
    EXPECT_EQ(n->NodeId(), id);
    int seen = 0;
    // The root is filed under -1, a key that no node made by AddNode can have as long as its id is
    // not negative.
    std::vector<double>& kids = tree[id == 0 ? -1.0 : n->center.X];
    for (int64_t c = n->FirstChildId(); c >= 0; ++seen) {
      SphereNode* child = h.GetLODNode(c);
      // More steps than there are slots means the chain loops, so the walk stops instead of
      // running forever.
      if (child == nullptr || seen > count) {
        ADD_FAILURE() << "broken chain under " << id;
        break;
      }
      EXPECT_EQ(child->ParentId(), id);
      kids.push_back(child->center.X);
      c = child->NextSiblingId();
    }
    EXPECT_EQ(n->childCount, seen) << "node " << id;
  }
  return tree;
}

TEST(MLTTree, NodeStoreAndCopies) {
  MLT_Handler h(nullptr);
  EXPECT_EQ(h.SkipNodes(0), 1);  // the root
  ASSERT_NE(h.GetLODNode(0), nullptr);
  EXPECT_EQ(h.GetLODNode(0)->Level(), -1);
  EXPECT_EQ(h.GetLODNode(1), nullptr);
  EXPECT_EQ(h.GetLODNode(-1), nullptr);
  // The argument is the number of nodes to append, and the result is the new count.
  EXPECT_EQ(h.SkipNodes(1), 2);  // new node id 1
  EXPECT_EQ(h.GetLODNode(1)->NodeId(), 1);
  MLT::SphereNodeNamed leaf;
  leaf.NodeId() = 5;
  leaf.name = u"velmarInternalRootName";
  leaf.radius = 2.0f;
  EXPECT_EQ(h.AttachLODNode(&leaf), S_OK);
  leaf.radius = 9.0f;  // the store keeps its own record
  // Attaching id 5 stretches the store to slots 0 to 5; the ids skipped on the way stay empty and
  // read as null.
  EXPECT_EQ(h.SkipNodes(0), 6);
  EXPECT_EQ(h.GetLODNode(3), nullptr);
  // The stored copy keeps its derived type, otherwise the name would be lost.
  auto* stored = dynamic_cast<MLT::SphereNodeNamed*>(h.GetLODNode(5));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->radius, 2.0f);
  EXPECT_EQ(stored->name.Str(), u"velmarInternalRootName");
  SphereNode bad;
  bad.NodeId() = -4;
  EXPECT_EQ(h.AttachLODNode(&bad), E_INVALIDARG);
  EXPECT_EQ(h.AttachLODNode(nullptr), E_INVALIDARG);
}

TEST(MLTTree, NodeDataSettersKeepCopiesAndRefuseBadArguments) {
  MLT_Handler h(nullptr);
  AddNode(h, 1, 0, 1);
  std::vector<uint8_t> bytes(100, 7);
  ASSERT_EQ(h.SetLODNodeMeshData(1, 100, bytes.data()), S_OK);
  // Overwrites the caller's buffer after the call, so reading 7 below shows that the store made
  // its own copy.
  bytes.assign(100, 9);
  LONG size = 0;
  const uint8_t* data = nullptr;
  ASSERT_EQ(h.GetLODNodeMeshData(1, &size, &data), S_OK);
  ASSERT_EQ(size, 100);
  EXPECT_EQ(data[0], 7);
  EXPECT_EQ(data[99], 7);
  struct Case {
    const char* name;
    int64_t id;
    LONG size;
    const uint8_t* data;
  } cases[] = {{"outside the store", 7, 10, bytes.data()},
               {"negative id", -1, 10, bytes.data()},
               {"negative size", 1, -5, bytes.data()},
               {"null data", 1, 10, nullptr}};
  for (const Case& c : cases) {
    EXPECT_EQ(h.SetLODNodeMeshData(c.id, c.size, c.data), E_INVALIDARG) << c.name;
    EXPECT_EQ(h.SetLODNodeRegionsData(c.id, c.size, c.data), E_INVALIDARG) << c.name;
  }
  // The refused calls must have left the earlier block of 100 sevens in place.
  ASSERT_EQ(h.GetLODNodeMeshData(1, &size, &data), S_OK);
  EXPECT_EQ(size, 100);
  EXPECT_EQ(data[0], 7);
  LONG mesh = -1, texture = -1, regions = -1, ids = -1;
  SphereNode* node = nullptr;
  EXPECT_EQ(h.GetLODNodeSizes(1, &mesh, &texture, &regions, &ids, &node), S_OK);
  EXPECT_EQ(mesh, 100);
  EXPECT_EQ(texture, 0);
  EXPECT_EQ(node, h.GetLODNode(1));
  EXPECT_EQ(h.GetLODNodeSizes(99, &mesh, &texture, &regions, &ids, &node), E_INVALIDARG);
  // A failed query resets the size to 0 rather than leaving the 100 from the call before.
  EXPECT_EQ(mesh, 0);
  // Size 0 removes the block.
  EXPECT_EQ(h.SetLODNodeMeshData(1, 0, nullptr), S_OK);
  EXPECT_EQ(h.GetLODNodeMeshData(1, &size, &data), S_OK);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(data, nullptr);
}

TEST(MLTTree, DataLargerThanTheCacheSurvivesFlushAndReadsBack) {
  MLT_Handler h(nullptr);
  // The 200 blocks of 4001 to 4200 bytes add up to 820100 bytes, while 64 KiB holds about 16 of
  // them, so most must leave the cache.
  h.GetNodeDataStore()->SetCacheLimit(64 * 1024);
  const int nodes = 200;
  for (int i = 1; i <= nodes; ++i) AddNode(h, i, 0, 1);
  // 131 is odd, so node numbers below 256 give different bytes at the same offset, and a block
  // returned for the wrong node is noticed.
  auto pattern = [](int node, size_t i) { return static_cast<uint8_t>((node * 131 + i * 7) & 0xFF); };
  for (int i = 1; i <= nodes; ++i) {
    std::vector<uint8_t> block(4000 + i);
    for (size_t k = 0; k < block.size(); ++k) block[k] = pattern(i, k);
    ASSERT_EQ(h.SetLODNodeMeshData(i, static_cast<LONG>(block.size()), block.data()), S_OK);
  }
  // The cache may run over its limit by some blocks, but 65536 + 80000 = 145536 bytes is still far
  // below what was set.
  EXPECT_LE(h.GetNodeDataStore()->CachedBytes(), 64u * 1024 + 16u * 5000);
  ASSERT_EQ(h.FlushFiles(), S_OK);
  EXPECT_GE(h.GetNodeDataStore()->FileBytes(), 200u * 4000);
  for (int i = nodes; i >= 1; --i) {
    LONG size = 0;
    const uint8_t* data = nullptr;
    ASSERT_EQ(h.GetLODNodeMeshData(i, &size, &data), S_OK);
    ASSERT_EQ(size, 4000 + i);
    // Checks every 97th byte, which still samples the whole length of the block.
    for (LONG k = 0; k < size; k += 97) ASSERT_EQ(data[k], pattern(i, static_cast<size_t>(k))) << i;
  }
  // A block set again in place and one that grows.
  std::vector<uint8_t> small(10, 1), big(9000, 2);
  // Node 3 shrinks from 4003 to 10 bytes and node 4 grows from 4004 to 9000, past its former
  // length.
  ASSERT_EQ(h.SetLODNodeMeshData(3, 10, small.data()), S_OK);
  ASSERT_EQ(h.SetLODNodeMeshData(4, 9000, big.data()), S_OK);
  for (int i = 10; i <= nodes; ++i) {
    LONG size = 0;
    const uint8_t* data = nullptr;
    h.GetLODNodeMeshData(i, &size, &data);  // pushes 3 and 4 out of the cache
  }
  LONG size = 0;
  const uint8_t* data = nullptr;
  h.GetLODNodeMeshData(3, &size, &data);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(data[9], 1);
  h.GetLODNodeMeshData(4, &size, &data);
  EXPECT_EQ(size, 9000);
  EXPECT_EQ(data[8999], 2);
}

// A hand-made tree: root 0 with children 1, 2, 3; 1 has 4, 5; 3 has 6;
// node 7 is retired, node 8 is live but unreachable.
void MakeTree(MLT_Handler& h) {
  for (int id = 1; id <= 8; ++id) AddNode(h, id, -1, id <= 3 ? 1 : 2);
  // The children are out of order on purpose, so that sorting has something to do.
  Link(h, 0, {3, 1, 2}, -3);
  Link(h, 1, {5, 7, 4});
  Link(h, 3, {6});
  SphereNode* retired = h.GetLODNode(7);
  // Retired after linking, so node 1's chain still runs 5, 7, 4 and its child count is still 3.
  retired->NodeId() = -7;
  retired->radius = 0.0f;
  // Each block is as long as its node's id and filled with it, so a block can be matched to its
  // node after a move. Nodes 7 and 8 get none.
  for (int id = 1; id <= 6; ++id) {
    std::vector<uint8_t> b(static_cast<size_t>(id), static_cast<uint8_t>(id));
    h.SetLODNodeMeshData(id, id, b.data());
  }
}

TEST(MLTTree, ReorderKeepsIdsAndOrdersSiblings) {
  MLT_Handler h(nullptr);
  MakeTree(h);
  h.ReorderNodes();
  auto tree = CheckLinks(h);
  // Siblings are sorted by id: 3, 1, 2 becomes 1, 2, 3.
  EXPECT_EQ(tree[-1.0], (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(tree[1.0], (std::vector<double>{4, 5}));  // the retired child is unlinked
  EXPECT_EQ(h.GetLODNode(3)->NextSiblingId(), -3) << "the root's end marker stays";
  // Reordering does not drop anything: node 8 is still in the store with no chain leading to it.
  EXPECT_TRUE(h.HasInaccessibleNodes());
}

TEST(MLTTree, TrimDropsRetiredAndUnreachableNodesAndMovesTheirData) {
  MLT_Handler h(nullptr);
  MakeTree(h);
  // Of the nine slots 0 to 8, the retired 7 and the unreachable 8 go, which leaves seven.
  EXPECT_EQ(h.TrimLodTree(), 7);
  EXPECT_FALSE(h.HasInaccessibleNodes());
  auto tree = CheckLinks(h);
  EXPECT_EQ(tree[-1.0], (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(tree[1.0], (std::vector<double>{4, 5}));
  EXPECT_EQ(tree[3.0], (std::vector<double>{6}));
  for (int64_t id = 1; id < h.SkipNodes(0); ++id) {
    // The centre gives the id the node had in MakeTree, which is also the length and content of
    // its block. A mismatch means the data did not follow its node.
    const int original = static_cast<int>(h.GetLODNode(id)->center.X);
    LONG size = 0;
    const uint8_t* data = nullptr;
    h.GetLODNodeMeshData(id, &size, &data);
    EXPECT_EQ(size, original);
    if (size > 0) {
      EXPECT_EQ(data[0], original);
    }
  }
}

TEST(MLTTree, PermutateListsFirstAndDropsOrKeepsTheRest) {
  struct Case {
    bool keep;
    // Dropping leaves the four listed nodes. Keeping adds 1, 4, 5 and 6 after them for eight; the
    // retired node 7 is lost either way.
    int64_t count;
  } cases[] = {{false, 4}, {true, 8}};
  for (const Case& c : cases) {
    MLT_Handler h(nullptr);
    MakeTree(h);
    EXPECT_EQ(h.PermutateNodes({0, 8, 2, 3}, c.keep), c.count);
    // A node's place in the list becomes its new id, so the former node 8 is now node 1.
    EXPECT_EQ(h.GetLODNode(1)->center.X, 8);
    EXPECT_EQ(h.GetLODNode(2)->center.X, 2);
    EXPECT_EQ(h.GetLODNode(3)->center.X, 3);
    auto tree = CheckLinks(h);
    if (!c.keep) {
      // Node 1 was not listed, so the root loses it as a child. Node 8 is listed but gains no
      // parent by that, so it does not appear here.
      EXPECT_EQ(tree[-1.0], (std::vector<double>{2, 3}));
    }
  }
}

TEST(MLTTree, NormalizeLowersLevelsAndThresholds) {
  MLT_Handler h(nullptr);
  MakeTree(h);
  h.SetLevelThreshold(2, 0.5);
  h.SetLevelThreshold(40, 9.0);  // ignored
  // Levels drop by 1, so 1 becomes 0 and 2 becomes 1, while the root stays at -1. Thresholds move
  // with their levels: the 0.5 of level 2 goes to level 1 and leaves 0 behind.
  h.NormalizeLODNodes(1);
  EXPECT_EQ(h.GetLODNode(0)->Level(), -1);
  EXPECT_EQ(h.GetLODNode(1)->Level(), 0);
  EXPECT_EQ(h.GetLODNode(4)->Level(), 1);
  EXPECT_EQ(h.GetLevelThreshold(1), 0.5);
  EXPECT_EQ(h.GetLevelThreshold(2), 0.0);
}

std::string TempFile(const char* name) {
  const char* base = getenv("TMPDIR");
  // The process id keeps test runs at the same time from writing to the same file.
  return std::string(base && *base ? base : "/tmp") + "/" + name + "-" + std::to_string(getpid());
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(MLTTree, SaveThenLoadGivesTheSameTreeAndBadFilesChangeNothing) {
  const std::string path = TempFile("mlt-tree.bin");
  const std::u16string wide = nimbrel::win::Utf8ToUtf16(path);
  MLT_Handler h(nullptr);
  MakeTree(h);
  MLT::SphereNodeNamed named;
  // The first id after the nine slots made by MakeTree.
  named.NodeId() = 9;
  named.name = u"leaf";
  named.radius = 3.0f;
  h.AttachLODNode(&named);
  h.SetLevelThreshold(3, 0.25);
  EXPECT_EQ(h.CaptureMaterial({1.5, 2, 4}, false), 0);
  ASSERT_EQ(h.SaveMultiLODData(wide.c_str()), S_OK);

  MLT_Handler loaded(nullptr);
  ASSERT_EQ(loaded.LoadMultiLODData(wide.c_str()), S_OK);
  ASSERT_EQ(loaded.SkipNodes(0), h.SkipNodes(0));
  // Trees are compared by centres, and CheckLinks also verifies the chains, parent ids and child
  // counts on both sides.
  EXPECT_EQ(CheckLinks(loaded), CheckLinks(h));
  EXPECT_EQ(loaded.GetLevelThreshold(3), 0.25);
  EXPECT_EQ(loaded.CaptureMaterial({1.5, 2, 4}, false), 0);
  auto* leaf = dynamic_cast<MLT::SphereNodeNamed*>(loaded.GetLODNode(9));
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->name.Str(), u"leaf");
  // Retired nodes are saved too, so ids after them do not shift on loading.
  EXPECT_EQ(loaded.GetLODNode(7)->NodeId(), -7);
  LONG size = 0;
  const uint8_t* data = nullptr;
  loaded.GetLODNodeMeshData(5, &size, &data);
  ASSERT_EQ(size, 5);
  EXPECT_EQ(data[4], 5);

  // Truncated, damaged and foreign files fail and leave the tree alone.
  const std::vector<uint8_t> good = ReadAll(path);
  MLT_Handler target(nullptr);
  AddNode(target, 1, 0, 1);
  const std::string bad = TempFile("mlt-bad.bin");
  const std::u16string wideBad = nimbrel::win::Utf8ToUtf16(bad);
  std::vector<std::vector<uint8_t>> variants;
  for (size_t cut : {size_t{0}, size_t{7}, size_t{30}, good.size() / 2, good.size() - 1})
    variants.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
  for (size_t at : {size_t{9}, size_t{16}, good.size() / 3, good.size() - 6}) {
    variants.push_back(good);
    // XOR with a nonzero value always changes the byte, so no variant equals the good file.
    variants.back()[at] ^= 0x5A;
  }
  variants.push_back(good);
  variants.back().push_back(0);  // trailing bytes
  for (size_t i = 0; i < variants.size(); ++i) {
    WriteAll(bad, variants[i]);
    EXPECT_EQ(target.LoadMultiLODData(wideBad.c_str()), E_FAIL) << "variant " << i;
    // The root and node 1. The same target takes every variant, so anything a failed load left
    // behind would show up here.
    EXPECT_EQ(target.SkipNodes(0), 2);
    ASSERT_NE(target.GetLODNode(1), nullptr);
  }
  EXPECT_EQ(target.LoadMultiLODData(u"/nonexistent/tree.bin"), E_FAIL);
  EXPECT_EQ(target.LoadMultiLODData(nullptr), E_INVALIDARG);
  remove(path.c_str());
  remove(bad.c_str());
}

TEST(MLTTree, TheFuzzSeedsLoad) {
  // The seeds are written by hand after the documented layout.
  MLT_Handler h(nullptr);
  const std::string seeds = std::string(NIMBREL_SOURCE_DIR) + "/tests/platform/arborell/fuzz/corpus/";
  ASSERT_EQ(h.LoadMultiLODData(nimbrel::win::Utf8ToUtf16(seeds + "root_only.bin").c_str()), S_OK);
  EXPECT_EQ(h.SkipNodes(0), 1);
  // Loaded into the same handler, so the count of 4 below also shows that a load replaces the
  // former tree.
  ASSERT_EQ(h.LoadMultiLODData(nimbrel::win::Utf8ToUtf16(seeds + "small_tree.bin").c_str()), S_OK);
  EXPECT_EQ(h.SkipNodes(0), 4);
  // A gap in the ids survives in the file as an empty slot.
  EXPECT_EQ(h.GetLODNode(2), nullptr);
  auto* leaf = dynamic_cast<MLT::SphereNodeNamed*>(h.GetLODNode(1));
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->name.Str(), u"leaf");
  EXPECT_EQ(leaf->FeatureId(), 101u);
  LONG size = 0;
  const uint8_t* data = nullptr;
  h.GetLODNodeRegionsData(1, &size, &data);
  EXPECT_EQ(size, 28);
  EXPECT_EQ(h.CaptureMaterial({1.5, 2, 4}, false), 0);
}

TEST(MLTTree, OrientedBoxOfARotatedBlock) {
  MLT_Handler h(nullptr);
  AddNode(h, 1, 0, 1);
  // A 10 x 4 x 2 block rotated 30 degrees about z, centred at (1, 2, 3).
  const double a = M_PI / 6;
  std::vector<float> vertices;
  auto add = [&](double x, double y, double z) {
    // A vertex is eight floats with the position in the last three. The point is turned about z
    // first and then shifted to the centre; the other order would turn the centre as well.
    const float v[8] = {0, 0, 0, 0, 1, static_cast<float>(1 + x * std::cos(a) - y * std::sin(a)),
                        static_cast<float>(2 + x * std::sin(a) + y * std::cos(a)), static_cast<float>(3 + z)};
    vertices.insert(vertices.end(), v, v + 8);
  };
  // The low three bits of i pick the sign on each axis, which gives the eight corners: i = 5 is
  // (5, -2, 1).
  for (int i = 0; i < 8; ++i) add(i & 1 ? 5 : -5, i & 2 ? 2 : -2, i & 4 ? 1 : -1);
  add(0, 0, 0);  // nine vertices: three triangles
  // A deleted triangle far away must not count.
  const float deleted[8] = {FLT_MAX, FLT_MAX, 0, 0, 1, 500, 500, 500};
  // This brings the count to 12 vertices. If these points at 500 were counted, the half lengths
  // checked below would be far larger.
  for (int k = 0; k < 3; ++k) vertices.insert(vertices.end(), deleted, deleted + 8);
  // The block is a 32-bit vertex count followed by the vertices: 4 + 12 * 32 = 388 bytes.
  std::vector<uint8_t> block(4 + vertices.size() * 4);
  const int32_t count = static_cast<int32_t>(vertices.size() / 8);
  std::memcpy(block.data(), &count, 4);
  std::memcpy(block.data() + 4, vertices.data(), vertices.size() * 4);
  ASSERT_EQ(h.CalculateOBB(1, block.data(), static_cast<uint32_t>(block.size())), S_OK);
  // The first three box values are half lengths. Which axis comes first is left open, so they are
  // sorted before being compared with half of 2, 4 and 10.
  std::vector<float> halves(h.GetLODNode(1)->box, h.GetLODNode(1)->box + 3);
  std::sort(halves.begin(), halves.end());
  EXPECT_NEAR(halves[0], 1, 1e-4);
  EXPECT_NEAR(halves[1], 2, 1e-4);
  EXPECT_NEAR(halves[2], 5, 1e-4);
  EXPECT_NEAR(h.GetLODNode(1)->box[3], 1, 1e-4);
  EXPECT_NEAR(h.GetLODNode(1)->box[4], 2, 1e-4);
  EXPECT_NEAR(h.GetLODNode(1)->box[5], 3, 1e-4);
  // The last four box values are the rotation as a quaternion; its length is checked, not its
  // direction.
  const float* q = h.GetLODNode(1)->box + 6;
  EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0, 1e-5);
  // Blocks that lie about their size are refused.
  const int32_t lie = 1000;
  // 1000 vertices would need 32004 bytes, but the block has 388. The next call passes 3 bytes, too
  // few for the count itself.
  std::memcpy(block.data(), &lie, 4);
  EXPECT_EQ(h.CalculateOBB(1, block.data(), static_cast<uint32_t>(block.size())), E_INVALIDARG);
  EXPECT_EQ(h.CalculateOBB(1, block.data(), 3), E_INVALIDARG);
  EXPECT_EQ(h.CalculateOBB(5, block.data(), static_cast<uint32_t>(block.size())), E_INVALIDARG);
}

TEST(MLTTree, MaterialsAndSetters) {
  MLT_Handler h(nullptr);
  EXPECT_EQ(h.CaptureMaterial({1.0, 3, 0}, false), 0);
  // Materials are compared by value and a difference in the last field is enough for a new index;
  // a repeat returns the index it already has.
  EXPECT_EQ(h.CaptureMaterial({1.0, 3, 0x100}, false), 1);
  EXPECT_EQ(h.CaptureMaterial({1.0, 3, 0}, false), 0);
  EXPECT_EQ(h.GetMaterialTable()->records.size(), 2u);
  // The setter returns the previous type, so 3 is the initial one and the second call gives back
  // 5.
  EXPECT_EQ(h.SetTextureCompressionType(5), 3);
  EXPECT_EQ(h.SetTextureCompressionType(3), 5);
  h.LapTimer(u"Leaf Nodes Populated in:");
  ASSERT_EQ(h.LapTexts().size(), 1u);
  EXPECT_EQ(h.LapTexts()[0].Str(), u"Leaf Nodes Populated in:");
  ASSERT_FALSE(h.GetLogger()->Lines().empty());
  h.Clear(false);
  EXPECT_EQ(h.GetMaterialTable()->records.size(), 0u);
  // Clearing leaves a usable tree with its root, not an empty store.
  EXPECT_EQ(h.SkipNodes(0), 1);
}

// A flush writes each block set since the last one once, also when the
// blocks were renumbered or moved in between, and nothing when none was set.
TEST(MLTTree, FlushWritesWhatWasSetSinceTheLastFlush) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char pattern[] = "/tmp/nimbrel-node-data-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  {
    NodeDataStore store;
    store.SetFilePath(folder + "/nodes.dat");
    std::vector<uint8_t> a(100, 1), b(200, 2), c(50, 3);
    ASSERT_TRUE(store.Set(1, kMeshData, a.data(), 100));
    ASSERT_TRUE(store.Set(2, kMeshData, b.data(), 200));
    ASSERT_TRUE(store.Flush());
    // The counter is a running total, 100 + 200 here, and later checks add to it.
    EXPECT_EQ(store.WrittenBytes(), 300u);
    ASSERT_TRUE(store.Flush());
    EXPECT_EQ(store.WrittenBytes(), 300u) << "nothing set, nothing written";
    ASSERT_TRUE(store.Set(1, kMeshData, c.data(), 50));
    // The 50 bytes set for id 1 are not flushed yet, so the pending write has to follow the block
    // to id 2.
    store.Renumber({-1, 2, 1});  // 1 <-> 2
    ASSERT_TRUE(store.Set(3, kTextureData, a.data(), 100));
    // Again moved before the flush: the pending block must be written for node 4.
    store.MoveNode(3, 4);
    ASSERT_TRUE(store.Flush());
    // The 200 bytes that went from id 2 to id 1 were flushed before, and renumbering alone does
    // not write them again, so the total is 450.
    EXPECT_EQ(store.WrittenBytes(), 300u + 50 + 100);
    uint32_t size = 0;
    const uint8_t* data = store.Get(2, kMeshData, &size);
    ASSERT_EQ(size, 50u);
    EXPECT_EQ(data[0], 3);
    data = store.Get(4, kTextureData, &size);
    ASSERT_EQ(size, 100u);
    EXPECT_EQ(data[99], 1);
    // Closed, and the store destroyed at the end of the block, before the folder with its file is
    // removed.
    store.CloseFile();
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
