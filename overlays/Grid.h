#pragma once
// The display's coordinate grids: the base with the camera link, the text
// format of coordinates, the visibility rule and the line, label and horizon
// helpers; the latitude/longitude graticule, the MGRS grid and the US
// National Grid derive from it. A grid runs on the drawing thread with the
// display's GL context current. Scene coordinates are those of a globe of
// radius 1 with the polar axis as Z.
#include <new>

#include "platform/com/ComTypes.h"
#include "platform/plinthos/String.h"

struct ISpatialReference;
struct IAngleConverter;
struct ICameraPick;
class vozBitmapFont;

// The camera the grid last drew with and the frame of its coordinates.
struct GridView {
  ISpatialReference* spatialReference = nullptr;  // WGS 84 geographic
  IUnknown* camera = nullptr;                     // one reference
  LONG lineHeight = 0;                            // height of line vertices
  // The camera's geographic conversion and globe radius (metres), taken
  // when the camera is kept: a compiled level makes millions of conversions.
  ICameraPick* conversion = nullptr;
  double radius = 6378137.0;
};

// What the coordinate texts are written with.
struct GridTextFormat {
  IAngleConverter* angleConverter = nullptr;
  String degreeMark, minuteMark, secondMark;
  String north, south, east, west;  // one character each
};

// A label text that could not be allocated: the label pass stops and the
// frame answers E_OUTOFMEMORY.
struct GridOutOfMemory : std::bad_alloc {
  HRESULT code = E_OUTOFMEMORY;
};

class CGrid {
 public:
  CGrid();
  virtual ~CGrid();
  CGrid(const CGrid&) = delete;
  CGrid& operator=(const CGrid&) = delete;

  virtual void Draw(IUnknown* camera, IUnknown* sceneKey, LONG gridType) = 0;
  virtual bool IsVisible();
  virtual void DrawLabels(bool keepAnchor, const double modelview[16], const double projection[16],
                          const int viewport[4], vozBitmapFont* font) = 0;
  virtual void ReleaseLists() = 0;

  // The scene point of a position (degrees) at a height; false without a
  // camera or conversion.
  bool ToScene(double longitude, double latitude, double height, double out[3]) const;
  virtual void DrawParallel(double latitude, double fromLongitude, double toLongitude) const;
  virtual void DrawMeridian(double longitude, double fromLatitude, double toLatitude) const;
  // One label centred on a scene point, when the observer sees the point.
  virtual void DrawLabel(double x, double y, double z, BSTR text, const double modelview[16], const double projection[16],
                 const int viewport[4], vozBitmapFont* font) const;
  // Metres; -1 without a camera.
  double GetObserverDistance() const;
  // False (outputs untouched) without a camera.
  bool GetTargetGeographic(double* latitude, double* longitude, double* altitude) const;
  // GL clip plane 1 at the horizon, enabled; the caller disables it.
  void SetHorizonClipPlane() const;
  // The angle (radians) between the target's direction and the view from
  // the target to the observer; -1 without a camera.
  double Tilt() const;

  GridView* view = nullptr;
  GridTextFormat format;
  LONG verticesPerDegree = 5;
  LONG labelHeight = 0;
  LONG enabled = 1;
  LONG minDistance = 5000;
  LONG maxDistance = 35000000;
  double maxTilt = 0.525;
  LONG tiltedMinDistance = 30000;
  bool smoothLines = true;
  IUnknown* sceneKey = nullptr;  // one reference; its value tells whether lists fit
  // The key's value when it was kept: the same object may change its value.
  LONG sceneKeyValue = 0;
  bool sceneKeyValued = false;

 protected:
  // Keeps the camera of a draw (a reference, replacing the old one).
  void KeepCamera(IUnknown* camera);
  // Whether lists built for the stored sceneKey fit the new one; keeps the new one.
  bool KeepSceneKey(IUnknown* newKey);
  // The first steps of every grid's draw: keeps the camera; false when there
  // is nothing to draw, else whether the compiled lists may be kept.
  bool BeginDraw(IUnknown* camera, IUnknown* newKey, bool* reuse);
  bool Observer(double out[3]) const;
  bool Target(double out[3]) const;
};

// The GL state the grids' line passes set and restore.
class GridLineState {
 public:
  explicit GridLineState(const CGrid& grid);
  ~GridLineState();
  GridLineState(const GridLineState&) = delete;
  GridLineState& operator=(const GridLineState&) = delete;

 private:
  bool depth_, smooth_, texture_, blend_;
  int hint_ = 0;
  float width_ = 1;
};

// The label passes draw textured, blended text: both switched on, and
// restored on every exit.
class GridLabelState {
 public:
  GridLabelState();
  ~GridLabelState();
  GridLabelState(const GridLabelState&) = delete;
  GridLabelState& operator=(const GridLabelState&) = delete;

 private:
  bool texture_, blend_;
};

// A rotation of the current matrix about the Z axis (degrees).
void RotateAboutZ(double degrees);
// 8-bit text (UTF-8) as a new BSTR; null for null text.
BSTR AnsiToBSTR(const char* text);

// ---- coordinate texts (modes 1 to 4 of the graticule) ----
// Degrees, minutes and seconds of modes 1 to 3 without a hemisphere letter.
void FormatDmsText(const GridTextFormat& format, double value, long mode, BSTR* out);
void FormatLatitudeText(const GridTextFormat& format, double latitude, BSTR* out, long mode);
void FormatLongitudeText(const GridTextFormat& format, double longitude, BSTR* out, long mode);
// The south-west corner of the square an MGRS text names (WGS 84 degrees).
HRESULT MgrsTextToPoint(IUnknown* unused, const char16_t* text, IUnknown* unused2, double* latitude,
                        double* longitude);
// The geographic coordinate system WGS 84; null when it cannot be made.
ISpatialReference* CreateWgs84GeographicSR();
