#pragma once
// The helper's command lines, read from one C stream (the operations it
// calls read their progress answers from the same stream, so there must be
// no second reader buffering ahead of them).
#include <cstdio>
#include <string>

struct HelperLine {
  std::string text;     // without its line feed (and a carriage return before it)
  bool tooLong = false;  // more than kHelperLineLimit bytes: text is empty
  bool hasNul = false;   // a NUL byte in the line: text is empty
};

inline constexpr size_t kHelperLineLimit = 1023;

// The next line; false at the end of the input with nothing read.
bool ReadHelperLine(FILE* in, HelperLine* line);
