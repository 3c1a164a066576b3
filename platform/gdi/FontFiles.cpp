#include "platform/gdi/FontFiles.h"

#include <fontconfig/fontconfig.h>

#include <strings.h>

#include <mutex>
#include <unordered_map>

namespace nimbrel::gdi {
namespace {

std::mutex& LookupMutex() {
  static std::mutex m;
  return m;
}

// The first value of an element of fontconfig's best match for a pattern. A
// configuration is made and destroyed per look-up: the process-wide one of
// FcInit is only freed by FcFini, which other users of fontconfig in the
// process may still need.
std::string MatchValue(const std::string& pattern, const char* element) {
  std::string value;
  if (FcConfig* config = FcInitLoadConfigAndFonts()) {
    if (FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>(pattern.c_str()))) {
      FcConfigSubstitute(config, p, FcMatchPattern);
      FcDefaultSubstitute(p);
      FcResult result = FcResultNoMatch;
      if (FcPattern* match = FcFontMatch(config, p, &result)) {
        FcChar8* text = nullptr;
        if (FcPatternGetString(match, element, 0, &text) == FcResultMatch && text)
          value = reinterpret_cast<const char*>(text);
        FcPatternDestroy(match);
      }
      FcPatternDestroy(p);
    }
    FcConfigDestroy(config);
  }
  return value;
}

}  // namespace

std::string MatchFontFile(const std::string& family) {
  std::lock_guard<std::mutex> lock(LookupMutex());
  static std::unordered_map<std::string, std::string> known;
  auto it = known.find(family);
  if (it != known.end()) return it->second;
  // GDI's "Terminal" is a fixed-pitch face: fontconfig's monospace stands in.
  std::string asked = family.empty() ? "DejaVu Sans" : family;
  if (strcasecmp(asked.c_str(), "Terminal") == 0) asked = "monospace";
  std::string file = MatchValue(asked, FC_FILE);
  known.emplace(family, file);
  return file;
}

const char* FallbackFontFile() { return "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"; }

std::string DefaultSansFamily() {
  std::lock_guard<std::mutex> lock(LookupMutex());
  static const std::string family = [] {
    std::string name = MatchValue("sans-serif", FC_FAMILY);
    return name.empty() ? std::string("DejaVu Sans") : name;
  }();
  return family;
}

}  // namespace nimbrel::gdi
