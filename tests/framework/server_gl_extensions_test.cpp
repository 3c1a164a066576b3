// The extension loader and the extension test. The kept extension string
// and the loaded pointers are once per process, so each case runs in a
// process of its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/GlExtensions.h"
#include "framework/ServerGLContext.h"

namespace {

class GlExtensionsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

int CountLoaded() {
  int loaded = 0;
#define NIMBREL_COUNT_GL_ENTRY_POINT(type, name, extension) loaded += name != nullptr;
  NIMBREL_GL_EXTENSION_ENTRY_POINTS(NIMBREL_COUNT_GL_ENTRY_POINT)
#undef NIMBREL_COUNT_GL_ENTRY_POINT
  return loaded;
}

// A fragment shader compiled and linked through the loaded pointers.
bool CompileThroughLoadedPointers() {
  const char* source = "uniform vec4 tint; void main() { gl_FragColor = tint; }";
  GLhandleARB shader = glCreateShaderObjectARB(GL_FRAGMENT_SHADER_ARB);
  glShaderSourceARB(shader, 1, &source, nullptr);
  glCompileShaderARB(shader);
  GLint compiled = 0;
  glGetObjectParameterivARB(shader, GL_OBJECT_COMPILE_STATUS_ARB, &compiled);
  GLhandleARB program = glCreateProgramObjectARB();
  glAttachObjectARB(program, shader);
  glLinkProgramARB(program);
  GLint linked = 0;
  glGetObjectParameterivARB(program, GL_OBJECT_LINK_STATUS_ARB, &linked);
  const bool found = glGetUniformLocationARB(program, "tint") >= 0;
  glDeleteObjectARB(shader);
  glDeleteObjectARB(program);
  return compiled && linked && found;
}

// Every entry point of the list: each one's extension is there on llvmpipe.
#define NIMBREL_ONE_GL_ENTRY_POINT(type, name, extension) +1
constexpr int kEntryPointCount = 0 NIMBREL_GL_EXTENSION_ENTRY_POINTS(NIMBREL_ONE_GL_ENTRY_POINT);
#undef NIMBREL_ONE_GL_ENTRY_POINT

[[noreturn]] void LoadWithContextAndExit() {
  ServerGLContext context;
  if (context.MakeCurrent(nullptr) == nullptr) std::exit(2);
  if (CountLoaded() != 0) std::exit(3);
  LoadGlExtensions();
  if (CountLoaded() != kEntryPointCount) std::exit(4);
  LoadGlExtensions();  // once: nothing changes
  if (CountLoaded() != kEntryPointCount) std::exit(5);
  if (!CompileThroughLoadedPointers()) std::exit(6);
  GLuint query = 0;
  glGenQueriesARB(1, &query);
  if (query == 0) std::exit(7);
  glDeleteQueriesARB(1, &query);
  context.Release();
  std::exit(0);
}

TEST_F(GlExtensionsDeathTest, LoadFillsEveryEntryPointFromTheCurrentContext) {
  EXPECT_EXIT(LoadWithContextAndExit(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void LoadWithoutContextAndExit() {
  LoadGlExtensions();
  ServerGLContext context;
  if (context.MakeCurrent(nullptr) == nullptr) std::exit(2);
  LoadGlExtensions();
  const int loaded = CountLoaded();
  context.Release();
  std::exit(loaded == 0 ? 0 : 1);
}

TEST_F(GlExtensionsDeathTest, LoadWithoutContextKeepsThePointersNullForGood) {
  EXPECT_EXIT(LoadWithoutContextAndExit(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void TestSupportAndExit() {
  if (IsGlExtensionSupported("GL_ARB_shader_objects")) std::exit(2);  // no context, nothing kept
  ServerGLContext context;
  if (context.MakeCurrent(nullptr) == nullptr) std::exit(3);
  struct Case {
    const char* name;
    bool supported;
  };
  const Case cases[] = {
      {"GL_ARB_shader_objects", true}, {"GL_EXT_framebuffer_object", true},
      {"GL_ARB_shader", true},  // a part of a name is found too
      {"GL_ARB_occlusion_query", true}, {"GL_NO_such_extension", false}, {nullptr, false},
  };
  for (const Case& c : cases)
    if (IsGlExtensionSupported(c.name) != c.supported) std::exit(4);
  context.Release();
  // Kept for the process: answered without a current context too.
  if (!IsGlExtensionSupported("GL_ARB_texture_compression")) std::exit(5);
  std::exit(0);
}

TEST_F(GlExtensionsDeathTest, SupportTestIsASubstringSearchInTheKeptString) {
  EXPECT_EXIT(TestSupportAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
