// ZyrVectorSource: the tiles of data type 4 made one by one, from the
// texture cook's tile list or from the layer's per-face extents.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "datasources/ComQuery.h"
#include "datasources/DataSourceHost.h"
#include "datasources/TileList.h"
#include "datasources/ZyrVectorSource.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/orbicon/CubeFaces.h"
#include "platform/windows/Utf.h"

namespace {

// Makes a layer's tiles in one pass and marks as empty those that could not be made.
// GenerateLayerTiles first settles the feature level and the per-face extents, which come from a
// texture cook for shape types 4 and 9 and from the globe extension otherwise. It then takes
// textured features out of the drawn layer's query, prepares the manager, and walks either the
// cook's tile list or a row and column range on each face. Host callbacks do the drawing, while
// GenerationScope holds the data set's enable byte at 0.
template <class I>
struct Held {
  I* p = nullptr;
  Held() = default;
  // Adopts the reference q already carries, without an AddRef, so the caller must not release it
  // as well.
  explicit Held(I* q) : p(q) {}
  ~Held() {
    if (p) p->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

// Column and row bounds of the data on each of the six faces, as fractions of the face width. Read
// starts each face inverted (lower bound at the largest double, upper at its negative), so a face
// that is not filled in, or a null source, fails Has and has a negative c1, which the tile loops
// test.
struct FaceExtents {
  double c0[6], c1[6], r0[6], r1[6];
  bool Has(int f) const { return c1[f] >= c0[f] && r1[f] >= r0[f]; }
  void Read(ILayerFeatureLevels* from) {
    for (int f = 0; f < 6; ++f) {
      c0[f] = r0[f] = std::numeric_limits<double>::max();
      c1[f] = r1[f] = -std::numeric_limits<double>::max();
      if (from) from->get_FaceExtent(f, &c0[f], &c1[f], &r0[f], &r1[f]);
    }
  }
};

struct Range {
  int r0, c0, r1, c1;
};

// Turns a scaled bound into a tile index in 0 .. n-1. The range checks come before the cast
// because converting an out-of-range double to int is undefined. A non-finite bound widens the
// range: 0 for a start, n-1 for an end.
int Clamp(double v, int n, bool end) {
  if (!std::isfinite(v)) return end ? n - 1 : 0;
  if (v < 0) return 0;
  if (v >= n) return n - 1;
  (void)end;
  return static_cast<int>(v);
}

// Both ends are inclusive. At L = 3 there are n = 8 tiles along a side, so r0 = 0.3 gives 2.4 and
// row 2, while r1 = 1.0 gives 8, which is pulled back to row 7. The shift is capped at 30 to stay
// inside an int.
Range TileRange(const FaceExtents& e, int f, int L) {
  const int n = 1 << std::clamp(L, 0, 30);
  return {Clamp(std::trunc(e.r0[f] * n), n, false), Clamp(std::trunc(e.c0[f] * n), n, false),
          Clamp(std::trunc(e.r1[f] * n), n, true), Clamp(std::trunc(e.c1[f] * n), n, true)};
}

// Every exit restores the data set's enable byte and resumes the heartbeat.
struct GenerationScope {
  gmxiDataSet* internal;
  uint8_t saved;
  IUnknown* display;
  // Set only when the suspend call succeeds, so the destructor does not resume a heartbeat that
  // this scope never stopped.
  bool suspended = false;
  GenerationScope(gmxiDataSet* i, IUnknown* d) : internal(i), saved(i ? i->GetEnableByte() : 1), display(d) {
    if (internal) internal->SetEnableByte(0);
    const DataSourceHostServices host = GetDataSourceHostServices();
    if (host.suspendHeartbeat && display) suspended = SUCCEEDED(host.suspendHeartbeat(display, true));
  }
  ~GenerationScope() {
    if (internal) internal->SetEnableByte(saved);
    if (suspended) GetDataSourceHostServices().suspendHeartbeat(display, false);
  }
  GenerationScope(const GenerationScope&) = delete;
  GenerationScope& operator=(const GenerationScope&) = delete;
};

}  // namespace

// Returns 0 when the walk reaches its end, even if single tiles failed and were marked empty, and
// 3 when there was nothing to do, a step failed or progress asked to stop. Both parameters are
// ignored.
int ZyrVectorSource::GenerateLayerTiles(int, IUnknown*) {
  if (tilesEmpty_) return 3;
  if (display_ == nullptr || manager_ == nullptr) return 3;
  vozDataSet* target = manager_->GetTargetDataSet() != nullptr ? manager_->GetTargetDataSet() : dataSet_;
  if (target == nullptr) return 3;
  // Declared ahead of the COM holders, so it is destroyed after them and the enable byte comes
  // back last on every return below.
  GenerationScope scope(target->GetInternalDataSet(), display_);
  const DataSourceHostServices host = GetDataSourceHostServices();

  Held<ILayerFeatureLevels> levels(QueryFrom<ILayerFeatureLevels>(globeExtension_));
  // -1 stands for "no feature level" and survives if no extension supplies one; the L < 0 test
  // below relies on it.
  LONG L = -1;
  if (levels.p) levels.p->get_FeatureLevel(&L);
  FaceExtents extents;

  // 5. The cooked path for polygons and multipatches.
  LONG shape = 0;
  if (Held<IFeatureClass> fc{QueryFrom<IFeatureClass>(featureClass_)}; fc.p) fc.p->get_ShapeType(&shape);
  std::string tileList;
  if (shape == 4 || shape == 9) {
    IUnknown* cooked = nullptr;
    BSTR path = nullptr;
    const HRESULT hr =
        host.cookLayerTextures ? host.cookLayerTextures(display_, target, drawingCopy_, &cooked, &path) : E_NOTIMPL;
    // Held before the result is checked, so an object handed back along with a failure code is
    // still released.
    Held<IUnknown> heldCooked(cooked);
    // The path is also taken when the cook fails, because the list file must be deleted on that
    // exit too. From here on, each return has to delete the list if tileList is not empty.
    if (path) tileList = nimbrel::win::Utf16ToUtf8(std::u16string_view(path, SysStringLen(path)));
    SysFreeString(path);
    if (FAILED(hr) || cooked == nullptr) {
      if (!tileList.empty()) DeleteTileList(tileList);
      return 3;
    }
    // The cooked layer's globe extension values become the source's own.
    Held<ILayerExtensions> extensions(QueryFrom<ILayerExtensions>(cooked));
    LONG count = 0;
    if (extensions.p) extensions.p->get_ExtensionCount(&count);
    for (LONG i = 0; i < count; ++i) {
      IUnknown* e = nullptr;
      extensions.p->get_Extension(i, &e);
      Held<IUnknown> heldE(e);
      Held<ILayerFeatureLevels> from(QueryFrom<ILayerFeatureLevels>(e));
      // Extensions without feature levels are passed over; the first one that has them is copied,
      // and the break below ends the search.
      if (!from.p) continue;
      LONG n = 0;
      from.p->get_TexturedFeatureCount(&n);
      std::vector<LONG> ids(static_cast<size_t>(std::max<LONG>(n, 0)));
      for (LONG k = 0; k < n; ++k) from.p->get_TexturedFeature(k, &ids[static_cast<size_t>(k)]);
      extents.Read(from.p);
      from.p->get_FeatureLevel(&L);
      if (levels.p) {
        levels.p->put_TexturedFeatures(static_cast<LONG>(ids.size()), ids.data());
        for (int f = 0; f < 6; ++f) levels.p->put_FaceExtent(f, extents.c0[f], extents.c1[f], extents.r0[f], extents.r1[f]);
        levels.p->put_FeatureLevel(L);
      }
      break;
    }
  } else {
    extents.Read(levels.p);
  }
  // A layer without a feature level has no tile ranges: nothing is generated.
  if (L < 0) {
    if (!tileList.empty()) DeleteTileList(tileList);
    return 3;
  }
  bool anyExtent = false;
  for (int f = 0; f < 6; ++f) anyExtent = anyExtent || extents.Has(f);

  // 7. Textured features leave the drawn layer's vector features.
  LONG textured = 0;
  if (levels.p) levels.p->get_TexturedFeatureCount(&textured);
  // Ends the run before the definition query is touched; below this limit each textured feature
  // can add one term to it.
  if (textured >= 100) {
    if (!tileList.empty()) DeleteTileList(tileList);
    return 3;
  }
  if (textured > 0) {
    Held<IFeatureLayer> drawn(QueryFrom<IFeatureLayer>(drawingCopy_));
    Held<IFeatureClass> fc(QueryFrom<IFeatureClass>(featureClass_));
    BSTR q = nullptr, f = nullptr;
    if (drawn.p) drawn.p->get_DefinitionQuery(&q);
    if (fc.p) fc.p->get_OIDFieldName(&f);
    const std::string query = nimbrel::win::Utf16ToUtf8(std::u16string_view(q ? q : u"", q ? SysStringLen(q) : 0));
    const std::string field = nimbrel::win::Utf16ToUtf8(std::u16string_view(f ? f : u"", f ? SysStringLen(f) : 0));
    SysFreeString(q);
    SysFreeString(f);
    std::string exclusion;
    for (LONG k = 0; k < textured; ++k) {
      LONG id = 0;
      levels.p->get_TexturedFeature(k, &id);
      const std::string term = "(\"" + field + "\"<>" + std::to_string(id) + ")";
      // A term already in the layer's query is not added again, so a second run over the same
      // layer does not lengthen it.
      if (query.find(term) != std::string::npos || exclusion.find(term) != std::string::npos) continue;
      if (!exclusion.empty()) exclusion += "AND";
      exclusion += term;
    }
    if (!exclusion.empty() && drawn.p) {
      // The old query is parenthesised so that an OR inside it cannot escape the exclusion. With
      // query A=1, field FID and ids 5 and 7 the result is (A=1)AND("FID"<>5)AND("FID"<>7).
      const std::string updated = query.empty() ? exclusion : "(" + query + ")AND" + exclusion;
      const std::u16string w = nimbrel::win::Utf8ToUtf16(updated);
      BSTR b = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
      drawn.p->put_DefinitionQuery(b);
      SysFreeString(b);
    }
  }

  // 8.
  manager_->ProcessFeaturesInit(surfaceFlag_ != 0, false, L, L, featureCount_,
                                wholeLayerRun_ != 0 || labelsByDisplay_ != 0);
  // Progress and cancelling go through host.cachingProgress instead, asked once before each tile
  // in the loops below.
  manager_->SetProgressCancelFunc(nullptr);
  const char16_t* D = target->GetDataPath();
  gmxiDataSet* internal = target->GetInternalDataSet();
  // A host without generateTile counts as a failure for each tile, so the loops mark those tiles
  // empty.
  auto generate = [&](int face, int level, int row, int col) {
    return host.generateTile != nullptr && host.generateTile(display_, target, face, level, row, col);
  };
  auto markEmpty = [&](int face, int level, int row, int col, bool writeFile) {
    target->SetVirtualTileAsEmpty(face, level, row, col);
    if (writeFile && codec_ != nullptr) codec_->OpenOutputFile(orbicon::TilePath(D, face, level, row, col).c_str());
  };
  // A missing callback means "carry on"; only a callback that returns false stops the run.
  auto progress = [&](unsigned long done, unsigned long total) {
    return host.cachingProgress == nullptr || host.cachingProgress(display_, target, done, total);
  };

  if (!tileList.empty()) {
    // 9. The cook's list: checked whole before any of it is used.
    std::vector<TileListRecord> records;
    const bool valid = ReadTileList(tileList, target->GetMaxLevel(), records);
    if (!valid) {
      DeleteTileList(tileList);
      return 3;
    }
    // records.size() means "none chosen". The heaviest record on faces 0 to 5 is generated ahead
    // of the rest, before activation, and skipped in the main loop. Weights must exceed 0 and ties
    // keep the earlier record: 0, 7, 7 picks index 1.
    size_t chosen = records.size();
    int32_t best = 0;
    for (size_t i = 0; i < records.size(); ++i)
      if (records[i].face <= 5 && records[i].weight > best) best = records[i].weight, chosen = i;
    if (chosen < records.size()) {
      const TileListRecord& r = records[chosen];
      generate(r.face, r.level, r.row, r.column);
    }
    if (internal && !internal->IsActive()) internal->Activate();
    // Faces whose c1 is negative have no extent and keep the range they already had.
    if (anyExtent && internal)
      for (int f = 0; f < 6; ++f)
        if (extents.c1[f] >= 0) {
          const Range r = TileRange(extents, f, L);
          internal->SetEffectiveTileRange(f, r.r0, r.c0, r.r1, r.c1);
        }
    unsigned long done = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      if (i == chosen) continue;
      ++done;
      if (!progress(done, static_cast<unsigned long>(records.size()))) {
        DeleteTileList(tileList);
        return 3;
      }
      const TileListRecord& r = records[i];
      if (r.face <= 5) {
        if (!generate(r.face, r.level, r.row, r.column)) markEmpty(r.face, r.level, r.row, r.column, r.weight > 0);
      } else {
        // Faces above 5 encode a tile known to be empty on face minus 6, so 8 means face 2. No
        // drawing is tried for it.
        markEmpty(r.face - 6, r.level, r.row, r.column, r.weight > 0);
      }
    }
    DeleteTileList(tileList);
  } else {
    // 10. The per-face extents at the feature level.
    Range ranges[6];
    bool has[6] = {};
    unsigned long total = 0;
    const int n = 1 << std::clamp(static_cast<int>(L), 0, 30);
    for (int f = 0; f < 6; ++f) {
      // One face with an extent is enough to trust the extents for all six, and faces without one
      // are skipped. Only when no face has any does the data set's own effective range serve.
      if (anyExtent) {
        if (extents.c1[f] < 0) continue;
        ranges[f] = TileRange(extents, f, L);
        has[f] = true;
      } else if (internal && internal->GetFaceHasData(f)) {
        // The inverted start values make the face count as empty if the call leaves them alone.
        // has is decided from the raw values, since clamping could turn an empty range into one
        // tile.
        int r0 = 0, c0 = 0, r1 = -1, c1 = -1;
        internal->GetEffectiveTileRange(f, &r0, &c0, &r1, &c1);
        ranges[f] = {std::clamp(r0, 0, n - 1), std::clamp(c0, 0, n - 1), std::clamp(r1, 0, n - 1), std::clamp(c1, 0, n - 1)};
        has[f] = r1 >= r0 && c1 >= c0;
      }
      // Ends are inclusive, hence the + 1: rows 2 to 4 and columns 1 to 3 add 9. The total must be
      // complete before the first progress call.
      if (has[f] && ranges[f].r1 >= ranges[f].r0 && ranges[f].c1 >= ranges[f].c0)
        total += static_cast<unsigned long>(ranges[f].r1 - ranges[f].r0 + 1) *
                 static_cast<unsigned long>(ranges[f].c1 - ranges[f].c0 + 1);
    }
    if (internal && !internal->IsActive()) internal->Activate();
    unsigned long done = 0;
    for (int f = 0; f < 6; ++f) {
      if (!has[f]) continue;
      const Range& r = ranges[f];
      if (internal) internal->SetEffectiveTileRange(f, r.r0, r.c0, r.r1, r.c1);
      for (int row = r.r0; row <= r.r1; ++row)
        for (int col = r.c0; col <= r.c1; ++col) {
          ++done;
          if (!progress(done, total)) return 3;
          if (!generate(f, L, row, col)) markEmpty(f, L, row, col, true);
        }
    }
  }
  return 0;
}
