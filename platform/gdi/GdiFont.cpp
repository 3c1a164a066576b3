/*
 * Keeps each logical font as a handle-table object holding a copy of its LOGFONTW, and a
 * process-wide map from device context to the font handle selected into it. No FreeType face lives
 * between calls: GetTextMetricsW reads the selected handle, looks up its object and has the face
 * opened, measured and closed again. The map and FreeType have separate locks, and the map's lock
 * is released before measuring starts.
 */
#include "platform/gdi/GdiFont.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/gdi/FontFiles.h"
#include "platform/windows/Handles.h"
#include "platform/windows/Utf.h"

namespace {

constexpr LONG kDefaultHeight = 16;

class FontObject final : public nimbrel::win::KernelObject {
 public:
  explicit FontObject(const LOGFONTW& font) : description(font) {}
  LOGFONTW description;
};

// The map holds handle values and does not own the font objects, so DestroyFont has to clear a
// font's entries itself.
struct Selections {
  std::mutex mutex;
  std::map<HDC, HFONT> selected;
};
Selections& DcFonts() {
  static Selections* s = new Selections;  // outlives other static destructors
  return *s;
}

std::shared_ptr<FontObject> Lookup(const void* handle) {
  return nimbrel::win::LookupHandleAs<FontObject>(const_cast<void*>(handle));
}

std::string FaceName(const LOGFONTW& font) {
  std::u16string name;
  // A name that fills all 32 units has no terminating zero, so the array length ends the loop as
  // well.
  for (int i = 0; i < LF_FACESIZE && font.lfFaceName[i] != 0; ++i) name.push_back(font.lfFaceName[i]);
  return nimbrel::win::Utf16ToUtf8(name);
}

// FreeType faces are not thread-safe: every use holds this.
std::mutex& FaceMutex() {
  static std::mutex m;
  return m;
}
FT_Library Library() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) l = nullptr;
    return l;
  }();
  return lib;
}

bool Measure(const LOGFONTW& font, TEXTMETRICW* tm) {
  const LONG em = font.lfHeight == 0 ? kDefaultHeight : std::labs(font.lfHeight);
  // Held across MatchFontFile, which takes its own lock inside this one. That function never calls
  // back here, so the two locks cannot be taken in the reverse order.
  std::lock_guard<std::mutex> lock(FaceMutex());
  FT_Library lib = Library();
  if (lib == nullptr) return false;
  std::string file = nimbrel::gdi::MatchFontFile(FaceName(font));
  FT_Face face = nullptr;
  if (file.empty() || FT_New_Face(lib, file.c_str(), 0, &face) != 0) {
    face = nullptr;
    if (FT_New_Face(lib, nimbrel::gdi::FallbackFontFile(), 0, &face) != 0) return false;
  }
  const bool sized = FT_Set_Pixel_Sizes(face, 0, FT_UInt(std::min<LONG>(em, 4096))) == 0;
  LONG xWidth = 0, maxWidth = 0;
  // FreeType gives these sizes in 64ths of a pixel: an advance of 590 is 9.22 and rounds to 9.
  if (sized && FT_Load_Char(face, 'x', FT_LOAD_DEFAULT) == 0) xWidth = LONG(std::lround(face->glyph->advance.x / 64.0));
  if (sized) maxWidth = LONG(std::lround(face->size->metrics.max_advance / 64.0));
  const LONG ascent = sized ? LONG(std::lround(face->size->metrics.ascender / 64.0)) : 0;
  // FreeType's descender is negative below the baseline while tmDescent counts downwards as
  // positive, so -256 becomes 4.
  const LONG descent = sized ? LONG(std::lround(-face->size->metrics.descender / 64.0)) : 0;
  // Closed before the size check, so that the failing exit releases the face too.
  FT_Done_Face(face);
  if (!sized) return false;
  *tm = TEXTMETRICW{};
  tm->tmHeight = em;
  tm->tmAscent = ascent;
  tm->tmDescent = descent;
  tm->tmAveCharWidth = xWidth;
  tm->tmMaxCharWidth = maxWidth;
  tm->tmWeight = font.lfWeight == 0 ? FW_NORMAL : font.lfWeight;
  tm->tmDigitizedAspectX = tm->tmDigitizedAspectY = 96;
  tm->tmFirstChar = 0x20;
  tm->tmLastChar = 0xFFFC;
  tm->tmDefaultChar = 0x1F;
  tm->tmBreakChar = 0x20;
  tm->tmItalic = font.lfItalic;
  tm->tmUnderlined = font.lfUnderline;
  tm->tmStruckOut = font.lfStrikeOut;
  tm->tmCharSet = font.lfCharSet;
  return true;
}

}  // namespace

HFONT CreateFontIndirectW(const LOGFONTW* font) {
  if (font == nullptr) return nullptr;
  return static_cast<HFONT>(nimbrel::win::RegisterHandle(std::make_shared<FontObject>(*font)));
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  if (dc == nullptr || !Lookup(object)) return nullptr;
  Selections& s = DcFonts();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A context seen for the first time gets a null slot here, which makes the answer null for its
  // first selection.
  HFONT& slot = s.selected[dc];
  HFONT previous = slot;
  slot = static_cast<HFONT>(object);
  return previous;
}

BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics) {
  if (dc == nullptr || metrics == nullptr) return FALSE;
  HFONT font = nullptr;
  {
    Selections& s = DcFonts();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.selected.find(dc);
    if (it != s.selected.end()) font = it->second;
  }
  const std::shared_ptr<FontObject> object = Lookup(font);
  if (!object) return FALSE;
  return Measure(object->description, metrics) ? TRUE : FALSE;
}

void GetI18DefaultFont(LOGFONTW* font) {
  if (font == nullptr) return;
  *font = LOGFONTW{};
  font->lfHeight = -kDefaultHeight;
  font->lfWeight = FW_NORMAL;
  font->lfCharSet = DEFAULT_CHARSET;
  const std::u16string name = nimbrel::win::Utf8ToUtf16(nimbrel::gdi::DefaultSansFamily());
  // Stops one unit short of the array, so a long name is cut to 31 units and the zero from the
  // clearing above still ends it.
  for (size_t i = 0; i < name.size() && i + 1 < LF_FACESIZE; ++i) font->lfFaceName[i] = name[i];
}

namespace nimbrel::gdi {

bool DestroyFont(HFONT font) {
  if (!Lookup(font)) return false;
  {
    Selections& s = DcFonts();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Every context that has the font selected loses it before the handle goes, so GetTextMetricsW
    // then finds no font there and answers FALSE.
    for (auto it = s.selected.begin(); it != s.selected.end();) {
      it = it->second == font ? s.selected.erase(it) : std::next(it);
    }
  }
  return nimbrel::win::UnregisterHandle(font);
}

bool GetFontDescription(HFONT font, LOGFONTW* out) {
  const std::shared_ptr<FontObject> object = Lookup(font);
  if (!object || out == nullptr) return false;
  *out = object->description;
  return true;
}

}  // namespace nimbrel::gdi
