#pragma once
// Paragraph layout with FreeType in the face fontconfig gives for a family:
// what measures texts (text symbols, paragraph envelopes) and what draws
// overlay texts, so that both break and size a text alike.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct FT_FaceRec_;

namespace nimbrel::gdi {

struct TextLines {
  std::u32string chars;                             // the text decoded
  std::vector<std::pair<size_t, size_t>> lines;     // [from, to) in chars
  std::vector<int> widths;                          // of each line, pixels
  int lineHeight = 0, ascender = 0;                 // pixels
  int Widest() const;
  long long Height() const { return (long long)lineHeight * (long long)lines.size(); }
};

// A face name as fontconfig takes it: ASCII, anything else as '?'.
std::string FamilyName(std::u16string_view name);

// The text at the pixel size, lines broken at spaces so that none is wider
// than maxWidth where a break allows (a word wider than that keeps its line).
// Every character counts as the face's glyph for it, control characters
// included. `draw`, when given, is called with the face set to the size
// before it is closed. False for an empty text, a size outside (0, 4096] or
// a face that cannot be loaded (not even the fallback).
bool LayOutText(std::u16string_view text, const std::string& family, double pixelSize, int maxWidth, TextLines* out,
                const std::function<void(FT_FaceRec_* face, const TextLines& lines)>& draw = {});

}  // namespace nimbrel::gdi
