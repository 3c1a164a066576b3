#pragma once
// The camera's pick and distance interface: the distance from the observer
// to the target, and the surface point under a window position, which the
// camera asks of the display it is given (the display's ScreenToGlobe, slot
// 25 of its main interface, with the position as window fractions).
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

struct ISceneViewer;

struct ICameraPick : IUnknown {
  NIMBREL_IID("97B33434-8EFF-401C-8F7C-9B0F7DC72094")
  virtual HRESULT get_Distance(double* distance) = 0;  // 3: observer to target, camera units
  NIMBREL_OM_RESERVED(4)
  // 5: the globe position (globe radii) of a longitude and latitude
  // (degrees) at a distance from the centre (globe radii).
  virtual HRESULT GeographicToGlobe(double longitude, double latitude, double distance, double* x, double* y,
                                    double* z) = 0;
  // 6: a globe position (globe radii) as longitude, latitude (degrees) and
  // height (km above the sphere of the camera's globe radius).
  virtual HRESULT GlobeToGeographic(double x, double y, double z, double* longitude, double* latitude,
                                    double* heightKm) = 0;
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  // 10: the globe point under pixel (x, y) of the viewer's window, y counted
  // from the top (the camera's viewport, else the window's client area);
  // S_FALSE (zeros) when there is none. The display answers it (its
  // ScreenToGlobe), so that the point agrees with the frame it drew.
  virtual HRESULT GetSurfacePoint(IUnknown* display, ISceneViewer* viewer, LONG x, LONG y, VARIANT_BOOL surface,
                                  double* outX, double* outY, double* outZ) = 0;
  // 11 (ours): the point under pixel (x, y) (as slot 10) on the sphere about
  // the globe centre of the squared radius (globe radii squared): the
  // nearer meeting of the view ray with it. S_FALSE (zeros) when the ray
  // misses it, E_FAIL while the camera has no viewport.
  virtual HRESULT GetSpherePoint(LONG /*x*/, LONG /*y*/, double /*squaredRadius*/, double* outX, double* outY,
                                 double* outZ) {
    if (outX) *outX = 0;
    if (outY) *outY = 0;
    if (outZ) *outZ = 0;
    return E_NOTIMPL;
  }
};
