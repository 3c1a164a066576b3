// The default OpenGL state, the lights, the shared contexts and the GL state
// setters, with a context current on an offscreen window.
#include <gtest/gtest.h>

#include "DisplayTestSupport.h"
#include "framework/ServerGLContext.h"
#include "platform/opengl/GL.h"

using namespace display_test;

namespace {

// Drives a Skyvane against a real OpenGL context and reads the resulting state back from OpenGL
// and from the display's fields. The fixture makes the context current before it constructs the
// display and releases the display before the context, so both construction and destruction can
// rely on it. Tests reach the same object through several interfaces. CreateSharedContext leaves
// no context current, so the tests that call it make the fixture's context current again before
// they end.
class GLState : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(context.MakeCurrent(nullptr), nullptr) << "no OpenGL context";
    sky = new Skyvane();
  }
  void TearDown() override {
    sky->InternalRelease();
    context.Release();
  }
  static void ExpectLight(GLenum light, GLenum what, float r, float g, float b) {
    GLfloat v[4] = {};
    glGetLightfv(light, what, v);
    EXPECT_NEAR(v[0], r, 1e-6);
    EXPECT_NEAR(v[1], g, 1e-6);
    EXPECT_NEAR(v[2], b, 1e-6);
    // Alpha is expected to be 1 for every light value checked, so callers pass three components.
    EXPECT_NEAR(v[3], 1.0f, 1e-6);
  }

  ScratchRegistry registry;
  ServerGLContext context;
  Skyvane* sky = nullptr;
};

TEST_F(GLState, InitGLStateSetsTheDefaultState) {
  // Colour and lighting are first set to values other than the expected ones, so the checks cannot
  // pass on state left from before the call.
  glClearColor(1, 1, 1, 1);
  glDisable(GL_LIGHTING);
  EXPECT_EQ(static_cast<ISkyvane3*>(sky)->InitGLState(), S_OK);
  GLfloat clear[4] = {};
  glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
  EXPECT_NEAR(clear[0], 0.1f, 1e-6);
  EXPECT_NEAR(clear[1], 0.2f, 1e-6);
  EXPECT_NEAR(clear[2], 0.4f, 1e-6);
  EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
  EXPECT_TRUE(glIsEnabled(GL_LIGHT0));
  EXPECT_TRUE(glIsEnabled(GL_LIGHT1));
  EXPECT_TRUE(glIsEnabled(GL_NORMALIZE));
  EXPECT_TRUE(glIsEnabled(GL_COLOR_MATERIAL));
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  GLint value = 0;
  glGetIntegerv(GL_DEPTH_FUNC, &value);
  EXPECT_EQ(value, GL_LEQUAL);
  glGetIntegerv(GL_BLEND_SRC, &value);
  EXPECT_EQ(value, GL_SRC_ALPHA);
  glGetIntegerv(GL_BLEND_DST, &value);
  EXPECT_EQ(value, GL_ONE_MINUS_SRC_ALPHA);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &value);
  EXPECT_EQ(value, 1);
  glGetIntegerv(GL_PACK_ALIGNMENT, &value);
  EXPECT_EQ(value, 1);
  glGetIntegerv(GL_COLOR_MATERIAL_PARAMETER, &value);
  EXPECT_EQ(value, GL_AMBIENT_AND_DIFFUSE);
  glGetIntegerv(GL_LIGHT_MODEL_TWO_SIDE, &value);
  EXPECT_EQ(value, 1);
  GLfloat material[4] = {};
  glGetMaterialfv(GL_FRONT, GL_SPECULAR, material);
  EXPECT_EQ(material[0], 0.0f);
  // These are the results of the display's own starting values: ambient is the intensity of 0.15
  // on white, and the diffuse pair 0.75 and 0.25 is the split for light mode 50.
  ExpectLight(GL_LIGHT0, GL_AMBIENT, 0.15f, 0.15f, 0.15f);
  ExpectLight(GL_LIGHT0, GL_DIFFUSE, 0.75f, 0.75f, 0.75f);
  ExpectLight(GL_LIGHT1, GL_DIFFUSE, 0.25f, 0.25f, 0.25f);
  ExpectLight(GL_LIGHT1, GL_SPECULAR, 0.0f, 0.0f, 0.0f);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

struct LightCase {
  ULONG mode;
  float r, g, b, intensity;
  // In each listed case the two diffuse values add up to the light colour. The first light's share
  // fits 0.5 + mode / 200: mode 0 splits evenly, mode 50 gives 0.75 and 0.25, and mode 100 leaves
  // nothing for the second light.
  float diffuse0[3], diffuse1[3];
};
class Lights : public GLState, public ::testing::WithParamInterface<LightCase> {};

TEST_P(Lights, LightModeSplitsTheDiffuseLight) {
  const LightCase& c = GetParam();
  ISkyvaneRendering3* rendering = sky;
  rendering->put_LightColor(c.r, c.g, c.b);
  rendering->put_LightIntensity(c.intensity);
  rendering->put_LightMode(c.mode);  // each setter re-applies the lights
  ExpectLight(GL_LIGHT0, GL_DIFFUSE, c.diffuse0[0], c.diffuse0[1], c.diffuse0[2]);
  ExpectLight(GL_LIGHT1, GL_DIFFUSE, c.diffuse1[0], c.diffuse1[1], c.diffuse1[2]);
  // Ambient is intensity times colour whatever the mode: colour 1, 0.5, 0 at intensity 0.2 gives
  // 0.2, 0.1, 0.
  ExpectLight(GL_LIGHT1, GL_AMBIENT, c.intensity * c.r, c.intensity * c.g, c.intensity * c.b);
}

INSTANTIATE_TEST_SUITE_P(Modes, Lights,
                         ::testing::Values(LightCase{0, 1, 0.5f, 0, 0.2f, {0.5f, 0.25f, 0}, {0.5f, 0.25f, 0}},
                                           LightCase{100, 1, 1, 1, 0.15f, {1, 1, 1}, {0, 0, 0}},
                                           LightCase{50, 1, 1, 1, 0.15f, {0.75f, 0.75f, 0.75f}, {0.25f, 0.25f, 0.25f}}));

TEST_F(GLState, SettersStoreAndDrawUnlessRecording) {
  IDisplay3DPriv3* priv3 = sky;
  EXPECT_EQ(priv3->SetGLColor(0.5, 0.25, 1.0, 0.75), S_OK);
  GLdouble color[4] = {};
  glGetDoublev(GL_CURRENT_COLOR, color);
  EXPECT_NEAR(color[0], 0.5, 1e-3);
  EXPECT_NEAR(color[3], 0.75, 1e-3);
  EXPECT_EQ(priv3->SetGLLineWidth(3.0f), S_OK);
  GLfloat width = 0;
  glGetFloatv(GL_LINE_WIDTH, &width);
  EXPECT_FLOAT_EQ(width, 3.0f);

  // Set by hand to put the display into its recording state. The values passed next differ from
  // those already drawn, so a setter that still reached OpenGL would show up.
  sky->recordingFlagA = 1;
  ISkyvanePriv* priv = sky;  // the same setters through the private interface
  EXPECT_EQ(priv->SetGLColor(0.0, 1.0, 0.0, 1.0), S_OK);
  EXPECT_EQ(priv->SetGLLineWidth(5.0f), S_OK);
  glGetDoublev(GL_CURRENT_COLOR, color);
  EXPECT_NEAR(color[0], 0.5, 1e-3);  // drawing state unchanged
  glGetFloatv(GL_LINE_WIDTH, &width);
  EXPECT_FLOAT_EQ(width, 3.0f);
  EXPECT_DOUBLE_EQ(sky->currentGLColor[1], 1.0);  // stored for the recording
  EXPECT_FLOAT_EQ(sky->currentLineWidth, 5.0f);
  // The point size is set whatever the recording state.
  EXPECT_EQ(priv->SetGLPointSize(4.0f), S_OK);
  GLfloat size = 0;
  glGetFloatv(GL_POINT_SIZE, &size);
  EXPECT_FLOAT_EQ(size, 4.0f);
  // Reset before TearDown, so that the display is not destroyed while it counts as recording.
  sky->recordingFlagA = 0;
}

TEST_F(GLState, PolygonGeometryNeedsAGeometryUnlessRecording) {
  ISkyvanePriv* priv = sky;
  EXPECT_EQ(priv->DrawPolygonGeometry(nullptr), E_INVALIDARG);
  sky->recordingFlagB = 1;
  // The same null geometry now gives S_FALSE, so recording is decided before the argument is
  // checked. S_FALSE is a success code, and a caller testing with SUCCEEDED will not notice that
  // nothing was drawn.
  EXPECT_EQ(priv->DrawPolygonGeometry(nullptr), S_FALSE);
  sky->recordingFlagB = 0;
}

// A viewer that hands out a device context and its OpenGL context.
struct FakeViewer : ISceneViewer {
  // Both handles are borrowed from the fixture's context and are not freed here. Left null, they
  // make a viewer without a device context.
  HDC dc = nullptr;
  HGLRC rc = nullptr;
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed return values, because the viewer lives on the stack and must not be deleted by a
  // Release.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT get_Caption(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_Caption(BSTR) override { return E_NOTIMPL; }
  HRESULT get_Camera(ICamera**) override { return E_NOTIMPL; }
  HRESULT MakeContextCurrent() override { return E_NOTIMPL; }
  HRESULT Redraw(VARIANT_BOOL) override { return S_OK; }
  // Returns S_OK even when dc is null, so the caller has to check the handle and not just the
  // result.
  HRESULT get_hDC(HDC* out) override {
    *out = dc;
    return S_OK;
  }
  HRESULT put_hGLRC(HGLRC) override { return S_OK; }
  HRESULT get_hGLRC(HGLRC* out) override {
    *out = rc;
    return S_OK;
  }
  HRESULT get_Frozen(VARIANT_BOOL* frozen) override {
    *frozen = 0;
    return S_OK;
  }
  HRESULT put_Frozen(VARIANT_BOOL) override { return S_OK; }
};

TEST_F(GLState, SharedContextSharesListsWithTheViewer) {
  // Made while the fixture's context is current, so another context knows this list only if the
  // two share their lists.
  GLuint list = glGenLists(1);
  glNewList(list, GL_COMPILE);
  glEndList();
  FakeViewer viewer;
  viewer.dc = context.dc;
  viewer.rc = context.rc;
  SharedContext* shared = CreateSharedContext(sky, &viewer);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(wglGetCurrentContext(), nullptr);  // none current afterwards
  EXPECT_EQ(shared->deviceContext, context.dc);
  // glIsList answers for the current context, so the question has to be asked from the new one.
  ASSERT_TRUE(wglMakeCurrent(context.dc, shared->context));
  EXPECT_TRUE(glIsList(list));
  // Moves off the shared context before it is deleted, and gives glDeleteLists and TearDown the
  // context they need.
  ASSERT_TRUE(wglMakeCurrent(context.dc, context.rc));
  // The context handle and the struct that carries it are freed separately, both by the test.
  wglDeleteContext(shared->context);
  delete shared;
  glDeleteLists(list, 1);
}

TEST_F(GLState, SharedContextFailsWithoutADeviceContext) {
  FakeViewer viewer;
  EXPECT_EQ(CreateSharedContext(sky, &viewer), nullptr);
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  // Needed even though the call failed, since it left no context current and TearDown still has a
  // display to destroy.
  ASSERT_TRUE(wglMakeCurrent(context.dc, context.rc));
}

}  // namespace
