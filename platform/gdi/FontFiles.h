#pragma once
// The font files behind face names, as fontconfig resolves them: one
// look-up for the GDI fonts and the engine's bitmap fonts, so that both
// measure and draw the same face.
#include <string>

namespace nimbrel::gdi {

// The file fontconfig picks for a family ("DejaVu Sans" for an empty name,
// its monospace face for "Terminal"),
// cached per family; empty when fontconfig finds none. Thread-safe.
std::string MatchFontFile(const std::string& family);
// The face used when a family's file cannot be opened.
const char* FallbackFontFile();
// The family fontconfig gives for its default sans-serif face ("DejaVu Sans"
// when it names none).
std::string DefaultSansFamily();

}  // namespace nimbrel::gdi
