// Leaf nodes from features: OutputFeatureNode and GetGeometryRadius.
#include <cmath>
#include <vector>

#include "cooker/skyvane/CookEntry.h"
#include "cooker/NodeMerge.h"
#include "display/SimpleSkyvane.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "platform/com/Bstr.h"
#include "platform/com/Guid.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"

using velmar::ComPtr;

namespace {

// Turns one drawn feature into one leaf of the cooked tree. OutputFeatureNode closes the node
// before it, makes the feature the display's view object, reads its id and, where usable, its
// GlobalID, then takes a centre and bounds from the shape's envelope and asks GetGeometryRadius
// for the sphere around that centre. The counters, bounds and radius sum live in the cooker
// context, which ScanFeatures resets before the draw; at its end it divides the sum by the number
// of nodes.
constexpr double kDegrees = 0.017453292519943295;

// Longitude, latitude (degrees) and height to XYZ on a sphere of radius R.
WKSPointZ GeoPointToXYZ(const WKSPointZ& p, double radius) {
  WKSPointZ q;
  NodeMerge::GeoToXYZ(radius, p.X, p.Y, p.Z, &q.X, &q.Y, &q.Z);
  return q;
}

// The GlobalID column of a feature's class: the first field of type 11,
// else the last field named GlobalID (without case); -1 when none.
LONG FindGlobalIdField(IFields* fields) {
  LONG count = 0;
  fields->get_FieldCount(&count);
  LONG named = -1;
  for (LONG i = 0; i < count; ++i) {
    IField* field = nullptr;
    if (FAILED(fields->get_Field(i, &field)) || field == nullptr) continue;
    LONG type = -1;
    field->get_Type(&type);
    BSTR name = nullptr;
    field->get_Name(&name);
    const bool isGlobalId = name != nullptr && String(static_cast<const char16_t*>(name)).EqualsNoCase(u"GlobalID");
    SysFreeString(name);
    field->Release();
    // A type match ends the search at once, while a name match is only remembered, so a later
    // column can still win: with a text column named globalid at 1 and a type 11 column at 4, the
    // answer is 4.
    if (type == 11) return i;
    if (isGlobalId) named = i;
  }
  return named;
}

}  // namespace

// Scans the vertices for the one farthest from centre. A geometry whose points cannot be read
// gives 0, which OutputFeatureNode takes as no leaf.
double SimpleSkyvane::GetGeometryRadius(SimpleSkyvane* display, const WKSPointZ& centre, IUnknown* geometry) {
  ComPtr<IGeometry> g(geometry);
  if (!g || display == nullptr) return 0.0;
  std::vector<std::vector<WKSPointZ>> parts;
  if (FAILED(nimbrel::om::GetGeometryParts(g, parts))) {
    // A foreign geometry: its vertices one by one.
    ComPtr<IPointCollection> points(geometry);
    if (!points) return 0.0;
    LONG count = 0;
    points->get_PointCount(&count);
    parts.emplace_back();
    for (LONG i = 0; i < count; ++i) {
      IPoint* p = nullptr;
      if (FAILED(points->get_Point(i, &p)) || p == nullptr) continue;
      WKSPointZ v{0, 0, 0};
      p->get_X(&v.X);
      p->get_Y(&v.Y);
      p->get_Z(&v.Z);
      if (std::isnan(v.Z)) v.Z = 0;
      p->Release();
      parts.back().push_back(v);
    }
  }
  // The test on globeRadius also protects the division in the return value.
  const bool geographic = cooker::IsGeographicCode(display->wkid) && display->globeRadius > 0;
  const double radius = display->globeRadius;
  const WKSPointZ c = geographic ? GeoPointToXYZ(centre, radius) : centre;
  double largest = 0.0;
  for (const auto& part : parts) {
    for (WKSPointZ v : part) {
      // A NaN height would make the distance NaN, and the comparison below would then pass over
      // the vertex.
      if (std::isnan(v.Z)) v.Z = 0;
      const WKSPointZ p = geographic ? GeoPointToXYZ(v, radius) : v;
      const double d = (p - c).Length();
      if (d > largest) largest = d;
    }
  }
  // On a globe the result is a chord over the radius, close to an angle in radians: a vertex one
  // degree from the centre, both at height 0, gives about 0.01745. Otherwise it is in map units.
  return geographic ? largest / radius : largest;
}

// Returns S_FALSE when the feature yields no leaf (no id, an empty shape, a zero radius). By then
// the previous node is already finished and the view object may have changed.
HRESULT SimpleSkyvane::OutputFeatureNode(IUnknown* featureObject, IUnknown* geometry, SHORT drape) {
  ComPtr<IFeature> feature(featureObject);
  if (featureObject == nullptr) return E_POINTER;
  if (!feature) return E_INVALIDARG;
  MLT::MLT_Handler* h = Handler();
  MLT::MLT_CookerContext* ctx = h != nullptr ? h->GetCookerContext() : nullptr;
  if (ctx == nullptr) return E_UNEXPECTED;
  // 1, 2.
  if (ctx->sampleCount > 0) h->FinishPrevNodeOutput(ctx->sampleCount);
  // The feature becomes the display's view object, its geometry the view
  // geometry (a null geometry is refused and changes nothing).
  ComPtr<IGeometry> viewGeometry(geometry);
  putref_ViewObject(viewGeometry, featureObject, -1);
  // 3.
  LONGLONG objectId = 0;
  if (FAILED(feature->get_OID(&objectId))) return S_FALSE;
  // 4: the GlobalID column of this feature's class.
  GUID key{};
  bool haveKey = false;
  IFields* fields = nullptr;
  feature->get_Fields(&fields);
  if (fields != nullptr) {
    // The column is searched only when the field collection differs from the last one. The cache
    // holds its own reference, so the address cannot be reused by another collection while it is
    // compared.
    if (globalIdClass != fields) {
      if (globalIdClass != nullptr) globalIdClass->Release();
      globalIdClass = fields;
      fields->AddRef();
      globalIdField = FindGlobalIdField(fields);
      globalIdKnown = 1;
    }
    fields->Release();
  }
  if (globalIdKnown != 0 && globalIdField >= 0) {
    VARIANT value;
    VariantInit(&value);
    feature->get_Value(globalIdField, &value);
    bool usable = false;
    if (value.vt == VT_BSTR && value.bstrVal != nullptr) {
      const String text(static_cast<const char16_t*>(value.bstrVal));
      const int n = text.Length();
      if (n >= 36 && n <= 38) {
        String guid = text;
        // CLSIDFromString needs the braces, so bare text is cut to 36 characters and wrapped to
        // 38.
        if (text[0] != u'{') {
          guid = String(u"{");
          guid += String(text.View().substr(0, 36));
          guid += u"}";
        }
        usable = SUCCEEDED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(guid.c_str()), &key));
      }
    }
    VariantClear(&value);
    if (usable) {
      haveKey = true;
    } else {
      globalIdField = -1;  // unusable for the rest of this class
    }
  }
  // 5.
  ComPtr<IGeometry> shape(geometry);
  if (!shape) {
    IGeometry* own = nullptr;
    feature->get_Shape(&own);
    shape.Attach(own);
  }
  VARIANT_BOOL empty = VARIANT_TRUE;
  if (!shape || FAILED(shape->get_IsEmpty(&empty)) || empty != 0) return S_FALSE;
  IEnvelope* envelope = nullptr;
  if (FAILED(shape->get_Envelope(&envelope)) || envelope == nullptr) return S_FALSE;
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0, zmin = NAN, zmax = NAN;
  envelope->get_XMin(&xmin);
  envelope->get_YMin(&ymin);
  envelope->get_XMax(&xmax);
  envelope->get_YMax(&ymax);
  envelope->get_ZMin(&zmin);
  envelope->get_ZMax(&zmax);
  envelope->Release();
  // Missing heights must be replaced before the transform below, or NaN would spread into the
  // centre and the bounds.
  if (std::isnan(zmin)) zmin = 0;
  if (std::isnan(zmax)) zmax = zmin;
  uint64_t savedDrawState[4];
  std::copy(std::begin(drawState), std::end(drawState), savedDrawState);
  // 6: draping needs the engine's surface lookup, which a cooking display
  // does not have; the heights stay as they are.
  (void)drape;
  // 7.
  WKSPointZ centre{(xmin + xmax) * 0.5, (ymin + ymax) * 0.5, 0};
  // The offset is added before scaling: with offset 10 and factor 2, heights 5 to 15 become 30 to
  // 50 and the centre lies at 40.
  zmin = (zTransform.offset + zmin) * zTransform.factor;
  zmax = (zTransform.offset + zmax) * zTransform.factor;
  centre.Z = (zmin + zmax) * 0.5;
  const double lo[3] = {xmin, ymin, zmin}, hi[3] = {xmax, ymax, zmax};
  for (int i = 0; i < 3; ++i) {
    ctx->boundsMin[i] = std::min(ctx->boundsMin[i], lo[i]);
    ctx->boundsMax[i] = std::max(ctx->boundsMax[i], hi[i]);
  }
  // 8.
  const double radius = GetGeometryRadius(this, centre, shape);
  // The leaf counters have not moved yet, so a skipped feature uses up no node id.
  if (!(radius > 0)) return S_FALSE;
  ctx->leafCount += 1;
  SetProgressPosition(ctx->leafCount, ctx->featureCount);
  MLT::SphereNodeNamed node;
  node.name = u"velmarInternalRootName";
  node.SetLevel(16);
  node.FeatureId() = static_cast<uint64_t>(objectId);
  if (haveKey) std::memcpy(node.FeatureKey(), &key, 16);
  // Ids start at 1, as id 0 belongs to the root, and the next call passes this count to
  // FinishPrevNodeOutput.
  ctx->sampleCount += 1;
  node.NodeId() = ctx->sampleCount;
  node.center = centre;
  node.radius = static_cast<float>(radius);
  const float kept = static_cast<float>(ctx->nodeFloatSource);
  uint32_t bits = 0;
  // The float's bit pattern is stored, not its rounded value: 1.0 is kept as 0x3F800000.
  std::memcpy(&bits, &kept, 4);
  node.word64 = bits;
  ctx->runningSum += radius;
  const HRESULT hr = AttachLODNode(&node);
  std::copy(std::begin(savedDrawState), std::end(savedDrawState), drawState);
  return hr;
}
