#pragma once
// Scenes, globes and globe views: the objects, their settings, the frame
// draw and the surface and ray queries.
//
// Units: globe coordinates (see ViewMath.h) are globe radii; the scene matrix
// maps them to eye coordinates in globe radii. The frustums are given in
// scaled eye units: divided by the matrix scale they are globe radii, so the
// engine draws with the projection of the narrow frustum as it is and the
// scene matrix scaled by the matrix scale (the same picture as the frustum
// divided by the scale over the unscaled matrix, which is what the display's
// own drawing loads).
//
// A frame (vozScene::Draw, the render lock held by the caller or taken here):
//   1. the fonts' label conflict grids are reset;
//   2. per globe view in view order, with an enabled globe: the adjust-view
//      callback (display, globe radius / scene radius) re-sets the view and
//      loads the projection (without one the engine loads the narrow
//      frustum); tile selection over the view's data views (enabled image,
//      elevation and OpenGL-drawn sets of the view's globe) queues the tiles
//      the view needs in one request pass of the manager; the globe is drawn
//      from the loaded tiles; then the custom layer callback for each
//      OpenGL-drawn set (first true) and each set with 3D objects (second
//      true), and the vector container callback with the name of each set
//      whose graphics set has kind 7;
//   3. the custom layer callback without a data set (multi-LOD trees), the
//      deferred draw callback, the cached objects callback and the
//      remaining tile count callback (final when nothing is queued).
// Draw answers true when tiles the view wants are still queued.
#include <memory>
#include <vector>

#include "platform/orbicon/EngineTypes.h"

namespace orbicon {
class SceneRenderer;
}

// What the last frame did (for statistics and benchmarks).
struct vozDrawStats {
  int tilesDrawn = 0;      // surface tiles drawn (all views)
  int layerPasses = 0;     // textured passes over those tiles
  int tilesQueued = 0;     // tiles still wanted after the frame
  int nodesVisited = 0;    // quadtree nodes the selection looked at
  int deepestLevel = -1;   // deepest grid level drawn
  int texturesUploaded = 0;
};

class vozMath {
 public:
  // out = m (column-major 4 x 4) applied to the point (w = 1), divided by w.
  static void TransformVertex(const double m[16], const WKSPointZ& in, WKSPointZ& out);
  static void TransformVertex(const double m[16], double* xyz);
  // Inverse of a column-major 4 x 4 matrix; false when it is singular.
  static bool Invert(const double m[16], double out[16]);
};

class vozScene {
 public:
  explicit vozScene(vozManager* manager);
  virtual ~vozScene();
  vozScene(const vozScene&) = delete;
  vozScene& operator=(const vozScene&) = delete;

  vozManager* GetManager() const { return manager_; }
  void DetachManager() { manager_ = nullptr; }

  void SetRadius(double km) { radius_ = km; }
  double GetRadius() const { return radius_; }
  void SetCullFactor(double f) { cullFactor_ = f; }
  double GetCullFactor() const { return cullFactor_; }
  void SetModeFlag(int index, bool on);
  bool GetModeFlag(int index) const;
  void SetMatrix(const double m[16]);  // column-major
  void GetMatrix(double m[16]) const;
  void SetMatrixScale(double s) { matrixScale_ = s; }
  double GetMatrixScale() const { return matrixScale_; }
  void SetSunPosition(double lat, double lon) {
    sunLat_ = lat;
    sunLon_ = lon;
  }
  void GetSunPosition(double* lat, double* lon) const {
    if (lat) *lat = sunLat_;
    if (lon) *lon = sunLon_;
  }
  void SetSizeDims(int width, int height, double focal);
  void GetSizeDims(int* width, int* height, double* focal) const;
  void SetSymbolScale(double s) { symbolScale_ = s; }
  double GetSymbolScale() const { return symbolScale_; }
  void SetFarFactor(double f) { farFactor_ = f; }
  double GetFarFactor() const { return farFactor_; }
  // Frustums: left, right, bottom, top, near, far.
  void SetFullFrustum(double l, double r, double b, double t, double n, double f);
  void GetFullFrustum(double* l, double* r, double* b, double* t, double* n, double* f) const;
  void SetNarrowFrustum(double l, double r, double b, double t, double n, double f);
  void GetNarrowFrustum(double* l, double* r, double* b, double* t, double* n, double* f) const;
  void SetFrustumParameters(double l, double r, double b, double t, double n, double f);
  void GetFrustumParameters(double* l, double* r, double* b, double* t, double* n, double* f) const;
  void SetSurfaceInclination(double v) { inclination_ = v; }
  double GetSurfaceInclination() const { return inclination_; }
  void SetNumCornersOnGlobe(int n) { cornersOnGlobe_ = n; }
  int GetNumCornersOnGlobe() const { return cornersOnGlobe_; }
  void SetControlMode(int mode) { controlMode_ = mode; }
  int GetControlMode() const { return controlMode_; }
  // View parameters and the distance to the target in km (see Camera.h);
  // the scene matrix follows from them. The one-argument form keeps the
  // last distance.
  void SetViewParameters(const double v[6], double distanceKm);
  void SetViewParameters(const double v[6]);
  void GetViewParameters(double v[6]) const;
  double GetViewDistance() const { return viewDistance_; }
  // The observer in globe units (from the scene matrix).
  void GetObserver(double xyz[3]) const;
  // Colour of the globe where no tile covers it (0..1).
  void SetGlobeColor(float r, float g, float b) {
    globeColor_[0] = r;
    globeColor_[1] = g;
    globeColor_[2] = b;
  }
  const float* GetGlobeColor() const { return globeColor_; }
  void SetPrintFrustumFactor(DWORD f) { printFrustumFactor_ = f; }
  DWORD GetPrintFrustumFactor() const { return printFrustumFactor_; }
  void SetFastText(bool on) { fastText_ = on; }
  bool GetFastText() const { return fastText_; }

  // Views in drawing order.
  void SetReferenceView(vozGlobeView* view) { referenceView_ = view; }
  vozGlobeView* GetReferenceView() const { return referenceView_; }
  void SetGlobeViewOrder(vozGlobeView* view, int order);
  int GetGlobeViewOrder(vozGlobeView* view) const;
  void AddGlobeView(vozGlobeView* view);
  void RemoveGlobeView(vozGlobeView* view);
  const std::vector<vozGlobeView*>& GetGlobeViews() const { return views_; }

  // Draws one frame into the current OpenGL context (see above); true when
  // the frame is incomplete (more tiles wanted). Without a current context
  // the tiles are still selected and queued, nothing is drawn.
  virtual bool Draw();
  const vozDrawStats& GetDrawStats() const { return stats_; }
  // Frees the GPU copies of tiles (call with the drawing context current).
  void ReleaseGraphics();

  // The focal length in pixels of the engine's projection (from the size
  // dims and the narrow frustum), used for the screen-space error.
  double GetPixelFocal() const;

 private:
  friend class orbicon::SceneRenderer;
  vozManager* manager_;
  double radius_ = 6378.137;
  double cullFactor_ = 1.0;
  bool modeFlags_[8] = {false, true, false, false, false, false, false, false};
  double matrix_[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  double matrixScale_ = 1.0;
  double sunLat_ = 0, sunLon_ = 0;
  int width_ = 0, height_ = 0;
  double focal_ = 0;
  double symbolScale_ = 1.0, farFactor_ = 1.0;
  double full_[6] = {}, narrow_[6] = {}, frustum_[6] = {};
  double inclination_ = 0;
  int cornersOnGlobe_ = 0;
  int controlMode_ = 0;
  double viewParameters_[6] = {0, 0, 0, 0, 90, 0};
  double viewDistance_ = 0;
  float globeColor_[3] = {0.13f, 0.22f, 0.42f};
  vozDrawStats stats_;
  std::unique_ptr<orbicon::SceneRenderer> renderer_;
  DWORD printFrustumFactor_ = 700;
  bool fastText_ = false;
  vozGlobeView* referenceView_ = nullptr;
  std::vector<vozGlobeView*> views_;
  std::vector<int> orders_;
};

// The scene of a display.
class gmxvScene : public vozScene {
 public:
  explicit gmxvScene(vozManager* manager) : vozScene(manager) {}
  ~gmxvScene() override = default;
};

class vozGlobe {
 public:
  explicit vozGlobe(vozManager* manager) : manager_(manager) {}
  virtual ~vozGlobe();
  vozGlobe(const vozGlobe&) = delete;
  vozGlobe& operator=(const vozGlobe&) = delete;
  vozManager* GetManager() const { return manager_; }
  // The data views over this globe, in the order they were made.
  const std::vector<vozDataView*>& GetDataViews() const { return dataViews_; }
  void AddDataView(vozDataView* view);
  void RemoveDataView(vozDataView* view);
  void AddGlobeView(vozGlobeView* view);
  void RemoveGlobeView(vozGlobeView* view);
  void SetRadius(double km) { radius_ = km; }
  double GetRadius() const { return radius_; }
  void SetEnable(bool on) { enable_ = on; }
  bool GetEnable() const { return enable_; }
  void SetRenderMode(int mode, int subMode) {
    renderMode_ = mode;
    renderSubMode_ = subMode;
  }
  void GetRenderMode(int* mode, int* subMode) const {
    if (mode) *mode = renderMode_;
    if (subMode) *subMode = renderSubMode_;
  }

 private:
  vozManager* manager_;
  double radius_ = 6378.137;
  bool enable_ = false;
  int renderMode_ = 0, renderSubMode_ = 0;
  std::vector<vozDataView*> dataViews_;
  std::vector<vozGlobeView*> globeViews_;
};

class vozGlobeView {
 public:
  static constexpr int kLodKinds = 7;
  vozGlobeView(vozGlobe* globe, vozScene* scene);
  virtual ~vozGlobeView();
  vozGlobeView(const vozGlobeView&) = delete;
  vozGlobeView& operator=(const vozGlobeView&) = delete;

  vozGlobe* GetGlobe() const { return globe_; }
  vozScene* GetScene() const { return scene_; }
  // Called by a scene or a globe that goes away before its views.
  void DetachScene() { scene_ = nullptr; }
  void DetachGlobe() { globe_ = nullptr; }
  // Level-of-detail bias and fall-off per kind (0 image, 1 elevation, ...).
  void SetLodBias(int kind, float bias);
  float GetLodBias(int kind) const;
  void SetLodFallOff(int kind, double f);
  double GetLodFallOff(int kind) const;
  void SetTerrainScale(float s) { terrainScale_ = s; }
  float GetTerrainScale() const { return terrainScale_; }
  // Elevation layers raise the surface by the terrain scale whether or not
  // this is on: it switches the engine's display of the terrain mesh itself,
  // which the stand-in does not draw.
  void SetShowTerrain(bool on) { showTerrain_ = on; }
  bool GetShowTerrain() const { return showTerrain_; }
  // One flag per data type 0-6: the view holds data of that type.
  void SetDataFlag(int dataType, bool on);
  bool GetDataFlag(int dataType) const;
  // The view matrix: the rotation of the scene matrix (the observer at the
  // origin), refreshed from the scene by every frame and ray query; SetMatrix
  // overrides it until then.
  void SetMatrix(const double m[16]);
  void GetMatrix(double m[16]) const;
  // Inverse of the view matrix (column-major).
  void GetInvMatrix(double m[16]) const;
  void UpdateFromScene();

  // Surface and ray queries over the tiles loaded for this view's globe
  // (elevation data sets of enabled data views; heights in metres of the
  // samples, exaggerated by the terrain scale, over a globe of the globe's
  // radius).
  //
  // FindIntersection: x, y in -1..1 across the scene's frustum parameters
  // (y upwards); the first hit of that ray with the drawn surface, in view
  // coordinates (the view matrix applied to hit - observer). False (hit
  // emptied) when the ray misses the globe.
  virtual bool FindIntersection(double x, double y, WKSPointZ* hit);
  // FindSurfacePoint: latLon = (latitude, longitude) degrees; point receives
  // the surface point raised by z metres (z exaggerated like the terrain),
  // extra the terrain height in metres (unexaggerated). The tile used is
  // the deepest loaded one up to the level the view's elevation bias wants
  // at the point; fine also queues the wanted tile when it is missing. False
  // for a latitude outside -90..90 (point untouched).
  virtual bool FindSurfacePoint(const double latLon[2], double z, bool fine, double point[3], double* extra);
  // FindSurfacePointExt: the surface point in the direction of
  // vertex->point; found, height (metres, unexaggerated), the engine level
  // that answered (-1: none, the zero surface) and the wanted level, exact
  // when they agree.
  virtual bool FindSurfacePointExt(DrapedVertex* vertex, bool fine);
  // FindZeroSurfacePoint: the point z metres above the zero surface (the
  // bare globe); extra receives 0.
  virtual bool FindZeroSurfacePoint(const double latLon[2], double z, bool fine, double point[3], double* extra);

 private:
  vozGlobe* globe_;
  vozScene* scene_;
  float lodBias_[kLodKinds] = {1, 1, 1, 1, 1, 1, 1};
  double lodFallOff_[kLodKinds] = {1, 1, 1, 1, 1, 1, 1};
  float terrainScale_ = 1.0f;
  bool showTerrain_ = true;
  bool dataFlags_[7] = {};
  double matrix_[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // The wanted grid level of elevation at a point (-1 without a view).
  int WantedElevationGrid(vozDataSet* set, const double point[3]) const;
  bool SurfaceAt(double lat, double lon, bool fine, double* metres, int* level, int* wanted);
};

// The display's globe view (the display derives its own from it).
class gmxvGlobeView : public vozGlobeView {
 public:
  gmxvGlobeView(vozGlobe* globe, vozScene* scene) : vozGlobeView(globe, scene) {}
  ~gmxvGlobeView() override = default;
};
