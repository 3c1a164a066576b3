#pragma once
// Spatial references of the object model, over OGR and PROJ, and the cube
// projections of the globe ("World_Cube" options 1, 901 and 902), which
// PROJ does not have: their frame is the cube frame of platform/orbicon
// (CubeFaces.h) in metres (frame units x 111319.49079327357).
//
// Every reference answers ISpatialReference, IPCSVertical,
// ISpatialReferenceSettings, IClone (IsEqual compares ignoring names) and
// IPersistStream; a geographic one IGeographicCoordinateSystem, a projected
// one (the cube ones included) IProjectedCoordinateSystem.
#include <string>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

inline constexpr CLSID CLSID_SpatialReferenceEnvironment = MakeGuid("7B5B7020-C4F6-11D1-BC92-0000F875BCCE");
inline constexpr CLSID CLSID_ProjectedCoordinateSystem = MakeGuid("2A626700-1DD2-11B2-BF51-08002022F573");
// Ours: the class a persisted reference loads as.
inline constexpr CLSID CLSID_SpatialReference = MakeGuid("5821DD93-2B46-4EBE-9D1D-5499FB2911CF");

struct ISpheroid;
struct IDatum;
struct IGeographicCoordinateSystem;
struct IProjectedCoordinateSystem;
struct ILinearUnit;
struct IProjection;
struct IParameter;

// Name and code of a reference, datum, spheroid or unit (slots 3 to 7).
struct ISpatialReferenceInfo : IUnknown {
  NIMBREL_IID("DBEE0ECB-23D9-4115-8846-83AFD1D65A62")
  virtual HRESULT get_Name(BSTR* name) = 0;  // 3
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  virtual HRESULT get_FactoryCode(LONG* code) = 0;  // 7: the EPSG (or ESRI) code, 0 when none
};

struct ISpatialReference : ISpatialReferenceInfo {
  NIMBREL_IID("4434D680-F4DA-11D1-BCA6-0000F875BCCE")
  // 8: the definition as well-known text (ESRI flavour for the cube).
  virtual HRESULT ExportToWKT(BSTR* wkt) = 0;
};

struct ISpheroid : ISpatialReferenceInfo {
  NIMBREL_IID("8B330C70-B253-45C3-AB84-4188077C51C5")
  virtual HRESULT get_SemiMajorAxis(double* a) = 0;  // 8 (metres; NaN when unknown)
  virtual HRESULT get_SemiMinorAxis(double* b) = 0;  // 9
};

struct IDatum : ISpatialReferenceInfo {
  NIMBREL_IID("E738B5B2-0F1A-4760-8759-B790B64D6323")
  virtual HRESULT get_Spheroid(ISpheroid** spheroid) = 0;  // 8
};

struct ILinearUnit : ISpatialReferenceInfo {
  NIMBREL_IID("04A320FB-0553-4E7B-B791-FE566564D4BD")
  NIMBREL_OM_RESERVED(8)
  virtual HRESULT get_MetersPerUnit(double* factor) = 0;  // 9
};

struct IGeographicCoordinateSystem : ISpatialReference {
  NIMBREL_IID("40870D80-1DD2-11B2-BF4C-08002022F573")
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
  NIMBREL_OM_RESERVED(29)
  NIMBREL_OM_RESERVED(30)
  virtual HRESULT get_Datum(IDatum** datum) = 0;  // 31
};

struct IProjectedCoordinateSystem : ISpatialReference {
  NIMBREL_IID("F94E4C00-1DD1-11B2-BF4E-08002022F573")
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
  NIMBREL_OM_RESERVED(19)
  NIMBREL_OM_RESERVED(20)
  NIMBREL_OM_RESERVED(21)
  NIMBREL_OM_RESERVED(22)
  NIMBREL_OM_RESERVED(23)
  NIMBREL_OM_RESERVED(24)
  NIMBREL_OM_RESERVED(25)
  NIMBREL_OM_RESERVED(26)
  virtual HRESULT get_CoordinateUnit(ILinearUnit** unit) = 0;  // 27
  NIMBREL_OM_RESERVED(28)
  NIMBREL_OM_RESERVED(29)
  NIMBREL_OM_RESERVED(30)
  virtual HRESULT get_GeographicCoordinateSystem(IGeographicCoordinateSystem** gcs) = 0;  // 31
  NIMBREL_OM_RESERVED(32)
  NIMBREL_OM_RESERVED(33)
  virtual HRESULT get_ZUnit(ILinearUnit** unit) = 0;  // 34: the vertical unit (the linear one here)
};

// A projection of the factory (slot 11): its code is its identity.
// The interface id is ours.
struct IProjection : ISpatialReferenceInfo {
  NIMBREL_IID("5E0B7C21-93A4-4F6D-8B2E-1C7A9D3F6E48")
};

// A projection parameter of the factory (slot 12); the interface id is ours.
struct IParameter : ISpatialReferenceInfo {
  NIMBREL_IID("A7D3E915-4C28-4B61-9F0A-6E2B8C1D5F73")
  virtual HRESULT put_Value(double value) = 0;   // 8
  virtual HRESULT get_Value(double* value) = 0;  // 9
};

// Defining a projected system made empty by class id: name, alias,
// abbreviation, remarks, usage, geographic system, linear unit, projection
// (both from the factory) and its parameters, in this order. E_INVALIDARG
// for a missing or foreign part, an unknown projection or a parameter the
// projection does not take.
struct IProjectedCoordinateSystemEdit : IUnknown {
  NIMBREL_IID("228D7220-D335-11D1-BC9B-0000F875BCCE")
  virtual HRESULT Define(BSTR name, BSTR alias, BSTR abbreviation, BSTR remarks, BSTR usage,
                         IGeographicCoordinateSystem* gcs, ILinearUnit* unit, IProjection* projection,
                         LONG parameterCount, IParameter* const* parameters) = 0;  // 3
};

// Moving the centre of a defined system in place (it keeps its geographic
// system, unit and projection). E_FAIL when the system's projection has no
// such parameter.
struct IProjectedCoordinateSystemCentre : IUnknown {
  NIMBREL_IID("D9B13C10-5C5E-11D5-9FEE-00C04F6BDD7F")
#define NIMBREL_SR_RESERVED_RANGE_3_39                                                                       \
  NIMBREL_OM_RESERVED(3) NIMBREL_OM_RESERVED(4) NIMBREL_OM_RESERVED(5) NIMBREL_OM_RESERVED(6)                \
  NIMBREL_OM_RESERVED(7) NIMBREL_OM_RESERVED(8) NIMBREL_OM_RESERVED(9) NIMBREL_OM_RESERVED(10)               \
  NIMBREL_OM_RESERVED(11) NIMBREL_OM_RESERVED(12) NIMBREL_OM_RESERVED(13) NIMBREL_OM_RESERVED(14)            \
  NIMBREL_OM_RESERVED(15) NIMBREL_OM_RESERVED(16) NIMBREL_OM_RESERVED(17) NIMBREL_OM_RESERVED(18)            \
  NIMBREL_OM_RESERVED(19) NIMBREL_OM_RESERVED(20) NIMBREL_OM_RESERVED(21) NIMBREL_OM_RESERVED(22)            \
  NIMBREL_OM_RESERVED(23) NIMBREL_OM_RESERVED(24) NIMBREL_OM_RESERVED(25) NIMBREL_OM_RESERVED(26)            \
  NIMBREL_OM_RESERVED(27) NIMBREL_OM_RESERVED(28) NIMBREL_OM_RESERVED(29) NIMBREL_OM_RESERVED(30)            \
  NIMBREL_OM_RESERVED(31) NIMBREL_OM_RESERVED(32) NIMBREL_OM_RESERVED(33) NIMBREL_OM_RESERVED(34)            \
  NIMBREL_OM_RESERVED(35) NIMBREL_OM_RESERVED(36) NIMBREL_OM_RESERVED(37) NIMBREL_OM_RESERVED(38)            \
  NIMBREL_OM_RESERVED(39)
  NIMBREL_SR_RESERVED_RANGE_3_39
#undef NIMBREL_SR_RESERVED_RANGE_3_39
  // 40: the azimuthal centre longitude (degrees when inDegrees is true).
  virtual HRESULT put_CentralMeridian(VARIANT_BOOL inDegrees, double longitude) = 0;
  NIMBREL_OM_RESERVED(41)
  NIMBREL_OM_RESERVED(42)
  NIMBREL_OM_RESERVED(43)
  NIMBREL_OM_RESERVED(44)
  NIMBREL_OM_RESERVED(45)
  NIMBREL_OM_RESERVED(46)
  NIMBREL_OM_RESERVED(47)
  NIMBREL_OM_RESERVED(48)
  NIMBREL_OM_RESERVED(49)
  NIMBREL_OM_RESERVED(50)
  NIMBREL_OM_RESERVED(51)
  virtual HRESULT put_LatitudeOfOrigin(double latitude) = 0;  // 52: the azimuthal centre latitude
  NIMBREL_OM_RESERVED(53)
  NIMBREL_OM_RESERVED(54)
  NIMBREL_OM_RESERVED(55)
  NIMBREL_OM_RESERVED(56)
  NIMBREL_OM_RESERVED(57)
  NIMBREL_OM_RESERVED(58)
  NIMBREL_OM_RESERVED(59)
  NIMBREL_OM_RESERVED(60)
  NIMBREL_OM_RESERVED(61)
  NIMBREL_OM_RESERVED(62)
  NIMBREL_OM_RESERVED(63)
  NIMBREL_OM_RESERVED(64)
  NIMBREL_OM_RESERVED(65)
  virtual HRESULT put_LongitudeOfCenter(double longitude) = 0;  // 66: the perspective centre longitude
  NIMBREL_OM_RESERVED(67)
  virtual HRESULT put_LatitudeOfCenter(double latitude) = 0;  // 68: the perspective centre latitude
  NIMBREL_OM_RESERVED(69)
  NIMBREL_OM_RESERVED(70)
  NIMBREL_OM_RESERVED(71)
  NIMBREL_OM_RESERVED(72)
  NIMBREL_OM_RESERVED(73)
  NIMBREL_OM_RESERVED(74)
  NIMBREL_OM_RESERVED(75)
  NIMBREL_OM_RESERVED(76)
  NIMBREL_OM_RESERVED(77)
  NIMBREL_OM_RESERVED(78)
  NIMBREL_OM_RESERVED(79)
  NIMBREL_OM_RESERVED(80)
  NIMBREL_OM_RESERVED(81)
  NIMBREL_OM_RESERVED(82)
  NIMBREL_OM_RESERVED(83)
  NIMBREL_OM_RESERVED(84)
  NIMBREL_OM_RESERVED(85)
  virtual HRESULT put_Height(double metres) = 0;  // 86: the perspective height
};

// 3: the definition is complete; E_FAIL when the system cannot be built
// from it (an undefined system, a height of 0 for the perspective).
struct ISpatialReferenceChanged : IUnknown {
  NIMBREL_IID("833AC5B9-20E3-4896-8D55-770F4E90A2E4")
  virtual HRESULT Changed() = 0;  // 3
};

// A vertical coordinate system: only its code is kept.
struct IVerticalCoordinateSystem : ISpatialReferenceInfo {
  NIMBREL_IID("B3C6F6D6-3AE7-4C92-A613-6C2D7F947EF0")
  virtual HRESULT get_Direction(LONG* direction) = 0;  // 8: 1 (up)
};

// The vertical system attached to a reference.
struct IPCSVertical : IUnknown {
  NIMBREL_IID("170572BF-545C-45A8-A45D-0D33C79441C7")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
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
  NIMBREL_OM_RESERVED(29)
  NIMBREL_OM_RESERVED(30)
  NIMBREL_OM_RESERVED(31)
  NIMBREL_OM_RESERVED(32)
  NIMBREL_OM_RESERVED(33)
  NIMBREL_OM_RESERVED(34)
  virtual HRESULT get_VerticalCoordinateSystem(IVerticalCoordinateSystem** vcs) = 0;   // 35 (null when none)
  virtual HRESULT putref_VerticalCoordinateSystem(IVerticalCoordinateSystem* vcs) = 0;  // 36
};

// A setting given to a freshly made reference (the cube reference gets 0);
// kept and given back, with no effect on projection.
struct ISpatialReferenceSettings : IUnknown {
  NIMBREL_IID("F78B2A38-89C4-11D4-9F9F-00C04F6BC8E8")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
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
  NIMBREL_OM_RESERVED(29)
  NIMBREL_OM_RESERVED(30)
  NIMBREL_OM_RESERVED(31)
  NIMBREL_OM_RESERVED(32)
  NIMBREL_OM_RESERVED(33)
  NIMBREL_OM_RESERVED(34)
  NIMBREL_OM_RESERVED(35)
  NIMBREL_OM_RESERVED(36)
  NIMBREL_OM_RESERVED(37)
  NIMBREL_OM_RESERVED(38)
  NIMBREL_OM_RESERVED(39)
  NIMBREL_OM_RESERVED(40)
  virtual HRESULT put_Setting(LONG value) = 0;  // 41
  virtual HRESULT get_Setting(LONG* value) = 0;  // 42
};

// The factory of the environment object.
struct ISpatialReferenceFactory : IUnknown {
  NIMBREL_IID("6CD10B60-C4F6-11D1-BC92-0000F875BCCE")
  // 3: from well-known text (OGC, ESRI or PROJ flavour; also "EPSG:n" and
  // other authority strings). bytesRead (may be null) gets the text length.
  // A text that does not parse: E_INVALIDARG and a null reference.
  virtual HRESULT CreateESRISpatialReference(BSTR text, ISpatialReference** sr, LONG* bytesRead) = 0;
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  // 7: a linear unit by code (9001, the metre); E_INVALIDARG for others.
  virtual HRESULT CreateUnit(LONG code, ILinearUnit** unit) = 0;
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  NIMBREL_OM_RESERVED(10)
  // 11: a projection by code: 43049 the near-side perspective seen from a
  // height, 43032 the azimuthal equidistant; E_INVALIDARG for others.
  virtual HRESULT CreateProjection(LONG code, IProjection** projection) = 0;
  // 12: a projection parameter by code (value 0 until set): 100001 false
  // easting, 100002 false northing, 100005 height (metres), 100010 and
  // 100012 centre longitude, 100020 and 100022 centre latitude (degrees);
  // E_INVALIDARG for others.
  virtual HRESULT CreateParameter(LONG code, IParameter** parameter) = 0;
  NIMBREL_OM_RESERVED(13)
  virtual HRESULT CreateGeographicCoordinateSystem(LONG code, IGeographicCoordinateSystem** gcs) = 0;  // 14
  virtual HRESULT CreateProjectedCoordinateSystem(LONG code, IProjectedCoordinateSystem** pcs) = 0;    // 15: 54051 is World_Cube
  NIMBREL_OM_RESERVED(16)
  NIMBREL_OM_RESERVED(17)
  NIMBREL_OM_RESERVED(18)
  NIMBREL_OM_RESERVED(19)
  NIMBREL_OM_RESERVED(20)
  NIMBREL_OM_RESERVED(21)
  NIMBREL_OM_RESERVED(22)
};

struct ISpatialReferenceFactory3 : ISpatialReferenceFactory {
  NIMBREL_IID("59025A77-2CF9-4EF6-992A-1EA18F0012F0")
  virtual HRESULT CreateSpatialReference(LONG code, ISpatialReference** sr) = 0;  // 23: any code
  NIMBREL_OM_RESERVED(24)
  NIMBREL_OM_RESERVED(25)
  virtual HRESULT CreateVerticalCoordinateSystem(LONG code, IVerticalCoordinateSystem** vcs) = 0;  // 26
};

// A second from-text form of the environment.
struct ISpatialReferenceFromText : IUnknown {
  NIMBREL_IID("1F050200-DA7F-11D3-9F60-00C04F6BDD7F")
  virtual HRESULT CreateFromText(BSTR text, ISpatialReference** sr) = 0;  // 3
};

// Two process-wide settings of the environment: a switch and an object.
struct ISpatialReferenceEnvironmentSettings : IUnknown {
  NIMBREL_IID("049CA1D5-CEE1-4C4D-B718-B465AA3A08F3")
  virtual HRESULT get_Switch(VARIANT_BOOL* on) = 0;      // 3
  virtual HRESULT put_Switch(VARIANT_BOOL on) = 0;       // 4
  virtual HRESULT get_Object(IUnknown** object) = 0;     // 5
  virtual HRESULT putref_Object(IUnknown* object) = 0;   // 6
};

// The environment's process-wide vertical option: whether projections
// between references that both carry a vertical system take the vertical
// transformation too. Off at start; kept and given back (the projections of
// this object model carry z through unchanged either way).
struct ISpatialReferenceVerticalOption : IUnknown {
  NIMBREL_IID("3F9B6C51-0D2E-4A77-8C14-5E2B9A0D7C33")
  virtual HRESULT get_VerticalTransformation(VARIANT_BOOL* on) = 0;  // 3
  virtual HRESULT put_VerticalTransformation(VARIANT_BOOL on) = 0;   // 4
};

namespace nimbrel::om {

inline constexpr double kCubeMetresPerDegree = 111319.49079327357;

// The three cube texts and the geographic text used beside them.
extern const char16_t* const kWorldCubeWkt;
extern const char16_t* const kCube901Wkt;
extern const char16_t* const kCube902Wkt;
extern const char16_t* const kGcsWgs1984Wkt;

// From text or authority string ("EPSG:4326"); E_INVALIDARG when it does not parse.
HRESULT CreateSpatialReferenceFromText(std::u16string_view text, ISpatialReference** out);
// From an EPSG or ESRI code (54051 World_Cube).
HRESULT CreateSpatialReferenceFromCode(LONG code, ISpatialReference** out);

// The cube option of a reference: 1, 901 or 902, 0 for any other.
int CubeOption(ISpatialReference* sr);
// True when both are the same system ignoring names (and, for the cube,
// the same option). Null equals only null.
bool SameSpatialReference(ISpatialReference* a, ISpatialReference* b);

// Projects n points in place from one reference to another (z may be null).
// Points that cannot be projected become NaN. Returns false when no
// transformation between the two exists (every point is then NaN).
bool ProjectPoints(ISpatialReference* from, ISpatialReference* to, size_t n, double* x, double* y, double* z);

void RegisterSpatialReferenceClasses();

}  // namespace nimbrel::om
