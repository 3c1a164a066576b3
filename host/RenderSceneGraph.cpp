/*
 * Parses point lists and shows them as bands in the display's scene graph. HostSceneGraph::Connect
 * obtains the root container and registers it as listener, AddBand then builds a band and a vertex
 * node and hangs the node under that root, and Disconnect undoes both. AddBand therefore fails
 * until Connect has succeeded. The object holds references to the root, bands and nodes, but only
 * a plain pointer to the display, which must stay alive until Disconnect.
 */
#include "host/RenderSceneGraph.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "display/ISkyvane3.h"
#include "display/ISkyvanePriv.h"
#include "display/ISkyvaneVectors.h"
#include "overlays/GvInterfaces.h"
#include "platform/com/Bstr.h"

namespace nimbrel::host {
namespace {

constexpr CLSID kRubberbandClass = MakeGuid("115C49AF-0CD2-42AA-BECE-9C0F61C9C54F");
constexpr CLSID kRubberbandOutlineClass = MakeGuid("ABCF0035-38A6-402F-A88A-49017793E11C");
constexpr CLSID kVerticesClass = MakeGuid("C3D8F9B8-33B6-4A84-8A89-6579A0C3C6D7");

template <class I>
I* Query(IUnknown* p) {
  I* out = nullptr;
  if (p != nullptr) p->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&out));
  return out;
}

// Null results if either the factory or the object cannot be had. The factory is needed just for
// the one call, and the caller owns the object returned.
template <class I>
I* Create(DllGetClassObjectFn getClassObject, REFCLSID clsid) {
  IClassFactory* factory = nullptr;
  I* made = nullptr;
  if (SUCCEEDED(getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory))) && factory) {
    factory->CreateInstance(nullptr, __uuidof(I), reinterpret_cast<void**>(&made));
    factory->Release();
  }
  return made;
}

bool ParseNumber(const std::string& text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  // The whole text must be consumed, so "12x" fails, as do "nan" and "1e999", which overflows to
  // infinity.
  return !text.empty() && end == text.c_str() + text.size() && std::isfinite(*value);
}

}  // namespace

// On false, points may already hold the items parsed before the bad one.
bool ParseGeoPoints(const char* option, const std::string& text, size_t minimum, GeoPoints* points) {
  points->clear();
  size_t start = 0;
  // With "10,20;30,40" (11 characters) the items start at 0 and 6, then start becomes 12 and the
  // loop ends. The <= lets an empty text or a trailing ';' produce an empty item, which is
  // rejected for lacking a comma.
  while (start <= text.size()) {
    const size_t end = std::min(text.find(';', start), text.size());
    const std::string item = text.substr(start, end - start);
    const size_t comma = item.find(',');
    double lon = 0, lat = 0;
    if (comma == std::string::npos || !ParseNumber(item.substr(0, comma), &lon) ||
        !ParseNumber(item.substr(comma + 1), &lat) || lon < -180 || lon > 180 || lat < -90 || lat > 90) {
      std::fprintf(stderr, "nimbrel render: %s takes \"LON,LAT;LON,LAT;...\" in degrees, not \"%s\"\n", option,
                   item.c_str());
      return false;
    }
    points->emplace_back(lon, lat);
    start = end + 1;
  }
  if (points->size() < minimum) {
    std::fprintf(stderr, "nimbrel render: %s needs at least %zu points\n", option, minimum);
    return false;
  }
  return true;
}

HostSceneGraph::~HostSceneGraph() { Disconnect(); }

bool HostSceneGraph::Connect(ISkyvane3* display) {
  ISkyvaneVectors* vectors = Query<ISkyvaneVectors>(display);
  ISkyvanePriv* priv = Query<ISkyvanePriv>(display);
  IUnknown* root = nullptr;
  if (vectors != nullptr) vectors->get_VectorContainer(&root);
  bool ok = root != nullptr && priv != nullptr && SUCCEEDED(priv->putref_Listener(root));
  if (ok) {
    root_ = Query<IGvContainer>(root);
    // Set even if the root turns out not to be an IGvContainer, so that Disconnect still releases
    // the listener registered above.
    display_ = display;
    ok = root_ != nullptr;
  }
  if (root) root->Release();
  if (priv) priv->Release();
  if (vectors) vectors->Release();
  if (!ok) std::fprintf(stderr, "nimbrel render: the display has no scene graph to draw in\n");
  return ok;
}

bool HostSceneGraph::AddBand(DllGetClassObjectFn getClassObject, const GeoPoints& points, long kind,
                             const char16_t* path) {
  if (root_ == nullptr) return false;
  // Kind 4 takes the outline class; every other kind takes the plain one.
  IGvRubberband* band = Create<IGvRubberband>(getClassObject, kind == 4 ? kRubberbandOutlineClass : kRubberbandClass);
  IGvVertices* node = Create<IGvVertices>(getClassObject, kVerticesClass);
  // From here ok short-circuits: after the first failure no later step touches band or node,
  // either of which may be null.
  bool ok = band != nullptr && node != nullptr && SUCCEEDED(band->Init(kind));
  for (const auto& [lon, lat] : points) {
    double x = 0, y = 0, z = 0;
    // On the globe's surface: the conversion takes the distance from the
    // centre in globe radii.
    ok = ok && SUCCEEDED(root_->ToScenePoint(lon, lat, 1.0, &x, &y, &z)) && SUCCEEDED(band->AddPoint(x, y, z));
  }
  GCVertices* vertices = nullptr;
  ok = ok && SUCCEEDED(band->get_Vertices(&vertices)) && SUCCEEDED(node->putref_Vertices(vertices));
  BSTR where = SysAllocString(path);
  ok = ok && SUCCEEDED(root_->Add(where, node));
  SysFreeString(where);
  // Kept even after a failure, so Disconnect is the one place that releases them.
  if (band) kept_.push_back(band);
  if (node) kept_.push_back(node);
  if (!ok) {
    // Narrows each UTF-16 unit to a char, which is exact for ASCII paths.
    std::fprintf(stderr, "nimbrel render: cannot put the points at %s\n",
                 std::string(path, path + std::char_traits<char16_t>::length(path)).c_str());
  }
  return ok;
}

void HostSceneGraph::Disconnect() {
  if (root_ != nullptr) {
    BSTR all = SysAllocString(u"/");
    root_->Remove(all);  // the nodes go before the bands whose containers they draw
    SysFreeString(all);
    root_->Release();
    root_ = nullptr;
  }
  if (display_ != nullptr) {
    // Runs even when root_ is null, which covers a Connect that failed after registering.
    if (ISkyvanePriv* priv = Query<ISkyvanePriv>(display_)) {
      priv->ReleaseListener();
      priv->Release();
    }
    display_ = nullptr;
  }
  // Last, once the root has been emptied and the listener released.
  for (IUnknown* object : kept_) object->Release();
  kept_.clear();
}

}  // namespace nimbrel::host
