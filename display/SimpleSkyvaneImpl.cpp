// The engine side of the display as documents, cache jobs and the texture
// callbacks reach it: binding to the host's scene, the direct-draw probe
// and the progress of a multi-LOD cook.
#include <cmath>
#include <mutex>

#include "display/Skyvane.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/CookingHost.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/SpatialReference.h"

namespace {

constexpr IID kSceneIid = MakeGuid("787F54E2-BA26-11D2-92F8-44D1F8C00000");
constexpr IID kProjectedIid = MakeGuid("F94E4C00-1DD1-11B2-BF4E-08002022F573");
// The scene cache generator the cooking host's jobs run on.
constexpr CLSID kCacheGeneratorClass = MakeGuid("DF70D84E-D556-454F-B416-E926A2BFF410");

IUnknown* QueryAs(IUnknown* from, REFIID iid) {
  void* p = nullptr;
  if (from == nullptr || FAILED(from->QueryInterface(iid, &p))) return nullptr;
  return static_cast<IUnknown*>(p);
}

// Calls slot n of an interface with one pointer argument.
HRESULT CallSlotWithPointer(IUnknown* object, int slot, void* argument) {
  using Fn = HRESULT (*)(IUnknown*, void*);
  return (*reinterpret_cast<Fn**>(object))[slot](object, argument);
}

}  // namespace

bool SimpleSkyvane::BindSceneReference(IUnknown* scene) {
  IUnknown* sceneItf = QueryAs(scene, kSceneIid);
  ISpatialReference* reference = nullptr;
  if (sceneItf) CallSlotWithPointer(sceneItf, 22, &reference);
  if (sceneItf) sceneItf->Release();
  if (!reference) return false;
  bool found = false;
  auto* geographic =
      static_cast<IGeographicCoordinateSystem*>(QueryAs(reference, __uuidof(IGeographicCoordinateSystem)));
  if (!geographic) {
    if (IUnknown* projected = QueryAs(reference, kProjectedIid)) {
      CallSlotWithPointer(projected, 31, &geographic);
      projected->Release();
    }
  }
  if (geographic) {
    IDatum* datum = nullptr;
    geographic->get_Datum(&datum);
    if (datum) {
      ISpheroid* spheroid = nullptr;
      datum->get_Spheroid(&spheroid);
      if (spheroid) {
        double a = NAN, b = NAN;
        spheroid->get_SemiMajorAxis(&a);
        spheroid->get_SemiMinorAxis(&b);
        if (!std::isnan(a) && !std::isnan(b)) {
          globeRadius = (2.0 * a + b) / 3.0;
          found = true;
        }
        spheroid->Release();
      }
      datum->Release();
    }
    geographic->Release();
  }
  if (displayTransformation) CallSlotWithPointer(displayTransformation.GetInterfacePtr(), 31, reference);
  if (spatialReference) spatialReference->Release();
  spatialReference = reference;  // keeps the reference the scene handed out
  return found;
}

HRESULT SimpleSkyvane::Initialize(IUnknown* scene) {
  hostScene = scene;  // not counted: the scene outlives its display
  // Without a scene, a coordinate system or a known spheroid the radius is unknown.
  globeRadius = -1.0;
  if (scene != nullptr) BindSceneReference(scene);
  if (document) CallSlotWithPointer(document.GetInterfacePtr(), 14, scene);
  cancelledField = 0;
  // Only an outer object that aggregates the display answers the cooking
  // host; the display never does.
  IUnknown* cookingHost = nullptr;
  if (SUCCEEDED(GetControllingUnknown()->QueryInterface(ICookingHost::kIID, reinterpret_cast<void**>(&cookingHost))) &&
      cookingHost != nullptr) {
    cookingHost->Release();  // an interface of our own outer object
    if (MLT::MLT_Handler* handler = Handler()) {
      handler->Init(true);
      handler->InitFutures(nullptr);
      cookJob = nullptr;
      cookJob.CreateInstance(kCacheGeneratorClass, nullptr, CLSCTX_INPROC_SERVER);
    }
  }
  return S_OK;
}

HRESULT SimpleSkyvane::SupportsDirectDraw(VARIANT_BOOL* supported) {
  if (supported == nullptr) return E_POINTER;
  *supported = VARIANT_FALSE;
  // The property set class is made once and let go before the probe (the
  // probe may hand back a set of its own, which is released here).
  IUnknown* probeSet = nullptr;
  if (SUCCEEDED(PlinCreateInstance(CLSID_PropertySet, nullptr, CLSCTX_INPROC_SERVER, IPropertySet::kIID,
                                   reinterpret_cast<void**>(&probeSet))) &&
      probeSet != nullptr)
    probeSet->Release();
  IUnknown* returned = nullptr;
  const HRESULT hr = ProbeDirectDraw(nullptr, supported, &returned);
  if (returned != nullptr) returned->Release();
  return hr;
}

HRESULT SimpleSkyvane::get_CurrentSymbolIndex(LONG* index) {
  if (index == nullptr) return E_POINTER;
  // Widened with its sign: "none" (-1) stays -1, and the flag in bit 15
  // makes the value negative; callers keep the low 15 bits.
  *index = currentSymbolIndex;
  return S_OK;
}

HRESULT SimpleSkyvane::get_ObjectPointer(void** object) {
  if (object == nullptr) return E_POINTER;
  *object = static_cast<SimpleSkyvane*>(this);
  return S_OK;
}

HRESULT SimpleSkyvane::get_ProgressMessage(BSTR* message) {
  if (message == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> hold(progressLock);
  *message = SysAllocString(progressMessage.c_str());
  return *message ? S_OK : E_OUTOFMEMORY;
}

HRESULT SimpleSkyvane::get_ProgressPercent(LONG* percent) {
  if (percent == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> hold(progressLock);
  // A step without a total yet is at 0 (no division by 0).
  *percent = progressMaximum > 0
                 ? static_cast<LONG>(static_cast<double>(progressPosition) / progressMaximum * 100.0)
                 : 0;
  return S_OK;
}

void SimpleSkyvane::SetInterfacePtr(velmar::ComPtr<IGeometryEnvironment>& target,
                                    const velmar::ComPtr<IUnknown>& source) {
  target.QueryFromCopy(source);
}

bool SimpleSkyvane::IsSameComObject(IUnknown* a, IUnknown* b) { return !velmar::ComPtr<IUnknown>(a).IsEqualObject(b); }
