// Rendering contexts over EGL: creation, current context per thread, list
// sharing and entry point lookup.
#include "platform/opengl/Wgl.h"

#include <GL/gl.h>
#include <dlfcn.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/opengl/GlState.h"
#include "platform/opengl/Wgl.h"

using namespace nimbrel::gl::detail;

namespace {

const EGLint kCompatibilityProfile[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                        EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};

// Callers hold state.lock. A thread starts with OpenGL ES bound in EGL, and eglCreateContext makes
// a context for the bound API, so the bind is repeated on each call. Pass EGL_NO_CONTEXT as share
// for a context with objects of its own.
EGLContext CreateEglContext(State& state, int format, EGLContext share) {
  eglBindAPI(EGL_OPENGL_API);  // per thread in EGL
  return eglCreateContext(state.display, ConfigOf(state, format), share, kCompatibilityProfile);
}

// Needs the lock. Keys run 0x00C00000, 0x00C00004 and so on, and start over near 0x7FFFFFF0. After
// that a key may still belong to a live context, so keys found in the table are skipped. No key is
// 0, so a handle made from one is never null.
uint32_t AllocateContextKey(State& state) {
  for (;;) {
    const uint32_t key = state.nextContext;
    state.nextContext = state.nextContext >= 0x7FFFFFF0u ? 0x00C00000u : state.nextContext + 4;
    if (state.contexts.count(key) == 0) return key;
  }
}

// Matches whole words of the space-separated list. Looking for GL_EXT_texture, a hit inside
// GL_EXT_texture3D is refused because the next character is '3', and the search goes on one
// character later.
bool HasExtension(const char* extensions, std::string_view name) {
  if (extensions == nullptr) return false;
  std::string_view list(extensions);
  for (size_t at = list.find(name); at != std::string_view::npos; at = list.find(name, at + 1)) {
    const size_t end = at + name.size();
    if ((at == 0 || list[at - 1] == ' ') && (end == list.size() || list[end] == ' ')) return true;
  }
  return false;
}

// Entry points of the extension families the drawing code looks up, with
// the extensions that provide them (any one suffices).
struct Family {
  std::initializer_list<const char*> extensions;
  std::initializer_list<const char*> names;
};
const Family kFamilies[] = {
    {{"GL_ARB_vertex_program", "GL_ARB_fragment_program"},
     {"glGenProgramsARB", "glBindProgramARB", "glProgramStringARB", "glDeleteProgramsARB", "glIsProgramARB",
      "glGetProgramivARB", "glGetProgramStringARB", "glProgramEnvParameter4fARB", "glProgramEnvParameter4fvARB",
      "glProgramLocalParameter4fARB", "glProgramLocalParameter4fvARB", "glGetProgramEnvParameterfvARB",
      "glGetProgramLocalParameterfvARB"}},
    {{"GL_ARB_shader_objects"},
     {"glCreateProgramObjectARB", "glDeleteObjectARB", "glUseProgramObjectARB", "glCreateShaderObjectARB",
      "glShaderSourceARB", "glCompileShaderARB", "glGetObjectParameterivARB", "glGetObjectParameterfvARB",
      "glAttachObjectARB", "glDetachObjectARB", "glGetInfoLogARB", "glLinkProgramARB", "glValidateProgramARB",
      "glGetUniformLocationARB", "glUniform1fARB", "glUniform2fARB", "glUniform3fARB", "glUniform4fARB",
      "glUniform1iARB", "glUniform4fvARB", "glUniformMatrix4fvARB", "glGetShaderSourceARB", "glGetHandleARB",
      "glGetAttachedObjectsARB"}},
    {{"GL_EXT_framebuffer_object"},
     {"glGenFramebuffersEXT", "glBindFramebufferEXT", "glDeleteFramebuffersEXT", "glIsFramebufferEXT",
      "glFramebufferTexture2DEXT", "glCheckFramebufferStatusEXT", "glGenRenderbuffersEXT",
      "glBindRenderbufferEXT", "glDeleteRenderbuffersEXT", "glIsRenderbufferEXT", "glRenderbufferStorageEXT",
      "glFramebufferRenderbufferEXT", "glGenerateMipmapEXT"}},
    {{"GL_ARB_texture_compression"},
     {"glCompressedTexImage1DARB", "glCompressedTexImage2DARB", "glCompressedTexImage3DARB",
      "glCompressedTexSubImage2DARB", "glGetCompressedTexImageARB"}},
    {{"GL_ARB_occlusion_query"},
     {"glGenQueriesARB", "glDeleteQueriesARB", "glIsQueryARB", "glBeginQueryARB", "glEndQueryARB",
      "glGetQueryivARB", "glGetQueryObjectivARB", "glGetQueryObjectuivARB"}},
    {{"GL_EXT_stencil_two_side"}, {"glActiveStencilFaceEXT"}},
    {{"GL_ATI_separate_stencil"}, {"glStencilOpSeparateATI", "glStencilFuncSeparateATI"}},
    {{"GL_ARB_multitexture"},
     {"glActiveTextureARB", "glClientActiveTextureARB", "glMultiTexCoord2fARB", "glMultiTexCoord2fvARB",
      "glMultiTexCoord3fARB", "glMultiTexCoord4fARB"}},
    {{"GL_ARB_vertex_buffer_object"},
     {"glGenBuffersARB", "glBindBufferARB", "glDeleteBuffersARB", "glIsBufferARB", "glBufferDataARB",
      "glBufferSubDataARB", "glMapBufferARB", "glUnmapBufferARB", "glGetBufferParameterivARB"}},
};

// Used for names that kFamilies does not list. Each suffix is compared with the end of the name
// and none of them ends in another, so their order does not matter.
const char* const kVendorSuffixes[] = {"ARB", "EXT", "KHR", "OES", "NV", "NVX", "ATI", "AMD", "APPLE",
                                       "MESA", "INTEL", "SGIS", "SGIX", "SUN", "IBM", "HP", "3DFX",
                                       "OML", "OVR", "GREMEDY", "INGR", "PGI", "S3", "WIN"};

// Names the GL library knows at all (its exports); eglGetProcAddress itself
// answers any name with a dispatch stub.
bool KnownToGlLibrary(const char* name) {
  // Opened once, on the first call, and kept open for the life of the process. If it cannot be
  // opened, every name counts as known and the extension tests in Provided are the only filter
  // left.
  static void* library = dlopen("libGL.so.1", RTLD_LAZY | RTLD_LOCAL);
  return library == nullptr || dlsym(library, name) != nullptr;
}

// Needs a context current on the calling thread, since glGetString answers for that context. A
// name listed in kFamilies is decided by its extensions alone. Other names with a vendor suffix
// need some extension of that vendor, and then, like names without a suffix, must be exported by
// the GL library.
bool Provided(const char* name) {
  const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  const std::string_view wanted(name);
  for (const Family& family : kFamilies)
    for (const char* entry : family.names)
      if (wanted == entry) {
        for (const char* extension : family.extensions)
          if (HasExtension(extensions, extension)) return true;
        return false;
      }
  for (const char* vendor : kVendorSuffixes) {
    const std::string_view suffix(vendor);
    if (wanted.size() > suffix.size() && wanted.substr(wanted.size() - suffix.size()) == suffix) {
      const std::string prefix = std::string("GL_") + vendor + "_";
      // This is a looser test than the family one: for glBlendColorEXT, "GL_EXT_" anywhere in the
      // list is enough to go on to the export check.
      if (extensions == nullptr || std::strstr(extensions, prefix.c_str()) == nullptr) return false;
      break;
    }
  }
  return KnownToGlLibrary(name);
}

}  // namespace

HGLRC wglCreateContext(HDC dc) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  auto record = FindDc(state, dc);
  if (!record) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (record->format == 0) {
    SetLastError(ERROR_INVALID_PIXEL_FORMAT);
    return nullptr;
  }
  EGLContext egl = CreateEglContext(state, record->format, EGL_NO_CONTEXT);
  if (egl == EGL_NO_CONTEXT) {
    SetLastError(ERROR_INVALID_OPERATION);
    return nullptr;
  }
  auto context = std::make_shared<RenderContext>();
  context->egl = egl;
  context->format = record->format;
  // Each new context starts in a group of its own; wglShareLists is what merges them.
  context->shareGroup = state.nextShareGroup++;
  const uint32_t key = AllocateContextKey(state);
  state.contexts.emplace(key, std::move(context));
  return HandleOf<HGLRC>(key);
}

// A context current on another thread is refused with ERROR_BUSY, and one current on the calling
// thread is released first. The handle is invalid once its key leaves the table.
BOOL wglDeleteContext(HGLRC context) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  auto record = FindContext(state, context);
  if (!record) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (record->owner != std::thread::id()) {
    if (record->owner != std::this_thread::get_id()) {
      SetLastError(ERROR_BUSY);
      return FALSE;
    }
    // Must come before eglDestroyContext: EGL puts off destroying a context that is still current,
    // and the thread's record would go on naming a deleted handle.
    ReleaseCurrent(state);
  }
  eglDestroyContext(state.display, record->egl);
  state.contexts.erase(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)));
  return TRUE;
}

// Works in three stages under the lock: check the handles, owner and formats; find and fit a
// surface; then switch EGL and update the records. The records change only after EGL has accepted
// the switch, so they keep describing what is really current.
BOOL wglMakeCurrent(HDC dc, HGLRC context) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  ThreadCurrent& current = Current();
  if (context == nullptr) {
    ReleaseCurrent(state);
    return TRUE;
  }
  // As on Windows, a failure leaves the thread without a current context.
  auto fail = [&](DWORD error) {
    // The error is set last, so that nothing done during the release can replace it.
    ReleaseCurrent(state);
    SetLastError(error);
    return FALSE;
  };
  auto record = FindContext(state, context);
  auto dcRecord = FindDc(state, dc);
  if (!record || !dcRecord) return fail(ERROR_INVALID_HANDLE);
  const std::thread::id self = std::this_thread::get_id();
  // A context already current on this thread passes, which lets it move to another DC.
  if (record->owner != std::thread::id() && record->owner != self) return fail(ERROR_BUSY);
  if (dcRecord->format == 0 || dcRecord->format != record->format) return fail(ERROR_INVALID_PIXEL_FORMAT);
  // Repeating the current pair needs no new binding, but the surface is still fitted, so a call
  // after the window was resized picks up the new size.
  if (current.context == context && current.dc == dc) {
    FitSurface(state, *dcRecord, *current.surface);
    return TRUE;
  }
  // The surface this thread already draws into on this DC, else a free
  // one, else one more for this thread.
  std::shared_ptr<Surface> surface;
  if (current.dc == dc) surface = current.surface;
  // If thread A holds surfaces[0], thread B finds it bound and gets a new surfaces[1]. The search
  // starts at the main surface, so a lone thread draws into that one.
  for (size_t i = 0; !surface && i < dcRecord->surfaces.size(); ++i)
    if (dcRecord->surfaces[i]->boundThread == std::thread::id()) surface = dcRecord->surfaces[i];
  if (!surface) {
    surface = std::make_shared<Surface>();
    // The new surface has no boundThread until the switch succeeds, so both failure paths below
    // can remove it as an idle extra.
    dcRecord->surfaces.push_back(surface);
  }
  if (!FitSurface(state, *dcRecord, *surface)) {
    DropIdleExtraSurfaces(state, *dcRecord);
    return fail(ERROR_INVALID_PIXEL_FORMAT);
  }
  eglBindAPI(EGL_OPENGL_API);
  if (!eglMakeCurrent(state.display, surface->egl, surface->egl, record->egl)) {
    // Read at once, because further EGL calls, such as those that destroy surfaces, replace the
    // error. EGL_BAD_ACCESS means that the context or surface is in use on another thread.
    const EGLint error = eglGetError();
    DropIdleExtraSurfaces(state, *dcRecord);
    return fail(error == EGL_BAD_ACCESS ? ERROR_BUSY : ERROR_INVALID_OPERATION);
  }
  // When a context only moves to another DC, previous and record are the same object, so this
  // clearing has to come before the new owner and DC are set.
  if (auto previous = FindContext(state, current.context)) {
    previous->owner = std::thread::id();
    previous->dc = nullptr;
  }
  if (current.surface && current.surface != surface) current.surface->boundThread = std::thread::id();
  // Looked up before current.dc is overwritten. The cleanup itself waits until the bindings are
  // updated, since only then does an extra surface this thread has left count as idle.
  auto previousDc = FindDc(state, current.dc);
  record->owner = self;
  record->dc = dc;
  record->used = true;
  surface->boundThread = self;
  current.context = context;
  current.dc = dc;
  current.surface = surface;
  if (previousDc) DropIdleExtraSurfaces(state, *previousDc);
  return TRUE;
}

// Takes no lock, as Current() is the calling thread's own record.
HGLRC wglGetCurrentContext() { return Current().context; }

HDC wglGetCurrentDC() { return Current().dc; }

// The order of the tests matters: Provided reads the name and queries GL, so it needs both a name
// and a current context.
PROC wglGetProcAddress(LPCSTR name) {
  // As on Windows, lookups need a current context: what exists depends on it.
  if (name == nullptr || Current().context == nullptr || !Provided(name)) return nullptr;
  return reinterpret_cast<PROC>(eglGetProcAddress(name));
}

BOOL wglShareLists(HGLRC first, HGLRC second) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  auto source = FindContext(state, first);
  auto target = FindContext(state, second);
  if (!source || !target) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Also covers passing the same handle twice.
  if (source->shareGroup == target->shareGroup) return TRUE;
  // EGL shares objects only when a context is created, so the second
  // context is created again inside the first one's group, under its old
  // handle. That is only honest while it cannot hold objects of its own: it
  // has never been current, and no other context shares its objects.
  size_t groupSize = 0;
  // The count includes the target itself, so 1 means that it shares with nobody.
  for (const auto& entry : state.contexts) groupSize += entry.second->shareGroup == target->shareGroup;
  if (target->used || groupSize > 1) {
    SetLastError(ERROR_INVALID_OPERATION);
    return FALSE;
  }
  // Created before the old context is destroyed, so a failure leaves the target usable as it was.
  EGLContext egl = CreateEglContext(state, target->format, source->egl);
  if (egl == EGL_NO_CONTEXT) {
    SetLastError(ERROR_INVALID_OPERATION);
    return FALSE;
  }
  eglDestroyContext(state.display, target->egl);
  target->egl = egl;
  target->shareGroup = source->shareGroup;
  return TRUE;
}
