// The placeholder pictures of the resource table, drawn with anti-aliased
// discs and strokes (coverage from the distance to the shape's edge), and the
// PNG encoder that turns them into "PNG" resources.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/plinthos/Resources.h"

namespace nimbrel::plinthos {

namespace {

struct Rgba {
  double r, g, b, a;
};

class Canvas {
 public:
  Canvas(std::vector<uint8_t>& rgba, int size) : rgba_(rgba), size_(size) {}

  // Paints every pixel with the colour at the coverage the function gives for
  // the pixel's centre distance d (negative inside the shape).
  template <class Distance>
  void Fill(const Rgba& colour, Distance distance) {
    for (int y = 0; y < size_; ++y)
      for (int x = 0; x < size_; ++x) {
        const double d = distance(x + 0.5, y + 0.5);
        const double coverage = std::clamp(0.5 - d, 0.0, 1.0);
        if (coverage > 0) Blend(x, y, colour, coverage);
      }
  }

  void Disc(double cx, double cy, double radius, const Rgba& colour) {
    Fill(colour, [=](double x, double y) { return std::hypot(x - cx, y - cy) - radius; });
  }

  void Ring(double cx, double cy, double radius, double width, const Rgba& colour) {
    Fill(colour, [=](double x, double y) { return std::fabs(std::hypot(x - cx, y - cy) - radius) - width / 2; });
  }

  // A stroke with round caps from (x0, y0) to (x1, y1).
  void Stroke(double x0, double y0, double x1, double y1, double width, const Rgba& colour) {
    Fill(colour, [=](double x, double y) {
      const double dx = x1 - x0, dy = y1 - y0;
      const double t = std::clamp(((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
      return std::hypot(x - (x0 + t * dx), y - (y0 + t * dy)) - width / 2;
    });
  }

 private:
  // "Over" compositing in straight alpha.
  void Blend(int x, int y, const Rgba& c, double coverage) {
    uint8_t* p = &rgba_[(size_t(y) * size_t(size_) + size_t(x)) * 4];
    const double srcA = c.a * coverage;
    const double dstA = p[3] / 255.0;
    const double outA = srcA + dstA * (1 - srcA);
    if (outA <= 0) return;
    const double src[3] = {c.r, c.g, c.b};
    for (int i = 0; i < 3; ++i) {
      const double dst = p[i] / 255.0;
      const double v = (src[i] * srcA + dst * dstA * (1 - srcA)) / outA;
      p[i] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    }
    p[3] = static_cast<uint8_t>(std::lround(outA * 255));
  }

  std::vector<uint8_t>& rgba_;
  int size_;
};

struct PngBuffer {
  std::vector<uint8_t>* out;
};

void WriteToVector(png_structp png, png_bytep data, png_size_t length) {
  auto* buffer = static_cast<PngBuffer*>(png_get_io_ptr(png));
  buffer->out->insert(buffer->out->end(), data, data + length);
}

void FlushNothing(png_structp) {}

}  // namespace

// A wall clock at ten past ten: a tile that is still being loaded.
void DrawPendingClock(std::vector<uint8_t>& rgba, int size) {
  Canvas canvas(rgba, size);
  const double c = size / 2.0;
  const double unit = size / 128.0;
  const Rgba face{0.96, 0.96, 0.97, 1}, rim{0.24, 0.26, 0.30, 1}, hand{0.12, 0.12, 0.14, 1}, accent{0.80, 0.15, 0.12, 1};
  canvas.Disc(c, c, 58 * unit, face);
  canvas.Ring(c, c, 55 * unit, 7 * unit, rim);
  for (int i = 0; i < 12; ++i) {
    const double angle = i * std::numbers::pi / 6;
    const double inner = (i % 3 == 0 ? 38 : 42) * unit, outer = 47 * unit;
    canvas.Stroke(c + inner * std::sin(angle), c - inner * std::cos(angle), c + outer * std::sin(angle),
                  c - outer * std::cos(angle), (i % 3 == 0 ? 4.5 : 3) * unit, rim);
  }
  const double hourAngle = (10 + 10 / 60.0) * std::numbers::pi / 6;
  const double minuteAngle = 10 * std::numbers::pi / 30;
  canvas.Stroke(c, c, c + 27 * unit * std::sin(hourAngle), c - 27 * unit * std::cos(hourAngle), 7 * unit, hand);
  canvas.Stroke(c, c, c + 40 * unit * std::sin(minuteAngle), c - 40 * unit * std::cos(minuteAngle), 4.5 * unit, hand);
  canvas.Disc(c, c, 5 * unit, accent);
}

// A red diagonal cross on a transparent ground: a tile that failed to load.
void DrawFailedCross(std::vector<uint8_t>& rgba, int size) {
  Canvas canvas(rgba, size);
  const double unit = size / 128.0;
  const double lo = 26 * unit, hi = 102 * unit;
  const Rgba edge{0.45, 0.03, 0.03, 1}, red{0.86, 0.10, 0.10, 1};
  canvas.Stroke(lo, lo, hi, hi, 24 * unit, edge);
  canvas.Stroke(hi, lo, lo, hi, 24 * unit, edge);
  canvas.Stroke(lo, lo, hi, hi, 17 * unit, red);
  canvas.Stroke(hi, lo, lo, hi, 17 * unit, red);
}

// A white ring with a dark rim round a transparent centre: a marked point,
// drawn in the marker's colour over the picture.
void DrawMarkerRing(std::vector<uint8_t>& rgba, int size) {
  Canvas canvas(rgba, size);
  const double c = size / 2.0;
  const double unit = size / 64.0;
  canvas.Ring(c, c, 27 * unit, 8 * unit, Rgba{0.10, 0.10, 0.10, 0.9});
  canvas.Ring(c, c, 27 * unit, 5 * unit, Rgba{1.0, 1.0, 1.0, 1.0});
}

namespace {
// libpng reports errors by longjmp: keep this frame free of C++ objects.
bool WritePng(png_structp png, png_infop info, png_bytep* rows, PngBuffer* buffer, int width, int height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, buffer, WriteToVector, FlushNothing);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}
}  // namespace

std::vector<uint8_t> EncodePngRgba(const uint8_t* rgba, int width, int height) {
  std::vector<uint8_t> out;
  if (!rgba || width <= 0 || height <= 0) return out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return out;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return out;
  }
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y)
    rows[size_t(y)] = const_cast<png_bytep>(rgba + size_t(y) * size_t(width) * 4);
  PngBuffer buffer{&out};
  const bool ok = WritePng(png, info, rows.data(), &buffer, width, height);
  png_destroy_write_struct(&png, &info);
  if (!ok) out.clear();
  return out;
}

}  // namespace nimbrel::plinthos
