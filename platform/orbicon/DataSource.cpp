/*
 * Turns data sources and in-memory feature records into tiles on the six faces of a cube. Sources
 * put themselves on one process-wide list, and a manager searches it for the pixel size that can
 * decide its deepest level. ProcessDataSet fixes the levels and per-face ranges on the target data
 * set and, for a full run, has a callback generate the tiles. Features go through a run instead:
 * ProcessFeaturesInit opens it, the Add calls collect records, and one of the two End calls writes
 * them through WriteTile and clears them. Both paths need AddDataSet first, because they work on
 * the target it stores.
 */
#include "platform/orbicon/DataSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <map>

#include "platform/orbicon/CubeFaces.h"

// ---------------------------------------------------------------- vozDataSource

namespace {
// A function-local static is built on first use, so a source constructed during static
// initialisation still finds a ready mutex. It guards the list and also each source's manager_.
std::mutex& SourcesMutex() {
  static std::mutex m;
  return m;
}
// Holds borrowed pointers in construction order. Callers must hold SourcesMutex while they touch
// it.
std::list<vozDataSource*>& Sources() {
  static std::list<vozDataSource*> s;
  return s;
}
}  // namespace

vozDataSource::vozDataSource(bool engineFlag) : engineFlag_(engineFlag), ownerThread_(std::this_thread::get_id()) {
  std::lock_guard<std::mutex> lock(SourcesMutex());
  Sources().push_back(this);
}
vozDataSource::~vozDataSource() {
  std::lock_guard<std::mutex> lock(SourcesMutex());
  Sources().remove(this);
}
// A null manager matches any source, so the oldest live one is returned. The lock ends with the
// call, so the caller must see that the source outlives its use of the pointer.
vozDataSource* vozDataSource::First(const gmxtManager* manager) {
  std::lock_guard<std::mutex> lock(SourcesMutex());
  for (vozDataSource* source : Sources())
    if (manager == nullptr || source->manager_ == manager) return source;
  return nullptr;
}
// Here a null manager matches nothing and both sizes stay 0, unlike in First. Sources are asked in
// creation order until one gives two non-zero sizes; 0.5 by 0 is passed over, and the sign does
// not matter.
void vozDataSource::PixelSizeOf(const gmxtManager* manager, double* y, double* x) {
  *y = *x = 0;
  std::lock_guard<std::mutex> lock(SourcesMutex());
  for (vozDataSource* source : Sources()) {
    if (manager == nullptr || source->manager_ != manager) continue;
    // This runs with the list mutex held, and std::mutex is not recursive, so GetPixelSize must
    // not call First or GetManager, nor create or destroy a source.
    source->GetPixelSize(y, x);
    if (std::min(std::fabs(*y), std::fabs(*x)) > 0) return;
  }
  *y = *x = 0;
}
void vozDataSource::RegisterWith(gmxtManager* manager) {
  std::lock_guard<std::mutex> lock(SourcesMutex());
  manager_ = manager;
}
gmxtManager* vozDataSource::GetManager() const {
  std::lock_guard<std::mutex> lock(SourcesMutex());
  return manager_;
}

// These defaults describe a source with nothing to deliver: -1 for a page or tile, zero vertexes,
// and outputs cleared so that callers never read stale values.
int vozDataSource::GetPage(uint8_t*, int, int, int) { return -1; }
void vozDataSource::GetNumVertexes(int& count) { count = 0; }
void vozDataSource::GetVertex(double (&vertex)[3], float& value, char* label) {
  vertex[0] = vertex[1] = vertex[2] = 0;
  value = 0;
  if (label) *label = 0;
}
int vozDataSource::GetTile(bool, uint8_t*, int* size, vozDataSet*, int, int, int, int, bool* hasData, bool* uniform) {
  if (size) *size = 0;
  if (hasData) *hasData = false;
  if (uniform) *uniform = false;
  return -1;
}
void vozDataSource::PutIsInternalSelection(bool on) { internalSelection_ = on; }
// Replaces the earlier list and copies only the pointers. A null array leaves the list empty
// whatever the count says.
void vozDataSource::PutChildrenDatasets(vozDataSet*, int count, vozDataSet** children, void*, int*) {
  children_.clear();
  for (int i = 0; children && i < count; ++i) children_.push_back(children[i]);
}
// The result points into children_ itself, so it holds only until the next PutChildrenDatasets.
// With no children it is null.
vozDataSet** vozDataSource::GetChildrenDatasets(int* count) {
  if (count) *count = int(children_.size());
  return children_.empty() ? nullptr : children_.data();
}
void vozDataSource::CleanUp() {}

void vozDataSource::SetSourceSize(int width, int height, int third) {
  width_ = width;
  height_ = height;
  third_ = third;
}
void vozDataSource::GetSourceSize(int* width, int* height, int* third) const {
  if (width) *width = width_;
  if (height) *height = height_;
  if (third) *third = third_;
}

// ---------------------------------------------------------------- gmxtManager

namespace {
// Shifting fixes the low byte first on any host: 0x01020304 is stored as 04 03 02 01.
void Append32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void AppendF32(std::vector<uint8_t>& out, float f) {
  uint32_t v;
  // Copying the bits avoids the aliasing violation that a pointer cast would bring.
  std::memcpy(&v, &f, 4);
  Append32(out, v);
}
void AppendF64(std::vector<uint8_t>& out, double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// Converts an engine level to a tile grid level. With a tile log size of 8, level 10 gives 2, a
// grid of 4 by 4 tiles per face, while levels 0 to 8 all give 0, a single tile. The cap of 30
// keeps 1 << level inside a signed int.
int GridLevel(vozDataSet* ds, int level) { return std::max(0, std::min(30, level - (ds ? ds->GetTileLogSize() : 0))); }
}  // namespace

gmxtManager::gmxtManager() = default;
gmxtManager::~gmxtManager() = default;

// There is one target at a time: a later call replaces it, and null leaves the current one in
// place.
void gmxtManager::AddDataSet(vozDataSet* dataSet) {
  if (!dataSet) return;
  target_ = dataSet;
  dataSet->Activate();
}
void gmxtManager::DataSetChanged(vozDataSet* dataSet) {
  if (dataSet && dataSet->IsActive()) dataSet->Save();
}

// With no callback the work goes on. A refusal is latched in cancelled_ until the next
// GenerateTilesByLevel resets it.
bool gmxtManager::Report(ULONG done, ULONG total) {
  if (!progress_) return true;
  const bool goOn = progress_(display_, target_, done, total, 0);
  if (!goOn) cancelled_ = true;
  return goOn;
}

// Finds the inclusive rows and columns of the face that the data set's extent covers. On false the
// outputs are left unset, so callers must test the result before reading them.
bool gmxtManager::GetTileRange(vozDataSet* ds, int face, int level, int* r0, int* c0, int* r1, int* c1) const {
  if (!ds || face < 0 || face > 5) return false;
  double s, n, w, e;
  ds->GetExtent(&s, &n, &w, &e, nullptr, nullptr);
  if (!(s < n) || !(w < e)) return false;
  const int gl = GridLevel(ds, level);
  const int count = 1 << gl;
  const double span = orbicon::kFaceSpan / count;
  const orbicon::FaceOrigin o = orbicon::FaceOriginOf(face);
  double fx0, fy0, fx1, fy1;
  if (!orbicon::IsPolarFace(face)) {
    fx0 = std::max(w, o.x0);
    fx1 = std::min(e, o.x0 + 90.0);
    fy0 = std::max(s, o.y0);
    fy1 = std::min(n, o.y0 + 90.0);
    if (fx0 >= fx1 || fy0 >= fy1) return false;
  } else {
    const bool north = face == 4;
    const double capLo = north ? std::max(s, 45.0) : s;
    const double capHi = north ? n : std::min(n, -45.0);
    if (capLo >= capHi) return false;
    fx0 = fy0 = 1e300;
    fx1 = fy1 = -1e300;
    // A latitude/longitude rectangle does not stay a rectangle on a polar face, and corners alone
    // would not bound it: from -180 to 180 they all lie on one meridian. The box is therefore
    // taken over 33 by 33 sample points, then clipped to the face.
    const int steps = 32;
    for (int i = 0; i <= steps; ++i) {
      for (int j = 0; j <= steps; ++j) {
        const double lon = w + (e - w) * i / steps;
        const double lat = capLo + (capHi - capLo) * j / steps;
        double x, y;
        orbicon::GeographicToFrame(face, lon, lat, x, y);
        fx0 = std::min(fx0, x), fx1 = std::max(fx1, x), fy0 = std::min(fy0, y), fy1 = std::max(fy1, y);
      }
    }
    fx0 = std::max(fx0, o.x0), fx1 = std::min(fx1, o.x0 + 90.0);
    fy0 = std::max(fy0, o.y0), fy1 = std::min(fy1, o.y0 + 90.0);
    if (fx0 >= fx1 || fy0 >= fy1) return false;
  }
  // The upper edges step back by 1e-9 before flooring, so an extent ending exactly at 2.0 tile
  // widths stops at index 1 and does not claim tile 2. Clamping keeps the far edge of the face in
  // its last tile.
  auto clampIndex = [count](double v) { return std::max(0, std::min(count - 1, int(std::floor(v)))); };
  *c0 = clampIndex((fx0 - o.x0) / span);
  *c1 = clampIndex((fx1 - o.x0) / span - 1e-9);
  *r0 = clampIndex((fy0 - o.y0) / span);
  *r1 = clampIndex((fy1 - o.y0) / span - 1e-9);
  return true;
}

// Sums in double because deep levels exceed 32 bits: a full face at grid level 30 alone has 2^60
// tiles.
double gmxtManager::CountTilesByLevel(int fromLevel, int toLevel) {
  if (!target_ || fromLevel > toLevel) return 0;
  double total = 0;
  for (int level = std::max(0, fromLevel); level <= toLevel; ++level) {
    for (int face = 0; face < 6; ++face) {
      int r0, c0, r1, c1;
      if (GetTileRange(target_, face, level, &r0, &c0, &r1, &c1)) total += double(r1 - r0 + 1) * double(c1 - c0 + 1);
    }
  }
  return total;
}

// Returns true when the run reached its end, even if some tiles failed; those are only counted in
// failedTiles_. False means cancelled, or no target or callback.
bool gmxtManager::GenerateTilesByLevel(bool, int fromLevel, int toLevel, bool) {
  cancelled_ = false;
  failedTiles_ = 0;
  if (!target_ || !generateTile_) return false;
  const double total = CountTilesByLevel(fromLevel, toLevel);
  // Saturates because converting a double beyond the integer's range is undefined.
  const ULONG totalCount = ULONG(std::min(total, 4294967295.0));
  ULONG done = 0;
  if (!Report(0, totalCount)) return cancelled_ = true, false;
  for (int level = std::max(0, fromLevel); level <= toLevel; ++level) {
    for (int face = 0; face < 6; ++face) {
      int r0, c0, r1, c1;
      if (!GetTileRange(target_, face, level, &r0, &c0, &r1, &c1)) continue;
      for (int row = r0; row <= r1; ++row) {
        for (int col = c0; col <= c1; ++col) {
          bool hasData = false, uniform = false;
          if (generateTile_(display_, target_, face, level, row, col, &hasData, &uniform))
            target_->AddMQTNode(face, level, row, col);
          else
            ++failedTiles_;
          ++done;
          if (!Report(done, totalCount)) return cancelled_ = true, false;
        }
      }
    }
  }
  return true;
}

// The order matters: the cut level settles first, then the maximum level, and only then can
// deepest and the face depths be read from them. Generation comes last because it uses that range.
bool gmxtManager::ProcessDataSet(bool full, bool composed, int maxLevel) {
  if (!target_) return false;
  const int type = target_->GetDataType();
  const bool raster = type == 0 || type == 1;
  if (derivesLevels_ && raster && target_->GetCutLevel() < target_->GetTileLogSize())
    target_->SetCutLevel(target_->GetTileLogSize());
  const int first = raster ? std::max(target_->GetCutLevel(), target_->GetTileLogSize()) : target_->GetCutLevel();
  // The first level whose sample spacing reaches the pixel size of the
  // manager's source (-1 when no source gives one).
  auto resolvedLevel = [&] {
    double pixelY = 0, pixelX = 0;
    vozDataSource::PixelSizeOf(this, &pixelY, &pixelX);
    const double pixel = std::min(std::fabs(pixelY), std::fabs(pixelX));
    // Written as a negated test so that NaN is rejected along with zero.
    if (!(pixel > 0) || !std::isfinite(pixel)) return -1;
    int16_t low = 0, high = 31;
    target_->GetLevelLimits(&low, &high);
    // The small tolerance stops rounding from adding a needless level. For a pixel of kFaceSpan /
    // 1000, level 9 (1/512) is too coarse and level 10 (1/1024) ends the loop.
    int level = 0;
    while (level < high && orbicon::kFaceSpan / std::ldexp(1.0, level) > pixel * (1 + 1e-9)) ++level;
    return std::max(level, first);
  };
  // An explicit maxLevel wins. A derived one comes next, and the full raster case below fills in a
  // level only if the target still has none.
  if (maxLevel < 0 && derivesLevels_ && raster) maxLevel = resolvedLevel();
  if (maxLevel >= 0) target_->SetMaxLevel(maxLevel);
  if (full && raster && target_->GetMaxLevel() < 0) {
    const int level = resolvedLevel();
    if (level >= 0) target_->SetMaxLevel(level);
  }
  // With no maximum level set, this falls back to first, so a full run covers just that level.
  const int deepest = std::max(first, target_->GetMaxLevel());
  for (int face = 0; face < 6; ++face) {
    int r0, c0, r1, c1;
    if (GetTileRange(target_, face, first, &r0, &c0, &r1, &c1)) {
      // Depth counts grid levels, hence the + 1: with a tile log size of 8 and deepest 12 the grid
      // level is 4 and the depth 5. Faces outside the extent get 0.
      target_->SetFaceDepth(face, GridLevel(target_, deepest) + 1);
      target_->GetInternalDataSet()->SetEffectiveTileRange(face, r0, c0, r1, c1);
    } else {
      target_->SetFaceDepth(face, 0);
    }
  }
  bool ok = true;
  if (full) ok = GenerateTilesByLevel(composed, first, deepest, false);
  target_->Activate();
  return ok;
}

// ---- the feature run

void gmxtManager::ProcessFeaturesInit(bool, bool wholeLayer, int level, int, int featureCount, bool) {
  records_.clear();
  if (featureCount > 0) records_.reserve(size_t(std::min(featureCount, 1 << 16)));
  runOpen_ = true;
  runGeometry_ = 0;
  runWhole_ = wholeLayer;
  runLevel_ = level;
}

// Vertices are latitude, longitude, height triples. The mean position picks one face, and the
// bounds of all vertices are then taken in that face's frame, so a record belongs to exactly one
// face.
void gmxtManager::FinishRecord(Record& r) {
  double lat = 0, lon = 0;
  const size_t n = r.vertices.size() / 3;
  for (size_t i = 0; i < n; ++i) lat += r.vertices[3 * i], lon += r.vertices[3 * i + 1];
  if (n) lat /= double(n), lon /= double(n);
  r.face = orbicon::FaceOfGeographic(lon, lat);
  r.fx0 = r.fy0 = 1e300;
  r.fx1 = r.fy1 = -1e300;
  for (size_t i = 0; i < n; ++i) {
    double x, y;
    orbicon::GeographicToFrame(r.face, r.vertices[3 * i + 1], r.vertices[3 * i], x, y);
    r.fx0 = std::min(r.fx0, x), r.fx1 = std::max(r.fx1, x), r.fy0 = std::min(r.fy0, y), r.fy1 = std::max(r.fy1, y);
  }
}

// Ignored outside an open run. Vertices and label are copied, so the caller may release its arrays
// afterwards.
void gmxtManager::ProcessFeaturesAdd(int count, const double* vertices, const float*, void* const* labelBlocks,
                                     int16_t symbolIndex, int32_t objectId, float s1, float s2, float s3, float s4) {
  if (!runOpen_ || count <= 0 || !vertices) return;
  Record r{};
  r.kind = 1;
  r.geometry = runGeometry_;
  r.symbol = symbolIndex;
  r.id = objectId;
  r.style[0] = s1, r.style[1] = s2, r.style[2] = s3, r.style[3] = s4;
  r.vertices.assign(vertices, vertices + size_t(count) * 3);
  if (labelBlocks && labelBlocks[0]) {
    const char16_t* text = static_cast<const char16_t*>(labelBlocks[0]);
    // The label ends at a zero unit or after 1023 units, and is kept as two bytes per unit without
    // the terminator.
    size_t len = 0;
    while (len < 1023 && text[len]) ++len;
    const uint8_t* bytes = static_cast<const uint8_t*>(labelBlocks[0]);
    r.label.assign(bytes, bytes + len * 2);
  }
  FinishRecord(r);
  records_.push_back(std::move(r));
}

// An object becomes a record with one vertex, so its box has no size; the inclusive tests in
// WriteTile still find it.
void gmxtManager::ProcessFeaturesAddObject(double lat, double lon, double height, double weight, const void* object,
                                           int size, int16_t symbolIndex, int32_t drawParameter) {
  if (!runOpen_) return;
  Record r{};
  r.kind = 2;
  r.symbol = symbolIndex;
  r.id = drawParameter;
  r.vertices = {lat, lon, height};
  r.weight = weight;
  r.drawParam = drawParameter;
  if (object && size > 0) r.object.assign(static_cast<const uint8_t*>(object), static_cast<const uint8_t*>(object) + size);
  FinishRecord(r);
  records_.push_back(std::move(r));
}

// Writes the records whose boxes meet the tile. With onlyWhenData, an empty tile leaves no file
// and still counts as success.
bool gmxtManager::WriteTile(int face, int level, int row, int col, bool onlyWhenData) {
  vozDataSet* ds = target_;
  const int gl = GridLevel(ds, level);
  const double span = orbicon::kFaceSpan / double(1 << gl);
  const orbicon::FaceOrigin o = orbicon::FaceOriginOf(face);
  const double x0 = o.x0 + col * span, x1 = x0 + span, y0 = o.y0 + row * span, y1 = y0 + span;
  // The last four header bytes are a placeholder for the record count, known only after the loop
  // and filled in below.
  std::vector<uint8_t> payload = {'O', 'V', 'T', '1', 0, 0, 0, 0};
  uint32_t count = 0;
  for (const Record& r : records_) {
    if (r.face != face || r.fx1 < x0 || r.fx0 > x1 || r.fy1 < y0 || r.fy0 > y1) continue;
    std::vector<uint8_t> rec;
    rec.push_back(r.kind);
    rec.push_back(r.geometry);
    rec.push_back(uint8_t(uint16_t(r.symbol)));
    rec.push_back(uint8_t(uint16_t(r.symbol) >> 8));
    Append32(rec, uint32_t(r.id));
    if (r.kind == 1) {
      // Counts and lengths go ahead of the variable-sized data, so a reader knows how much
      // follows.
      Append32(rec, uint32_t(r.vertices.size() / 3));
      for (float f : r.style) AppendF32(rec, f);
      Append32(rec, uint32_t(r.label.size()));
      for (double d : r.vertices) AppendF64(rec, d);
      rec.insert(rec.end(), r.label.begin(), r.label.end());
    } else {
      for (int i = 0; i < 3; ++i) AppendF64(rec, r.vertices[size_t(i)]);
      AppendF64(rec, r.weight);
      Append32(rec, uint32_t(r.drawParam));
      Append32(rec, uint32_t(r.object.size()));
      rec.insert(rec.end(), r.object.begin(), r.object.end());
    }
    // A record that does not fit is left out whole, and later, smaller ones are still tried. The
    // suggested offset uses log base 4 because each deeper level splits a tile in four: a ratio of
    // 1.5 gives 1, a ratio of 5 gives 2. The largest suggestion is kept.
    if (payload.size() + rec.size() > size_t(kMaxTileBytes)) {
      overflow_ = true;
      const double ratio = double(payload.size() + rec.size()) / double(kMaxTileBytes);
      suggestedOffset_ = std::max(suggestedOffset_, int(std::ceil(std::log(std::max(ratio, 1.0001)) / std::log(4.0))));
      continue;
    }
    payload.insert(payload.end(), rec.begin(), rec.end());
    ++count;
  }
  if (onlyWhenData && count == 0) return true;
  for (int i = 0; i < 4; ++i) payload[size_t(4 + i)] = uint8_t(count >> (8 * i));
  DataLibrary* codec = codec_ ? codec_ : &ownCodec_;
  const std::u16string path = orbicon::TilePath(ds->GetDataPath(), face, level, row, col);
  if (!codec->GetDataWriter() && !orbicon::MakeTileFolders(ds->GetDataPath(), face, level, row)) return false;
  bool ok;
  // An empty tile is opened with no payload and then marked as empty on the data set, while a tile
  // with records is added as a node. Neither happens if the output failed.
  if (count == 0) {
    ok = codec->OpenOutputFile(path.c_str());
  } else {
    std::vector<uint8_t> file;
    // The leading size covers the payload only, not these four bytes.
    Append32(file, uint32_t(payload.size()));
    file.insert(file.end(), payload.begin(), payload.end());
    ok = codec->WriteOutputFile(path.c_str(), file.data(), int(file.size()));
  }
  if (ok) {
    if (count == 0) ds->SetVirtualTileAsEmpty(face, level, row, col);
    else ds->AddMQTNode(face, level, row, col);
  }
  return ok;
}

// Collecting tiles in a map first means each is written once, however many records share it.
bool gmxtManager::ProcessFeaturesEnd(int, int) {
  if (!runOpen_ || !target_) return false;
  runOpen_ = false;
  bool ok = true;
  // The tiles of the run's level that any record touches.
  std::map<std::tuple<int, int, int>, bool> touched;
  const int gl = GridLevel(target_, runLevel_);
  const int n = 1 << gl;
  const double span = orbicon::kFaceSpan / n;
  for (const Record& r : records_) {
    const orbicon::FaceOrigin o = orbicon::FaceOriginOf(r.face);
    // Box edges become tile indexes clipped to the face: on a 4-tile grid, 1.2 to 2.7 tile widths
    // covers columns 1 and 2.
    const int c0 = std::max(0, int(std::floor((r.fx0 - o.x0) / span))), c1 = std::min(n - 1, int(std::floor((r.fx1 - o.x0) / span)));
    const int r0 = std::max(0, int(std::floor((r.fy0 - o.y0) / span))), r1 = std::min(n - 1, int(std::floor((r.fy1 - o.y0) / span)));
    for (int row = r0; row <= r1; ++row)
      for (int col = c0; col <= c1; ++col) touched[{r.face, row, col}] = true;
  }
  for (const auto& [key, unused] : touched) {
    (void)unused;
    // WriteTile stands before && so that one failure does not stop the remaining tiles from being
    // written.
    ok = WriteTile(std::get<0>(key), runLevel_, std::get<1>(key), std::get<2>(key), true) && ok;
  }
  records_.clear();
  return ok;
}

// Passes false for onlyWhenData, so even a tile without records gets its output and is marked as
// empty.
bool gmxtManager::ProcessFeaturesOnDemandEnd(int face, int level, int row, int col, bool) {
  if (!target_) return false;
  runOpen_ = false;
  bool ok = WriteTile(face, level, row, col, false);
  // The requested tile: every deeper level at which the target tile lies
  // inside the processing tile (its true level is among them). Rows and
  // columns count at a level's grid, which engine levels below the tile
  // log size share.
  int deepest = target_->GetMaxLevel();
  // A negative maximum level means none is set, so the upper level limit bounds the search.
  if (deepest < 0) {
    int16_t low = 0, high = 31;
    target_->GetLevelLimits(&low, &high);
    deepest = high;
  }
  const int processingGrid = GridLevel(target_, level);
  for (int deeper = level + 1; deeper <= std::min(deepest, 31); ++deeper) {
    // The shift is the number of grid steps between the two levels, and shifting the target right
    // by it gives its ancestor. From grid level 2 to 4 the shift is 2, so target row 13 lies in
    // processing row 3. Below the tile log size the shift is 0 and the indexes must be equal.
    const int shift = GridLevel(target_, deeper) - processingGrid;
    if (shift > 16) break;
    if (shift < 0 || targetRow_ >= (1 << (processingGrid + shift)) || targetCol_ >= (1 << (processingGrid + shift)))
      continue;
    if ((targetRow_ >> shift) != row || (targetCol_ >> shift) != col) continue;
    ok = WriteTile(face, deeper, targetRow_, targetCol_, false) && ok;
  }
  // Cleared only now, because every deeper tile above is filtered from the same records.
  records_.clear();
  return ok;
}
