/*
 * Turns a service text, a tile URL template with an optional level range, into a layer whose
 * raster GDAL reads from the service. The text enters through CreateTiledServiceLayer or Load, and
 * both pass it to SetServiceText, which checks the scheme and parses the levels. From there
 * get_DataObject builds GDAL's XML description and hands it down through a data object and a data
 * set. The service is opened only when CreateRaster is called on that data set; the steps before
 * it just copy the XML along.
 */
#include "platform/objectmodel/TiledServiceLayer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/StreamIo.h"
#include "platform/windows/Utf.h"

namespace nimbrel::om {
namespace {

// The deepest level when the text names no range.
constexpr int kDefaultMaxLevel = 18;
// The refusal message in ParseServiceText spells this limit out as 30, so the two have to change
// together.
constexpr int kLastLevel = 30;
constexpr int kTimeoutSeconds = 20;

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above ASCII have where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Applied after percent-encoding, which has already replaced angle brackets and double quotes, so
// in a service URL it is the ampersand that matters: a=1&b=2 becomes a=1&amp;b=2.
std::string XmlEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Characters a URL may not carry as they are (spaces, controls, bytes
// above ASCII and the unsafe ones); '%' stays, as the text may hold
// encodings of its own.
bool NeedsEncoding(char c) {
  // As an unsigned value, a byte above ASCII falls in the upper range instead of comparing as a
  // negative number.
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte >= 0x7F || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos;
}

// The parts of a service text: the template (without its fragment) and the levels.
struct ServiceText {
  std::string urlTemplate;
  int minLevel = 0;
  int maxLevel = kDefaultMaxLevel;
};

// Splits the text at its first '#' and reads a fragment such as levels=2-12 as levels 2 to 12.
// Without a fragment the levels in out keep their defaults. The template is stored before the
// range is checked, so after a false result out may be partly filled and should be discarded.
bool ParseServiceText(const std::string& text, ServiceText* out, std::string* why) {
  if (!CheckServiceUrl(text, why)) return false;
  const size_t hash = text.find('#');
  out->urlTemplate = text.substr(0, hash);
  if (hash == std::string::npos) return true;
  const std::string fragment = text.substr(hash + 1);
  const std::string key = "levels=";
  if (fragment.rfind(key, 0) != 0) return true;  // another fragment: not ours, ignored
  const std::string range = fragment.substr(key.size());
  char* end = nullptr;
  const long a = std::strtol(range.c_str(), &end, 10);
  // The first number must be followed directly by the dash. For "-1-5" strtol reads -1 and stops
  // at the second dash, so this test passes and the a < 0 test below refuses it.
  if (end == range.c_str() || *end != '-') {
    if (why) *why = "bad levels '" + range + "' (expected A-B)";
    return false;
  }
  const char* second = end + 1;
  const long b = std::strtol(second, &end, 10);
  // Equal ends such as 3-3 are allowed. Trailing text as in 2-12x is refused because end has to
  // reach the terminator, and a number too large for long comes back as the largest long, which
  // fails the limit.
  if (end == second || *end != '\0' || a < 0 || b < a || b > kLastLevel) {
    if (why) *why = "bad levels '" + range + "' (expected A-B, 0 <= A <= B <= 30)";
    return false;
  }
  out->minLevel = static_cast<int>(a);
  out->maxLevel = static_cast<int>(b);
  return true;
}

// GDAL's description of the service: the TMS mini-driver over the geodetic
// scheme, two tiles across at level 0, rows from the top, four bands; the
// template without its fragment, percent-encoded where it must be.
std::string GdalServiceXml(const ServiceText& t) {
  std::string url;
  for (size_t i = 0; i < t.urlTemplate.size(); ++i) {
    const char c = t.urlTemplate[i];
    // The placeholders {z}, {x} and {y} become ${z}, ${x} and ${y}, the form GDAL replaces. This
    // is tested before the encoding because braces are otherwise encoded: {s} becomes %7Bs%7D. The
    // length test keeps the look two characters ahead inside the text.
    if (c == '{' && i + 2 < t.urlTemplate.size() && t.urlTemplate[i + 2] == '}' &&
        std::string("zxy").find(t.urlTemplate[i + 1]) != std::string::npos) {
      url += "${";
      url += t.urlTemplate[i + 1];
      url += '}';
      // With the loop's own step this passes over all three characters of the placeholder.
      i += 2;
    } else if (NeedsEncoding(c)) {
      static const char kHex[] = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(c);
      // One byte gives two hex digits, high half first: a space, 0x20, becomes %20, and a
      // character of two UTF-8 bytes becomes two such groups.
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 15];
    } else {
      url += c;
    }
  }
  // TileLevel is the deepest level and sets the full raster size: at level 18 it is 2 x 262144
  // tiles across and 262144 down. GDAL takes a 204 answer as an empty tile and not as an error.
  return "<GDAL_WMS><Service name=\"TMS\"><ServerUrl>" + XmlEscaped(url) +
         "</ServerUrl></Service><DataWindow><UpperLeftX>-180</UpperLeftX><UpperLeftY>90</UpperLeftY>"
         "<LowerRightX>180</LowerRightX><LowerRightY>-90</LowerRightY><TileLevel>" +
         std::to_string(t.maxLevel) +
         "</TileLevel><TileCountX>2</TileCountX><TileCountY>1</TileCountY><YOrigin>top</YOrigin></DataWindow>"
         "<Projection>EPSG:4326</Projection><BlockSizeX>256</BlockSizeX><BlockSizeY>256</BlockSizeY>"
         "<BandsCount>4</BandsCount><Timeout>" +
         std::to_string(kTimeoutSeconds) +
         "</Timeout><ZeroBlockHttpCodes>204</ZeroBlockHttpCodes></GDAL_WMS>";
}

// Holds one settings object for a raster and shares it with its callers. Putting null empties the
// slot, after which get_Settings gives null with S_FALSE.
class SettingsSlot final : public IRasterSettingsSlot {
 public:
  NIMBREL_OM_UNKNOWN
  HRESULT putref_Settings(IUnknown* settings) override { return m_settings = Ref<IUnknown>(settings), S_OK; }
  HRESULT get_Settings(IUnknown** settings) override {
    if (!settings) return E_POINTER;
    *settings = m_settings.get();
    // The caller gets a reference of its own and has to release it.
    if (*settings) (*settings)->AddRef();
    return *settings ? S_OK : S_FALSE;
  }

 private:
  void* Find(REFIID iid) {
    if (iid == IID_IUnknown || iid == IRasterSettingsSlot::kIID) return static_cast<IRasterSettingsSlot*>(this);
    return nullptr;
  }
  // Private, so the object can be neither deleted from outside nor put on the stack; it ends with
  // its last Release.
  ~SettingsSlot() = default;
  Ref<IUnknown> m_settings;
};

// The settings object handed to a service raster: it carries nothing yet.
class ServiceRasterSettings final : public IUnknown {
 public:
  NIMBREL_OM_UNKNOWN

 private:
  void* Find(REFIID iid) { return iid == IID_IUnknown ? static_cast<IUnknown*>(this) : nullptr; }
  ~ServiceRasterSettings() = default;
};

// The service's raster: one plane of 32-bit colours, drawn from GDAL's
// raster of the service by the object model's renderer (bands 1-3 RGB, band
// 4 alpha). Its properties are the inner raster's.
class ServiceRaster final : public IRaster, public IRasterProps, public IRasterService {
 public:
  NIMBREL_OM_UNKNOWN
  ServiceRaster(IRaster* inner, IRasterRenderer* renderer) : m_inner(inner), m_renderer(renderer) {
    // The properties are asked for once and kept, as nearly all the IRasterProps calls below are
    // passed on to them.
    inner->QueryInterface(IRasterProps::kIID, reinterpret_cast<void**>(m_props.put()));
    // The false makes the Ref take over the reference the new slot starts with; adding another
    // would keep the slot alive for good.
    m_slot = Ref<IRasterSettingsSlot>(new SettingsSlot(), false);
  }

  // IRaster
  HRESULT CreatePixelBlock(LONG width, LONG height, IPixelBlock** block) override {
    if (!block) return E_POINTER;
    *block = nullptr;
    if (width <= 0 || height <= 0) return E_INVALIDARG;
    Ref<IPixelBlockCreate> create;
    HRESULT hr = PlinCreateInstance(CLSID_PixelBlock, nullptr, 0x17, IPixelBlockCreate::kIID,
                                    reinterpret_cast<void**>(create.put()));
    if (FAILED(hr) || !create) return FAILED(hr) ? hr : E_FAIL;
    // Height comes before width here, the reverse of this method's own parameters. The one plane
    // and the type 7 match what get_PixelType reports.
    hr = create->Create(1, height, width, 7);
    if (FAILED(hr)) return hr;
    // The local reference ends with this method, so the one taken by this query is what keeps the
    // block alive for the caller.
    return create->QueryInterface(IPixelBlock::kIID, reinterpret_cast<void**>(block));
  }
  HRESULT Read(IPoint* origin, IPixelBlock* block) override {
    if (!origin || !block) return E_POINTER;
    // The block is filled with rendered colours and not with the bands of the inner raster, so it
    // should be one made by CreatePixelBlock.
    return m_renderer->Draw(m_inner.get(), origin, block);
  }

  // IRasterProps: the inner raster's.
  HRESULT get_Width(LONG* v) override { return m_props->get_Width(v); }
  HRESULT put_Width(LONG v) override { return m_props->put_Width(v); }
  HRESULT get_Height(LONG* v) override { return m_props->get_Height(v); }
  HRESULT put_Height(LONG v) override { return m_props->put_Height(v); }
  // Not passed on like its neighbours: the type has to describe the drawn colour plane, while the
  // inner raster would answer for its bands.
  HRESULT get_PixelType(LONG* v) override { return v ? (*v = 7, S_OK) : E_POINTER; }
  HRESULT get_NoDataValue(VARIANT* v) override { return m_props->get_NoDataValue(v); }
  HRESULT get_SpatialReference(ISpatialReference** sr) override { return m_props->get_SpatialReference(sr); }
  HRESULT put_SpatialReference(ISpatialReference* sr) override { return m_props->put_SpatialReference(sr); }
  HRESULT get_MeanCellSize(IPoint** size) override { return m_props->get_MeanCellSize(size); }
  HRESULT get_Extent(IEnvelope** e) override { return m_props->get_Extent(e); }
  HRESULT put_Extent(IEnvelope* e) override { return m_props->put_Extent(e); }

  // IRasterService
  HRESULT get_RasterDataSet(IUnknown** dataSet) override {
    if (!dataSet) return E_POINTER;
    *dataSet = nullptr;
    // This raster offers the settings slot but no data set; ServiceDataObject implements the same
    // interface the other way round. Both answer the half they lack with null and S_FALSE.
    return S_FALSE;
  }
  HRESULT get_SettingsSlot(IRasterSettingsSlot** slot) override {
    if (!slot) return E_POINTER;
    *slot = m_slot.get();
    (*slot)->AddRef();
    return S_OK;
  }

 private:
  void* Find(REFIID iid) {
    if (iid == IID_IUnknown || iid == IRaster::kIID) return static_cast<IRaster*>(this);
    if (iid == IRasterProps::kIID) return static_cast<IRasterProps*>(this);
    if (iid == IRasterService::kIID) return static_cast<IRasterService*>(this);
    return nullptr;
  }
  ~ServiceRaster() = default;
  Ref<IRaster> m_inner;
  Ref<IRasterRenderer> m_renderer;
  Ref<IRasterProps> m_props;
  Ref<IRasterSettingsSlot> m_slot;
};

// Keeps only the XML and opens the service anew for each CreateRaster call, so two rasters from
// one data set share no inner raster or renderer.
class ServiceRasterDataSet final : public IServiceRasterDataSet {
 public:
  NIMBREL_OM_UNKNOWN
  explicit ServiceRasterDataSet(std::string xml) : m_xml(std::move(xml)) {}
  HRESULT CreateRaster(IRaster** raster) override {
    if (!raster) return E_POINTER;
    *raster = nullptr;
    Ref<IRaster> inner;
    // The XML text itself is passed where a file name would stand, as GDAL accepts a service
    // description in that place.
    HRESULT hr = OpenRaster(m_xml.c_str(), inner.put());
    // A success code without an object is turned into E_FAIL, so S_OK from this method means that
    // the caller has a raster.
    if (FAILED(hr) || !inner) return FAILED(hr) ? hr : E_FAIL;
    Ref<IRasterRenderer> renderer;
    hr = CreateDefaultRenderer(inner.get(), renderer.put());
    if (FAILED(hr) || !renderer) return FAILED(hr) ? hr : E_FAIL;
    *raster = static_cast<IRaster*>(new ServiceRaster(inner.get(), renderer.get()));
    return S_OK;
  }

 private:
  void* Find(REFIID iid) {
    if (iid == IID_IUnknown || iid == IServiceRasterDataSet::kIID) return static_cast<IServiceRasterDataSet*>(this);
    return nullptr;
  }
  ~ServiceRasterDataSet() = default;
  std::string m_xml;
};

// The first link from the layer to its raster. Each get_RasterDataSet call makes a new data set
// with its own copy of the XML, so the data set stays usable after the layer and this object are
// gone.
class ServiceDataObject final : public IRasterService {
 public:
  NIMBREL_OM_UNKNOWN
  explicit ServiceDataObject(std::string xml) : m_xml(std::move(xml)) {}
  HRESULT get_RasterDataSet(IUnknown** dataSet) override {
    if (!dataSet) return E_POINTER;
    *dataSet = static_cast<IServiceRasterDataSet*>(new ServiceRasterDataSet(m_xml));
    return S_OK;
  }
  HRESULT get_SettingsSlot(IRasterSettingsSlot** slot) override {
    if (!slot) return E_POINTER;
    *slot = nullptr;
    return S_FALSE;
  }

 private:
  void* Find(REFIID iid) {
    if (iid == IID_IUnknown || iid == IRasterService::kIID) return static_cast<IRasterService*>(this);
    return nullptr;
  }
  ~ServiceDataObject() = default;
  std::string m_xml;
};

// A null BSTR gives an empty string. The length comes from the BSTR and not from a terminator, so
// zero characters inside the text are kept.
std::string Utf8Of(BSTR s) {
  return s ? nimbrel::win::Utf16ToUtf8(std::u16string_view(s, SysStringLen(s))) : std::string();
}
// The result belongs to whoever receives it and is to be freed with SysFreeString.
BSTR BstrOf(const std::string& s) {
  const std::u16string w = nimbrel::win::Utf8ToUtf16(s);
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// The layer over one tile service. The text and its parsed form are set together in
// SetServiceText, so they match; an empty text means that no service has been given yet, as in a
// layer just made through its class id and not loaded.
class TiledServiceLayer final : public ILayer,
                                public ILayerExtentSource,
                                public ITiledServiceLayer,
                                public ILayerDataObject,
                                public ILayerExtensions,
                                public IPersistStream {
 public:
  NIMBREL_OM_UNKNOWN
  TiledServiceLayer() = default;

  // Takes the service text; false (and why) when it is refused.
  bool SetServiceText(const std::string& text, std::string* why) {
    // Parsed aside first, so a refused text leaves the service and the name the layer had before.
    ServiceText parsed;
    if (!ParseServiceText(text, &parsed, why)) return false;
    m_text = text;
    m_parsed = parsed;
    // The template serves as a name only where there is none; a name given earlier stays.
    if (m_name.empty()) m_name = parsed.urlTemplate;
    return true;
  }

  // ILayer
  HRESULT get_Name(BSTR* n) override { return n ? (*n = BstrOf(m_name), S_OK) : E_POINTER; }
  // A null name is taken as an empty one.
  HRESULT put_Name(BSTR n) override { return m_name = Utf8Of(n), S_OK; }
  HRESULT get_Valid(VARIANT_BOOL* v) override {
    // Valid says that a service text was accepted, not that the service answers.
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
  // The call succeeds without effect: the layer stays in the geographic system 4326 that its
  // extent and the GDAL description use.
  HRESULT putref_SpatialReference(ISpatialReference*) override { return S_OK; }
  // The layer draws nothing itself; its pixels are reached through get_DataObject.
  HRESULT Draw(LONG, IUnknown*, IUnknown*) override { return E_NOTIMPL; }

  // ILayerExtentSource: the whole world in geographic degrees.
  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    if (!sr) return E_POINTER;
    return CreateSpatialReferenceFromCode(4326, sr);
  }
  HRESULT get_Extent(IEnvelope** extent) override {
    if (!extent) return E_POINTER;
    *extent = nullptr;
    Ref<ISpatialReference> sr;
    CreateSpatialReferenceFromCode(4326, sr.put());
    return CreateEnvelope(-180, -90, 180, 90, sr.get(), extent);
  }

  // ITiledServiceLayer
  HRESULT get_ServiceText(BSTR* text) override { return text ? (*text = BstrOf(m_text), S_OK) : E_POINTER; }

  // ILayerDataObject
  HRESULT get_DataObject(IUnknown** data) override {
    if (!data) return E_POINTER;
    *data = nullptr;
    // Without a service text there is nothing to describe, so the answer is null with S_FALSE and
    // not a failure.
    if (m_text.empty()) return S_FALSE;
    *data = static_cast<IRasterService*>(new ServiceDataObject(GdalServiceXml(m_parsed)));
    return S_OK;
  }

  // ILayerExtensions (kept in memory only)
  HRESULT get_ExtensionCount(LONG* count) override {
    return count ? (*count = static_cast<LONG>(m_extensions.size()), S_OK) : E_POINTER;
  }
  HRESULT get_Extension(LONG index, IUnknown** extension) override {
    if (!extension) return E_POINTER;
    *extension = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= m_extensions.size()) return E_INVALIDARG;
    *extension = m_extensions[static_cast<size_t>(index)].get();
    (*extension)->AddRef();
    return S_OK;
  }
  HRESULT AddExtension(IUnknown* extension) override {
    // With null refused here, get_Extension can add its reference without a test.
    if (!extension) return E_POINTER;
    m_extensions.emplace_back(extension);
    return S_OK;
  }
  HRESULT RemoveExtension(LONG index) override {
    if (index < 0 || static_cast<size_t>(index) >= m_extensions.size()) return E_INVALIDARG;
    // Later extensions move down by one, so a caller removing several should go from the last
    // index to the first.
    m_extensions.erase(m_extensions.begin() + index);
    return S_OK;
  }

  // IPersistStream
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_TiledServiceLayer, S_OK) : E_POINTER; }
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Save(IStream* s, BOOL) override {
    if (!s) return E_POINTER;
    // Load reads these fields in the same order and widths, so a change to one needs the other.
    // The chain stops at the first failed write, and the two flags go out as one byte each.
    const bool ok = io::Write<uint16_t>(s, 1) && io::WriteString(s, m_text) && io::WriteString(s, m_name) &&
                    io::Write<uint8_t>(s, m_visible) && io::Write<uint8_t>(s, m_cached) &&
                    io::Write(s, m_minScale) && io::Write(s, m_maxScale);
    return ok ? S_OK : STG_E_WRITEFAULT;
  }
  // A stored text of a refused scheme is not taken back.
  HRESULT Load(IStream* s) override {
    if (!s) return E_POINTER;
    uint16_t version = 0;
    std::string text, name;
    uint8_t visible = 1, cached = 0;
    double minScale = 0, maxScale = 0;
    // Everything is read into locals first, so a short stream or an unknown version leaves the
    // layer unchanged.
    if (!io::Read(s, version) || version != 1 || !io::ReadString(s, text) || !io::ReadString(s, name) ||
        !io::Read(s, visible) || !io::Read(s, cached) || !io::Read(s, minScale) || !io::Read(s, maxScale))
      return E_FAIL;
    std::string why;
    if (!SetServiceText(text, &why)) return E_INVALIDARG;
    // Has to follow SetServiceText, which may have put the template in place of an empty name; the
    // stored name wins, even when it is empty.
    m_name = name;
    m_visible = visible != 0;
    m_cached = cached != 0;
    m_minScale = minScale;
    m_maxScale = maxScale;
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    size->QuadPart = 64 + m_text.size() + m_name.size();
    return S_OK;
  }

 private:
  void* Find(REFIID iid) {
    if (iid == IID_IUnknown || iid == ILayer::kIID) return static_cast<ILayer*>(this);
    if (iid == ILayerExtentSource::kIID) return static_cast<ILayerExtentSource*>(this);
    if (iid == ITiledServiceLayer::kIID) return static_cast<ITiledServiceLayer*>(this);
    if (iid == ILayerDataObject::kIID) return static_cast<ILayerDataObject*>(this);
    if (iid == ILayerExtensions::kIID) return static_cast<ILayerExtensions*>(this);
    if (iid == IPersistStream::kIID || iid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  ~TiledServiceLayer() = default;

  std::string m_text;
  ServiceText m_parsed;
  std::string m_name;
  bool m_visible = true;
  bool m_cached = false;
  double m_minScale = 0, m_maxScale = 0;
  std::vector<Ref<IUnknown>> m_extensions;
};

}  // namespace

// Accepts http and https in upper or lower case and refuses an empty text, a plain path or another
// scheme. When it refuses, why receives the reason unless it is null. The part after the host's
// first character is not examined.
bool CheckServiceUrl(const std::string& url, std::string* why) {
  const size_t colon = url.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  // The first character has to be a letter, and testing for an empty scheme first makes reading it
  // valid. A text without a colon ends here as well, so colon is a real position in the test
  // further down.
  const bool wellFormed = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                          std::all_of(scheme.begin(), scheme.end(), [](char c) {
                            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                          });
  if (!wellFormed) {
    if (why) *why = "refused URL without a scheme (only http and https are taken)";
    return false;
  }
  scheme = Lower(scheme);
  if (scheme != "http" && scheme != "https") {
    if (why) *why = "refused URL scheme '" + scheme + "' (only http and https are taken)";
    return false;
  }
  if (url.compare(colon + 1, 2, "//") != 0 || url.size() <= colon + 3) {
    if (why) *why = "refused URL without a host";
    return false;
  }
  return true;
}

HRESULT CreateTiledServiceLayer(const std::string& serviceText, ILayer** layer, std::string* why) {
  if (!layer) return E_POINTER;
  *layer = nullptr;
  auto* l = new TiledServiceLayer();
  if (!l->SetServiceText(serviceText, why)) {
    // Release gives up the one reference the new object starts with and so destroys it; delete is
    // not possible with a private destructor. On success that same reference passes to the caller.
    static_cast<ILayer*>(l)->Release();
    return E_INVALIDARG;
  }
  *layer = static_cast<ILayer*>(l);
  return S_OK;
}

// Registers the classes that can be made without arguments. A layer made this way has no service
// until Load gives it one; the data objects are left out because they need their XML at
// construction.
void RegisterTiledServiceClasses() {
  RegisterCreatable<TiledServiceLayer>(CLSID_TiledServiceLayer);
  RegisterCreatable<ServiceRasterSettings>(CLSID_ServiceRasterSettings);
}

}  // namespace nimbrel::om
