#pragma once
// The host's globe object: the document-level object a display draws. One
// class answers the globe interfaces below over one list of layers:
//   - IGlobe / IGlobeObject: distance units (velmarUnits code, metres unless
//     set) and the view events a display connects to (connection point of
//     IID_IActiveViewEvents, answered through IConnectionPointContainer);
//   - IGlobeScene: the scene's spatial reference (geographic WGS 84 unless set)
//     and extent, which IGlobeDrawingExtent narrows while a tile is drawn;
//   - IGlobeLayers: the layer list (count, enumeration, first layer, add, clear);
//   - IMap: the same list as a map;
//   - IKeyedObjectSetSource: the globe's keyed object set (32-bit key, object);
//   - IGlobeLayerRefresh: asked to refresh a layer itself (it never does: S_FALSE);
//   - what its documents keep besides the layers (bookmarks, animation,
//     document folder, display: GlobeDocumentParts.h), and IPersistStream:
//     u16 version 1, i32 distance units, the spatial reference (an object,
//     null when not set), u32 layer count (at most 100000), the layers
//     (objects). A load that fails leaves the globe as it was.
// Slots no caller uses are reserved placeholders answering E_NOTIMPL.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SpatialReference.h"

inline constexpr CLSID CLSID_Globe = MakeGuid("00B329B8-265E-11D6-B2B4-00508BCDDE28");
// Ours: the keyed object set class.
inline constexpr CLSID CLSID_KeyedObjectSet = MakeGuid("3E5A9C10-7B21-4F6D-8C3E-0A9F1B2D4C61");
// The outgoing interface of the globe's view events.
inline constexpr IID IID_IActiveViewEvents = MakeGuid("E79C5940-52DD-11D0-98BE-00805F7CED21");

#define NIMBREL_GLOBE_RESERVED(n) \
  virtual HRESULT GlobeReserved##n() { return E_NOTIMPL; }

struct IGlobe : IUnknown {
  NIMBREL_IID("DD94D76B-836D-11D0-87EC-080009EC732A")
  NIMBREL_GLOBE_RESERVED(3)
  // 4: the globe's display (the component library's ISkyvane3), made by the
  // display's class id when first asked for unless one was given
  // (GlobeDocumentParts.h, IGlobeDisplaySite).
  virtual HRESULT get_Display(IUnknown** display) = 0;
  NIMBREL_GLOBE_RESERVED(5)
  NIMBREL_GLOBE_RESERVED(6)
  // 7: the map's screen display (IScreenDisplay of the globe's display;
  // null and S_FALSE while it has none: asking makes no display).
  virtual HRESULT get_ScreenDisplay(IUnknown** display) {
    if (display == nullptr) return E_POINTER;
    *display = nullptr;
    return E_NOTIMPL;
  }
  NIMBREL_GLOBE_RESERVED(8)
  NIMBREL_GLOBE_RESERVED(9)
  NIMBREL_GLOBE_RESERVED(10)
  NIMBREL_GLOBE_RESERVED(11)
  NIMBREL_GLOBE_RESERVED(12)
  NIMBREL_GLOBE_RESERVED(13)
  virtual HRESULT get_DistanceUnits(LONG* units) = 0;  // 14: velmarUnits code (9 metres)
  virtual HRESULT put_DistanceUnits(LONG units) = 0;   // 15
  NIMBREL_GLOBE_RESERVED(16)
  NIMBREL_GLOBE_RESERVED(17)
  NIMBREL_GLOBE_RESERVED(18)
  NIMBREL_GLOBE_RESERVED(19)
  NIMBREL_GLOBE_RESERVED(20)
  NIMBREL_GLOBE_RESERVED(21)
  NIMBREL_GLOBE_RESERVED(22)
  NIMBREL_GLOBE_RESERVED(23)
  NIMBREL_GLOBE_RESERVED(24)
  NIMBREL_GLOBE_RESERVED(25)
  NIMBREL_GLOBE_RESERVED(26)
  NIMBREL_GLOBE_RESERVED(27)
  NIMBREL_GLOBE_RESERVED(28)
  NIMBREL_GLOBE_RESERVED(29)
  NIMBREL_GLOBE_RESERVED(30)
  NIMBREL_GLOBE_RESERVED(31)
  NIMBREL_GLOBE_RESERVED(32)
  // 33: before a document is read into the globe: no layers or bookmarks
  // (the display, the animation object and the settings stay).
  virtual HRESULT ResetGlobe() = 0;
};

// The globe object's own interface (the display holds the globe as this).
struct IGlobeObject : IGlobe {
  NIMBREL_IID("00B329B7-265E-11D6-B2B4-00508BCDDE28")
};

// The objects a display walks from its scene to the device value it reports
// (ours: what they stand for is the host's; the globe offers none).
struct IDeviceValueSource : IUnknown {
  NIMBREL_IID("3E5A9C14-7B21-4F6D-8C3E-0A9F1B2D4C61")
  NIMBREL_GLOBE_RESERVED(3)
  NIMBREL_GLOBE_RESERVED(4)
  NIMBREL_GLOBE_RESERVED(5)
  NIMBREL_GLOBE_RESERVED(6)
  NIMBREL_GLOBE_RESERVED(7)
  NIMBREL_GLOBE_RESERVED(8)
  NIMBREL_GLOBE_RESERVED(9)
  NIMBREL_GLOBE_RESERVED(10)
  NIMBREL_GLOBE_RESERVED(11)
  NIMBREL_GLOBE_RESERVED(12)
  NIMBREL_GLOBE_RESERVED(13)
  NIMBREL_GLOBE_RESERVED(14)
  NIMBREL_GLOBE_RESERVED(15)
  virtual HRESULT get_DeviceValue(LONG* value) = 0;  // 16
};
struct ISceneDeviceObject : IUnknown {
  NIMBREL_IID("3E5A9C15-7B21-4F6D-8C3E-0A9F1B2D4C61")
  NIMBREL_GLOBE_RESERVED(3)
  NIMBREL_GLOBE_RESERVED(4)
  NIMBREL_GLOBE_RESERVED(5)
  NIMBREL_GLOBE_RESERVED(6)
  NIMBREL_GLOBE_RESERVED(7)
  NIMBREL_GLOBE_RESERVED(8)
  NIMBREL_GLOBE_RESERVED(9)
  virtual HRESULT get_DeviceSource(IDeviceValueSource** source) = 0;  // 10 (counted)
};

struct IGlobeScene : IUnknown {
  NIMBREL_IID("787F54E2-BA26-11D2-92F8-44D1F8C00000")
  // 3: a new envelope in the scene's reference: the drawing extent while one
  // is set (IGlobeDrawingExtent), else the whole globe (-180, -90, 180, 90).
  virtual HRESULT get_Extent(IEnvelope** extent) = 0;
  // 4: the scene's device object (counted); the globe has none.
  virtual HRESULT get_DeviceObject(ISceneDeviceObject** object) {
    if (object) *object = nullptr;
    return E_NOTIMPL;
  }
  NIMBREL_GLOBE_RESERVED(5)
  NIMBREL_GLOBE_RESERVED(6)
  NIMBREL_GLOBE_RESERVED(7)
  NIMBREL_GLOBE_RESERVED(8)
  NIMBREL_GLOBE_RESERVED(9)
  NIMBREL_GLOBE_RESERVED(10)
  NIMBREL_GLOBE_RESERVED(11)
  NIMBREL_GLOBE_RESERVED(12)
  NIMBREL_GLOBE_RESERVED(13)
  NIMBREL_GLOBE_RESERVED(14)
  NIMBREL_GLOBE_RESERVED(15)
  NIMBREL_GLOBE_RESERVED(16)
  NIMBREL_GLOBE_RESERVED(17)
  NIMBREL_GLOBE_RESERVED(18)
  NIMBREL_GLOBE_RESERVED(19)
  NIMBREL_GLOBE_RESERVED(20)
  NIMBREL_GLOBE_RESERVED(21)
  virtual HRESULT get_SpatialReference(ISpatialReference** reference) = 0;    // 22: a reference
  virtual HRESULT putref_SpatialReference(ISpatialReference* reference) = 0;  // 23: null restores WGS 84
};

// Ours: what a data source that draws a layer tile by tile sets on the
// globe, so that a layer asked for the display's drawing extent draws only
// the features of the tile.
struct IGlobeDrawingExtent : IUnknown {
  NIMBREL_IID("3E5A9C13-7B21-4F6D-8C3E-0A9F1B2D4C61")
  // 3: the scene's current extent into a caller's envelope.
  virtual HRESULT QueryCurrentExtent(IEnvelope* into) = 0;
  // 4: the drawing extent (copied; null or an empty envelope clears it).
  virtual HRESULT SetDrawingExtent(IEnvelope* extent) = 0;
};

struct IGlobeLayers : IUnknown {
  NIMBREL_IID("B9D60C9E-121E-11D4-AB6C-0008C73FD50C")
  NIMBREL_GLOBE_RESERVED(3)
  NIMBREL_GLOBE_RESERVED(4)
  NIMBREL_GLOBE_RESERVED(5)
  NIMBREL_GLOBE_RESERVED(6)
  NIMBREL_GLOBE_RESERVED(7)
  virtual HRESULT get_LayerCount(LONG* count) = 0;  // 8
  NIMBREL_GLOBE_RESERVED(9)
  // 10: the layers answering type (every layer for null), members of groups
  // too when recursive.
  virtual HRESULT get_Layers(const IID* type, VARIANT_BOOL recursive, IEnumLayer** layers) = 0;
  NIMBREL_GLOBE_RESERVED(11)
  NIMBREL_GLOBE_RESERVED(12)
  NIMBREL_GLOBE_RESERVED(13)
  NIMBREL_GLOBE_RESERVED(14)
  NIMBREL_GLOBE_RESERVED(15)
  virtual HRESULT ClearLayers() = 0;                     // 16
  virtual HRESULT get_GlobeLayer(IUnknown** layer) = 0;  // 17: the first layer (null and S_FALSE when empty)
  NIMBREL_GLOBE_RESERVED(18)
  virtual HRESULT AddLayer(ILayer* layer) = 0;  // 19 (ours): appends to the list and hands it to the display, if any
};

struct IMap : IUnknown {
  NIMBREL_IID("E6BDAA75-4D35-11D0-98BE-00805F7CED21")
  virtual HRESULT get_LayerCount(LONG* count) = 0;                // 3
  virtual HRESULT get_Layer(LONG index, ILayer** layer) = 0;      // 4: E_INVALIDARG out of range
  virtual HRESULT get_Layers(const IID* type, VARIANT_BOOL recursive, IEnumLayer** layers) = 0;  // 5
};

// Pairs of a 32-bit key and an object, in the order added (a key added again
// replaces its object). Reset and Next walk the set itself.
struct IKeyedObjectSet : IUnknown {
  NIMBREL_IID("3E5A9C11-7B21-4F6D-8C3E-0A9F1B2D4C61")
  virtual HRESULT Add(LONG key, IUnknown* object) = 0;     // 3
  virtual HRESULT get_Count(LONG* count) = 0;              // 4
  virtual HRESULT Reset() = 0;                             // 5
  virtual HRESULT Next(LONG* key, IUnknown** object) = 0;  // 6: S_FALSE (null, 0) at the end
  virtual HRESULT RemoveAll() = 0;                         // 7
};

struct IKeyedObjectSetSource : IUnknown {
  NIMBREL_IID("24420050-03FE-11D4-9FE9-00C04F6BC78E")
  virtual HRESULT get_KeyedObjects(IKeyedObjectSet** set) = 0;  // 3: the globe's own set
};

struct IGlobeLayerRefresh : IUnknown {
  NIMBREL_IID("3E5A9C12-7B21-4F6D-8C3E-0A9F1B2D4C61")
  NIMBREL_GLOBE_RESERVED(3)
  NIMBREL_GLOBE_RESERVED(4)
  NIMBREL_GLOBE_RESERVED(5)
  NIMBREL_GLOBE_RESERVED(6)
  NIMBREL_GLOBE_RESERVED(7)
  NIMBREL_GLOBE_RESERVED(8)
  NIMBREL_GLOBE_RESERVED(9)
  NIMBREL_GLOBE_RESERVED(10)
  NIMBREL_GLOBE_RESERVED(11)
  NIMBREL_GLOBE_RESERVED(12)
  NIMBREL_GLOBE_RESERVED(13)
  NIMBREL_GLOBE_RESERVED(14)
  NIMBREL_GLOBE_RESERVED(15)
  NIMBREL_GLOBE_RESERVED(16)
  NIMBREL_GLOBE_RESERVED(17)
  // 18: S_OK when the globe refreshed the layer itself; this globe never does.
  virtual HRESULT RefreshLayer(ILayer* layer) = 0;
};

namespace nimbrel::om {

// A new globe (as IGlobeObject), the same object creation by CLSID_Globe makes.
HRESULT CreateGlobe(IGlobeObject** globe);
// The count of sinks connected to the globe's view events.
int CountGlobeViewEventSinks(IUnknown* globe);
void RegisterGlobeClasses();

}  // namespace nimbrel::om
