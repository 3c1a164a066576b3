#include "platform/rendalia/MarkerRasterizer.h"

#include <png.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/objectmodel/Symbols.h"
#include "platform/windows/Files.h"

namespace {

struct Disc {
  double size = 0;  // points
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

template <class T>
T* Ask(IUnknown* object) {
  T* out = nullptr;
  if (object && SUCCEEDED(object->QueryInterface(T::kIID, reinterpret_cast<void**>(&out)))) return out;
  return nullptr;
}

bool MarkerDisc(IMarkerSymbol* marker, Disc* disc) {
  if (FAILED(marker->get_Size(&disc->size))) return false;
  IColor* color = nullptr;
  if (SUCCEEDED(marker->get_Color(&color)) && color) {
    LONG rgb = 0;
    BYTE alpha = 255;
    color->get_RGB(&rgb);
    color->get_Transparency(&alpha);
    color->Release();
    disc->r = static_cast<uint8_t>(rgb & 0xFF);
    disc->g = static_cast<uint8_t>((rgb >> 8) & 0xFF);
    disc->b = static_cast<uint8_t>((rgb >> 16) & 0xFF);
    disc->a = alpha;
  }
  return true;
}

// The discs of the symbol, first to last; false when it is no marker.
bool CollectDiscs(IUnknown* symbol, std::vector<Disc>* discs) {
  if (IMarkerSymbol* marker = Ask<IMarkerSymbol>(symbol)) {
    Disc disc;
    const bool ok = MarkerDisc(marker, &disc);
    marker->Release();
    if (ok) discs->push_back(disc);
    return ok;
  }
  ILayeredSymbol* layered = Ask<ILayeredSymbol>(symbol);
  if (!layered) return false;
  LONG count = 0;
  layered->get_LayerCount(&count);
  for (LONG i = 0; i < count; ++i) {
    IUnknown* layer = nullptr;
    if (FAILED(layered->get_Layer(i, &layer)) || !layer) continue;
    if (IMarkerSymbol* marker = Ask<IMarkerSymbol>(layer)) {
      Disc disc;
      if (MarkerDisc(marker, &disc)) discs->push_back(disc);
      marker->Release();
    }
    layer->Release();
  }
  layered->Release();
  return !discs->empty();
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
  bool ok = png && info && EncodePng(png, info, file, side, rgba.data());
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  if (std::fclose(file) != 0) ok = false;
  return ok;
}

}  // namespace

HRESULT MarkerRasterizer::RasterizeSymbolAsURL(IUnknown* symbol, const char16_t* path, int dpi) {
  if (!symbol || !path || dpi <= 0) return E_INVALIDARG;
  std::vector<Disc> discs;
  if (!CollectDiscs(symbol, &discs)) return E_NOINTERFACE;
  double largest = 0;
  for (const Disc& d : discs) {
    if (!std::isfinite(d.size) || d.size <= 0) return E_INVALIDARG;
    largest = std::max(largest, d.size);
  }
  const double sidePixels = std::ceil(largest * dpi / 72.0);
  if (!(sidePixels >= 1 && sidePixels <= kMaxSide)) return E_INVALIDARG;
  const int side = static_cast<int>(sidePixels);
  std::vector<uint8_t> rgba(size_t(side) * side * 4, 0);
  const double centre = side / 2.0;
  for (const Disc& d : discs) {
    const double radius = d.size * dpi / 72.0 / 2.0;
    const double a = d.a / 255.0;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const double dx = x + 0.5 - centre, dy = y + 0.5 - centre;
        if (dx * dx + dy * dy > radius * radius) continue;
        uint8_t* p = rgba.data() + (size_t(y) * side + x) * 4;
        const double below = p[3] / 255.0;
        const double out = a + below * (1 - a);
        const uint8_t src[3] = {d.r, d.g, d.b};
        for (int c = 0; c < 3; ++c)
          p[c] = static_cast<uint8_t>(out > 0 ? std::lround((src[c] * a + p[c] * below * (1 - a)) / out) : 0);
        p[3] = static_cast<uint8_t>(std::lround(out * 255));
      }
    }
  }
  const std::string target = nimbrel::win::ToSystemPath(path);
  if (!WritePng(target, side, rgba)) {
    std::remove(target.c_str());
    return E_FAIL;
  }
  return S_OK;
}
