// The default OpenGL state of a viewer context, the lights, the contexts
// shared with a viewer's and the small GL state setters and forwards.
#include <cstring>
#include <span>

#include "display/Skyvane.h"
#include "datasources/raster/InMemoryIODataAccess.h"
#include "platform/emissar/PngIO.h"
#include "platform/windows/Bitmaps.h"
#include "platform/opengl/GL.h"
#include "platform/plinthos/Resources.h"

// Needs a GL context current on the calling thread, since each call acts on the current one. The
// result is S_OK in every case; GL errors are not read.
HRESULT Skyvane::InitGLState() {
  glClearColor(0.1f, 0.2f, 0.4f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glLineWidth(1.0f);
  glEnable(GL_NORMALIZE);
  SetupLights();
  const GLfloat black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  // With no global ambient, ambient light comes only from the two lights that SetupLights fills
  // in.
  glLightModelfv(GL_LIGHT_MODEL_AMBIENT, black);
  glLightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, 0);
  glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1);
  glEnable(GL_LIGHTING);
  glEnable(GL_LIGHT0);
  glEnable(GL_LIGHT1);
  const GLfloat ambient[4] = {0.1f, 0.1f, 0.1f, 1.0f};
  const GLfloat diffuse[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  glMaterialfv(GL_FRONT, GL_AMBIENT, ambient);
  glMaterialfv(GL_FRONT, GL_DIFFUSE, diffuse);
  glMaterialfv(GL_FRONT, GL_SPECULAR, black);
  glMaterialf(GL_FRONT, GL_SHININESS, 0.0f);
  // From here on the current glColor supplies the ambient and diffuse material, so lit geometry
  // follows the colour set before drawing.
  glEnable(GL_COLOR_MATERIAL);
  glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDepthFunc(GL_LEQUAL);
  glClearDepth(1.0);
  glDepthMask(GL_TRUE);
  glReadBuffer(GL_FRONT);
  // Rows are packed without padding: a 5-pixel RGB row takes 15 bytes, where the default alignment
  // of 4 would step 16 and skew the image.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  return S_OK;
}

// Splits a diffuse weight of 1 between the two lights. lightMode 0 gives each 0.5, 50 gives light
// 1 0.25 and light 0 0.75, and 100 puts everything on light 0. lightIntensity scales only the
// ambient part.
void Skyvane::SetupLights() {
  const float i = lightIntensity;
  const float p = float(lightMode) / 100.0f;
  const float* c = lightColor;
  const GLfloat ambient[4] = {i * c[0], i * c[1], i * c[2], 1.0f};
  const GLfloat specular[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  for (GLenum light : {GL_LIGHT0, GL_LIGHT1}) {
    glLightfv(light, GL_AMBIENT, ambient);
    glLightfv(light, GL_SPECULAR, specular);
  }
  const float weak = 0.5f * (1.0f - p);
  const GLfloat diffuse1[4] = {weak * c[0], weak * c[1], weak * c[2], 1.0f};
  glLightfv(GL_LIGHT1, GL_DIFFUSE, diffuse1);
  const float strong = 0.5f * (1.0f + p);
  const GLfloat diffuse0[4] = {strong * c[0], strong * c[1], strong * c[2], 1.0f};
  glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse0);
}

// Makes a second context on the viewer's device context that shares the display lists and textures
// of the viewer's own. The calling thread is left with no current context, whether this succeeds
// or returns null.
SharedContext* CreateSharedContext(Skyvane*, ISceneViewer* viewer) {
  wglMakeCurrent(nullptr, nullptr);
  if (!viewer) return nullptr;
  HDC dc = nullptr;
  if (FAILED(viewer->get_hDC(&dc)) || !dc) return nullptr;
  HGLRC viewerContext = nullptr;
  viewer->get_hGLRC(&viewerContext);
  const int format = GetPixelFormat(dc);
  if (format == 0) return nullptr;
  PIXELFORMATDESCRIPTOR descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  if (!SetPixelFormat(dc, format, &descriptor)) return nullptr;
  HGLRC context = wglCreateContext(dc);
  if (!context) return nullptr;
  // Sharing comes right after creation because the new context must not hold display lists of its
  // own yet.
  if (!wglShareLists(viewerContext, context)) {
    (void)GetLastError();
    wglDeleteContext(context);  // not kept: a refused share would leak it
    return nullptr;
  }
  return new SharedContext{context, dc};
}

// ---- the private interfaces' setters and forwards ----

HRESULT Skyvane::SetGLColor(double r, double g, double b, double a) { return SimpleSkyvane::SetGLColor(r, g, b, a); }
HRESULT Skyvane::SetGLLineWidth(float width) { return SimpleSkyvane::SetGLLineWidth(width); }
HRESULT Skyvane::SetGLPointSize(float size) { return SimpleSkyvane::SetGLPointSize(size); }
HRESULT Skyvane::DrawPolylines(IUnknown* geometries, VARIANT_BOOL onTop) {
  return SimpleSkyvane::DrawPolylines(geometries, onTop);
}
HRESULT Skyvane::DrawGLPoint(IUnknown* point, VARIANT_BOOL onTop) { return SimpleSkyvane::DrawGLPoint(point, onTop); }

HRESULT Skyvane::ForwardToPriv3(IUnknown* geometries) {
  return static_cast<IDisplay3DPriv3*>(this)->DrawPolylines(geometries, VARIANT_FALSE);
}

HRESULT Skyvane::DrawGreatCircleSegment(WKSPointZ* from, WKSPointZ* to) {
  if (!from || !to) return E_INVALIDARG;
  return SimpleSkyvane::DrawGreatCircleSegment(*from, *to);
}

HRESULT Skyvane::DrawPolylineGeometry(IUnknown* geometry, VARIANT_BOOL onTop, VARIANT_BOOL draped) {
  return DrawDrapedPolyline(geometry, onTop, draped);
}

// While recording, nothing is drawn: the geometry goes to GeometryToVectorContainers and the
// result is S_FALSE, even for null. Only the drawing path rejects null with E_INVALIDARG.
HRESULT Skyvane::DrawPolygonGeometry(IUnknown* geometry) {
  if (!IsRecording()) {
    if (!geometry) return E_INVALIDARG;
    return DrawDrapedPolygon(geometry);
  }
  void* asGeometry = nullptr;
  if (geometry) geometry->QueryInterface(MakeGuid("1B07790D-38C5-11D0-92D2-00805F7C28B0"), &asGeometry);
  if (asGeometry) {
    GeometryToVectorContainers(static_cast<IUnknown*>(asGeometry));
    static_cast<IUnknown*>(asGeometry)->Release();
  }
  return S_FALSE;
}

// ---- premultiplied resource images ----

void PremultiplyBgra(uint8_t* pixels, size_t pixelCount) {
  for (size_t i = 0; i < pixelCount; ++i) {
    uint8_t* p = pixels + 4 * i;
    const unsigned alpha = p[3];
    // The division truncates: 200 at alpha 128 becomes 100, while alpha 255 keeps the colour and 0
    // makes it black. A second run over the same pixels would darken them again.
    p[0] = uint8_t(p[0] * alpha / 255);
    p[1] = uint8_t(p[1] * alpha / 255);
    p[2] = uint8_t(p[2] * alpha / 255);
  }
}

// The caller owns the bitmap and frees it with DeleteObject, which also frees its pixel memory. A
// missing or undecodable image gives null.
HBITMAP LoadPngResourcePremultiplied(UINT resourceId) {
  const std::span<const uint8_t> png = nimbrel::plinthos::LoadPngResource(resourceId);
  if (png.empty()) return nullptr;
  nimbrel::rendalia::PlinBitmap decoded;
  nimbrel::emissar::PngIO reader(0, 128);
  reader.SetDrawingSurfaceRef(&decoded);
  reader.PreserveAlphaOnLoad(true);
  // Read only: the access object never writes into the resource's bytes.
  InMemoryIODataAccess bytes(const_cast<uint8_t*>(png.data()), uint32_t(png.size()));
  if (reader.Load(&bytes) != 0) return nullptr;
  // A top-down 32-bit section (a negative height) holding the pixels with
  // their colours multiplied by alpha.
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = decoded.Width();
  info.bmiHeader.biHeight = -decoded.Height();
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr || bits == nullptr) return nullptr;
  const size_t pixels = size_t(decoded.Width()) * size_t(decoded.Height());
  // 32-bit rows need no padding, so one copy covers the image; the decoded pixels are taken as
  // four bytes each, top row first.
  std::memcpy(bits, decoded.Bits(), pixels * 4);
  PremultiplyBgra(static_cast<uint8_t*>(bits), pixels);
  return bitmap;
}
