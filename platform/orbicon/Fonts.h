#pragma once
// Fonts of the engine: the font manager's slots and the bitmap font with its
// label conflict grid. Glyph rendering and printing come with the drawing
// part; the settings, text extents and the grid are here.
#include <string>
#include <vector>

#include "platform/orbicon/EngineTypes.h"
#include "platform/windows/WinTypes.h"

class vozBitmapFont {
 public:
  // (device context, slot holder, face name, height, flags).
  vozBitmapFont(HDC dc, int* slot, const char16_t* faceName, double height, int flags);
  virtual ~vozBitmapFont();

  const std::u16string& GetFaceName() const { return faceName_; }
  double GetHeight() const { return height_; }
  // Character height H in glyph units (the unit of the rectangles); never 0.
  double GetCharHeight() const { return 1.0; }
  // Offset of a line (the centre of its box) and whether it is empty.
  void CalculateStringOffsetVect(const char16_t* line, double offset[2], bool* empty) const;
  // Rectangle x0, y0, x1, y1 in glyph-height units, relative to the origin
  // (with an offset added in the second form).
  void GetStringRect(const char16_t* line, double rect[4]) const;
  void GetStringRect(const char16_t* line, const double offset[2], double rect[4]) const;
  // The label conflict grid of the current frame: false when the rectangle
  // overlaps one already added. ResetGrid starts a new frame.
  bool AddRectangleToGrid(const RECT& cell);
  void ResetGrid() { cells_.clear(); }
  // Drawing (the drawing part): the texts are counted, nothing is drawn yet.
  void PrintString(const char16_t* text, double offset);
  void FastPrintString(const char16_t* text);
  void FastPrintEmptyString(const char16_t* text);
  int GetPrintCount() const { return printCount_; }

 private:
  std::u16string faceName_;
  double height_;
  int flags_;
  std::vector<RECT> cells_;
  int printCount_ = 0;
};

class gmxfManager {
 public:
  gmxfManager();
  virtual ~gmxfManager();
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
