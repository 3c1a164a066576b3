/*
 * Keeps an ordered list of geometry and symbol pairs and serves it as a map layer for drawing, hit
 * testing, extent queries and stream persistence. Elements enter through AddElement or Load, and
 * both measure the geometry's envelope once so that Draw and get_Extent can work from the stored
 * box. The first element's spatial reference stands for the whole list, so the elements are
 * expected to share one. OpenGraphicsLayerFromFile fills such a layer from a vector file, giving
 * all its elements one symbol object.
 */
#include "platform/objectmodel/GraphicsLayer.h"

#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "platform/com/Persist.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/Display.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/StreamIo.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/Utf.h"

namespace nimbrel::om {
namespace {

// Bounds both AddElement and the count Load accepts from a stream; at 16,777,216 it also keeps the
// casts of the element count to LONG and uint32_t lossless.
constexpr uint32_t kMaxElements = 1u << 24;

// The box is taken when the element is added or loaded. The geometry itself is shared with
// callers, so a later change to it does not reach the box.
struct Element {
  Ref<IGeometry> geometry;
  Ref<IUnknown> symbol;
  // False when the geometry is empty or gave no envelope; the four coordinates then mean nothing,
  // and Draw and get_Extent pass over the element.
  bool hasBox = false;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the geometry's envelope
};

// False covers a failed call, a missing envelope and an empty one alike. The result goes straight
// into Element::hasBox.
bool EnvelopeOf(IGeometry* g, double* x0, double* y0, double* x1, double* y1) {
  Ref<IEnvelope> e;
  VARIANT_BOOL empty = VARIANT_TRUE;
  if (FAILED(g->get_Envelope(e.put())) || !e || FAILED(e->get_IsEmpty(&empty)) || empty) return false;
  return SUCCEEDED(e->QueryCoords(x0, y0, x1, y1));
}

// Planar distance from (x, y) to the segment a-b.
double SegmentDistance(double x, double y, const WKSPointZ& a, const WKSPointZ& b) {
  const double dx = b.X - a.X, dy = b.Y - a.Y, len2 = dx * dx + dy * dy;
  // t is the position of the nearest point along a-b, with 0 at a and 1 at b. A zero-length
  // segment would divide by zero, so it is measured as the point a.
  double t = len2 > 0 ? ((x - a.X) * dx + (y - a.Y) * dy) / len2 : 0.0;
  // Clamping keeps the nearest point on the segment rather than on its endless line. For a (0,0),
  // b (10,0) and the point (13,4), t is 1.3 and becomes 1, so the distance is taken to b: offsets
  // -3 and -4 give 5.
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  const double px = a.X + t * dx - x, py = a.Y + t * dy - y;
  return std::sqrt(px * px + py * py);
}

// Whether a geometry lies within tolerance of (x, y): a vertex or segment
// that near, or (for a polygon) a ring holding the point (even-odd rule).
bool GeometryNear(IGeometry* g, double x, double y, double tolerance) {
  std::vector<std::vector<WKSPointZ>> parts;
  LONG type = 0;
  if (g == nullptr || FAILED(GetGeometryParts(g, parts)) || FAILED(g->get_GeometryType(&type))) return false;
  // Shared by all the parts, so a point in an outer ring and also in a hole toggles twice and ends
  // up outside.
  bool inside = false;
  for (const auto& part : parts) {
    for (size_t i = 0; i < part.size(); ++i) {
      const WKSPointZ& a = part[i];
      if (std::hypot(a.X - x, a.Y - y) <= tolerance) return true;
      // Only lines (3) and polygons (4) have segments to test; other types match by their vertices
      // alone.
      if (type != 3 && type != 4) continue;
      if (i + 1 < part.size() && SegmentDistance(x, y, a, part[i + 1]) <= tolerance) return true;
    }
    if (type == 4 && part.size() >= 3) {
      // j trails i and starts at the last vertex, so the closing edge is tested even if the ring
      // does not repeat its first vertex. If it does, that edge has no length and never counts as
      // a crossing.
      for (size_t i = 0, j = part.size() - 1; i < part.size(); j = i++) {
        const WKSPointZ &a = part[i], &b = part[j];
        // Counts edges crossed by a ray running from the point towards larger x. In the square
        // 0..10 the point (5,5) crosses the right edge (5 < 10) but not the left (5 < 0 fails), so
        // one toggle means inside. The first test drops horizontal edges, which keeps the divisor
        // from being zero.
        if ((a.Y > y) != (b.Y > y) && x < (b.X - a.X) * (y - a.Y) / (b.Y - a.Y) + a.X) inside = !inside;
      }
    }
  }
  return inside;
}

// A snapshot: it holds its own references, so the located geometries stay valid if the layer
// deletes its elements or goes away in the meantime.
class ElementEnumeration final : public IEnumElement {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IEnumElement::kIID) return static_cast<IEnumElement*>(this);
    return nullptr;
  }
  std::vector<Ref<IGeometry>> elements;
  HRESULT Next(IUnknown** element) override {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    if (next_ >= elements.size()) return S_FALSE;
    *element = elements[next_++].get();
    (*element)->AddRef();
    return S_OK;
  }
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }

 private:
  size_t next_ = 0;
};

class GraphicsLayer final : public ILayer,
                            public IGraphicsLayer,
                            public IElementContainer,
                            public ILayerExtentSource,
                            public ILayerExtensions,
                            public IPersistStream {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // IUnknown is answered through the ILayer base each time, because COM compares IUnknown
    // pointers to tell whether two interfaces belong to one object.
    if (riid == IID_IUnknown || riid == ILayer::kIID) return static_cast<ILayer*>(this);
    if (riid == IGraphicsLayer::kIID) return static_cast<IGraphicsLayer*>(this);
    if (riid == IElementContainer::kIID) return static_cast<IElementContainer*>(this);
    if (riid == ILayerExtentSource::kIID) return static_cast<ILayerExtentSource*>(this);
    if (riid == ILayerExtensions::kIID) return static_cast<ILayerExtensions*>(this);
    if (riid == IPersistStream::kIID || riid == IPersist::kIID) return static_cast<IPersistStream*>(this);
    return nullptr;
  }

  // ---- ILayer
  HRESULT get_Name(BSTR* n) override {
    if (!n) return E_POINTER;
    const std::u16string w = nimbrel::win::Utf8ToUtf16(name_);
    *n = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    return S_OK;
  }
  HRESULT put_Name(BSTR n) override {
    name_ = n ? nimbrel::win::Utf16ToUtf8(std::u16string_view(n, SysStringLen(n))) : std::string();
    return S_OK;
  }
  HRESULT get_Valid(VARIANT_BOOL* v) override { return v ? (*v = VARIANT_TRUE, S_OK) : E_POINTER; }
  HRESULT get_AreaOfInterest(IEnvelope** e) override { return get_Extent(e); }
  HRESULT get_MinimumScale(double* s) override { return s ? (*s = minScale_, S_OK) : E_POINTER; }
  HRESULT put_MinimumScale(double s) override { return minScale_ = s, S_OK; }
  HRESULT get_MaximumScale(double* s) override { return s ? (*s = maxScale_, S_OK) : E_POINTER; }
  HRESULT put_MaximumScale(double s) override { return maxScale_ = s, S_OK; }
  HRESULT get_Visible(VARIANT_BOOL* v) override { return v ? (*v = visible_ ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  HRESULT put_Visible(VARIANT_BOOL v) override { return visible_ = v != VARIANT_FALSE, S_OK; }
  HRESULT get_Cached(VARIANT_BOOL* v) override { return v ? (*v = cached_ ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  HRESULT put_Cached(VARIANT_BOOL v) override { return cached_ = v != VARIANT_FALSE, S_OK; }
  HRESULT putref_SpatialReference(ISpatialReference* sr) override { return drawSr_ = Ref<ISpatialReference>(sr), S_OK; }
  // Draws in list order, so later elements cover earlier ones. The first failing element ends the
  // pass with its error, and a cancel ends it with S_FALSE, which still counts as success; what
  // was drawn before stays drawn.
  HRESULT Draw(LONG phase, IUnknown* display, IUnknown* cancel) override {
    if (phase != 1) return S_OK;
    Ref<IDisplay> screen = QueryAs<IDisplay>(display);
    if (!screen) return E_INVALIDARG;
    Ref<ICancelTracker> tracker = QueryAs<ICancelTracker>(cancel);
    // The visible bounds in the elements' reference, to skip what misses them.
    bool box = false;
    double vx0 = 0, vy0 = 0, vx1 = 0, vy1 = 0;
    if (Ref<IEnvelope> visible = DisplayDrawingExtent(display)) {
      Ref<ISpatialReference> from, to;
      visible->get_SpatialReference(from.put());
      // Null if the list is empty or the first element has no reference; the code 4326 then stands
      // in.
      if (!elements_.empty()) elements_[0].geometry->get_SpatialReference(to.put());
      if (!to) CreateSpatialReferenceFromCode(4326, to.put());
      // Visible bounds without a reference are taken to be in the elements' frame already.
      bool sameFrame = !from || SameSpatialReference(from.get(), to.get());
      // Project rewrites the envelope it is called on, so a clone is projected and the display's
      // own bounds are left alone. If cloning or projecting fails, box stays false and every
      // element with a box is drawn, which costs time but loses nothing.
      Ref<IClone> c = QueryAs<IClone>(visible.get());
      Ref<IClone> copy;
      if (!sameFrame && c && SUCCEEDED(c->Clone(copy.put()))) {
        Ref<IEnvelope> projected = QueryAs<IEnvelope>(copy.get());
        if (projected && SUCCEEDED(projected->Project(to.get()))) {
          visible = projected;
          sameFrame = true;
        }
      }
      VARIANT_BOOL empty = VARIANT_TRUE;
      if (sameFrame && SUCCEEDED(visible->get_IsEmpty(&empty)) && !empty &&
          SUCCEEDED(visible->QueryCoords(&vx0, &vy0, &vx1, &vy1)))
        box = vx0 <= vx1 && vy0 <= vy1;
    }
    for (const Element& e : elements_) {
      if (tracker) {
        VARIANT_BOOL goOn = VARIANT_TRUE;
        // Only a successful answer of "do not continue" stops the drawing; a tracker that fails is
        // ignored.
        if (SUCCEEDED(tracker->Continue(&goOn)) && !goOn) return S_FALSE;
      }
      if (!e.hasBox) continue;  // an empty geometry draws nothing
      // Strict comparisons keep elements that merely touch the edge. With visible x from 0 to 10,
      // an element spanning 10 to 12 is drawn and one spanning 10.5 to 12 is skipped.
      if (box && (e.x1 < vx0 || e.x0 > vx1 || e.y1 < vy0 || e.y0 > vy1)) continue;
      HRESULT hr = screen->SetSymbol(e.symbol.get());
      if (SUCCEEDED(hr)) hr = DrawShapeOn(screen.get(), e.geometry.get());
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  // ---- IGraphicsLayer
  HRESULT AddElement(IGeometry* geometry, IUnknown* symbol) override {
    // Draw, get_SpatialReference and get_Element use the stored pointers without a null test, so
    // null must be refused here, as Load does too.
    if (!geometry || !symbol) return E_INVALIDARG;
    if (elements_.size() >= kMaxElements) return E_OUTOFMEMORY;
    Element e;
    e.geometry = Ref<IGeometry>(geometry);
    e.symbol = Ref<IUnknown>(symbol);
    e.hasBox = EnvelopeOf(geometry, &e.x0, &e.y0, &e.x1, &e.y1);
    elements_.push_back(std::move(e));
    return S_OK;
  }
  // The count of both interfaces (graphics layer slot 4, element container slot 5).
  HRESULT get_ElementCount(LONG* count) override {
    return count ? (*count = static_cast<LONG>(elements_.size()), S_OK) : E_POINTER;
  }
  HRESULT DeleteAllElements() override { return elements_.clear(), S_OK; }

  // ---- IElementContainer
  HRESULT get_Element(LONG index, IUnknown** element) override {
    if (element == nullptr) return E_POINTER;
    *element = nullptr;
    if (index < 0 || size_t(index) >= elements_.size()) return E_INVALIDARG;
    *element = elements_[size_t(index)].geometry.get();
    (*element)->AddRef();
    return S_OK;
  }
  // With no hit the caller still gets an enumeration, an empty one, and S_OK.
  HRESULT LocateElements(IPoint* point, double tolerance, IEnumElement** located) override {
    if (located == nullptr) return E_POINTER;
    *located = nullptr;
    if (point == nullptr) return E_INVALIDARG;
    double x = 0, y = 0;
    if (FAILED(point->QueryCoords(&x, &y))) return E_INVALIDARG;
    auto* found = new (std::nothrow) ElementEnumeration();
    if (found == nullptr) return E_OUTOFMEMORY;
    for (const Element& e : elements_)
      if (GeometryNear(e.geometry.get(), x, y, tolerance)) found->elements.push_back(e.geometry);
    *located = found;
    return S_OK;
  }

  // ---- ILayerExtentSource: the first element's reference (none: S_OK and null).
  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    if (!sr) return E_POINTER;
    *sr = nullptr;
    if (!elements_.empty()) elements_[0].geometry->get_SpatialReference(sr);
    return S_OK;
  }
  // If no element has a box, the new envelope is returned without coordinates being set, still
  // with S_OK.
  HRESULT get_Extent(IEnvelope** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    Ref<IEnvelope> all;
    HRESULT hr = PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, IEnvelope::kIID, all.put_void());
    if (FAILED(hr)) return hr;
    bool any = false;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    for (const Element& e : elements_) {
      if (!e.hasBox) continue;
      // Starts from the first real box, since starting from zeros would pull the origin into the
      // union. Boxes (5,5)-(6,6) and (8,2)-(9,3) give (5,2)-(9,6).
      if (!any) x0 = e.x0, y0 = e.y0, x1 = e.x1, y1 = e.y1;
      x0 = std::min(x0, e.x0), y0 = std::min(y0, e.y0), x1 = std::max(x1, e.x1), y1 = std::max(y1, e.y1);
      any = true;
    }
    if (any) all->PutCoords(x0, y0, x1, y1);
    Ref<ISpatialReference> sr;
    get_SpatialReference(sr.put());
    if (sr) all->putref_SpatialReference(sr.get());
    *out = all.detach();
    return S_OK;
  }

  // ---- ILayerExtensions
  HRESULT get_ExtensionCount(LONG* n) override { return n ? (*n = static_cast<LONG>(extensions_.size()), S_OK) : E_POINTER; }
  HRESULT get_Extension(LONG i, IUnknown** e) override {
    if (!e) return E_POINTER;
    *e = nullptr;
    if (i < 0 || static_cast<size_t>(i) >= extensions_.size()) return E_INVALIDARG;
    extensions_[i].CopyTo(e);
    return S_OK;
  }
  HRESULT AddExtension(IUnknown* e) override {
    if (!e) return E_POINTER;
    extensions_.emplace_back(e);
    return S_OK;
  }
  HRESULT RemoveExtension(LONG i) override {
    if (i < 0 || static_cast<size_t>(i) >= extensions_.size()) return E_INVALIDARG;
    // Later extensions move down one index, so a caller removing several should go from the
    // highest index to the lowest.
    extensions_.erase(extensions_.begin() + i);
    return S_OK;
  }

  // ---- IPersistStream (the extensions stay with the layer they belong to)
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_GraphicsLayer, S_OK) : E_POINTER; }
  HRESULT IsDirty() override { return S_FALSE; }
  // The field order must match Load, which accepts version 1 only. After the first failed write
  // the && chain writes nothing more, but the stream keeps what was already written.
  HRESULT Save(IStream* s, BOOL) override {
    if (!s) return E_POINTER;
    bool ok = io::Write<uint16_t>(s, 1) && io::WriteString(s, name_) && io::Write<uint8_t>(s, visible_) &&
              io::Write<uint32_t>(s, static_cast<uint32_t>(elements_.size()));
    for (const Element& e : elements_)
      ok = ok && SUCCEEDED(SaveObject(s, e.geometry.get())) && SUCCEEDED(SaveObject(s, e.symbol.get()));
    return ok ? S_OK : STG_E_WRITEFAULT;
  }
  HRESULT Load(IStream* s) override {
    if (!s) return E_POINTER;
    uint16_t version = 0;
    uint8_t visible = 1;
    uint32_t n = 0;
    if (!io::Read(s, version) || version != 1 || !io::ReadString(s, name_) || !io::Read(s, visible) ||
        !io::Read(s, n) || n > kMaxElements)
      return E_FAIL;
    visible_ = visible != 0;
    // Elements collect here and replace the layer's list only once all have loaded, so a broken
    // object in the stream leaves the old elements in place.
    std::vector<Element> loaded;
    for (uint32_t i = 0; i < n; ++i) {
      Ref<IGeometry> g;
      Ref<IUnknown> symbol;
      if (FAILED(LoadObject(s, IGeometry::kIID, g.put_void())) || !g ||
          FAILED(LoadObject(s, IID_IUnknown, symbol.put_void())) || !symbol)
        return E_FAIL;
      Element e;
      e.geometry = g;
      e.symbol = symbol;
      // Boxes are not in the stream; they are measured again from the loaded geometry.
      e.hasBox = EnvelopeOf(g.get(), &e.x0, &e.y0, &e.x1, &e.y1);
      loaded.push_back(std::move(e));
    }
    elements_ = std::move(loaded);
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    size->QuadPart = 1 << 20;
    return S_OK;
  }

  // Held as UTF-8 and converted to and from UTF-16 in get_Name and put_Name. Public because
  // OpenGraphicsLayerFromFile sets it directly.
  std::string name_;

 private:
  ~GraphicsLayer() = default;
  bool visible_ = true, cached_ = false;
  double minScale_ = 0, maxScale_ = 0;
  Ref<ISpatialReference> drawSr_;
  std::vector<Element> elements_;
  std::vector<Ref<IUnknown>> extensions_;
};

// Strips the directory first, so a dot in a folder name does not count, then the last extension:
// "maps/roads.v2.shp" gives "roads.v2". A name whose only dot comes first, such as ".shp", stays
// whole.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

HRESULT DefaultSymbol(LONG shapeType, IUnknown** symbol) {
  Ref<IColor> colour;
  HRESULT hr = CreateRgbColor(kGraphicsFillRgb, colour.put());
  if (FAILED(hr)) return hr;
  // Types 1 and 2 get a marker and 3 a line; any other value falls through to a fill.
  const CLSID& kind = shapeType == 1 || shapeType == 2 ? CLSID_SimpleMarkerSymbol
                      : shapeType == 3                  ? CLSID_SimpleLineSymbol
                                                        : CLSID_SimpleFillSymbol;
  Ref<IUnknown> made;
  if (FAILED(hr = PlinCreateInstance(kind, nullptr, CLSCTX_ALL, IID_IUnknown, made.put_void()))) return hr;
  ColourSymbol(made.get(), colour.get());
  if (Ref<IFillSymbol> fill = QueryAs<IFillSymbol>(made.get())) fill->put_Outline(nullptr);
  *symbol = made.detach();
  return S_OK;
}

}  // namespace

HRESULT OpenGraphicsLayerFromFile(const char* path, ILayer** layer) {
  if (!layer) return E_POINTER;
  *layer = nullptr;
  if (!path || !*path) return E_INVALIDARG;
  Ref<IFeatureClass> fc;
  if (FAILED(OpenFeatureClass(path, nullptr, fc.put())) || !fc) return E_FAIL;
  LONG shapeType = 4;
  fc->get_ShapeType(&shapeType);
  // One symbol serves every element of the layer, so changing it through one element changes them
  // all.
  Ref<IUnknown> symbol;
  HRESULT hr = DefaultSymbol(shapeType, symbol.put());
  if (FAILED(hr)) return hr;
  Ref<IFeatureCursor> cursor;
  if (FAILED(hr = fc->Search(nullptr, VARIANT_FALSE, cursor.put())) || !cursor) return FAILED(hr) ? hr : E_FAIL;
  auto* made = new (std::nothrow) GraphicsLayer();
  if (!made) return E_OUTOFMEMORY;
  // Takes over the reference the new object starts with, without adding one, so each early return
  // below frees the half-filled layer.
  Ref<ILayer> result(static_cast<ILayer*>(made), false);
  made->name_ = BaseName(path);
  for (;;) {
    Ref<IFeature> feature;
    hr = cursor->NextFeature(feature.put());
    if (FAILED(hr)) return hr;
    // S_FALSE marks the end of the features and passes the FAILED test above, so it needs its own
    // check.
    if (hr == S_FALSE || !feature) break;
    Ref<IGeometry> shape;
    // Features without a shape are skipped, so the layer can hold fewer elements than the file has
    // features.
    if (SUCCEEDED(feature->get_Shape(shape.put())) && shape) made->AddElement(shape.get(), symbol.get());
  }
  *layer = result.detach();
  return S_OK;
}

// Needed for creating the layer by its class ID; OpenGraphicsLayerFromFile constructs it directly
// and does not depend on this.
void RegisterGraphicsLayerClasses() { RegisterCreatable<GraphicsLayer>(CLSID_GraphicsLayer); }

}  // namespace nimbrel::om
