// The head-up display, drawn after the engine's scene in fixed-function
// immediate mode: the selection outline in window pixels, the target line in
// the scene's view, then a 2D frame in which the shorter side of the picture
// runs from -1 to 1 for the north rose, the instrument panel and the marker
// images.
#include "render/HeadUpDisplay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "display/DistanceUnits.h"
#include "display/MonitorSize.h"
#include "display/Skyvane.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/OleFont.h"
#include "platform/gdi/GdiFont.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/CoordinateFormatter.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/ScreenShape.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/objectmodel/ViewEventCompanion.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/GL.h"
#include "platform/opengl/Wgl.h"
#include "platform/orbicon/Fonts.h"
#include "platform/orbicon/Scene.h"
#include "platform/plinthos/Resources.h"
#include "platform/plinthos/Units.h"
#include "platform/windows/Utf.h"

namespace {

// This is 1/255, which maps a colour byte onto 0 to 1: 0 gives 0 and 255 gives 1.
constexpr double kByteToUnit = 0.00392156862745098;
// Side of the marker texture in texels. It stays a power of two, because OpenGL before 2.0 accepts
// no other texture sizes without an extension.
constexpr int kMarkerSize = 64;

// The smart pointer gives up its reference through detach, so the caller owns the result and has
// to pass it to ReleaseItf. A null result means the object lacks the interface, and callers test
// for it before use.
template <class I>
I* Query(IUnknown* object) {
  return nimbrel::om::QueryAs<I>(object).detach();
}
// Takes the pointer by reference and nulls it, so a second call on the same variable does nothing.
template <class I>
void ReleaseItf(I*& itf) {
  if (itf != nullptr) itf->Release();
  itf = nullptr;
}

std::u16string Ascii(const char* text) { return nimbrel::win::Utf8ToUtf16(text); }

// The length comes from the BSTR's own prefix and not from a terminator, so embedded zero
// characters survive. A null BSTR is a valid empty string.
std::u16string FromBstr(BSTR text) { return text != nullptr ? std::u16string(text, SysStringLen(text)) : u""; }

// A coordinate as the formatter writes it; empty when it cannot.
std::u16string FormatCoordinate(ICoordinateFormat* formatter, double value) {
  // The formatter hands over ownership of the BSTR, so it is copied first and then freed.
  BSTR text = nullptr;
  if (formatter == nullptr || FAILED(formatter->Format(value, &text))) return u"";
  std::u16string out = FromBstr(text);
  SysFreeString(text);
  return out;
}

bool Finite3(const double* v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The matrix glFrustum multiplies by (column-major).
void FrustumMatrix(const double v[6], double s, double m[16]) {
  const double l = v[0] / s, r = v[1] / s, b = v[2] / s, t = v[3] / s, n = v[4] / s, f = v[5] / s;
  std::fill(m, m + 16, 0.0);
  m[0] = 2 * n / (r - l);
  m[5] = 2 * n / (t - b);
  m[8] = (r + l) / (r - l);
  m[9] = (t + b) / (t - b);
  m[10] = -(f + n) / (f - n);
  m[11] = -1;
  m[14] = -2 * f * n / (f - n);
}

}  // namespace

// Lays ten whole degrees along the panel's lower edge, 0.1 apart, with the heading itself at x =
// 0, and keeps the even ones. For h = 123.4, f is 0.6 and start is 119, so the first x is -0.44;
// 119 is odd and dropped, 120 lands at -0.34 and 122 at -0.14.
std::vector<TapeMark> HeadingTape(double h) {
  std::vector<TapeMark> marks;
  // Distance up to the next whole degree, rounded to a tenth. A whole heading gives 1 and not 0,
  // and start below makes up for it by rounding f + h together.
  const double f = 1.0 - int((h - std::floor(h)) * 10.0 + 0.5) * 0.1;
  const double start = int((f + h) * 10.0 + 0.5) * 0.1 - 5.0;
  for (int i = 0; i < 10; ++i) {
    double v = start + i;
    // One turn is enough for headings from 0 to 360. At h = 2 the tape starts at -2, which becomes
    // 358.
    if (v < 0) v += 360.0;
    if (v >= 360.0) v -= 360.0;
    const double x = (f * 0.1 - 0.5) + i * 0.1;
    // The limit of 0.46 keeps labels, which are centred on their mark, away from the frame's
    // corners at 0.5.
    if (std::fmod(std::trunc(v), 2.0) == 0.0 && x >= -0.46 && x <= 0.46) marks.push_back({x, v});
  }
  return marks;
}

// Works as HeadingTape does, but upwards, with five marks, no wrap and odd degrees kept. For t =
// 30.2, g is 0.8 and the marks start with 29 at y = -0.12; 32 lands at 0.18, and 33 would be at
// 0.28 and is dropped, as it is too near the top edge at 0.3.
std::vector<TapeMark> TiltTape(double t) {
  std::vector<TapeMark> marks;
  const double g = 1.0 - int((t - std::floor(t)) * 10.0 + 0.5) * 0.1;
  const double base = t + g;
  for (int i = 0; i < 5; ++i) {
    const double y = i * 0.1 + (g * 0.1 - 0.2);
    if (y <= 0.26) marks.push_back({y, (int(base * 10.0 + 0.5) * 0.1 - 2.0) + i});
  }
  return marks;
}

// The factor is 1/512: a tile whose longer side is under 512 pixels gets thinner lines, and the
// number of tiles then thickens them for the assembled picture. A 256 by 128 tile in a 3 by 2
// print gives 0.5 * 3 = 1.5.
float PrintLineWidth(int w, int h, int columns, int rows) {
  return std::min(1.0f, static_cast<float>(std::max(w, h)) * 0.001953125f) *
         static_cast<float>(std::max(columns, rows));
}

HRESULT Skyvane::SetSelectionShape(IUnknown* shape, IUnknown* colour, float width) {
  // The display keeps a reference: a host that releases its shape while it
  // is set must not leave the next frame a dangling pointer.
  if (selectionShape != nullptr) {
    selectionShape->Release();
    selectionShape = nullptr;
  }
  // A null shape is how a host clears the outline. The colour reference stays until a later call
  // replaces it.
  if (shape == nullptr) return S_OK;
  // The former shape is already gone at this point, so a failed call leaves no outline.
  if (colour == nullptr) return E_POINTER;
  shape->AddRef();
  selectionShape = shape;
  selectionWidth = width;
  // The new colour is referenced before the old one is released, so passing the same object again
  // cannot destroy it in between.
  colour->AddRef();
  if (selectionColour != nullptr) selectionColour->Release();
  selectionColour = colour;
  return S_OK;
}

namespace {

// Text t at (x, y) with scale k in the current matrix.
void Print(vozBitmapFont* font, const std::u16string& t, double x, double y, double k) {
  if (font == nullptr) return;
  glPushMatrix();
  glTranslated(x, y, 0);
  glScaled(k, k, 1.0);
  font->PrintString(t.c_str(), 0.0);
  glPopMatrix();
}

void Vertex2(double x, double y) { glVertex3d(x, y, 0.0); }

// Draws around the origin with the points at distance 1, so the caller's matrix sets place, size
// and turn. Each point is split into a black half and a coloured one, red for north and south and
// white for west and east. The letter N and its border reach up to y = 1.7.
void DrawRose(float lw) {
  glBegin(GL_TRIANGLES);
  glColor4f(0, 0, 0, 1);
  const double black[4][6] = {{0, 0, 0, 1, -0.2, 0.2}, {0, 0, 1, 0, 0.2, 0.2}, {0, 0, 0, -1, 0.2, -0.2},
                              {0, 0, -1, 0, -0.2, -0.2}};
  for (const auto& t : black) Vertex2(t[0], t[1]), Vertex2(t[2], t[3]), Vertex2(t[4], t[5]);
  glColor4f(1, 1, 1, 1);
  Vertex2(0, 0), Vertex2(-0.2, 0.2), Vertex2(-1, 0);
  Vertex2(0, 0), Vertex2(0.2, -0.2), Vertex2(1, 0);
  glColor4f(1, 0.2f, 0.2f, 1);
  Vertex2(0, 0), Vertex2(0.2, 0.2), Vertex2(0, 1);
  Vertex2(0, 0), Vertex2(-0.2, -0.2), Vertex2(0, -1);
  glEnd();
  glColor4f(1, 1, 1, 1);
  glLineWidth(lw);
  glBegin(GL_LINE_LOOP);
  for (const auto& p : {std::pair{0.2, 0.2}, {0.0, 1.0}, {-0.2, 0.2}, {-1.0, 0.0}, {-0.2, -0.2}, {0.0, -1.0},
                        {0.2, -0.2}, {1.0, 0.0}})
    Vertex2(p.first, p.second);
  glEnd();
  glColor4f(0, 0, 0, 1);
  glBegin(GL_LINE_LOOP);
  for (const auto& p : {std::pair{0.3, 0.3}, {0.0, 1.1}, {-0.3, 0.3}, {-1.1, 0.0}, {-0.3, -0.3}, {0.0, -1.1},
                        {0.3, -0.3}, {1.1, 0.0}})
    Vertex2(p.first, p.second);
  glEnd();
  glColor4f(1, 1, 1, 1);
  glBegin(GL_LINE_STRIP);
  Vertex2(-0.1, 1.3), Vertex2(-0.1, 1.6), Vertex2(0.1, 1.3), Vertex2(0.1, 1.6);
  glEnd();
  glColor4f(0, 0, 0, 1);
  glBegin(GL_LINE_LOOP);
  for (const auto& p : {std::pair{0.3, 1.6}, {0.2, 1.7}, {-0.2, 1.7}, {-0.3, 1.6}, {-0.3, 1.3}, {-0.2, 1.2},
                        {0.2, 1.2}, {0.3, 1.3}})
    Vertex2(p.first, p.second);
  glEnd();
}

// The marker image's list: the ring image as a 2 x 2 textured square (a
// plain square in the current colour when the image is missing).
void BuildMarkerList(uint32_t* list, uint32_t* texture) {
  const nimbrel::plinthos::ImageResource* image =
      nimbrel::plinthos::LoadImageResourcePixels(nimbrel::plinthos::kResMarkerImage);
  if (image != nullptr && image->width > 0 && image->height > 0) {
    std::vector<uint8_t> scaled(size_t(kMarkerSize) * kMarkerSize * 4);
    // The source bytes are in BGRA order, but scaling treats the four channels alike, so GL_RGBA
    // serves here. The true order matters at the upload below, which names GL_BGRA_EXT.
    gluScaleImage(GL_RGBA, image->width, image->height, GL_UNSIGNED_BYTE, image->bgra.data(), kMarkerSize,
                  kMarkerSize, GL_UNSIGNED_BYTE, scaled.data());
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kMarkerSize, kMarkerSize, 0, GL_BGRA_EXT, GL_UNSIGNED_BYTE,
                 scaled.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    *texture = name;
  }
  *list = glGenLists(1);
  // Zero means that no list could be made. DrawHud takes a zero markerList as not yet built and
  // calls this again for the next marker.
  if (*list == 0) return;
  // GL_COMPILE records without drawing, so the texture and blend settings below take effect at
  // each glCallList.
  glNewList(*list, GL_COMPILE);
  glEnable(GL_TEXTURE_2D);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glBindTexture(GL_TEXTURE_2D, *texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Modulation multiplies the image by the current colour, which lets drawMarker use this one list
  // both at 35 % and at full opacity.
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glBegin(GL_TRIANGLE_FAN);
  glTexCoord2d(0, 0), glVertex3d(-1, -1, 0);
  glTexCoord2d(1, 0), glVertex3d(1, -1, 0);
  glTexCoord2d(1, 1), glVertex3d(1, 1, 0);
  glTexCoord2d(0, 1), glVertex3d(-1, 1, 0);
  glEnd();
  glEndList();
}

}  // namespace

void Skyvane::DrawHud(IUnknown* camera) {
  FrameState& f = frame;
  // 1. Without an active viewer there is nothing to show.
  ISceneViewer* viewer = mainViewer;
  if (viewer == nullptr || camera == nullptr) return;

  // Any of these five may be null, and each use below tests for it. They are owned here and
  // released at the end, so a return added further down would leak them.
  ICamera* hostCamera = Query<ICamera>(camera);
  ISceneCamera* sceneCamera = Query<ISceneCamera>(camera);
  IGlobeCamera* globeCamera = Query<IGlobeCamera>(camera);
  IGlobeViewer* globeViewer = Query<IGlobeViewer>(viewer);
  IViewerMarker* viewerMarker = Query<IViewerMarker>(viewer);

  // The camera's viewport; a camera without one, or an empty one (a
  // minimised window), gets nothing that is laid out in it.
  LONG vx = 0, vy = 0, w = 0, h = 0;
  const bool haveViewport =
      hostCamera != nullptr && SUCCEEDED(hostCamera->get_Viewport(&vx, &vy, &w, &h)) && w > 0 && h > 0;

  // 2. Fog.
  VARIANT_BOOL fog = 0;
  if (sceneCamera != nullptr) sceneCamera->get_Fog(&fog);
  GLboolean fogOn = GL_FALSE;
  glGetBooleanv(GL_FOG, &fogOn);
  // Fog is switched off only if the camera reports it and GL has it on. The same flag decides at
  // the end whether it is switched on again.
  const bool fogDisabled = fog != 0 && fogOn != GL_FALSE;
  if (fogDisabled) glDisable(GL_FOG);

  // 3. Rose and panel flags.
  VARIANT_BOOL rose = 0, panel = 0;
  if (globeViewer != nullptr) {
    globeViewer->get_ShowRose(&rose);
    globeViewer->get_ShowPanel(&panel);
  }

  // 4. The selection outline, in window pixels.
  if (selectionShape != nullptr && haveViewport) {
    IScreenShape* shape = Query<IScreenShape>(selectionShape);
    LONG n = 0;
    WKSPointZ* points = nullptr;
    // At least three points are needed, and a single point that is not finite drops the whole
    // outline.
    if (shape != nullptr && SUCCEEDED(shape->get_PointCount(&n)) && n > 2 && SUCCEEDED(shape->get_Points(&points)) &&
        points != nullptr &&
        std::all_of(points, points + n, [](const WKSPointZ& p) { return std::isfinite(p.X) && std::isfinite(p.Y); })) {
      // Opaque black stands in when the colour object offers no IColor.
      LONG rgb = 0;
      BYTE alpha = 255;
      if (IColor* colour = Query<IColor>(selectionColour)) {
        colour->get_RGB(&rgb);
        colour->get_Transparency(&alpha);
        colour->Release();
      }
      // This saves the enables, blending, colour, line width and matrix mode, but not the matrices
      // themselves. They are overwritten here, so the target line and the 2D frame below load
      // their own.
      glPushAttrib(0xFFFFF);
      glMatrixMode(GL_PROJECTION);
      glLoadIdentity();
      glOrtho(0, w, 0, h, -1.0, 1.0);
      glMatrixMode(GL_MODELVIEW);
      glLoadIdentity();
      glDisable(GL_LIGHTING);
      glEnable(GL_COLOR_LOGIC_OP);
      // The line is combined with the pixels beneath it: a black line inverts them, and a white
      // one leaves them as they are.
      glLogicOp(GL_EQUIV);
      glEnable(GL_BLEND);
      glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
      glEnable(GL_ALPHA_TEST);
      // GL clamps the reference to 0, so fragments of zero alpha are dropped and all others pass.
      glAlphaFunc(GL_GREATER, -0.05f);
      // Red is in the lowest byte, so 0x0000FF is pure red.
      glColor4d((rgb & 0xFF) * kByteToUnit, ((rgb >> 8) & 0xFF) * kByteToUnit, ((rgb >> 16) & 0xFF) * kByteToUnit,
                alpha * kByteToUnit);
      glLineWidth(selectionWidth);
      // A strip does not close itself: the outline is closed only if the last point repeats the
      // first.
      glBegin(GL_LINE_STRIP);
      for (LONG i = 0; i < n; ++i) glVertex3d(points[i].X, points[i].Y, 0.0);
      glEnd();
      glPopAttrib();
    }
    ReleaseItf(shape);
  }

  // 5. Marker and target, not while printing.
  double marker[3] = {0, 0, 0};
  VARIANT_BOOL markerShown = 0;
  WKSPointZ targetPointValue{0, 0, 0};
  VARIANT_BOOL targetSet = 0;
  // While printing, both flags stay 0, which leaves out the target line and both marker images.
  if (f.printing == 0) {
    double unused[2] = {0, 0};
    if (viewerMarker != nullptr) viewerMarker->GetMarker(&unused[0], &unused[1], marker, &markerShown);
    get_TargetPoint(&targetPointValue, &targetSet);
  }
  const double T[3] = {targetPointValue.X, targetPointValue.Y, targetPointValue.Z};
  if (!Finite3(marker)) markerShown = 0;
  if (!Finite3(T)) targetSet = 0;

  // 6. The target line along the radius through the target, its hidden part
  // at a quarter of the opacity.
  if (targetSet != 0 && scene != nullptr) {
    glDisable(GL_TEXTURE_2D);
    glDisable(GL_LIGHTING);
    double l = 0, r = 0, b = 0, t = 0, n = 0, fa = 0;
    scene->GetFrustumParameters(&l, &r, &b, &t, &n, &fa);
    const double s = scene->GetMatrixScale() != 0 ? scene->GetMatrixScale() : 1.0;
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    // A matrix scale of 0 has been replaced by 1 above, so these divisions are defined.
    glFrustum(l / s, r / s, b / s, t / s, n / s, fa / s);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glMultMatrixd(f.relativeModelView);
    const double* o = f.coordinateOrigin;
    // The model view used here is relative to coordinateOrigin, so the ends are too; subtracting
    // in double keeps precision near the ground. The line runs from three quarters to five
    // quarters of the target's distance from the globe's centre, and so passes through the
    // surface.
    const double a[3] = {0.75 * T[0] - o[0], 0.75 * T[1] - o[1], 0.75 * T[2] - o[2]};
    const double e[3] = {1.25 * T[0] - o[0], 1.25 * T[1] - o[1], 1.25 * T[2] - o[2]};
    glEnable(GL_BLEND);
    glEnable(GL_DEPTH_TEST);
    // The first pass must leave no depth behind. If it did, the second pass, which tests with
    // GL_LEQUAL, would meet its own depth and draw the hidden part opaque as well.
    glDepthMask(GL_FALSE);
    glLineWidth(2.0f);
    glDepthFunc(GL_ALWAYS);
    glColor4f(0, 1, 0, 0.25f);
    glBegin(GL_LINE_STRIP);
    glVertex3dv(a);
    glVertex3dv(e);
    glEnd();
    glDepthFunc(GL_LEQUAL);
    glColor4f(0, 1, 0, 1);
    glBegin(GL_LINE_STRIP);
    glVertex3dv(a);
    glVertex3dv(e);
    glEnd();
    glDepthMask(GL_TRUE);
    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
  }

  // 7. The companion object hears of the head-up display.
  if (viewEventObject) static_cast<IViewEventCompanion*>(viewEventObject.GetInterfacePtr())->OnHeadUpDisplay();

  // 8. Mode, depth function, line width.
  LONG m2 = 0;
  // Stays 0 without a globe camera, which turns off the rose, the tapes and the target's text, as
  // these need the value 1.
  if (globeCamera != nullptr) globeCamera->get_OrientationMode(&m2);
  GLint depthFunc = GL_LEQUAL;
  glGetIntegerv(GL_DEPTH_FUNC, &depthFunc);
  glColor4f(0, 0, 0, 0);
  glBegin(GL_POINTS);
  glVertex3d(0, 0, 0);
  glEnd();
  float lw = 1.0f;

  // 9. The 2D frame: the shorter side runs from -1 to 1; a printed tile
  // covers its share of the whole picture.
  const bool wantFrame = (rose != 0 && m2 == 1) || panel != 0 || markerShown != 0 || targetSet != 0;
  const bool frame2D = wantFrame && haveViewport;
  double ax = 1, ay = 1;
  if (frame2D) {
    glDisable(GL_LIGHTING);
    // Whatever the scene left bound must not tint the instruments.
    glDisable(GL_TEXTURE_2D);
    // The longer side gets the larger half extent: 1600 by 800 gives ax = 2 and ay = 1, so units
    // are square on the screen.
    if (h < w) {
      ax = double(w) / double(h);
    } else {
      ay = double(h) / double(w);
    }
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    // viewportRect holds the columns, the rows, and this tile's column and row counted from the
    // lower left. With ax = 2 and two columns, cw is 2 and column 1 runs from 0 to 2.
    const LONG columns = std::max<LONG>(1, viewportRect[0]), rows = std::max<LONG>(1, viewportRect[1]);
    if (f.printing != 0) lw = PrintLineWidth(w, h, columns, rows);
    const double cw = 2 * ax / columns, ch = 2 * ay / rows;
    glOrtho(viewportRect[2] * cw - ax, viewportRect[2] * cw - ax + cw, viewportRect[3] * ch - ay,
            viewportRect[3] * ch - ay + ch, 0.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
  }

  // 10.
  glDepthFunc(GL_ALWAYS);

  if (frame2D) {
    // 11. North rose.
    if (rose != 0 && m2 == 1 && globeCamera != nullptr) {
      // The rose must not write depth, since the markers drawn later are tested against the
      // scene's.
      glDepthMask(GL_FALSE);
      double a = 0, b = 0, c = 0;
      globeCamera->GetOrientation(&a, &b, &c);
      glPushMatrix();
      glTranslated(-ax * 0.83, ay * 0.8, 0);
      glScaled(0.1, 0.1, 0.1);
      // GL turns anticlockwise, so at heading 90 and no roll the north point is to the left.
      glRotated(a + c, 0, 0, 1);
      glPolygonOffset(0, 0);
      glDisable(GL_TEXTURE_2D);
      glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
      DrawRose(lw);
      glPopMatrix();
      glDepthMask(GL_TRUE);
    }

  }

  // 12. Text block: the font (the grid labels use it too) and the panel.
  if (panel != 0 || f.gridMode != 0) {
    // Made on first need and then kept in bitmapFont. It needs a current GL context, whose device
    // context it reads.
    if (bitmapFont == nullptr) MakeHudFont();
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    const bool smooth = glIsEnabled(GL_POLYGON_SMOOTH) != GL_FALSE;
    if (!smooth) glEnable(GL_POLYGON_SMOOTH);
    if (panel != 0 && frame2D) DrawPanel(hostCamera, globeCamera, m2, lw);
    if (!smooth) glDisable(GL_POLYGON_SMOOTH);
  } else {
    glDisable(GL_POLYGON_SMOOTH);
  }

  if (frame2D) {
    // 13.-14. Marker images: 48-pixel squares at 0.99 of the points' window
    // depth, the hidden part at 35 % opacity.
    const double p = 2 * ax / w;
    // The display's own view of the frame (the scene matrix in globe units
    // with the frustum over the matrix scale), whose depths the 2D frame's
    // 0..1 range takes; the engine's projection has another depth range.
    double projection[16];
    FrustumMatrix(f.narrow, f.matrixScale != 0 ? f.matrixScale : 1.0, projection);
    auto drawMarker = [&](const double point[3], bool depthTest) {
      double wx = 0, wy = 0, wz = 0;
      GLint viewport[4] = {f.viewport[0], f.viewport[1], f.viewport[2], f.viewport[3]};
      if (gluProject(point[0], point[1], point[2], f.sceneMatrix, projection, viewport, &wx, &wy, &wz) != GL_TRUE ||
          !std::isfinite(wx) || !std::isfinite(wy) || !std::isfinite(wz)) {
        return;
      }
      // The frame's range of 0 to 1 turns z = -d into window depth d. A point at depth 0.5 gets
      // its marker at 0.495, just in front, so the surface it lies on does not hide it.
      const double z = -0.99 * wz;
      glPushMatrix();
      if (markerList == 0) BuildMarkerList(&markerList, &markerTexture);
      // From pixels to frame units: in a picture 1600 wide, pixel 400 becomes 400 * 0.0025 - 2 =
      // -1.
      glTranslated(wx * p - ax, wy * p - ay, z);
      glScaled(24 * p, 24 * p, 1.0);
      // A false depthTest does not switch the test off; it leaves the current state, which may be
      // on from the target line or the other marker.
      if (depthTest) glEnable(GL_DEPTH_TEST);
      glPolygonOffset(0, 0);
      glAlphaFunc(GL_GREATER, 0);
      glDepthMask(GL_FALSE);
      glDepthFunc(GL_ALWAYS);
      glColor4f(1, 1, 1, 0.35f);
      glCallList(markerList);
      glDepthFunc(GL_LEQUAL);
      glColor4f(1, 1, 1, 1);
      glCallList(markerList);
      glPopMatrix();
      glDepthMask(GL_TRUE);
    };
    if (markerShown != 0) drawMarker(marker, true);
    if (targetSet != 0) drawMarker(T, false);

    // 15.
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
  }

  // 16.-18.
  glDepthFunc(depthFunc);
  if (fogDisabled) glEnable(GL_FOG);
  ReleaseItf(hostCamera);
  ReleaseItf(sceneCamera);
  ReleaseItf(globeCamera);
  ReleaseItf(globeViewer);
  ReleaseItf(viewerMarker);
}

void Skyvane::MakeHudFont() {
  // 1.-2. The default user-interface face as a 48-point OLE font.
  HDC dc = wglGetCurrentDC();
  LOGFONTW logFont{};
  GetI18DefaultFont(&logFont);
  FONTDESC desc{};
  desc.cbSizeofstruct = sizeof(FONTDESC);
  desc.lpstrName = logFont.lfFaceName;
  // The size is a currency value in ten-thousandths, so 480000 is 48 points.
  desc.cySize.int64 = 480000;
  desc.sWeight = 400;
  desc.sCharset = logFont.lfCharSet;
  IFontDisp* fontDisp = nullptr;
  IFont* font = nullptr;
  if (SUCCEEDED(OleCreateFontIndirect(&desc, IID_IFontDisp, reinterpret_cast<void**>(&fontDisp))) && fontDisp) {
    fontDisp->QueryInterface(IID_IFont, reinterpret_cast<void**>(&font));
  }
  // 3. At the screen's resolution, selected into the drawing context.
  HFONT hfont = nullptr;
  HGDIOBJ previous = nullptr;
  if (font != nullptr) {
    // There are 2540 HIMETRIC units in an inch, so the first value counts as pixels per inch: at
    // 96, 48 points become 64 pixels. The lower bound of 1 keeps the ratio valid.
    font->SetRatio(std::max(1, GetMonitorHeight(dc)), 2540);
    if (SUCCEEDED(font->get_hFont(&hfont)) && hfont != nullptr) {
      // Holds the handle while it is selected, and is paired with ReleaseHfont below.
      font->AddRefHfont(hfont);
      previous = SelectObject(dc, hfont);
    }
  }
  // 4. The bitmap font of the same face.
  int slot = 0;
  bitmapFont = new vozBitmapFont(dc, &slot, logFont.lfFaceName, 48.0, 0);
  // 5. Character width and ascent over the height.
  TEXTMETRICW tm{};
  // Ratios to the height let DrawPanel measure text at any scale. An average width of 26 at height
  // 64 gives about 0.41. If the metrics cannot be read, both members keep their former values.
  if (hfont != nullptr && GetTextMetricsW(dc, &tm) && tm.tmHeight > 0) {
    hudCharWidth = double(tm.tmAveCharWidth) / double(tm.tmHeight);
    hudAscent = double(tm.tmAscent) / double(tm.tmHeight);
  }
  // 6.
  if (previous != nullptr) SelectObject(dc, previous);
  if (hfont != nullptr) font->ReleaseHfont(hfont);
  ReleaseItf(font);
  ReleaseItf(fontDisp);
}

// Expects the 2D frame's matrices and the font, both set up by DrawHud. The panel spans -0.5 to
// 0.5 across and -0.3 to 0.3 up, and the readings stand inside it or just beyond its edges.
void Skyvane::DrawPanel(ICamera* hostCamera, IGlobeCamera* globeCamera, LONG m2, float lw) {
  const double charW = hudCharWidth, ascent = hudAscent;
  auto n = [](const std::u16string& t) { return double(t.size()); };
  auto text = [](const char* format, double value) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, value);
    return Ascii(buffer);
  };

  // 1. Frame and centre cross.
  glColor4f(0, 1, 0, 1);
  glLineWidth(lw);
  glBegin(GL_LINE_LOOP);
  Vertex2(-0.5, 0.3), Vertex2(0.5, 0.3), Vertex2(0.5, -0.3), Vertex2(-0.5, -0.3);
  glEnd();
  glBegin(GL_LINES);
  Vertex2(-0.08, 0), Vertex2(-0.04, 0);
  Vertex2(0, 0.08), Vertex2(0, 0.04);
  Vertex2(0.04, 0), Vertex2(0.08, 0);
  Vertex2(0, -0.04), Vertex2(0, -0.08);
  glEnd();

  // 2. Heading and tilt tapes.
  double roll = 0;
  if (m2 == 1 && globeCamera != nullptr) {
    double heading = 0, tilt = 0;
    globeCamera->GetOrientation(&heading, &tilt, &roll);
    // HeadingTape and the printed number expect a heading that is not negative: -10 becomes 350.
    if (heading < 0) heading += 360.0;
    glBegin(GL_LINE_LOOP);
    Vertex2(0, -0.3), Vertex2(0.03, -0.33), Vertex2(-0.03, -0.33);
    glEnd();
    std::u16string t = text("%3.1f", heading);
    // Starts half the estimated width left of centre. Five characters at charW 0.4 are 0.1 wide,
    // so the text starts at -0.05.
    Print(bitmapFont, t, -(n(t) * charW * 0.05 * 0.5), -0.38, 0.05);
    for (const TapeMark& mark : HeadingTape(heading)) {
      glBegin(GL_LINES);
      Vertex2(mark.position, -0.28), Vertex2(mark.position, -0.3);
      glEnd();
      t = text("%.f", mark.value);
      Print(bitmapFont, t, mark.position - n(t) * charW * 0.04 * 0.5, -0.279, 0.04);
    }
    glBegin(GL_LINE_LOOP);
    Vertex2(0.5, 0), Vertex2(0.53, 0.03), Vertex2(0.53, -0.03);
    glEnd();
    Print(bitmapFont, text("%2.1f", tilt), 0.54, -ascent * 0.025, 0.05);
    for (const TapeMark& mark : TiltTape(tilt)) {
      glBegin(GL_LINES);
      Vertex2(0.48, mark.position), Vertex2(0.5, mark.position);
      glEnd();
      t = text("%.f", mark.value);
      // Aligned to the right, so labels of any length end at 0.47, just short of the tick.
      Print(bitmapFont, t, 0.47 - n(t) * charW * 0.04, mark.position - ascent * 0.025, 0.04);
    }
  } else if (hostCamera != nullptr) {
    // Outside mode 1 the roll comes from the host camera, and it stays 0 if there is none.
    hostCamera->get_ViewValueA(&roll);
  }

  // 3. Roll.
  glColor4f(1, 0, 0, 1);
  glPushMatrix();
  // The sign makes a positive roll turn the bars clockwise.
  glRotated(-roll, 0, 0, 1);
  glBegin(GL_LINES);
  Vertex2(-0.2, 0), Vertex2(-0.1, 0);
  Vertex2(0.1, 0), Vertex2(0.2, 0);
  glEnd();
  glPopMatrix();
  std::u16string t = text("%.1f", roll);
  Print(bitmapFont, t, -0.51 - n(t) * charW * 0.05, 0, 0.05);

  // 4. Altitude in the globe's distance units.
  glColor4f(0, 1, 0, 1);
  double o[3] = {0, 0, 0}, tg[3] = {0, 0, 0};
  if (globeCamera != nullptr) {
    globeCamera->GetObserverLatLonAlt(&o[0], &o[1], &o[2]);
    globeCamera->GetTargetLatLonAlt(&tg[0], &tg[1], &tg[2]);
  }
  IUnknown* globeObject = nullptr;
  get_Globe(&globeObject);
  IGlobe* globe = Query<IGlobe>(globeObject);
  ReleaseItf(globeObject);
  LONG units = 0;
  // Without units the altitude and the distance are left out; the coordinates do not depend on
  // them.
  const bool haveUnits = globe != nullptr && SUCCEEDED(globe->get_DistanceUnits(&units));
  ReleaseItf(globe);
  const std::u16string unitName = haveUnits ? std::u16string(AsString(units, true, true).c_str()) : u"";
  auto length = [&](const char* format, double metres) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, InDistanceUnits(metres, units));
    return Ascii(buffer) + u" " + unitName;
  };
  if (haveUnits && globeCamera != nullptr) {
    // The observer's altitude comes in kilometres, while the length helper takes metres.
    t = length("%.3f", o[2] * 1000.0);
    Print(bitmapFont, t, -(n(t) * charW * 0.05 * 0.5), 0.31, 0.05);
  }

  // 5. Observer and target coordinates and the viewing distance.
  IUnknown* created = nullptr;
  PlinCreateInstance(CLSID_CoordinateFormatter, nullptr, 0x17, IID_IUnknown, reinterpret_cast<void**>(&created));
  ICoordinateFormat* formatter = Query<ICoordinateFormat>(created);
  ICoordinateFormatOptions* options = Query<ICoordinateFormatOptions>(created);
  ReleaseItf(created);
  if (formatter != nullptr && options != nullptr && globeCamera != nullptr) {
    // Longitudes are formatted before the latitude option is set, because the option stays on the
    // formatter and would apply to them too. This relies on a new formatter starting out with
    // longitudes.
    const std::u16string o2 = FormatCoordinate(formatter, o[1]), t2 = FormatCoordinate(formatter, tg[1]);
    options->put_IsLatitude(VARIANT_TRUE);
    const std::u16string o1 = FormatCoordinate(formatter, o[0]), t1 = FormatCoordinate(formatter, tg[0]);
    Print(bitmapFont, u"Obs:" + o2 + u" " + o1, -0.49, 0.26, 0.04);
    if (m2 == 1) {
      Print(bitmapFont, u"Tar:" + t2 + u" " + t1, -0.49, 0.22, 0.04);
      double D = 0;
      if (haveUnits && hostCamera != nullptr && SUCCEEDED(hostCamera->get_ViewingDistance(&D))) {
        // The viewing distance counts in globe radii, so it is multiplied by a radius in metres:
        // the stored one, else the scene's in kilometres times 1000, else the Earth's equatorial
        // radius. D = 1.5 with the last gives 9567205.5 metres.
        const double R = globeRadius > 0 ? globeRadius : (scene != nullptr ? scene->GetRadius() * 1000.0 : 6378137.0);
        Print(bitmapFont, u"Dist:" + length("%.2f", D * R), -0.49, 0.18, 0.04);
      }
    }
  }
  ReleaseItf(formatter);
  ReleaseItf(options);
}
