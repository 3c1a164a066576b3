/*
 * Node pages come in through a caller's reader, are parsed once into a map, edited there and
 * turned back into text on commit. EditNodePage and DeleteIDFromParent reach their records through
 * Record, which loads a page on demand, so an edit that moves up to a parent on another page lands
 * in the same set. Nothing reaches the writer before CommitNodePages. The totals and the resource
 * map scan pages from 0 upward with their own reader, so they see what it returns and not edits
 * pending in a NodePageSet. The work queue holds counts under its own lock and touches no page
 * itself.
 */
#include "jobs/NodePages.h"

#include <climits>
#include <set>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace nimbrel::jobs {
namespace {

// A page is never asked for beyond this number: a parent index that large
// is taken as a damaged record, not a reason to read pages without end.
constexpr long kMaxPages = 1L << 24;

bool ParsePage(const std::string& text, rapidjson::Document* doc) {
  doc->Parse(text.c_str(), text.size());
  return !doc->HasParseError() && doc->IsObject();
}

const rapidjson::Value* Nodes(const rapidjson::Value& page) {
  if (!page.IsObject()) return nullptr;
  auto m = page.FindMember("nodes");
  return m != page.MemberEnd() && m->value.IsArray() ? &m->value : nullptr;
}

rapidjson::Value* Member(rapidjson::Value& v, const char* name) {
  if (!v.IsObject()) return nullptr;
  auto m = v.FindMember(name);
  return m == v.MemberEnd() ? nullptr : &m->value;
}

// Null unless "mesh" and "geometry" are both there and the latter is an object, so callers test
// one pointer. The result points into the page's document.
rapidjson::Value* Geometry(rapidjson::Value& record) {
  rapidjson::Value* mesh = Member(record, "mesh");
  rapidjson::Value* geometry = mesh ? Member(*mesh, "geometry") : nullptr;
  return geometry && geometry->IsObject() ? geometry : nullptr;
}

// The record's geometry resource id, when it has one of 0 or more.
bool ResourceOf(const rapidjson::Value& record, int64_t* resource) {
  // The cast lets a const record share the lookup above; nothing is written through it.
  rapidjson::Value* g = Geometry(const_cast<rapidjson::Value&>(record));
  rapidjson::Value* r = g ? Member(*g, "resource") : nullptr;
  if (r == nullptr || !r->IsInt64() || r->GetInt64() < 0) return false;
  *resource = r->GetInt64();
  return true;
}

// Returns -1 for a parent that is missing, negative, not an integer or too large for long; the
// upward walk in DeleteIDFromParent ends on it.
long ParentOf(rapidjson::Value& record) {
  rapidjson::Value* p = Member(record, "parentIndex");
  return p && p->IsInt64() && p->GetInt64() >= 0 && p->GetInt64() <= LONG_MAX ? static_cast<long>(p->GetInt64()) : -1;
}

// Replaces an integer count; false when the member is missing or no number.
bool SetCount(rapidjson::Value& geometry, const char* name, long value) {
  rapidjson::Value* m = Member(geometry, name);
  if (m == nullptr || !m->IsNumber()) return false;
  m->SetInt64(value);
  return true;
}

}  // namespace

// The scan ends at the first page that cannot be read or parsed, while a page without a "nodes"
// array is only skipped. Pages of 64 and 10 records whose highest resource id is 80 give a node
// count of 74 and a next id of 81.
NodePageTotals ReadNodePageTotals(const NodePageReader& read) {
  NodePageTotals totals;
  int64_t total = 0;
  int64_t highest = -1;
  std::string text;
  for (long p = 0; p < kMaxPages && read(p, &text); ++p) {
    rapidjson::Document page;
    if (!ParsePage(text, &page)) break;
    const rapidjson::Value* nodes = Nodes(page);
    if (nodes == nullptr) continue;
    total += nodes->Size();
    for (const rapidjson::Value& record : nodes->GetArray()) {
      int64_t resource = 0;
      if (ResourceOf(record, &resource) && resource > highest) highest = resource;
    }
  }
  // The next free id is above every stored one, wherever it lies: new
  // nodes must not take the id (and so the resources) of an existing one.
  if (highest >= 0 && highest < INT32_MAX && total <= INT32_MAX) {
    // Both totals are set together or stay 0; a highest id below INT32_MAX leaves room for the
    // plus 1.
    totals.nodeCount = static_cast<int32_t>(total);
    totals.nextResourceId = static_cast<int32_t>(highest + 1);
  }
  return totals;
}

// Only a page that parses is stored, which is why a failed one is tried again. The map owns each
// document through a pointer, so a returned page stays where it is while further pages load.
rapidjson::Document* NodePageSet::GetNodePage(long page) {
  if (page < 0 || page >= kMaxPages) return nullptr;
  auto it = pages_.find(page);
  if (it != pages_.end()) return it->second.get();
  std::string text;
  if (!read_ || !read_(page, &text)) return nullptr;
  auto doc = std::make_unique<rapidjson::Document>();
  if (!ParsePage(text, doc.get())) return nullptr;
  return pages_.emplace(page, std::move(doc)).first->second.get();
}

// With 64 nodes per page, node 130 is record 2 of page 2. Callers must pass nodesPerPage of at
// least 1 and an index of 0 or more, as neither is checked here. The page is handed out even when
// the record is missing, so that a caller can tell an unreadable page from an absent record.
rapidjson::Value* NodePageSet::Record(long nodeIndex, long nodesPerPage, rapidjson::Document** pageOut) {
  rapidjson::Document* page = GetNodePage(nodeIndex / nodesPerPage);
  if (pageOut) *pageOut = page;
  if (page == nullptr) return nullptr;
  rapidjson::Value* nodes = Member(*page, "nodes");
  const long k = nodeIndex % nodesPerPage;
  if (nodes == nullptr || !nodes->IsArray() || static_cast<uint64_t>(k) >= nodes->Size()) return nullptr;
  return &(*nodes)[static_cast<rapidjson::SizeType>(k)];
}

bool NodePageSet::EditNodePage(long i, long f, long v, long n) {
  if (n < 1 || i < 0) return false;
  rapidjson::Value* record = Record(i, n, nullptr);
  rapidjson::Value* geometry = record ? Geometry(*record) : nullptr;
  if (geometry == nullptr) return false;
  if (!SetCount(*geometry, "vertexCount", v)) return false;
  if (!SetCount(*geometry, "featureCount", f)) return false;
  // The emptied node keeps its record, because removing it would shift the index of the nodes
  // behind it. A root has no parent to be detached from.
  if (v == 0 && f == 0) {
    const long parent = ParentOf(*record);
    if (parent >= 0) DeleteIDFromParent(i, parent, n);
  }
  return true;
}

// Example: node 9 is the only child of node 4, which has no features. Node 4's list becomes empty
// and its counts 0, then the walk removes 4 from its own parent; if that parent still lists node
// 5, the walk ends there.
bool NodePageSet::DeleteIDFromParent(long c, long q, long n) {
  if (n < 1) return false;
  std::set<long> visited;
  bool firstStep = true;
  while (q >= 0) {
    if (!visited.insert(q).second) return true;  // parents that point at each other
    rapidjson::Document* page = nullptr;
    rapidjson::Value* parent = Record(q, n, &page);
    if (page == nullptr) return !firstStep;  // only the given parent's page must be readable
    firstStep = false;
    rapidjson::Value* children = parent ? Member(*parent, "children") : nullptr;
    if (children == nullptr || !children->IsArray()) return true;
    rapidjson::SizeType at = children->Size();
    for (rapidjson::SizeType k = 0; k < children->Size(); ++k) {
      const rapidjson::Value& e = (*children)[k];
      if (e.IsInt64() && e.GetInt64() >= 0 && e.GetInt64() == c) {
        at = k;
        break;
      }
    }
    // A child that is not listed ends the walk with nothing changed at this level.
    if (at == children->Size()) return true;
    children->Erase(children->Begin() + at);
    if (!children->Empty()) return true;
    // The parent lost its last child. It goes in turn only when it holds no
    // features of its own: a parent whose geometry still has some stays in
    // the tree (its own rewrite, when it empties, queues its own (0, 0)).
    rapidjson::Value* geometry = Geometry(*parent);
    rapidjson::Value* features = geometry ? Member(*geometry, "featureCount") : nullptr;
    // A feature count that is missing or not a number is taken as no features, so such a parent is
    // detached too.
    if (features != nullptr && features->IsNumber() && features->GetDouble() > 0) return true;
    if (geometry) {
      SetCount(*geometry, "vertexCount", 0);
      SetCount(*geometry, "featureCount", 0);
    }
    // The emptied parent becomes the child to remove one level up.
    c = q;
    q = ParentOf(*parent);
  }
  return true;
}

// A failed write does not stop the pages after it. Pages go out in ascending order, including
// those that were loaded but not changed, and stay loaded afterwards.
bool NodePageSet::CommitNodePages(const NodePageWriter& write) {
  bool all = true;
  for (auto& [p, page] : pages_) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    page->Accept(writer);
    if (!write || !write(p, std::string(text.GetString(), text.GetSize()))) all = false;
  }
  return all;
}

// A rebuild adds to the map without clearing it first. Resource ids above UINT32_MAX do not fit
// the key and are passed over.
bool ResourceToIndexMap::CreateResourceToIndexMap(long n) {
  if (n < 1) return true;
  std::string text;
  for (long p = 0; p < kMaxPages && read_ && read_(p, &text); ++p) {
    rapidjson::Document page;
    if (!ParsePage(text, &page)) break;
    const rapidjson::Value* nodes = Nodes(page);
    if (nodes == nullptr) continue;
    for (rapidjson::SizeType k = 0; k < nodes->Size(); ++k) {
      int64_t resource = 0;
      if (!ResourceOf((*nodes)[k], &resource) || resource > UINT32_MAX) continue;
      // Record 3 of page 2 with 64 nodes per page is node 131. The product is formed in 64 bits
      // because long may have only 32.
      const int64_t index = static_cast<int64_t>(p) * n + k;
      if (index > LONG_MAX) continue;
      map_.SetAt(static_cast<uint32_t>(resource), static_cast<long>(index));
    }
  }
  return true;
}

long ResourceToIndexMap::GetNodeIndex(const std::u16string& id, long n) {
  // UINT32_MAX has ten digits, so longer text cannot be a key, and ten digits cannot overflow the
  // 64-bit sum below.
  if (id.empty() || id.size() > 10) return -1;
  uint64_t key = 0;
  for (char16_t ch : id) {
    if (ch < u'0' || ch > u'9') return -1;
    key = key * 10 + static_cast<uint64_t>(ch - u'0');
  }
  if (key > UINT32_MAX) return -1;
  if (const long* hit = map_.Lookup(static_cast<uint32_t>(key))) return *hit;
  // Each miss reads the pages again, so looking up an id that does not exist costs a full scan
  // every time.
  CreateResourceToIndexMap(n);
  const long* hit = map_.Lookup(static_cast<uint32_t>(key));
  return hit ? *hit : -1;
}

EditWorkQueue& EditWorkQueue::Instance() {
  static std::once_flag once;
  static EditWorkQueue* queue = nullptr;
  std::call_once(once, [] { queue = new EditWorkQueue(); });  // lives until the process ends
  return *queue;
}

// Entries for the same node are not merged; they leave in the order they came, so the newest
// counts come last.
int EditWorkQueue::Push(uint32_t nodeIndex, uint32_t featureCount, uint32_t vertexCount) {
  EditWorkQueue& q = Instance();
  std::lock_guard<std::mutex> hold(q.lock_);
  q.items_.push_back({nodeIndex, featureCount, vertexCount});
  return 1;
}

// The size test and the removal share one lock, so two threads cannot take the same item. A null
// output pointer drops that value, but the item is still removed.
int EditWorkQueue::Pop(uint32_t* nodeIndex, uint32_t* featureCount, uint32_t* vertexCount, bool keepLast) {
  EditWorkQueue& q = Instance();
  std::lock_guard<std::mutex> hold(q.lock_);
  if (q.items_.empty() || (keepLast && q.items_.size() < 2)) return 0;
  const Item item = q.items_.front();
  q.items_.pop_front();
  if (nodeIndex) *nodeIndex = item.nodeIndex;
  if (featureCount) *featureCount = item.featureCount;
  if (vertexCount) *vertexCount = item.vertexCount;
  return 1;
}

}  // namespace nimbrel::jobs
