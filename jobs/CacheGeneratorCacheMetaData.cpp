// The cache metadata record of a 3D object cook: the layer information the
// tree library makes from the job's writer parameters and the scene writer's
// byte counters.
#include "i3s/SceneLayerWriter.h"
#include "jobs/CacheGenerator.h"
#include "platform/arborell/I3sExporter.h"
#include "platform/arborell/MLTDataReadWriter.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/PropertyValues.h"

using nimbrel::om::Ref;

// The record is attached to the cook result as the last step, so a failure while building it
// leaves the caller's object as it was. A null result object gives E_POINTER, other failures
// E_FAIL.
HRESULT CacheGenerator::WriteCacheMetaData(IJSONObject* cookResult, const String& layerName, LONG featureCount,
                                           LONG nodeCount) {
  if (cookResult == nullptr) return E_POINTER;
  Ref<IPropertySet> properties;
  if (FAILED(PlinCreateInstance(CLSID_PropertySet, nullptr, CLSCTX_INPROC_SERVER, IPropertySet::kIID,
                                properties.put_void())) ||
      !properties)
    return E_FAIL;
  // The layer's URI is handed over twice, in this property set and in the writer parameters below;
  // a change to one has to be made to the other.
  nimbrel::om::WriteTextProperty(properties.get(), u"URI", BString(std::u16string_view(layerUri_)));
  nimbrel::om::WriteTextProperty(properties.get(), u"layerType", BString(u"3DObject"));
  MLT::MLT_DataReadWriterParams params(optionPropertySet_.get(), layer_.get(), nullptr, nullptr);
  MLT::MLT_DataReadWriterParams::CopyText(params.layerName, layerName.c_str());
  MLT::MLT_DataReadWriterParams::CopyText(params.layerUri, layerUri_.c_str());
  params.featureCount = featureCount;
  params.existingNodeCount = nodeCount;
  // Stays null when the job has no scene writer, and the layer information is then requested
  // without byte counters.
  double* counters = nullptr;
  if (sceneWriter_ != nullptr) sceneWriter_->GetByteCounters(&counters);
  Ref<IJSONObject> info;
  if (!i3sExporter::GenerateI3SLayerInfo(properties.get(), &params, counters, info.put()) || !info) return E_FAIL;
  // Success codes are all returned as S_OK and failure codes as E_FAIL, so the reason for a failed
  // AddObject does not reach the caller.
  return SUCCEEDED(cookResult->AddObject(BString(u"i3SCacheMetaData").Get(), info.get())) ? S_OK : E_FAIL;
}
