// The parts of the cache generator that the cache and cook work still brings:
// least bodies, so that the job entry dispatches to them as it will.
#include "jobs/CacheGenerator.h"

void CacheGenerator::ReleaseCacheObjects() {}

void CacheGenerator::ReleaseSceneWriter() {}

HRESULT CacheGenerator::SetupSceneWriter(IJSONObject*, IUnknown*, const String&, bool*) { return S_OK; }

HRESULT CacheGenerator::ParseCookOptions(LONG, LONG, JobOptionsResult*) { return S_OK; }

HRESULT CacheGenerator::CookPointLayer(IUnknown*, LONG, IEnvelope*, LONG, LONG, LONG, ITrackCancel*, BSTR,
                                       i3slib::i3s::LayerCookResult*, IJSONObject*, bool, const String&) {
  return E_NOTIMPL;
}

HRESULT CacheGenerator::Do3DObjectCache(LONG, ITrackCancel*, i3slib::i3s::LayerCookResult*, bool, const String&,
                                        ILayerGlobeProperties*, IJSONObject*, bool) {
  return E_NOTIMPL;
}

HRESULT CacheGenerator::GenerateTileCacheArea(IEnvelope*, LONG, LONG, LONG, ITrackCancel*, ILayerGlobeProperties*) {
  return E_NOTIMPL;
}

HRESULT CacheGenerator::GenerateCache() { return E_NOTIMPL; }

HRESULT CacheGenerator::WriteTile(LONG, LONG, LONG, LONG, SAFEARRAY**) { return E_NOTIMPL; }


void CacheGenerator::ReportVectorOverflow(int) {}

HRESULT CacheGenerator::DeleteTilesInAreaOf(IEnvelope*, LONG, LONG, ITrackCancel*) { return E_NOTIMPL; }

HRESULT CacheGenerator::TileFootprint(int, int, int64_t, int64_t, bool* outside) {
  *outside = false;
  if (!areaMode_ || !areaGeometry_) return S_OK;
  return E_NOTIMPL;
}
