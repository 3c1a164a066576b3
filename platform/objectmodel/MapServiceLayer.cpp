/*
 * Turns a service text into a layer, and the layer's map into PNG pictures asked of a WMS server.
 * A client takes two things from the layer: a connection, whose capabilities tell the map names,
 * and an exporter, which works from the URL alone. It then fills a map description and an image
 * description, which just hold values, and passes both to the exporter, where they are checked
 * together. A request in EPSG:4326 goes straight to the server, while another reference goes
 * through a geographic picture, GDAL files in memory and a renderer. The layer and the connections
 * it hands out share one server object, and with it the fetched capabilities.
 */
#include "platform/objectmodel/MapService.h"

#include <cpl_minixml.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/ServiceHttp.h"
#include "platform/objectmodel/StreamIo.h"
#include "platform/objectmodel/TiledServiceLayer.h"
#include "platform/objectmodel/WmsCapabilities.h"
#include "platform/windows/Utf.h"

namespace nimbrel::om {
namespace {

// A null BSTR reads as an empty string, so a null name and an empty one are the same to the
// callers.
std::string Utf8Of(BSTR s) {
  return s ? nimbrel::win::Utf16ToUtf8(std::u16string_view(s, SysStringLen(s))) : std::string();
}
// The result is a new allocation that belongs to whoever receives it; the getters below pass it
// straight to their callers, who free it.
BSTR BstrOf(const std::string& s) {
  const std::u16string w = nimbrel::win::Utf8ToUtf16(s);
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// The common end of the getters for held objects: S_OK with the object, or S_FALSE with null when
// nothing is held. SUCCEEDED is true for both, so a caller has to test the pointer too.
template <class I>
HRESULT HandOutRef(const Ref<I>& held, I** out) {
  if (!out) return E_POINTER;
  held.CopyTo(out);
  return *out ? S_OK : S_FALSE;
}

class ColorDescription final : public IColorDescription {
 public:
  NIMBREL_OM_UNKNOWN
  HRESULT get_RGB(LONG* rgb) override { return rgb ? (*rgb = m_rgb, S_OK) : E_POINTER; }
  // Only the three colour bytes are kept: 0xFF332211 is stored as 0x332211. Opacity has its own
  // field.
  HRESULT put_RGB(LONG rgb) override { return m_rgb = rgb & 0xFFFFFF, S_OK; }
  HRESULT get_Transparency(BYTE* v) override { return v ? (*v = m_transparency, S_OK) : E_POINTER; }
  HRESULT put_Transparency(BYTE v) override { return m_transparency = v, S_OK; }

 private:
  void* Find(REFIID iid) {
    return (iid == IID_IUnknown || iid == IColorDescription::kIID) ? static_cast<IColorDescription*>(this) : nullptr;
  }
  ~ColorDescription() = default;
  LONG m_rgb = 0;
  BYTE m_transparency = 255;
};

// Holds a reference to the caller's envelope, not a copy, so a change made to that envelope before
// the export is seen by the export.
class MapExtent final : public IMapExtent {
 public:
  NIMBREL_OM_UNKNOWN
  HRESULT putref_Extent(IEnvelope* e) override { return m_extent = Ref<IEnvelope>(e), S_OK; }
  HRESULT get_Extent(IEnvelope** e) override { return HandOutRef(m_extent, e); }

 private:
  void* Find(REFIID iid) {
    return (iid == IID_IUnknown || iid == IMapExtent::kIID) ? static_cast<IMapExtent*>(this) : nullptr;
  }
  ~MapExtent() = default;
  Ref<IEnvelope> m_extent;
};

class MapDescription final : public IMapDescription, public IMapDescriptionBackground {
 public:
  NIMBREL_OM_UNKNOWN
  HRESULT put_Name(BSTR name) override { return m_name = Utf8Of(name), S_OK; }
  HRESULT get_Name(BSTR* name) override { return name ? (*name = BstrOf(m_name), S_OK) : E_POINTER; }
  HRESULT putref_SpatialReference(ISpatialReference* sr) override { return m_sr = Ref<ISpatialReference>(sr), S_OK; }
  HRESULT get_SpatialReference(ISpatialReference** sr) override { return HandOutRef(m_sr, sr); }
  HRESULT putref_MapArea(IMapExtent* area) override { return m_area = Ref<IMapExtent>(area), S_OK; }
  HRESULT get_MapArea(IMapExtent** area) override { return HandOutRef(m_area, area); }
  HRESULT putref_TransparentColor(IColorDescription* c) override {
    return m_transparent = Ref<IColorDescription>(c), S_OK;
  }
  HRESULT get_TransparentColor(IColorDescription** c) override { return HandOutRef(m_transparent, c); }
  HRESULT putref_BackgroundSymbol(IFillSymbol* s) override { return m_background = Ref<IFillSymbol>(s), S_OK; }
  HRESULT get_BackgroundSymbol(IFillSymbol** s) override { return HandOutRef(m_background, s); }

 private:
  void* Find(REFIID iid) {
    // Both bases carry their own IUnknown. COM compares objects by their IUnknown pointer, so that
    // request has to give the same base each time.
    if (iid == IID_IUnknown || iid == IMapDescription::kIID) return static_cast<IMapDescription*>(this);
    if (iid == IMapDescriptionBackground::kIID) return static_cast<IMapDescriptionBackground*>(this);
    return nullptr;
  }
  ~MapDescription() = default;
  std::string m_name;
  Ref<ISpatialReference> m_sr;
  Ref<IMapExtent> m_area;
  Ref<IColorDescription> m_transparent;
  Ref<IFillSymbol> m_background;
};

// Any size is stored as it comes. The export does the range check, and the initial 0 by 0 fails
// it, so width and height must both be set first.
class ImageDisplay final : public IImageDisplay {
 public:
  NIMBREL_OM_UNKNOWN
  HRESULT put_Width(LONG v) override { return m_w = v, S_OK; }
  HRESULT get_Width(LONG* v) override { return v ? (*v = m_w, S_OK) : E_POINTER; }
  HRESULT put_Height(LONG v) override { return m_h = v, S_OK; }
  HRESULT get_Height(LONG* v) override { return v ? (*v = m_h, S_OK) : E_POINTER; }
  HRESULT put_DeviceResolution(double v) override { return m_dpi = v, S_OK; }
  HRESULT get_DeviceResolution(double* v) override { return v ? (*v = m_dpi, S_OK) : E_POINTER; }

 private:
  void* Find(REFIID iid) {
    return (iid == IID_IUnknown || iid == IImageDisplay::kIID) ? static_cast<IImageDisplay*>(this) : nullptr;
  }
  ~ImageDisplay() = default;
  LONG m_w = 0, m_h = 0;
  double m_dpi = 96.0;
};

// Both values start at 0, which the export answers with E_NOTIMPL; a client has to set format 5
// and return type 1 itself.
class ImageType final : public IImageType {
 public:
  NIMBREL_OM_UNKNOWN
  HRESULT put_Format(LONG v) override { return m_format = v, S_OK; }
  HRESULT get_Format(LONG* v) override { return v ? (*v = m_format, S_OK) : E_POINTER; }
  HRESULT put_ReturnType(LONG v) override { return m_return = v, S_OK; }
  HRESULT get_ReturnType(LONG* v) override { return v ? (*v = m_return, S_OK) : E_POINTER; }

 private:
  void* Find(REFIID iid) {
    return (iid == IID_IUnknown || iid == IImageType::kIID) ? static_cast<IImageType*>(this) : nullptr;
  }
  ~ImageType() = default;
  LONG m_format = 0, m_return = 0;
};

// Either part may be left unset: the export then reads zeros for it and refuses the request.
class ImageDescription final : public IImageDescription {
 public:
  NIMBREL_OM_UNKNOWN
  HRESULT putref_Display(IImageDisplay* d) override { return m_display = Ref<IImageDisplay>(d), S_OK; }
  HRESULT get_Display(IImageDisplay** d) override { return HandOutRef(m_display, d); }
  HRESULT putref_Type(IImageType* t) override { return m_type = Ref<IImageType>(t), S_OK; }
  HRESULT get_Type(IImageType** t) override { return HandOutRef(m_type, t); }

 private:
  void* Find(REFIID iid) {
    return (iid == IID_IUnknown || iid == IImageDescription::kIID) ? static_cast<IImageDescription*>(this) : nullptr;
  }
  ~ImageDescription() = default;
  Ref<IImageDisplay> m_display;
  Ref<IImageType> m_type;
};

// Owns the bytes of one finished picture. Each get_MimeData call copies them into another array,
// so a caller may change or destroy its array without touching the image.
class MapImage final : public IMapImage {
 public:
  NIMBREL_OM_UNKNOWN
  explicit MapImage(std::string bytes) : m_bytes(std::move(bytes)) {}
  HRESULT get_MimeData(SAFEARRAY** out) override {
    if (!out) return E_POINTER;
    *out = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(m_bytes.size()));
    if (*out == nullptr) return E_OUTOFMEMORY;
    void* data = nullptr;
    // No bytes means nothing to copy, and the caller gets an array of length 0 rather than an
    // error.
    if (!m_bytes.empty() && SUCCEEDED(SafeArrayAccessData(*out, &data))) {
      std::memcpy(data, m_bytes.data(), m_bytes.size());
      SafeArrayUnaccessData(*out);
    }
    return S_OK;
  }

 private:
  void* Find(REFIID iid) {
    return (iid == IID_IUnknown || iid == IMapImage::kIID) ? static_cast<IMapImage*>(this) : nullptr;
  }
  ~MapImage() = default;
  std::string m_bytes;
};

// The map's description as the server gives it, and its background.
class ServerInfo final : public IMapServerInfo {
 public:
  NIMBREL_OM_UNKNOWN
  ServerInfo() {
    // The description handed out is blank: the caller fills in name, reference and area. A new
    // object starts with one reference, and false makes the Ref take that one over; adding another
    // would keep the object alive for good. Repeated calls on one information object give the same
    // description, so what one caller sets, the next one sees.
    m_default = Ref<IMapDescription>(static_cast<IMapDescription*>(new MapDescription()), false);
    auto* white = new ColorDescription();
    white->put_RGB(0xFFFFFF);
    m_background = Ref<IColorDescription>(white, false);
  }
  HRESULT get_DefaultMapDescription(IMapDescription** d) override { return HandOutRef(m_default, d); }
  HRESULT get_BackgroundColor(IColorDescription** c) override { return HandOutRef(m_background, c); }

 private:
  void* Find(REFIID iid) {
    return (iid == IID_IUnknown || iid == IMapServerInfo::kIID) ? static_cast<IMapServerInfo*>(this) : nullptr;
  }
  ~ServerInfo() = default;
  Ref<IMapDescription> m_default;
  Ref<IColorDescription> m_background;
};

// The server object of a layer: its capabilities, fetched once.
class WmsServer final : public IMapServerConnection, public IMapServer {
 public:
  NIMBREL_OM_UNKNOWN
  explicit WmsServer(std::string url) : m_url(std::move(url)) {}

  // False when the capabilities cannot be had.
  bool Capabilities(WmsCapabilities* out) {
    // The lock is held during the request as well, so callers that arrive meanwhile wait and share
    // its result instead of sending their own.
    std::lock_guard lock(m_mutex);
    if (!m_fetched) {
      // Set before the request, so a failure is remembered too: this object does not ask again,
      // and later calls return false at once. A new attempt needs a new server object, which
      // SetServiceText makes.
      m_fetched = true;
      ServiceReply reply;
      if (ServiceGet(WithQuery(m_url, {{"SERVICE", "WMS"}, {"VERSION", "1.3.0"}, {"REQUEST", "GetCapabilities"}}),
                     &reply))
        m_ok = ParseWmsCapabilities(reply.body, &m_caps);
    }
    // The caller gets its own copy, taken under the lock, and can use it after the lock is gone.
    // On failure out is left as it was.
    if (m_ok && out) *out = m_caps;
    return m_ok;
  }

  HRESULT get_MapServer(IMapServer** server) override {
    if (!server) return E_POINTER;
    *server = nullptr;
    // The capabilities are fetched here, ahead of any question about maps, so a server that cannot
    // be reached shows up as E_FAIL at this call.
    if (!Capabilities(nullptr)) return E_FAIL;
    *server = static_cast<IMapServer*>(this);
    // The map server is this same object seen through its other interface, so the caller's pointer
    // needs a reference of its own.
    AddRef();
    return S_OK;
  }
  HRESULT get_DefaultMapName(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = nullptr;
    WmsCapabilities caps;
    // The copy keeps the order of the parsed list, whose first entry is the default. Capabilities
    // without layers count as a failure, because there is no name to give.
    if (!Capabilities(&caps) || caps.layers.empty()) return E_FAIL;
    *name = BstrOf(caps.layers.front().name);
    return S_OK;
  }
  HRESULT GetServerInfo(BSTR mapName, IMapServerInfo** info) override {
    if (!info) return E_POINTER;
    *info = nullptr;
    WmsCapabilities caps;
    // Find searches the local copy, and its result is used just as a yes or no, so nothing points
    // into the copy after the return.
    if (!Capabilities(&caps) || caps.Find(Utf8Of(mapName)) == nullptr) return E_FAIL;
    *info = new ServerInfo();
    return S_OK;
  }

 private:
  void* Find(REFIID iid) {
    if (iid == IID_IUnknown || iid == IMapServerConnection::kIID) return static_cast<IMapServerConnection*>(this);
    if (iid == IMapServer::kIID) return static_cast<IMapServer*>(this);
    return nullptr;
  }
  ~WmsServer() = default;
  std::string m_url;
  std::mutex m_mutex;
  // Together these hold three states: not asked yet (false, false), asked and failed (true,
  // false), and asked with m_caps filled (true, true). Both change only under m_mutex.
  bool m_fetched = false;
  bool m_ok = false;
  WmsCapabilities m_caps;
};

// Twelve significant digits without trailing zeros: 123.456789012 keeps nine decimals, far finer
// than a pixel, and 40.0 becomes 40. Very small values come out in exponent form, 0.00001 as
// 1e-05.
std::string Number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.12g", v);
  return text;
}

// Turns the byte order round: the stored value has red in the low byte, while BGCOLOR wants red
// first. 0x332211 has red 0x11, green 0x22 and blue 0x33, and gives 0x112233.
std::string HexColour(LONG rgb) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X%02X%02X", static_cast<unsigned>(rgb & 0xFF),
                static_cast<unsigned>((rgb >> 8) & 0xFF), static_cast<unsigned>((rgb >> 16) & 0xFF));
  return text;
}

// GetMap in EPSG:4326 (latitude, longitude order in the box).
bool GetMap(const std::string& url, const std::string& layer, LONG background, double x0, double y0, double x1,
            double y1, LONG w, LONG h, std::string* png) {
  ServiceReply reply;
  // WMS 1.3.0 takes the axis order from the reference, and EPSG:4326 has latitude first, so y goes
  // before x. Longitudes -10 to 20 and latitudes 40 to 50 give BBOX=40,-10,50,20. With the two
  // swapped the server would draw another place or refuse the box.
  const std::string request =
      WithQuery(url, {{"SERVICE", "WMS"},
                      {"VERSION", "1.3.0"},
                      {"REQUEST", "GetMap"},
                      {"LAYERS", layer},
                      {"STYLES", ""},
                      {"FORMAT", "image/png"},
                      {"TRANSPARENT", "TRUE"},
                      {"BGCOLOR", HexColour(background)},
                      {"CRS", "EPSG:4326"},
                      {"BBOX", Number(y0) + "," + Number(x0) + "," + Number(y1) + "," + Number(x1)},
                      {"WIDTH", std::to_string(w)},
                      {"HEIGHT", std::to_string(h)}});
  // On failure png keeps what it held. On success it takes the reply body as it is, without
  // decoding it.
  if (!ServiceGet(request, &reply)) return false;
  *png = std::move(reply.body);
  return true;
}

// Colours 0xAARRGGBB, rows from the top, as PNG with alpha.
bool EncodePng(const std::vector<uint32_t>& pixels, LONG w, LONG h, std::string* png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  // On a little-endian machine the value 0xAARRGGBB lies in memory as blue, green, red, alpha,
  // which is the order this format names.
  image.format = PNG_FORMAT_BGRA;
  png_alloc_size_t size = 0;
  // Called without a buffer, libpng just works out the size needed. The row stride of 0 means rows
  // that follow each other without padding.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr) || size == 0) return false;
  png->resize(size);
  const bool ok = png_image_write_to_memory(&image, png->data(), &size, 0, pixels.data(), 0, nullptr) != 0;
  // The second call sets size to the bytes really written, so the string is cut to the PNG's true
  // end.
  png->resize(size);
  png_image_free(&image);
  return ok;
}

// The /vsimem/ names are shared by the whole process, so each resampling takes a new number; two
// exports at once would otherwise overwrite or delete each other's files.
std::atomic<unsigned> g_memoryFileCount{0};

// A picture fetched in EPSG:4326 over the area that covers the envelope,
// resampled onto the envelope's grid in its own reference, as PNG again.
bool GetMapResampled(const std::string& url, const std::string& layer, LONG background, IEnvelope* area,
                     ISpatialReference* sr, LONG w, LONG h, std::string* png) {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // The coordinates are taken to be in sr, whatever reference the envelope itself carries.
  // Projecting a separate envelope leaves the area unchanged, which matters because it is used
  // again below as the extent of the output.
  area->QueryCoords(&x0, &y0, &x1, &y1);
  Ref<IEnvelope> cover;
  Ref<ISpatialReference> geographic;
  CreateSpatialReferenceFromCode(4326, geographic.put());
  if (FAILED(CreateEnvelope(x0, y0, x1, y1, sr, cover.put())) || FAILED(cover->Project(geographic.get()))) return false;
  double g0 = 0, h0 = 0, g1 = 0, h1 = 0;
  cover->QueryCoords(&g0, &h0, &g1, &h1);
  // Twice the output size gives the resampling detail to work with, held between 16 and 2048 a
  // side: 256 asks for 512, 5 for 16, and 4096 for just 2048. Width and height are clamped
  // separately, so the fetched pixels need not keep the output's proportions.
  const LONG fw = std::clamp<LONG>(2 * w, 16, 2048), fh = std::clamp<LONG>(2 * h, 16, 2048);
  // A margin of two fetched pixels: the covering extent comes from sampled
  // points, and the seam at 180 degrees must stay inside.
  const double mx = 2 * (g1 - g0) / fw, my = 2 * (h1 - h0) / fh;
  // For longitudes 10 to 20 and an output 256 wide, fw is 512 and the margin 2 * 10 / 512, about
  // 0.039 degrees, so about 9.961 to 20.039 is fetched. The limits keep the box on the globe: an
  // edge at 180 stays at 180.
  g0 = std::max(g0 - mx, -180.0), h0 = std::max(h0 - my, -90.0), g1 = std::min(g1 + mx, 180.0),
  h1 = std::min(h1 + my, 90.0);
  // Written as a negated test so that a NaN from a failed projection is refused as well as an
  // empty or reversed box.
  if (!(g1 > g0) || !(h1 > h0)) return false;
  std::string fetched;
  if (!GetMap(url, layer, background, g0, h0, g1, h1, fw, fh, &fetched)) return false;

  const std::string stem = "/vsimem/nimbrel-wms-" + std::to_string(++g_memoryFileCount);
  const std::string pngPath = stem + ".png", vrtPath = stem + ".vrt";
  // FALSE leaves the buffer with the caller: the file reads straight from fetched, so that string
  // must not change or go away before the file is unlinked. The same holds for the VRT text below.
  VSILFILE* f = VSIFileFromMemBuffer(pngPath.c_str(), reinterpret_cast<GByte*>(fetched.data()),
                                     static_cast<vsi_l_offset>(fetched.size()), FALSE);
  if (f == nullptr) return false;
  // Closes just the handle; the file stays under its name until VSIUnlink.
  VSIFCloseL(f);
  int bandCount = 0;
  GDALAllRegister();  // idempotent; the host process may not have done it yet
  // This probe also finds out whether the reply is a picture at all. A body that GDAL cannot open
  // leaves bandCount at 0, and the function goes on to the clean-up and returns false.
  if (GDALDatasetH probe = GDALOpen(pngPath.c_str(), GA_ReadOnly)) {
    bandCount = GDALGetRasterCount(probe);
    GDALClose(probe);
  }
  // Grey pictures are not taken: the renderer draws three or four bands.
  std::string vrt = "<VRTDataset rasterXSize=\"" + std::to_string(fw) + "\" rasterYSize=\"" + std::to_string(fh) +
                    "\"><SRS>EPSG:4326</SRS><GeoTransform>" + Number(g0) + "," + Number((g1 - g0) / fw) + ",0," +
                    Number(h1) + ",0," + Number(-(h1 - h0) / fh) + "</GeoTransform>";
  // The PNG has no position of its own, so the VRT supplies it. Its GeoTransform begins at the
  // north-west corner, and the row step is negative because rows run southward: longitudes 0 to 16
  // and latitudes 40 to 48 at 16 by 16 pixels give 0,1,0,48,0,-0.5. Each band of the PNG is passed
  // through under its own number, up to four.
  for (int band = 1; band <= std::min(bandCount, 4); ++band) {
    vrt += "<VRTRasterBand dataType=\"Byte\" band=\"" + std::to_string(band) + "\"><SimpleSource><SourceFilename>" +
           pngPath + "</SourceFilename><SourceBand>" + std::to_string(band) + "</SourceBand></SimpleSource>";
    vrt += "</VRTRasterBand>";
  }
  vrt += "</VRTDataset>";
  bool ok = false;
  // The raster, renderer and block live inside this block, so their references are dropped before
  // the files are unlinked and before the two buffers go away.
  if (bandCount >= 3) {
    VSILFILE* v = VSIFileFromMemBuffer(vrtPath.c_str(), reinterpret_cast<GByte*>(vrt.data()),
                                       static_cast<vsi_l_offset>(vrt.size()), FALSE);
    if (v != nullptr) VSIFCloseL(v);
    Ref<IRaster> raster;
    OpenRaster(vrtPath.c_str(), raster.put());
    Ref<IRasterProps> props = raster.As<IRasterProps>();
    Ref<IRasterRenderer> renderer;
    Ref<IPixelBlock> block;
    Ref<IPoint> origin;
    CreatePoint(0, 0, nullptr, origin.put());
    // props is empty when the raster could not be opened, which makes this one test cover both
    // failures.
    if (props && SUCCEEDED(CreateDefaultRenderer(raster.get(), renderer.put())) && renderer) {
      // These four settings move the raster from the fetched grid to the requested one: the target
      // reference, the output size, and the area in that reference. They have to be in place
      // before Draw, which reads the raster through them.
      props->put_SpatialReference(sr);
      props->put_Width(w);
      props->put_Height(h);
      props->put_Extent(area);
      // The pixel type of plane 0 is set before drawing because the code below reads that plane as
      // one 32-bit colour for each pixel.
      if (SUCCEEDED(raster->CreatePixelBlock(w, h, block.put())) && block && SUCCEEDED(block->put_PixelType(0, 7)) &&
          SUCCEEDED(renderer->Draw(raster.get(), origin.get(), block.get()))) {
        void* data = nullptr;
        if (SUCCEEDED(block->get_PixelData(0, &data, nullptr)) && data != nullptr) {
          const auto* colours = static_cast<const uint32_t*>(data);
          // Takes w times h values in one run, so it relies on rows that follow each other without
          // gaps, from the top, as EncodePng expects them.
          std::vector<uint32_t> pixels(colours, colours + static_cast<size_t>(w) * h);
          ok = EncodePng(pixels, w, h, png);
        }
      }
    }
  }
  // Reached whether or not the drawing worked. The returns above come before a file exists, so
  // they leave nothing behind, and unlinking a VRT that was not created does no harm.
  VSIUnlink(vrtPath.c_str());
  VSIUnlink(pngPath.c_str());
  return ok;
}

// Keeps a copy of the URL and no link to the layer, so it still works after the layer is released,
// and a later change of the layer's service text does not reach it.
class WmsExport final : public IMapImageExport {
 public:
  NIMBREL_OM_UNKNOWN
  explicit WmsExport(std::string url) : m_url(std::move(url)) {}
  HRESULT ExportMapImage(IMapDescription* map, IImageDescription* image, IMapImage** result) override {
    if (!map || !image || !result) return E_POINTER;
    *result = nullptr;
    // The results of the getters from here on are not looked at one by one. Each variable starts
    // empty or 0, and whatever is missing is caught by the single check of all arguments below.
    BSTR nameText = nullptr;
    map->get_Name(&nameText);
    const std::string name = Utf8Of(nameText);
    SysFreeString(nameText);
    Ref<ISpatialReference> sr;
    map->get_SpatialReference(sr.put());
    Ref<IMapExtent> area;
    map->get_MapArea(area.put());
    Ref<IEnvelope> extent;
    if (area) area->get_Extent(extent.put());
    Ref<IImageDisplay> display;
    image->get_Display(display.put());
    LONG w = 0, h = 0;
    if (display) display->get_Width(&w), display->get_Height(&h);
    Ref<IImageType> type;
    image->get_Type(type.put());
    LONG format = 0, returnType = 0;
    if (type) type->get_Format(&format), type->get_ReturnType(&returnType);
    // A side may be 1 to 4096 pixels. The name has to be filled in here: an empty one does not
    // stand for the server's default map, so a client gets that name from get_DefaultMapName
    // first.
    if (!extent || !sr || name.empty() || w <= 0 || h <= 0 || w > 4096 || h > 4096) return E_INVALIDARG;
    if (format != 5 || returnType != 1) return E_NOTIMPL;  // PNG bytes in the reply only
    // White stands unless the description has a background symbol with a colour; a symbol or
    // colour that is missing is not an error.
    LONG background = 0xFFFFFF;
    if (auto back = QueryAs<IMapDescriptionBackground>(map)) {
      Ref<IFillSymbol> symbol;
      Ref<IColor> colour;
      if (SUCCEEDED(back->get_BackgroundSymbol(symbol.put())) && symbol &&
          SUCCEEDED(symbol->get_Color(colour.put())) && colour)
        colour->get_RGB(&background);
    }
    // A reference without a code leaves 0 here and so takes the resampling path, which needs the
    // reference object itself and not its number.
    LONG code = 0;
    sr->get_FactoryCode(&code);
    std::string png;
    bool ok = false;
    if (code == 4326) {
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      extent->QueryCoords(&x0, &y0, &x1, &y1);
      ok = GetMap(m_url, name, background, x0, y0, x1, y1, w, h, &png);
    } else {
      ok = GetMapResampled(m_url, name, background, extent.get(), sr.get(), w, h, &png);
    }
    if (!ok) return E_FAIL;
    *result = new MapImage(std::move(png));
    return S_OK;
  }

 private:
  void* Find(REFIID iid) {
    return (iid == IID_IUnknown || iid == IMapImageExport::kIID) ? static_cast<IMapImageExport*>(this) : nullptr;
  }
  ~WmsExport() = default;
  std::string m_url;
};

// The parts of a service text: the URL (without its fragment) and the map.
bool ParseMapServiceText(const std::string& text, std::string* url, std::string* map, std::string* why) {
  // The whole text is checked, fragment included, before it is taken apart, and both outputs stay
  // untouched if it is refused.
  if (!CheckServiceUrl(text, why)) return false;
  // Without a fragment hash is npos, and substr then returns the whole text as the URL.
  const size_t hash = text.find('#');
  *url = text.substr(0, hash);
  map->clear();
  if (hash != std::string::npos) {
    const std::string fragment = text.substr(hash + 1);
    // True only when the fragment starts with layers=, so #layers=roads gives the map roads.
    // Another fragment is dropped and the map stays empty, which means the server's default.
    if (fragment.rfind("layers=", 0) == 0) {
      *map = fragment.substr(7);
      // An empty name after the equals sign is refused, since an empty map would otherwise quietly
      // turn into the default one.
      if (map->empty()) {
        if (why) *why = "empty layer name after #layers=";
        return false;
      }
    }
  }
  return true;
}

// A layer made through its class id starts without text, server or URL; Load or SetServiceText
// gives it all three together. The layer does not draw: Draw answers E_NOTIMPL, and pictures come
// through the export interface.
class MapServiceLayer final : public ILayer,
                              public ILayerExtentSource,
                              public IMapServiceLayer,
                              public ILayerExtensions,
                              public IPersistStream {
 public:
  NIMBREL_OM_UNKNOWN
  bool SetServiceText(const std::string& text, LONG transparentRgb, std::string* why) {
    // Parsing goes into local strings first, so a refused text leaves the layer exactly as it was.
    std::string url, map;
    if (!ParseMapServiceText(text, &url, &map, why)) return false;
    m_text = text;
    m_url = url;
    m_map = map;
    // Any negative value becomes -1, the one mark for no transparent colour; otherwise the top
    // byte is cut off.
    m_transparent = transparentRgb < 0 ? -1 : (transparentRgb & 0xFFFFFF);
    // Fills in a name only when there is none, so a name set earlier survives a new service text.
    if (m_name.empty()) m_name = map.empty() ? url : map;
    // A new server object starts without capabilities, so the new URL is asked afresh. Connections
    // handed out before keep the old object and the old URL.
    m_server = Ref<WmsServer>(new WmsServer(url), false);
    return true;
  }

  // ILayer
  HRESULT get_Name(BSTR* n) override { return n ? (*n = BstrOf(m_name), S_OK) : E_POINTER; }
  HRESULT put_Name(BSTR n) override { return m_name = Utf8Of(n), S_OK; }
  // Valid means that a service text was accepted; the server is not contacted.
  HRESULT get_Valid(VARIANT_BOOL* v) override {
    return v ? (*v = m_text.empty() ? VARIANT_FALSE : VARIANT_TRUE, S_OK) : E_POINTER;
  }
  HRESULT get_AreaOfInterest(IEnvelope** e) override { return get_Extent(e); }
  HRESULT get_MinimumScale(double* s) override { return s ? (*s = m_minScale, S_OK) : E_POINTER; }
  HRESULT put_MinimumScale(double s) override { return m_minScale = s, S_OK; }
  HRESULT get_MaximumScale(double* s) override { return s ? (*s = m_maxScale, S_OK) : E_POINTER; }
  HRESULT put_MaximumScale(double s) override { return m_maxScale = s, S_OK; }
  HRESULT get_Visible(VARIANT_BOOL* v) override {
    return v ? (*v = m_visible ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER;
  }
  HRESULT put_Visible(VARIANT_BOOL v) override { return m_visible = v != VARIANT_FALSE, S_OK; }
  HRESULT get_Cached(VARIANT_BOOL* c) override {
    return c ? (*c = m_cached ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER;
  }
  HRESULT put_Cached(VARIANT_BOOL c) override { return m_cached = c != VARIANT_FALSE, S_OK; }
  // Accepted without effect: the layer's own reference stays geographic, and the reference of a
  // picture comes from the map description.
  HRESULT putref_SpatialReference(ISpatialReference*) override { return S_OK; }
  HRESULT Draw(LONG, IUnknown*, IUnknown*) override { return E_NOTIMPL; }

  // ILayerExtentSource: geographic, the map's bounding box from the
  // capabilities (none when they cannot be had).
  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    if (!sr) return E_POINTER;
    return CreateSpatialReferenceFromCode(4326, sr);
  }
  HRESULT get_Extent(IEnvelope** extent) override {
    if (!extent) return E_POINTER;
    *extent = nullptr;
    // The first call may wait for the network, because this is where the capabilities are fetched
    // if nobody has asked for them yet.
    WmsCapabilities caps;
    if (!m_server || !m_server->Capabilities(&caps)) return S_FALSE;
    // An empty map name means the first layer, the same choice as get_DefaultMapName. The pointer
    // leads into the local caps and is valid only inside this method.
    const WmsLayerInfo* info = m_map.empty() ? (caps.layers.empty() ? nullptr : &caps.layers.front()) : caps.Find(m_map);
    if (info == nullptr || !info->hasBox) return S_FALSE;
    Ref<ISpatialReference> sr;
    CreateSpatialReferenceFromCode(4326, sr.put());
    return CreateEnvelope(info->west, info->south, info->east, info->north, sr.get(), extent);
  }

  // IMapServiceLayer
  HRESULT GetConnection(IUnknown** serverObject, BSTR* serverText, BSTR* mapName) override {
    // Both strings are allocated before the server is checked, so the caller has to free them even
    // when the result is E_FAIL. The server text is the URL without its fragment; the map name is
    // handed out separately.
    if (!serverObject || !serverText || !mapName) return E_POINTER;
    *serverObject = nullptr;
    *serverText = BstrOf(m_url);
    *mapName = BstrOf(m_map);
    if (!m_server) return E_FAIL;
    *serverObject = static_cast<IMapServerConnection*>(m_server.get());
    (*serverObject)->AddRef();
    return S_OK;
  }
  HRESULT get_TransparentColor(IColor** colour) override {
    if (!colour) return E_POINTER;
    *colour = nullptr;
    if (m_transparent < 0) return S_FALSE;
    return CreateRgbColor(m_transparent, colour);
  }
  HRESULT get_ImageExport(IMapImageExport** exporter) override {
    // Each call makes another exporter, whose first reference goes to the caller. A layer that has
    // no service text yet has no URL and gives S_FALSE.
    if (!exporter) return E_POINTER;
    *exporter = m_url.empty() ? nullptr : new WmsExport(m_url);
    return *exporter ? S_OK : S_FALSE;
  }

  // ILayerExtensions (kept in memory only)
  HRESULT get_ExtensionCount(LONG* count) override {
    return count ? (*count = static_cast<LONG>(m_extensions.size()), S_OK) : E_POINTER;
  }
  HRESULT get_Extension(LONG index, IUnknown** extension) override {
    if (!extension) return E_POINTER;
    *extension = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= m_extensions.size()) return E_INVALIDARG;
    m_extensions[static_cast<size_t>(index)].CopyTo(extension);
    return S_OK;
  }
  HRESULT AddExtension(IUnknown* extension) override {
    if (!extension) return E_POINTER;
    // Adds at the end and keeps a reference; the same object can be added twice and then has two
    // indexes.
    m_extensions.emplace_back(extension);
    return S_OK;
  }
  HRESULT RemoveExtension(LONG index) override {
    if (index < 0 || static_cast<size_t>(index) >= m_extensions.size()) return E_INVALIDARG;
    // Later extensions move down by one, so a caller that removes several should go from the
    // highest index to the lowest.
    m_extensions.erase(m_extensions.begin() + index);
    return S_OK;
  }

  // IPersistStream
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_MapServiceLayer, S_OK) : E_POINTER; }
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Save(IStream* s, BOOL) override {
    if (!s) return E_POINTER;
    // The order and widths here are the stored format, and Load must read the same ones; a changed
    // layout needs another version number. The URL and map name are not written because Load
    // derives them from the text again. Writing stops at the first failure.
    const bool ok = io::Write<uint16_t>(s, 1) && io::WriteString(s, m_text) && io::WriteString(s, m_name) &&
                    io::Write<int32_t>(s, m_transparent) && io::Write<uint8_t>(s, m_visible) &&
                    io::Write<uint8_t>(s, m_cached) && io::Write(s, m_minScale) && io::Write(s, m_maxScale);
    return ok ? S_OK : STG_E_WRITEFAULT;
  }
  // A stored text of a refused scheme is not taken back.
  HRESULT Load(IStream* s) override {
    if (!s) return E_POINTER;
    uint16_t version = 0;
    std::string text, name;
    int32_t transparent = -1;
    uint8_t visible = 1, cached = 0;
    double minScale = 0, maxScale = 0;
    // Everything is read into locals before the layer is touched, so an unknown version or a
    // stream that ends early leaves it unchanged.
    if (!io::Read(s, version) || version != 1 || !io::ReadString(s, text) || !io::ReadString(s, name) ||
        !io::Read(s, transparent) || !io::Read(s, visible) || !io::Read(s, cached) || !io::Read(s, minScale) ||
        !io::Read(s, maxScale))
      return E_FAIL;
    std::string why;
    // Must come before the name is set: SetServiceText fills an empty name from the map or URL,
    // and the stored name, even an empty one, then replaces it. This call also runs the URL check
    // again on the stored text.
    if (!SetServiceText(text, transparent, &why)) return E_INVALIDARG;
    m_name = name;
    m_visible = visible != 0;
    m_cached = cached != 0;
    m_minScale = minScale;
    m_maxScale = maxScale;
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    // An upper bound: the version, colour, two flags and two scales take 2 + 4 + 1 + 1 + 8 + 8 =
    // 24 bytes, which leaves 40 for what WriteString adds to the two strings.
    size->QuadPart = 64 + m_text.size() + m_name.size();
    return S_OK;
  }

 private:
  void* Find(REFIID iid) {
    if (iid == IID_IUnknown || iid == ILayer::kIID) return static_cast<ILayer*>(this);
    if (iid == ILayerExtentSource::kIID) return static_cast<ILayerExtentSource*>(this);
    if (iid == IMapServiceLayer::kIID) return static_cast<IMapServiceLayer*>(this);
    if (iid == ILayerExtensions::kIID) return static_cast<ILayerExtensions*>(this);
    // IPersistStream derives from IPersist, so one pointer answers both.
    if (iid == IPersistStream::kIID || iid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  ~MapServiceLayer() = default;

  std::string m_text, m_url, m_map, m_name;
  int32_t m_transparent = -1;
  Ref<WmsServer> m_server;
  bool m_visible = true;
  bool m_cached = false;
  double m_minScale = 0, m_maxScale = 0;
  std::vector<Ref<IUnknown>> m_extensions;
};

}  // namespace

HRESULT CreateMapServiceLayer(const std::string& serviceText, LONG transparentRgb, ILayer** layer, std::string* why) {
  if (!layer) return E_POINTER;
  *layer = nullptr;
  // The new object starts with one reference. It goes to the caller on success; when the text is
  // refused it is released here, which destroys the layer, and the caller's pointer stays null.
  auto* l = new MapServiceLayer();
  if (!l->SetServiceText(serviceText, transparentRgb, why)) {
    static_cast<ILayer*>(l)->Release();
    return E_INVALIDARG;
  }
  *layer = static_cast<ILayer*>(l);
  return S_OK;
}

// Registers the classes a client creates by class id: the layer, which is empty until Load, and
// the parts of a request. The server, exporter, information and image objects have no class id and
// are reached through a layer.
void RegisterMapServiceClasses() {
  RegisterCreatable<MapServiceLayer>(CLSID_MapServiceLayer);
  RegisterCreatable<MapDescription>(CLSID_MapDescription);
  RegisterCreatable<ImageDescription>(CLSID_ImageDescription);
  RegisterCreatable<ImageDisplay>(CLSID_ImageDisplay);
  RegisterCreatable<MapExtent>(CLSID_MapExtent);
  RegisterCreatable<ImageType>(CLSID_ImageType);
  RegisterCreatable<ColorDescription>(CLSID_ColorDescription);
}

}  // namespace nimbrel::om
