// Rendering contexts: current context per thread, deletion, list sharing,
// entry point lookup and the extensions the drawing code relies on.
#include <future>
#include <string>
#include <thread>

#include "tests/platform/opengl/GlTestWindow.h"

namespace nimbrel::gl::test {
namespace {

// A made-up value that no wglCreateContext call returned, used to test how invalid handles are
// refused.
HGLRC BogusContext() { return reinterpret_cast<HGLRC>(static_cast<uintptr_t>(0x4321)); }

TEST(WglContext, CurrentContextAndDcFollowMakeCurrent) {
  GlWindow w(16, 16);
  ASSERT_TRUE(w.Ready());
  // The handle must fit in 32 bits even where pointers are wider.
  EXPECT_LE(reinterpret_cast<uintptr_t>(w.context), 0xFFFFFFFFu);
  // Creating a context does not make it current.
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  EXPECT_EQ(wglGetCurrentDC(), nullptr);
  ASSERT_TRUE(w.MakeCurrent());
  EXPECT_EQ(wglGetCurrentContext(), w.context);
  EXPECT_EQ(wglGetCurrentDC(), w.dc);
  EXPECT_TRUE(w.MakeCurrent()) << "again is fine";
  EXPECT_TRUE(wglMakeCurrent(nullptr, nullptr));
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  EXPECT_EQ(wglGetCurrentDC(), nullptr);
  EXPECT_TRUE(wglMakeCurrent(nullptr, nullptr)) << "nothing current is fine";
}

TEST(WglContext, FailedMakeCurrentLeavesNoContextCurrent) {
  GlWindow w(16, 16);
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(w.MakeCurrent());
  // Cleared first, so that the code read below can only come from the call in between.
  SetLastError(0);
  EXPECT_FALSE(wglMakeCurrent(w.dc, BogusContext()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The context that was current before the failed call is dropped too; a caller cannot count on
  // still having it.
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  EXPECT_FALSE(wglDeleteContext(BogusContext()));
}

TEST(WglContext, ContextCurrentOnAnotherThreadIsBusy) {
  GlWindow w(16, 16);
  ASSERT_TRUE(w.Ready());
  std::promise<bool> taken;
  std::promise<void> giveBack;
  std::thread holder([&] {
    // The promise tells the main thread that the context is taken; without it, the checks below
    // could run before the holder has it.
    taken.set_value(w.MakeCurrent() != FALSE);
    // Keeps the context current on this thread until the main thread has finished its checks.
    giveBack.get_future().wait();
    wglMakeCurrent(nullptr, nullptr);
  });
  ASSERT_TRUE(taken.get_future().get());
  SetLastError(0);
  EXPECT_FALSE(w.MakeCurrent());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  SetLastError(0);
  // Being current elsewhere blocks deletion as well, with the same error code.
  EXPECT_FALSE(wglDeleteContext(w.context));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  // Another context may draw into the same window meanwhile, as on Windows.
  HGLRC second = wglCreateContext(w.dc);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(wglMakeCurrent(w.dc, second));
  ClearTo({0, 255, 0, 255});
  // The window is double buffered, so the clear reaches the window's pixels only after the swap.
  EXPECT_TRUE(SwapBuffers(w.dc));
  Frame frame;
  ASSERT_TRUE(ReadFrame(w.window, frame));
  EXPECT_EQ(frame.At(1, 1), (Rgba{0, 255, 0, 255}));
  giveBack.set_value();
  // The join guarantees that the holder has released the context before this thread asks for it
  // again.
  holder.join();
  EXPECT_TRUE(w.MakeCurrent());
  EXPECT_TRUE(wglMakeCurrent(nullptr, nullptr));
  EXPECT_TRUE(wglDeleteContext(second));
}

TEST(WglContext, ThreadThatEndsGivesUpItsContext) {
  GlWindow w(16, 16);
  ASSERT_TRUE(w.Ready());
  bool made = false;
  // The thread ends without releasing the context, so the MakeCurrent below works only if the end
  // of the thread releases it.
  std::thread([&] { made = w.MakeCurrent(); }).join();
  ASSERT_TRUE(made);
  EXPECT_TRUE(w.MakeCurrent());
}

TEST(WglContext, DeletingTheCurrentContextMakesItNotCurrentFirst) {
  GlWindow w(16, 16);
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(w.MakeCurrent());
  EXPECT_TRUE(wglDeleteContext(w.context));
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  EXPECT_FALSE(wglMakeCurrent(w.dc, w.context)) << "the handle is gone";
  // Forgets the dead handle, so the GlWindow destructor does not delete it again if the test stops
  // here. The new context stored next is the one the destructor cleans up.
  w.context = nullptr;
  // The DC takes a new context.
  w.context = wglCreateContext(w.dc);
  EXPECT_TRUE(w.MakeCurrent());
}

// Uploads a texture of 2 x 1 texels from 8 bytes into the current context and leaves it bound.
// glFinish completes the upload before another context reads it.
GLuint MakeTexture(const uint8_t* rgba) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  glFinish();
  return texture;
}

TEST(WglShareLists, TextureOfTheFirstContextIsUsableInTheSecond) {
  GlWindow first(16, 16);
  GlWindow second(16, 16);
  ASSERT_TRUE(first.Ready() && second.Ready());
  ASSERT_TRUE(first.MakeCurrent());
  const uint8_t texels[8] = {10, 20, 30, 40, 50, 60, 70, 80};
  const GLuint texture = MakeTexture(texels);
  ASSERT_TRUE(wglMakeCurrent(nullptr, nullptr));

  // Remembers the handle to show that sharing leaves its value unchanged, since callers hold on to
  // it.
  HGLRC handle = second.context;
  ASSERT_TRUE(wglShareLists(first.context, second.context));
  EXPECT_EQ(second.context, handle);
  EXPECT_TRUE(wglShareLists(first.context, second.context)) << "already shared";
  ASSERT_TRUE(second.MakeCurrent());
  // The name was generated in the first context; the second knows it only through sharing.
  EXPECT_TRUE(glIsTexture(texture));
  uint8_t read[8] = {};
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, read);
  // Compares the texels as well, because a name could be known while its contents were not shared.
  EXPECT_EQ(std::vector<uint8_t>(read, read + 8), std::vector<uint8_t>(texels, texels + 8));
  // Display lists made in the second are seen by the first.
  const GLuint list = glGenLists(1);
  glNewList(list, GL_COMPILE);
  glEndList();
  // This replaces the second context on this thread, so the list is looked up from the first.
  ASSERT_TRUE(first.MakeCurrent());
  EXPECT_TRUE(glIsList(list));
}

TEST(WglShareLists, RefusedForAContextThatMayHoldObjects) {
  GlWindow first(16, 16);
  GlWindow used(16, 16);
  GlWindow fresh(16, 16);
  ASSERT_TRUE(first.Ready() && used.Ready() && fresh.Ready());
  // Having been current once is enough for a refusal; nothing is created in this context.
  ASSERT_TRUE(used.MakeCurrent());
  ASSERT_TRUE(wglMakeCurrent(nullptr, nullptr));
  SetLastError(0);
  EXPECT_FALSE(wglShareLists(first.context, used.context)) << "it has been current";
  // Requires some error code without fixing which one.
  EXPECT_NE(GetLastError(), 0u);
  // The source may have been current: it keeps its objects.
  EXPECT_TRUE(wglShareLists(used.context, fresh.context));
  // A context others already share with cannot move to another group.
  EXPECT_FALSE(wglShareLists(first.context, fresh.context));
  // An invalid handle is refused in either position.
  EXPECT_FALSE(wglShareLists(first.context, BogusContext()));
  EXPECT_FALSE(wglShareLists(BogusContext(), first.context));
}

TEST(WglGetProcAddress, AnswersOnlyWhatTheContextProvides) {
  // Runs before any window exists: lookup needs a current context, even for a name that is found
  // below.
  EXPECT_EQ(wglGetProcAddress("glGenProgramsARB"), nullptr) << "no current context";
  GlWindow w(16, 16);
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(w.MakeCurrent());
  struct Case {
    const char* name;
    bool found;
  };
  // The made-up names carry the gl prefix, and two also end in a real vendor suffix, so a lookup
  // that judges names by their form would fail here.
  const Case cases[] = {
      {"glGenProgramsARB", true},        {"glBindProgramARB", true},       {"glActiveStencilFaceEXT", true},
      {"glStencilOpSeparateATI", true},  {"glCompressedTexImage2DARB", true}, {"glGenQueriesARB", true},
      {"glGenQueries", true},            {"glBogusNameXYZ", false},        {"glBogusFunctionARB", false},
      {"glFrobnicateNV", false},         {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(wglGetProcAddress(c.name) != nullptr, c.found) << c.name;
  EXPECT_EQ(wglGetProcAddress(nullptr), nullptr);

  auto genPrograms = reinterpret_cast<PFNGLGENPROGRAMSARBPROC>(wglGetProcAddress("glGenProgramsARB"));
  auto deletePrograms = reinterpret_cast<PFNGLDELETEPROGRAMSARBPROC>(wglGetProcAddress("glDeleteProgramsARB"));
  ASSERT_NE(genPrograms, nullptr);
  ASSERT_NE(deletePrograms, nullptr);
  GLuint program = 0;
  // A non-null pointer alone proves little, so one pair of functions is called to show that the
  // pointers work.
  genPrograms(1, &program);
  EXPECT_NE(program, 0u);
  deletePrograms(1, &program);
}

TEST(WglContext, CompatibilityContextHasTheExtensionsTheDrawingCodeUses) {
  GlWindow w(16, 16);
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(w.MakeCurrent());
  const char* text = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  ASSERT_NE(text, nullptr);
  // Spaces at both ends let each name be searched for as a whole word, including the first and
  // last. Otherwise a name could match as the start of a longer one.
  const std::string extensions = std::string(" ") + text + " ";
  // Gathers every absent name, so a single run reports them all and does not stop at the first.
  std::string missing;
  for (const char* name : {"GL_ARB_fragment_program", "GL_ARB_vertex_program", "GL_ARB_shader_objects",
                           "GL_EXT_framebuffer_object", "GL_ARB_texture_compression",
                           "GL_EXT_texture_compression_s3tc", "GL_ARB_occlusion_query", "GL_NV_depth_clamp",
                           "GL_EXT_stencil_two_side", "GL_ATI_separate_stencil", "GL_ARB_multitexture",
                           "GL_ARB_vertex_buffer_object"})
    if (extensions.find(std::string(" ") + name + " ") == std::string::npos) missing += std::string(name) + " ";
  EXPECT_EQ(missing, "") << "missing extensions";
  GLint profile = 0;
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  // On failure the version string is printed, which shows what kind of context was created.
  EXPECT_TRUE(profile & GL_CONTEXT_COMPATIBILITY_PROFILE_BIT) << glGetString(GL_VERSION);
}

}  // namespace
}  // namespace nimbrel::gl::test
