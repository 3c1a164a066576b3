#pragma once
// Scenes, globes and globe views: the objects and their settings. Drawing,
// view-driven tile selection and the surface and ray queries belong to the
// drawing part of the engine; until it is built they are declared here and
// answer "nothing drawn / no hit" (documented per member).
#include <vector>

#include "platform/orbicon/EngineTypes.h"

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
  void SetViewParameters(const double v[6]);  // km
  void GetViewParameters(double v[6]) const;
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

  // Draws one frame; true when the frame is incomplete (more tiles wanted).
  // The drawing comes with the engine's drawing part; until then it draws
  // nothing and answers false.
  virtual bool Draw();

 private:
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
  double viewParameters_[6] = {};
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
  virtual ~vozGlobe() = default;
  vozManager* GetManager() const { return manager_; }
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
  // Level-of-detail bias and fall-off per kind (0 image, 1 elevation, ...).
  void SetLodBias(int kind, float bias);
  float GetLodBias(int kind) const;
  void SetLodFallOff(int kind, double f);
  double GetLodFallOff(int kind) const;
  void SetTerrainScale(float s) { terrainScale_ = s; }
  float GetTerrainScale() const { return terrainScale_; }
  void SetShowTerrain(bool on) { showTerrain_ = on; }
  bool GetShowTerrain() const { return showTerrain_; }
  // One flag per data type 0-6: the view holds data of that type.
  void SetDataFlag(int dataType, bool on);
  bool GetDataFlag(int dataType) const;
  void SetMatrix(const double m[16]);
  void GetMatrix(double m[16]) const;
  // Inverse of the view matrix (column-major).
  void GetInvMatrix(double m[16]) const;

  // Surface and ray queries, answered by the drawing part from the drawn
  // tiles. Until it is built they find nothing (false, found cleared).
  virtual bool FindIntersection(double x, double y, WKSPointZ* hit);
  virtual bool FindSurfacePoint(const double latLon[2], double z, bool fine, double point[3], double* extra);
  virtual bool FindSurfacePointExt(DrapedVertex* vertex, bool fine);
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
};

// The display's globe view (the display derives its own from it).
class gmxvGlobeView : public vozGlobeView {
 public:
  gmxvGlobeView(vozGlobe* globe, vozScene* scene) : vozGlobeView(globe, scene) {}
  ~gmxvGlobeView() override = default;
};
