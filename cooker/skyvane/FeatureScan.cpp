// The first cook step: the layer draws every feature into the display while
// the feature-scan flag is set, so that the tree library records each one
// into leaf nodes; and the layer's transparency carried into its symbols.
#include <cfloat>
#include <cstdint>

#include "cooker/CookValues.h"
#include "cooker/skyvane/CookEntry.h"
#include "display/HostSlots.h"
#include "framework/ComPtr.h"
#include "display/SimpleSkyvane.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/LayerTags.h"
#include "platform/objectmodel/Legend.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/objectmodel/Transformations.h"
#include "platform/plinthos/ConversionErrors.h"

using velmar::ComPtr;

namespace {

constexpr char16_t kWgs84Text[] =
    u"GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],"
    u"PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.017453292519943295]]";

// What the scan changes on the progress display, put back at its end.
struct ProgressState {
  ComPtr<ICancelTracker> tracker;
  ComPtr<IUnknown> progressor;
  ComPtr<IStepProgressor> steps;
  LONG savedSetting = 0;
  LONG range[4] = {0, 0, 0, 0};  // start, end, step, position
};

}  // namespace

IUnknown* cooker::CachedGeographicReference(IUnknown** slot) {
  if (*slot == nullptr) {
    ComPtr<ISpatialReference> wgs84;
    if (ComPtr<ISpatialReferenceFromText> fromText{CLSID_SpatialReferenceEnvironment}) {
      BSTR text = SysAllocString(kWgs84Text);
      fromText->CreateFromText(text, &wgs84);
      SysFreeString(text);
    }
    if (wgs84) {
      *slot = wgs84.GetInterfacePtr();
      (*slot)->AddRef();
    }
  }
  return *slot;
}

void cooker::ReadLayerHeights(IUnknown* layer, double* offset, double* factor) {
  *offset = 0.0;
  *factor = 1.0;
  ComPtr<ILayerExtensions> extensions(layer);
  if (!extensions) return;
  LONG count = 0;
  extensions->get_ExtensionCount(&count);
  for (LONG i = 0; i < count; ++i) {
    ComPtr<IUnknown> extension;
    if (FAILED(extensions->get_Extension(i, &extension)) || !extension) continue;
    ComPtr<ILayerGlobeProperties> globe(extension.GetInterfacePtr());
    if (!globe) continue;
    ComPtr<ILayerHeightProperties> heights;
    if (globe->get_HeightProperties(&heights) == S_OK && heights) {
      double v = 0.0;
      if (SUCCEEDED(heights->get_BaseHeight(&v))) *offset = v;
      v = 1.0;
      if (SUCCEEDED(heights->get_HeightFactor(&v))) *factor = v;
    }
    return;
  }
}

HRESULT SimpleSkyvane::ScanFeatures(SimpleSkyvane* display, IUnknown* layerUnknown) {
  if (display == nullptr || layerUnknown == nullptr) return E_POINTER;
  MLT::MLT_Handler* h = display->Handler();
  MLT::MLT_CookerContext* ctx = h != nullptr ? h->GetCookerContext() : nullptr;
  if (ctx == nullptr) return E_UNEXPECTED;
  ComPtr<IFeatureLayer> layer(layerUnknown);
  if (!layer) return E_FAIL;

  // 1: the per-scan values of the cooker context.
  ctx->leafCount = 0;
  for (int i = 0; i < 3; ++i) {
    ctx->boundsMin[i] = DBL_MAX;
    ctx->boundsMax[i] = -DBL_MAX;
  }
  ctx->runningSum = 0.0;
  ctx->sampleCount = 0;

  // 2: the feature class.
  ComPtr<IFeatureClass> featureClass;
  if (FAILED(layer->get_FeatureClass(&featureClass)) || !featureClass) return E_FAIL;

  // 3 and 4: a geographic scene draws the layer in WGS 1984, the display
  // keeping the first reference it made.
  const bool geographic = cooker::IsGeographicCode(display->wkid);
  if (geographic) {
    ComPtr<ISpatialReference> held(cooker::CachedGeographicReference(&display->geographicReference));
    layer->putref_SpatialReference(held.GetInterfacePtr());
  }

  // 5 and 6: z offset and factor.
  double zOffset = 0.0;
  double zFactor = 1.0;
  cooker::ReadLayerHeights(layerUnknown, &zOffset, &zFactor);
  double f = zFactor;
  if (cooker::CookValues::ratioD != 1.0) f = f / cooker::CookValues::zUnitRatioA;
  display->put_ZOffset(zOffset);
  ApplyLayerTransparency(display, layerUnknown);
  if (!geographic) f = f / cooker::CookValues::linearUnitDivisorC;
  display->put_ZFactor(f);

  // 7: from here every drawing call is tree content.
  display->featureScanFlag = 1;
  h->SetZProperties(zOffset, f);

  // 8: the features to draw, and the phase.
  LONGLONG count = 0;
  HRESULT hr = featureClass->FeatureCount(nullptr, &count);
  if (FAILED(hr)) {
    display->featureScanFlag = 0;
    return hr;
  }
  if (count > INT32_MAX || count < INT32_MIN) {
    LogCountConversionError(count);
    display->featureScanFlag = 0;
    return E_COUNT_DOES_NOT_FIT;
  }
  ctx->featureCount = static_cast<int32_t>(count);
  LONG phase = 1;
  if (ComPtr<ILayerSelection> selection{layerUnknown}) {
    ComPtr<ISelectionSet> set;
    if (SUCCEEDED(selection->get_SelectionSet(&set)) && set) {
      VARIANT_BOOL only = VARIANT_FALSE;
      if (ComPtr<ISelectionOnly> flag{set.GetInterfacePtr()}) flag->get_SelectionOnly(&only);
      LONG selected = 0;
      if (only == VARIANT_TRUE && SUCCEEDED(set->get_Count(&selected)) && selected != 0) {
        ctx->featureCount = selected;
        phase = 4;
      }
    }
  }

  // 9: the library learns the class and the references.
  if (display->ResetNodeCount(featureClass.GetInterfacePtr()) != S_OK) {
    display->featureScanFlag = 0;
    return E_FAIL;
  }

  // 10: reporting on, the layer shown.
  ctx->leafCount = 0;
  h->SetReportProgress(true);
  const HRESULT shown = display->ShowLayer(layerUnknown);

  // 11: a projected scene draws the layer in the cook's reference.
  if (!geographic) {
    ComPtr<ISpatialReference> reference;
    SimpleSkyvane::OutputSpatialReference(display->wkid, h->GetOutputWKT(), display->verticalWkid, &reference);
    layer->putref_SpatialReference(reference.GetInterfacePtr());
  }

  // 12: the environment's setting held at -1 while the layer draws.
  ComPtr<ITransformationChoice> environment(CLSID_SpatialReferenceEnvironment);
  SHORT savedEnvironment = 0;
  if (environment) {
    environment->get_HeldSetting(&savedEnvironment);
    environment->put_HeldSetting(-1);
  }
  display->drawMarkerByte = 0;
  display->drawMarkerValue = -1;

  // 13: the progress display counts the features.
  MLT::MLT_CancelHolder* holder = h->GetCancelHolder();
  ProgressState progress;
  progress.tracker = ComPtr<ICancelTracker>(holder->tracker);
  if (holder->tracker != nullptr && !cooker::TrackerSaysGoOn(holder->tracker)) holder->SetCancelled();
  if (!holder->IsCancelled() && progress.tracker &&
      progress.tracker->get_Progressor(&progress.progressor) == S_OK && progress.progressor) {
    progress.tracker->get_CheckTime(&progress.savedSetting);
    progress.tracker->put_CheckTime(-1);
    // The four values are saved before the message, which empties the
    // range, so that the progressor is left as the host had it.
    progress.steps = ComPtr<IStepProgressor>(progress.progressor.GetInterfacePtr());
    if (progress.steps) {
      progress.steps->get_MinRange(&progress.range[0]);
      progress.steps->get_MaxRange(&progress.range[1]);
      progress.steps->get_StepValue(&progress.range[2]);
      progress.steps->get_Position(&progress.range[3]);
    }
    BSTR message = SysAllocString(u"Scanning features");
    display->SetProgressMessage(message, 0);
    SysFreeString(message);
    if (progress.steps) progress.steps->put_MaxRange(progress.range[0] + ctx->featureCount);
    progress.tracker->putref_Progressor(progress.progressor.GetInterfacePtr());
  } else {
    progress.progressor = nullptr;
  }

  // 14: the draw.
  ComPtr<IDisplay> drawing(static_cast<IUnknown*>(static_cast<IMultiLODTree*>(display)));
  hr = layer->Draw(phase, drawing.GetInterfacePtr(), holder->tracker);

  // 15: clean-up in its order. The progress display is put back whether or
  // not the scan was cancelled: a host's progressor never stays changed.
  // The layer is reset through any of its interfaces (a layer without the
  // symbol renderer interface still has a drawing delegate); the reset also
  // ends the recording, so the last feature's leaves are written here.
  if (IUnknown* kind = QueryHostInterface(layerUnknown, ILayerSymbolRenderer::kIID)) {
    display->ResetLayerDrawObject(kind);
    kind->Release();
  } else {
    display->ResetLayerDrawObject(layerUnknown);
  }
  if (display->auxiliaryObject != nullptr) {
    display->auxiliaryObject->Release();
    display->auxiliaryObject = nullptr;
  }
  if (holder->tracker != nullptr && !cooker::TrackerSaysGoOn(holder->tracker)) holder->SetCancelled();
  if (progress.progressor) {
    progress.tracker->put_CheckTime(progress.savedSetting);
    if (progress.steps) {
      progress.steps->put_MinRange(progress.range[0]);
      progress.steps->put_MaxRange(progress.range[1]);
      progress.steps->put_StepValue(progress.range[2]);
      progress.steps->put_Position(progress.range[3]);
    }
    progress.tracker->putref_Progressor(progress.progressor.GetInterfacePtr());
  }
  if (environment) environment->put_HeldSetting(savedEnvironment);
  if (shown == 1) display->HideLayer(layerUnknown);

  // 16: the running sum becomes a mean.
  if (ctx->sampleCount > 0) ctx->runningSum /= ctx->sampleCount;
  display->featureScanFlag = 0;
  return hr;
}

HRESULT SimpleSkyvane::ApplyLayerTransparency(SimpleSkyvane*, IUnknown* layer) {
  if (layer == nullptr) return E_POINTER;
  ComPtr<ILayerSymbolRenderer> kind(layer);
  if (!kind) return S_FALSE;
  SHORT percent = 0;
  if (IUnknown* transparency = QueryHostInterface(layer, IID_LayerTransparency)) {
    CallHostSlot(transparency, 8, &percent);
    transparency->Release();
  }
  ComPtr<IUnknown> renderer;
  if (FAILED(kind->get_SymbolRenderer(&renderer)) || !renderer) return S_FALSE;
  ComPtr<ILegendInfo> legend(renderer.GetInterfacePtr());
  if (!legend) return S_FALSE;
  const int t = static_cast<int>(percent * 255.0 / 100.0);
  LONG groups = 0;
  legend->get_LegendGroupCount(&groups);
  for (LONG g = 0; g < groups; ++g) {
    ComPtr<ILegendGroup> group;
    if (FAILED(legend->get_LegendGroup(g, &group)) || !group) continue;
    LONG classes = 0;
    group->get_ClassCount(&classes);
    for (LONG c = 0; c < classes; ++c) {
      ComPtr<ILegendClass> item;
      if (FAILED(group->get_Class(c, &item)) || !item) continue;
      ComPtr<IUnknown> symbol;
      if (FAILED(item->get_Symbol(&symbol)) || !symbol) continue;
      ComPtr<IFillSymbol> fill(symbol.GetInterfacePtr());
      if (!fill) continue;
      ComPtr<IColor> color;
      if (FAILED(fill->get_Color(&color)) || !color) continue;
      BYTE alpha = 255;
      color->get_Transparency(&alpha);
      if (alpha == 255) color->put_Transparency(static_cast<BYTE>((255 - t) & 0xFF));
      fill->put_Color(color.GetInterfacePtr());
    }
  }
  return S_OK;
}
