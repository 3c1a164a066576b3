/*
 * Forces exported library members to be emitted, records the OpenGL configuration of the process
 * and supplies shared texts and a path helper. Initialize reads the driver's texts from the
 * current context, and SetFromTexts turns them into strings, a numeric version and a set of
 * extension names that the query methods use. One mutex guards the shared record's pointer, so
 * Instance gives null or a filled record. An OpenGL context must be current on the calling thread
 * when the record is first made.
 */
#include "framework/ExportedClasses.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "framework/SettingsKey.h"
#include "platform/opengl/GL.h"
#include "platform/opengl/Wgl.h"
#include "platform/procyra/ServerMsgMgr.h"

// The exported inline members of the base library's mutexes are emitted here
// as out-of-line copies (inlining would leave nothing to export).
#pragma GCC push_options
#pragma GCC optimize("no-inline")
#include "platform/plinthos/ThreadMutex.h"

namespace velmar {

// Volatile, so the store of willLog's result, and with it the call, cannot be optimised away.
volatile bool exportedMembersKept = false;

// Constructs each exported class once through its exported members, so that
// the linker keeps them for the export list; never called.
[[gnu::used, gnu::noinline]] void KeepExportedMembers() {
  Thread::mutex plain;
  Thread::recursive_mutex recursive;
  Thread::recursive_mutex chosen(false);
  Thread::shared_mutex shared;
  Thread::recursive_shared_mutex recursiveShared;
  ServerMsgMgr manager;
  exportedMembersKept = manager.willLog(1);
}

// The state-word constants are exported as data: a kept table of their
// addresses makes every build, optimised or not, emit them.
[[gnu::used]] const uint32_t* const kExportedConstants[] = {
    &Thread::Detail::shared_mutex::readers_active_1,  &Thread::Detail::shared_mutex::readers_active_mask,
    &Thread::Detail::shared_mutex::readers_waiting_1, &Thread::Detail::shared_mutex::readers_waiting_mask,
    &Thread::Detail::shared_mutex::writers_waiting_1, &Thread::Detail::shared_mutex::writers_waiting_mask,
    &Thread::Detail::shared_mutex::writer_active_bit, &Thread::Detail::shared_mutex::writers_block_bit};

}  // namespace velmar
#pragma GCC pop_options

// ---- GlConfigurationHelper

GlConfigurationHelper::GlConfigurationHelper() = default;

GlConfigurationHelper::GlConfigurationHelper(const GlConfigurationHelper& other)
    : vendor_(other.vendor_),
      renderer_(other.renderer_),
      version_(other.version_),
      shadingLanguageVersion_(other.shadingLanguageVersion_),
      extensions_(other.extensions_) {
  std::memcpy(&limits_, &other.limits_, sizeof(limits_));
}

// The limits are plain numbers, so the moved-from object keeps its values for them while its
// strings and set are given up.
GlConfigurationHelper::GlConfigurationHelper(GlConfigurationHelper&& other) noexcept
    : vendor_(std::move(other.vendor_)),
      renderer_(std::move(other.renderer_)),
      version_(std::move(other.version_)),
      shadingLanguageVersion_(std::move(other.shadingLanguageVersion_)),
      extensions_(std::move(other.extensions_)) {
  std::memcpy(&limits_, &other.limits_, sizeof(limits_));
}

GlConfigurationHelper& GlConfigurationHelper::operator=(const GlConfigurationHelper& other) {
  if (this != &other) {
    vendor_ = other.vendor_;
    renderer_ = other.renderer_;
    version_ = other.version_;
    shadingLanguageVersion_ = other.shadingLanguageVersion_;
    std::memcpy(&limits_, &other.limits_, sizeof(limits_));
    extensions_ = other.extensions_;
  }
  return *this;
}

GlConfigurationHelper& GlConfigurationHelper::operator=(GlConfigurationHelper&& other) noexcept {
  // Without this check a self-move would move each string and the set onto itself.
  if (this != &other) {
    vendor_ = std::move(other.vendor_);
    renderer_ = std::move(other.renderer_);
    version_ = std::move(other.version_);
    shadingLanguageVersion_ = std::move(other.shadingLanguageVersion_);
    std::memcpy(&limits_, &other.limits_, sizeof(limits_));
    extensions_ = std::move(other.extensions_);
  }
  return *this;
}

// The set goes first (nodes, then buckets), then the four strings.
GlConfigurationHelper::~GlConfigurationHelper() { extensions_.clear(); }

namespace {

std::mutex instanceLock;
GlConfigurationHelper* instance = nullptr;

// Leading "major.minor" of a version text ("4.5 (Compatibility Profile) Mesa"
// or "OpenGL ES 3.2 ..."): the first digits followed by '.' and digits.
bool ParseVersion(const char* text, int* major, int* minor) {
  // On failure the outputs are left untouched, so callers set their defaults beforehand.
  if (!text) return false;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') continue;
    char* end = nullptr;
    const long first = std::strtol(p, &end, 10);
    // A number without ".digit" after it is no version; the scan goes on at the next character.
    // "OpenGL ES 3.2" gives 3 and 2, while in "12 4.5" both 12 and its tail 2 are rejected before
    // 4.5 matches.
    if (*end != '.' || end[1] < '0' || end[1] > '9') continue;
    *major = static_cast<int>(first);
    *minor = static_cast<int>(std::strtol(end + 1, nullptr, 10));
    return true;
  }
  return false;
}

// The result may be null, which SetFromTexts turns into an empty text or an empty extension set.
const char* GlText(GLenum name) { return reinterpret_cast<const char*>(glGetString(name)); }

}  // namespace

GlConfigurationHelper* GlConfigurationHelper::Instance() {
  std::lock_guard<std::mutex> guard(instanceLock);
  return instance;
}

GlConfigurationHelper* GlConfigurationHelper::Initialize() {
  std::lock_guard<std::mutex> guard(instanceLock);
  if (instance) return instance;
  // Nothing is stored on this path, so a later call made with a context current can still succeed.
  if (!wglGetCurrentContext()) return nullptr;
  auto* made = new GlConfigurationHelper();  // kept to the end of the process
  made->SetFromTexts(GlText(GL_VENDOR), GlText(GL_RENDERER), GlText(GL_VERSION),
                     GlText(GL_SHADING_LANGUAGE_VERSION), GlText(GL_EXTENSIONS));
  GLint value = 0;
  // If the query fails, value keeps its 0 and that becomes the recorded texture size.
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &value);
  made->limits_.maxTextureSize = value;
  // Stored only once filled: if a step above throws, instance stays null and a later call starts
  // over.
  instance = made;
  return instance;
}

void GlConfigurationHelper::SetFromTexts(const char* vendor, const char* renderer, const char* version,
                                         const char* shadingVersion, const char* extensions) {
  vendor_ = String(vendor ? vendor : "");
  renderer_ = String(renderer ? renderer : "");
  version_ = String(version ? version : "");
  shadingLanguageVersion_ = String(shadingVersion ? shadingVersion : "");
  // Cleared first because ParseVersion writes nothing for an unreadable text; a refilled record
  // would otherwise keep its former version.
  limits_.majorVersion = limits_.minorVersion = 0;
  ParseVersion(version, &limits_.majorVersion, &limits_.minorVersion);
  extensions_.clear();
  for (const char* p = extensions ? extensions : ""; *p;) {
    while (*p == ' ') ++p;
    const char* start = p;
    while (*p && *p != ' ') ++p;
    // Trailing spaces leave p equal to start, so no empty name is added: "A  B " yields A and B. A
    // name listed twice is kept once.
    if (p > start) extensions_.insert(String(std::string_view(start, static_cast<size_t>(p - start))));
  }
}

int GlConfigurationHelper::IsVersionGreaterOrEqualTo(const char* version) const {
  int major = 0;
  int minor = 0;
  // An unreadable or null request answers 0, the same as a version that is too low.
  if (!ParseVersion(version, &major, &minor)) return 0;
  // The minor numbers matter only when the majors are equal: 4.1 satisfies "3.3" although 1 is
  // below 3. They compare as integers, so 4.10 satisfies "4.5".
  if (limits_.majorVersion != major) return limits_.majorVersion > major ? 1 : 0;
  return limits_.minorVersion >= minor ? 1 : 0;
}

// ---- constants and helpers

namespace velmar {

// The local static is built once even if several threads make the first call together, and callers
// share the same String by reference. The four functions below work alike.
const String& FileUrlPrefix() {
  static const String text(u"file:");
  return text;
}

const String& LayerCacheDescriptionFile() {
  static const String text(u"voz.xml");
  return text;
}

const String& UploadFileKeyword() {
  static const String text(u"uploadfile");
  return text;
}

const String& EnlargeLogoCreditBitmapValue() {
  static const String text(u"EnlargeLogoCreditBitmap");
  return text;
}

const String& SettingsKeyText() {
  static const String text(kSettingsKeyPath);
  return text;
}

}  // namespace velmar

// Keeps to the style the path already uses: "a/b" becomes "a/b/", "a" becomes "a\", and the mixed
// "C:\a/b" gets '\' because that separator occurs first.
void EnsureTrailingSeparator(String& path) {
  // An empty path has no last character; without this check the index would be -1.
  if (!path.IsEmpty()) {
    const char16_t last = path[path.Length() - 1];
    if (last == u'\\' || last == u'/') return;
  }
  const int separator = path.FindOneOf(u"\\/");
  path += separator >= 0 ? path[separator] : u'\\';
}
