#pragma once
// The job container of the object model: what a geoprocessing job hands a
// cache generator. It holds the job's layers (fetched by index) and the job
// context, the host object the job runs in (a display, for globe caches).
//
// Slots (ours: callers name only the layer at an index and the context):
// 3 the layer count; 4 the layer at an index (E_INVALIDARG outside the
// list); 5 appends a layer; 6 the job context (null and S_FALSE when none);
// 7 sets it (null clears it).
#include "platform/com/ComTypes.h"

struct ILayer;

struct IJobContainer : IUnknown {
  NIMBREL_IID("AE6300EA-4043-492A-B72C-A61D6656D3D8")
  virtual HRESULT get_LayerCount(LONG* count) = 0;            // 3
  virtual HRESULT get_Layer(LONG index, ILayer** layer) = 0;  // 4
  virtual HRESULT AddLayer(ILayer* layer) = 0;                // 5 (E_POINTER for null)
  virtual HRESULT get_JobContext(IUnknown** context) = 0;     // 6
  virtual HRESULT putref_JobContext(IUnknown* context) = 0;   // 7
};

namespace nimbrel::om {

HRESULT CreateJobContainer(IJobContainer** out);

}  // namespace nimbrel::om
