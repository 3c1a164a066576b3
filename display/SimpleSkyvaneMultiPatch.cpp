// The display's multipatch drawing (IDisplay3DPriv3 slot 50). While a
// feature scan records a layer, multipatches go to the multi-LOD tree
// handler, which records them into the current leaf. Otherwise the handler
// may take one; outside the drawing modes it goes to the vector containers;
// else the object model's multipatch drawer draws it into the display's
// drawing tree, which becomes an object feature of the tile being made or
// is drawn at once.
#include <cmath>

#include "display/IDisplay3D.h"
#include "display/IMultiLODTree.h"
#include "display/SimpleSkyvane.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/DataSource.h"
#include "platform/orbicon/EngineTypes.h"
#include "platform/plinthos/Random15.h"
#include "datasources/ZyrVectorSource.h"
#include "render/MultiPatchDrawer.h"
#include "render/cachetree/GCacheTree.h"

HRESULT SimpleSkyvane::DrawWithMultiPatchDrawer(IGeometry* multipatch, bool wholeParts) {
  velmar::ComPtr<IMultiPatch> isMultiPatch;
  multipatch->QueryInterface(__uuidof(IMultiPatch), reinterpret_cast<void**>(&isMultiPatch));
  if (!isMultiPatch) return S_OK;
  if (!multiPatchDrawer) {
    nimbrel::render::RegisterMultiPatchDrawer();
    multiPatchDrawer.CreateInstance(CLSID_MultiPatchDrawer);
  }
  velmar::ComPtr<IMultiPatchDrawer> drawer(multiPatchDrawer.GetInterfacePtr());
  if (!drawer) return E_FAIL;
  MLT::MLT_Handler* h = Handler();
  velmar::ComPtr<IGeometry> geometry = GeometryInReference(multipatch, h != nullptr ? h->spatialReference : nullptr);
  IUnknown* self = nullptr;
  QueryInterface(__uuidof(IDisplay3D), reinterpret_cast<void**>(&self));
  const HRESULT hr = drawer->SetGeometry(geometry, self);
  if (self != nullptr) self->Release();
  if (FAILED(hr)) return hr;
  const LONG savedFlags = drawFlags;
  drawer->Begin();
  LONG n = 0;
  drawer->get_PartCount(&n);
  if (n < 1) {
    drawer->DrawPart(0);
  } else if (wholeParts) {
    for (LONG i = 0; i < n; ++i) drawer->DrawPart(i);
  } else {
    // Opaque parts first, then the translucent ones.
    for (LONG pass = 1; pass <= 2; ++pass)
      for (LONG i = 0; i < n; ++i)
        if (selectedPart < 0 || i == selectedPart) drawer->DrawPart(pass * n + i);
  }
  drawer->End();
  drawer->Finish();
  drawFlags = savedFlags;
  return S_OK;
}

HRESULT SimpleSkyvane::DrawMultiPatch(IGeometry* multipatch) {
  if (multipatch == nullptr) return E_INVALIDARG;
  MLT::MLT_Handler* h = Handler();
  IMultiLODTree* lodTree = static_cast<IMultiLODTree*>(this);
  const bool recording = featureScanFlag != 0 && h != nullptr;
  if (recording) {
    if (h->RecordingDepth() == 0) {
      h->DrawMultiPatch(multipatch, lodTree, true);
      return S_OK;
    }
    h->ClearRecordingDepth();
  }
  if (h != nullptr && h->DrawMultiPatch(multipatch, lodTree, false)) return S_OK;
  if (!recording && drawMode == 0) {
    if (recordingFlagA) GeometryToVectorContainers(multipatch);
    if (recordingFlagB) GeometryToVectorContainers(multipatch);
    return S_FALSE;
  }
  if (recording || drawMode == 1) {
    DrawWithMultiPatchDrawer(multipatch, false);
    return S_OK;
  }

  GCacheTree* tree = drawTree;
  if (tree == nullptr) return E_FAIL;
  tree->Clear(false);
  velmar::ComPtr<IEnvelope> box;
  IEnvelope* e = nullptr;
  if (FAILED(multipatch->get_Envelope(&e)) || e == nullptr) return S_OK;
  box.Attach(e);
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  box->get_XMin(&xmin), box->get_YMin(&ymin), box->get_XMax(&xmax), box->get_YMax(&ymax);
  const double cx = 0.5 * (xmin + xmax), cy = 0.5 * (ymin + ymax);
  double base = 0.0;
  if (storedShort != 0 && (FAILED(box->get_ZMin(&base)) || std::isnan(base))) base = 0.0;
  ZyrVectorSource* source = vectorSource.load();
  if (!textureTableLoaded) {
    if (source == nullptr) return S_FALSE;
    velmar::ComPtr<IGlobeScene> globeScene(hostScene);
    IEnvelope* extent = nullptr;
    if (globeScene && SUCCEEDED(globeScene->get_Extent(&extent)) && extent != nullptr) {
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      extent->get_XMin(&x0), extent->get_YMin(&y0), extent->get_XMax(&x1), extent->get_YMax(&y1);
      extent->Release();
      if (!(cx >= x0 && cx <= x1 && cy >= y0 && cy <= y1)) return S_OK;
    }
  }
  tree->AddGroupNode();
  tree->hasOrigin = 1;
  tree->origin[0] = cx, tree->origin[1] = cy, tree->origin[2] = zTransform.factor * base;
  DrawWithMultiPatchDrawer(multipatch, false);

  if (!textureTableLoaded) {
    // An object feature of the tile being made: the engine keeps its own
    // copy of the tree's bytes, weighted at random among the tile's objects
    // (0 .. 1, from this thread's own generator).
    tree->origin[2] = 0.0;
    uint32_t length = 0;
    const uint8_t* bytes = tree->Save(globeRadius, &length);
    gmxtManager* manager = source->GetManager();
    if (bytes != nullptr && length > 0 && manager != nullptr)
      manager->ProcessFeaturesAddObject(cy, cx, 0.0, nimbrel::plinthos::Random15() / 32767.0, bytes,
                                        static_cast<int>(length), currentSymbolIndex, drawParameter);
    return S_OK;
  }
  // Drawn at once: the tree on the globe about its origin's position (which
  // the relative-origin switch already counts in).
  for (double& c : tree->centreOffset) c = 0.0;
  // The radius the globe positions are made with (the standard one while
  // no globe is attached).
  tree->ConvertToGlobe(globeRadius > 0 ? globeRadius : 6378137.0, 1.0, 0.0, nullptr, nullptr);
  double at[3];
  GlobeVertex(cx, cy, tree->origin[2], at);
  vozDrawCachePars pars{};
  pars.display = this;
  pars.normalPass = (drawFlags & 0x2) ? 0 : 1;
  pars.opacity = 255;
  pars.opaquePass = pars.transparentPass = 1;
  for (double& c : pars.color) c = 1.0;
  // Lit in the colours of its colour nodes.
  glPushAttrib(GL_LIGHTING_BIT | GL_ENABLE_BIT);
  glEnable(GL_COLOR_MATERIAL);
  glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
  glEnable(GL_NORMALIZE);
  glPushMatrix();
  glTranslated(at[0], at[1], at[2]);
  tree->Draw(&pars);
  glPopMatrix();
  glPopAttrib();
  return S_OK;
}
