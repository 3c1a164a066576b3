/*
 * Reads byte by byte through the line feed even when the text is dropped, so the next call starts
 * on a fresh line; an empty line still returns true.
 */
#include "helper/HelperLineReader.h"

bool ReadHelperLine(FILE* in, HelperLine* line) {
  *line = HelperLine{};
  bool any = false;
  int c;
  while ((c = std::getc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (c == 0) line->hasNul = true;
    if (line->text.size() < kHelperLineLimit) {
      line->text.push_back(static_cast<char>(c));
    } else {
      line->tooLong = true;
    }
  }
  if (!line->text.empty() && line->text.back() == '\r') line->text.pop_back();
  if (line->tooLong || line->hasNul) line->text.clear();
  return any;
}
