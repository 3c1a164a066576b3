// Node pages of the partial update: queued counts, detaching emptied nodes,
// the totals of an existing cache, the resource map and the work queue.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "jobs/NodePages.h"

using namespace nimbrel::jobs;

namespace {

// Pages held in memory, counting reads and writes per page.
struct Store {
  // A page number without an entry makes the reader fail, which is how the tests model a page that
  // does not exist. Committed text goes back into the same map, so a test can parse what was
  // stored.
  std::map<long, std::string> pages;
  std::map<long, int> reads, writes;
  // The lambda captures this, so the Store has to stay in place for as long as the page set or map
  // built on its reader is used. A failed read is counted too, because the counter grows before
  // the lookup.
  NodePageReader Reader() {
    return [this](long p, std::string* text) {
      ++reads[p];
      auto it = pages.find(p);
      if (it == pages.end()) return false;
      *text = it->second;
      return true;
    };
  }
  // Overwrites the page in the map and always reports success. The count per page is what shows a
  // second write of the same page.
  NodePageWriter Writer() {
    return [this](long p, const std::string& text) {
      ++writes[p];
      pages[p] = text;
      return true;
    };
  }
};

// Builds one node record as JSON text. The record's own "index" is 0 for every node, so a test
// that passes cannot have found a node by that member; position in the page is what identifies it.
// A parent of -1 marks the root.
std::string Record(int resource, int vertices, int features, int parent, const std::vector<int>& children) {
  std::string kids;
  for (int c : children) kids += (kids.empty() ? "" : ",") + std::to_string(c);
  return "{\"index\":0,\"mesh\":{\"geometry\":{\"resource\":" + std::to_string(resource) +
         ",\"vertexCount\":" + std::to_string(vertices) + ",\"featureCount\":" + std::to_string(features) +
         "}},\"parentIndex\":" + std::to_string(parent) + ",\"children\":[" + kids + "]}";
}

std::string Page(const std::vector<std::string>& records) {
  std::string s = "{\"nodes\":[";
  for (size_t i = 0; i < records.size(); ++i) s += (i ? "," : "") + records[i];
  return s + "]}";
}

// The reference points into the page's document, so it follows later edits made there and must not
// outlive the page.
const rapidjson::Value& NodeOf(rapidjson::Document& page, int k) { return page["nodes"][k]; }

std::vector<int> Children(const rapidjson::Value& record) {
  std::vector<int> out;
  for (const auto& c : record["children"].GetArray()) out.push_back(c.GetInt());
  return out;
}

// rapidjson's operator[] asserts on an absent member, so this is only for records that do have a
// geometry with that count.
int Count(const rapidjson::Value& record, const char* name) { return record["mesh"]["geometry"][name].GetInt(); }

// Tree over two pages of two records: 0 -> {1, 2}; 1 -> {3}; 3 -> {} (leaf).
Store Tree(int node1Features = 2) {
  // With two records per page, node n is record n % 2 of page n / 2: node 3 is record 1 of page 1.
  // Node 1 has three features' worth of choice left to the caller: passing 0 makes it empty from
  // the start, which decides whether it survives the loss of its child.
  Store s;
  s.pages[0] = Page({Record(0, 30, 3, -1, {1, 2}), Record(1, 6 * node1Features, node1Features, 0, {3})});
  s.pages[1] = Page({Record(2, 6, 1, 0, {}), Record(3, 9, 2, 1, {})});
  return s;
}

}  // namespace

// Each case edits one node of a fresh tree and then looks at both pages, since emptying a node on
// page 1 changes child lists on page 0.
TEST(EditNodePage, SetsCountsAndDetachesEmptiedNodes) {
  struct Case {
    const char* name;
    int node1Features;
    // Features come before vertices here, as in the arguments of EditNodePage; the records are
    // built the other way round.
    long node, features, vertices;
    std::vector<int> rootChildren;
    std::vector<int> node1Children;
    int node1Vertices;
  };
  const std::vector<Case> cases = {
      {"new counts", 2, 3, 1, 6, {1, 2}, {3}, 12},
      {"a node with a sibling", 2, 2, 0, 0, {1}, {3}, 12},
      // Node 3 is node 1's only child, and node 1 holds nothing itself:
      // node 1 leaves the root in turn.
      {"the only child, up the tree", 0, 3, 0, 0, {2}, {}, 0},
      // Node 1 still holds features of its own: it stays, as a leaf.
      {"the only child of a parent with features", 2, 3, 0, 0, {1, 2}, {}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s = Tree(c.node1Features);
    NodePageSet pages(s.Reader());
    EXPECT_TRUE(pages.EditNodePage(c.node, c.features, c.vertices, 2));
    rapidjson::Document* p0 = pages.GetNodePage(0);
    rapidjson::Document* p1 = pages.GetNodePage(1);
    ASSERT_TRUE(p0 && p1);
    EXPECT_EQ(Children(NodeOf(*p0, 0)), c.rootChildren);
    EXPECT_EQ(Children(NodeOf(*p0, 1)), c.node1Children);
    EXPECT_EQ(Count(NodeOf(*p0, 1), "vertexCount"), c.node1Vertices);
    // Nodes 0 and 1 lie on page 0, and 2 and 3 on page 1, hence the shift by 2.
    const rapidjson::Value& edited = c.node < 2 ? NodeOf(*p0, int(c.node)) : NodeOf(*p1, int(c.node - 2));
    EXPECT_EQ(Count(edited, "vertexCount"), c.vertices);
    EXPECT_EQ(Count(edited, "featureCount"), c.features);
    EXPECT_EQ(Count(NodeOf(*p0, 0), "vertexCount"), 30) << "the root keeps its other child";
  }
}

// No node of page 0 is edited by number here. It is written because the third call empties node 3,
// which removes it from node 1's children; node 1 has two features and stays in the root.
TEST(EditNodePage, PagesAreReadOnceAndWrittenOnce) {
  Store s = Tree();
  NodePageSet pages(s.Reader());
  EXPECT_TRUE(pages.EditNodePage(2, 1, 3, 2));  // index 2 = 2 x page size: record 0 of page 1
  EXPECT_TRUE(pages.EditNodePage(3, 1, 3, 2));
  EXPECT_TRUE(pages.EditNodePage(3, 0, 0, 2));
  EXPECT_EQ(s.reads[1], 1);
  EXPECT_TRUE(pages.CommitNodePages(s.Writer()));
  EXPECT_EQ(s.writes[0], 1);
  EXPECT_EQ(s.writes[1], 1);
  // Parses the stored text rather than asking the page set, so the check covers what the writer
  // received and not only the document in memory.
  rapidjson::Document p1;
  p1.Parse(s.pages[1].c_str());
  EXPECT_EQ(Count(NodeOf(p1, 0), "vertexCount"), 3);
  EXPECT_EQ(NodeOf(p1, 0)["mesh"]["geometry"]["resource"].GetInt(), 2) << "other members are kept";
}

// Page size is 4 but the page has three records, so node 3 falls on an existing page without a
// record, and node 4 is record 0 of page 1, which the reader refuses.
TEST(EditNodePage, RecordsItCannotEditAreReported) {
  Store s;
  s.pages[0] = Page({R"({"mesh":{"geometry":{"vertexCount":9}},"parentIndex":-1})", R"({"mesh":{}})",
                     R"({"mesh":{"geometry":{"vertexCount":"9","featureCount":1}}})"});
  NodePageSet pages(s.Reader());
  EXPECT_FALSE(pages.EditNodePage(0, 1, 3, 4)) << "vertexCount without featureCount";
  // A false result does not mean an untouched record: the count that was present has already been
  // changed from 9 to 3.
  EXPECT_EQ(Count(NodeOf(*pages.GetNodePage(0), 0), "vertexCount"), 3);
  EXPECT_FALSE(pages.EditNodePage(1, 1, 3, 4)) << "no geometry";
  EXPECT_FALSE(pages.EditNodePage(2, 1, 3, 4)) << "a count that is no number";
  EXPECT_FALSE(pages.EditNodePage(3, 1, 3, 4)) << "beyond the page's records";
  EXPECT_FALSE(pages.EditNodePage(4, 1, 3, 4)) << "a page that is not there";
  EXPECT_FALSE(pages.EditNodePage(-1, 1, 3, 4));
  EXPECT_FALSE(pages.EditNodePage(0, 1, 3, 0));
  // Arguments are the child, its parent and the page size. Parent 9 would be on page 9 / 4 = 2.
  EXPECT_FALSE(pages.DeleteIDFromParent(0, 9, 4)) << "the parent's page is not there";
}

TEST(DeleteIDFromParent, WalksEndEvenWhenParentsPointAtEachOther) {
  Store s;
  // 0 and 1, both without features, are each other's parent and only
  // child; 2 hangs below 1.
  s.pages[0] = Page({Record(0, 0, 0, 1, {1}), Record(1, 0, 0, 0, {0, 2}), Record(2, 3, 1, 1, {})});
  NodePageSet pages(s.Reader());
  // Emptying node 2 shortens node 1's list from {0, 2} to {0}. A child remains, so the walk stops
  // there and the cycle is not entered yet.
  EXPECT_TRUE(pages.EditNodePage(2, 0, 0, 8));
  rapidjson::Document* p = pages.GetNodePage(0);
  EXPECT_EQ(Children(NodeOf(*p, 1)), (std::vector<int>{0}));
  // Now node 1 loses its last child and has no features, so it leaves node 0; node 0 is then empty
  // as well and names node 1 as its parent again. The walk has to end there instead of going
  // round.
  EXPECT_TRUE(pages.DeleteIDFromParent(0, 1, 8));
  EXPECT_TRUE(Children(NodeOf(*p, 1)).empty());
  EXPECT_TRUE(Children(NodeOf(*p, 0)).empty());
}

// The next id is the highest stored resource plus one, wherever it stands: ids 0, 7 and 2 give 8.
// A record without geometry is counted when another record has one, but a cache with no geometry
// at all totals 0.
TEST(ReadNodePageTotals, TheNextIdIsAboveEveryStoredOne) {
  struct Case {
    const char* name;
    std::vector<std::string> pages;
    int nodes, next;
  };
  const std::vector<Case> cases = {
      {"last record highest", {Page({Record(0, 3, 1, -1, {1}), Record(1, 3, 1, 0, {})})}, 2, 2},
      {"highest not last",
       {Page({Record(0, 3, 1, -1, {1, 2}), Record(7, 3, 1, 0, {})}), Page({Record(2, 3, 1, 0, {})})}, 3, 8},
      {"last record without geometry", {Page({Record(4, 3, 1, -1, {1}), R"({"parentIndex":0})"})}, 2, 5},
      {"no geometry at all", {Page({R"({"children":[]})"})}, 0, 0},
      {"no pages", {}, 0, 0},
      {"page without nodes", {R"({"other":1})"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    // Pages are numbered from 0 without gaps. ReadNodePageTotals gets nothing but the reader, so
    // the failed read after the last page has to tell it where to stop.
    for (size_t p = 0; p < c.pages.size(); ++p) s.pages[static_cast<long>(p)] = c.pages[p];
    const NodePageTotals t = ReadNodePageTotals(s.Reader());
    EXPECT_EQ(t.nodeCount, c.nodes);
    EXPECT_EQ(t.nextResourceId, c.next);
  }
}

TEST(ResourceToIndexMap, MapsResourceIdsToNodeIndices) {
  Store s;
  s.pages[0] = Page({Record(10, 3, 1, -1, {1}), Record(11, 3, 1, 0, {})});
  s.pages[1] = Page({Record(30, 3, 1, 0, {}), R"({"mesh":{"geometry":{"resource":-1}}})"});
  ResourceToIndexMap map(s.Reader());
  // The index is page times page size plus position: resource 30 is record 0 of page 1, so 1 * 2 +
  // 0 = 2.
  EXPECT_EQ(map.GetNodeIndex(u"11", 2), 1);
  EXPECT_EQ(map.GetNodeIndex(u"30", 2), 2);
  const int readsAfterBuild = s.reads[0];
  EXPECT_EQ(map.GetNodeIndex(u"10", 2), 0);
  EXPECT_EQ(s.reads[0], readsAfterBuild) << "a hit reads no page";
  s.pages[1] = Page({Record(30, 3, 1, 0, {}), Record(47, 3, 1, 0, {})});
  EXPECT_EQ(map.GetNodeIndex(u"47", 2), 3) << "a miss rebuilds the map";
  // The id must be a plain non-negative number from first to last character; 99999999999 does not
  // fit in 32 bits. The stored resource -1 cannot be looked up either.
  for (const char16_t* bad : {u"", u"x1", u"-1", u"99999999999", u"12 "}) EXPECT_EQ(map.GetNodeIndex(bad, 2), -1);
}

// The queue is static and shared by the whole process, so the test drains it first; items left by
// another test would break the order checks. Pop returns 1 with an item and 0 without.
TEST(EditWorkQueue, PopsInOrderAndCanKeepTheLastItem) {
  uint32_t a, b, c;
  while (EditWorkQueue::Pop(&a, &b, &c, false)) {
  }
  EXPECT_EQ(EditWorkQueue::Pop(&a, &b, &c, false), 0);
  EditWorkQueue::Push(1, 2, 3);
  EXPECT_EQ(EditWorkQueue::Pop(&a, &b, &c, true), 0) << "one item is kept";
  EditWorkQueue::Push(4, 5, 6);
  // With two items queued the flag no longer holds anything back: the older one is handed out and
  // the newer one becomes the item that is kept.
  ASSERT_EQ(EditWorkQueue::Pop(&a, &b, &c, true), 1);
  EXPECT_EQ(std::vector<uint32_t>({a, b, c}), (std::vector<uint32_t>{1, 2, 3}));
  ASSERT_EQ(EditWorkQueue::Pop(&a, &b, &c, false), 1);
  EXPECT_EQ(std::vector<uint32_t>({a, b, c}), (std::vector<uint32_t>{4, 5, 6}));
}

// Checks that no push is lost among four threads and that items of one thread keep their order.
// Nothing is assumed about how the threads interleave.
TEST(EditWorkQueue, WorkersPushConcurrently) {
  uint32_t a, b, c;
  while (EditWorkQueue::Pop(&a, &b, &c, false)) {
  }
  std::vector<std::thread> workers;
  for (uint32_t w = 0; w < 4; ++w)
    workers.emplace_back([w] {
      for (uint32_t i = 0; i < 100; ++i) EditWorkQueue::Push(w, i, 0);
    });
  // All pushes must be over before popping starts, because a 0 from Pop would otherwise only mean
  // that the queue is empty for the moment.
  for (auto& t : workers) t.join();
  std::vector<uint32_t> next(4, 0);
  int popped = 0;
  while (EditWorkQueue::Pop(&a, &b, &c, false)) {
    // Must be fatal: a is used as an index into next on the following line.
    ASSERT_LT(a, 4u);
    EXPECT_EQ(b, next[a]++) << "each worker's items stay in its order";
    ++popped;
  }
  EXPECT_EQ(popped, 400);
}
