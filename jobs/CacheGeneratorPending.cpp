// The parts of the cache generator that the cook work still brings: least
// bodies, so that the job entry dispatches to them as it will.
#include "jobs/CacheGenerator.h"

HRESULT CacheGenerator::Do3DObjectCache(LONG, ITrackCancel*, i3slib::i3s::LayerCookResult*, bool, const String&,
                                        ILayerGlobeProperties*, IJSONObject*, bool) {
  return E_NOTIMPL;
}
