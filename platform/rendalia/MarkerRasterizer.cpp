/*
 * Turns a marker symbol into a PNG in three stages. The symbol's COM interfaces are first read
 * into plain MarkerLayer records, so drawing needs no further calls on the symbol. The layers are
 * then drawn in order into one shared square RGBA buffer whose side comes from the largest layer,
 * and shapes, glyphs and pictures all reach it through Blend. The buffer is encoded with libpng
 * only after every layer has been drawn, so a failed glyph ends the work before the output file is
 * opened.
 */
#include "platform/rendalia/MarkerRasterizer.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/gdi/FontFiles.h"
#include "platform/objectmodel/MarkerSymbols.h"
#include "platform/objectmodel/SymbolKinds.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/windows/Bitmaps.h"
#include "platform/windows/Files.h"
#include "platform/windows/Utf.h"

namespace {

// One marker layer as drawn: a shape of a simple marker's style, a glyph of
// a character marker, or a picture marker's picture, centred in the image.
struct MarkerLayer {
  // Selects the drawing routine and so which of the fields below count; a picture uses neither the
  // colour nor the alpha.
  enum Kind { kShape, kGlyph, kPicture } kind = kShape;
  double size = 0;  // points
  uint8_t r = 0, g = 0, b = 0, a = 255;
  LONG style = 0;  // shapes: 0 circle, 1 square, 2 cross, 3 x, 4 diamond
  LONG code = 0;   // glyphs
  std::string face;
  int pictureWidth = 0, pictureHeight = 0;  // pictures: top-down BGRA rows
  std::vector<uint8_t> picture;
};

// A successful QueryInterface hands over a reference that the caller must release; a null object
// or an unsupported interface gives null.
template <class T>
T* Ask(IUnknown* object) {
  T* out = nullptr;
  if (object && SUCCEEDED(object->QueryInterface(T::kIID, reinterpret_cast<void**>(&out)))) return out;
  return nullptr;
}

// Holds the reference from Ask for one scope and releases it on every return path. Copying is
// deleted because two holders would release the same reference twice.
template <class T>
struct Asked {
  explicit Asked(IUnknown* object) : p(Ask<T>(object)) {}
  ~Asked() {
    if (p) p->Release();
  }
  Asked(const Asked&) = delete;
  Asked& operator=(const Asked&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
  T* p;
};

// A marker without a readable colour keeps the layer's opaque black. Red sits in the low byte, so
// 0x0000FF gives r = 255 and b = 0.
void ReadColor(IMarkerSymbol* marker, MarkerLayer* layer) {
  IColor* color = nullptr;
  if (SUCCEEDED(marker->get_Color(&color)) && color) {
    LONG rgb = 0;
    BYTE alpha = 255;
    color->get_RGB(&rgb);
    color->get_Transparency(&alpha);
    color->Release();
    layer->r = static_cast<uint8_t>(rgb & 0xFF);
    layer->g = static_cast<uint8_t>((rgb >> 8) & 0xFF);
    layer->b = static_cast<uint8_t>((rgb >> 16) & 0xFF);
    layer->a = alpha;
  }
}

// A picture's pixels copied out of its 32-bit bitmap; false without one.
bool ReadPicture(IPictureMarkerSymbol* picture, MarkerLayer* layer) {
  HBITMAP bitmap = nullptr;
  if (FAILED(picture->get_Bitmap(&bitmap)) || bitmap == nullptr) return false;
  DIBSECTION ds{};
  // GetObjectW fills the whole DIBSECTION only for a section bitmap; other bitmaps return a
  // smaller size and have no pixel memory to read.
  if (GetObjectW(bitmap, sizeof ds, &ds) < int(sizeof ds) || ds.dsBm.bmBits == nullptr || ds.dsBm.bmBitsPixel != 32)
    return false;
  const int width = ds.dsBm.bmWidth, height = ds.dsBm.bmHeight < 0 ? -ds.dsBm.bmHeight : ds.dsBm.bmHeight;
  if (width <= 0 || height <= 0) return false;
  const bool topDown = ds.dsBmih.biHeight < 0;
  layer->picture.resize(size_t(width) * height * 4);
  for (int row = 0; row < height; ++row) {
    // A positive biHeight means the rows are stored bottom-up, so with height 3 the output row 0
    // is taken from stored row 2.
    const int from = topDown ? row : height - 1 - row;
    // The source advances by its own row stride while the copy is packed at width x 4 bytes, which
    // is the spacing DrawPicture indexes with.
    std::memcpy(layer->picture.data() + size_t(row) * width * 4,
                static_cast<const uint8_t*>(ds.dsBm.bmBits) + size_t(from) * ds.dsBm.bmWidthBytes, size_t(width) * 4);
  }
  layer->pictureWidth = width, layer->pictureHeight = height;
  return true;
}

// The layer a marker draws as; false when it is no marker or its picture
// cannot be read.
bool ReadLayer(IUnknown* object, MarkerLayer* layer) {
  Asked<IMarkerSymbol> marker(object);
  if (!marker || FAILED(marker->get_Size(&layer->size))) return false;
  ReadColor(marker.p, layer);
  // The more specific interfaces are asked for in turn. A marker that offers none of them stays a
  // shape of style 0, a circle.
  if (Asked<IPictureMarkerSymbol> picture(object); picture) {
    layer->kind = MarkerLayer::kPicture;
    return ReadPicture(picture.p, layer);
  }
  if (Asked<ICharacterMarkerSymbol> glyph(object); glyph) {
    layer->kind = MarkerLayer::kGlyph;
    BSTR face = nullptr;
    if (SUCCEEDED(glyph->get_Font(&face)) && face) layer->face = nimbrel::win::Utf16ToUtf8(face);
    SysFreeString(face);
    glyph->get_CharacterIndex(&layer->code);
    return true;
  }
  if (Asked<ISimpleMarkerStyle> style(object); style) style->get_Style(&layer->style);
  return true;
}

// The layers of the symbol, first to last; false when it is no marker.
bool CollectLayers(IUnknown* symbol, std::vector<MarkerLayer>* layers) {
  // A symbol without layers is treated as a single layer, and there a failed read fails the whole
  // call.
  Asked<ILayeredSymbol> layered(symbol);
  if (!layered) {
    MarkerLayer layer;
    if (!ReadLayer(symbol, &layer)) return false;
    layers->push_back(std::move(layer));
    return true;
  }
  LONG count = 0;
  layered->get_LayerCount(&count);
  for (LONG i = 0; i < count; ++i) {
    IUnknown* object = nullptr;
    // A layer that cannot be fetched or read is skipped, so one unsupported layer does not stop
    // the others; the result is false only when none is left.
    if (FAILED(layered->get_Layer(i, &object)) || !object) continue;
    MarkerLayer layer;
    if (ReadLayer(object, &layer)) layers->push_back(std::move(layer));
    object->Release();
  }
  return !layers->empty();
}

// Lays a colour of the given coverage (0..1) over the pixel.
void Blend(uint8_t* p, const uint8_t src[3], double a) {
  // Source-over blending on colours that are not premultiplied, hence the division by the
  // resulting alpha. Red at 0.5 over opaque white gives (255, 128, 128) with alpha 255; over an
  // empty pixel it stays pure red with alpha 128.
  if (a <= 0) return;
  const double below = p[3] / 255.0;
  const double out = a + below * (1 - a);
  for (int c = 0; c < 3; ++c)
    p[c] = static_cast<uint8_t>(out > 0 ? std::lround((src[c] * a + p[c] * below * (1 - a)) / out) : 0);
  p[3] = static_cast<uint8_t>(std::lround(out * 255));
}

// Whether the offset (dx, dy) from the centre, in units of the half side,
// lies in the shape of the style.
bool InShape(LONG style, double dx, double dy) {
  const double bar = 0.2;  // half the width of a cross's arms
  switch (style) {
    case 1: return std::fabs(dx) <= 1 && std::fabs(dy) <= 1;
    case 2: return (std::fabs(dx) <= bar && std::fabs(dy) <= 1) || (std::fabs(dy) <= bar && std::fabs(dx) <= 1);
    // The difference of |dx| and |dy| is the square root of 2 times the distance to the nearer
    // diagonal, so the factor 1.4142 gives the slanted arms the same width as those of the upright
    // cross.
    case 3: return std::fabs(dx) <= 1 && std::fabs(dy) <= 1 && std::fabs(std::fabs(dx) - std::fabs(dy)) <= bar * 1.4142;
    case 4: return std::fabs(dx) + std::fabs(dy) <= 1;
    default: return dx * dx + dy * dy <= 1;
  }
}

void DrawShape(const MarkerLayer& m, double pixels, int side, std::vector<uint8_t>* rgba) {
  // Each pixel is tested once at its centre and is either in or out, so edges are not smoothed.
  // With side and pixels both 4, the corner pixel maps to (-0.75, -0.75); its squared length 1.125
  // puts it outside the circle.
  const double half = pixels / 2.0, centre = side / 2.0;
  const uint8_t src[3] = {m.r, m.g, m.b};
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      if (InShape(m.style, (x + 0.5 - centre) / half, (y + 0.5 - centre) / half))
        Blend(rgba->data() + (size_t(y) * side + x) * 4, src, m.a / 255.0);
}

// The glyph rendered by FreeType at an em of the marker's size, its ink box
// centred; false when no face or glyph could be had.
bool DrawGlyph(const MarkerLayer& m, double pixels, int side, std::vector<uint8_t>* rgba) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return false;
  FT_Face face = nullptr;
  const std::string file = nimbrel::gdi::MatchFontFile(m.face);
  // The fallback font is tried both when no file matches the face name and when the matched file
  // cannot be opened.
  if (file.empty() || FT_New_Face(library, file.c_str(), 0, &face) != 0) {
    face = nullptr;
    if (FT_New_Face(library, nimbrel::gdi::FallbackFontFile(), 0, &face) != 0) face = nullptr;
  }
  // A width of 0 tells FreeType to use the height for both directions; the em is rounded to whole
  // pixels and kept at 1 or more.
  bool ok = face != nullptr && FT_Set_Pixel_Sizes(face, 0, FT_UInt(std::max(1.0, std::round(pixels)))) == 0 &&
            FT_Load_Char(face, FT_ULong(m.code), FT_LOAD_RENDER) == 0;
  if (ok) {
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    // Ink larger than the image gives a negative start: 13 columns in a side of 10 start at -2.
    // The range checks in the loops then clip what falls outside.
    const int left = int(std::floor((side - int(bitmap.width)) / 2.0));
    const int top = int(std::floor((side - int(bitmap.rows)) / 2.0));
    const uint8_t src[3] = {m.r, m.g, m.b};
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      const int y = top + int(row);
      if (y < 0 || y >= side) continue;
      for (unsigned column = 0; column < bitmap.width; ++column) {
        const int x = left + int(column);
        if (x < 0 || x >= side) continue;
        const uint8_t coverage = bitmap.buffer[size_t(row) * size_t(std::abs(bitmap.pitch)) + column];
        Blend(rgba->data() + (size_t(y) * side + x) * 4, src, coverage / 255.0 * (m.a / 255.0));
      }
    }
  }
  // The face belongs to the library, so it is released first.
  if (face) FT_Done_Face(face);
  FT_Done_FreeType(library);
  return ok;
}

// The picture scaled to fit the marker's size, keeping its proportions
// (nearest pixel), with its own alpha.
void DrawPicture(const MarkerLayer& m, double pixels, int side, std::vector<uint8_t>* rgba) {
  // The longer side is fitted to the marker size and each output pixel is mapped back into the
  // picture. A 200 x 100 picture at 50 pixels has scale 0.25 and, in a side of 50, top 12.5: row
  // 12 reads picture row 0, and row 37 maps to 100 and is skipped.
  const double scale = pixels / std::max(m.pictureWidth, m.pictureHeight);
  const double w = m.pictureWidth * scale, h = m.pictureHeight * scale;
  const double left = (side - w) / 2.0, top = (side - h) / 2.0;
  for (int y = 0; y < side; ++y) {
    const double v = (y + 0.5 - top) / scale;
    if (v < 0 || v >= m.pictureHeight) continue;
    for (int x = 0; x < side; ++x) {
      const double u = (x + 0.5 - left) / scale;
      if (u < 0 || u >= m.pictureWidth) continue;
      const uint8_t* in = m.picture.data() + (size_t(v) * m.pictureWidth + size_t(u)) * 4;
      // The picture is stored blue first, while the output buffer is red first.
      const uint8_t src[3] = {in[2], in[1], in[0]};
      Blend(rgba->data() + (size_t(y) * side + x) * 4, src, in[3] / 255.0);
    }
  }
}

// libpng's errors come back here through longjmp: nothing in this frame
// changes after setjmp.
bool EncodePng(png_structp png, png_infop info, FILE* file, int side, const uint8_t* rgba) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) png_write_row(png, rgba + size_t(y) * side * 4);
  png_write_end(png, nullptr);
  return true;
}

bool WritePng(const std::string& path, int side, const std::vector<uint8_t>& rgba) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // EncodePng returns here after success and after a libpng error alike, so the structures and the
  // file are released in one place.
  bool ok = png && info && EncodePng(png, info, file, side, rgba.data());
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  // Buffered data may reach the disk only on closing, so a failed close counts as a failed write.
  if (std::fclose(file) != 0) ok = false;
  return ok;
}

}  // namespace

HRESULT MarkerRasterizer::RasterizeSymbolAsURL(IUnknown* symbol, const char16_t* path, int dpi) {
  if (!symbol || !path || dpi <= 0) return E_INVALIDARG;
  std::vector<MarkerLayer> layers;
  if (!CollectLayers(symbol, &layers)) return E_NOINTERFACE;
  double largest = 0;
  for (const MarkerLayer& m : layers) {
    if (!std::isfinite(m.size) || m.size <= 0) return E_INVALIDARG;
    largest = std::max(largest, m.size);
  }
  // Rounding up keeps the largest layer inside the image: 10 points at 96 dpi are 13.33 pixels,
  // giving a side of 14, while the layer itself is still drawn at 13.33.
  const double sidePixels = std::ceil(largest * dpi / 72.0);
  // The range is checked on the double, before the cast, because converting an infinite or too
  // large value to int is undefined.
  if (!(sidePixels >= 1 && sidePixels <= kMaxSide)) return E_INVALIDARG;
  const int side = static_cast<int>(sidePixels);
  std::vector<uint8_t> rgba(size_t(side) * side * 4, 0);
  for (const MarkerLayer& m : layers) {
    const double pixels = m.size * dpi / 72.0;
    if (m.kind == MarkerLayer::kPicture) DrawPicture(m, pixels, side, &rgba);
    else if (m.kind == MarkerLayer::kShape) DrawShape(m, pixels, side, &rgba);
    else if (!DrawGlyph(m, pixels, side, &rgba)) return E_FAIL;
  }
  const std::string target = nimbrel::win::ToSystemPath(path);
  if (!WritePng(target, side, rgba)) {
    std::remove(target.c_str());
    return E_FAIL;
  }
  return S_OK;
}
