#pragma once
// The display transformation a globe display keeps for its screen overlays:
// the device frame, resolution, rotation, units, bounds, reference scale and
// spatial reference it is given, stored as given. Its visible bounds are
// only those put: a transformation that was given none answers S_FALSE and
// null, so that drawing extents fall back as before.
#include "platform/objectmodel/Display.h"
#include "platform/objectmodel/OverlayElements.h"
#include "platform/plinthos/Geometry.h"

struct ISpatialReference;

inline constexpr CLSID CLSID_ScreenTransformation = MakeGuid("EB16E596-B4F7-11D0-865F-0000F8751720");

#define NIMBREL_TRANSFORM_RESERVED(n) \
  virtual HRESULT TransformReserved##n() { return E_NOTIMPL; }

// Conversion options of slots 35 and 36: what is converted (a position or a
// size) and towards which side (map or device), combined: 9 positions to the
// device, 10 sizes to the device, 5 and 6 back to the map.
inline constexpr LONG kTransformPosition = 1;
inline constexpr LONG kTransformSize = 2;
inline constexpr LONG kTransformToMap = 4;
inline constexpr LONG kTransformToDevice = 8;

// The class answers IDisplayTransformation with this same table. Ours.
//
// Map and device: the visible bounds (the bounds while none are put; the
// device frame itself in pixels, y up, while neither is) fill the device
// frame at one scale for both axes, centred; a rotation turns the map
// counter-clockwise about the bounds' centre. Device y grows downwards.
struct IScreenTransformation : IDisplayTransformation {
  NIMBREL_IID("5C8E2A76-9B34-4F0D-A6E2-3D71B08C4F95")
  virtual HRESULT put_Units(LONG units) = 0;                // 5
  virtual HRESULT get_Units(LONG* units) = 0;               // 6
  virtual HRESULT put_Bounds(IEnvelope* bounds) = 0;        // 7 (copied)
  virtual HRESULT get_Bounds(IEnvelope** bounds) = 0;       // 8: a new envelope, null without bounds
  virtual HRESULT put_DeviceFrame(const RECT* frame) = 0;   // 9
  virtual HRESULT put_ReferenceScale(double scale) = 0;     // 10
  virtual HRESULT get_ReferenceScale(double* scale) = 0;    // 11
  virtual HRESULT put_Rotation(double degrees) = 0;         // 12
  virtual HRESULT put_Resolution(double dpi) = 0;           // 13
  NIMBREL_TRANSFORM_RESERVED(14)
  NIMBREL_TRANSFORM_RESERVED(15)
  NIMBREL_TRANSFORM_RESERVED(16)
  NIMBREL_TRANSFORM_RESERVED(17)
  virtual HRESULT get_DeviceFrame(RECT* frame) = 0;         // 18
  NIMBREL_TRANSFORM_RESERVED(19)
  NIMBREL_TRANSFORM_RESERVED(20)
  NIMBREL_TRANSFORM_RESERVED(21)
  virtual HRESULT get_Resolution(double* dpi) = 0;          // 22
  NIMBREL_TRANSFORM_RESERVED(23)
  virtual HRESULT get_Rotation(double* degrees) = 0;        // 24
  NIMBREL_TRANSFORM_RESERVED(25)
  NIMBREL_TRANSFORM_RESERVED(26)
  NIMBREL_TRANSFORM_RESERVED(27)
  NIMBREL_TRANSFORM_RESERVED(28)
  NIMBREL_TRANSFORM_RESERVED(29)
  NIMBREL_TRANSFORM_RESERVED(30)
  virtual HRESULT putref_SpatialReference(ISpatialReference* reference) = 0;  // 31
  virtual HRESULT get_SpatialReference(ISpatialReference** reference) = 0;    // 32
  NIMBREL_TRANSFORM_RESERVED(33)
  NIMBREL_TRANSFORM_RESERVED(34)
  // 35: an envelope to the device rectangle it covers (option 9, the
  // rectangle out), or a device rectangle to the map envelope (option 5, the
  // envelope given is filled). E_INVALIDARG for other options; E_FAIL while
  // the frame or the bounds are empty.
  virtual HRESULT TransformRect(IEnvelope* envelope, RECT* rect, LONG options) = 0;
  // 36: count map points to device points (options 9 and 10) or back (5, 6).
  virtual HRESULT TransformCoords(WKSPoint* mapPoints, POINT* devicePoints, LONG count, LONG options) = 0;
  NIMBREL_TRANSFORM_RESERVED(37)
  NIMBREL_TRANSFORM_RESERVED(38)
  NIMBREL_TRANSFORM_RESERVED(39)
  // 40: a distance in points (1/72 inch at the resolution) in map units.
  virtual HRESULT FromPoints(double points, double* distance) = 0;
};

namespace nimbrel::om {
void RegisterScreenTransformationClass();
}  // namespace nimbrel::om
