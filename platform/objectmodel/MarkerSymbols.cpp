// Character and picture markers and the 3D simple and character markers.
#include "platform/objectmodel/MarkerSymbols.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/objectmodel/ImageCodec.h"
#include "platform/objectmodel/PersistedValues.h"
#include "platform/objectmodel/SymbolKinds.h"
#include "platform/objectmodel/SymbolValues.h"
#include "platform/windows/Bitmaps.h"
#include "platform/windows/Files.h"

namespace nimbrel::om {
namespace {

// Implements four marker classes out of small value structs: MarkerValues is in each class,
// GlyphValues in the two character markers and PlacementValues in the two 3D ones, with macros
// supplying the interface methods that forward to the first and last of these. Setters check their
// range before storing, and Find picks the interface pointer for an id. SaveValues and LoadValues
// form a pair in each class and must go through the same values in the same order, as the stream
// has no field tags. Loads read into locals and store them only after the checks pass.
// RegisterMarkerSymbolClasses has to run before a marker can be created by class id.
template <class Derived, const CLSID& Clsid>
using Persisted = PersistedValues<Derived, Clsid>;

// The highest Unicode code point; GlyphValues checks against it both when a code is set and when
// one is loaded.
constexpr LONG kMaxCodePoint = 0x10FFFF;

// Size, angle and colour: what every marker here has.
struct MarkerValues {
  // A new marker has size 8 and is not turned. Size is kept finite and not negative by PutSize,
  // and Load rejects a negative one too.
  double size = 8.0, angle = 0.0;
  ColorValue color;
  HRESULT GetSize(double* v) const { return v ? (*v = size, S_OK) : E_POINTER; }
  // The comma expression stores the value and then yields S_OK, so a rejected value leaves the old
  // one in place. isfinite comes first to turn away NaN and infinity; 0 is accepted.
  HRESULT PutSize(double v) { return std::isfinite(v) && v >= 0 ? (size = v, S_OK) : E_INVALIDARG; }
  HRESULT GetAngle(double* v) const { return v ? (*v = angle, S_OK) : E_POINTER; }
  // Any finite angle is kept as given, with no wrapping into one turn: 450 reads back as 450 and
  // -90 as -90.
  HRESULT PutAngle(double v) { return std::isfinite(v) ? (angle = v, S_OK) : E_INVALIDARG; }
  // Writes size, angle, then colour, stopping at the first failure and returning its code. Load
  // depends on this order.
  HRESULT Save(IStream* s) const {
    HRESULT hr = PlinStreamWrite(s, size);
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, angle);
    return SUCCEEDED(hr) ? color.Save(s) : hr;
  }
  // Reads into a temporary and copies it over this object at the end, so a short stream or a
  // negative size leaves the present values whole. The stream itself is not moved back after a
  // failure.
  HRESULT Load(IStream* s) {
    MarkerValues read;
    HRESULT hr = ReadFinite(s, &read.size);
    if (SUCCEEDED(hr)) hr = ReadFinite(s, &read.angle);
    if (SUCCEEDED(hr)) hr = read.color.Load(s);
    // A stream error keeps its own code; values that were read without error but hold a negative
    // size give E_FAIL. The later range checks on loaded values follow the same pattern.
    if (FAILED(hr) || read.size < 0) return FAILED(hr) ? hr : E_FAIL;
    *this = read;
    return S_OK;
  }
};

// Expands to the size, colour and angle overrides together with the m_marker member they work on,
// so a class uses it once and must not declare m_marker itself. It stands in the public part,
// which leaves m_marker public as well.
#define NIMBREL_MARKER_VALUES                                                       \
  HRESULT get_Size(double* v) override { return m_marker.GetSize(v); }              \
  HRESULT put_Size(double v) override { return m_marker.PutSize(v); }               \
  HRESULT get_Color(IColor** c) override { return m_marker.color.Get(c); }          \
  HRESULT put_Color(IColor* c) override { return m_marker.color.Put(c); }           \
  HRESULT get_Angle(double* v) override { return m_marker.GetAngle(v); }            \
  HRESULT put_Angle(double v) override { return m_marker.PutAngle(v); }             \
  MarkerValues m_marker;

// A glyph: face name and code point.
struct GlyphValues {
  FaceName face;
  // Starts as the letter A, code point 65, so a glyph is defined before a caller picks one.
  LONG code = 'A';
  HRESULT GetCode(LONG* v) const { return v ? (*v = code, S_OK) : E_POINTER; }
  // Both ends are allowed: 0 and 0x10FFFF are stored, while -1 and 0x110000 give E_INVALIDARG and
  // keep the old code.
  HRESULT PutCode(LONG v) { return v >= 0 && v <= kMaxCodePoint ? (code = v, S_OK) : E_INVALIDARG; }
  HRESULT Save(IStream* s) const {
    HRESULT hr = face.Save(s);
    // The cast fixes the stored type at 32 bits whatever the width of LONG; Load reads the same
    // type back.
    return SUCCEEDED(hr) ? PlinStreamWrite(s, static_cast<int32_t>(code)) : hr;
  }
  // Fills a temporary, face first and code second, and moves it in only when both were read and
  // the code is in range. A bad code therefore does not leave the new face paired with the old
  // code.
  HRESULT Load(IStream* s) {
    GlyphValues read;
    int32_t v = 0;
    HRESULT hr = read.face.Load(s);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &v);
    if (FAILED(hr) || v < 0 || v > kMaxCodePoint) return FAILED(hr) ? hr : E_FAIL;
    read.code = v;
    *this = std::move(read);
    return S_OK;
  }
};

// A flat marker made of the shared marker values and a glyph. The get_Color from the marker macro
// overrides the method of that signature in IColorLayer too, so both interfaces report the same
// colour.
class CharacterMarkerSymbol final : public IMarkerSymbol,
                                    public ICharacterMarkerSymbol,
                                    public IColorLayer,
                                    public ISymbol,
                                    public Persisted<CharacterMarkerSymbol, CLSID_CharacterMarkerSymbol> {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // IUnknown is answered with the IMarkerSymbol base. The class has several IUnknown bases, and
    // COM identity needs the same pointer for that id each time.
    if (riid == IID_IUnknown || riid == IMarkerSymbol::kIID) return static_cast<IMarkerSymbol*>(this);
    if (riid == ICharacterMarkerSymbol::kIID) return static_cast<ICharacterMarkerSymbol*>(this);
    if (riid == IColorLayer::kIID) return static_cast<IColorLayer*>(this);
    if (riid == ISymbol::kIID) return static_cast<ISymbol*>(this);
    // IPersist shares the IPersistStream pointer because that interface derives from it. The cast
    // matters in every branch: the result is a void*, so it must already point at the right base.
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  NIMBREL_MARKER_VALUES
  HRESULT get_Font(BSTR* face) override { return m_glyph.face.Get(face); }
  HRESULT put_Font(BSTR face) override { return m_glyph.face.Put(face); }
  HRESULT get_CharacterIndex(LONG* v) override { return m_glyph.GetCode(v); }
  HRESULT put_CharacterIndex(LONG v) override { return m_glyph.PutCode(v); }
  HRESULT SaveValues(IStream* s) {
    HRESULT hr = m_marker.Save(s);
    return SUCCEEDED(hr) ? m_glyph.Save(s) : hr;
  }
  // Both parts must load before either is stored; a failure in the glyph also drops the marker
  // values just read.
  HRESULT LoadValues(IStream* s) {
    MarkerValues marker;
    GlyphValues glyph;
    HRESULT hr = marker.Load(s);
    if (SUCCEEDED(hr)) hr = glyph.Load(s);
    if (FAILED(hr)) return hr;
    m_marker = marker, m_glyph = std::move(glyph);
    return S_OK;
  }
  GlyphValues m_glyph;
};

// The picture as a top-down 32-bit bitmap (blue, green, red, alpha bytes).
class PictureMarkerSymbol final : public IMarkerSymbol,
                                  public IPictureMarkerFile,
                                  public IPictureMarkerSymbol,
                                  public ISymbol,
                                  public Persisted<PictureMarkerSymbol, CLSID_PictureMarkerSymbol> {
 public:
  // Longest side in pixels, for loaded files and streams alike. It bounds a picture at 4096 * 4096
  // * 4 = 67,108,864 bytes, which keeps the byte counts well inside ULONG.
  static constexpr uint32_t kMaxSide = 4096;
  NIMBREL_OM_UNKNOWN
  ~PictureMarkerSymbol() {
    // The object owns the bitmap. get_Bitmap hands out this same handle, not a copy, so a caller
    // must not delete it or use it after the marker is gone or has taken another picture.
    if (m_bitmap) DeleteObject(m_bitmap);
  }
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IMarkerSymbol::kIID) return static_cast<IMarkerSymbol*>(this);
    if (riid == IPictureMarkerFile::kIID) return static_cast<IPictureMarkerFile*>(this);
    if (riid == IPictureMarkerSymbol::kIID) return static_cast<IPictureMarkerSymbol*>(this);
    if (riid == ISymbol::kIID) return static_cast<ISymbol*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  NIMBREL_MARKER_VALUES
  HRESULT get_Bitmap(HBITMAP* bitmap) override { return bitmap ? (*bitmap = m_bitmap, S_OK) : E_POINTER; }
  // This marker keeps no background colour: the caller gets null with S_FALSE, which still passes
  // SUCCEEDED, so the pointer has to be tested before use.
  HRESULT get_BackgroundColor(IColor** color) override {
    if (!color) return E_POINTER;
    *color = nullptr;
    return S_FALSE;
  }
  // Reads the whole file, takes the picture's size from the header, decodes into a buffer of that
  // size and passes it to SetPixels. The held picture changes only in that last step, so an
  // earlier failure leaves it alone.
  HRESULT LoadPictureFromFile(BSTR path) override {
    if (path == nullptr) return E_INVALIDARG;
    std::ifstream in(nimbrel::win::ToSystemPath(path), std::ios::binary);
    if (!in) return E_FAIL;
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // 33 bytes are the 8-byte signature plus a full IHDR chunk: 4 length, 4 type, 13 data and 4
    // checksum. Checking this first keeps the fixed offsets below inside the buffer. The upper
    // limit is there because the size is later passed as a LONG.
    if (bytes.size() < 33 || bytes.size() > 0x7FFFFFFF || std::memcmp(bytes.data(), kSignature, 8) != 0 ||
        std::memcmp(bytes.data() + 12, "IHDR", 4) != 0)
      return E_FAIL;
    // PNG stores numbers with the high byte first: the bytes 00 00 01 00 give 256. The casts come
    // before the shifts so that a high byte of 0x80 or more does not shift into a sign bit.
    auto be32 = [&](size_t at) {
      return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
    };
    // The IHDR data starts at 8 + 4 + 4 = 16, with the width there and the height four bytes on.
    const uint32_t width = be32(16), height = be32(20);
    // Must stay ahead of the allocation, since these numbers come straight from the file and
    // decide how much memory is asked for.
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return E_FAIL;
    std::vector<uint8_t> rgba(size_t(width) * height * 4);
    Ref<IImageCodec> codec;
    // Makes the codec's class id known before an instance is asked for by that id.
    RegisterImageCodecClass();
    if (FAILED(PlinCreateInstance(CLSID_ImageCodec, nullptr, CLSCTX_INPROC_SERVER, IImageCodec::kIID,
                                  codec.put_void())) ||
        !codec)
      return E_FAIL;
    if (FAILED(codec->Decode(kImageEncodingJpeg, LONG(width), LONG(height), 4, LONG(bytes.size()), bytes.data(),
                             rgba.data())))
      return E_FAIL;
    // Swaps the first and third byte of each pixel to get the blue-first order of the bitmap: 10,
    // 20, 30, 255 becomes 30, 20, 10, 255. Green and alpha stay where they are.
    for (size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
    return SetPixels(width, height, rgba) ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT SaveValues(IStream* s) {
    HRESULT hr = m_marker.Save(s);
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, m_width);
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, m_height);
    // Without a picture both sides are 0 and no pixels follow. LoadValues counts on this, taking
    // the number of pixel bytes from the two sides alone.
    if (SUCCEEDED(hr) && m_bitmap) hr = PlinStreamWrite(s, m_bits, ULONG(size_t(m_width) * m_height * 4));
    return hr;
  }
  HRESULT LoadValues(IStream* s) {
    MarkerValues marker;
    uint32_t width = 0, height = 0;
    HRESULT hr = marker.Load(s);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &width);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &height);
    if (FAILED(hr)) return hr;
    // Both sides 0 means no picture; just one of them 0 cannot come from SaveValues and is
    // refused. The limit is checked before the pixel buffer is sized from these values.
    if ((width == 0) != (height == 0) || width > kMaxSide || height > kMaxSide) return E_FAIL;
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    if (!pixels.empty()) hr = PlinStreamRead(s, pixels.data(), ULONG(pixels.size()));
    if (FAILED(hr)) return hr;
    // Done before the marker values are stored because making the bitmap can still fail, and the
    // object should then keep its old size, angle and colour.
    if (!pixels.empty() && !SetPixels(width, height, pixels)) return E_OUTOFMEMORY;
    m_marker = marker;
    return S_OK;
  }

 private:
  // Makes a new bitmap from the pixels and replaces the held one. The buffer must hold exactly
  // width * height * 4 bytes, as its own size sets how much is copied.
  bool SetPixels(uint32_t width, uint32_t height, const std::vector<uint8_t>& bgra) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = LONG(width);
    // A negative height makes the bitmap top-down, so the first row in memory is the top one and
    // the buffer can be copied without flipping.
    info.bmiHeader.biHeight = -LONG(height);
    info.bmiHeader.biPlanes = 1;
    // At 32 bits a row is always a multiple of four bytes and needs no padding, which is why one
    // memcpy can fill all rows.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap || !bits) return false;
    std::memcpy(bits, bgra.data(), bgra.size());
    // The old bitmap goes only after the new one is filled, so a failed creation leaves the old
    // picture usable.
    if (m_bitmap) DeleteObject(m_bitmap);
    m_bitmap = bitmap, m_bits = bits, m_width = width, m_height = height;
    return true;
  }
  HBITMAP m_bitmap = nullptr;
  // Points into the memory of m_bitmap and is valid only as long as that handle; the two are
  // always replaced together.
  void* m_bits = nullptr;
  uint32_t m_width = 0, m_height = 0;
};

// What both 3D markers place by: three angles and a height above the anchor.
struct PlacementValues {
  double angles[3] = {0, 0, 0};
  double zOffset = 0;
  HRESULT Save(IStream* s) const {
    HRESULT hr = S_OK;
    // After a failed write the loop runs on but writes nothing more, so the first error is the one
    // returned. The order is x, y, z and then the offset.
    for (double a : angles)
      if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, a);
    return SUCCEEDED(hr) ? PlinStreamWrite(s, zOffset) : hr;
  }
  // All four numbers must be read before any is stored, so angles from a broken stream never mix
  // with those held.
  HRESULT Load(IStream* s) {
    PlacementValues read;
    HRESULT hr = S_OK;
    for (double& a : read.angles)
      if (SUCCEEDED(hr)) hr = ReadFinite(s, &a);
    if (SUCCEEDED(hr)) hr = ReadFinite(s, &read.zOffset);
    if (SUCCEEDED(hr)) *this = read;
    return hr;
  }
};

// Supplies the placement overrides and the m_place member behind them. The angles are checked
// together before any is stored, so one bad value changes none of them, and a query needs all
// three pointers.
#define NIMBREL_PLACEMENT_VALUES                                                              \
  HRESULT QueryRotationAngles(double* x, double* y, double* z) override {                      \
    if (!x || !y || !z) return E_POINTER;                                                      \
    *x = m_place.angles[0], *y = m_place.angles[1], *z = m_place.angles[2];                    \
    return S_OK;                                                                               \
  }                                                                                            \
  HRESULT SetRotationAngles(double x, double y, double z) override {                           \
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return E_INVALIDARG;     \
    m_place.angles[0] = x, m_place.angles[1] = y, m_place.angles[2] = z;                       \
    return S_OK;                                                                               \
  }                                                                                            \
  HRESULT get_ZOffset(double* v) override { return v ? (*v = m_place.zOffset, S_OK) : E_POINTER; } \
  HRESULT put_ZOffset(double v) override { return std::isfinite(v) ? (m_place.zOffset = v, S_OK) : E_INVALIDARG; } \
  PlacementValues m_place;

class SimpleMarker3DSymbol final : public IMarkerSymbol,
                                   public IMarker3DPlacementOffset,
                                   public ISimpleMarker3DStyle,
                                   public ISymbol,
                                   public Persisted<SimpleMarker3DSymbol, CLSID_SimpleMarker3DSymbol> {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IMarkerSymbol::kIID) return static_cast<IMarkerSymbol*>(this);
    // The id is that of IMarker3DPlacement, but the pointer is to the derived interface, whose
    // vtable begins with the base slots. One pointer thus serves callers of the base and those
    // that use the offset slots.
    if (riid == IMarker3DPlacement::kIID) return static_cast<IMarker3DPlacementOffset*>(this);
    if (riid == ISimpleMarker3DStyle::kIID) return static_cast<ISimpleMarker3DStyle*>(this);
    if (riid == ISymbol::kIID) return static_cast<ISymbol*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  NIMBREL_MARKER_VALUES
  NIMBREL_PLACEMENT_VALUES
  HRESULT get_Style(LONG* v) override { return v ? (*v = m_style, S_OK) : E_POINTER; }
  HRESULT put_Style(LONG v) override { return v >= 0 && v <= 6 ? (m_style = v, S_OK) : E_INVALIDARG; }
  HRESULT SaveValues(IStream* s) {
    HRESULT hr = m_marker.Save(s);
    if (SUCCEEDED(hr)) hr = m_place.Save(s);
    return SUCCEEDED(hr) ? PlinStreamWrite(s, static_cast<int32_t>(m_style)) : hr;
  }
  // The style is checked against the same 0 to 6 as in put_Style, so a stream cannot bring in a
  // value the setter would refuse.
  HRESULT LoadValues(IStream* s) {
    MarkerValues marker;
    PlacementValues place;
    int32_t style = 0;
    HRESULT hr = marker.Load(s);
    if (SUCCEEDED(hr)) hr = place.Load(s);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &style);
    if (FAILED(hr) || style < 0 || style > 6) return FAILED(hr) ? hr : E_FAIL;
    m_marker = marker, m_place = place, m_style = style;
    return S_OK;
  }
  LONG m_style = 0;
};

// Joins all three value structs with a thickness and a facing flag. Font and character calls go to
// the same GlyphValues code as in the flat character marker, so both accept the same codes.
class CharacterMarker3DSymbol final : public IMarkerSymbol,
                                      public IMarker3DPlacementOffset,
                                      public ICharacterMarker3D,
                                      public IMarker3DOption,
                                      public ISymbol,
                                      public Persisted<CharacterMarker3DSymbol, CLSID_CharacterMarker3DSymbol> {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IMarkerSymbol::kIID) return static_cast<IMarkerSymbol*>(this);
    if (riid == IMarker3DPlacement::kIID) return static_cast<IMarker3DPlacementOffset*>(this);
    if (riid == ICharacterMarker3D::kIID) return static_cast<ICharacterMarker3D*>(this);
    if (riid == IMarker3DOption::kIID) return static_cast<IMarker3DOption*>(this);
    if (riid == ISymbol::kIID) return static_cast<ISymbol*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  NIMBREL_MARKER_VALUES
  NIMBREL_PLACEMENT_VALUES
  HRESULT get_Font(BSTR* face) override { return m_glyph.face.Get(face); }
  HRESULT put_Font(BSTR face) override { return m_glyph.face.Put(face); }
  HRESULT get_CharacterIndex(LONG* v) override { return m_glyph.GetCode(v); }
  HRESULT put_CharacterIndex(LONG v) override { return m_glyph.PutCode(v); }
  HRESULT get_Thickness(LONG* v) override { return v ? (*v = m_thickness, S_OK) : E_POINTER; }
  HRESULT put_Thickness(LONG v) override { return v >= 0 && v <= 100 ? (m_thickness = v, S_OK) : E_INVALIDARG; }
  HRESULT get_FacesViewer(VARIANT_BOOL* v) override { return v ? (*v = m_facesViewer, S_OK) : E_POINTER; }
  // The assignment runs first and the comma then yields S_OK. Any nonzero input becomes
  // VARIANT_TRUE, so putting 1 reads back as -1.
  HRESULT put_FacesViewer(VARIANT_BOOL v) override { return m_facesViewer = v ? VARIANT_TRUE : 0, S_OK; }
  HRESULT SaveValues(IStream* s) {
    HRESULT hr = m_marker.Save(s);
    if (SUCCEEDED(hr)) hr = m_place.Save(s);
    if (SUCCEEDED(hr)) hr = m_glyph.Save(s);
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, static_cast<int32_t>(m_thickness));
    // The flag is stored as one byte, 1 or 0, rather than as its -1 in memory; LoadValues turns
    // any nonzero byte back into VARIANT_TRUE.
    return SUCCEEDED(hr) ? PlinStreamWrite(s, static_cast<uint8_t>(m_facesViewer ? 1 : 0)) : hr;
  }
  HRESULT LoadValues(IStream* s) {
    MarkerValues marker;
    PlacementValues place;
    GlyphValues glyph;
    int32_t thickness = 0;
    uint8_t faces = 0;
    HRESULT hr = marker.Load(s);
    if (SUCCEEDED(hr)) hr = place.Load(s);
    if (SUCCEEDED(hr)) hr = glyph.Load(s);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &thickness);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &faces);
    // Checked while everything is still in locals, so a thickness of 101 rejects the whole load
    // and not just that field.
    if (FAILED(hr) || thickness < 0 || thickness > 100) return FAILED(hr) ? hr : E_FAIL;
    m_marker = marker, m_place = place, m_glyph = std::move(glyph), m_thickness = thickness;
    m_facesViewer = faces ? VARIANT_TRUE : 0;
    return S_OK;
  }
  GlyphValues m_glyph;
  LONG m_thickness = 0;
  VARIANT_BOOL m_facesViewer = 0;
};

}  // namespace

// Can be called repeatedly and from several threads: the first call registers the four classes,
// and others arriving meanwhile wait until it is done.
void RegisterMarkerSymbolClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<CharacterMarkerSymbol>(CLSID_CharacterMarkerSymbol);
    RegisterCreatable<PictureMarkerSymbol>(CLSID_PictureMarkerSymbol);
    RegisterCreatable<SimpleMarker3DSymbol>(CLSID_SimpleMarker3DSymbol);
    RegisterCreatable<CharacterMarker3DSymbol>(CLSID_CharacterMarker3DSymbol);
  });
}

}  // namespace nimbrel::om
