// The edit history of features on the globe: each edit operation gets a
// generation; committing the live edit container leaves a snapshot current
// from its created generation until it is superseded (32767: not
// superseded), so undo and redo only move the generation and cloak or
// uncloak features in the engine. Committing to the cache deletes the
// cached tiles under the edited extent and drops all edit graphics.
#include <algorithm>
#include <cstring>

#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/plinthos/ConversionErrors.h"
#include "render/VectorContainers.h"

namespace {

// The largest int16_t. BeginEditOperation keeps editGeneration at 32766 or below, so the test g <
// supersededGen in Current holds for a snapshot with this mark at each generation that can be
// reached.
constexpr int16_t kNotSuperseded = 32767;

GCPart* FirstPart(GCVertices* c) { return c && c->PartCount() > 0 ? c->Part(0) : nullptr; }

// The feature's 32-bit id: S_OK, or the read's failure, or 0x80040959 for
// an id beyond 32 bits (reported).
HRESULT FeatureId(IUnknown* feature, int32_t* id) {
  velmar::ComPtr<IFeature> f(feature);
  if (!f) return E_NOINTERFACE;
  LONGLONG oid = 0;
  const HRESULT hr = f->get_OID(&oid);
  if (FAILED(hr)) return hr;
  // The id is written only on success, so callers that start with -1 keep it on failure. Without
  // this range check the cast could turn one feature's id into another's: 4294967301 would become
  // 5.
  if (oid < INT32_MIN || oid > INT32_MAX) {
    LogOIDConversionError(oid);
    return static_cast<HRESULT>(0x80040959);
  }
  *id = static_cast<int32_t>(oid);
  return S_OK;
}

// The range is half open: a snapshot created at 3 and superseded at 5 is current at 3 and 4, but
// not at 5. With both values equal it is current at no generation.
bool Current(const GCPart* f, int16_t g) { return f->createdGen <= g && g < f->supersededGen; }

// The stored extent of a feature in the display's reference (empty when it
// has no shape). The engine keeps it with the cloak, so that committing
// also clears the tiles where a moved or deleted feature was.
WKSEnvelope StoredExtent(IUnknown* feature, IUnknown* displayReference) {
  WKSEnvelope e;
  e.SetEmpty();
  velmar::ComPtr<IFeature> f(feature);
  velmar::ComPtr<IGeometry> shape;
  if (f) f->get_Shape(&shape);
  if (!shape) return e;
  velmar::ComPtr<ISpatialReference> reference(displayReference);
  velmar::ComPtr<ISpatialReference> own;
  shape->get_SpatialReference(&own);
  // The shape is projected only when both references are known; otherwise the extent is taken in
  // the coordinates the shape came with.
  if (reference && own) shape->Project(reference);
  velmar::ComPtr<IEnvelope> envelope;
  if (SUCCEEDED(shape->get_Envelope(&envelope)) && envelope) {
    VARIANT_BOOL empty = VARIANT_TRUE;
    envelope->get_IsEmpty(&empty);
    if (!empty) envelope->QueryWKSCoords(&e);
  }
  return e;
}

}  // namespace

// Finds the layer's record, or creates and registers one, so for a non-null layer the result is
// never null. The key is the pointer value itself, and no reference to the layer is taken here.
VectorContainerList* Skyvane::RecordOfLayer(IUnknown* layer, bool makeCurrent) {
  if (layer == nullptr) return nullptr;
  const int64_t key = static_cast<int64_t>(reinterpret_cast<intptr_t>(layer));
  if (VectorContainerList** found = recordHash.Lookup(key)) {
    if (makeCurrent) currentVectorList = *found;
    return *found;
  }
  auto* record = new VectorContainerList();
  VectorContainerList* kept = currentVectorList;
  // RegisterVectorContainer is given only the layer, so the new record has to be the current one
  // while it runs. The earlier current record comes back afterwards unless the caller asked for
  // the switch.
  currentVectorList = record;
  RegisterVectorContainer(layer);
  if (!makeCurrent) currentVectorList = kept;
  return record;
}

vozDataSet* Skyvane::DataSetOfLayer(IUnknown* layer) {
  LayerInfo* info = layer ? FindLayerInfo(layer) : nullptr;
  return info ? info->dataSet : nullptr;
}

HRESULT Skyvane::BeginEditOperation() {
  // The generation is 16 bits and 32767 marks snapshots that are not
  // superseded: an operation that would reach it is refused.
  if (editGeneration >= kNotSuperseded - 1) return E_FAIL;
  undoGenerations.push_back(editGeneration);
  recordHash.ForEach([&](const int64_t&, VectorContainerList* const& record) {
    if (record == nullptr) return;
    // An operation begun after an undo discards what could have been redone. Say operation 4
    // replaced a snapshot and was undone, leaving generation 3: the snapshot created at 4 is
    // freed, and the one superseded at 4 is open-ended again. The walk runs backwards so that
    // erasing an entry does not shift those still to be visited.
    for (size_t i = record->snapshots.size(); i-- > 0;) {
      GCPart* f = FirstPart(record->snapshots[i]);
      if (f && f->createdGen > editGeneration) {
        VectorContainerList::FreeContainer(record->snapshots[i]);
        record->snapshots.erase(record->snapshots.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (f && f->supersededGen > editGeneration) {
        f->supersededGen = kNotSuperseded;
      }
    }
  });
  redoGenerations.clear();
  // This comes after the pruning, which compares against the generation being left. The number may
  // be one that an undone operation used before; its snapshots are gone by now, so the two cannot
  // mix.
  ++editGeneration;
  return S_OK;
}

// Copies the first part of the live container into a new snapshot stamped with the current
// generation, and closes the feature's earlier snapshots at that generation. Without live vertices
// nothing happens, and a pending feature id stays pending.
void Skyvane::CommitEditContainer(VectorContainerList* record) {
  if (record == nullptr) return;
  GCVertices* edit = record->editContainer;
  if (edit == nullptr || edit->count < 1 || edit->vertices == nullptr) return;
  if (record->featureId < 0 && pendingFeatureId >= 0) {
    record->featureId = pendingFeatureId;
    pendingFeatureId = -1;
  }
  GCPart* F = FirstPart(edit);
  if (F == nullptr) return;
  const int32_t id = F->featureId;
  bool oldestCloaked = false;
  // The walk goes from newest to oldest without stopping early, so oldestCloaked ends with the
  // state of the feature's oldest snapshot. If that one already holds the cloak, the engine is not
  // asked again.
  for (auto it = record->snapshots.rbegin(); it != record->snapshots.rend(); ++it) {
    GCPart* f = FirstPart(*it);
    if (f == nullptr || f->featureId != id) continue;
    if (f->supersededGen > editGeneration) {
      // A second commit of the same feature within generation 4 closes the first snapshot at 4 as
      // well. Being created and superseded at 4, it is never current, so each generation shows
      // only the last commit.
      f->supersededGen = editGeneration;
      (*it)->hidden = 0;
    }
    oldestCloaked = f->cloakedHere && f->cloaked;
  }
  if (!oldestCloaked && record->dataSet && engineManager) {
    const bool cloaked = engineManager->CloakFeature(record->dataSet, id);
    F->cloakedHere = F->cloaked = cloaked ? -1 : 0;
  }
  F->pickOwner = record->pickOwner;
  // The live part is stamped before CopyPart runs, because the snapshot's part is made from it.
  F->createdGen = editGeneration;
  F->supersededGen = kNotSuperseded;

  // Only the vertices of part 0 are taken, up to where part 1 starts. With part 0 at 0, part 1 at
  // 5 and 12 vertices, from is 0, to is 5 and n is 5. The clamps keep the range inside the array
  // and n at zero or more, whatever the parts say.
  const int from = std::clamp(F->firstVertex, 0, edit->count);
  const int to = edit->PartCount() > 1 ? std::clamp(edit->Part(1)->firstVertex, from, edit->count) : edit->count;
  const int n = to - from;
  auto* snapshot = new GCVertices();
  snapshot->kind = edit->kind;
  if (n > 0 && !snapshot->Reserve(n, 1)) {
    delete snapshot;
    return;
  }
  GCVertices::CopyPart(snapshot->Part(0), F, 0);
  if (n > 0) {
    snapshot->vertices = static_cast<GCVertex*>(std::malloc(sizeof(GCVertex) * size_t(n)));
    if (snapshot->vertices == nullptr) {
      snapshot->Free();
      delete snapshot;
      return;
    }
    std::memcpy(snapshot->vertices, edit->vertices + from, sizeof(GCVertex) * size_t(n));
    if (edit->points) {
      snapshot->points = static_cast<WKSPointZ*>(std::malloc(sizeof(WKSPointZ) * size_t(n)));
      // The points are optional: if this allocation fails, the snapshot is still kept, with its
      // vertices and without points.
      if (snapshot->points) std::memcpy(snapshot->points, edit->points + from, sizeof(WKSPointZ) * size_t(n));
    }
  }
  snapshot->count = snapshot->capacity = n;
  snapshot->draped = edit->draped;
  snapshot->scale = edit->scale;
  snapshot->maxDistance2 = edit->maxDistance2;
  snapshot->drapeDistance2 = edit->drapeDistance2;
  snapshot->hidden = 0;
  record->snapshots.push_back(snapshot);
  // The cloak now belongs to the snapshot. If the live part kept these marks, AbortEditOperation
  // would uncloak a feature whose edit has already been committed.
  F->cloakedHere = F->cloaked = 0;
  for (GCVertices* s : record->snapshots) s->hidden = 0;
}

// Builds the feature's geometry in the layer's live container and commits it as a snapshot. With
// cloak the feature is first hidden in the engine and the live part gets its colour, id and owner.
// Missing layers, data sets or ids end the call with S_OK and nothing drawn. A null feature only
// makes the layer's record current and, without cloak, empties the primary container.
HRESULT Skyvane::DrawEditedFeature(IUnknown* layer, IUnknown* feature, bool cloak) {
  if (feature == nullptr) {
    VectorContainerList* record = RecordOfLayer(layer, true);
    if (!cloak && record && record->primary) record->primary->count = 0;
    return S_OK;
  }
  VectorContainerList* record = RecordOfLayer(layer, true);
  if (record == nullptr) return S_OK;
  if (record->primary) record->primary->count = 0;
  vozDataSet* dataSet = DataSetOfLayer(layer);
  if (dataSet == nullptr) return S_OK;
  int32_t id = -1;
  if (FeatureId(feature, &id) != S_OK) return S_OK;
  record->dataSet = dataSet;
  record->featureId = id;
  record->pickOwner = reinterpret_cast<uint64_t>(dataSet);
  pendingFeatureId = id;
  featureEditing = 1;
  const double R = globeRadius > 0 ? globeRadius : 6378137.0;
  if (cloak) {
    // The extent is read from the stored feature and handed over with the cloak, which is how
    // CommitEditsToCache can later learn the old place from QueryCloakedExtent.
    const WKSEnvelope stored = StoredExtent(feature, spatialReference);
    const bool cloaked = engineManager && engineManager->CloakFeature(dataSet, id, &stored);
    if (record->editContainer == nullptr) record->editContainer = new GCVertices(1);
    GCPart* f = FirstPart(record->editContainer);
    f->cloakedHere = f->cloaked = cloaked ? -1 : 0;
    // The colour is either the current GL colour or, when useListColor is set, the one
    // PrepareFeatureSymbol leaves in the record; hence that call comes before the copy.
    if (useListColor == 0) {
      for (int i = 0; i < 4; ++i) f->color[i] = static_cast<float>(currentGLColor[i]);
    } else {
      PrepareFeatureSymbol(layer, feature);
      for (int i = 0; i < 4; ++i) f->color[i] = static_cast<float>(record->color[i]);
    }
    f->pickOwner = record->pickOwner;
    f->featureId = id;
    f->selected = -1;
    record->editContainer->scale = 1.0 / R;
  }
  velmar::ComPtr<IFeature> f(feature);
  velmar::ComPtr<IGeometry> shape;
  if (f) f->get_Shape(&shape);
  if (shape) {
    VARIANT_BOOL noSurface = 0;
    double baseFactor = 1.0, z = 1.0;
    if (SUCCEEDED(GetLayerZFactor(layer, &noSurface, &baseFactor, &z))) record->zFactor = z;
    velmar::ComPtr<ISpatialReference> ownReference;
    shape->get_SpatialReference(&ownReference);
    velmar::ComPtr<ISpatialReference> displayReference(spatialReference);
    if (displayReference && ownReference) shape->Project(displayReference);
    // These modes belong to the whole display and steer the conversion below. They are saved here
    // and put back after it, so a drawing in progress keeps its own settings.
    const uint8_t savedMarker = markerMode, savedEditLine = editLineMode, savedOff = vectorDrawingOff;
    LONG type = 0;
    shape->get_GeometryType(&type);
    if (!record->pointLayer && (record->useFeatureTransform || type == 9 || type == 1 || type == 2)) markerMode = 1;
    else editLineMode = 1;
    symbolHeading = symbolSize = 0.0;
    record->geometryCount = 0;
    if (cloak) {
      // The cloaking call converts the geometry even while vector drawing is switched off; the
      // saved value returns below.
      vectorDrawingOff = 0;
      screenCorrection = 1;
    }
    GeometryToVectorContainers(shape.GetInterfacePtr());
    if (cloak) screenCorrection = 0;
    record->geometryCount = 0;
    record->symbol = nullptr;
    // Project changes the shape in place, so it is taken back to its own reference once the
    // vertices have been built.
    if (displayReference && ownReference) shape->Project(ownReference);
    markerMode = savedMarker;
    editLineMode = savedEditLine;
    vectorDrawingOff = savedOff;
    // The current record is read again after the conversion. If there is none, each record is
    // offered for commit, and those without live vertices are passed over by CommitEditContainer.
    if (currentVectorList) {
      CommitEditContainer(currentVectorList);
    } else {
      recordHash.ForEach([&](const int64_t&, VectorContainerList* const& r) { CommitEditContainer(r); });
    }
  }
  return S_OK;
}

// Both entry points share DrawEditedFeature and differ only in whether the feature is cloaked
// first.
HRESULT Skyvane::CloakAndDrawFeatures(IUnknown* layer, IUnknown* feature) { return DrawEditedFeature(layer, feature, true); }
HRESULT Skyvane::DrawFeatureGeometries(IUnknown* layer, IUnknown* feature) {
  return DrawEditedFeature(layer, feature, false);
}

// Hides a feature without putting a new drawing in its place. Its snapshots that are still open
// end at the current generation; a feature that has no snapshot gets an empty marker, so that undo
// has something to find.
HRESULT Skyvane::CloakFeatures(IUnknown* layer, IUnknown* feature) {
  vozDataSet* dataSet = DataSetOfLayer(layer);
  if (dataSet == nullptr || feature == nullptr) return S_OK;
  int32_t id = -1;
  if (FeatureId(feature, &id) != S_OK) return S_OK;
  if (engineManager) {
    const WKSEnvelope stored = StoredExtent(feature, spatialReference);
    engineManager->CloakFeature(dataSet, id, &stored);
  }
  VectorContainerList* record = RecordOfLayer(layer, true);
  bool found = false;
  for (GCVertices* s : record->snapshots) {
    GCPart* f = FirstPart(s);
    if (f == nullptr || f->featureId != id) continue;
    // A snapshot that was superseded earlier counts too, so no marker is added for a feature the
    // history already knows.
    found = true;
    if (f->supersededGen > editGeneration) f->supersededGen = editGeneration;
  }
  if (!found) {
    record->dataSet = dataSet;
    record->pickOwner = reinterpret_cast<uint64_t>(dataSet);
    record->featureId = id;
    auto* marker = new GCVertices();
    marker->hidden = -1;
    GCPart* f = marker->Part(0);
    f->featureId = id;
    // Created at 0 and superseded at the current generation is the pattern ForEachOwnCloak looks
    // for. A marker made at generation 4 lets undoing 4 uncloak the feature and redoing 4 cloak it
    // again. It has no vertices and is hidden, so it adds nothing to the extent in
    // CommitEditsToCache.
    f->createdGen = 0;
    f->supersededGen = editGeneration;
    f->cloaked = -1;
    record->snapshots.push_back(marker);
  }
  redrawPending = 1;
  return S_OK;
}

// Ends the open snapshots whose first part is marked selected, a mark that
// RefreshSnapshotSelection takes from the engine. Only supersededGen changes, so going back to an
// earlier generation makes them current again.
HRESULT Skyvane::SupersedeSelectedSnapshots() {
  recordHash.ForEach([&](const int64_t&, VectorContainerList* const& record) {
    if (record == nullptr) return;
    for (GCVertices* s : record->snapshots) {
      GCPart* f = FirstPart(s);
      if (f && f->selected && f->supersededGen > editGeneration) f->supersededGen = editGeneration;
    }
  });
  return S_OK;
}

// Empties the live and primary containers but keeps the snapshots and shows them again. The
// engine's cloaks stay as they are; clearing cloakedHere means a later abort will not lift them.
HRESULT Skyvane::ResetLiveContainers() {
  targetPointValid = 0;
  recordHash.ForEach([&](const int64_t&, VectorContainerList* const& record) {
    if (record == nullptr) return;
    if (GCVertices* edit = record->editContainer) {
      for (int i = 0; i < edit->PartCount(); ++i) edit->Part(i)->cloakedHere = 0;
      edit->count = 0;
      // One part is kept, since other methods reach for Part(0) of a live container without
      // checking.
      edit->SetPartCount(1);
      edit->Part(0)->cloakedHere = 0;
      RefreshSnapshotSelection(record->dataSet);
    }
    if (record->primary) {
      record->primary->count = 0;
      record->primary->SetPartCount(1);
    }
    for (GCVertices* s : record->snapshots) s->hidden = 0;
  });
  SetDirty();
  return S_OK;
}

namespace {

// The snapshots that the generation g made or deleted: undoing or redoing g
// shows or hides their features in the engine.
template <class F>
void ForEachOwnCloak(const velmar::Hash<int64_t, VectorContainerList*, velmar::HashProcDjb2>& table, int16_t g,
                     F&& visit) {
  table.ForEach([&](const int64_t&, VectorContainerList* const& record) {
    if (record == nullptr) return;
    for (GCVertices* s : record->snapshots) {
      GCPart* f = FirstPart(s);
      // Two cases match: a snapshot created at g that carries a cloak of its own, and a marker
      // from CloakFeatures, known by its createdGen of 0, that was superseded at g.
      if (f && ((f->createdGen == g && f->cloakedHere) || (f->supersededGen == g && f->createdGen == 0)))
        visit(record, f);
    }
  });
}

}  // namespace

// Steps back one operation. With undo entries 0 and 1 at generation 2, 2 goes onto the redo stack,
// the cloaks of 2 are lifted, and generation 1 becomes current with only 0 left to undo. An empty
// stack changes nothing and still gives S_OK.
HRESULT Skyvane::UndoEditOperation() {
  if (undoGenerations.empty()) return S_OK;
  redoGenerations.push_back(editGeneration);
  // This has to run before editGeneration changes, because it looks for the cloaks of the
  // generation being left.
  ForEachOwnCloak(recordHash, editGeneration, [&](VectorContainerList* record, GCPart* f) {
    if (engineManager) engineManager->UncloakFeature(record->dataSet, f->featureId);
    f->cloaked = 0;
  });
  recordHash.ForEach([&](const int64_t&, VectorContainerList* const& r) { if (r) RefreshSnapshotSelection(r->dataSet); });
  editGeneration = undoGenerations.back();
  undoGenerations.pop_back();
  // Back at the start no edit is showing, so the remaining cloak bits are cleared and the live
  // containers emptied.
  if (undoGenerations.empty()) {
    ClearCloakBits();
    recordHash.ForEach([&](const int64_t&, VectorContainerList* const& record) {
      if (record && record->editContainer) record->editContainer->count = 0;
    });
  }
  return S_OK;
}

HRESULT Skyvane::RedoEditOperation() {
  if (redoGenerations.empty()) return S_OK;
  undoGenerations.push_back(editGeneration);
  // The reverse order of undo: the generation moves first, because the cloaks to set again are
  // those of the generation being entered.
  editGeneration = redoGenerations.back();
  redoGenerations.pop_back();
  ForEachOwnCloak(recordHash, editGeneration, [&](VectorContainerList* record, GCPart* f) {
    if (engineManager) engineManager->CloakFeature(record->dataSet, f->featureId);
    f->cloaked = -1;
  });
  recordHash.ForEach([&](const int64_t&, VectorContainerList* const& r) { if (r) RefreshSnapshotSelection(r->dataSet); });
  return S_OK;
}

// Throws away the live edit: lifts the cloaks its parts still hold, empties the live and primary
// containers and shows the snapshots again.
HRESULT Skyvane::AbortEditOperation() {
  symbolHeading = symbolSize = 0.0;
  // The camera drops what an interactive change of the view has pending.
  if (currentCamera)
    if (const auto camera = nimbrel::om::QueryAs<ICamera>(currentCamera)) camera->QueryPendingOffset(nullptr, nullptr, nullptr);
  recordHash.ForEach([&](const int64_t&, VectorContainerList* const& record) {
    if (record == nullptr) return;
    for (GCVertices* s : record->snapshots) {
      s->hidden = 0;
      if (GCPart* f = FirstPart(s); f && f->supersededGen > editGeneration) f->supersededGen = kNotSuperseded;
    }
    if (GCVertices* edit = record->editContainer) {
      for (int i = 0; i < edit->PartCount(); ++i) {
        GCPart* p = edit->Part(i);
        // Parts that were committed have handed their mark to a snapshot, so only cloaks of
        // uncommitted drawing are lifted here.
        if (!p->cloakedHere) continue;
        if (engineManager) engineManager->UncloakFeature(record->dataSet, p->featureId);
        p->cloakedHere = p->cloaked = 0;
      }
      edit->count = 0;
      edit->Part(0)->cloakedHere = 0;
    }
    if (GCVertices* primary = record->primary) {
      if (GCPart* f = FirstPart(primary); f && f->cloakedHere) {
        if (engineManager) engineManager->UncloakFeature(record->dataSet, f->featureId);
        f->cloakedHere = f->cloaked = 0;
      }
      primary->count = 0;
    }
    RefreshSnapshotSelection(record->dataSet);
  });
  // Only the stack entry is dropped; the generation number stays. Begun from 0, an operation runs
  // as 1; after its abort the next one pushes 1 and runs as 2.
  if (!undoGenerations.empty()) undoGenerations.pop_back();
  if (undoGenerations.empty()) ClearCloakBits();
  return S_OK;
}

// For each layer record, joins the extent of its current snapshots with the extent the engine
// cloaked, and has the layer's cached tiles there deleted.
HRESULT Skyvane::CommitEditsToCache() {
  textureIdHash.RemoveAll();
  // The records are listed first, so the calls into the engine and the layers below do not run
  // inside a walk over recordHash. Key 0 is left out, as it is the internal record and not a
  // layer.
  std::vector<std::pair<int64_t, VectorContainerList*>> records;
  recordHash.ForEach([&](const int64_t& key, VectorContainerList* const& record) {
    if (key != 0 && record != nullptr) records.emplace_back(key, record);
  });
  for (auto& [key, record] : records) {
    WKSEnvelope E;
    E.SetEmpty();
    bool shared = false;
    for (GCVertices* s : record->snapshots) {
      GCPart* f = FirstPart(s);
      if (f == nullptr || s->count < 1 || s->hidden || !Current(f, editGeneration) || s->vertices == nullptr) continue;
      if (f->shared) shared = true;
      for (int i = 0; i < s->count; ++i) {
        const GCVertex& v = s->vertices[i];
        if (v.globe.IsEmpty()) continue;
        if (E.IsEmpty()) {
          E.XMin = E.XMax = v.lon;
          E.YMin = E.YMax = v.lat;
        } else {
          E.XMin = std::min(E.XMin, v.lon);
          E.XMax = std::max(E.XMax, v.lon);
          E.YMin = std::min(E.YMin, v.lat);
          E.YMax = std::max(E.YMax, v.lat);
        }
      }
    }
    WKSEnvelope C;
    C.SetEmpty();
    if (record->dataSet && engineManager) {
      engineManager->QueryExistingTextureIDs(record->dataSet);
      // The snapshots only tell where features are now. For a feature moved from longitude 10 to
      // 12, E lies around 12 and C around 10, and the tiles from 10 to 12 are deleted.
      engineManager->QueryCloakedExtent(record->dataSet, &C);
    }
    if (E.IsEmpty() && C.IsEmpty()) continue;
    tileRefreshFlag = 1;
    if (!editedExtent) {
      IEnvelope* made = nullptr;
      if (FAILED(nimbrel::om::CreateEnvelope(0, 0, 0, 0, nullptr, &made)) || made == nullptr) continue;
      editedExtent.Attach(made);
    }
    velmar::ComPtr<ISpatialReference> reference(spatialReference);
    editedExtent->putref_SpatialReference(reference);
    if (!C.IsEmpty()) {
      if (E.IsEmpty()) {
        E = C;
      } else {
        E.XMin = std::min(E.XMin, C.XMin);
        E.XMax = std::max(E.XMax, C.XMax);
        E.YMin = std::min(E.YMin, C.YMin);
        E.YMax = std::max(E.YMax, C.YMax);
      }
    }
    editedExtent->PutWKSCoords(&E);
    if (shared) tileRefreshFlag = 0;
    IUnknown* layer = reinterpret_cast<IUnknown*>(static_cast<intptr_t>(key));
    // Any result other than S_OK, S_FALSE included, leads to the layer and its selection being
    // refreshed instead.
    if (DeleteLayerCacheTiles(layer, editedExtent, 0, 32, 0, 0) != S_OK) {
      tileRefreshFlag = 0;
      velmar::ComPtr<ILayer> asLayer(layer);
      if (asLayer) {
        RefreshLayer(asLayer);
        RefreshSelection(asLayer);
      }
    }
  }
  // This must come last: it frees the snapshots read above and clears the cloak bits behind
  // QueryCloakedExtent.
  return ClearCloakedFeatures(nullptr);
}

void Skyvane::ClearVectorContainers() {
  // The flag is lowered while the containers are freed and then restored, so the value
  // CommitEditsToCache has just set outlives this call.
  const uint8_t keptRefresh = tileRefreshFlag;
  tileRefreshFlag = 0;
  recordHash.ForEach([&](const int64_t&, VectorContainerList* const& record) {
    if (record == nullptr) return;
    for (auto it = record->snapshots.rbegin(); it != record->snapshots.rend(); ++it)
      VectorContainerList::FreeContainer(*it);
    record->snapshots.clear();
  });
  tileRefreshFlag = keptRefresh;
  editGeneration = 0;
}

void Skyvane::ClearCloakBits() {
  if (engineManager == nullptr) return;
  recordHash.ForEach([&](const int64_t& key, VectorContainerList* const& record) {
    if (key != 0 && record && record->dataSet) engineManager->ClearCloakBit(record->dataSet);
  });
}

// The layer only decides whose cloak bits are cleared. The containers and layer records are
// dropped for all layers in either case.
HRESULT Skyvane::ClearCloakedFeatures(IUnknown* layer) {
  if (layer) {
    if (vozDataSet* dataSet = DataSetOfLayer(layer); dataSet && engineManager) engineManager->ClearCloakBit(dataSet);
  } else {
    recordHash.ForEach([&](const int64_t& key, VectorContainerList* const& record) {
      if (key == 0 || record == nullptr || record->dataSet == nullptr) return;
      if (engineManager) engineManager->ClearCloakBit(record->dataSet);
      // A record standing under a second key is skipped on the next visit, because its data set is
      // null by then.
      record->dataSet = nullptr;
    });
    if (currentVectorList) currentVectorList->dataSet = nullptr;
  }
  ClearVectorContainers();
  recordHash.ForEach([&](const int64_t&, VectorContainerList* const& record) {
    if (record == nullptr) return;
    VectorContainerList::FreeContainer(record->primary);
    VectorContainerList::FreeContainer(record->editContainer);
    record->feature = nullptr;
  });
  DropLayerRecords();
  deferredDrawContainer.clear();
  return S_OK;
}

// Record pointers obtained from RecordOfLayer are invalid after this call; only the internal
// record survives.
void Skyvane::DropLayerRecords() {
  // A record may stand under more than one key: each is freed once.
  std::vector<VectorContainerList*> others;
  recordHash.ForEach([&](const int64_t& key, VectorContainerList* const& record) {
    if (key != 0 && record != nullptr && record != internalDataSetRecord &&
        std::find(others.begin(), others.end(), record) == others.end())
      others.push_back(record);
  });
  for (VectorContainerList* record : others) {
    delete record->internalDataSet;
    record->internalDataSet = nullptr;
    delete record;
  }
  recordHash.RemoveAll();
  // The internal record goes back under key 0, where SelectEditFeature looks for it. It also
  // becomes the current one, since currentVectorList may point to a record just deleted.
  if (internalDataSetRecord) recordHash.SetAt(0, internalDataSetRecord);
  currentVectorList = internalDataSetRecord;
}

HRESULT Skyvane::put_WithinEditingSession(VARIANT_BOOL on) {
  const VARIANT_BOOL value = on != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  // Setting the same state again must not reach ClearCloakedFeatures, which would drop the edit
  // graphics. A real change, in either direction, does drop them.
  if (value == withinEditingSession) return S_OK;
  withinEditingSession = value;
  if (engineManager) engineManager->SetIsWithinEditingSession(value != 0);
  return ClearCloakedFeatures(nullptr);
}

HRESULT Skyvane::get_WithinEditingSession(VARIANT_BOOL* on) {
  if (on == nullptr) return E_POINTER;
  *on = withinEditingSession != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// Makes the layer's record current and prepares its symbol for the feature. A null layer selects
// the internal record, if there is one; a null feature leaves id at -1 and turns featureEditing
// off. A failed id read returns before any state has changed.
HRESULT Skyvane::SelectEditFeature(IUnknown* layer, IUnknown* feature) {
  if (layer == nullptr) {
    if (VectorContainerList** found = recordHash.Lookup(0)) currentVectorList = *found;
    return S_OK;
  }
  int32_t id = -1;
  if (feature) {
    const HRESULT hr = FeatureId(feature, &id);
    if (hr != S_OK) return hr;
  }
  featureEditing = id >= 0 ? 1 : 0;
  VectorContainerList* record = RecordOfLayer(layer, true);
  record->featureId = id;
  if (record->dataSet == nullptr) record->dataSet = DataSetOfLayer(layer);
  VARIANT_BOOL noSurface = 0;
  double baseFactor = 1.0, z = 1.0;
  if (SUCCEEDED(GetLayerZFactor(layer, &noSurface, &baseFactor, &z))) record->zFactor = z;
  PrepareFeatureSymbol(layer, feature);
  return S_OK;
}

HRESULT Skyvane::IsFeatureEdited(IUnknown* layer, IUnknown* feature, VARIANT_BOOL* edited) {
  if (edited) *edited = VARIANT_FALSE;
  if (layer == nullptr || feature == nullptr) return S_FALSE;
  // The lookup may create a record for a layer not seen before, but it leaves the current record
  // alone.
  VectorContainerList* record = RecordOfLayer(layer, false);
  // Without per-feature cloaking, each feature of the layer counts as edited.
  if (record->perFeatureCloaking == 0) {
    if (edited) *edited = VARIANT_TRUE;
    return S_OK;
  }
  int32_t id = -1;
  if (FeatureId(feature, &id) != S_OK) return S_FALSE;
  // The generation is not checked, so superseded snapshots and markers count as well.
  for (GCVertices* s : record->snapshots) {
    if (GCPart* f = FirstPart(s); f && f->featureId == id) {
      if (edited) *edited = VARIANT_TRUE;
      return S_OK;
    }
  }
  return S_FALSE;
}

// Copies the engine's selection into the snapshots of one data set. The id of the first part
// decides for all parts of a snapshot, and SupersedeSelectedSnapshots relies on the result.
void Skyvane::RefreshSnapshotSelection(vozDataSet* dataSet) {
  if (dataSet == nullptr || engineManager == nullptr) return;
  recordHash.ForEach([&](const int64_t&, VectorContainerList* const& record) {
    if (record == nullptr || record->dataSet != dataSet) return;
    for (GCVertices* s : record->snapshots) {
      GCPart* f = FirstPart(s);
      if (f == nullptr) continue;
      const int16_t selected = engineManager->IsOIDSelected(dataSet, f->featureId) ? -1 : 0;
      for (int i = 0; i < s->PartCount(); ++i) s->Part(i)->selected = selected;
    }
  });
}
