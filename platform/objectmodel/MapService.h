#pragma once
// Map service layers: a map drawn by a server and fetched as PNG pictures,
// over OGC WMS 1.3.0.
//
// The layer is made from a service text `URL[#layers=NAME]` (the service's
// base URL, any query of its own kept; the map is the named layer, else
// the first named layer of GetCapabilities) and persists that text. Its
// connection gives a server object (IMapServerConnection): the map server
// (default map name, server information from GetCapabilities) and, through
// the layer's export interface, GetMap: FORMAT=image/png, TRANSPARENT=TRUE,
// BGCOLOR from the background symbol, CRS=EPSG:4326 with the bounding box in
// latitude, longitude order, WIDTH and HEIGHT; the PNG bytes come back
// unchanged. A request in a reference other than geographic WGS 1984 (the
// cube projections) is fetched in EPSG:4326 over the extent that covers it,
// resampled here through the object model's rasters and encoded as PNG
// again. Only http and https URLs are taken, when the layer is made and when
// it is loaded; the fragment is never sent and every query value is
// percent-encoded.
#include <cstdint>
#include <string>

#include "platform/com/ComTypes.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Raster.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/Symbols.h"

inline constexpr CLSID CLSID_MapServiceLayer = MakeGuid("7A3D1E60-2B4C-4F8A-9E17-C5D2A8B0F311");    // ours
inline constexpr CLSID CLSID_MapDescription = MakeGuid("7A3D1E61-2B4C-4F8A-9E17-C5D2A8B0F311");     // ours
inline constexpr CLSID CLSID_ImageDescription = MakeGuid("7A3D1E62-2B4C-4F8A-9E17-C5D2A8B0F311");   // ours
inline constexpr CLSID CLSID_ImageDisplay = MakeGuid("7A3D1E63-2B4C-4F8A-9E17-C5D2A8B0F311");       // ours
inline constexpr CLSID CLSID_MapExtent = MakeGuid("7A3D1E64-2B4C-4F8A-9E17-C5D2A8B0F311");          // ours
inline constexpr CLSID CLSID_ImageType = MakeGuid("7A3D1E65-2B4C-4F8A-9E17-C5D2A8B0F311");          // ours
inline constexpr CLSID CLSID_ColorDescription = MakeGuid("7A3D1E66-2B4C-4F8A-9E17-C5D2A8B0F311");   // ours

// A colour as a map server describes it (ours).
struct IColorDescription : IUnknown {
  NIMBREL_IID("7A3D1E70-2B4C-4F8A-9E17-C5D2A8B0F311")
  virtual HRESULT get_RGB(LONG* rgb) = 0;  // 3: red in the low byte
  virtual HRESULT put_RGB(LONG rgb) = 0;   // 4
  virtual HRESULT get_Transparency(BYTE* value) = 0;  // 5: 255 opaque
  virtual HRESULT put_Transparency(BYTE value) = 0;   // 6
};

// The envelope given to a map description as its map area.
struct IMapExtent : IUnknown {
  NIMBREL_IID("7A3D1E71-2B4C-4F8A-9E17-C5D2A8B0F311")
  virtual HRESULT putref_Extent(IEnvelope* extent) = 0;  // 3
  virtual HRESULT get_Extent(IEnvelope** extent) = 0;    // 4
};

// What a request draws: the map's name, reference and area, and the
// transparent colour.
struct IMapDescription : IUnknown {
  NIMBREL_IID("7A3D1E72-2B4C-4F8A-9E17-C5D2A8B0F311")
  virtual HRESULT put_Name(BSTR name) = 0;   // 3
  virtual HRESULT get_Name(BSTR* name) = 0;  // 4
  virtual HRESULT putref_SpatialReference(ISpatialReference* sr) = 0;  // 5
  virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;    // 6
  virtual HRESULT putref_MapArea(IMapExtent* area) = 0;  // 7
  virtual HRESULT get_MapArea(IMapExtent** area) = 0;    // 8
  virtual HRESULT putref_TransparentColor(IColorDescription* colour) = 0;  // 9
  virtual HRESULT get_TransparentColor(IColorDescription** colour) = 0;    // 10: null and S_FALSE when none
};

// The map description's background (its second interface).
struct IMapDescriptionBackground : IUnknown {
  NIMBREL_IID("7A3D1E73-2B4C-4F8A-9E17-C5D2A8B0F311")
  virtual HRESULT putref_BackgroundSymbol(IFillSymbol* symbol) = 0;  // 3
  virtual HRESULT get_BackgroundSymbol(IFillSymbol** symbol) = 0;    // 4: null and S_FALSE when none
};

struct IImageDisplay : IUnknown {
  NIMBREL_IID("7A3D1E74-2B4C-4F8A-9E17-C5D2A8B0F311")
  virtual HRESULT put_Width(LONG width) = 0;    // 3
  virtual HRESULT get_Width(LONG* width) = 0;   // 4
  virtual HRESULT put_Height(LONG height) = 0;  // 5
  virtual HRESULT get_Height(LONG* height) = 0;  // 6
  virtual HRESULT put_DeviceResolution(double dpi) = 0;   // 7
  virtual HRESULT get_DeviceResolution(double* dpi) = 0;  // 8: 96 unless set
};

// Format 5 is PNG; return type 1 hands the image bytes back in the reply.
struct IImageType : IUnknown {
  NIMBREL_IID("7A3D1E75-2B4C-4F8A-9E17-C5D2A8B0F311")
  virtual HRESULT put_Format(LONG format) = 0;   // 3
  virtual HRESULT get_Format(LONG* format) = 0;  // 4
  virtual HRESULT put_ReturnType(LONG type) = 0;   // 5
  virtual HRESULT get_ReturnType(LONG* type) = 0;  // 6
};

struct IImageDescription : IUnknown {
  NIMBREL_IID("7A3D1E76-2B4C-4F8A-9E17-C5D2A8B0F311")
  virtual HRESULT putref_Display(IImageDisplay* display) = 0;  // 3
  virtual HRESULT get_Display(IImageDisplay** display) = 0;    // 4
  virtual HRESULT putref_Type(IImageType* type) = 0;           // 5
  virtual HRESULT get_Type(IImageType** type) = 0;             // 6
};

// The reply of an export.
struct IMapImage : IUnknown {
  NIMBREL_IID("7A3D1E77-2B4C-4F8A-9E17-C5D2A8B0F311")
  // 3: a new VT_UI1 array of the image bytes (the caller destroys it).
  virtual HRESULT get_MimeData(SAFEARRAY** bytes) = 0;
};

struct IMapServerInfo : IUnknown {
  NIMBREL_IID("7A3D1E78-2B4C-4F8A-9E17-C5D2A8B0F311")
  virtual HRESULT get_DefaultMapDescription(IMapDescription** description) = 0;  // 3
  virtual HRESULT get_BackgroundColor(IColorDescription** colour) = 0;           // 4
};

struct IMapServer : IUnknown {
  NIMBREL_IID("7A3D1E79-2B4C-4F8A-9E17-C5D2A8B0F311")
  virtual HRESULT get_DefaultMapName(BSTR* name) = 0;  // 3: the first named layer
  // 4: S_OK with the information; a failure code for a map the server lacks.
  virtual HRESULT GetServerInfo(BSTR mapName, IMapServerInfo** info) = 0;
};

// The server object of a connection.
struct IMapServerConnection : IUnknown {
  NIMBREL_IID("7A3D1E7A-2B4C-4F8A-9E17-C5D2A8B0F311")
  virtual HRESULT get_MapServer(IMapServer** server) = 0;  // 3: fetches the capabilities once
};

// Exports pictures of the layer's map.
struct IMapImageExport : IUnknown {
  NIMBREL_IID("7A3D1E7B-2B4C-4F8A-9E17-C5D2A8B0F311")
  virtual HRESULT ExportMapImage(IMapDescription* map, IImageDescription* image, IMapImage** result) = 0;  // 3
};

// The map service layer.
struct IMapServiceLayer : IUnknown {
  NIMBREL_IID("E9B56157-7EB7-4DB3-9958-AFBF3B5E1470")
  // 3: the server object, the service text and the map name ("" when the
  // server's default map is meant).
  virtual HRESULT GetConnection(IUnknown** serverObject, BSTR* serverText, BSTR* mapName) = 0;
  virtual HRESULT get_TransparentColor(IColor** colour) = 0;      // 4: null and S_FALSE when none
  virtual HRESULT get_ImageExport(IMapImageExport** exporter) = 0;  // 5: null and S_FALSE when none
};

// The second map service interface (ours): layers that are served only
// through a direct raster accessor answer it.
struct IMapServiceLayer2 : IUnknown {
  NIMBREL_IID("7A3D1E7C-2B4C-4F8A-9E17-C5D2A8B0F311")
  virtual HRESULT get_ServiceKind(LONG* kind) = 0;  // 3
};

// A layer's direct raster (ours): the accessor hands out a raster that
// answers reads of any extent and size as 32-bit colours (0xAARRGGBB).
struct IRasterAccessor : IUnknown {
  NIMBREL_IID("7A3D1E7D-2B4C-4F8A-9E17-C5D2A8B0F311")
  virtual HRESULT get_Raster(IRaster** raster) = 0;  // 3
};
struct IRasterAccessorOption : IUnknown {
  NIMBREL_IID("7A3D1E7E-2B4C-4F8A-9E17-C5D2A8B0F311")
  virtual HRESULT put_Enabled(VARIANT_BOOL on) = 0;  // 3
};
struct IDirectRasterLayer : IUnknown {
  NIMBREL_IID("7A3D1E7F-2B4C-4F8A-9E17-C5D2A8B0F311")
  virtual HRESULT get_RasterAccessor(IRasterAccessor** accessor) = 0;  // 3: null and S_FALSE when none
};

namespace nimbrel::om {

// A map service layer over WMS 1.3.0 from `URL[#layers=NAME]`; transparentRgb
// (red in the low byte) is the layer's transparent colour, -1 for none.
// E_INVALIDARG and why for a refused URL.
HRESULT CreateMapServiceLayer(const std::string& serviceText, LONG transparentRgb, ILayer** layer, std::string* why);

void RegisterMapServiceClasses();

}  // namespace nimbrel::om
