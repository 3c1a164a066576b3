#pragma once
// The host's camera of a viewer: observer and target points, the field of
// view, two view values, and the globe camera view of the same object
// (observer by latitude, longitude and altitude; the globe radius). Apply
// makes a change take effect; the camera keeps a log of the operations it
// was given, in order, so that callers' sequences can be checked.
#include <string>
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/ObjectBase.h"

// Ours: the class of the viewers' cameras.
inline constexpr CLSID CLSID_Camera = MakeGuid("7D1B7E53-2F0B-4C4E-9C59-1E1A8B3E4A10");
// The same camera under the class id documents store it by; it answers the
// documents' camera interface id and persists itself (IPersistStream).
inline constexpr CLSID CLSID_DocumentCamera = MakeGuid("B3FA5970-ADA3-11D2-9FAE-00C04F8ECE3D");
inline constexpr IID IID_DocumentCamera = MakeGuid("B3FA596F-ADA3-11D2-9FAE-00C04F8ECE3D");

struct IVector3D;

// A half line in the globe frame (globe radii, centre at the origin): the
// observer and the direction of a view ray. Slots 3 to 6 are ours.
struct IRay : IUnknown {
  NIMBREL_IID("2B6C2E5A-8F3D-4C1B-9E27-5A1D7C3B8E64")
  virtual HRESULT get_Origin(IPoint** origin) = 0;                        // 3: a new point
  virtual HRESULT putref_SpatialReference(ISpatialReference* sr) = 0;     // 4: given to the points it writes
  // 5: where the line of the ray meets the plane of points p with
  // normal . p = offset, written into the caller's point (x, y, z and the
  // reference); S_FALSE and the point untouched when the ray runs parallel to it.
  virtual HRESULT Intersect(double nx, double ny, double nz, double offset, IPoint* into) = 0;
  // 6: the point at a distance (globe radii) from the origin along the ray.
  virtual HRESULT QueryPointAtDistance(double distance, IPoint* into) = 0;
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  NIMBREL_OM_RESERVED(10)
  NIMBREL_OM_RESERVED(11)
  NIMBREL_OM_RESERVED(12)
  NIMBREL_OM_RESERVED(13)
  NIMBREL_OM_RESERVED(14)
  NIMBREL_OM_RESERVED(15)
  NIMBREL_OM_RESERVED(16)
  NIMBREL_OM_RESERVED(17)
  NIMBREL_OM_RESERVED(18)
  virtual HRESULT get_Vector(IVector3D** direction) = 0;  // 19: a new vector (not of unit length)
};

// The direction in the globe frame of the view ray through window position
// (x, y) of a viewport of width x height pixels (y from the top), for an
// observer above (latitude, longitude) looking straight down, north up, with
// the field of view (degrees) across the window's diagonal: the view each
// frame draws.
namespace nimbrel::om {
void ViewRayDirection(double latitude, double longitude, double fovDegrees, double width, double height, double x,
                      double y, double direction[3]);
}  // namespace nimbrel::om

struct ICamera : IUnknown {
  NIMBREL_IID("A9C2D3A4-6B0F-4E0B-9D6B-2E7C1C5B9F01")
  virtual HRESULT get_Observer(IPoint** point) = 0;   // 3: a new point
  virtual HRESULT put_Observer(IPoint* point) = 0;    // 4: copies x, y, z
  virtual HRESULT get_Target(IPoint** point) = 0;     // 5
  virtual HRESULT put_Target(IPoint* point) = 0;      // 6
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  // 9: observer to target (the point beneath the observer), globe radii.
  virtual HRESULT get_ViewingDistance(double* distance) = 0;
  virtual HRESULT put_ViewFieldAngle(double degrees) = 0;   // 10
  virtual HRESULT get_ViewFieldAngle(double* degrees) = 0;  // 11
  virtual HRESULT put_ViewValueA(double value) = 0;         // 12
  virtual HRESULT get_ViewValueA(double* value) = 0;        // 13: also read as the roll (degrees)
  virtual HRESULT put_ViewValueB(double value) = 0;         // 14
  virtual HRESULT get_ViewValueB(double* value) = 0;        // 15
  // 16 (ours): whether symbols placed while editing are corrected to where
  // the view shows the surface under them (VARIANT_FALSE unless set with 17).
  virtual HRESULT get_ScreenCorrection(VARIANT_BOOL* on) {
    if (on != nullptr) *on = VARIANT_FALSE;
    return E_NOTIMPL;
  }
  virtual HRESULT put_ScreenCorrection(VARIANT_BOOL /*on*/) { return E_NOTIMPL; }  // 17 (ours)
  // 18 (ours): the offset (globe radii) an interactive change of the view
  // has pending, into each output that is not null; 0, 0, 0 here (the
  // viewers' cameras apply changes at once). An edit operation that is
  // abandoned calls it with no outputs.
  virtual HRESULT QueryPendingOffset(double* dx, double* dy, double* dz) {
    if (dx != nullptr) *dx = 0;
    if (dy != nullptr) *dy = 0;
    if (dz != nullptr) *dz = 0;
    return E_NOTIMPL;
  }
  NIMBREL_OM_RESERVED(19)
  NIMBREL_OM_RESERVED(20)
  NIMBREL_OM_RESERVED(21)
  NIMBREL_OM_RESERVED(22)
  NIMBREL_OM_RESERVED(23)
  NIMBREL_OM_RESERVED(24)
  // 25 (ours), 26: the viewport in the viewer's window (pixels); E_FAIL
  // while none was set (a viewer sets its window's size).
  virtual HRESULT put_Viewport(LONG x, LONG y, LONG width, LONG height) = 0;
  virtual HRESULT get_Viewport(LONG* x, LONG* y, LONG* width, LONG* height) = 0;
  NIMBREL_OM_RESERVED(27)
  NIMBREL_OM_RESERVED(28)
  virtual HRESULT Apply() = 0;  // 29: the changed camera takes effect
  NIMBREL_OM_RESERVED(30)
  NIMBREL_OM_RESERVED(31)
  NIMBREL_OM_RESERVED(32)
  NIMBREL_OM_RESERVED(33)
  // 34: kind 0: the distances (globe radii, times scale) from the observer
  // to the nearest point of the globe and to its horizon; the last two
  // outputs get 0. E_INVALIDARG for another kind, E_FAIL while the camera
  // has no globe radius.
  virtual HRESULT GetViewDistances(LONG kind, double scale, double* nearest, double* farthest, double* extra1,
                                   double* extra2) = 0;
  NIMBREL_OM_RESERVED(35)
  NIMBREL_OM_RESERVED(36)
  NIMBREL_OM_RESERVED(37)
  NIMBREL_OM_RESERVED(38)
  NIMBREL_OM_RESERVED(39)
  NIMBREL_OM_RESERVED(40)
  NIMBREL_OM_RESERVED(41)
  NIMBREL_OM_RESERVED(42)
  NIMBREL_OM_RESERVED(43)
  NIMBREL_OM_RESERVED(44)
  // 45: the view ray through window position (x, y) (pixels of the
  // viewport, y from the top): a new ray from the observer through what the
  // frame drew at that pixel. E_FAIL while the camera has no viewport.
  virtual HRESULT GetRay(LONG /*x*/, LONG /*y*/, IRay** ray) {
    if (ray != nullptr) *ray = nullptr;
    return E_NOTIMPL;
  }
};

// The scene view of a camera.
struct ISceneCamera : IUnknown {
  NIMBREL_IID("FFC2F146-EF2F-4328-9712-3762470BD052")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  virtual HRESULT put_Fog(VARIANT_BOOL on) = 0;   // 7 (ours)
  virtual HRESULT get_Fog(VARIANT_BOOL* on) = 0;  // 8: fog of the view (off unless set)
};

struct IGlobeCamera : IUnknown {
  NIMBREL_IID("65FBCCD0-FABD-4517-A07C-BBEA5FE71ABE")
  // 3 (ours), 4: the orientation mode (1: heading, tilt and roll of a view
  // about the target apply; 0 unless set).
  virtual HRESULT put_OrientationMode(LONG mode) = 0;
  virtual HRESULT get_OrientationMode(LONG* mode) = 0;
  NIMBREL_OM_RESERVED(5)
  // 6: the target beneath the observer: latitude, longitude (degrees), altitude 0 km.
  virtual HRESULT GetTargetLatLonAlt(double* latitude, double* longitude, double* altitudeKm) = 0;
  // 7: latitude and longitude in degrees, altitude in kilometres.
  virtual HRESULT SetObserverLatLonAlt(double latitude, double longitude, double altitudeKm) = 0;
  virtual HRESULT GetObserverLatLonAlt(double* latitude, double* longitude, double* altitudeKm) = 0;  // 8
  NIMBREL_OM_RESERVED(9)
  NIMBREL_OM_RESERVED(10)
  NIMBREL_OM_RESERVED(11)
  // 12: the camera window, the part of the full view that is drawn, as
  // fractions of the viewport (left, right, bottom, top); (0, 1, 0, 1), the
  // whole view, unless set. 13 (ours): sets it (a pick narrows it to a few
  // pixels and puts it back); values that are not finite are refused.
  virtual HRESULT GetCameraWindow(double* left, double* right, double* bottom, double* top) = 0;
  virtual HRESULT SetCameraWindow(double left, double right, double bottom, double top) = 0;
  NIMBREL_OM_RESERVED(14)
  // 15 (ours), 16: heading, tilt and roll in degrees (0 unless set).
  virtual HRESULT SetOrientation(double heading, double tilt, double roll) = 0;
  virtual HRESULT GetOrientation(double* heading, double* tilt, double* roll) = 0;
  NIMBREL_OM_RESERVED(17)
  NIMBREL_OM_RESERVED(18)
  virtual HRESULT put_GlobeRadius(double metres) = 0;   // 19
  virtual HRESULT get_GlobeRadius(double* metres) = 0;  // 20
};

namespace nimbrel::om {

// The operation log of a camera made here (empty for other cameras), e.g.
// "ViewValueA(-1)", "GlobeRadius(6371000)", "Target(0,0,0)", "Apply".
std::vector<std::string> CameraLog(ICamera* camera);

void RegisterCameraClasses();

}  // namespace nimbrel::om
