/*
 * Holds the globe's tiles in a map keyed by data set, face, level, row and column, and runs them
 * from request to eviction. RequestTile queues a tile, LoadNextTile has the callback make the
 * queued tile of highest priority, and PurgeToBudget drops the least recently used ones when their
 * memory kind is over budget. Selection and cloaking of features are kept beside the tiles under
 * stateMutex_, the tiles under tilesMutex_. Where locks nest, the order is data lock, render lock,
 * tilesMutex_. The call log and the memory counters have mutexes of their own.
 */
#include "platform/orbicon/Manager.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/FeatureTiles.h"
#include "platform/orbicon/Scene.h"

// Raised by LoadNextTile just before the tile callback and lowered right after it; being static,
// it is shared by all managers.
bool vozManager::s_bCurrentlyFetching = false;

namespace {
// The arguments travel as doubles, so formats must use %g even for whole numbers. Formats with
// fewer than two conversions ignore the rest, and text beyond 159 characters is cut.
std::string Fmt(const char* f, double a = 0, double b = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}
}  // namespace

// ---------------------------------------------------------------- vozCallLog

void vozCallLog::Enable(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = on;
}
bool vozCallLog::IsEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}
void vozCallLog::Record(const std::string& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries are dropped while the log is off, so callers record without asking first.
  if (enabled_) entries_.push_back(entry);
}
std::vector<std::string> vozCallLog::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy, so the caller can read it while other threads go on recording.
  return entries_;
}
void vozCallLog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

// ---------------------------------------------------------------- vozMemory

void vozMemory::SetMemory(int kind, float megabytes) {
  // Logged before the range check, so a call with an unknown kind shows in the log as well, and
  // before the lock, so the two mutexes do not nest.
  if (log_) log_->Record(Fmt("SetMemory(%g,%g)", kind, megabytes));
  if (kind < 0 || kind >= kKinds) return;
  std::lock_guard<std::mutex> lock(mutex_);
  budgets_[kind] = megabytes;
}
float vozMemory::GetMemory(int kind) const {
  if (kind < 0 || kind >= kKinds) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  return budgets_[kind];
}
void vozMemory::SetMaxTextureUsage(float rasterMB, float vectorMB) {
  if (log_) log_->Record(Fmt("SetMaxTextureUsage(%g,%g)", rasterMB, vectorMB));
  std::lock_guard<std::mutex> lock(mutex_);
  maxRaster_ = rasterMB;
  maxVector_ = vectorMB;
}
void vozMemory::GetMaxTextureUsage(float* rasterMB, float* vectorMB) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (rasterMB) *rasterMB = maxRaster_;
  if (vectorMB) *vectorMB = maxVector_;
}
void vozMemory::GetCurrentTextureUsage(double* rasterMB, double* vectorMB) const {
  if (log_) log_->Record("GetCurrentTextureUsage");
  std::lock_guard<std::mutex> lock(mutex_);
  if (rasterMB) *rasterMB = rasterUse_;
  if (vectorMB) *vectorMB = vectorUse_;
}
double vozMemory::GetMemoryUsage(int kind) const {
  if (log_) log_->Record(Fmt("GetMemoryUsage(%g)", kind));
  if (kind < 0 || kind >= kKinds) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  return double(used_[kind]) / 1048576.0;
}
// Takes a change, not a total: negative megabytes give memory back. The sum stops at 0, so 2 in
// use with -5 given back leaves 0.
void vozMemory::UpdateTextureUsage(double megabytes, bool vector) {
  if (log_) log_->Record(Fmt("UpdateTextureUsage(%g,%g)", megabytes, vector ? 1 : 0));
  std::lock_guard<std::mutex> lock(mutex_);
  double& use = vector ? vectorUse_ : rasterUse_;
  use = std::max(0.0, use + megabytes);
}
// Adds signed bytes to a kind's account, stopping at 0. The manager charges a tile's size when it
// is stored and the negative of the same size when it is dropped, which keeps the account equal to
// the tiles held.
void vozMemory::Charge(int kind, int64_t bytes) {
  if (kind < 0 || kind >= kKinds) return;
  std::lock_guard<std::mutex> lock(mutex_);
  used_[kind] = std::max<int64_t>(0, used_[kind] + bytes);
}
bool vozMemory::IsOverBudget(int kind) const {
  if (kind < 0 || kind >= kKinds) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Use exactly equal to the budget is still within it; with a budget of 0 a single byte is over.
  return double(used_[kind]) > double(budgets_[kind]) * 1048576.0;
}

// ---------------------------------------------------------------- vozManager

bool vozManager::Key::operator<(const Key& o) const {
  // The data set comes first so that all tiles of one set lie next to each other in the map, which
  // FeatureExtentInTiles relies on. std::less gives unrelated pointers a total order, which a
  // plain < does not promise.
  if (set != o.set) return std::less<vozDataSet*>()(set, o.set);
  if (face != o.face) return face < o.face;
  if (level != o.level) return level < o.level;
  if (row != o.row) return row < o.row;
  return col < o.col;
}

vozManager::vozManager() : memory_(&log_) {
  InitializeCriticalSectionAndSpinCount(&renderLock_, 4000);
  InitializeCriticalSectionAndSpinCount(&dataLock_, 4000);
}

vozManager::~vozManager() {
  {
    std::lock_guard<std::recursive_mutex> lock(tilesMutex_);
    tiles_.clear();
  }
  // Scenes are not owned: they are only detached, and this happens while the critical sections
  // still exist.
  for (vozScene* s : scenes_) s->DetachManager();
  DeleteCriticalSection(&renderLock_);
  DeleteCriticalSection(&dataLock_);
}

vozManager::Callbacks vozManager::GetCallbacks() const {
  // Filled by position, so the order must match the members of Callbacks; two members of the same
  // type swapped here would still compile.
  return {tileLoading_,     symbolLoading_,     textureLoading_,      symbolCleaning_,   textureCleaning_,
          symbol_,          objectConvert_,     objectDraw_,          objectDelete_,     featureSelection_,
          remainingTiles_,  customLayerDraw_,   drawVectorContainer_, adjustGlobeViewProps_, isBillboard_,
          helperTextures_,  clearRequests_,     rebalance_,           deferredDraw_,     deferredContainer_,
          requestTextures_, killTextureRequests_, boundingSphere_,    textureIds_,       outOfMemory_,
          updateCachedObjects_};
}

uint8_t vozManager::GetNodeKind(Tile* node) {
  // Feature tiles share their node state with the data set's table.
  return node && node->GetDataType() >= 2 ? 1 : 0;
}

// Sets the node loaded and no longer queued, in the owner's table for kind 1 and in the node
// itself otherwise. It then takes over the owner's current stamp, which a later AdvanceStamp
// leaves behind, and tells the data set that the node exists.
void vozManager::MarkNodeLoaded(Tile* node, uint8_t nodeKind) {
  if (!node) return;
  if (nodeKind == 1 && node->GetOwner()) {
    node->GetOwner()->SetNodeLoaded(node, true);
    node->GetOwner()->SetNodeQueued(node, false);
  } else {
    node->SetLoaded(true);
    node->SetQueued(false);
  }
  if (node->GetOwner()) node->SetStamp(node->GetOwner()->GetCurrentStamp());
  if (vozDataSet* ds = node->GetDataSet())
    ds->AddMQTNode(node->GetFace(), node->GetLevel(), node->GetRow(), node->GetCol());
}

void vozManager::ClearNodeQueued(Tile* node, uint8_t nodeKind) {
  if (!node) return;
  if (nodeKind == 1 && node->GetOwner()) node->GetOwner()->SetNodeQueued(node, false);
  else node->SetQueued(false);
}

void vozManager::SetTileMode(int mode) {
  tileMode_ = mode;
  Log(Fmt("SetTileMode(%g)", mode));
}

// Finds or creates the entry of a tile and queues it unless it is loaded and current. A loaded
// tile that is out of date is queued too but keeps its old data until the new data arrives. The
// returned node belongs to the map: it dies when its entry is dropped, for instance by
// EndRequestPass if it was never loaded. Null comes back only for a missing data set or an index
// out of range.
Tile* vozManager::RequestTile(vozDataSet* dataSet, int face, int level, int row, int col, double priority) {
  if (!dataSet || face < 0 || face > 5 || level < 0 || row < 0 || col < 0) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(tilesMutex_);
  Entry& e = tiles_[Key{dataSet, face, level, row, col}];
  if (!e.node) e.node = std::make_unique<Tile>(dataSet, dataSet, face, level, row, col);
  // Every request counts as a use, so tiles the view keeps asking for are the last to be purged.
  e.node->SetLastUse(++useTick_);
  if (e.loaded && e.node->IsCurrent()) return e.node.get();
  // Within a pass the first request of the pass sets the priority anew.
  const bool fresh = inPass_ && e.pass != requestPass_;
  // Repeated requests keep the highest priority. A tile left at 8 by the last pass and asked for
  // with 3, 5 and 4 in this one goes to 3, then 5, and stays at 5; without the fresh start it
  // would keep the outdated 8.
  e.priority = (e.queued && !fresh) ? std::max(e.priority, priority) : priority;
  if (inPass_) e.pass = requestPass_;
  e.queued = true;
  e.node->SetQueued(true);
  return e.node.get();
}

void vozManager::BeginRequestPass() {
  std::lock_guard<std::recursive_mutex> lock(tilesMutex_);
  // The new number makes every entry queued so far count as not asked for, until RequestTile marks
  // it again.
  ++requestPass_;
  inPass_ = true;
}

// Takes out of the queue what the pass did not ask for and returns how many tiles remain queued.
// Entries never loaded are erased, which needs no memory correction because only loaded tiles were
// charged; loaded ones stay with their data.
int vozManager::EndRequestPass() {
  std::lock_guard<std::recursive_mutex> lock(tilesMutex_);
  inPass_ = false;
  int queued = 0;
  for (auto it = tiles_.begin(); it != tiles_.end();) {
    Entry& e = it->second;
    if (e.queued && e.pass != requestPass_) {
      e.queued = false;
      e.node->SetQueued(false);
      if (!e.loaded) {
        it = tiles_.erase(it);
        continue;
      }
    }
    if (e.queued) ++queued;
    ++it;
  }
  return queued;
}

Tile* vozManager::FindTile(vozDataSet* dataSet, int face, int level, int row, int col) {
  std::lock_guard<std::recursive_mutex> lock(tilesMutex_);
  auto it = tiles_.find(Key{dataSet, face, level, row, col});
  return it == tiles_.end() ? nullptr : it->second.node.get();
}

// Makes one tile per call: picks the queued entry of highest priority, has the callback produce
// it, copies the bytes into the node and then purges the kind's memory. Null means that fetching
// is held up, nothing is queued, the callback gave no tile, or the entry vanished meanwhile.
Tile* vozManager::LoadNextTile(WKSPointZ, int* dataType) {
  if (fetchPause_ || (navigating_ && suspendWhenNavigating_) || !tileLoading_ || !display_) return nullptr;
  Key key{};
  Tile* node = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(tilesMutex_);
    auto best = tiles_.end();
    for (auto it = tiles_.begin(); it != tiles_.end(); ++it) {
      // The strict comparison lets the first in key order win among equal priorities.
      if (it->second.queued && (best == tiles_.end() || it->second.priority > best->second.priority)) best = it;
    }
    if (best == tiles_.end()) return nullptr;
    // Unqueued before tilesMutex_ is released, so that a second caller does not pick the same
    // entry. The mutex is not held during the callback, so requests can go on while the tile is
    // made.
    best->second.queued = false;
    key = best->first;
    node = best->second.node.get();
  }
  // The callback may create a data source: that happens under the data lock.
  void* data = nullptr;
  int size = 0;
  bool refreshable = false, hasData = true, uniform = false;
  s_bCurrentlyFetching = true;
  // The tile handed over lies in the display's work buffer, which the next
  // call reuses: the data lock stays held until the tile is copied (data
  // lock before render lock).
  EnterDataLock();
  const bool got = tileLoading_(true, display_, key.set, node, &data, &size, key.face, key.level, key.row, key.col,
                                &refreshable, &hasData, &uniform, false);
  s_bCurrentlyFetching = false;
  if (!got) {
    LeaveDataLock();
    // No tile now: the tile loader may write it later; the view asks again.
    return nullptr;
  }
  const int kind = MemoryKindOf(key.set);
  bool stored = false;
  {
    EnterRenderLock();
    std::lock_guard<std::recursive_mutex> lock(tilesMutex_);
    auto it = tiles_.find(key);
    // The map was unlocked during the callback, so the entry may have been erased or even made
    // anew with another node. The bytes are stored only if the key still leads to the same node.
    if (it != tiles_.end() && it->second.node.get() == node) {
      stored = true;
      Entry& e = it->second;
      // The old size goes out before the new one comes in: reloading a 300000 byte tile as 200000
      // bytes lowers the account by 100000.
      memory_.Charge(kind, -e.bytes);
      // A negative size counts by its magnitude.
      node->SetData(data, size < 0 ? -size : size);
      node->SetFlags(hasData, uniform, refreshable);
      e.bytes = int64_t(node->GetData().size());
      memory_.Charge(kind, e.bytes);
      e.loaded = true;
      // Marks the tile as just used, so the purge that follows takes older tiles first.
      node->SetLastUse(++useTick_);
      MarkNodeLoaded(node, 0);
    }
    LeaveRenderLock();
  }
  LeaveDataLock();
  // Called after both locks are released; it takes the render lock itself.
  PurgeToBudget(kind);
  // A request pass dropped the entry while its tile was being made: the node
  // is gone with it.
  if (!stored) return nullptr;
  if (dataType != nullptr) *dataType = key.set != nullptr ? key.set->GetDataType() : -1;
  return node;
}

// Counts queued tiles, not loaded ones. The kind is a data type as GetDataType returns it, not a
// memory kind; a negative value counts all of them.
int vozManager::CountTiles(int kind) {
  std::lock_guard<std::recursive_mutex> lock(tilesMutex_);
  int n = 0;
  for (const auto& [k, e] : tiles_)
    if (e.queued && (kind < 0 || (k.set && k.set->GetDataType() == kind))) ++n;
  return n;
}

// Empties the queue whatever pass the requests came from. As in EndRequestPass, entries never
// loaded are erased, which ends the life of the nodes RequestTile returned for them.
void vozManager::ClearFetchQueue() {
  Log("ClearFetchQueue");
  std::lock_guard<std::recursive_mutex> lock(tilesMutex_);
  for (auto it = tiles_.begin(); it != tiles_.end();) {
    Entry& e = it->second;
    if (e.queued) {
      e.queued = false;
      e.node->SetQueued(false);
      if (!e.loaded) {
        it = tiles_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

// Call with tilesMutex_ held. The iterator is invalid afterwards, so loops must fetch the next one
// first. The data set in the key is read here, so a data set has to be retired before it is
// deleted.
void vozManager::DropEntry(std::map<Key, Entry>::iterator it) {
  memory_.Charge(MemoryKindOf(it->first.set), -it->second.bytes);
  tiles_.erase(it);
}

// Translates a data type into the memory kind its tiles are charged to; the two numberings differ,
// type 3 being kind 2 and type 5 kind 3. Charging and giving back both ask here, so the answer for
// a data set must not change while its tiles are held.
int vozManager::MemoryKindOf(vozDataSet* dataSet) {
  if (!dataSet) return 0;
  switch (dataSet->GetDataType()) {
    case 0: case 6: return 0;
    case 1: return 1;
    case 2: return 5;  // points
    case 3: return 2;  // lines
    case 4: return 4;  // multipatches
    case 5: return 3;  // text
    default: return 0;
  }
}

int vozManager::CountLoadedTiles() const {
  std::lock_guard<std::recursive_mutex> lock(tilesMutex_);
  int n = 0;
  for (const auto& [k, e] : tiles_)
    if (e.loaded) ++n;
  return n;
}

// Drops the least recently used loaded tiles of a kind, one per round, until it is within budget
// or has none left. With a budget of 100 MB, 104 in use and tiles of 3 MB, two go: 101 is still
// over, 98 is not. Returns the number dropped.
int vozManager::PurgeToBudget(int kind) {
  int dropped = 0;
  EnterRenderLock();
  {
    std::lock_guard<std::recursive_mutex> lock(tilesMutex_);
    while (memory_.IsOverBudget(kind)) {
      auto oldest = tiles_.end();
      for (auto it = tiles_.begin(); it != tiles_.end(); ++it) {
        if (!it->second.loaded || MemoryKindOf(it->first.set) != kind) continue;
        if (oldest == tiles_.end() || it->second.node->GetLastUse() < oldest->second.node->GetLastUse()) oldest = it;
      }
      if (oldest == tiles_.end()) break;
      DropEntry(oldest);
      ++dropped;
    }
  }
  LeaveRenderLock();
  // Runs after this method has released its locks, and only when dropping tiles was not enough.
  if (dropped && outOfMemory_ && memory_.IsOverBudget(kind)) outOfMemory_(kind);
  return dropped;
}

// Queues a tile the map already holds, with the priority it last had; an unknown tile is not
// created. Setting the stamp to 0 marks the data as outdated, yet it stays in the node until
// LoadNextTile replaces it.
void vozManager::ReloadTile(vozDataSet* dataSet, int face, int level, int row, int col) {
  Log(Fmt("ReloadTile(%g,%g)", face, level));
  std::lock_guard<std::recursive_mutex> lock(tilesMutex_);
  auto it = tiles_.find(Key{dataSet, face, level, row, col});
  if (it == tiles_.end()) return;
  it->second.queued = true;
  it->second.node->SetQueued(true);
  it->second.node->SetStamp(0);
}

void vozManager::SetDraftMode(bool on, const vozDraftModeParams& params) {
  draft_ = on;
  draftParams_ = params;
  Log(Fmt("SetDraftMode(%g)", on ? 1 : 0));
}
bool vozManager::GetDraftMode(vozDraftModeParams* params) const {
  if (params) *params = draftParams_;
  return draft_;
}

// Forgets everything held for the data set: its tiles with their memory charge, its selection and
// its cloaked features. The two mutexes are taken one after the other, not nested, while the
// render lock covers the whole.
void vozManager::RetireDataSet(vozDataSet* dataSet, bool keepFiles) {
  Log(Fmt("RetireDataSet(%g)", keepFiles ? 1 : 0));
  if (!dataSet) return;
  EnterRenderLock();
  {
    std::lock_guard<std::recursive_mutex> lock(tilesMutex_);
    for (auto it = tiles_.begin(); it != tiles_.end();) {
      if (it->first.set == dataSet) {
        auto next = std::next(it);
        DropEntry(it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    selected_.erase(dataSet);
    cloaked_.erase(dataSet);
  }
  LeaveRenderLock();
}

void vozManager::RetireDataSetExtent(vozDataSet* dataSet, bool a, bool b, int face, int fromLevel, int toLevel,
                                     double x0, double y0, double x1, double y1, bool c) {
  char entry[160];
  std::snprintf(entry, sizeof entry, "RetireDataSetExtent(%d,%d,%d,%d,%d,%.6f,%.6f,%.6f,%.6f,%d)", int(a), int(b), face,
                fromLevel, toLevel, x0, y0, x1, y1, int(c));
  Log(entry);
  if (!dataSet) return;
  EnterRenderLock();
  {
    std::lock_guard<std::recursive_mutex> lock(tilesMutex_);
    for (auto it = tiles_.begin(); it != tiles_.end();) {
      const Key& k = it->first;
      bool drop = k.set == dataSet && k.face == face && k.level >= fromLevel && k.level <= toLevel;
      if (drop) {
        // x and y are fractions of the face (0..1); keep tiles wholly outside.
        const int gl = std::max(0, k.level - dataSet->GetTileLogSize());
        const double n = double(1 << std::min(gl, 30));
        const double tx0 = k.col / n, tx1 = (k.col + 1) / n, ty0 = k.row / n, ty1 = (k.row + 1) / n;
        // A tile that only touches the extent is dropped as well: with x0 at 0.375, column 2 of
        // the 8 still goes.
        drop = !(tx1 < x0 || tx0 > x1 || ty1 < y0 || ty0 > y1);
      }
      if (drop) {
        auto next = std::next(it);
        DropEntry(it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  LeaveRenderLock();
}

// Drops nothing: the tiles keep their data and are queued again when RequestTile next finds them
// out of date.
void vozManager::RefreshDataSet(vozDataSet* dataSet, bool) {
  Log("RefreshDataSet");
  if (!dataSet) return;
  EnterRenderLock();
  dataSet->AdvanceStamp();  // every node is out of date now
  LeaveRenderLock();
}

void vozManager::RefreshFeaturesXYZ(vozDataSet* dataSet, bool all) {
  Log(Fmt("RefreshFeaturesXYZ(%g)", all ? 1 : 0));
  (void)dataSet;  // features are re-placed by the drawing of the next frame
}

void vozManager::RefreshSelection(vozDataSet* dataSet, void*) {
  Log("RefreshSelection");
  if (!dataSet || !featureSelection_ || !display_) return;
  // Let the display rewrite the selected ids it knows of.
  std::vector<LONG> ids;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = selected_.find(dataSet);
    if (it != selected_.end()) ids.assign(it->second.begin(), it->second.end());
  }
  featureSelection_(true, display_, dataSet->GetInternalDataSet(), int(ids.size()), ids.data());
}

// The sign tells the action: 42 selects feature 42 and -42 deselects it. An id of 0 is ignored.
void vozManager::SelectOID(vozDataSet* dataSet, LONG oid) {
  Log(Fmt("SelectOID(%g)", oid));
  if (!dataSet || oid == 0) return;
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (oid > 0) selected_[dataSet].insert(oid);
  else selected_[dataSet].erase(-oid);
}
bool vozManager::IsOIDSelected(vozDataSet* dataSet, LONG oid) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  auto it = selected_.find(dataSet);
  return it != selected_.end() && it->second.count(oid);
}

void vozManager::SetSelectionColor(float r, float g, float b, float a) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  selectionColor_[0] = r;
  selectionColor_[1] = g;
  selectionColor_[2] = b;
  selectionColor_[3] = a;
}
void vozManager::GetSelectionColor(float* r, float* g, float* b, float* a) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (r) *r = selectionColor_[0];
  if (g) *g = selectionColor_[1];
  if (b) *b = selectionColor_[2];
  if (a) *a = selectionColor_[3];
}

void vozManager::RetireBigTiles(int a, int b) {
  Log(Fmt("RetireBigTiles(%g,%g)", a, b));
  // Drops loaded tiles of more than a megabytes (a <= 0: any) of kind b (-1 any).
  EnterRenderLock();
  {
    std::lock_guard<std::recursive_mutex> lock(tilesMutex_);
    for (auto it = tiles_.begin(); it != tiles_.end();) {
      // The limit is exclusive: with a = 2 a tile of exactly 2097152 bytes stays. The kind b is a
      // memory kind as MemoryKindOf gives it, so 2 means data type 3.
      const bool big = it->second.loaded && (a <= 0 || it->second.bytes > int64_t(a) * 1048576) &&
                       (b < 0 || MemoryKindOf(it->first.set) == b);
      if (big) {
        auto next = std::next(it);
        DropEntry(it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  LeaveRenderLock();
}

// Unites the vertices of one feature over all loaded tiles of the data set, with longitude as X
// and latitude as Y. The result covers only what those tiles hold and is empty when the feature
// appears in none of them. The tiles stay locked while they are decoded.
WKSEnvelope vozManager::FeatureExtentInTiles(vozDataSet* dataSet, LONG featureId) {
  WKSEnvelope e;
  e.SetEmpty();
  std::vector<orbicon::FeatureRecord> records;
  std::lock_guard<std::recursive_mutex> lock(tilesMutex_);
  // No real key of this data set sorts before one with INT_MIN in every field, so the walk starts
  // at its first tile and ends at the first tile of another set.
  for (auto it = tiles_.lower_bound(Key{dataSet, INT_MIN, INT_MIN, INT_MIN, INT_MIN});
       it != tiles_.end() && it->first.set == dataSet; ++it) {
    const Tile* t = it->second.node.get();
    if (!t || !t->IsLoaded() || !t->HasData()) continue;
    const std::vector<uint8_t>& d = t->GetData();
    if (!orbicon::ReadFeatureTile(d.data(), d.size(), &records)) continue;
    for (const orbicon::FeatureRecord& r : records) {
      if (r.id != featureId) continue;
      // Vertices are triples of latitude, longitude and height; an incomplete triple at the end is
      // not read.
      for (size_t v = 0; v + 2 < r.vertices.size(); v += 3) {
        const double lat = r.vertices[v], lon = r.vertices[v + 1];
        if (!std::isfinite(lat) || !std::isfinite(lon)) continue;
        if (e.IsEmpty()) {
          e.XMin = e.XMax = lon;
          e.YMin = e.YMax = lat;
        } else {
          e.XMin = std::min(e.XMin, lon);
          e.XMax = std::max(e.XMax, lon);
          e.YMin = std::min(e.YMin, lat);
          e.YMax = std::max(e.YMax, lat);
        }
      }
    }
  }
  return e;
}

// Marks a feature as cloaked and widens its remembered extent. Cloaking again keeps the area
// covered before: X from 10 to 12 followed by 11 to 15 gives 10 to 15. The feature is cloaked even
// when no extent can be found; false is returned only for a null data set.
bool vozManager::CloakFeature(vozDataSet* dataSet, LONG featureId, const WKSEnvelope* extent) {
  if (!dataSet) return false;
  // Without an extent from the caller the feature's own extent comes from
  // the feature tiles held for the data set, so that the cloaked extent
  // also covers features that were deleted rather than redrawn.
  WKSEnvelope found;
  found.SetEmpty();
  if (!extent || extent->IsEmpty()) {
    // Done before stateMutex_ is taken, as it locks tilesMutex_; the two are thus not nested.
    found = FeatureExtentInTiles(dataSet, featureId);
    if (!found.IsEmpty()) extent = &found;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  Cloak& c = cloaked_[dataSet][featureId];
  if (!c.cloaked) c.extent.SetEmpty();
  c.cloaked = true;
  if (extent && !extent->IsEmpty()) {
    if (c.extent.IsEmpty()) c.extent = *extent;
    else {
      c.extent.XMin = std::min(c.extent.XMin, extent->XMin);
      c.extent.YMin = std::min(c.extent.YMin, extent->YMin);
      c.extent.XMax = std::max(c.extent.XMax, extent->XMax);
      c.extent.YMax = std::max(c.extent.YMax, extent->YMax);
    }
  }
  return true;
}
// True only if the feature was cloaked; its remembered extent goes with the entry.
bool vozManager::UncloakFeature(vozDataSet* dataSet, LONG featureId) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  auto it = cloaked_.find(dataSet);
  if (it == cloaked_.end()) return false;
  return it->second.erase(featureId) > 0;
}
bool vozManager::IsFeatureCloaked(vozDataSet* dataSet, LONG featureId) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  auto it = cloaked_.find(dataSet);
  return it != cloaked_.end() && it->second.count(featureId);
}
// A null data set clears the cloaks of all data sets.
void vozManager::ClearCloakBit(vozDataSet* dataSet) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (dataSet) cloaked_.erase(dataSet);
  else cloaked_.clear();
}
void vozManager::QueryCloakedExtent(vozDataSet* dataSet, WKSEnvelope* extent) const {
  if (!extent) return;
  extent->SetEmpty();
  std::lock_guard<std::mutex> lock(stateMutex_);
  auto it = cloaked_.find(dataSet);
  if (it == cloaked_.end()) return;
  for (const auto& [id, c] : it->second) {
    // Features cloaked without a known extent add nothing; if all are like that, the answer stays
    // empty.
    if (c.extent.IsEmpty()) continue;
    if (extent->IsEmpty()) {
      *extent = c.extent;
    } else {
      extent->XMin = std::min(extent->XMin, c.extent.XMin);
      extent->YMin = std::min(extent->YMin, c.extent.YMin);
      extent->XMax = std::max(extent->XMax, c.extent.XMax);
      extent->YMax = std::max(extent->YMax, c.extent.YMax);
    }
  }
}
void vozManager::QueryExistingTextureIDs(vozDataSet* dataSet) {
  Log("QueryExistingTextureIDs");
  // The drawing trees the engine holds for the data set are the symbol
  // trees of its graphics set; each goes through the texture-id callback
  // under the render lock, which the frame's symbol loading holds too.
  gmxiDataSet* g = dataSet ? dataSet->GetInternalDataSet() : nullptr;
  if (!g || !textureIds_) return;
  EnterRenderLock();
  for (const gmxiDataSet::SymbolEntry& entry : g->Symbols())
    if (entry.tree) textureIds_(display_, entry.tree);
  LeaveRenderLock();
}

bool vozManager::ToggleCustomMode(int mode) {
  Log(Fmt("ToggleCustomMode(%g)", mode));
  // Mode 0 toggles the custom drawing mode on and off and answers whether
  // it is on now; other modes select that mode (true).
  if (mode == 0) {
    // The toggle does not remember a mode selected earlier: from mode 3 it goes to 0 and returns
    // false, and the next call gives 1, not 3.
    customMode_ = customMode_ ? 0 : 1;
    return customMode_ != 0;
  }
  customMode_ = mode;
  return true;
}

// Both X limits come before the Y limits, and the array keeps that order behind the field of view.
void vozManager::SetVisibleExtent(double fov, double xmin, double xmax, double ymin, double ymax) {
  visibleExtent_[0] = fov;
  visibleExtent_[1] = xmin;
  visibleExtent_[2] = xmax;
  visibleExtent_[3] = ymin;
  visibleExtent_[4] = ymax;
}

// Starts a walk over the scenes; GetScene then gives the next one on each call, and null at the
// end. The manager has a single cursor, so a second walk started inside the first one disturbs it.
vozScene* vozManager::FirstScene() {
  sceneCursor_ = 0;
  return GetScene();
}
vozScene* vozManager::GetScene() {
  if (sceneCursor_ >= scenes_.size()) return nullptr;
  return scenes_[sceneCursor_++];
}
void vozManager::RegisterScene(vozScene* scene) { scenes_.push_back(scene); }
void vozManager::UnregisterScene(vozScene* scene) {
  auto it = std::find(scenes_.begin(), scenes_.end(), scene);
  if (it == scenes_.end()) return;
  const size_t index = size_t(it - scenes_.begin());
  scenes_.erase(it);
  // Keeps a running walk in place when a scene already handed out goes. With scenes A, B, C and
  // the cursor at 2, removing A moves C to index 1 and the cursor to 1, so C still comes next;
  // without this it would be skipped.
  if (sceneCursor_ > index) --sceneCursor_;
}
