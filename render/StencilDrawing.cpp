// The state the display draws onto the terrain in (draped polygons, lines
// and graphics count in the stencil buffer and cover where it is set), and
// the platform's direct-draw answer.
#include "display/Skyvane.h"
#include "framework/GlExtensions.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/DataSet.h"
#include "render/StencilDrawing.h"

namespace {
bool (*g_contextMaker)(SimpleSkyvane*) = nullptr;
}

void SetDirectDrawContextMakerForTests(bool (*maker)(SimpleSkyvane* display)) { g_contextMaker = maker; }

HRESULT SimpleSkyvane::BeginStencilDrawing() {
  glPushAttrib(0xFFFFF);
  GLboolean on = GL_FALSE;
  glGetBooleanv(GL_TEXTURE_2D, &on);
  stencilTextureWasOn = on ? 1 : 0;
  glGetBooleanv(GL_LIGHTING, &on);
  stencilLightingWasOn = on ? 1 : 0;
  glGetBooleanv(GL_DEPTH_TEST, &on);
  stencilDepthTestWasOn = on ? 1 : 0;
  if (stencilTextureWasOn) glDisable(GL_TEXTURE_2D);
  if (stencilLightingWasOn) glDisable(GL_LIGHTING);
  glDepthMask(GL_FALSE);
  glDepthFunc(GL_LEQUAL);
  glPolygonOffset(0.0f, 0.0f);
  if (UsesDepthClampProgram() && glBindProgramARB) {
    glEnable(GL_FRAGMENT_PROGRAM_ARB);
    glBindProgramARB(GL_FRAGMENT_PROGRAM_ARB, depthClampProgramId);
  }
  glEnable(GL_STENCIL_TEST);
  glClear(GL_STENCIL_BUFFER_BIT);
  return S_OK;
}

HRESULT SimpleSkyvane::EndStencilDrawing() {
  glStencilFunc(GL_ALWAYS, 0, 0);
  glClear(GL_STENCIL_BUFFER_BIT);
  glDisable(GL_STENCIL_TEST);
  if (UsesDepthClampProgram() && glBindProgramARB) {
    glBindProgramARB(GL_FRAGMENT_PROGRAM_ARB, 0);
    glDisable(GL_FRAGMENT_PROGRAM_ARB);
  }
  if (stencilDepthTestWasOn) {
    glEnable(GL_DEPTH_TEST);
  } else {
    glDisable(GL_DEPTH_TEST);
  }
  if (stencilTextureWasOn) glEnable(GL_TEXTURE_2D);
  if (stencilLightingWasOn) glEnable(GL_LIGHTING);
  glDepthMask(GL_TRUE);
  glPopAttrib();
  return S_OK;
}

HRESULT SimpleSkyvane::ProbeDirectDraw(IUnknown*, VARIANT_BOOL* supported, IUnknown** properties) {
  if (!supported || !properties) return E_POINTER;
  *supported = VARIANT_FALSE;
  *properties = nullptr;
  if (wglGetCurrentContext() == nullptr) {
    // No cooking context of the multi-LOD handler exists here: the hidden
    // context goes on a hidden window of its own, and stays current.
    const bool made = g_contextMaker ? g_contextMaker(this) : serverGLContext.MakeCurrent(nullptr) != nullptr;
    if (!made) return E_FAIL;
  }
  if (vozDataSet::GetPlatformSupportsDirectDraw(nullptr)) *supported = VARIANT_TRUE;
  // The engine hands back no property set.
  return S_OK;
}

HRESULT Skyvane::BeginStencilDrawing() { return SimpleSkyvane::BeginStencilDrawing(); }
HRESULT Skyvane::EndStencilDrawing() { return SimpleSkyvane::EndStencilDrawing(); }
HRESULT Skyvane::SupportsDirectDrawPriv(IUnknown* unused, VARIANT_BOOL* supported, IUnknown** properties) {
  return ProbeDirectDraw(unused, supported, properties);
}
