// The display's coordinate grids: made with the display, drawn in the frame's
// 3D pass and labelled in its 2D pass, deleted with a context current.
#include <new>

#include "display/Skyvane.h"
#include "overlays/Graticule.h"
#include "overlays/MgrsGrid.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/opengl/GL.h"

void Skyvane::CreateGrids() {
  graticule = new (std::nothrow) CGraticule();
  mgrsGrid = new (std::nothrow) CMGRSGrid();
  usngGrid = new (std::nothrow) CUSNGGrid();
}

bool Skyvane::HasGridLists() const {
  if (graticule != nullptr && (graticule->levelLists[0] || graticule->primeMeridianList || graticule->specialLinesList))
    return true;
  for (const CMGRSGrid* grid : {static_cast<const CMGRSGrid*>(mgrsGrid), static_cast<const CMGRSGrid*>(usngGrid)})
    if (grid != nullptr && (grid->cellList || grid->squareList || grid->bandLists[0] || grid->specialZonesList))
      return true;
  return false;
}

void Skyvane::DestroyGrids(bool contextCurrent) {
  if (!contextCurrent) {
    // Lists of another context must not be deleted: drop the names.
    if (graticule != nullptr) {
      for (uint32_t& list : graticule->levelLists) list = 0;
      graticule->primeMeridianList = graticule->specialLinesList = 0;
    }
    for (CMGRSGrid* grid : {mgrsGrid, static_cast<CMGRSGrid*>(usngGrid)}) {
      if (grid == nullptr) continue;
      grid->cellList = grid->squareList = grid->specialZonesList = 0;
      for (uint32_t& list : grid->bandLists) list = 0;
    }
  }
  delete graticule;
  graticule = nullptr;
  delete mgrsGrid;
  mgrsGrid = nullptr;
  delete usngGrid;
  usngGrid = nullptr;
}

CGrid* Skyvane::SelectedGrid() const {
  switch (frame.gridMode) {
    case 1:
    case 2:
    case 3:
    case 4: return graticule;
    case 5: return mgrsGrid;
    case 6: return usngGrid;
    default: return nullptr;
  }
}

void Skyvane::DrawGrid(IUnknown* camera) {
  CGrid* grid = SelectedGrid();
  if (grid == nullptr) return;
  // The scene's spatial reference tells whether the compiled lines still fit.
  IUnknown* globeObject = nullptr;
  get_Globe(&globeObject);
  IGlobeScene* globe = nullptr;
  if (globeObject != nullptr) {
    globeObject->QueryInterface(IGlobeScene::kIID, reinterpret_cast<void**>(&globe));
    globeObject->Release();
  }
  ISpatialReference* key = nullptr;
  if (globe != nullptr) {
    globe->get_SpatialReference(&key);
    globe->Release();
  }
  grid->Draw(camera, key, static_cast<LONG>(frame.gridMode));
  if (key != nullptr) key->Release();
}

HRESULT Skyvane::DrawGridLabels(IUnknown* camera) {
  CGrid* grid = SelectedGrid();
  ICamera* hostCamera = nullptr;
  if (camera != nullptr) camera->QueryInterface(__uuidof(ICamera), reinterpret_cast<void**>(&hostCamera));
  LONG x = 0, y = 0, w = 0, h = 0;
  const bool haveViewport = hostCamera != nullptr && SUCCEEDED(hostCamera->get_Viewport(&x, &y, &w, &h));
  if (hostCamera != nullptr) hostCamera->Release();
  if (!haveViewport) w = frame.viewport[2], h = frame.viewport[3];
  // A viewport without area has nothing to label (and no 2D frame to make).
  if (w <= 0 || h <= 0) return S_OK;
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glOrtho(0, w, 0, h, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glDisable(GL_DEPTH_TEST);
  HRESULT hr = S_OK;
  if (grid != nullptr) {
    if (bitmapFont == nullptr) MakeHudFont();
    VARIANT_BOOL navigating = 0;
    get_IsNavigating(&navigating);
    const int viewport[4] = {frame.viewport[0], frame.viewport[1], frame.viewport[2], frame.viewport[3]};
    // The labels are placed in the view the lines were drawn in: the
    // display's frustum over the matrix scale with the scene matrix.
    double projection[16];
    const double s = frame.matrixScale != 0 ? frame.matrixScale : 1.0;
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glFrustum(frame.narrow[0] / s, frame.narrow[1] / s, frame.narrow[2] / s, frame.narrow[3] / s, frame.narrow[4] / s,
              frame.narrow[5] / s);
    glGetDoublev(GL_PROJECTION_MATRIX, projection);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    // A label text that cannot be allocated stops the label pass; the
    // frame reports it instead of letting the error leave the redraw.
    try {
      grid->DrawLabels(navigating != 0, frame.sceneMatrix, projection, viewport, bitmapFont);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
  }
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  return hr;
}
