/*
 * Answers questions about a layer tree by asking each object for optional interfaces, and works
 * out a page size from a layer's drawing settings. The tree tests recurse through
 * ILayerGroupMembers and stop at the first member that settles the answer. Interface pointers are
 * released by hand, so several loops end through a flag in their condition instead of returning
 * from the middle. Locals are preset before getter calls because many of those results go
 * unchecked.
 */
#include "datasources/SpatialReferenceSupport.h"
#include "datasources/ComQuery.h"

#include <algorithm>
#include <cmath>

#include "datasources/AuthorityCode.h"
#include "datasources/DataSourceHost.h"
#include "datasources/ZyrDataSource.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Legend.h"
#include "platform/objectmodel/Layer.h"
#include "platform/plinthos/String.h"

namespace {

String NameOf(ISpatialReference* sr) {
  BSTR name = nullptr;
  sr->get_Name(&name);
  String s(name != nullptr ? name : u"");
  SysFreeString(name);
  return s;
}

}  // namespace

// Goes over the service's list twice: first by code, which needs no factory, then by name, which
// creates a reference for each listed code. Example: the reference has code 900 and the only entry
// parses to 800. The first pass finds nothing; the second accepts if both names match, and code
// receives 900, the caller's own, not the listed 800.
bool ServiceSupportsSpatialReference(IServiceDescription* service, ISpatialReference* sr, int* code) {
  if (service == nullptr || sr == nullptr) return false;
  int ignored = 0;
  if (code == nullptr) code = &ignored;
  *code = 0;
  LONG c = 0;
  sr->get_FactoryCode(&c);
  LONG count = 0;
  service->get_SupportedSpatialReferenceCount(&count);
  for (LONG i = 0; i < count; ++i) {
    BSTR text = nullptr;
    if (FAILED(service->get_SupportedSpatialReference(i, &text)) || text == nullptr) continue;
    // Has to be tested before ParseAuthorityCode takes the text over; this branch therefore frees
    // the text itself.
    if (String(text).EqualsNoCase(u"EPSG:NONE")) {
      SysFreeString(text);
      return true;
    }
    if (ParseAuthorityCode(text) == c) {  // takes the text
      *code = c;
      return true;
    }
  }
  ISpatialReferenceFactory3* factory = nullptr;
  if (FAILED(PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, 0x17, __uuidof(ISpatialReferenceFactory3),
                                reinterpret_cast<void**>(&factory))) ||
      factory == nullptr) {
    return false;
  }
  const String name = NameOf(sr);
  bool found = false;
  for (LONG i = 0; i < count && !found; ++i) {
    BSTR text = nullptr;
    if (FAILED(service->get_SupportedSpatialReference(i, &text)) || text == nullptr) continue;
    const int32_t listed = ParseAuthorityCode(text);
    // Without a code there is nothing to create by number. The text needs no freeing here, as
    // ParseAuthorityCode has taken it.
    if (listed == 0) continue;
    ISpatialReference* made = nullptr;
    if (SUCCEEDED(factory->CreateSpatialReference(listed, &made)) && made != nullptr) {
      if (NameOf(made).EqualsNoCase(name.View())) {
        *code = c;
        found = true;
      }
      made->Release();
    }
  }
  factory->Release();
  return found;
}

// Only a visible service layer can refuse. Group members share one code pointer, so after a group
// it holds what the last service asked has written; if no service is reached, it keeps the
// caller's value.
bool LayerTreeSupportsSpatialReference(IUnknown* layer, ISpatialReference* sr, int* code) {
  if (layer == nullptr) return true;
  // Visibility comes first, so a hidden group is accepted without a look at its members.
  if (ILayer* asLayer = QueryFrom<ILayer>(layer)) {
    VARIANT_BOOL visible = VARIANT_TRUE;
    asLayer->get_Visible(&visible);
    asLayer->Release();
    if (!visible) return true;
  }
  if (ILayerGroupMembers* group = QueryFrom<ILayerGroupMembers>(layer)) {
    LONG count = 0;
    group->get_Count(&count);
    // Stays true for an empty group; a member that cannot be fetched is passed over and does not
    // refuse either.
    bool all = true;
    for (LONG i = 0; i < count && all; ++i) {
      ILayer* member = nullptr;
      if (SUCCEEDED(group->get_Layer(i, &member)) && member != nullptr) {
        all = LayerTreeSupportsSpatialReference(member, sr, code);
        member->Release();
      }
    }
    group->Release();
    return all;
  }
  if (IServiceLayer* service = QueryFrom<IServiceLayer>(layer)) {
    IServiceDescription* description = nullptr;
    service->get_ServiceDescription(&description);
    service->Release();
    if (description == nullptr) return true;
    const bool supported = ServiceSupportsSpatialReference(description, sr, code);
    description->Release();
    return supported;
  }
  return true;
}

void ComputeRenderPageSize(IUnknown* layer, IUnknown* display, double w, double h, int page[3], double* scale) {
  const DataSourceHostServices host = GetDataSourceHostServices();
  ILayerRasterizeSetting* settings = nullptr;
  if (host.getLayerGlobeProperties != nullptr && display != nullptr && layer != nullptr) {
    IUnknown* properties = nullptr;
    if (SUCCEEDED(host.getLayerGlobeProperties(display, layer, &properties)) && properties != nullptr) {
      settings = QueryFrom<ILayerRasterizeSetting>(properties);
      properties->Release();
    }
  }
  if (settings != nullptr) settings->put_DrawingMode(-1);
  double r = 0;
  bool defaulted = false;
  if (settings != nullptr) settings->get_Resolution(&r);
  // A resolution that is not positive gives way to the units value, or to 50 when that is not
  // positive either. Only the 50 counts as defaulted and may be rescaled below.
  if (r <= 0) {
    double q = 0;
    if (settings != nullptr) settings->get_ResolutionUnits(&q);
    if (q <= 0) {
      r = 50;
      defaulted = true;
    } else {
      // settings cannot be null here: q starts at 0 and only a settings object can have raised it.
      r = q;
      settings->put_Resolution(r);
    }
  }
  double radius = ZyrDataSource::kDefaultGlobeRadius;
  if (host.getGlobeRadius != nullptr && display != nullptr) {
    double reported = 0;
    if (SUCCEEDED(host.getGlobeRadius(display, &reported)) && reported > 0) radius = reported;
  }
  // The length of one degree of arc on the globe divided by the resolution: k is pixels per
  // degree, with w and h measured in degrees.
  const double k = (radius * M_PI / 180.0) / r;
  double pw = k * w, ph = k * h;
  // Written as !(x > 0) so that NaN fails as well; neither NaN nor infinity could be converted to
  // int below.
  if (!(pw > 0) || !(ph > 0) || !std::isfinite(pw) || !std::isfinite(ph)) {
    // No width or height: no page to scale to (100000 / 0).
    pw = ph = 1;
  } else {
    const double m = 100000.0 / std::max(pw, ph);
    if (defaulted) {
      // Refines only a defaulted resolution, and only when the page grows by more than half.
      // Example: pw 20000 and ph 10000 give m = 5, so r goes from 50 to 10 and the page becomes
      // 100000 x 50000. With pw 80000, m is 1.25 and nothing changes. Dividing r by the same m
      // keeps resolution and page in step.
      if (m > 1.5) {
        r /= m;
        pw *= m;
        ph *= m;
      }
      if (settings != nullptr) settings->put_Resolution(r);
    }
  }
  if (settings != nullptr) settings->put_PageValue(512);
  page[0] = static_cast<int>(pw + 0.5);
  page[1] = static_cast<int>(ph + 0.5);
  page[2] = 3;
  double v = -1;
  if (settings != nullptr) {
    settings->get_ReferenceValue(&v);
    // A negative value means none is set yet; the fallback is stored, so later reads of the
    // setting find it.
    if (v < 0) {
      settings->get_FallbackReferenceValue(&v);
      settings->put_ReferenceValue(v);
    }
  }
  // Both branches give the magnitude of v times 2400: 0.5 becomes 1200, and without settings v is
  // still -1 and gives 2400.
  if (scale != nullptr) {
    // None of the four layer kinds that negate the value exists here.
    *scale = v <= 0 ? -(v * 2400) : v * 2400;
  }
  if (settings != nullptr) settings->Release();
}

namespace {

// Releases the pointer at once and afterwards only compares it with null, so nothing is left for
// the caller to free.
template <class I>
bool Answers(IUnknown* object) {
  I* p = QueryFrom<I>(object);
  if (p != nullptr) p->Release();
  return p != nullptr;
}

// Calls visit for every class symbol of every legend group of the layer
// until it answers true.
template <class F>
bool AnyLegendSymbol(IUnknown* layer, F&& visit) {
  ILegendInfo* legend = QueryFrom<ILegendInfo>(layer);
  if (legend == nullptr) return false;
  bool found = false;
  LONG groups = 0;
  legend->get_LegendGroupCount(&groups);
  // found sits in both loop conditions, so a hit still runs through the Release calls of class,
  // group and legend.
  for (LONG g = 0; g < groups && !found; ++g) {
    ILegendGroup* group = nullptr;
    if (FAILED(legend->get_LegendGroup(g, &group)) || group == nullptr) continue;
    LONG classes = 0;
    group->get_ClassCount(&classes);
    for (LONG c = 0; c < classes && !found; ++c) {
      ILegendClass* item = nullptr;
      if (FAILED(group->get_Class(c, &item)) || item == nullptr) continue;
      IUnknown* symbol = nullptr;
      item->get_Symbol(&symbol);
      if (symbol != nullptr) {
        found = visit(symbol);
        symbol->Release();
      }
      item->Release();
    }
    group->Release();
  }
  legend->Release();
  return found;
}

// Tests direct members only; depth comes from callers whose test calls the tree function again.
template <class F>
bool AnyMember(IUnknown* layer, F&& test) {
  ILayerGroupMembers* group = QueryFrom<ILayerGroupMembers>(layer);
  if (group == nullptr) return false;
  LONG count = 0;
  group->get_Count(&count);
  bool found = false;
  for (LONG i = 0; i < count && !found; ++i) {
    ILayer* member = nullptr;
    if (SUCCEEDED(group->get_Layer(i, &member)) && member != nullptr) {
      found = test(member);
      member->Release();
    }
  }
  group->Release();
  return found;
}

// Tries the symbol itself, then its layers, then a wrapped object. A multi-layer symbol is settled
// by its layers and never reaches the wrapper test, and a wrapped object is checked only for
// IMarkedSymbol, not unpacked further.
bool IsMarkedSymbol(IUnknown* symbol) {
  if (Answers<IMarkedSymbol>(symbol)) return true;
  if (IMultiLayerSymbol* multi = QueryFrom<IMultiLayerSymbol>(symbol)) {
    LONG count = 0;
    multi->get_LayerCount(&count);
    bool marked = false;
    for (LONG i = 0; i < count; ++i) {
      IUnknown* part = nullptr;
      multi->get_Layer(i, &part);
      if (part == nullptr) continue;
      marked = Answers<IMarkedSymbol>(part);  // the first non-null layer decides
      part->Release();
      break;
    }
    multi->Release();
    return marked;
  }
  ISymbolWrapper* wrapper = QueryFrom<ISymbolWrapper>(symbol);
  if (wrapper == nullptr) return false;
  IUnknown* wrapped = nullptr;
  wrapper->get_WrappedObject(&wrapped);
  wrapper->Release();
  const bool marked = wrapped != nullptr && Answers<IMarkedSymbol>(wrapped);
  if (wrapped != nullptr) wrapped->Release();
  return marked;
}

// Unlike IsMarkedSymbol, one matching layer at any position is enough, and wrappers are not
// opened.
bool IsFlaggedSymbol(IUnknown* symbol) {
  if (Answers<IPictureSymbol>(symbol) || Answers<IGradientSymbol>(symbol)) return true;
  IMultiLayerSymbol* multi = QueryFrom<IMultiLayerSymbol>(symbol);
  if (multi == nullptr) return false;
  LONG count = 0;
  multi->get_LayerCount(&count);
  bool flagged = false;
  for (LONG i = 0; i < count && !flagged; ++i) {
    IUnknown* part = nullptr;
    multi->get_Layer(i, &part);
    if (part == nullptr) continue;
    flagged = Answers<IPictureSymbol>(part) || Answers<IGradientSymbol>(part);
    part->Release();
  }
  multi->Release();
  return flagged;
}

}  // namespace

// Runs its tests on the layer itself, then its members, and asks for ILayerFlaggedDrawing last.
// Legend symbols count here only if the layer also offers ILayerRendererSource.
bool LayerTreeHasFlaggedRenderer(IUnknown* layer) {
  if (layer == nullptr) return false;
  if (ILayerRendererSource* source = QueryFrom<ILayerRendererSource>(layer)) {
    IUnknown* renderer = nullptr;
    source->get_Renderer(&renderer);
    source->Release();
    bool hasText = false;
    if (IRendererText* text = QueryFrom<IRendererText>(renderer)) {
      BSTR t = nullptr;
      text->get_RendererText(&t);
      hasText = t != nullptr && SysStringLen(t) > 0;
      SysFreeString(t);
      text->Release();
    }
    if (renderer != nullptr) renderer->Release();
    if (hasText || AnyLegendSymbol(layer, IsMarkedSymbol)) return true;
  }
  if (ILayerDrawingFlag* flag = QueryFrom<ILayerDrawingFlag>(layer)) {
    bool readable = true;
    // A layer with a second drawing has its flag read only if the drawing object exists and
    // answers ILayerDrawingTarget; otherwise the flag is ignored and the search goes on.
    if (ILayerSecondDrawing* second = QueryFrom<ILayerSecondDrawing>(layer)) {
      IUnknown* object = nullptr;
      second->get_DrawingObject(&object);
      readable = object != nullptr && Answers<ILayerDrawingTarget>(object);
      if (object != nullptr) object->Release();
      second->Release();
    }
    VARIANT_BOOL on = VARIANT_FALSE;
    if (readable) flag->get_DrawingFlag(&on);
    flag->Release();
    if (readable && on) return true;
  }
  if (AnyMember(layer, [](IUnknown* member) { return LayerTreeHasFlaggedRenderer(member); })) return true;
  return Answers<ILayerFlaggedDrawing>(layer);
}

// Checks the layer's own legend before descending, and needs no renderer source for it.
bool LayerTreeHasFlaggedSymbols(IUnknown* layer) {
  if (layer == nullptr) return false;
  if (AnyLegendSymbol(layer, IsFlaggedSymbol)) return true;
  return AnyMember(layer, [](IUnknown* member) { return LayerTreeHasFlaggedSymbols(member); });
}
