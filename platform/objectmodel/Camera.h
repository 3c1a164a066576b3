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

struct ICamera : IUnknown {
  NIMBREL_IID("A9C2D3A4-6B0F-4E0B-9D6B-2E7C1C5B9F01")
  virtual HRESULT get_Observer(IPoint** point) = 0;   // 3: a new point
  virtual HRESULT put_Observer(IPoint* point) = 0;    // 4: copies x, y, z
  virtual HRESULT get_Target(IPoint** point) = 0;     // 5
  virtual HRESULT put_Target(IPoint* point) = 0;      // 6
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  virtual HRESULT put_ViewFieldAngle(double degrees) = 0;   // 10
  virtual HRESULT get_ViewFieldAngle(double* degrees) = 0;  // 11
  virtual HRESULT put_ViewValueA(double value) = 0;         // 12
  virtual HRESULT get_ViewValueA(double* value) = 0;        // 13
  virtual HRESULT put_ViewValueB(double value) = 0;         // 14
  virtual HRESULT get_ViewValueB(double* value) = 0;        // 15
  NIMBREL_OM_RESERVED(16)
  NIMBREL_OM_RESERVED(17)
  NIMBREL_OM_RESERVED(18)
  NIMBREL_OM_RESERVED(19)
  NIMBREL_OM_RESERVED(20)
  NIMBREL_OM_RESERVED(21)
  NIMBREL_OM_RESERVED(22)
  NIMBREL_OM_RESERVED(23)
  NIMBREL_OM_RESERVED(24)
  NIMBREL_OM_RESERVED(25)
  NIMBREL_OM_RESERVED(26)
  NIMBREL_OM_RESERVED(27)
  NIMBREL_OM_RESERVED(28)
  virtual HRESULT Apply() = 0;  // 29: the changed camera takes effect
};

struct IGlobeCamera : IUnknown {
  NIMBREL_IID("65FBCCD0-FABD-4517-A07C-BBEA5FE71ABE")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  // 7: latitude and longitude in degrees, altitude in kilometres.
  virtual HRESULT SetObserverLatLonAlt(double latitude, double longitude, double altitudeKm) = 0;
  virtual HRESULT GetObserverLatLonAlt(double* latitude, double* longitude, double* altitudeKm) = 0;  // 8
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
  virtual HRESULT put_GlobeRadius(double metres) = 0;   // 19
  virtual HRESULT get_GlobeRadius(double* metres) = 0;  // 20
};

namespace nimbrel::om {

// The operation log of a camera made here (empty for other cameras), e.g.
// "ViewValueA(-1)", "GlobeRadius(6371000)", "Target(0,0,0)", "Apply".
std::vector<std::string> CameraLog(ICamera* camera);

void RegisterCameraClasses();

}  // namespace nimbrel::om
