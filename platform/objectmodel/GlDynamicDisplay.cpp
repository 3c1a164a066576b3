/*
 * Keeps a set of glyphs and paints them at window positions with fixed-function OpenGL, so drawing
 * needs a current context. The create calls add a Glyph to glyphs_ and hand it out; SetGlyph puts
 * one in a slot of selected_, from which the draw calls take it. A bitmap glyph carries ready
 * pixels, while a text glyph carries only a look, and cairo rasterises the string on each draw.
 * Both paths end in DrawPixelsAt, which expects packed, bottom-up, premultiplied rows. Calls that
 * pass their argument checks also append a line to calls_.
 */
#include "platform/objectmodel/GlDynamicDisplay.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/gdi/FontFiles.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/TextStyle.h"
#include "platform/opengl/GL.h"
#include "platform/plinthos/Utf8Util.h"
#include "platform/rendalia/MDrBitmap.h"

namespace nimbrel::om {

namespace {

// Premultiplied pixels (blue, green, red, alpha), bottom row first, drawn
// with their lower left corner at window pixel (x, y) of the viewport;
// every state changed is put back.
void DrawPixelsAt(LONG x, LONG y, int width, int height, const uint32_t* bottomUp) {
  if (width <= 0 || height <= 0 || bottomUp == nullptr) return;
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  if (viewport[2] <= 0 || viewport[3] <= 0) return;
  glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_CURRENT_BIT | GL_PIXEL_MODE_BIT);
  glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
  // Rows arrive packed at 4 bytes a pixel; a row length or skip left set by the caller would shear
  // or shift the image.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_LIGHTING);
  glDisable(GL_TEXTURE_2D);
  glDisable(GL_FOG);
  glEnable(GL_BLEND);
  // Colour is already multiplied by alpha, so the source factor is one. Half-covered white is
  // stored as 128 and adds 128 over black; GL_SRC_ALPHA would halve it again to about 64.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  // One unit becomes one pixel with the origin at the viewport's lower left, so the glBitmap
  // offsets below are plain pixel counts.
  glOrtho(0, viewport[2], 0, viewport[3], -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  // The raster position is set inside the viewport and moved from there, so
  // that a glyph partly outside the window still draws its inside part.
  glRasterPos2i(0, 0);
  glBitmap(0, 0, 0, 0, float(x), float(y), nullptr);
  glDrawPixels(width, height, GL_BGRA, GL_UNSIGNED_BYTE, bottomUp);
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPopClientAttrib();
  glPopAttrib();
}

// The 1e9 limit keeps the later std::lround results, less half a glyph, inside a 32-bit LONG. On
// false, x and y may already have been written.
bool PointCoords(IUnknown* point, double* x, double* y) {
  Ref<IPoint> p = QueryAs<IPoint>(point);
  return p && SUCCEEDED(p->QueryCoords(x, y)) && std::isfinite(*x) && std::isfinite(*y) && std::fabs(*x) < 1e9 &&
         std::fabs(*y) < 1e9;
}

std::string Number(double v) { return std::to_string(std::lround(v)); }

// The cairo face of a family's font file (the fallback face when the
// family's cannot be loaded), its FreeType face freed with it; null when no
// face loads. The faces are opened through the fontconfig match the GDI
// fonts use, not cairo's own font selection.
cairo_font_face_t* FontFace(const std::string& family) {
  static std::mutex mutex;
  // Initialised once for the process; a failure is kept as null, so later calls return no face
  // without trying again.
  static FT_Library library = [] {
    FT_Library l = nullptr;
    return FT_Init_FreeType(&l) == 0 ? l : nullptr;
  }();
  if (library == nullptr) return nullptr;
  FT_Face face = nullptr;
  const std::string file = nimbrel::gdi::MatchFontFile(family);
  {
    // FreeType faces of one library are made and freed one at a time; cairo
    // may free a former face while a new one is made, so the lock is not
    // held across cairo's calls.
    std::lock_guard<std::mutex> lock(mutex);
    // The fallback is opened both when no file matched and when the matched file fails to load.
    if ((file.empty() || FT_New_Face(library, file.c_str(), 0, &face) != 0) &&
        FT_New_Face(library, nimbrel::gdi::FallbackFontFile(), 0, &face) != 0)
      return nullptr;
  }
  cairo_font_face_t* cairoFace = cairo_ft_font_face_create_for_ft_face(face, 0);
  static cairo_user_data_key_t key;
  // cairo may keep the face in its caches after the caller's destroy, so the FreeType face is
  // freed by this callback, when cairo drops its last reference, and not by the caller.
  if (cairo_font_face_set_user_data(cairoFace, &key, face, [](void* f) {
        std::lock_guard<std::mutex> done(mutex);
        FT_Done_Face(static_cast<FT_Face>(f));
      }) != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(cairoFace);
    std::lock_guard<std::mutex> lock(mutex);
    FT_Done_Face(face);
    return nullptr;
  }
  return cairoFace;
}

}  // namespace

// One type serves both kinds: text tells which group of fields is meaningful, and the draw calls
// test it before using them.
struct GlDynamicDisplay::Glyph final : IGlyphSymbol {
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == IGlyphSymbol::kIID ? static_cast<IGlyphSymbol*>(this) : nullptr;
  }
  bool text = false;
  // A bitmap glyph's pixels, bottom row first.
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  // A text glyph's look.
  std::string family;
  double points = kTextElementDefaultSize;
  ULONG colour = 0;
};

GlDynamicDisplay::~GlDynamicDisplay() {
  // Only the list's own reference is dropped; a glyph that a caller still holds lives on.
  for (Glyph* g : glyphs_) g->Release();
}

// Each cast selects the base whose vtable the caller expects. IUnknown always goes through the
// same base, so that identity comparisons hold.
void* GlDynamicDisplay::Find(REFIID riid) {
  if (riid == IID_IUnknown || riid == IDynamicGlyphFactory::kIID) return static_cast<IDynamicGlyphFactory*>(this);
  if (riid == IDynamicBitmapGlyphs::kIID) return static_cast<IDynamicBitmapGlyphs*>(this);
  if (riid == IDynamicSymbolState::kIID) return static_cast<IDynamicSymbolState*>(this);
  if (riid == IDynamicScreenDrawing::kIID) return static_cast<IDynamicScreenDrawing*>(this);
  return nullptr;
}

// Matches by address without calling into the argument, so a foreign or already deleted glyph, or
// null, simply yields null. The cast chain is the one used when glyphs are handed out, which keeps
// the addresses comparable.
GlDynamicDisplay::Glyph* GlDynamicDisplay::Ours(IUnknown* glyph) const {
  for (Glyph* g : glyphs_)
    if (static_cast<IUnknown*>(static_cast<IGlyphSymbol*>(g)) == glyph) return g;
  return nullptr;
}

HRESULT GlDynamicDisplay::CreateGlyph(IUnknown* symbol, IUnknown** glyph) {
  if (glyph == nullptr) return E_POINTER;
  *glyph = nullptr;
  if (!QueryAs<IGlyphSymbol>(symbol)) return E_INVALIDARG;
  auto* g = new Glyph();
  g->text = true;
  // The look is copied now; later changes to the symbol do not reach this glyph.
  const TextStyle style = ReadTextStyle(symbol);
  g->family = style.family;
  // A size of 0 or less, or of 1000 or more, leaves the default in place.
  if (style.points > 0 && style.points < 1000) g->points = style.points;
  g->colour = style.colour;
  glyphs_.push_back(g);
  // The reference from new belongs to glyphs_; this second one belongs to the caller.
  g->AddRef();
  *glyph = static_cast<IGlyphSymbol*>(g);
  calls_.push_back("text glyph " + g->family + " " + Number(g->points));
  return S_OK;
}

HRESULT GlDynamicDisplay::DeleteGlyph(IUnknown* glyph) {
  Glyph* g = Ours(glyph);
  if (g == nullptr) return E_INVALIDARG;
  // The slots hold no reference, so each one naming this glyph is cleared before the release, or a
  // later draw would read freed memory.
  for (Glyph*& s : selected_)
    if (s == g) s = nullptr;
  glyphs_.erase(std::find(glyphs_.begin(), glyphs_.end(), g));
  calls_.push_back(g->text ? "delete text glyph" : "delete bitmap glyph");
  g->Release();
  return S_OK;
}

HRESULT GlDynamicDisplay::CreateBitmapGlyph(LONG, HBITMAP bitmap, VARIANT_BOOL, IUnknown*, IUnknown** glyph) {
  if (glyph == nullptr) return E_POINTER;
  *glyph = nullptr;
  const nimbrel::rendalia::MDr_BITMAP source(bitmap, nimbrel::rendalia::MDr_BITMAP::kDirectAccess);
  if (!source.IsValid()) return E_INVALIDARG;
  auto* g = new Glyph();
  g->width = source.Width();
  g->height = source.Height();
  try {
    g->pixels.resize(size_t(g->width) * size_t(g->height));
  } catch (const std::bad_alloc&) {
    g->Release();
    return E_OUTOFMEMORY;
  }
  for (int row = 0; row < g->height; ++row) {
    // Rows are stored bottom first: with a top-down source of height 3, row 0 is copied from
    // source row 2.
    const int from = source.TopDown() ? g->height - 1 - row : row;
    std::memcpy(&g->pixels[size_t(row) * size_t(g->width)], source.Pixels() + size_t(from) * size_t(g->width),
                size_t(g->width) * 4);
  }
  glyphs_.push_back(g);
  g->AddRef();
  *glyph = static_cast<IGlyphSymbol*>(g);
  calls_.push_back("bitmap glyph " + std::to_string(g->width) + " x " + std::to_string(g->height));
  return S_OK;
}

HRESULT GlDynamicDisplay::SetGlyph(LONG kind, IUnknown* glyph) {
  if (kind != 0 && kind != 2) return E_INVALIDARG;
  Glyph* g = nullptr;
  if (glyph != nullptr && (g = Ours(glyph)) == nullptr) return E_INVALIDARG;
  // Null empties the slot. The glyph's kind is not checked here; slot 0 is read by
  // DrawScreenMarker and slot 2 by DrawScreenText, which skip a glyph of the other kind.
  selected_[kind] = g;
  calls_.push_back("select " + std::to_string(kind) + (g ? "" : " none"));
  return S_OK;
}

HRESULT GlDynamicDisplay::DrawScreenMarker(IUnknown* point) {
  double x = 0, y = 0;
  if (!PointCoords(point, &x, &y)) return E_INVALIDARG;
  calls_.push_back("marker at " + Number(x) + " " + Number(y));
  const Glyph* g = selected_[0];
  if (g == nullptr || g->text) return S_OK;
  // Centres the glyph: 16 pixels wide at x = 100 covers columns 92 to 107. y counts upwards from
  // the viewport's bottom.
  DrawPixelsAt(std::lround(x) - g->width / 2, std::lround(y) - g->height / 2, g->width, g->height, g->pixels.data());
  return S_OK;
}

HRESULT GlDynamicDisplay::DrawScreenText(IUnknown* point, BSTR text) {
  double x = 0, y = 0;
  if (!PointCoords(point, &x, &y)) return E_INVALIDARG;
  const std::string utf8 = String(text ? text : u"").ToUtf8();
  calls_.push_back("text " + utf8 + " at " + Number(x) + " " + Number(y));
  const Glyph* g = selected_[2];
  if (g == nullptr || !g->text || utf8.empty()) return S_OK;
  // The text laid out by cairo in the glyph's face, centred at the point.
  const double pixelSize = g->points * 96.0 / 72.0;
  cairo_font_face_t* face = FontFace(g->family);
  if (face == nullptr) return S_OK;
  // The real surface's size depends on the text's extents, so a 1 by 1 surface is used just to
  // measure.
  cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* measure = cairo_create(probe);
  cairo_set_font_face(measure, face);
  // Points become pixels at 96 to the inch: 12 points give 16 pixels.
  cairo_set_font_size(measure, pixelSize);
  cairo_font_extents_t font{};
  cairo_font_extents(measure, &font);
  cairo_text_extents_t extents{};
  cairo_text_extents(measure, utf8.c_str(), &extents);
  cairo_destroy(measure);
  cairo_surface_destroy(probe);
  // The larger of advance and ink width, plus a spare column: 40.2 gives 42. A width of 1
  // therefore means there is nothing to draw.
  const int width = int(std::ceil(std::max(extents.x_advance, extents.width))) + 1;
  // Taken from the font and not from the ink, so strings in one face and size share a baseline
  // whatever their letters.
  const int height = int(std::ceil(font.ascent + font.descent));
  if (width <= 1 || height <= 0 || width > 8192 || height > 8192) {
    cairo_font_face_destroy(face);
    return S_OK;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    cairo_font_face_destroy(face);
    return E_OUTOFMEMORY;
  }
  cairo_t* cr = cairo_create(surface);
  cairo_set_font_face(cr, face);
  cairo_set_font_size(cr, pixelSize);
  // Red sits in the low byte: 0xFF8000 means red 0, green 128, blue 255.
  cairo_set_source_rgb(cr, (g->colour & 0xFF) / 255.0, ((g->colour >> 8) & 0xFF) / 255.0,
                       ((g->colour >> 16) & 0xFF) / 255.0);
  // cairo places text by its baseline, which lies one ascent below the top row.
  cairo_move_to(cr, 0, font.ascent);
  cairo_show_text(cr, utf8.c_str());
  cairo_destroy(cr);
  cairo_font_face_destroy(face);
  cairo_surface_flush(surface);
  // cairo's rows run top-down with a stride of their own.
  const int stride = cairo_image_surface_get_stride(surface);
  const uint8_t* data = cairo_image_surface_get_data(surface);
  std::vector<uint32_t> bottomUp(size_t(width) * size_t(height));
  // Flips the rows and drops the stride padding, as DrawPixelsAt needs: at height 20, row 0 comes
  // from cairo's row 19.
  for (int row = 0; row < height; ++row)
    std::memcpy(&bottomUp[size_t(row) * size_t(width)], data + size_t(height - 1 - row) * size_t(stride),
                size_t(width) * 4);
  cairo_surface_destroy(surface);
  DrawPixelsAt(std::lround(x) - width / 2, std::lround(y) - height / 2, width, height, bottomUp.data());
  return S_OK;
}

}  // namespace nimbrel::om
