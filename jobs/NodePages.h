#pragma once
// The node pages of an existing scene layer cache as a partial update edits
// them: page p ("nodepage\p") holds the records of nodes p x nodesPerPage
// onward, each with its geometry resource id, vertex and feature counts,
// parent index and children. Pages are loaded once, edited in memory and
// all written back at the end.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <rapidjson/document.h>

#include "framework/Hash.h"

namespace nimbrel::jobs {

// Reads the JSON text of page p; false when the page cannot be read.
using NodePageReader = std::function<bool(long page, std::string* json)>;
// Stores the JSON text of page p; false when the write failed.
using NodePageWriter = std::function<bool(long page, const std::string& json)>;

// The node count of a cache and the next resource id free for new nodes:
// the highest geometry resource id of all pages plus 1 (0 and 0 when no
// page holds a record with one).
struct NodePageTotals {
  int32_t nodeCount = 0;
  int32_t nextResourceId = 0;
};
NodePageTotals ReadNodePageTotals(const NodePageReader& read);

class NodePageSet {
 public:
  explicit NodePageSet(NodePageReader read) : read_(std::move(read)) {}

  // Page p, read on first use; null when it cannot be read (a later call
  // tries again).
  rapidjson::Document* GetNodePage(long page);
  // Sets node i's vertex and feature counts; counts (0, 0) detach the node
  // from its parent. False when the page, record or a count member is missing.
  bool EditNodePage(long nodeIndex, long featureCount, long vertexCount, long nodesPerPage);
  // Removes child c from parent q's "children"; a parent left without
  // children and without features of its own gets counts 0 and is detached
  // in turn, up the tree (a walk that meets a node twice stops).
  bool DeleteIDFromParent(long childIndex, long parentIndex, long nodesPerPage);
  // Writes every loaded page; true when every write succeeded.
  bool CommitNodePages(const NodePageWriter& write);
  size_t LoadedPageCount() const { return pages_.size(); }

 private:
  rapidjson::Value* Record(long nodeIndex, long nodesPerPage, rapidjson::Document** page);

  NodePageReader read_;
  std::map<long, std::unique_ptr<rapidjson::Document>> pages_;
};

// Geometry resource id to node index, built from all pages in one pass and
// rebuilt on a miss.
class ResourceToIndexMap {
 public:
  explicit ResourceToIndexMap(NodePageReader read) : read_(std::move(read)), map_(17) {}
  bool CreateResourceToIndexMap(long nodesPerPage);
  // Node index of the resource id text (decimal), or -1.
  long GetNodeIndex(const std::u16string& resourceId, long nodesPerPage);

 private:
  NodePageReader read_;
  velmar::Hash<uint32_t, long, velmar::HashProcIdentity> map_;
};

// The counts the workers queue for the node pages: a process-wide FIFO,
// made once per process and guarded by its own lock.
class EditWorkQueue {
 public:
  static EditWorkQueue& Instance();
  static int Push(uint32_t nodeIndex, uint32_t featureCount, uint32_t vertexCount);
  // Takes the head item; 0 when empty or, with keepLast, when fewer than
  // two items are queued.
  static int Pop(uint32_t* nodeIndex, uint32_t* featureCount, uint32_t* vertexCount, bool keepLast);

 private:
  struct Item {
    uint32_t nodeIndex, featureCount, vertexCount;
  };
  std::mutex lock_;
  std::deque<Item> items_;
};

}  // namespace nimbrel::jobs
