#pragma once
// The OpenGL extension entry points the rendering and texture code call
// through process-wide function pointers, loaded once per process from the
// context current at the time, and the extension test.
//
// The pointers are atomics, so that threads that call them need no other
// synchronisation with the thread that loaded them; an atomic function pointer
// is called, compared and tested like a plain one. They live in a namespace
// (and are brought to the global one by using-declarations), so that their
// symbols never collide with the functions of the same names that the GL
// library exports.
#include <atomic>

#include "platform/opengl/GL.h"

// (pointer type, name, extension) of every entry point kept.
#define NIMBREL_GL_EXTENSION_ENTRY_POINTS(X)                                               \
  X(PFNGLCREATEPROGRAMOBJECTARBPROC, glCreateProgramObjectARB, "GL_ARB_shader_objects")   \
  X(PFNGLDELETEOBJECTARBPROC, glDeleteObjectARB, "GL_ARB_shader_objects")                 \
  X(PFNGLUSEPROGRAMOBJECTARBPROC, glUseProgramObjectARB, "GL_ARB_shader_objects")         \
  X(PFNGLCREATESHADEROBJECTARBPROC, glCreateShaderObjectARB, "GL_ARB_shader_objects")     \
  X(PFNGLSHADERSOURCEARBPROC, glShaderSourceARB, "GL_ARB_shader_objects")                 \
  X(PFNGLCOMPILESHADERARBPROC, glCompileShaderARB, "GL_ARB_shader_objects")               \
  X(PFNGLGETOBJECTPARAMETERIVARBPROC, glGetObjectParameterivARB, "GL_ARB_shader_objects") \
  X(PFNGLATTACHOBJECTARBPROC, glAttachObjectARB, "GL_ARB_shader_objects")                 \
  X(PFNGLGETINFOLOGARBPROC, glGetInfoLogARB, "GL_ARB_shader_objects")                     \
  X(PFNGLLINKPROGRAMARBPROC, glLinkProgramARB, "GL_ARB_shader_objects")                   \
  X(PFNGLGETUNIFORMLOCATIONARBPROC, glGetUniformLocationARB, "GL_ARB_shader_objects")     \
  X(PFNGLUNIFORM2FARBPROC, glUniform2fARB, "GL_ARB_shader_objects")                       \
  X(PFNGLUNIFORM4FARBPROC, glUniform4fARB, "GL_ARB_shader_objects")                       \
  X(PFNGLUNIFORM1IARBPROC, glUniform1iARB, "GL_ARB_shader_objects")                       \
  X(PFNGLGETSHADERSOURCEARBPROC, glGetShaderSourceARB, "GL_ARB_shader_objects")           \
  X(PFNGLGENFRAMEBUFFERSEXTPROC, glGenFramebuffersEXT, "GL_EXT_framebuffer_object")       \
  X(PFNGLBINDFRAMEBUFFEREXTPROC, glBindFramebufferEXT, "GL_EXT_framebuffer_object")       \
  X(PFNGLFRAMEBUFFERTEXTURE2DEXTPROC, glFramebufferTexture2DEXT, "GL_EXT_framebuffer_object") \
  X(PFNGLDELETEFRAMEBUFFERSEXTPROC, glDeleteFramebuffersEXT, "GL_EXT_framebuffer_object") \
  X(PFNGLCHECKFRAMEBUFFERSTATUSEXTPROC, glCheckFramebufferStatusEXT, "GL_EXT_framebuffer_object") \
  X(PFNGLGETCOMPRESSEDTEXIMAGEARBPROC, glGetCompressedTexImageARB, "GL_ARB_texture_compression") \
  X(PFNGLCOMPRESSEDTEXIMAGE2DARBPROC, glCompressedTexImage2DARB, "GL_ARB_texture_compression") \
  X(PFNGLGENQUERIESARBPROC, glGenQueriesARB, "GL_ARB_occlusion_query")                     \
  X(PFNGLDELETEQUERIESARBPROC, glDeleteQueriesARB, "GL_ARB_occlusion_query")               \
  X(PFNGLBEGINQUERYARBPROC, glBeginQueryARB, "GL_ARB_occlusion_query")                     \
  X(PFNGLENDQUERYARBPROC, glEndQueryARB, "GL_ARB_occlusion_query")                         \
  X(PFNGLGETQUERYOBJECTIVARBPROC, glGetQueryObjectivARB, "GL_ARB_occlusion_query")         \
  X(PFNGLGETQUERYOBJECTUIVARBPROC, glGetQueryObjectuivARB, "GL_ARB_occlusion_query")         \
  X(PFNGLBINDPROGRAMARBPROC, glBindProgramARB, "GL_ARB_fragment_program")                  \
  X(PFNGLACTIVESTENCILFACEEXTPROC, glActiveStencilFaceEXT, "GL_EXT_stencil_two_side")      \
  X(PFNGLSTENCILOPSEPARATEATIPROC, glStencilOpSeparateATI, "GL_ATI_separate_stencil")      \
  X(PFNGLSTENCILFUNCSEPARATEATIPROC, glStencilFuncSeparateATI, "GL_ATI_separate_stencil")

namespace velmar::glext {

// One entry point: an atomic pointer that is called, tested and compared
// like a plain function pointer. Calls go through operator() (calling the
// atomic itself is ambiguous for some compilers).
template <class F>
class EntryPoint;
template <class R, class... Args>
class EntryPoint<R (*)(Args...)> {
 public:
  using Pointer = R (*)(Args...);
  constexpr EntryPoint(Pointer p = nullptr) noexcept : pointer_(p) {}
  EntryPoint(const EntryPoint&) = delete;
  EntryPoint& operator=(const EntryPoint&) = delete;
  R operator()(Args... args) const { return pointer_.load(std::memory_order_acquire)(args...); }
  operator Pointer() const noexcept { return pointer_.load(std::memory_order_acquire); }
  EntryPoint& operator=(Pointer p) noexcept {
    pointer_.store(p, std::memory_order_release);
    return *this;
  }
  Pointer load(std::memory_order order = std::memory_order_seq_cst) const noexcept { return pointer_.load(order); }
  void store(Pointer p, std::memory_order order = std::memory_order_seq_cst) noexcept { pointer_.store(p, order); }
  Pointer exchange(Pointer p, std::memory_order order = std::memory_order_seq_cst) noexcept {
    return pointer_.exchange(p, order);
  }

 private:
  std::atomic<Pointer> pointer_;
};

#define NIMBREL_DECLARE_GL_ENTRY_POINT(type, name, extension) extern EntryPoint<type> name;
NIMBREL_GL_EXTENSION_ENTRY_POINTS(NIMBREL_DECLARE_GL_ENTRY_POINT)
#undef NIMBREL_DECLARE_GL_ENTRY_POINT
}  // namespace velmar::glext

#define NIMBREL_USE_GL_ENTRY_POINT(type, name, extension) using velmar::glext::name;
NIMBREL_GL_EXTENSION_ENTRY_POINTS(NIMBREL_USE_GL_ENTRY_POINT)
#undef NIMBREL_USE_GL_ENTRY_POINT

// Once per process: for each of the extension groups above, in order, when
// the extension string names it, looks up its entry points with
// wglGetProcAddress; then keeps the extension string. Done even when no
// context is current (the pointers then stay null): callers make a context
// current first.
void LoadGlExtensions();

// Whether name occurs in the extension string (a substring test), which is
// the one kept for the process or, while none is kept, the current context's
// (then kept). False with neither.
bool IsGlExtensionSupported(const char* name);
