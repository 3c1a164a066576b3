// Spatial reference objects over OGR, the cube references, and the
// environment object that makes them.
#include <cpl_error.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <regex>
#include <string_view>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/SpatialReferenceData.h"
#include "platform/objectmodel/SpatialReferencePrepare.h"
#include "platform/objectmodel/StreamIo.h"
#include "platform/objectmodel/Transformations.h"
#include "platform/orbicon/CubeFaces.h"
#include "platform/windows/Utf.h"

namespace nimbrel::om {

const char16_t* const kGcsWgs1984Wkt =
    u"GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],"
    u"PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.017453292519943295]]";
// The three cube texts differ only in name and Option. Both arguments must be u"" literals,
// because the compiler joins them with their neighbours. ExportToWKT hands these texts out and
// ParseCube reads them back, so the PROJECTION and Option parts must keep matching its patterns.
#define NIMBREL_CUBE_WKT(name, option)                                                                      \
  u"PROJCS[\"" name u"\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,"    \
  u"298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],PROJECTION[\"Cube\"]," \
  u"PARAMETER[\"False_Easting\",0.0],PARAMETER[\"False_Northing\",0.0],PARAMETER[\"Central_Meridian\",0.0]," \
  u"PARAMETER[\"Option\"," option u"],UNIT[\"Meter\",1.0]]"
const char16_t* const kWorldCubeWkt = NIMBREL_CUBE_WKT(u"World_Cube", u"1.0");
const char16_t* const kCube901Wkt = NIMBREL_CUBE_WKT(u"cube901", u"901.0");
const char16_t* const kCube902Wkt = NIMBREL_CUBE_WKT(u"cube902", u"902.0");
#undef NIMBREL_CUBE_WKT

// The handler is GDAL's process-wide one, so messages from GDAL calls elsewhere in the process
// fall silent too. Failures show only in return values after this. The flag keeps later calls from
// replacing a handler that other code installs afterwards.
void QuietGdalErrors() {
  static std::once_flag once;
  std::call_once(once, [] { CPLSetErrorHandler(CPLQuietErrorHandler); });
}

namespace {

BSTR AllocUtf8(const std::string& s) {
  const std::u16string w = nimbrel::win::Utf8ToUtf16(s);
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// Fixes the coordinate order to longitude, latitude. By its authority's definition EPSG:4326 puts
// latitude first, and without this setting GDAL 3 would read the x array of ProjectPoints as
// latitudes.
std::unique_ptr<OGRSpatialReference> NewOgr() {
  auto r = std::make_unique<OGRSpatialReference>();
  r->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return r;
}

std::unique_ptr<OGRSpatialReference> Wgs84() {
  auto r = NewOgr();
  r->importFromEPSG(4326);
  return r;
}

// Looks for an authority code on the system itself, then for one GDAL can recognise.
// AutoIdentifyEPSG writes what it finds into the object, so it works on a copy and the caller's
// system stays as given. The result is 0 when neither way finds a code.
LONG CodeOf(const OGRSpatialReference& r) {
  const char* code = r.GetAuthorityCode(nullptr);
  if (code == nullptr) {
    OGRSpatialReference copy(r);
    if (copy.AutoIdentifyEPSG() == OGRERR_NONE) code = copy.GetAuthorityCode(nullptr);
    // code points into copy, so it has to become a number before copy leaves this block.
    if (code != nullptr) return std::atoi(code);
    return 0;
  }
  return std::atoi(code);
}

// Fills d as a cube. PROJ has no part in the cube mapping: ogr holds WGS 1984, the geographic
// system the cube is reckoned from, and the cube field says which mapping follows. Code that reads
// ogr must therefore look at cube first. An unknown option is refused before d is touched. Option
// 1 alone carries a code, 54051; 901 and 902 get 0.
bool MakeCube(int option, SpatialReferenceData& d, const std::string& name) {
  if (option != 1 && option != 901 && option != 902) return false;
  d.ogr = Wgs84();
  d.cube = option;
  d.name = name.empty() ? (option == 1 ? "World_Cube" : option == 901 ? "cube901" : "cube902") : name;
  d.code = option == 1 ? 54051 : 0;
  return true;
}

// Reads a cube definition: PROJCS["name",...PROJECTION["Cube"]...PARAMETER["Option",n]...].
bool ParseCube(const std::string& text, SpatialReferenceData& d, bool& isCube) {
  static const std::regex projection(R"re(PROJECTION\s*\[\s*"Cube"\s*\])re", std::regex::icase);
  // isCube is set apart from the result so that FromText can tell "not a cube" from "a cube with
  // an unknown option"; the latter must not go on to GDAL.
  isCube = std::regex_search(text, projection);
  if (!isCube) return false;
  static const std::regex option(R"re(PARAMETER\s*\[\s*"Option"\s*,\s*([-+0-9.eE]+)\s*\])re", std::regex::icase);
  static const std::regex name(R"re(^\s*PROJCS\s*\[\s*"([^"]*)")re", std::regex::icase);
  std::smatch m;
  int opt = 1;
  // The option is written as a real number, so "901.0" is read as 901.0 and rounded to 901. A cube
  // text without an Option parameter keeps the default 1, the world cube.
  if (std::regex_search(text, m, option)) opt = static_cast<int>(std::lround(std::atof(m[1].str().c_str())));
  std::string n;
  if (std::regex_search(text, m, name)) n = m[1].str();
  return MakeCube(opt, d, n);
}

// Tries the cube form first, then whatever GDAL understands, such as WKT or "EPSG:4326". d is
// written only once the text has been accepted, so a refusal leaves it unchanged.
bool FromText(const std::string& text, SpatialReferenceData& d) {
  QuietGdalErrors();
  bool isCube = false;
  if (ParseCube(text, d, isCube)) return true;
  if (isCube) return false;
  if (text.empty()) return false;
  auto r = NewOgr();
  // SetFromUserInput also takes file names and URLs; the two options limit it to definitions it
  // can resolve without opening either.
  const char* options[] = {"ALLOW_NETWORK_ACCESS=NO", "ALLOW_FILE_ACCESS=NO", nullptr};
  if (r->SetFromUserInput(text.c_str(), options) != OGRERR_NONE) return false;
  // The objects here know two kinds, geographic and projected. A geocentric system such as
  // EPSG:4978 is neither and is refused.
  if (!r->IsGeographic() && !r->IsProjected()) return false;
  d.name = r->GetName() ? r->GetName() : "";
  // Name and code are taken before the move below, which leaves r empty.
  d.code = CodeOf(*r);
  d.ogr = std::move(r);
  d.cube = 0;
  return true;
}

bool FromCode(LONG code, SpatialReferenceData& d) {
  QuietGdalErrors();
  // 54051 has to be caught before the lookups, since only MakeCube sets the cube field that steers
  // ProjectPoints.
  if (code == 54051) return MakeCube(1, d, "World_Cube");
  auto r = NewOgr();
  if (code <= 0) return false;
  if (r->importFromEPSG(code) != OGRERR_NONE) {
    // A code that the EPSG import refuses is tried again in the ESRI list: 54030 becomes the text
    // "ESRI:54030". The new object makes sure nothing of the failed import is carried over. d.code
    // keeps the number asked for, whichever list answered.
    const std::string esri = "ESRI:" + std::to_string(code);
    const char* options[] = {"ALLOW_NETWORK_ACCESS=NO", "ALLOW_FILE_ACCESS=NO", nullptr};
    r = NewOgr();
    if (r->SetFromUserInput(esri.c_str(), options) != OGRERR_NONE) return false;
  }
  d.name = r->GetName() ? r->GetName() : "";
  d.code = code;
  d.ogr = std::move(r);
  return true;
}

// Makes a deep copy: ogr has a single owner, so two reference objects never share one OGR system
// and either can change alone. A source without a system gives a copy without one. The axis order
// is set again so that the copy does not depend on what Clone carries over.
void CopyData(const SpatialReferenceData& from, SpatialReferenceData& to) {
  to.ogr = from.ogr ? std::unique_ptr<OGRSpatialReference>(from.ogr->Clone()) : nullptr;
  if (to.ogr) to.ogr->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  to.cube = from.cube;
  to.name = from.name;
  to.code = from.code;
}

// Name-and-code objects: datum, spheroid, unit, vertical system.
class InfoObject : public ISpheroid,
                   public IDatum,
                   public ILinearUnit,
                   public IVerticalCoordinateSystem,
                   public IProjection,
                   public IParameter {
 public:
  // The class inherits six interfaces, but Find answers only the one that fits the kind. A unit
  // asked for IDatum thus gives null, although the C++ cast would work.
  enum Kind { kSpheroid, kDatum, kUnit, kVertical, kProjection, kParameter };
  InfoObject(Kind kind, std::string name, LONG code) : m_kind(kind), m_name(std::move(name)), m_code(code) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == ISpatialReferenceInfo::kIID) return Info();
    if (riid == ISpheroid::kIID && m_kind == kSpheroid) return static_cast<ISpheroid*>(this);
    if (riid == IDatum::kIID && m_kind == kDatum) return static_cast<IDatum*>(this);
    if (riid == ILinearUnit::kIID && m_kind == kUnit) return static_cast<ILinearUnit*>(this);
    if (riid == IVerticalCoordinateSystem::kIID && m_kind == kVertical)
      return static_cast<IVerticalCoordinateSystem*>(this);
    if (riid == IProjection::kIID && m_kind == kProjection) return static_cast<IProjection*>(this);
    if (riid == IParameter::kIID && m_kind == kParameter) return static_cast<IParameter*>(this);
    return nullptr;
  }
  // Each of the six interfaces brings its own ISpatialReferenceInfo base, so a direct cast would
  // be ambiguous. The kind picks the path, and as it is fixed at construction, an object gives the
  // same IUnknown pointer for life, as COM identity demands.
  ISpatialReferenceInfo* Info() {
    switch (m_kind) {
      case kSpheroid: return static_cast<ISpheroid*>(this);
      case kDatum: return static_cast<IDatum*>(this);
      case kUnit: return static_cast<ILinearUnit*>(this);
      case kProjection: return static_cast<IProjection*>(this);
      case kParameter: return static_cast<IParameter*>(this);
      default: return static_cast<IVerticalCoordinateSystem*>(this);
    }
  }
  HRESULT get_Name(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = AllocUtf8(m_name);
    return S_OK;
  }
  HRESULT get_FactoryCode(LONG* code) override {
    if (!code) return E_POINTER;
    *code = m_code;
    return S_OK;
  }
  HRESULT get_SemiMajorAxis(double* a) override { return Give(a, m_a); }
  HRESULT get_SemiMinorAxis(double* b) override { return Give(b, m_b); }
  HRESULT get_Spheroid(ISpheroid** s) override {
    if (!s) return E_POINTER;
    m_spheroid.CopyTo(s);
    // Only get_Datum attaches a spheroid. On an object of another kind the reference is empty and
    // the call fails.
    return *s ? S_OK : E_FAIL;
  }
  HRESULT get_MetersPerUnit(double* f) override { return Give(f, m_a); }
  HRESULT put_Value(double v) override {
    m_a = v;
    return S_OK;
  }
  HRESULT get_Value(double* v) override { return Give(v, m_a); }
  HRESULT get_Direction(LONG* d) override {
    if (!d) return E_POINTER;
    *d = 1;
    return S_OK;
  }

  // m_a has a meaning per kind: the semi-major axis of a spheroid, the metres per unit of a unit,
  // the value of a parameter. m_b is the semi-minor axis. NaN marks a number that nobody has set.
  double m_a = std::nan(""), m_b = std::nan("");
  Ref<ISpheroid> m_spheroid;

 private:
  virtual ~InfoObject() = default;
  static HRESULT Give(double* out, double v) {
    if (!out) return E_POINTER;
    *out = v;
    return S_OK;
  }
  Kind m_kind;
  std::string m_name;
  LONG m_code;
};

InfoObject* InfoOf(ISpatialReferenceInfo* info);

constexpr LONG kUnitMetre = 9001;
constexpr LONG kProjectionPerspective = 43049;
constexpr LONG kProjectionAzimuthal = 43032;
constexpr LONG kFalseEasting = 100001, kFalseNorthing = 100002, kHeight = 100005;
constexpr LONG kCentreLongitude = 100010, kPerspectiveLongitude = 100012;
constexpr LONG kCentreLatitude = 100020, kPerspectiveLatitude = 100022;

// Says which parameters belong to which projection. The false easting and northing go with both;
// height, perspective longitude and latitude go with the perspective, the centre pair with the
// azimuthal. Define and SetParameter both ask here, so put_Height on an azimuthal system fails. A
// new parameter code needs a case here and a use in Build.
bool ProjectionTakes(LONG projection, LONG parameter) {
  switch (parameter) {
    case kFalseEasting:
    case kFalseNorthing: return true;
    case kHeight:
    case kPerspectiveLongitude:
    case kPerspectiveLatitude: return projection == kProjectionPerspective;
    case kCentreLongitude:
    case kCentreLatitude: return projection == kProjectionAzimuthal;
    default: return false;
  }
}

// What a projected system was defined with (through its define slot), so
// that its centre can be moved in place.
struct ProjectedDefinition {
  std::string name;
  // A copy owned by the definition, so it outlives the object that Define was given.
  std::unique_ptr<OGRSpatialReference> gcs;
  double metresPerUnit = 1.0;
  LONG projection = 0;
  // Holds at most one entry per code: Define and SetParameter call Set first and append only when
  // it finds nothing.
  std::vector<std::pair<LONG, double>> parameters;

  // A parameter that was not given counts as 0, so a definition may leave out the false easting
  // and northing. A missing height also reads as 0, which Build refuses.
  double Value(LONG code) const {
    for (const auto& [c, v] : parameters)
      if (c == code) return v;
    return 0.0;
  }
  // Changes an existing entry and says whether there was one; it adds nothing itself.
  bool Set(LONG code, double value) {
    for (auto& [c, v] : parameters)
      if (c == code) return v = value, true;
    return false;
  }
  // The system the definition describes; false when PROJ cannot build it.
  bool Build(SpatialReferenceData& out) const {
    if (!gcs) return false;
    QuietGdalErrors();
    OGRSpatialReference system;
    if (system.CopyGeogCSFrom(gcs.get()) != OGRERR_NONE) return false;
    system.SetProjCS(name.c_str());
    // Starts as a failure, so a projection code that neither branch knows ends in the refusal
    // below.
    OGRErr err = OGRERR_FAILURE;
    if (projection == kProjectionPerspective) {
      // Written as a negated comparison so that NaN is refused along with zero and negative
      // heights.
      if (!(Value(kHeight) > 0)) return false;
      // The perspective takes two heights: the 0.0 is that of the ground point, kHeight that of
      // the viewpoint above it.
      err = system.SetVerticalPerspective(Value(kPerspectiveLatitude), Value(kPerspectiveLongitude), 0.0,
                                          Value(kHeight), Value(kFalseEasting), Value(kFalseNorthing));
    } else if (projection == kProjectionAzimuthal) {
      err = system.SetAE(Value(kCentreLatitude), Value(kCentreLongitude), Value(kFalseEasting),
                         Value(kFalseNorthing));
    }
    if (err != OGRERR_NONE) return false;
    system.SetLinearUnits(SRS_UL_METER, metresPerUnit);
    // out is first written here, after every step that can fail. A failed build therefore leaves
    // the caller's previous system in force.
    out = DataFromOgr(system);
    out.name = name;
    return true;
  }
};

// The factory's objects are ours only: a foreign object is refused.
InfoObject* InfoOf(ISpatialReferenceInfo* info) { return dynamic_cast<InfoObject*>(info); }

// One class serves geographic, projected and cube systems; m_data decides which interfaces Find
// answers. Systems made by Define also keep their m_definition, from which m_data is rebuilt
// whenever a parameter changes. An object just made by class id has no system yet and gains one
// through Load or Define.
class SpatialReference final : public IGeographicCoordinateSystem,
                               public IProjectedCoordinateSystem,
                               public IPCSVertical,
                               public ISpatialReferenceSettings,
                               public ISpatialReferenceData,
                               public IClone,
                               public IPersistStream,
                               public ISpatialReferencePrepareMode,
                               public ISpatialReferencePrepareValue,
                               public ISpatialReferenceDefaultsA,
                               public ISpatialReferenceDefaultsB,
                               public IProjectedCoordinateSystemEdit,
                               public IProjectedCoordinateSystemCentre,
                               public ISpatialReferenceChanged {
 public:
  SpatialReference() = default;
  // Answered, nothing to prepare.
  HRESULT put_PrepareMode(LONG) override { return S_OK; }
  HRESULT put_PrepareValue(LONG) override { return S_OK; }
  HRESULT SetDefaults() override { return S_OK; }
  NIMBREL_OM_UNKNOWN
  ISpatialReference* Sr() { return static_cast<IGeographicCoordinateSystem*>(this); }
  void* Find(REFIID riid) {
    const bool valid = m_data.ogr != nullptr;
    // The cube test must come along with IsGeographic: a cube's ogr is WGS 1984 and would pass as
    // geographic. With it, cubes answer the projected interface instead.
    const bool geographic = valid && m_data.cube == 0 && m_data.ogr->IsGeographic();
    // These three share one path through the geographic base, whatever kind the system is, so the
    // object's COM identity does not depend on its contents.
    if (riid == IID_IUnknown || riid == ISpatialReference::kIID || riid == ISpatialReferenceInfo::kIID) return Sr();
    if (riid == IGeographicCoordinateSystem::kIID && geographic) return static_cast<IGeographicCoordinateSystem*>(this);
    if (riid == IProjectedCoordinateSystem::kIID && valid && !geographic)
      return static_cast<IProjectedCoordinateSystem*>(this);
    if (riid == IPCSVertical::kIID) return static_cast<IPCSVertical*>(this);
    if (riid == ISpatialReferenceSettings::kIID) return static_cast<ISpatialReferenceSettings*>(this);
    if (riid == ISpatialReferenceData::kIID) return static_cast<ISpatialReferenceData*>(this);
    if (riid == IClone::kIID) return static_cast<IClone*>(this);
    if (riid == IPersistStream::kIID || riid == IPersist::kIID) return static_cast<IPersistStream*>(this);
    if (riid == ISpatialReferencePrepareMode::kIID) return static_cast<ISpatialReferencePrepareMode*>(this);
    if (riid == ISpatialReferencePrepareValue::kIID) return static_cast<ISpatialReferencePrepareValue*>(this);
    if (riid == ISpatialReferenceDefaultsA::kIID) return static_cast<ISpatialReferenceDefaultsA*>(this);
    if (riid == ISpatialReferenceDefaultsB::kIID) return static_cast<ISpatialReferenceDefaultsB*>(this);
    if (riid == IProjectedCoordinateSystemEdit::kIID) return static_cast<IProjectedCoordinateSystemEdit*>(this);
    if (riid == IProjectedCoordinateSystemCentre::kIID) return static_cast<IProjectedCoordinateSystemCentre*>(this);
    if (riid == ISpatialReferenceChanged::kIID) return static_cast<ISpatialReferenceChanged*>(this);
    return nullptr;
  }

  // ---- definition and in-place centre updates
  HRESULT Define(BSTR name, BSTR, BSTR, BSTR, BSTR, IGeographicCoordinateSystem* gcs, ILinearUnit* unit,
                 IProjection* projection, LONG parameterCount, IParameter* const* parameters) override {
    // The four texts after the name are not used. The parts must be this module's own objects:
    // DataOf gives null for a foreign system and InfoOf for a foreign unit or projection, and the
    // check below refuses both.
    const SpatialReferenceData* geographic = DataOf(gcs);
    InfoObject* unitInfo = unit ? InfoOf(static_cast<ILinearUnit*>(unit)) : nullptr;
    InfoObject* projectionInfo = projection ? InfoOf(static_cast<IProjection*>(projection)) : nullptr;
    if (!geographic || !geographic->ogr || geographic->cube != 0 || !geographic->ogr->IsGeographic() ||
        !unitInfo || !projectionInfo || parameterCount < 0 || (parameterCount > 0 && !parameters))
      return E_INVALIDARG;
    auto d = std::make_unique<ProjectedDefinition>();
    d->name = name ? nimbrel::win::Utf16ToUtf8(std::u16string_view(name, SysStringLen(name))) : "";
    d->gcs.reset(geographic->ogr->Clone());
    unitInfo->get_MetersPerUnit(&d->metresPerUnit);
    projectionInfo->get_FactoryCode(&d->projection);
    if (d->projection != kProjectionPerspective && d->projection != kProjectionAzimuthal) return E_INVALIDARG;
    for (LONG i = 0; i < parameterCount; ++i) {
      InfoObject* p = parameters[i] ? InfoOf(static_cast<IParameter*>(parameters[i])) : nullptr;
      if (!p) return E_INVALIDARG;
      LONG code = 0;
      double value = 0;
      p->get_FactoryCode(&code);
      p->get_Value(&value);
      if (!ProjectionTakes(d->projection, code)) return E_INVALIDARG;
      // A code given twice keeps one entry with the later value: a false easting of 100 and then
      // 200 builds with 200.
      if (!d->Set(code, value)) d->parameters.emplace_back(code, value);
    }
    // Everything that can be refused was checked on d, so an E_INVALIDARG above leaves the former
    // definition in place.
    m_definition = std::move(d);
    // The result of the build is not reported. A perspective defined without its height cannot be
    // built yet: m_data stays as it was, Define still returns S_OK, and a later put_Height builds
    // the system. Changed tells whether the definition builds.
    m_definition->Build(m_data);
    return S_OK;
  }
  HRESULT SetParameter(LONG code, double value) {
    // Works only on a system made by Define; one read from a code or text has no definition to
    // change. Parameters of the other projection and values that are not finite are refused before
    // anything is stored.
    if (!m_definition || !ProjectionTakes(m_definition->projection, code) || !std::isfinite(value)) return E_FAIL;
    if (!m_definition->Set(code, value)) m_definition->parameters.emplace_back(code, value);
    m_definition->Build(m_data);
    return S_OK;
  }
  HRESULT put_CentralMeridian(VARIANT_BOOL inDegrees, double longitude) override {
    // The flag chooses the unit: without it the longitude is in radians, so 1.5707963 is stored as
    // about 90 degrees. The other setters store their argument as it comes.
    return SetParameter(kCentreLongitude, inDegrees ? longitude : longitude * 180.0 / M_PI);
  }
  // This and the central meridian place an azimuthal system; the two centre setters below and the
  // height place a perspective. On a system of the other projection they return E_FAIL.
  HRESULT put_LatitudeOfOrigin(double latitude) override { return SetParameter(kCentreLatitude, latitude); }
  HRESULT put_LongitudeOfCenter(double longitude) override { return SetParameter(kPerspectiveLongitude, longitude); }
  HRESULT put_LatitudeOfCenter(double latitude) override { return SetParameter(kPerspectiveLatitude, latitude); }
  HRESULT put_Height(double metres) override { return SetParameter(kHeight, metres); }
  HRESULT Changed() override {
    // Without a definition there is nothing to rebuild, and the answer is simply whether the
    // object has a system.
    if (!m_definition) return m_data.ogr ? S_OK : E_FAIL;
    return m_definition->Build(m_data) ? S_OK : E_FAIL;
  }
  std::unique_ptr<ProjectedDefinition> m_definition;

  SpatialReferenceData m_data;
  LONG m_setting = 0;
  Ref<IVerticalCoordinateSystem> m_vertical;

  // The reference leads into this object: it is valid while the object lives, and its contents
  // change with Define, Load and the setters.
  const SpatialReferenceData& Data() const override { return m_data; }

  HRESULT get_Name(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = AllocUtf8(m_data.name);
    return S_OK;
  }
  HRESULT get_FactoryCode(LONG* code) override {
    if (!code) return E_POINTER;
    *code = m_data.code;
    return S_OK;
  }
  HRESULT ExportToWKT(BSTR* wkt) override {
    if (!wkt) return E_POINTER;
    *wkt = nullptr;
    // Cubes answer with the fixed text for their option. Exporting ogr would describe plain WGS
    // 1984 and lose the cube. A name of its own, such as one read by ParseCube, does not appear in
    // the text.
    if (m_data.cube != 0) {
      const char16_t* text = m_data.cube == 1 ? kWorldCubeWkt : m_data.cube == 901 ? kCube901Wkt : kCube902Wkt;
      *wkt = SysAllocString(text);
      return S_OK;
    }
    if (!m_data.ogr) return E_FAIL;
    char* out = nullptr;
    const char* options[] = {"FORMAT=WKT1_ESRI", nullptr};
    // The ESRI form of WKT 1 is tried first. A system that it cannot express is written in GDAL's
    // default form instead, and only when that fails too does the call fail.
    if (m_data.ogr->exportToWkt(&out, options) != OGRERR_NONE || out == nullptr) {
      // GDAL may have allocated a text even on failure, so it is freed and the pointer cleared
      // before the second export reuses it.
      CPLFree(out);
      out = nullptr;
      if (m_data.ogr->exportToWkt(&out) != OGRERR_NONE) {
        CPLFree(out);
        return E_FAIL;
      }
    }
    *wkt = AllocUtf8(out);
    CPLFree(out);
    return S_OK;
  }
  HRESULT get_Datum(IDatum** datum) override {
    if (!datum) return E_POINTER;
    *datum = nullptr;
    if (!m_data.ogr) return E_FAIL;
    OGRErr err = OGRERR_NONE;
    auto* spheroid = new InfoObject(InfoObject::kSpheroid, Attr("GEOGCS|DATUM|SPHEROID"), 0);
    spheroid->m_a = m_data.ogr->GetSemiMajor(&err);
    // On an error GDAL still returns a stand-by axis length; NaN keeps that from being taken for
    // the system's own.
    if (err != OGRERR_NONE) spheroid->m_a = std::nan("");
    spheroid->m_b = m_data.ogr->GetSemiMinor(&err);
    if (err != OGRERR_NONE) spheroid->m_b = std::nan("");
    auto* d = new InfoObject(InfoObject::kDatum, Attr("GEOGCS|DATUM"), 0);
    d->m_spheroid = Ref<ISpheroid>(static_cast<ISpheroid*>(spheroid), false);
    *datum = static_cast<IDatum*>(d);
    return S_OK;
  }
  HRESULT get_CoordinateUnit(ILinearUnit** unit) override {
    if (!unit) return E_POINTER;
    *unit = nullptr;
    if (!m_data.ogr) return E_FAIL;
    const char* name = nullptr;
    // A cube is measured in metres by definition. Its ogr is not asked, as that is a geographic
    // system in degrees.
    double f = m_data.cube ? 1.0 : m_data.ogr->GetLinearUnits(&name);
    auto* u = new InfoObject(InfoObject::kUnit, m_data.cube ? "Meter" : (name ? name : ""), 0);
    u->m_a = f;
    *unit = static_cast<ILinearUnit*>(u);
    return S_OK;
  }
  HRESULT get_ZUnit(ILinearUnit** unit) override { return get_CoordinateUnit(unit); }
  HRESULT get_GeographicCoordinateSystem(IGeographicCoordinateSystem** gcs) override {
    if (!gcs) return E_POINTER;
    *gcs = nullptr;
    if (!m_data.ogr) return E_FAIL;
    // Builds a separate object on each call, so changing it does not affect this system. For a
    // cube the base is the WGS 1984 system in ogr. WrapSpatialReference copies g, which may then
    // go out of scope.
    SpatialReferenceData g;
    g.ogr.reset(m_data.ogr->CloneGeogCS());
    if (!g.ogr) return E_FAIL;
    g.ogr->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    g.name = g.ogr->GetName() ? g.ogr->GetName() : "";
    g.code = CodeOf(*g.ogr);
    Ref<ISpatialReference> sr;
    const HRESULT hr = WrapSpatialReference(g, sr.put());
    if (FAILED(hr)) return hr;
    // QueryInterface gives the caller a reference of its own; the one held by sr ends with this
    // function.
    return sr->QueryInterface(IGeographicCoordinateSystem::kIID, reinterpret_cast<void**>(gcs));
  }
  HRESULT get_VerticalCoordinateSystem(IVerticalCoordinateSystem** vcs) override {
    if (!vcs) return E_POINTER;
    m_vertical.CopyTo(vcs);
    return S_OK;
  }
  HRESULT putref_VerticalCoordinateSystem(IVerticalCoordinateSystem* vcs) override {
    m_vertical = Ref<IVerticalCoordinateSystem>(vcs);
    return S_OK;
  }
  HRESULT put_Setting(LONG value) override {
    m_setting = value;
    return S_OK;
  }
  HRESULT get_Setting(LONG* value) override {
    if (!value) return E_POINTER;
    *value = m_setting;
    return S_OK;
  }

  // IClone
  HRESULT Clone(IClone** clone) override {
    if (!clone) return E_POINTER;
    auto* c = new SpatialReference();
    // The OGR system is copied, while the vertical system is shared by reference between the two
    // objects.
    CopyData(m_data, c->m_data);
    c->m_setting = m_setting;
    c->m_vertical = m_vertical;
    *clone = static_cast<IClone*>(c);
    return S_OK;
  }
  HRESULT IsEqual(IClone* other, VARIANT_BOOL* equal) override {
    if (!equal) return E_POINTER;
    *equal = SameSpatialReference(Sr(), QueryAs<ISpatialReference>(other).get()) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  // IPersistStream: version, cube option, code, name, WKT 2 text.
  HRESULT GetClassID(CLSID* id) override {
    if (!id) return E_POINTER;
    *id = CLSID_SpatialReference;
    return S_OK;
  }
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(IStream* s) override {
    if (!s) return E_POINTER;
    uint16_t version = 0;
    int32_t cube = 0, code = 0, vertical = -1;
    std::string name, wkt;
    // The reads must follow the order of the writes in Save, and a new field calls for a new
    // version number, since the stream has no field marks.
    if (!io::Read(s, version) || version != 1 || !io::Read(s, cube) || !io::Read(s, code) ||
        !io::Read(s, vertical) || !io::ReadString(s, name) || !io::ReadString(s, wkt))
      return E_FAIL;
    // The system is built aside and moved in at the end, so a stream that breaks off or cannot be
    // understood leaves this object unchanged.
    SpatialReferenceData d;
    if (cube != 0) {
      // For a cube the option alone rebuilds the system; Save leaves the text empty.
      if (!MakeCube(cube, d, name)) return E_FAIL;
    } else if (!FromText(wkt, d)) {
      return E_FAIL;
    }
    // The stored name and code win over those derived from the text, so a system keeps the ones it
    // was saved with even if GDAL would name or identify it differently.
    d.name = name;
    d.code = code;
    m_data = std::move(d);
    // Only the code of the vertical system is in the stream, with -1 for none; the object made
    // from it has an empty name.
    if (vertical >= 0) {
      m_vertical = Ref<IVerticalCoordinateSystem>(new InfoObject(InfoObject::kVertical, "", vertical), false);
    }
    return S_OK;
  }
  HRESULT Save(IStream* s, BOOL) override {
    if (!s) return E_POINTER;
    std::string wkt;
    if (m_data.cube == 0 && m_data.ogr) {
      char* out = nullptr;
      const char* options[] = {"FORMAT=WKT2_2019", nullptr};
      if (m_data.ogr->exportToWkt(&out, options) == OGRERR_NONE && out) wkt = out;
      // Freed on both outcomes. When the export fails, wkt stays empty and the rest is written all
      // the same.
      CPLFree(out);
    }
    LONG vertical = -1;
    if (m_vertical) m_vertical->get_FactoryCode(&vertical);
    const bool ok = io::Write<uint16_t>(s, 1) && io::Write<int32_t>(s, m_data.cube) &&
                    io::Write<int32_t>(s, m_data.code) && io::Write<int32_t>(s, vertical) &&
                    io::WriteString(s, m_data.name) && io::WriteString(s, wkt);
    return ok ? S_OK : STG_E_WRITEFAULT;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    size->QuadPart = 65536;
    return S_OK;
  }

 private:
  virtual ~SpatialReference() = default;
  std::string Attr(const char* path) const {
    const char* v = m_data.ogr ? m_data.ogr->GetAttrValue(path) : nullptr;
    return v ? v : "";
  }
};

// Makes the reference objects and their parts, and holds a few settings. The settings live in
// static storage behind the accessors at the end of the class, not in the object, so all
// environment objects of the process see the same values. Each access must hold Mutex(), because
// the accessors return bare references.
class Environment final : public ISpatialReferenceFactory3,
                          public ISpatialReferenceFromText,
                          public ISpatialReferenceEnvironmentSettings,
                          public ISpatialReferenceVerticalOption,
                          public ITransformationChoice,
                          public IKeyedObjectSetSource {
 public:
  NIMBREL_OM_UNKNOWN
  // The projection machinery's process-wide keyed objects, shared by every
  // environment object.
  HRESULT get_KeyedObjects(IKeyedObjectSet** set) override {
    if (!set) return E_POINTER;
    static std::mutex mutex;
    static IKeyedObjectSet* shared = nullptr;  // lives with the process
    // Held through the creation, so two first callers cannot make two sets. If the creation fails,
    // shared stays null and the next call tries again.
    std::lock_guard lock(mutex);
    if (shared == nullptr) {
      PlinCreateInstance(CLSID_KeyedObjectSet, nullptr, 0x17, IKeyedObjectSet::kIID, reinterpret_cast<void**>(&shared));
    }
    *set = shared;
    if (shared == nullptr) return E_FAIL;
    // The static pointer keeps its own reference for the life of the process; this one belongs to
    // the caller.
    shared->AddRef();
    return S_OK;
  }
  void* Find(REFIID riid) {
    if (riid == IKeyedObjectSetSource::kIID) return static_cast<IKeyedObjectSetSource*>(this);
    if (riid == IID_IUnknown || riid == ISpatialReferenceFactory::kIID || riid == ISpatialReferenceFactory3::kIID)
      return static_cast<ISpatialReferenceFactory3*>(this);
    if (riid == ISpatialReferenceFromText::kIID) return static_cast<ISpatialReferenceFromText*>(this);
    if (riid == ISpatialReferenceEnvironmentSettings::kIID)
      return static_cast<ISpatialReferenceEnvironmentSettings*>(this);
    if (riid == ITransformationChoice::kIID) return static_cast<ITransformationChoice*>(this);
    if (riid == ISpatialReferenceVerticalOption::kIID) return static_cast<ISpatialReferenceVerticalOption*>(this);
    return nullptr;
  }
  HRESULT get_VerticalTransformation(VARIANT_BOOL* on) override {
    if (!on) return E_POINTER;
    std::lock_guard lock(Mutex());
    *on = VerticalOption();
    return S_OK;
  }
  HRESULT put_VerticalTransformation(VARIANT_BOOL on) override {
    std::lock_guard lock(Mutex());
    // Reduces any nonzero input to VARIANT_TRUE: a caller's 1 is stored as -1, so comparing with
    // VARIANT_TRUE works.
    VerticalOption() = on ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT ChooseTransformation(ISpatialReference* from, ISpatialReference* to, IEnvelope* extent,
                               IUnknown** transformation) override {
    // The namespace is needed: the bare name would find this method first and not the free
    // function.
    return nimbrel::om::ChooseTransformation(from, to, extent, transformation);
  }
  HRESULT get_HeldSetting(SHORT* value) override {
    if (!value) return E_POINTER;
    std::lock_guard lock(Mutex());
    *value = HeldSetting();
    return S_OK;
  }
  HRESULT put_HeldSetting(SHORT value) override {
    std::lock_guard lock(Mutex());
    HeldSetting() = value;
    return S_OK;
  }
  HRESULT CreateESRISpatialReference(BSTR text, ISpatialReference** sr, LONG* bytesRead) override {
    if (!sr) return E_POINTER;
    *sr = nullptr;
    if (!text) return E_INVALIDARG;
    const UINT n = SysStringLen(text);
    const HRESULT hr = CreateSpatialReferenceFromText(std::u16string_view(text, n), sr);
    // Counts UTF-16 units and not bytes, and the whole text counts as read: 9 for "EPSG:4326", 0
    // on failure.
    if (bytesRead) *bytesRead = SUCCEEDED(hr) ? static_cast<LONG>(n) : 0;
    return hr;
  }
  HRESULT CreateFromText(BSTR text, ISpatialReference** sr) override {
    return CreateESRISpatialReference(text, sr, nullptr);
  }
  HRESULT CreateUnit(LONG code, ILinearUnit** unit) override {
    if (!unit) return E_POINTER;
    *unit = nullptr;
    if (code != kUnitMetre) return E_INVALIDARG;
    auto* u = new InfoObject(InfoObject::kUnit, "Meter", code);
    u->m_a = 1.0;
    *unit = static_cast<ILinearUnit*>(u);
    return S_OK;
  }
  HRESULT CreateProjection(LONG code, IProjection** projection) override {
    if (!projection) return E_POINTER;
    *projection = nullptr;
    if (code != kProjectionPerspective && code != kProjectionAzimuthal) return E_INVALIDARG;
    *projection = new InfoObject(InfoObject::kProjection,
                                 code == kProjectionPerspective ? "Vertical_Near_Side_Perspective"
                                                                : "Azimuthal_Equidistant",
                                 code);
    return S_OK;
  }
  HRESULT CreateParameter(LONG code, IParameter** parameter) override {
    if (!parameter) return E_POINTER;
    *parameter = nullptr;
    // Accepts a code that either projection knows, as the projection is not known yet. Define
    // later checks that the two fit together.
    if (!ProjectionTakes(kProjectionPerspective, code) && !ProjectionTakes(kProjectionAzimuthal, code))
      return E_INVALIDARG;
    auto* p = new InfoObject(InfoObject::kParameter, "", code);
    // Replaces the NaN of a new object, so a parameter whose value is never put counts as 0.
    p->m_a = 0.0;
    *parameter = static_cast<IParameter*>(p);
    return S_OK;
  }
  HRESULT CreateGeographicCoordinateSystem(LONG code, IGeographicCoordinateSystem** gcs) override {
    return ByCode(code, IGeographicCoordinateSystem::kIID, reinterpret_cast<void**>(gcs));
  }
  HRESULT CreateProjectedCoordinateSystem(LONG code, IProjectedCoordinateSystem** pcs) override {
    return ByCode(code, IProjectedCoordinateSystem::kIID, reinterpret_cast<void**>(pcs));
  }
  HRESULT CreateSpatialReference(LONG code, ISpatialReference** sr) override {
    return ByCode(code, ISpatialReference::kIID, reinterpret_cast<void**>(sr));
  }
  HRESULT CreateVerticalCoordinateSystem(LONG code, IVerticalCoordinateSystem** vcs) override {
    if (!vcs) return E_POINTER;
    *vcs = nullptr;
    // Negative codes are refused, as a stream uses -1 to say that there is no vertical system.
    if (code < 0) return E_INVALIDARG;
    *vcs = new InfoObject(InfoObject::kVertical, "", code);
    return S_OK;
  }
  HRESULT get_Switch(VARIANT_BOOL* on) override {
    if (!on) return E_POINTER;
    std::lock_guard lock(Mutex());
    *on = Switch();
    return S_OK;
  }
  HRESULT put_Switch(VARIANT_BOOL on) override {
    std::lock_guard lock(Mutex());
    Switch() = on;
    return S_OK;
  }
  HRESULT get_Object(IUnknown** object) override {
    if (!object) return E_POINTER;
    std::lock_guard lock(Mutex());
    Object().CopyTo(object);
    return S_OK;
  }
  HRESULT putref_Object(IUnknown* object) override {
    std::lock_guard lock(Mutex());
    Object() = Ref<IUnknown>(object);
    return S_OK;
  }

 private:
  virtual ~Environment() = default;
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static VARIANT_BOOL& Switch() {
    static VARIANT_BOOL v = VARIANT_FALSE;
    return v;
  }
  static VARIANT_BOOL& VerticalOption() {
    static VARIANT_BOOL v = VARIANT_FALSE;
    return v;
  }
  static SHORT& HeldSetting() {
    static SHORT v = 0;
    return v;
  }
  static Ref<IUnknown>& Object() {
    static Ref<IUnknown>* o = new Ref<IUnknown>();  // outlives every caller
    return *o;
  }
  static HRESULT ByCode(LONG code, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    Ref<ISpatialReference> sr;
    const HRESULT hr = CreateSpatialReferenceFromCode(code, sr.put());
    if (FAILED(hr)) return hr;
    // The interface asked for also checks the kind: Find answers the geographic and projected ones
    // only for systems of that kind. So 4326 asked for as projected gives E_INVALIDARG, and 54051
    // succeeds as projected but not as geographic.
    return SUCCEEDED(sr->QueryInterface(iid, out)) ? S_OK : E_INVALIDARG;
  }
};

}  // namespace

// Gives null for a null reference and for an object of another implementation, which does not
// answer ISpatialReferenceData. The pointer is borrowed: it must not be kept beyond the caller's
// own reference.
const SpatialReferenceData* DataOf(ISpatialReference* sr) {
  if (!sr) return nullptr;
  Ref<ISpatialReferenceData> d = QueryAs<ISpatialReferenceData>(sr);
  return d ? &d->Data() : nullptr;  // the object stays alive through the caller's reference
}

// Copies data, so the caller may change or drop its own afterwards. The two functions below move
// theirs in instead, since nobody else uses it.
HRESULT WrapSpatialReference(const SpatialReferenceData& data, ISpatialReference** out) {
  if (!out) return E_POINTER;
  auto* sr = new SpatialReference();
  CopyData(data, sr->m_data);
  *out = sr->Sr();
  return S_OK;
}

HRESULT CreateSpatialReferenceFromText(std::u16string_view text, ISpatialReference** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  SpatialReferenceData d;
  if (!FromText(nimbrel::win::Utf16ToUtf8(text), d)) return E_INVALIDARG;
  auto* sr = new SpatialReference();
  sr->m_data = std::move(d);
  *out = sr->Sr();
  return S_OK;
}

HRESULT CreateSpatialReferenceFromCode(LONG code, ISpatialReference** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  SpatialReferenceData d;
  if (!FromCode(code, d)) return E_INVALIDARG;
  auto* sr = new SpatialReference();
  sr->m_data = std::move(d);
  *out = sr->Sr();
  return S_OK;
}

// 0 stands for everything that is not a cube, including null and foreign objects.
int CubeOption(ISpatialReference* sr) {
  const SpatialReferenceData* d = DataOf(sr);
  return d ? d->cube : 0;
}

bool SameSpatialReference(ISpatialReference* a, ISpatialReference* b) {
  // Two nulls count as the same, a null and an object do not.
  if (a == nullptr || b == nullptr) return a == b;
  const SpatialReferenceData* da = DataOf(a);
  const SpatialReferenceData* db = DataOf(b);
  if (!da || !db || !da->ogr || !db->ogr) return false;
  // The option settles it as soon as one side is a cube. All cubes hold the same WGS 1984 in ogr,
  // so the OGR comparison would find 901 equal to 902, and each of them equal to EPSG:4326.
  if (da->cube != 0 || db->cube != 0) return da->cube == db->cube;
  // Axis order is left out of the comparison, so a geographic system with latitude first equals
  // the same one with longitude first. Names, codes, settings and vertical systems held beside ogr
  // are not compared either.
  const char* options[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", "CRITERION=EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS",
                           nullptr};
  return da->ogr->IsSame(db->ogr.get(), options) != 0;
}

namespace {

// Turns cube metres into WGS 1984 degrees in place. Dividing by kCubeMetresPerDegree gives layout
// degrees; option 1 then uses the whole layout, 901 and 902 the frames of faces 4 and 5.
void CubeToGeographic(int option, size_t n, double* x, double* y) {
  for (size_t i = 0; i < n; ++i) {
    const double fx = x[i] / kCubeMetresPerDegree, fy = y[i] / kCubeMetresPerDegree;
    double lon = std::nan(""), lat = std::nan("");
    if (std::isfinite(fx) && std::isfinite(fy)) {
      if (option == 1) {
        // A point that lies on no part of the layout has no position on the globe and becomes NaN.
        if (!orbicon::LayoutToGeographic(fx, fy, lon, lat)) lon = lat = std::nan("");
      } else {
        orbicon::FrameToGeographic(option == 901 ? 4 : 5, fx, fy, lon, lat);
      }
    }
    x[i] = lon;
    y[i] = lat;
  }
}

void GeographicToCube(int option, size_t n, double* x, double* y) {
  for (size_t i = 0; i < n; ++i) {
    double fx = std::nan(""), fy = std::nan("");
    const double lon = x[i], lat = y[i];
    // Latitudes beyond the poles and points that are already NaN skip the mapping and come out as
    // NaN.
    if (std::isfinite(lon) && std::isfinite(lat) && lat >= -90.0 && lat <= 90.0) {
      if (option == 1) {
        // Wraps the longitude into -180 up to 180: 190 gives fmod(370, 360) = 10 and then -170;
        // -190 gives -10, corrected to 350, and then 170. An exact 180 would wrap to -180, the
        // opposite edge, hence the exception below.
        double l = std::fmod(lon + 180.0, 360.0);
        if (l < 0) l += 360.0;
        l -= 180.0;
        if (lon == 180.0) l = 180.0;  // the right edge of face 3 stays on it
        orbicon::GeographicToLayout(l, lat, fx, fy);
      } else {
        orbicon::GeographicToFrame(option == 901 ? 4 : 5, lon, lat, fx, fy);
      }
      fx *= kCubeMetresPerDegree;
      fy *= kCubeMetresPerDegree;
    }
    x[i] = fx;
    y[i] = fy;
  }
}

// Overwrites the input, so that a caller who ignores the result does not take unprojected
// coordinates for projected ones.
void Fail(size_t n, double* x, double* y, double* z) {
  for (size_t i = 0; i < n; ++i) {
    x[i] = y[i] = std::nan("");
    if (z) z[i] = std::nan("");
  }
}

}  // namespace

// Works in place in up to three steps: cube metres to degrees, one OGR system to the other,
// degrees to cube metres. Since a cube's ogr is WGS 1984, the middle step needs no special case
// for cubes. From the world cube to EPSG:4326 it is skipped and only the first step runs. False
// means that the whole call failed; single points that cannot be projected turn NaN while the
// result stays true.
bool ProjectPoints(ISpatialReference* from, ISpatialReference* to, size_t n, double* x, double* y, double* z) {
  if (n == 0) return true;
  const SpatialReferenceData* a = DataOf(from);
  const SpatialReferenceData* b = DataOf(to);
  if (!a || !b || !a->ogr || !b->ogr) {
    Fail(n, x, y, z);
    return false;
  }
  // Between equal cubes the points stay untouched, which also spares them the rounding of a trip
  // through degrees.
  if (a->cube != 0 && a->cube == b->cube) return true;
  if (a->cube != 0) CubeToGeographic(a->cube, n, x, y);
  const char* options[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", "CRITERION=EQUIVALENT", nullptr};
  if (!a->ogr->IsSame(b->ogr.get(), options)) {
    QuietGdalErrors();
    std::unique_ptr<OGRCoordinateTransformation> ct(OGRCreateCoordinateTransformation(a->ogr.get(), b->ogr.get()));
    if (!ct) {
      Fail(n, x, y, z);
      return false;
    }
    std::vector<int> ok(n, 0);
    std::vector<double> zz;
    double* zp = z;
    // A caller without heights gets its points transformed at height 0, in an array that is
    // dropped afterwards.
    if (!zp) {
      zz.assign(n, 0.0);
      zp = zz.data();
    }
    // Points already NaN stay NaN; the transformation marks the rest.
    ct->Transform(static_cast<int>(n), x, y, zp, ok.data());
    for (size_t i = 0; i < n; ++i) {
      // A point fails as a whole, so testing one of its coordinates for NaN is enough.
      if (!ok[i] || !std::isfinite(x[i]) || !std::isfinite(y[i])) {
        x[i] = y[i] = std::nan("");
        if (z) z[i] = std::nan("");
      }
    }
  }
  // x and y are WGS 1984 degrees by now, whether the transformation ran or the systems were equal.
  if (b->cube != 0) GeographicToCube(b->cube, n, x, y);
  return true;
}

void RegisterSpatialReferenceClasses() {
  QuietGdalErrors();
  RegisterCreatable<Environment>(CLSID_SpatialReferenceEnvironment);
  RegisterCreatable<SpatialReference>(CLSID_SpatialReference);
  // A projected system made empty by class id takes its definition later
  // (persisted state); until then it is the world cube.
  nimbrel::com::RegisterClassCreator(CLSID_ProjectedCoordinateSystem, [](IUnknown* outer, REFIID iid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    SpatialReferenceData d;
    // The world cube gives the new object a system, and with it the projected interface. A plain
    // empty SpatialReference would refuse a caller who asks for IProjectedCoordinateSystem.
    MakeCube(1, d, "World_Cube");
    Ref<ISpatialReference> sr;
    WrapSpatialReference(d, sr.put());
    // The caller's reference comes from this query; if the interface is not answered, the object
    // goes away with sr.
    return sr->QueryInterface(iid, ppv);
  });
}

}  // namespace nimbrel::om
