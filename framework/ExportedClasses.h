#pragma once
// Exported helper classes, process-wide constants and small helpers.
//
// GlConfigurationHelper is the viewer core's record of the OpenGL
// configuration (vendor, renderer, version and shading-language texts, the
// parsed version and a few limits, and the set of extension names). The
// library exports its copy and move members and its destructor, together with
// the base library's Thread mutex constructors and the server message
// manager's willLog (see skyvane.map).
#include <cstdint>
#include <unordered_set>

#include "platform/plinthos/String.h"

class GlConfigurationHelper {
 public:
  GlConfigurationHelper();
  GlConfigurationHelper(const GlConfigurationHelper& other);
  GlConfigurationHelper(GlConfigurationHelper&& other) noexcept;
  GlConfigurationHelper& operator=(const GlConfigurationHelper& other);
  GlConfigurationHelper& operator=(GlConfigurationHelper&& other) noexcept;
  ~GlConfigurationHelper();

  // The process's configuration, or null until Initialize ran with an OpenGL
  // context current.
  static GlConfigurationHelper* Instance();
  // Reads the configuration from the calling thread's current context (once;
  // later calls answer the same object). Null without a current context.
  static GlConfigurationHelper* Initialize();

  // Fills the record from the texts an OpenGL context reports (extensions
  // separated by spaces).
  void SetFromTexts(const char* vendor, const char* renderer, const char* version, const char* shadingVersion,
                    const char* extensions);

  // Non-zero when the context's version is at least "major.minor".
  int IsVersionGreaterOrEqualTo(const char* version) const;
  bool HasExtension(const String& name) const { return extensions_.count(name) != 0; }

  const String& Vendor() const { return vendor_; }
  const String& Renderer() const { return renderer_; }
  const String& Version() const { return version_; }
  const String& ShadingLanguageVersion() const { return shadingLanguageVersion_; }
  int MajorVersion() const { return limits_.majorVersion; }
  int MinorVersion() const { return limits_.minorVersion; }

 private:
  // 40 bytes of plain values, copied bytewise.
  struct Limits {
    int32_t majorVersion = 0;
    int32_t minorVersion = 0;
    int32_t maxTextureSize = 0;
    int32_t maxTextureUnits = 0;
    int32_t maxLights = 0;
    int32_t depthBits = 0;
    int32_t stencilBits = 0;
    int32_t sampleBuffers = 0;
    int32_t samples = 0;
    int32_t flags = 0;
  };
  static_assert(sizeof(Limits) == 40, "the plain values are 40 bytes");

  String vendor_;
  String renderer_;
  String version_;
  String shadingLanguageVersion_;
  Limits limits_;
  std::unordered_set<String> extensions_;
};

// Degrees to radians: 1 / (90 / asin(1)), i.e. pi / 180.
inline constexpr double DegreesToRadians = 1.0 / (90.0 / 1.57079632679489661923);

namespace velmar {

// Shared texts (built on first use, so static initialisers of other files
// may read them).
const String& FileUrlPrefix();             // "file:"
const String& LayerCacheDescriptionFile();  // "voz.xml"
const String& UploadFileKeyword();          // "uploadfile"
const String& EnlargeLogoCreditBitmapValue();  // "EnlargeLogoCreditBitmap"
const String& SettingsKeyText();            // "SOFTWARE\VELMAR\Nimbrel\Settings"

}  // namespace velmar

// Appends a separator unless the path ends with '\' or '/': the first
// separator that occurs in the path, or '\' when it has none (also for an
// empty path).
void EnsureTrailingSeparator(String& path);
