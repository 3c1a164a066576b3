// The layer's extent from its data set.
#include "display/Skyvane.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/orbicon/DataSet.h"

void Skyvane::UpdateLayerExtent(ILayer* layer, vozDataSet* dataSet) {
  if (layer == nullptr || dataSet == nullptr) return;
  ILayerGlobeProperties* properties = nullptr;
  if (GetLayerGlobeProperties(layer, &properties) != S_OK || properties == nullptr) return;
  IEnvelope* existing = nullptr;
  properties->get_LayerExtent(layer, &existing);
  VARIANT_BOOL empty = VARIANT_TRUE;
  if (existing != nullptr) {
    existing->get_IsEmpty(&empty);
    existing->Release();
  }
  if (!empty) {
    properties->Release();
    return;
  }
  double e[6] = {};
  dataSet->GetExtent(e);
  IEnvelope* extent = nullptr;
  PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_INPROC_SERVER, IEnvelope::kIID,
                     reinterpret_cast<void**>(&extent));
  if (extent != nullptr) {
    extent->PutCoords(e[2], e[0], e[3], e[1]);
    extent->put_ZMin(e[4]);
    extent->put_ZMax(e[5]);
    IGlobeScene* scene = nullptr;
    if (globe != nullptr) globe->QueryInterface(IGlobeScene::kIID, reinterpret_cast<void**>(&scene));
    if (scene != nullptr) {
      ISpatialReference* reference = nullptr;
      scene->get_SpatialReference(&reference);
      if (reference != nullptr) {
        extent->putref_SpatialReference(reference);
        reference->Release();
      }
      scene->Release();
    }
    properties->put_LayerExtent(extent);
    extent->Release();
  }
  properties->Release();
}
