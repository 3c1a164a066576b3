#include "framework/GlExtensions.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velmar::glext {
#define NIMBREL_DEFINE_GL_ENTRY_POINT(type, name, extension) EntryPoint<type> name{nullptr};
NIMBREL_GL_EXTENSION_ENTRY_POINTS(NIMBREL_DEFINE_GL_ENTRY_POINT)
#undef NIMBREL_DEFINE_GL_ENTRY_POINT
}  // namespace velmar::glext

namespace {

// The extension string of the first context asked, kept for the process.
std::atomic<const char*> g_extensions{nullptr};
std::once_flag g_loaded;

// The kept string, or the current context's, which is then kept. Several
// threads may fetch at once; the first to store wins and keeps its copy.
const char* Extensions() {
  const char* kept = g_extensions.load(std::memory_order_acquire);
  if (kept != nullptr || wglGetCurrentContext() == nullptr) return kept;
  const char* current = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  if (current == nullptr) return nullptr;
  char* copy = strdup(current);
  if (copy == nullptr) return nullptr;
  if (g_extensions.compare_exchange_strong(kept, copy, std::memory_order_acq_rel)) return copy;
  std::free(copy);
  return kept;
}

template <class Pointer>
void Load(velmar::glext::EntryPoint<Pointer>& pointer, const char* name) {
  pointer.store(reinterpret_cast<Pointer>(wglGetProcAddress(name)), std::memory_order_release);
}

}  // namespace

void LoadGlExtensions() {
  std::call_once(g_loaded, [] {
    const char* extensions = Extensions();
    if (extensions == nullptr) return;
#define NIMBREL_LOAD_GL_ENTRY_POINT(type, name, extension) \
  if (std::strstr(extensions, extension) != nullptr) Load(velmar::glext::name, #name);
    NIMBREL_GL_EXTENSION_ENTRY_POINTS(NIMBREL_LOAD_GL_ENTRY_POINT)
#undef NIMBREL_LOAD_GL_ENTRY_POINT
  });
}

bool IsGlExtensionSupported(const char* name) {
  const char* extensions = Extensions();
  return extensions != nullptr && name != nullptr && std::strstr(extensions, name) != nullptr;
}
