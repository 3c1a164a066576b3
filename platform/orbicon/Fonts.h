#pragma once
// Fonts of the engine: the font manager's slots and the bitmap font with its
// label conflict grid, on FreeType with the faces fontconfig finds (DejaVu
// where the named face is missing).
//
// Units: one unit is the font's em height (the glyph height); texts are laid
// out from the origin on the baseline, x to the right, y upwards, and drawn
// in the current model-view matrix as textured quads from a glyph atlas
// (an alpha texture, modulated by the current colour).
//
// Alignment (the style's bits 4 to 7, set by gmxfManager::SetFont): bits 0-1
// horizontal (3 centred, 2 the text ends at the origin, 1 or 0 it starts
// there), bits 2-3 vertical (3 centred, 1 its bottom at the origin, 2 its top
// there, 0 the baseline). CalculateStringOffsetVect gives the offset that
// realises it (0 counts as centred there); PrintString and FastPrintString
// without an offset apply it, except for alignment 0 (baseline, from the
// origin).
//
// The label conflict grid holds the rectangles of one frame: every scene
// draw resets the grids of all fonts (ResetAllGrids).
#include <memory>
#include <string>
#include <vector>

#include "platform/orbicon/EngineTypes.h"
#include "platform/windows/WinTypes.h"

class vozBitmapFont {
 public:
  // (device context, slot holder, face name, height, flags).
  vozBitmapFont(HDC dc, int* slot, const char16_t* faceName, double height, int flags);
  virtual ~vozBitmapFont();
  vozBitmapFont(const vozBitmapFont&) = delete;
  vozBitmapFont& operator=(const vozBitmapFont&) = delete;

  const std::u16string& GetFaceName() const { return faceName_; }
  // The file the face was loaded from (empty when none could be).
  const std::string& GetFontFile() const;
  double GetHeight() const { return height_; }
  // Character height H in glyph units (the unit of the rectangles); never 0.
  double GetCharHeight() const { return 1.0; }
  void SetAlignment(int nibble) { alignment_ = nibble & 0xF; }
  int GetAlignment() const { return alignment_; }
  // Offset of a line for the current alignment and whether it prints as
  // empty (no visible glyph).
  void CalculateStringOffsetVect(const char16_t* line, double offset[2], bool* empty) const;
  // Rectangle x0, y0, x1, y1 in glyph units relative to the origin (with an
  // offset added in the second form): the advance width and the face's
  // descender and ascender; all 0 for an empty text.
  void GetStringRect(const char16_t* line, double rect[4]) const;
  void GetStringRect(const char16_t* line, const double offset[2], double rect[4]) const;
  // The label conflict grid of the current frame: false when the rectangle
  // overlaps one already added. ResetGrid starts a new frame.
  bool AddRectangleToGrid(const RECT& cell);
  void ResetGrid() { cells_.clear(); }
  static void ResetAllGrids();
  // Drawing (a GL context current): PrintString moves the text by offset
  // along x; FastPrintString with an offset draws exactly there.
  void PrintString(const char16_t* text, double offset);
  void FastPrintString(const char16_t* text);
  void FastPrintString(const char16_t* text, const double offset[2]);
  // An empty line (blanks only) has nothing to draw; it is counted.
  void FastPrintEmptyString(const char16_t* text);
  void FastPrintEmptyString(const char16_t* text, const RECT& cell);
  int GetPrintCount() const { return printCount_; }

 private:
  struct Impl;
  void Draw(const char16_t* text, double x, double y);
  void AlignmentOffset(const char16_t* line, bool centreWhenNone, double offset[2]) const;

  std::u16string faceName_;
  double height_;
  int flags_;
  int alignment_ = 0;
  std::vector<RECT> cells_;
  int printCount_ = 0;
  std::unique_ptr<Impl> impl_;
};

class gmxfManager {
 public:
  gmxfManager();
  virtual ~gmxfManager();
  gmxfManager(const gmxfManager&) = delete;
  gmxfManager& operator=(const gmxfManager&) = delete;
  int GetErrorCode() const { return errorCode_; }
  // Selects (making it when needed) the font for characters whose high
  // bytes lie in lo..hi: face, size, style (alignment in bits 4-7) and
  // whether the style changed.
  void SetFont(HDC dc, int lo, int hi, const char16_t* faceName, double size, int style, bool changed);
  vozBitmapFont* CurrentFont() const { return current_; }
  int GetCurrentStyle() const { return style_; }

 private:
  struct Slot {
    std::u16string face;
    double size;
    int lo, hi;
    vozBitmapFont* font;
  };
  int errorCode_ = 0;
  std::vector<Slot> slots_;
  vozBitmapFont* current_ = nullptr;
  int style_ = 0;
};
