/*
 * Rasterises characters through FreeType on first use, packs them into one alpha atlas per font
 * and draws strings as textured quads from it. The print methods work out an offset and hand over
 * to Draw, which lays out the text, uploads the atlas if it changed and emits the quads. Measuring
 * uses the same glyph cache, so it needs no GL context and may add glyphs that a later Draw
 * uploads. One process-wide mutex guards FreeType and the glyph caches; it is not recursive, so
 * code holding it must not call a method that locks it. gmxfManager owns the fonts it makes and
 * reuses them.
 */
#include "platform/orbicon/Fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/gdi/FontFiles.h"
#include "platform/opengl/GL.h"
#include "platform/windows/Utf.h"

namespace {

// Width and height of each font's atlas in texels; at one byte a texel an atlas takes 1 MB in
// memory.
constexpr int kAtlasSize = 1024;

std::mutex& FontMutex() {
  static std::mutex m;
  return m;
}
std::set<vozBitmapFont*>& LiveFonts() {
  static std::set<vozBitmapFont*> fonts;
  return fonts;
}

// One FreeType library and one fontconfig configuration for the process
// (FreeType faces are not thread-safe: every use holds FontMutex).
FT_Library Library() {
  // Initialised once, on the first call. If FreeType fails to start, the null result is kept and
  // fonts are left without a face.
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) l = nullptr;
    return l;
  }();
  return lib;
}

// Joins UTF-16 surrogate pairs into single code points: D83D DE00 gives 10000 + (3D << 10) + 200 =
// 1F600, all hexadecimal. A lone surrogate passes through as it stands, and a null text gives an
// empty result. Looking at p[1] stays inside the text because at the last character it is the
// terminating zero.
std::u32string CodePoints(const char16_t* text) {
  std::u32string out;
  for (const char16_t* p = text; p && *p; ++p) {
    char32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(p[1]) - 0xDC00);
      ++p;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

// The FreeType face, the glyph cache and the atlas of one font. Measures are stored in em units,
// that is pixels divided by the pixel size, so they do not depend on the size the glyphs were
// rendered at.
struct vozBitmapFont::Impl {
  struct Glyph {
    double advance = 0;                     // units
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the bitmap's box from the pen, units
    float u0 = 0, v0 = 0, u1 = 0, v1 = 0;   // in the atlas
    bool ink = false;
  };
  std::string file;
  FT_Face face = nullptr;
  int pixels = 48;
  // Stand in for the face's own metrics when no face could be loaded, so that text still has a
  // height of 1 unit.
  double ascender = 0.75, descender = -0.25;
  std::unordered_map<char32_t, Glyph> glyphs;
  std::vector<uint8_t> atlas = std::vector<uint8_t>(size_t(kAtlasSize) * kAtlasSize, 0);
  // Shelf packing: glyphs fill a row from left to right, and shelfH is the tallest glyph of that
  // row so far. Everything starts at 1 and keeps one texel apart, so that linear filtering does
  // not pick up a neighbour's edge.
  int shelfX = 1, shelfY = 1, shelfH = 0;
  // The atlas in memory differs from the texture; Draw uploads it and clears this.
  bool dirty = true;
  HGLRC context = nullptr;
  GLuint texture = 0;

  // Call with FontMutex held.
  const Glyph& Get(char32_t c) {
    auto it = glyphs.find(c);
    if (it != glyphs.end()) return it->second;
    Glyph g;
    if (face && FT_Load_Char(face, c, FT_LOAD_RENDER) == 0) {
      const FT_GlyphSlot slot = face->glyph;
      // FreeType gives advances in 64ths of a pixel: 1536 is 24 pixels, which at 48 pixels to the
      // em is 0.5 units.
      g.advance = slot->advance.x / 64.0 / pixels;
      const int w = int(slot->bitmap.width), h = int(slot->bitmap.rows);
      if (w > 0 && h > 0) {
        if (shelfX + w + 1 > kAtlasSize) {
          shelfX = 1;
          shelfY += shelfH + 1;
          shelfH = 0;
        }
        // Once the atlas is full, a new glyph keeps its advance but gets no ink: the text keeps
        // its spacing and the character is not drawn.
        if (shelfY + h + 1 <= kAtlasSize) {
          for (int r = 0; r < h; ++r) {
            const uint8_t* src = slot->bitmap.buffer + r * slot->bitmap.pitch;
            // Atlas rows go upwards (GL order): the bitmap's top row last.
            uint8_t* dst = atlas.data() + size_t(shelfY + (h - 1 - r)) * kAtlasSize + shelfX;
            std::copy(src, src + w, dst);
          }
          g.u0 = float(shelfX) / kAtlasSize;
          g.v0 = float(shelfY) / kAtlasSize;
          g.u1 = float(shelfX + w) / kAtlasSize;
          g.v1 = float(shelfY + h) / kAtlasSize;
          g.x0 = double(slot->bitmap_left) / pixels;
          g.x1 = double(slot->bitmap_left + w) / pixels;
          g.y1 = double(slot->bitmap_top) / pixels;
          g.y0 = double(slot->bitmap_top - h) / pixels;
          g.ink = true;
          shelfX += w + 1;
          shelfH = std::max(shelfH, h);
          dirty = true;
        }
      }
    }
    // Failures and blanks are cached too, so each character is loaded once. References into an
    // unordered_map survive later insertions, so callers may hold the result while further glyphs
    // are added.
    return glyphs.emplace(c, g).first->second;
  }
  double Kerning(char32_t a, char32_t b) const {
    if (!face || !FT_HAS_KERNING(face)) return 0;
    FT_Vector k{};
    if (FT_Get_Kerning(face, FT_Get_Char_Index(face, a), FT_Get_Char_Index(face, b), FT_KERNING_DEFAULT, &k) != 0)
      return 0;
    return k.x / 64.0 / pixels;
  }
};

vozBitmapFont::vozBitmapFont(HDC, int* slot, const char16_t* faceName, double height, int flags)
    : faceName_(faceName ? faceName : u""), height_(height), flags_(flags), impl_(new Impl) {
  if (slot) *slot = 0;
  std::lock_guard<std::mutex> lock(FontMutex());
  LiveFonts().insert(this);
  // A height of 0 or less renders at 48 pixels; others are rounded and kept within 8 to 128, which
  // bounds the atlas space a glyph takes. Only the sharpness depends on this, as the measures are
  // divided by it again.
  impl_->pixels = std::clamp(int(std::lround(height > 0 ? height : 48.0)), 8, 128);
  std::string file = nimbrel::gdi::MatchFontFile(nimbrel::win::Utf16ToUtf8(faceName_));
  FT_Library lib = Library();
  // The fallback file is tried both when no file matches the name and when the matched file does
  // not open. If that fails as well the font stays usable, but its glyphs have no advance and no
  // ink.
  if (lib && (file.empty() || FT_New_Face(lib, file.c_str(), 0, &impl_->face) != 0)) {
    impl_->face = nullptr;
    file = nimbrel::gdi::FallbackFontFile();
    if (FT_New_Face(lib, file.c_str(), 0, &impl_->face) != 0) impl_->face = nullptr;
  }
  if (impl_->face) {
    impl_->file = file;
    FT_Set_Pixel_Sizes(impl_->face, 0, FT_UInt(impl_->pixels));
    impl_->ascender = impl_->face->size->metrics.ascender / 64.0 / impl_->pixels;
    impl_->descender = impl_->face->size->metrics.descender / 64.0 / impl_->pixels;
  }
}

vozBitmapFont::~vozBitmapFont() {
  std::lock_guard<std::mutex> lock(FontMutex());
  LiveFonts().erase(this);
  // A texture name means something only in its own context; deleting it while another is current
  // could hit an unrelated texture with the same number.
  if (impl_->texture && wglGetCurrentContext() == impl_->context) glDeleteTextures(1, &impl_->texture);
  if (impl_->face) FT_Done_Face(impl_->face);
}

const std::string& vozBitmapFont::GetFontFile() const { return impl_->file; }

void vozBitmapFont::ResetAllGrids() {
  std::lock_guard<std::mutex> lock(FontMutex());
  for (vozBitmapFont* f : LiveFonts()) f->cells_.clear();
}

void vozBitmapFont::GetStringRect(const char16_t* line, double rect[4]) const {
  std::lock_guard<std::mutex> lock(FontMutex());
  const std::u32string cps = CodePoints(line);
  double width = 0;
  for (size_t i = 0; i < cps.size(); ++i) {
    width += impl_->Get(cps[i]).advance;
    if (i + 1 < cps.size()) width += impl_->Kerning(cps[i], cps[i + 1]);
  }
  if (cps.empty()) {
    rect[0] = rect[1] = rect[2] = rect[3] = 0;
    return;
  }
  rect[0] = 0;
  rect[1] = impl_->descender;
  rect[2] = width;
  rect[3] = impl_->ascender;
}
void vozBitmapFont::GetStringRect(const char16_t* line, const double offset[2], double rect[4]) const {
  GetStringRect(line, rect);
  rect[0] += offset[0];
  rect[2] += offset[0];
  rect[1] += offset[1];
  rect[3] += offset[1];
}

// Turns the alignment bits into the shift that moves the text's rectangle to the origin. For a
// rectangle 0, -0.25, 4, 0.75 full centring (0xF) gives -2, -0.25. Alignment 0 means no shift for
// printing, but counts as 0xF when centreWhenNone is set. It locks FontMutex through
// GetStringRect, so the caller must not hold it.
void vozBitmapFont::AlignmentOffset(const char16_t* line, bool centreWhenNone, double offset[2]) const {
  double r[4];
  GetStringRect(line, r);
  int a = alignment_;
  if (a == 0) {
    if (!centreWhenNone) {
      offset[0] = offset[1] = 0;
      return;
    }
    a = 0xF;
  }
  switch (a & 3) {
    case 3: offset[0] = -(r[0] + r[2]) / 2; break;
    case 2: offset[0] = -r[2]; break;
    default: offset[0] = -r[0]; break;
  }
  switch ((a >> 2) & 3) {
    case 3: offset[1] = -(r[1] + r[3]) / 2; break;
    case 1: offset[1] = -r[1]; break;
    case 2: offset[1] = -r[3]; break;
    default: offset[1] = 0; break;
  }
}

void vozBitmapFont::CalculateStringOffsetVect(const char16_t* line, double offset[2], bool* empty) const {
  AlignmentOffset(line, true, offset);
  if (empty) {
    // Taken only after AlignmentOffset has returned, since that call locks the same mutex.
    std::lock_guard<std::mutex> lock(FontMutex());
    bool ink = false;
    for (char32_t c : CodePoints(line)) ink = ink || impl_->Get(c).ink;
    *empty = !ink;
  }
}

bool vozBitmapFont::AddRectangleToGrid(const RECT& cell) {
  for (const RECT& r : cells_) {
    // Rectangles that merely share an edge do not conflict: 0..10 and 10..20 both fit.
    if (cell.left < r.right && r.left < cell.right && cell.top < r.bottom && r.top < cell.bottom) return false;
  }
  cells_.push_back(cell);
  return true;
}

// Draws with the pen starting at x on baseline y. The call is counted even when no context is
// current or nothing is visible.
void vozBitmapFont::Draw(const char16_t* text, double x, double y) {
  ++printCount_;
  if (wglGetCurrentContext() == nullptr) return;
  std::lock_guard<std::mutex> lock(FontMutex());
  Impl& im = *impl_;
  const std::u32string cps = CodePoints(text);
  // Lay out first: new glyphs land in the atlas before it is uploaded.
  struct Quad {
    double x0, y0, x1, y1;
    float u0, v0, u1, v1;
  };
  std::vector<Quad> quads;
  double pen = x;
  for (size_t i = 0; i < cps.size(); ++i) {
    const Impl::Glyph& g = im.Get(cps[i]);
    if (g.ink) quads.push_back({pen + g.x0, y + g.y0, pen + g.x1, y + g.y1, g.u0, g.v0, g.u1, g.v1});
    pen += g.advance;
    if (i + 1 < cps.size()) pen += im.Kerning(cps[i], cps[i + 1]);
  }
  if (quads.empty()) return;
  const HGLRC current = wglGetCurrentContext();
  if (im.context != current || !im.texture) {
    // A new context: the atlas goes up again (the old name belongs to the
    // old context and goes with it).
    im.context = current;
    im.texture = 0;
    glGenTextures(1, &im.texture);
    im.dirty = true;
  }
  // The state changed below is saved here and restored at the end, so the caller's drawing is not
  // affected. Pixel store settings are client state and need their own push.
  glPushAttrib(GL_ENABLE_BIT | GL_TEXTURE_BIT | GL_COLOR_BUFFER_BIT | GL_PIXEL_MODE_BIT);
  glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
  glBindTexture(GL_TEXTURE_2D, im.texture);
  if (im.dirty) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA8, kAtlasSize, kAtlasSize, 0, GL_ALPHA, GL_UNSIGNED_BYTE, im.atlas.data());
    im.dirty = false;
  }
  glEnable(GL_TEXTURE_2D);
  glDisable(GL_LIGHTING);
  glDisable(GL_CULL_FACE);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glBegin(GL_QUADS);
  for (const Quad& q : quads) {
    glTexCoord2f(q.u0, q.v0);
    glVertex2d(q.x0, q.y0);
    glTexCoord2f(q.u1, q.v0);
    glVertex2d(q.x1, q.y0);
    glTexCoord2f(q.u1, q.v1);
    glVertex2d(q.x1, q.y1);
    glTexCoord2f(q.u0, q.v1);
    glVertex2d(q.x0, q.y1);
  }
  glEnd();
  glBindTexture(GL_TEXTURE_2D, 0);
  glPopClientAttrib();
  glPopAttrib();
}

void vozBitmapFont::PrintString(const char16_t* text, double offset) {
  double o[2];
  AlignmentOffset(text, false, o);
  Draw(text, o[0] + offset, o[1]);
}
void vozBitmapFont::FastPrintString(const char16_t* text) {
  double o[2];
  AlignmentOffset(text, false, o);
  Draw(text, o[0], o[1]);
}
void vozBitmapFont::FastPrintString(const char16_t* text, const double offset[2]) {
  Draw(text, offset ? offset[0] : 0.0, offset ? offset[1] : 0.0);
}
void vozBitmapFont::FastPrintEmptyString(const char16_t*) { ++printCount_; }
void vozBitmapFont::FastPrintEmptyString(const char16_t*, const RECT&) { ++printCount_; }

gmxfManager::gmxfManager() = default;
gmxfManager::~gmxfManager() {
  for (Slot& s : slots_) delete s.font;
}
void gmxfManager::SetFont(HDC dc, int lo, int hi, const char16_t* faceName, double size, int style, bool) {
  // A font is reused when face and size are equal and its range covers lo..hi. It may then serve
  // several styles, so the alignment is set again on each call and the latest one holds.
  const std::u16string face = faceName ? faceName : u"";
  style_ = style;
  for (Slot& s : slots_) {
    if (s.face == face && s.size == size && s.lo <= lo && s.hi >= hi) {
      current_ = s.font;
      current_->SetAlignment(style >> 4);
      return;
    }
  }
  int slot = 0;
  Slot s{face, size, lo, hi, new vozBitmapFont(dc, &slot, face.c_str(), size, style)};
  slots_.push_back(s);
  current_ = s.font;
  current_->SetAlignment(style >> 4);
}
