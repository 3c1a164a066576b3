#pragma once
// Image service layers: a raster layer whose pixels a remote image service
// delivers for any area, as raw samples (imagery or elevation) or drawn by
// the layer's renderer.
//
// The protocol (ours), under a base URL:
//   GET {base}/describe
//     JSON {"pixelType": n, "bandCount": n, "extent": [xmin, ymin, xmax, ymax],
//           "cellSize": [x, y], "spatialReference": "WKT", "noData": v}
//     Pixel type codes as the object model's rasters (3 unsigned 8-bit, 6
//     signed 16-bit, 8 signed 32-bit, 9 32-bit float, ...).
//   GET {base}/export?bbox=xmin,ymin,xmax,ymax&size=W,H&crs=EPSG:n&noData=V&interpolation=K
//     W x H samples of the pixel type, little-endian, rows from the top,
//     bands interleaved per pixel; three 8-bit bands come as four bytes a
//     pixel (red, green, blue, 255). Single-band 8-bit samples may be
//     followed by a validity mask of ceil(W x H / 8) bytes, most significant
//     bit first (a set bit is a valid sample).
// A request in a reference without an EPSG code (the cube projections) is
// fetched in EPSG:4326 over the extent that covers it and resampled here
// through the object model's rasters. Only http and https URLs are taken,
// when the layer is made and when it is loaded; every query value is
// percent-encoded and the fragment is never sent.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/ComTypes.h"
#include "platform/com/SafeArray.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Raster.h"
#include "platform/objectmodel/ServiceDescription.h"
#include "platform/objectmodel/SpatialReference.h"

inline constexpr CLSID CLSID_ImageServiceLayer = MakeGuid("3F6B2D10-7C1E-4A59-B8D2-E04A61C7F5A2");   // ours
inline constexpr CLSID CLSID_ImageServiceClient = MakeGuid("3F6B2D11-7C1E-4A59-B8D2-E04A61C7F5A2");  // ours

// The setting of a request that the source forces (interpolation: 4 keeps
// bilinear, anything else becomes 6, nearest).
struct IImageRequestSetting : IUnknown {
  NIMBREL_IID("3F6B2D20-7C1E-4A59-B8D2-E04A61C7F5A2")
  virtual HRESULT get_Code(LONG* code) = 0;  // 3
  virtual HRESULT put_Code(LONG code) = 0;   // 4
};

// What one request asks for.
struct IImageRequestDescription : IUnknown {
  NIMBREL_IID("3F6B2D21-7C1E-4A59-B8D2-E04A61C7F5A2")
  virtual HRESULT putref_SpatialReference(ISpatialReference* sr) = 0;  // 3
  virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;    // 4
  virtual HRESULT put_Width(LONG w) = 0;    // 5
  virtual HRESULT get_Width(LONG* w) = 0;   // 6
  virtual HRESULT put_Height(LONG h) = 0;   // 7
  virtual HRESULT get_Height(LONG* h) = 0;  // 8
  virtual HRESULT putref_Extent(IEnvelope* e) = 0;  // 9
  virtual HRESULT get_Extent(IEnvelope** e) = 0;    // 10
  virtual HRESULT put_NoData(VARIANT v) = 0;    // 11
  virtual HRESULT get_NoData(VARIANT* v) = 0;   // 12
  virtual HRESULT get_TextValue(BSTR* text) = 0;  // 13: the request's text (its interpolation name)
};

// The request's second interface: its setting sub-object.
struct IImageRequestSettings : IUnknown {
  NIMBREL_IID("3F6B2D22-7C1E-4A59-B8D2-E04A61C7F5A2")
  virtual HRESULT get_Setting(IImageRequestSetting** setting) = 0;    // 3
  virtual HRESULT putref_Setting(IImageRequestSetting* setting) = 0;  // 4
};

// What the service says of itself.
struct IImageServiceDescription : IUnknown {
  NIMBREL_IID("3F6B2D23-7C1E-4A59-B8D2-E04A61C7F5A2")
  virtual HRESULT get_PixelType(LONG* type) = 0;   // 3
  virtual HRESULT get_BandCount(LONG* count) = 0;  // 4
  virtual HRESULT get_Extent(IEnvelope** e) = 0;   // 5: with the service's reference
  virtual HRESULT get_CellSize(double* x, double* y) = 0;  // 6
  virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;  // 7
};

// The client of one service (CLSID_ImageServiceClient).
struct IImageServiceClient : IUnknown {
  NIMBREL_IID("3F6B2D24-7C1E-4A59-B8D2-E04A61C7F5A2")
  // 3: S_OK when the service described itself.
  virtual HRESULT Connect(IUnknown* connection) = 0;
  // 4: the description of the connected service (E_FAIL before Connect).
  virtual HRESULT Describe(IImageServiceDescription** description) = 0;
  // 5: the samples of the request (a new VT_UI1 array the caller destroys);
  // the second argument -1 asks for every band.
  virtual HRESULT Execute(IImageRequestDescription* request, LONG bands, SAFEARRAY** samples) = 0;
};

// The connection object: where the service lives.
struct IImageServiceConnection : IUnknown {
  NIMBREL_IID("3F6B2D25-7C1E-4A59-B8D2-E04A61C7F5A2")
  virtual HRESULT get_Url(BSTR* url) = 0;  // 3
};

// The image service layer (the data source factory tests its presence).
struct IImageServiceLayer : IUnknown {
  NIMBREL_IID("CC22E766-607F-4C98-932E-E1A08A928A33")
  virtual HRESULT get_ServiceRenderer(IRasterRenderer** renderer) = 0;  // 3: draws the render raster
};

// The layer's request (its image request interface).
struct IImageServiceRequest : IUnknown {
  NIMBREL_IID("3F6B2D26-7C1E-4A59-B8D2-E04A61C7F5A2")
  virtual HRESULT get_RequestDescription(IImageRequestDescription** request) = 0;  // 3
};

// The layer's connection and settings object.
struct IImageServiceParts : IUnknown {
  NIMBREL_IID("3F6B2D27-7C1E-4A59-B8D2-E04A61C7F5A2")
  virtual HRESULT get_Connection(IUnknown** connection) = 0;  // 3
  virtual HRESULT get_Settings(IUnknown** settings) = 0;      // 4
};

// A renderer's raster (the raster it draws).
struct IRendererRaster : IUnknown {
  NIMBREL_IID("3F6B2D28-7C1E-4A59-B8D2-E04A61C7F5A2")
  virtual HRESULT get_Raster(IRaster** raster) = 0;  // 3
};

// The settings object takes the request's text.
struct IImageServiceSettingsText : IUnknown {
  NIMBREL_IID("3F6B2D29-7C1E-4A59-B8D2-E04A61C7F5A2")
  virtual HRESULT put_Text(BSTR text) = 0;   // 3
  virtual HRESULT get_Text(BSTR* text) = 0;  // 4
};

namespace nimbrel::om {

// The describe reply: false for anything but a complete, sane description
// (pixel type 0..10, 1..64 bands, a finite extent with xmax > xmin and
// ymax > ymin, cell sizes above 0, a reference the environment reads).
struct ImageServiceInfo {
  int pixelType = 0;
  int bandCount = 0;
  double extent[4] = {0, 0, 0, 0};
  double cellX = 0, cellY = 0;
  std::string wkt;
  double noData = 0;
  bool hasNoData = false;
};
bool ParseImageServiceDescription(std::string_view json, ImageServiceInfo* out);

// An image service layer over `URL` (the service's base; contacted when
// the layer is first asked for its reference, extent or data). E_INVALIDARG
// and why for a refused URL.
HRESULT CreateImageServiceLayer(const std::string& url, ILayer** layer, std::string* why);

void RegisterImageServiceClasses();

}  // namespace nimbrel::om
