/*
 * Gives a remote image service the face of a raster layer. The layer checks the URL and builds a
 * raster, a renderer, a request and a settings object; the network is first used when the raster
 * is asked to describe itself. From then on the raster carries a grid (reference, size, extent)
 * that callers set before a draw. The renderer copies that grid, fetches its samples, opens them
 * as an in-memory raster and lets the default renderer draw it. The client object runs the same
 * fetch but hands back bytes, and needs Connect before Describe or Execute.
 */
#include "platform/objectmodel/ImageService.h"

#include <cpl_vsi.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/ServiceHttp.h"
#include "platform/objectmodel/StreamIo.h"
#include "platform/objectmodel/TiledServiceLayer.h"
#include "platform/tessaron/utl_json_parse.h"
#include "platform/windows/Utf.h"

namespace nimbrel::om {
namespace {

std::string Utf8Of(BSTR s) {
  return s ? nimbrel::win::Utf16ToUtf8(std::u16string_view(s, SysStringLen(s))) : std::string();
}
BSTR BstrOf(const std::string& s) {
  const std::u16string w = nimbrel::win::Utf8ToUtf16(s);
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}
// Getter helper for held objects: a null member is not an error but S_FALSE with a null result, so
// callers must test for S_OK or for the pointer, not just for success.
template <class I>
HRESULT HandOutRef(const Ref<I>& held, I** out) {
  if (!out) return E_POINTER;
  held.CopyTo(out);
  return *out ? S_OK : S_FALSE;
}
// 17 significant digits bring a double back exactly when read again, so extents in a request or a
// geotransform do not drift.
std::string Number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// Bytes of one sample of a pixel type (the sub-byte types come as bytes).
int SampleBytes(int type) {
  // These widths must agree with the type names in GdalTypeName: the raw file is read with offsets
  // computed here and values decoded by the type named there.
  switch (type) {
    case 5: case 6: return 2;
    case 7: case 8: case 9: return 4;
    case 10: return 8;
    default: return 1;
  }
}
const char* GdalTypeName(int type) {
  switch (type) {
    case 5: return "UInt16";
    case 6: return "Int16";
    case 7: return "UInt32";
    case 8: return "Int32";
    case 9: return "Float32";
    case 10: return "Float64";
    default: return "Byte";
  }
}
// Bytes a pixel takes in a reply: three 8-bit bands come as four.
int PixelBytes(int type, int bands) { return (bands == 3 && SampleBytes(type) == 1) ? 4 : bands * SampleBytes(type); }

// A lone interpolation code in an object of its own, so that a request and its user can share one
// setting and a change by either is seen by both.
class RequestSetting final : public IImageRequestSetting {
 public:
  NIMBREL_OM_UNKNOWN
  HRESULT get_Code(LONG* c) override { return c ? (*c = m_code, S_OK) : E_POINTER; }
  HRESULT put_Code(LONG c) override { return m_code = c, S_OK; }

 private:
  void* Find(REFIID iid) {
    return (iid == IID_IUnknown || iid == IImageRequestSetting::kIID) ? static_cast<IImageRequestSetting*>(this)
                                                                      : nullptr;
  }
  ~RequestSetting() = default;
  LONG m_code = 4;  // bilinear
};

// A passive record of what to ask for: setters store without checking, and GridOf tests the whole
// when the request is run. A fresh request has no reference, no extent and a size of 0 x 0, so it
// must be filled before Execute takes it.
class RequestDescription final : public IImageRequestDescription, public IImageRequestSettings {
 public:
  NIMBREL_OM_UNKNOWN
  RequestDescription() {
    VariantInit(&m_noData);
    // The new object already carries one reference; false lets the holder take that one over
    // instead of adding a second that nobody would release.
    m_setting = Ref<IImageRequestSetting>(new RequestSetting(), false);
  }
  HRESULT putref_SpatialReference(ISpatialReference* sr) override { return m_sr = Ref<ISpatialReference>(sr), S_OK; }
  HRESULT get_SpatialReference(ISpatialReference** sr) override { return HandOutRef(m_sr, sr); }
  HRESULT put_Width(LONG w) override { return m_w = w, S_OK; }
  HRESULT get_Width(LONG* w) override { return w ? (*w = m_w, S_OK) : E_POINTER; }
  HRESULT put_Height(LONG h) override { return m_h = h, S_OK; }
  HRESULT get_Height(LONG* h) override { return h ? (*h = m_h, S_OK) : E_POINTER; }
  HRESULT putref_Extent(IEnvelope* e) override { return m_extent = Ref<IEnvelope>(e), S_OK; }
  HRESULT get_Extent(IEnvelope** e) override { return HandOutRef(m_extent, e); }
  // VariantCopy clears the old value first, so the member must hold a valid variant at all times;
  // the constructor's VariantInit sees to that.
  HRESULT put_NoData(VARIANT v) override { return VariantCopy(&m_noData, &v); }
  HRESULT get_NoData(VARIANT* v) override {
    if (!v) return E_POINTER;
    // VariantCopy clears its target, and the caller's variant may be uninitialised memory, so it
    // is made empty first. A value the caller left in it is not freed.
    VariantInit(v);
    return VariantCopy(v, &m_noData);
  }
  HRESULT get_TextValue(BSTR* text) override {
    // Code 4 reads as bilinear and other codes as nearest. A request whose setting was replaced by
    // null reads as nearest too.
    if (!text) return E_POINTER;
    *text = BstrOf(m_setting && Code() == 4 ? "bilinear" : "nearest");
    return S_OK;
  }
  HRESULT get_Setting(IImageRequestSetting** s) override { return HandOutRef(m_setting, s); }
  HRESULT putref_Setting(IImageRequestSetting* s) override { return m_setting = Ref<IImageRequestSetting>(s), S_OK; }

  // Gives 0 when there is no setting, which is neither of the two interpolation codes in use.
  LONG Code() const {
    LONG c = 0;
    if (m_setting) m_setting->get_Code(&c);
    return c;
  }

 private:
  void* Find(REFIID iid) {
    if (iid == IID_IUnknown || iid == IImageRequestDescription::kIID) return static_cast<IImageRequestDescription*>(this);
    if (iid == IImageRequestSettings::kIID) return static_cast<IImageRequestSettings*>(this);
    return nullptr;
  }
  ~RequestDescription() { VariantClear(&m_noData); }
  Ref<ISpatialReference> m_sr;
  LONG m_w = 0, m_h = 0;
  Ref<IEnvelope> m_extent;
  VARIANT m_noData;
  Ref<IImageRequestSetting> m_setting;
};

// A snapshot of the description, copied from the client, so it stays valid when the client
// connects elsewhere. The list of supported references is worked out once in the constructor.
class ServiceDescriptionObject final : public IImageServiceDescription, public IServiceDescription {
 public:
  NIMBREL_OM_UNKNOWN
  explicit ServiceDescriptionObject(const ImageServiceInfo& info) : m_info(info) {
    CreateSpatialReferenceFromText(nimbrel::win::Utf8ToUtf16(info.wkt), m_sr.put());
    LONG code = 0;
    if (m_sr) m_sr->get_FactoryCode(&code);
    // The service's own code comes first and 4326 follows unless it is the same. A service in 3857
    // lists EPSG:3857 and EPSG:4326, one in 4326 lists a single entry, and one without a code
    // lists only EPSG:4326.
    if (code > 0) m_codes.push_back("EPSG:" + std::to_string(code));
    if (code != 4326) m_codes.push_back("EPSG:4326");
  }
  HRESULT get_PixelType(LONG* t) override { return t ? (*t = m_info.pixelType, S_OK) : E_POINTER; }
  HRESULT get_BandCount(LONG* c) override { return c ? (*c = m_info.bandCount, S_OK) : E_POINTER; }
  HRESULT get_Extent(IEnvelope** e) override {
    if (!e) return E_POINTER;
    return CreateEnvelope(m_info.extent[0], m_info.extent[1], m_info.extent[2], m_info.extent[3], m_sr.get(), e);
  }
  HRESULT get_CellSize(double* x, double* y) override {
    if (!x || !y) return E_POINTER;
    *x = m_info.cellX, *y = m_info.cellY;
    return S_OK;
  }
  HRESULT get_SpatialReference(ISpatialReference** sr) override { return HandOutRef(m_sr, sr); }
  HRESULT get_SupportedSpatialReferenceCount(LONG* n) override {
    return n ? (*n = static_cast<LONG>(m_codes.size()), S_OK) : E_POINTER;
  }
  HRESULT get_SupportedSpatialReference(LONG i, BSTR* text) override {
    if (!text) return E_POINTER;
    if (i < 0 || static_cast<size_t>(i) >= m_codes.size()) return E_INVALIDARG;
    *text = BstrOf(m_codes[static_cast<size_t>(i)]);
    return S_OK;
  }

 private:
  void* Find(REFIID iid) {
    if (iid == IID_IUnknown || iid == IImageServiceDescription::kIID) return static_cast<IImageServiceDescription*>(this);
    if (iid == IServiceDescription::kIID) return static_cast<IServiceDescription*>(this);
    return nullptr;
  }
  ~ServiceDescriptionObject() = default;
  ImageServiceInfo m_info;
  Ref<ISpatialReference> m_sr;
  std::vector<std::string> m_codes;
};

// Carries the URL as given and does not check it; the client does that in Connect, before any
// request goes out.
class Connection final : public IImageServiceConnection {
 public:
  NIMBREL_OM_UNKNOWN
  explicit Connection(std::string url) : m_url(std::move(url)) {}
  HRESULT get_Url(BSTR* url) override { return url ? (*url = BstrOf(m_url), S_OK) : E_POINTER; }

 private:
  void* Find(REFIID iid) {
    return (iid == IID_IUnknown || iid == IImageServiceConnection::kIID) ? static_cast<IImageServiceConnection*>(this)
                                                                         : nullptr;
  }
  ~Connection() = default;
  std::string m_url;
};

// One grid of a request: reference, size and extent.
struct Grid {
  Ref<ISpatialReference> sr;
  // The size is in samples, while the extent below is in units of the reference; the two together
  // give the cell size.
  LONG w = 0, h = 0;
  // Lower left corner, then upper right. Rows run from y1 down to y0.
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // Sent with the request and, for a single band wider than a byte, declared in the VRT as well.
  // This default holds when a request names no value.
  double noData = -9999;
  LONG interpolation = 6;
};

// Numbers the memory files. The /vsimem names are visible to the whole process, so two draws
// running at once must never get the same one.
std::atomic<unsigned> g_memoryFileCount{0};

// Raw samples held as an object model raster over a /vsimem file (the
// VRT describes their layout); the files go with the object.
class SampleFiles {
 public:
  // The raster goes first because it reads from the two files, and the files go before the
  // strings, which are the memory behind them.
  ~SampleFiles() {
    raster = Ref<IRaster>();
    if (!vrt.empty()) VSIUnlink(vrt.c_str());
    if (!raw.empty()) VSIUnlink(raw.c_str());
  }
  // Wraps the bytes in a raw file and a VRT that describes them, then opens the VRT. The caller
  // must have checked that bytes covers the whole grid; a false return still leaves the cleanup to
  // the destructor.
  bool Open(std::string bytes, const ImageServiceInfo& info, const Grid& g, const std::string& wkt) {
    data = std::move(bytes);
    const std::string stem = "/vsimem/nimbrel-image-" + std::to_string(++g_memoryFileCount);
    raw = stem + ".raw";
    vrt = stem + ".vrt";
    // FALSE leaves the memory with this object: the file is a window on data, which must neither
    // change nor move while the raster is in use.
    VSILFILE* f = VSIFileFromMemBuffer(raw.c_str(), reinterpret_cast<GByte*>(data.data()),
                                       static_cast<vsi_l_offset>(data.size()), FALSE);
    if (f == nullptr) return false;
    VSIFCloseL(f);
    const int sample = SampleBytes(info.pixelType), pixel = PixelBytes(info.pixelType, info.bandCount);
    // The geotransform is left edge, cell width, 0, top edge, 0, negative cell height. A grid of
    // 50 x 20 over x 0 to 100 and y 0 to 40 gives 0, 2, 0, 40, 0, -2.
    std::string text = "<VRTDataset rasterXSize=\"" + std::to_string(g.w) + "\" rasterYSize=\"" + std::to_string(g.h) +
                       "\"><SRS>" + Escaped(wkt) + "</SRS><GeoTransform>" + Number(g.x0) + "," +
                       Number((g.x1 - g.x0) / g.w) + ",0," + Number(g.y1) + ",0," + Number(-(g.y1 - g.y0) / g.h) +
                       "</GeoTransform>";
    // Later bands are skipped over by the pixel offset but not exposed, since three planes are the
    // most that are drawn or copied.
    const int bands = std::min(info.bandCount, 3);
    for (int b = 0; b < bands; ++b) {
      text += "<VRTRasterBand dataType=\"" + std::string(GdalTypeName(info.pixelType)) + "\" band=\"" +
              std::to_string(b + 1) + "\" subClass=\"VRTRawRasterBand\">";
      // Matches the value sent in the export request. Byte samples get none, because every byte
      // value can be a real sample and holes come as a mask instead.
      if (info.bandCount == 1 && sample > 1) text += "<NoDataValue>" + Number(g.noData) + "</NoDataValue>";
      // The offsets describe interleaved bands. Three Int16 bands at a width of 100 start at 0, 2
      // and 4, step 6 bytes a pixel and 600 bytes a line; the product is taken in 64 bits.
      text += "<SourceFilename relativeToVRT=\"0\">" + raw + "</SourceFilename><ImageOffset>" +
              std::to_string(b * sample) + "</ImageOffset><PixelOffset>" + std::to_string(pixel) +
              "</PixelOffset><LineOffset>" + std::to_string(static_cast<long long>(pixel) * g.w) +
              "</LineOffset><ByteOrder>LSB</ByteOrder></VRTRasterBand>";
    }
    text += "</VRTDataset>";
    // Kept as a member for the same reason as data: the second memory file borrows the text and
    // does not copy it.
    vrtText = std::move(text);
    VSILFILE* v = VSIFileFromMemBuffer(vrt.c_str(), reinterpret_cast<GByte*>(vrtText.data()),
                                       static_cast<vsi_l_offset>(vrtText.size()), FALSE);
    if (v == nullptr) return false;
    VSIFCloseL(v);
    return SUCCEEDED(OpenRaster(vrt.c_str(), raster.put())) && raster;
  }
  // Enough for text between tags. Quotes are left alone, so the result must not be used inside an
  // attribute.
  static std::string Escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else out += c;
    }
    return out;
  }
  std::string data, vrtText, raw, vrt;
  Ref<IRaster> raster;
};

class ServiceClient;

// What a client knows of its service, shared with the rasters it hands out.
struct ServiceState {
  std::string url;
  // Meaningful only while described is true.
  ImageServiceInfo info;
  bool described = false;
};

// The samples of a grid as the service sends them (exactly), or false.
bool FetchExport(const ServiceState& s, const Grid& g, LONG code, std::string* bytes) {
  ServiceReply reply;
  // The fragment is cut off before the path is extended, since text added after a # would never
  // reach the service.
  const std::string base = s.url.substr(0, s.url.find('#'));
  // The slash is added only when missing, so a base with or without a trailing one leads to the
  // same export path.
  const std::string url = WithQuery((base.empty() || base.back() != '/' ? base + "/" : base) + "export",
                                    {{"bbox", Number(g.x0) + "," + Number(g.y0) + "," + Number(g.x1) + "," + Number(g.y1)},
                                     {"size", std::to_string(g.w) + "," + std::to_string(g.h)},
                                     {"crs", "EPSG:" + std::to_string(code)},
                                     {"noData", Number(g.noData)},
                                     {"interpolation", std::to_string(g.interpolation)}});
  // The reply is passed on at whatever length it came; the check against the grid is up to the
  // caller.
  if (!ServiceGet(url, &reply)) return false;
  *bytes = std::move(reply.body);
  return true;
}

// The grid's samples as an object model raster on the grid: fetched in the
// grid's reference when it has a code, else in EPSG:4326 over the covering
// extent and resampled by the raster.
bool GridRaster(const ServiceState& s, const Grid& g, SampleFiles* files) {
  // Stays 0 when the grid has no reference or the reference has no code, which selects the path
  // through EPSG:4326.
  LONG code = 0;
  if (g.sr) g.sr->get_FactoryCode(&code);
  const size_t pixel = static_cast<size_t>(PixelBytes(s.info.pixelType, s.info.bandCount));
  if (code > 0) {
    std::string bytes;
    // A reply that is too short would leave the VRT pointing past the end of its file. For 256 x
    // 256 pixels of three 8-bit bands at least 4 x 65536 = 262144 bytes are needed; more is
    // accepted, as a mask may follow.
    if (!FetchExport(s, g, code, &bytes) || bytes.size() < pixel * g.w * g.h) return false;
    BSTR wkt = nullptr;
    g.sr->ExportToWKT(&wkt);
    const std::string text = Utf8Of(wkt);
    SysFreeString(wkt);
    return files->Open(std::move(bytes), s.info, g, text);
  }
  Ref<IEnvelope> cover;
  Ref<ISpatialReference> geographic;
  CreateSpatialReferenceFromCode(4326, geographic.put());
  // The envelope carries the grid's own reference into the projection; the result is the latitude
  // and longitude box to fetch.
  if (FAILED(CreateEnvelope(g.x0, g.y0, g.x1, g.y1, g.sr.get(), cover.put())) || FAILED(cover->Project(geographic.get())))
    return false;
  Grid f = g;
  f.sr = geographic;
  // Twice the samples are fetched, so that resampling loses little detail, held between 16 and
  // 2048: a width of 256 asks for 512, 4 asks for 16 and 2000 asks for 2048.
  f.w = std::clamp<LONG>(2 * g.w, 16, 2048), f.h = std::clamp<LONG>(2 * g.h, 16, 2048);
  cover->QueryCoords(&f.x0, &f.y0, &f.x1, &f.y1);
  // A margin of two samples on each side gives the resampling neighbours at the edges. For 10
  // degrees in 512 samples that is 2 x 10 / 512, about 0.039 degrees.
  const double mx = 2 * (f.x1 - f.x0) / f.w, my = 2 * (f.y1 - f.y0) / f.h;
  // The margin may push the box over a pole or the date line, so it is cut back to the valid range
  // of degrees.
  f.x0 = std::max(f.x0 - mx, -180.0), f.y0 = std::max(f.y0 - my, -90.0);
  f.x1 = std::min(f.x1 + mx, 180.0), f.y1 = std::min(f.y1 + my, 90.0);
  // The cut can leave nothing of a box that lay outside the range; the negated form refuses NaN
  // from a failed projection as well.
  if (!(f.x1 > f.x0) || !(f.y1 > f.y0)) return false;
  std::string bytes;
  if (!FetchExport(s, f, 4326, &bytes) || bytes.size() < pixel * f.w * f.h) return false;
  BSTR wkt = nullptr;
  geographic->ExportToWKT(&wkt);
  const std::string text = Utf8Of(wkt);
  SysFreeString(wkt);
  ImageServiceInfo layout = s.info;
  const size_t n = static_cast<size_t>(f.w) * f.h;
  // The mask is optional, so its presence is told from the length alone: 100 samples need 100 + 13
  // bytes for it to count.
  if (s.info.bandCount == 1 && SampleBytes(s.info.pixelType) == 1 && bytes.size() >= n + (n + 7) / 8) {
    // The validity mask becomes no data: the samples as floats, -9999 where
    // the mask is clear, so that resampling keeps the holes.
    std::string floats(n * 4, '\0');
    for (size_t k = 0; k < n; ++k) {
      const bool valid = (static_cast<uint8_t>(bytes[n + k / 8]) & (0x80 >> (k % 8))) != 0;
      // No byte value reaches -9999, so the hole marker cannot be mistaken for a sample.
      const float v = valid ? static_cast<float>(static_cast<uint8_t>(bytes[k])) : -9999.0f;
      std::memcpy(floats.data() + k * 4, &v, 4);
    }
    bytes = std::move(floats);
    // Type 9 is four bytes wide, so Open now declares the no-data value that a byte band would not
    // get. This is done on a copy: the service's own description still says bytes, and
    // ResampledBytes relies on that difference to convert back.
    layout.pixelType = 9;
    f.noData = -9999;
  }
  // The VRT is opened on the fetched grid, with its own extent and the EPSG:4326 text, not on the
  // grid that was asked for.
  if (!files->Open(std::move(bytes), layout, f, text)) return false;
  Ref<IRasterProps> props = files->raster.As<IRasterProps>();
  Ref<IEnvelope> area;
  if (!props || FAILED(CreateEnvelope(g.x0, g.y0, g.x1, g.y1, g.sr.get(), area.put()))) return false;
  // From here on the raster answers in the asked grid: reads are resampled from the fetched
  // samples into this reference, size and extent. Reading before these four calls would give the
  // samples as fetched.
  props->put_SpatialReference(g.sr.get());
  props->put_Width(g.w);
  props->put_Height(g.h);
  props->put_Extent(area.get());
  return true;
}

// The grid's samples in the reply layout, read from a resampled raster.
bool ResampledBytes(const ServiceState& s, const Grid& g, SampleFiles& files, std::string* out) {
  // One block takes the whole grid, read from its upper left cell. The raster must already be set
  // to the grid, as GridRaster leaves it.
  Ref<IPixelBlock> block;
  Ref<IPoint> origin;
  CreatePoint(0, 0, nullptr, origin.put());
  if (FAILED(files.raster->CreatePixelBlock(g.w, g.h, block.put())) || !block ||
      FAILED(files.raster->Read(origin.get(), block.get())))
    return false;
  const int type = s.info.pixelType, sample = SampleBytes(type), pixel = PixelBytes(type, s.info.bandCount);
  const size_t n = static_cast<size_t>(g.w) * g.h;
  // Zeroed first, so bytes that no plane fills below have a fixed value.
  out->assign(n * pixel, '\0');
  BYTE* mask = nullptr;
  for (int b = 0; b < std::min(s.info.bandCount, 3); ++b) {
    void* data = nullptr;
    LONG planeType = 0;
    block->get_PixelType(b, &planeType);
    // The mask is taken from the first plane only; it is used just for single-band replies.
    if (FAILED(block->get_PixelData(b, &data, b == 0 ? &mask : nullptr)) || data == nullptr) return false;
    const auto* from = static_cast<const uint8_t*>(data);
    const int planeSample = SampleBytes(planeType);
    for (size_t k = 0; k < n; ++k) {
      uint8_t* to = reinterpret_cast<uint8_t*>(out->data()) + k * pixel + b * sample;
      // The plane already has the service's type, so the sample is copied bit for bit into its
      // place between the other bands. Band 1 of pixel 5 in a two-band Int16 reply goes to byte 5
      // x 4 + 2 = 22.
      if (planeType == type) {
        std::memcpy(to, from + k * planeSample, sample);
      } else {
        // Only the masked byte band is read as floats (see GridRaster).
        float v = 0;
        if (planeType == 9) std::memcpy(&v, from + k * 4, 4);
        *to = static_cast<uint8_t>(std::clamp(std::isnan(v) ? 0.0f : v, 0.0f, 255.0f));
      }
    }
  }
  // The padding byte is set to 255 as in a direct reply. Both tests are needed: a single 32-bit
  // band also takes four bytes a pixel but has no padding.
  if (pixel == 4 && s.info.bandCount == 3)
    for (size_t k = 0; k < n; ++k) (*out)[k * 4 + 3] = static_cast<char>(0xFF);
  // Follows the samples as in a reply from the service, so a caller reads both paths alike. Holes
  // have been turned to 0 above and are known as holes only through these bits.
  if (s.info.bandCount == 1 && sample == 1 && mask != nullptr) out->append(reinterpret_cast<const char*>(mask), (n + 7) / 8);
  return true;
}

// Reads a request into a grid and judges it: reference and extent present, sides of 1 to 8192
// samples, and an extent with positive width and height. The extent's numbers are taken as being
// in the request's reference.
bool GridOf(IImageRequestDescription* request, Grid* g) {
  request->get_SpatialReference(g->sr.put());
  request->get_Width(&g->w);
  request->get_Height(&g->h);
  Ref<IEnvelope> extent;
  request->get_Extent(extent.put());
  VARIANT noData;
  VariantInit(&noData);
  request->get_NoData(&noData);
  // Integer and double values are understood; an empty variant or one of another type keeps the
  // grid's default of -9999.
  if (noData.vt == VT_I4) g->noData = noData.lVal;
  if (noData.vt == VT_R8) g->noData = noData.dblVal;
  VariantClear(&noData);
  if (auto settings = QueryAs<IImageRequestSettings>(request)) {
    Ref<IImageRequestSetting> setting;
    // A request without a setting keeps the grid's 6, nearest.
    if (SUCCEEDED(settings->get_Setting(setting.put())) && setting) setting->get_Code(&g->interpolation);
  }
  if (!extent || !g->sr || g->w <= 0 || g->h <= 0 || g->w > 8192 || g->h > 8192) return false;
  extent->QueryCoords(&g->x0, &g->y0, &g->x1, &g->y1);
  return g->x1 > g->x0 && g->y1 > g->y0;
}

// Keeps the URL and description of the service it last connected to. Connect must succeed before
// the other two methods do anything useful, and no lock guards the state, so one client must not
// be connected and used from two threads at once.
class ServiceClient final : public IImageServiceClient {
 public:
  NIMBREL_OM_UNKNOWN
  HRESULT Connect(IUnknown* connection) override {
    auto c = QueryAs<IImageServiceConnection>(connection);
    if (!c) return E_INVALIDARG;
    BSTR url = nullptr;
    c->get_Url(&url);
    m_state.url = Utf8Of(url);
    SysFreeString(url);
    // Cleared before the first step that can fail, so after a failed reconnect the client does not
    // go on answering with the old service's description.
    m_state.described = false;
    std::string why;
    // The check comes before the first request, and has its own error code, so a refused URL can
    // be told from a service that did not answer.
    if (!CheckServiceUrl(m_state.url, &why)) return E_ACCESSDENIED;
    std::string base = m_state.url.substr(0, m_state.url.find('#'));
    if (base.empty() || base.back() != '/') base += '/';
    ServiceReply reply;
    if (!ServiceGet(base + "describe", &reply)) return E_FAIL;
    if (!ParseImageServiceDescription(reply.body, &m_state.info)) return E_FAIL;
    m_state.described = true;
    return S_OK;
  }
  HRESULT Describe(IImageServiceDescription** d) override {
    if (!d) return E_POINTER;
    *d = m_state.described ? new ServiceDescriptionObject(m_state.info) : nullptr;
    // The new object's first reference passes to the caller, so no AddRef is needed.
    return *d ? S_OK : E_FAIL;
  }
  HRESULT Execute(IImageRequestDescription* request, LONG, SAFEARRAY** samples) override {
    if (!request || !samples) return E_POINTER;
    *samples = nullptr;
    Grid g;
    if (!m_state.described || !GridOf(request, &g)) return E_INVALIDARG;
    LONG code = 0;
    g.sr->get_FactoryCode(&code);
    std::string bytes;
    // With a code the service's bytes go straight back, without a length check. Without one they
    // are fetched in EPSG:4326, resampled and laid out again in the same form.
    if (code > 0) {
      if (!FetchExport(m_state, g, code, &bytes)) return E_FAIL;  // handed back as the service sent it
    } else {
      // Lives just for this branch: bytes is a separate copy, so the memory files can go before
      // the array is filled.
      SampleFiles files;
      if (!GridRaster(m_state, g, &files) || !ResampledBytes(m_state, g, files, &bytes)) return E_FAIL;
    }
    *samples = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    if (*samples == nullptr) return E_OUTOFMEMORY;
    void* data = nullptr;
    if (!bytes.empty() && SUCCEEDED(SafeArrayAccessData(*samples, &data))) {
      std::memcpy(data, bytes.data(), bytes.size());
      SafeArrayUnaccessData(*samples);
    }
    return S_OK;
  }
  // A reference into the client, to be copied before the client is released, as ServiceRaster
  // does.
  const ServiceState& State() const { return m_state; }

 private:
  void* Find(REFIID iid) {
    return (iid == IID_IUnknown || iid == IImageServiceClient::kIID) ? static_cast<IImageServiceClient*>(this)
                                                                     : nullptr;
  }
  ~ServiceClient() = default;
  ServiceState m_state;
};

// The raster the layer's renderer draws: its properties are the grid of the
// next draw; reads are export requests.
class ServiceRaster final : public IRaster, public IRasterProps {
 public:
  NIMBREL_OM_UNKNOWN
  explicit ServiceRaster(std::string url) { m_state.url = std::move(url); }

  // Asks the service once and sets the grid to its full raster. A failure is remembered too, so an
  // unreachable service costs one wait and not one for each property read; a new layer or SetUrl
  // makes a fresh raster that tries again. The lock is held during the request, so other threads
  // wait for the answer.
  bool Describe() {
    std::lock_guard lock(m_mutex);
    if (m_state.described) return true;
    if (m_tried) return false;
    m_tried = true;
    Ref<IImageServiceClient> client(static_cast<IImageServiceClient*>(new ServiceClient()), false);
    Ref<IImageServiceConnection> c(new Connection(m_state.url), false);
    if (client->Connect(c.get()) != S_OK) return false;
    // The cast is sound because the client was made as a ServiceClient just above. The state is
    // copied, since the client ends with this call.
    m_state = static_cast<ServiceClient*>(client.get())->State();
    CreateSpatialReferenceFromText(nimbrel::win::Utf8ToUtf16(m_state.info.wkt), m_grid.sr.put());
    m_grid.x0 = m_state.info.extent[0], m_grid.y0 = m_state.info.extent[1];
    m_grid.x1 = m_state.info.extent[2], m_grid.y1 = m_state.info.extent[3];
    // Rounded to the nearest whole cell: a width of 100 with cells of 0.3 is 333.33 and gives 333.
    // The parser has bounded the quotient, so the result is at least 1 and fits a LONG.
    m_grid.w = static_cast<LONG>((m_grid.x1 - m_grid.x0) / m_state.info.cellX + 0.5);
    m_grid.h = static_cast<LONG>((m_grid.y1 - m_grid.y0) / m_state.info.cellY + 0.5);
    return true;
  }
  // Read without the lock. The state does not change once Describe has returned true, so call that
  // first.
  const ServiceState& State() const { return m_state; }
  // Returns a copy, so a draw works on one consistent grid while another thread sets the next. It
  // takes the lock and must not be called with the lock held.
  Grid CurrentGrid() {
    std::lock_guard lock(m_mutex);
    return m_grid;
  }

  // IRaster
  HRESULT CreatePixelBlock(LONG width, LONG height, IPixelBlock** block) override {
    if (!block) return E_POINTER;
    *block = nullptr;
    // The plane count and pixel type come from the description, so no block can be made for a
    // service that does not answer.
    if (width <= 0 || height <= 0 || !Describe()) return E_INVALIDARG;
    Ref<IPixelBlockCreate> create;
    HRESULT hr = PlinCreateInstance(CLSID_PixelBlock, nullptr, 0x17, IPixelBlockCreate::kIID, create.put_void());
    if (FAILED(hr) || !create) return E_FAIL;
    // The order is planes, rows, columns, type: height goes before width.
    if (FAILED(hr = create->Create(std::min(m_state.info.bandCount, 3), height, width, m_state.info.pixelType))) return hr;
    return create->QueryInterface(IPixelBlock::kIID, reinterpret_cast<void**>(block));
  }
  HRESULT Read(IPoint*, IPixelBlock*) override { return E_NOTIMPL; }  // drawn by the renderer only

  // IRasterProps
  HRESULT get_Width(LONG* v) override { return v ? (Describe(), *v = CurrentGrid().w, S_OK) : E_POINTER; }
  // The setters steer the next draw only. The description in m_state keeps the service's own size
  // and extent.
  HRESULT put_Width(LONG v) override { return Set([&](Grid& g) { g.w = v; }); }
  HRESULT get_Height(LONG* v) override { return v ? (Describe(), *v = CurrentGrid().h, S_OK) : E_POINTER; }
  HRESULT put_Height(LONG v) override { return Set([&](Grid& g) { g.h = v; }); }
  HRESULT get_PixelType(LONG* v) override { return v ? (Describe(), *v = m_state.info.pixelType, S_OK) : E_POINTER; }
  HRESULT get_NoDataValue(VARIANT* v) override {
    if (!v) return E_POINTER;
    VariantInit(v);
    // Without a no-data value, or without a service, the variant stays empty and the call still
    // succeeds.
    if (Describe() && m_state.info.hasNoData) v->vt = VT_R8, v->dblVal = m_state.info.noData;
    return S_OK;
  }
  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    if (!sr) return E_POINTER;
    Describe();
    CurrentGrid().sr.CopyTo(sr);
    return S_OK;
  }
  HRESULT put_SpatialReference(ISpatialReference* sr) override {
    return Set([&](Grid& g) { g.sr = Ref<ISpatialReference>(sr); });
  }
  HRESULT get_MeanCellSize(IPoint** p) override {
    if (!p) return E_POINTER;
    // Describe must run before the copy is taken, or the first caller would get an empty grid; the
    // comma fixes that order.
    const Grid g = (Describe(), CurrentGrid());
    // A width or height of 0, as before a description or after a setter, is counted as 1 to avoid
    // dividing by zero.
    return CreatePoint((g.x1 - g.x0) / std::max<LONG>(g.w, 1), (g.y1 - g.y0) / std::max<LONG>(g.h, 1), g.sr.get(), p);
  }
  HRESULT get_Extent(IEnvelope** e) override {
    if (!e) return E_POINTER;
    const Grid g = (Describe(), CurrentGrid());
    return CreateEnvelope(g.x0, g.y0, g.x1, g.y1, g.sr.get(), e);
  }
  HRESULT put_Extent(IEnvelope* e) override {
    if (!e) return E_POINTER;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // The envelope is read before the lock is taken, so no call into another object happens under
    // it.
    e->QueryCoords(&x0, &y0, &x1, &y1);
    return Set([&](Grid& g) { g.x0 = x0, g.y0 = y0, g.x1 = x1, g.y1 = y1; });
  }

 private:
  // Changes the grid under the lock. Describe comes first because it writes the whole grid when it
  // succeeds and would otherwise overwrite the caller's value later. It also takes the same lock,
  // which is not recursive, so it has to finish before the guard below. A failed description does
  // not stop the change.
  template <class F>
  HRESULT Set(F f) {
    Describe();
    std::lock_guard lock(m_mutex);
    f(m_grid);
    return S_OK;
  }
  void* Find(REFIID iid) {
    if (iid == IID_IUnknown || iid == IRaster::kIID) return static_cast<IRaster*>(this);
    if (iid == IRasterProps::kIID) return static_cast<IRasterProps*>(this);
    return nullptr;
  }
  ~ServiceRaster() = default;
  // Guards m_state while it is being filled, m_tried and m_grid.
  std::mutex m_mutex;
  ServiceState m_state;
  // Set by the first attempt, good or bad, and never cleared.
  bool m_tried = false;
  Grid m_grid;
};

// Draws its service raster: the grid's samples are fetched and drawn by
// the object model's default renderer (RGB for three bands, a stretch of one).
class ServiceRenderer final : public IRasterRenderer, public IRendererRaster {
 public:
  NIMBREL_OM_UNKNOWN
  explicit ServiceRenderer(ServiceRaster* raster) : m_raster(raster) {}
  HRESULT Draw(IRaster* raster, IPoint* origin, IPixelBlock* block) override {
    if (!raster || !origin || !block) return E_POINTER;
    // Only the raster this renderer was made for is drawn, since the URL and the grid are taken
    // from m_raster and not from the argument.
    if (raster != static_cast<IRaster*>(m_raster.get()) || !m_raster->Describe()) return E_INVALIDARG;
    const Grid g = m_raster->CurrentGrid();
    LONG w = 0, h = 0;
    block->get_Width(&w);
    block->get_Height(&h);
    Grid asked = g;
    // The block's size replaces the grid's, so the grid's whole extent is fitted to the block: an
    // extent 1000 units wide drawn into 256 columns is requested as 256 samples of about 3.9
    // units.
    asked.w = w, asked.h = h;
    // Declared before the renderer so that it is destroyed after it; the renderer may hold the
    // raster, and the raster reads from these files.
    SampleFiles files;
    if (!GridRaster(m_raster->State(), asked, &files)) return E_FAIL;
    Ref<IRasterRenderer> renderer;
    // A fresh renderer for each draw, chosen from the raster that was just opened.
    if (FAILED(CreateDefaultRenderer(files.raster.get(), renderer.put())) || !renderer) return E_FAIL;
    Ref<IPoint> zero;
    CreatePoint(0, 0, nullptr, zero.put());
    return renderer->Draw(files.raster.get(), zero.get(), block);
  }
  HRESULT get_Kind(LONG* k) override { return k ? (*k = 0, S_OK) : E_POINTER; }
  // There is one way of drawing, so a kind or an option is accepted and dropped.
  HRESULT put_Kind(LONG) override { return S_OK; }
  HRESULT put_Option(LONG, LONG) override { return S_OK; }
  HRESULT get_Raster(IRaster** raster) override {
    if (!raster) return E_POINTER;
    *raster = static_cast<IRaster*>(m_raster.get());
    (*raster)->AddRef();
    return S_OK;
  }

 private:
  void* Find(REFIID iid) {
    if (iid == IID_IUnknown || iid == IRasterRenderer::kIID) return static_cast<IRasterRenderer*>(this);
    if (iid == IRendererRaster::kIID) return static_cast<IRendererRaster*>(this);
    return nullptr;
  }
  ~ServiceRenderer() = default;
  // The renderer holds the raster and not the other way round, so the two make no cycle and are
  // freed with the layer and its users.
  Ref<ServiceRaster> m_raster;
};

// The layer's settings object: keeps the text it is given.
class ServiceSettings final : public IImageServiceSettingsText {
 public:
  NIMBREL_OM_UNKNOWN
  HRESULT put_Text(BSTR t) override { return m_text = Utf8Of(t), S_OK; }
  HRESULT get_Text(BSTR* t) override { return t ? (*t = BstrOf(m_text), S_OK) : E_POINTER; }

 private:
  void* Find(REFIID iid) {
    return (iid == IID_IUnknown || iid == IImageServiceSettingsText::kIID) ? static_cast<IImageServiceSettingsText*>(this)
                                                                           : nullptr;
  }
  ~ServiceSettings() = default;
  std::string m_text;
};

// Joins the parts into one layer object. A new one is empty, with no URL and null parts, until
// SetUrl or Load succeeds, and its getters answer S_FALSE for parts that are not there.
class ImageServiceLayer final : public IRasterLayer,
                                public ILayerExtentSource,
                                public IImageServiceLayer,
                                public IImageServiceRequest,
                                public IImageServiceParts,
                                public ILayerExtensions,
                                public IPersistStream {
 public:
  NIMBREL_OM_UNKNOWN
  bool SetUrl(const std::string& url, std::string* why) {
    // Tested before any member changes, so a refused URL leaves the layer as it was.
    if (!CheckServiceUrl(url, why)) return false;
    m_url = url.substr(0, url.find('#'));
    // The URL stands in as a name only while there is none.
    if (m_name.empty()) m_name = m_url;
    m_raster = Ref<ServiceRaster>(new ServiceRaster(m_url), false);
    // The raster has to exist by now because the renderer is tied to it. Setting a URL replaces
    // all four parts together, so a request or renderer fetched earlier no longer belongs to the
    // layer.
    m_renderer = Ref<ServiceRenderer>(new ServiceRenderer(m_raster.get()), false);
    m_request = Ref<RequestDescription>(new RequestDescription(), false);
    m_settings = Ref<ServiceSettings>(new ServiceSettings(), false);
    return true;
  }

  // ILayer
  HRESULT get_Name(BSTR* n) override { return n ? (*n = BstrOf(m_name), S_OK) : E_POINTER; }
  HRESULT put_Name(BSTR n) override { return m_name = Utf8Of(n), S_OK; }
  HRESULT get_Valid(VARIANT_BOOL* v) override {
    // Valid means that a URL was accepted, not that the service answers; that would take a
    // request.
    return v ? (*v = m_url.empty() ? VARIANT_FALSE : VARIANT_TRUE, S_OK) : E_POINTER;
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
  // Accepted and dropped: the layer keeps reporting the service's reference. The reference of a
  // draw is set on the raster.
  HRESULT putref_SpatialReference(ISpatialReference*) override { return S_OK; }
  HRESULT Draw(LONG, IUnknown*, IUnknown*) override { return E_NOTIMPL; }

  // IRasterLayer
  HRESULT get_Raster(IRaster** r) override {
    if (!r) return E_POINTER;
    *r = m_raster ? static_cast<IRaster*>(m_raster.get()) : nullptr;
    if (*r) (*r)->AddRef();
    return *r ? S_OK : S_FALSE;
  }
  HRESULT get_Renderer(IRasterRenderer** r) override { return get_ServiceRenderer(r); }
  HRESULT putref_Renderer(IRasterRenderer*) override { return E_NOTIMPL; }

  // ILayerExtentSource: the service's reference and extent (none when it
  // cannot be reached).
  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    if (!sr) return E_POINTER;
    *sr = nullptr;
    if (!m_raster || !m_raster->Describe()) return S_FALSE;
    // Built from the described text and not taken from the raster's grid, whose reference a draw
    // may have changed.
    return CreateSpatialReferenceFromText(nimbrel::win::Utf8ToUtf16(m_raster->State().info.wkt), sr);
  }
  HRESULT get_Extent(IEnvelope** e) override {
    if (!e) return E_POINTER;
    *e = nullptr;
    Ref<ISpatialReference> sr;
    if (get_SpatialReference(sr.put()) != S_OK) return S_FALSE;
    // The service's full extent for the same reason. It is read only after the call above has
    // succeeded, since that call brings the description in.
    const double* x = m_raster->State().info.extent;
    return CreateEnvelope(x[0], x[1], x[2], x[3], sr.get(), e);
  }

  // IImageServiceLayer, IImageServiceRequest, IImageServiceParts
  HRESULT get_ServiceRenderer(IRasterRenderer** r) override {
    if (!r) return E_POINTER;
    *r = m_renderer ? static_cast<IRasterRenderer*>(m_renderer.get()) : nullptr;
    if (*r) (*r)->AddRef();
    return *r ? S_OK : S_FALSE;
  }
  HRESULT get_RequestDescription(IImageRequestDescription** d) override {
    if (!d) return E_POINTER;
    *d = m_request ? static_cast<IImageRequestDescription*>(m_request.get()) : nullptr;
    if (*d) (*d)->AddRef();
    return *d ? S_OK : S_FALSE;
  }
  HRESULT get_Connection(IUnknown** c) override {
    if (!c) return E_POINTER;
    *c = m_url.empty() ? nullptr : static_cast<IImageServiceConnection*>(new Connection(m_url));
    // Each call makes a new connection object and passes its first reference to the caller. The
    // other parts are shared objects and so are counted up instead.
    return *c ? S_OK : S_FALSE;
  }
  HRESULT get_Settings(IUnknown** s) override {
    if (!s) return E_POINTER;
    *s = m_settings ? static_cast<IImageServiceSettingsText*>(m_settings.get()) : nullptr;
    if (*s) (*s)->AddRef();
    return *s ? S_OK : S_FALSE;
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
    // The list holds its own reference, and the same extension may be added twice.
    m_extensions.emplace_back(extension);
    return S_OK;
  }
  HRESULT RemoveExtension(LONG index) override {
    if (index < 0 || static_cast<size_t>(index) >= m_extensions.size()) return E_INVALIDARG;
    // Later entries move down by one: after removing 0 of three, the old 1 is the new 0. Code that
    // removes several should work from the end.
    m_extensions.erase(m_extensions.begin() + index);
    return S_OK;
  }

  // IPersistStream
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_ImageServiceLayer, S_OK) : E_POINTER; }
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Save(IStream* s, BOOL) override {
    if (!s) return E_POINTER;
    // Version, URL, name, two flag bytes and two scales, in the order Load reads them back. The
    // chain stops at the first write that fails, and a change of layout needs a new version
    // number. Extensions and settings text are not stored.
    const bool ok = io::Write<uint16_t>(s, 1) && io::WriteString(s, m_url) && io::WriteString(s, m_name) &&
                    io::Write<uint8_t>(s, m_visible) && io::Write<uint8_t>(s, m_cached) &&
                    io::Write(s, m_minScale) && io::Write(s, m_maxScale);
    return ok ? S_OK : STG_E_WRITEFAULT;
  }
  // A stored URL of a refused scheme is not taken back.
  HRESULT Load(IStream* s) override {
    if (!s) return E_POINTER;
    uint16_t version = 0;
    std::string url, name;
    uint8_t visible = 1, cached = 0;
    double minScale = 0, maxScale = 0;
    // Everything is read into locals first, so a short or foreign stream leaves the layer
    // unchanged.
    if (!io::Read(s, version) || version != 1 || !io::ReadString(s, url) || !io::ReadString(s, name) ||
        !io::Read(s, visible) || !io::Read(s, cached) || !io::Read(s, minScale) || !io::Read(s, maxScale))
      return E_FAIL;
    std::string why;
    if (!SetUrl(url, &why)) return E_INVALIDARG;
    // Set after SetUrl, which may have filled in the URL as a name; the stored name wins, even an
    // empty one.
    m_name = name;
    m_visible = visible != 0;
    m_cached = cached != 0;
    m_minScale = minScale;
    m_maxScale = maxScale;
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    // An estimate for the stream: the two flags, the version and the scales take 20 bytes, and the
    // rest of the 64 is room around the strings.
    size->QuadPart = 64 + m_url.size() + m_name.size();
    return S_OK;
  }

 private:
  void* Find(REFIID iid) {
    // IUnknown is answered through the same base each time, because COM tells objects apart by
    // comparing that pointer and this class has seven bases with an IUnknown of their own.
    if (iid == IID_IUnknown || iid == ILayer::kIID) return static_cast<ILayer*>(static_cast<IRasterLayer*>(this));
    if (iid == IRasterLayer::kIID) return static_cast<IRasterLayer*>(this);
    if (iid == ILayerExtentSource::kIID) return static_cast<ILayerExtentSource*>(this);
    if (iid == IImageServiceLayer::kIID) return static_cast<IImageServiceLayer*>(this);
    if (iid == IImageServiceRequest::kIID) return static_cast<IImageServiceRequest*>(this);
    if (iid == IImageServiceParts::kIID) return static_cast<IImageServiceParts*>(this);
    if (iid == ILayerExtensions::kIID) return static_cast<ILayerExtensions*>(this);
    if (iid == IPersistStream::kIID || iid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  ~ImageServiceLayer() = default;

  // An empty m_url marks a layer that has not been set up.
  std::string m_url, m_name;
  Ref<ServiceRaster> m_raster;
  Ref<ServiceRenderer> m_renderer;
  Ref<RequestDescription> m_request;
  Ref<ServiceSettings> m_settings;
  bool m_visible = true;
  bool m_cached = false;
  double m_minScale = 0, m_maxScale = 0;
  std::vector<Ref<IUnknown>> m_extensions;
};

}  // namespace

// Checks structure first, then ranges, then the reference. The output is reset at the start and
// filled on the way, so after a false return it can be half filled and must not be used.
bool ParseImageServiceDescription(std::string_view json, ImageServiceInfo* out) {
  *out = ImageServiceInfo{};
  rapidjson::Document doc;
  if (!i3slib::utl::parse_json_document(json, doc, 16).ok() || !doc.IsObject()) return false;
  // Takes integers and fractions alike but refuses other JSON types and infinite values, so no
  // later sum can start from one.
  auto number = [&](const rapidjson::Value& v, double* d) {
    if (!v.IsNumber()) return false;
    *d = v.GetDouble();
    return std::isfinite(*d);
  };
  const auto type = doc.FindMember("pixelType"), bands = doc.FindMember("bandCount");
  const auto extent = doc.FindMember("extent"), cell = doc.FindMember("cellSize");
  const auto sr = doc.FindMember("spatialReference"), noData = doc.FindMember("noData");
  // The types are settled here because the Get calls and array indexes below require them;
  // rapidjson asserts on a value of another type.
  if (type == doc.MemberEnd() || !type->value.IsInt() || bands == doc.MemberEnd() || !bands->value.IsInt() ||
      extent == doc.MemberEnd() || !extent->value.IsArray() || extent->value.Size() != 4 ||
      cell == doc.MemberEnd() || !cell->value.IsArray() || cell->value.Size() != 2 || sr == doc.MemberEnd() ||
      !sr->value.IsString())
    return false;
  out->pixelType = type->value.GetInt();
  out->bandCount = bands->value.GetInt();
  if (out->pixelType < 0 || out->pixelType > 10 || out->bandCount < 1 || out->bandCount > 64) return false;
  for (rapidjson::SizeType i = 0; i < 4; ++i)
    if (!number(extent->value[i], &out->extent[i])) return false;
  if (!number(cell->value[0], &out->cellX) || !number(cell->value[1], &out->cellY)) return false;
  if (!(out->extent[2] > out->extent[0]) || !(out->extent[3] > out->extent[1]) || !(out->cellX > 0) ||
      !(out->cellY > 0))
    return false;
  // The full raster size must be a sane count of cells.
  const double w = (out->extent[2] - out->extent[0]) / out->cellX, h = (out->extent[3] - out->extent[1]) / out->cellY;
  // An extent 360 wide with cells of 0.25 gives 1440 and passes; cells of 1e-9 give 3.6e11 and
  // fail. At least half a cell is needed, so that rounding in ServiceRaster::Describe gives 1 and
  // not 0.
  if (!(w >= 0.5 && w < 2147483647.0) || !(h >= 0.5 && h < 2147483647.0)) return false;
  out->wkt = std::string(sr->value.GetString(), sr->value.GetStringLength());
  Ref<ISpatialReference> check;
  // The parsed reference is only a test; the text is what is kept, and users build their own
  // object from it.
  if (FAILED(CreateSpatialReferenceFromText(nimbrel::win::Utf8ToUtf16(out->wkt), check.put())) || !check) return false;
  // Optional, and a value that is not a finite number counts as absent instead of failing the
  // description.
  if (noData != doc.MemberEnd()) out->hasNoData = number(noData->value, &out->noData);
  return true;
}

// Needs no network: an unreachable service still yields a layer, and the failure shows when its
// extent or data is asked for. On success the caller owns the one reference the new object starts
// with.
HRESULT CreateImageServiceLayer(const std::string& url, ILayer** layer, std::string* why) {
  if (!layer) return E_POINTER;
  *layer = nullptr;
  auto* l = new ImageServiceLayer();
  if (!l->SetUrl(url, why)) {
    // Gives up that first reference, which destroys the layer; its destructor is private, so
    // delete is not open to this function.
    static_cast<IRasterLayer*>(l)->Release();
    return E_INVALIDARG;
  }
  *layer = static_cast<IRasterLayer*>(l);
  return S_OK;
}

// A layer created by its class ID starts without a URL and becomes usable through Load, while a
// client gets its service from Connect.
void RegisterImageServiceClasses() {
  RegisterCreatable<ImageServiceLayer>(CLSID_ImageServiceLayer);
  RegisterCreatable<ServiceClient>(CLSID_ImageServiceClient);
}

}  // namespace nimbrel::om
