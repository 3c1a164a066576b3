// What the display destructors release, and that process-wide objects go
// only with the last display.
#include <gtest/gtest.h>

#include "DisplayTestSupport.h"
#include "datasources/TileLoader.h"
#include "framework/ServerGLContext.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/Orbicon.h"
#include "render/OcclusionQueries.h"

using namespace display_test;

namespace {

// Every test here makes OpenGL calls itself or relies on a display destructor making them, so a
// context is current before the first display is created and stays until the last one has gone.
class Teardown : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests depend on which release is the last one. A display left over from elsewhere would
    // keep the count above zero, and the shared objects would then not be freed when expected.
    ASSERT_EQ(Skyvane::DisplayCount(), 0) << "a display outlived its test";
    ASSERT_NE(context.MakeCurrent(nullptr), nullptr) << "no OpenGL context";
  }
  void TearDown() override { context.Release(); }
  ScratchRegistry registry;
  ServerGLContext context;
};

TEST_F(Teardown, TheLoaderOutlivesEarlierDisplaysAndLeavesTheirLock) {
  auto* first = new Skyvane();
  auto* second = new Skyvane();
  first->engineManager = new vozManager();
  // The loader is given pointers to the first display's lock and redraw flag, so it must drop them
  // when that display goes, even though the loader itself stays.
  auto* loader = new MultithreadedGlobeTileLoader(first->engineManager->GetRenderLock(), &first->redrawPending, 1);
  SetGlobeTileLoader(loader);
  first->InternalRelease();
  ASSERT_EQ(GetGlobeTileLoader(), loader);
  EXPECT_EQ(loader->GetRenderLock(), nullptr);  // not the deleted display's lock
  EXPECT_EQ(loader->GetRedrawFlag(), nullptr);
  // The count reaches zero here, which removes the loader; the test does not delete it.
  second->InternalRelease();
  EXPECT_EQ(GetGlobeTileLoader(), nullptr);
}

TEST_F(Teardown, SharedPlaceholderTexturesGoWithTheLastDisplay) {
  GLuint textures[2] = {};
  glGenTextures(2, textures);
  for (GLuint t : textures) {
    glBindTexture(GL_TEXTURE_2D, t);  // a name becomes a texture once bound
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  Skyvane::PlaceholderTexture(0) = textures[0];
  Skyvane::PlaceholderTexture(1) = textures[1];
  auto* first = new Skyvane();
  auto* second = new Skyvane();
  // The younger display goes first, so what counts is the number still alive and not the order of
  // creation. From 2 to 1 the textures stay; from 1 to 0 they are deleted and their names reset to
  // 0.
  second->InternalRelease();
  EXPECT_EQ(Skyvane::PlaceholderTexture(0), textures[0]);
  EXPECT_TRUE(glIsTexture(textures[0]));
  first->InternalRelease();
  EXPECT_EQ(Skyvane::PlaceholderTexture(0), 0u);
  EXPECT_EQ(Skyvane::PlaceholderTexture(1), 0u);
  EXPECT_FALSE(glIsTexture(textures[0]));
  EXPECT_FALSE(glIsTexture(textures[1]));
  // The context the test made is still the current one.
  EXPECT_EQ(wglGetCurrentContext(), context.rc);
}

TEST_F(Teardown, OwnDisplayListsAndTexturesAreDeleted) {
  auto* sky = new Skyvane();
  sky->displayLists[0] = glGenLists(1);
  glNewList(sky->displayLists[0], GL_COMPILE);
  glEndList();
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glBindTexture(GL_TEXTURE_2D, 0);
  sky->ownTextures[1] = texture;
  // Copied beforehand because the display, and its array with it, is gone after InternalRelease.
  const GLuint list = sky->displayLists[0];
  sky->InternalRelease();
  EXPECT_FALSE(glIsList(list));
  EXPECT_FALSE(glIsTexture(texture));
}

TEST_F(Teardown, TheLastDisplayDeletesTheSharedQueryPool) {
  // This is an extension function, so its address is looked up at run time, which needs the
  // context SetUp made current.
  auto genQueries = reinterpret_cast<PFNGLGENQUERIESARBPROC>(wglGetProcAddress("glGenQueriesARB"));
  ASSERT_NE(genQueries, nullptr);
  OcclusionQueryPool& pool = GetOcclusionQueryPool();
  // The array passes to the pool and is given up with the last display, so the test does not
  // delete it.
  pool.ids = new uint32_t[2];
  genQueries(2, pool.ids);
  pool.count = 2;
  IUnknown* first = NewSimpleSkyvane();
  IUnknown* second = NewSkyvane();
  // One display of each class is used to show that both count towards the same total: the pool
  // survives the SimpleSkyvane and goes with the Skyvane.
  first->Release();
  EXPECT_EQ(pool.count, 2);
  second->Release();
  EXPECT_EQ(pool.count, 0);
  EXPECT_EQ(pool.ids, nullptr);
}

// A viewer holding a context of its own.
struct ContextViewer : ISceneViewer {
  HGLRC rc = nullptr;
  int references = 1;
  int contextsCleared = 0;
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ULONG(++references); }
  // Only counts and never deletes, since the viewer lives on the test's stack and is inspected
  // after the display has gone.
  ULONG Release() override { return ULONG(--references); }
  HRESULT get_Caption(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_Caption(BSTR) override { return E_NOTIMPL; }
  HRESULT get_Camera(ICamera**) override { return E_NOTIMPL; }
  HRESULT MakeContextCurrent() override { return E_NOTIMPL; }
  HRESULT Redraw(VARIANT_BOOL) override { return S_OK; }
  HRESULT get_hDC(HDC*) override { return E_NOTIMPL; }
  HRESULT put_hGLRC(HGLRC context) override {
    // Only null assignments are counted, so the test can tell that the context was taken away
    // exactly once.
    if (!context) ++contextsCleared;
    rc = context;
    return S_OK;
  }
  HRESULT get_hGLRC(HGLRC* context) override {
    *context = rc;
    return S_OK;
  }
  HRESULT get_Frozen(VARIANT_BOOL* frozen) override {
    *frozen = 0;
    return S_OK;
  }
  HRESULT put_Frozen(VARIANT_BOOL) override { return S_OK; }
};

TEST_F(Teardown, ViewersLoseTheirContextsAndReferences) {
  ContextViewer viewer;
  viewer.rc = wglCreateContext(context.dc);
  ASSERT_NE(viewer.rc, nullptr);
  auto* sky = new Skyvane();
  // This is the reference the display gives back during teardown: the count goes from 1 to 2 here
  // and must be 1 again at the end.
  viewer.AddRef();
  sky->viewers.Add(&viewer);
  sky->InternalRelease();
  EXPECT_EQ(viewer.contextsCleared, 1);
  EXPECT_EQ(viewer.rc, nullptr);
  EXPECT_EQ(viewer.references, 1);
}

}  // namespace
