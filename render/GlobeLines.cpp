// Lines over the globe: line strips of globe positions (on top, or pulled 5%
// toward the observer so that they win against the ground they lie on), and
// draped lines, each segment a small closed volume around its chord counted
// into the stencil buffer and covered in the current colour.
#include <cmath>
#include <cstdlib>

#include "display/Skyvane.h"
#include "framework/GlExtensions.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/opengl/GL.h"
#include "render/DrapeGeometry.h"
#include "render/OriginRelative.h"

using drape::V3;

namespace {

// Returns the interface with a reference that the caller must release, or null when the object is
// null or does not offer it.
template <class I>
I* QueryFrom(IUnknown* object) {
  void* out = nullptr;
  if (!object || FAILED(object->QueryInterface(__uuidof(I), &out))) return nullptr;
  return static_cast<I*>(out);
}

V3 ToV3(const WKSPointZ& p) { return {p.X, p.Y, p.Z}; }

// The GL state the line strips and points change, put back afterwards.
struct LineState {
  // Values as found on entry. The restoring code touches just the switches that differ from them.
  bool texture = false, lighting = false, depth = false;
};

}  // namespace

// Replaces frame.observer alone; the other view values of the frame stay as they are. Without a
// camera, or when it gives no position, the old observer stands.
void Skyvane::RefreshObserverFromCamera() {
  IGlobeCamera* camera = QueryFrom<IGlobeCamera>(currentCamera);
  if (!camera) return;
  double latitude = 0, longitude = 0, altitudeKm = 0;
  // The camera gives kilometres and GlobePosition takes metres.
  if (SUCCEEDED(camera->GetObserverLatLonAlt(&latitude, &longitude, &altitudeKm)))
    GlobePosition(longitude, latitude, altitudeKm * 1000.0, frame.observer);
  camera->Release();
}

// Draws the points' coordinates as they are, without converting from longitude and latitude. While
// recording, the geometry goes to the vector containers and S_FALSE says that nothing was drawn.
HRESULT SimpleSkyvane::DrawPolylines(IUnknown* geometry, VARIANT_BOOL onTop) {
  if (!geometry) return E_INVALIDARG;
  if (IsRecording()) {
    GeometryToVectorContainers(geometry);
    return S_FALSE;
  }
  IPointCollection* points = QueryFrom<IPointCollection>(geometry);
  if (!points) return E_FAIL;
  // This query just checks that the geometry has points, before any GL state changes. The
  // reference is dropped at once because the loop queries again for its own.
  points->Release();
  LineState was{glIsEnabled(GL_TEXTURE_2D) != 0, glIsEnabled(GL_LIGHTING) != 0, glIsEnabled(GL_DEPTH_TEST) != 0};
  if (was.texture) glDisable(GL_TEXTURE_2D);
  if (was.lighting) glDisable(GL_LIGHTING);
  if (onTop) {
    if (was.depth) glDisable(GL_DEPTH_TEST);
  } else {
    if (!was.depth) glEnable(GL_DEPTH_TEST);
    // The pull toward the observer further down needs the current eye position.
    RefreshObserverFromCamera();
  }
  // The lines write no depth, so they cannot hide what is drawn after them.
  glDepthMask(GL_FALSE);
  const V3 observer{frame.observer[0], frame.observer[1], frame.observer[2]};
  // The paths of the geometry (a single path when it is no collection).
  IGeometryCollection* collection = QueryFrom<IGeometryCollection>(geometry);
  // One member stands for the geometry itself when it is no collection. A collection that cannot
  // tell its count draws nothing.
  LONG members = 1;
  if (collection && FAILED(collection->get_GeometryCount(&members))) members = 0;
  for (LONG i = 0; i < members; ++i) {
    IGeometry* member = nullptr;
    if (collection) {
      if (FAILED(collection->get_Geometry(i, &member)) || !member) continue;
    }
    IPointCollection* path = QueryFrom<IPointCollection>(member ? static_cast<IUnknown*>(member) : geometry);
    // path holds its own reference, so the member can go now.
    if (member) member->Release();
    if (!path) continue;
    LONG count = 0;
    path->get_PointCount(&count);
    glBegin(GL_LINE_STRIP);
    for (LONG k = 0; k < count; ++k) {
      IPoint* point = nullptr;
      // A point that cannot be read is left out, and the strip joins its neighbours directly.
      if (FAILED(path->get_Point(k, &point)) || !point) continue;
      V3 p;
      point->get_X(&p.x);
      point->get_Y(&p.y);
      point->get_Z(&p.z);
      point->Release();
      // Moving along the line of sight keeps the pixel and reduces the depth. With the observer at
      // 4 and a point at 1 on the same axis, the result is 4 - 3 * 0.95 = 1.15.
      if (!onTop) p = observer + (p - observer) * 0.95;
      const double v[3] = {p.x, p.y, p.z};
      glVertex3dv(v);
    }
    glEnd();
    path->Release();
  }
  if (collection) collection->Release();
  if (was.texture) glEnable(GL_TEXTURE_2D);
  if (was.lighting) glEnable(GL_LIGHTING);
  if (onTop) {
    if (was.depth) glEnable(GL_DEPTH_TEST);
  } else {
    if (!was.depth) glDisable(GL_DEPTH_TEST);
  }
  glDepthMask(GL_TRUE);
  return S_OK;
}

// Draws one point, under the same depth rules as DrawPolylines. The coordinates are globe
// positions, not the longitude and latitude that DrawLonLatPoint takes.
HRESULT SimpleSkyvane::DrawGLPoint(IUnknown* pointObject, VARIANT_BOOL onTop) {
  if (!pointObject) return E_INVALIDARG;
  if (recordingFlagA != 0) return S_FALSE;
  IPoint* point = QueryFrom<IPoint>(pointObject);
  if (!point) return E_INVALIDARG;
  const bool lighting = glIsEnabled(GL_LIGHTING) != 0, depth = glIsEnabled(GL_DEPTH_TEST) != 0;
  if (lighting) glDisable(GL_LIGHTING);
  if (onTop) {
    if (depth) glDisable(GL_DEPTH_TEST);
  } else {
    if (!depth) glEnable(GL_DEPTH_TEST);
    RefreshObserverFromCamera();
  }
  glDepthMask(GL_FALSE);
  V3 p;
  point->get_X(&p.x);
  point->get_Y(&p.y);
  point->get_Z(&p.z);
  point->Release();
  if (std::isnan(p.z)) p.z = 0;
  const V3 observer{frame.observer[0], frame.observer[1], frame.observer[2]};
  glBegin(GL_POINTS);
  if (!onTop) p = observer + (p - observer) * 0.95;
  const double v[3] = {p.x, p.y, p.z};
  glVertex3dv(v);
  glEnd();
  if (lighting) glEnable(GL_LIGHTING);
  if (onTop) {
    if (depth) glEnable(GL_DEPTH_TEST);
  } else {
    if (!depth) glDisable(GL_DEPTH_TEST);
  }
  glDepthMask(GL_TRUE);
  return S_OK;
}

// The draped form reads longitudes and latitudes and builds one stencil volume per piece of a
// segment; the other form is left to DrawPolylines.
HRESULT SimpleSkyvane::DrawDrapedPolyline(IUnknown* geometry, VARIANT_BOOL onTop, VARIANT_BOOL draped) {
  if (!geometry) return E_INVALIDARG;
  if (recordingFlagA != 0) return S_FALSE;
  if (draped == 0) return DrawPolylines(geometry, onTop);
  IVertexArray* view = QueryFrom<IVertexArray>(geometry);
  if (!view) return E_FAIL;
  // Both the horizon clipping and the inside test in DrawDrapedSegment use the observer, so it is
  // brought up to date first.
  RefreshObserverFromCamera();
  if (!EnsureScratchBuffers()) {
    view->Release();
    return E_OUTOFMEMORY;
  }
  const drape::ShapeBuffer shape(view, scratchBuffers[0], scratchSize);
  const HRESULT hr = shape.result;
  if (shape.Usable()) {
    // The view's points are longitudes and latitudes in degrees (heights in
    // metres): each goes to its globe position before the segment drape.
    auto at = [&](int64_t i, double out[3]) {
      const double h = shape.Z(i);
      GlobePosition(shape.X(i), shape.Y(i), std::isnan(h) ? 0.0 : h, out);
    };
    // One begin and end pair encloses all parts. That works because DrawDrapedSegment sets its own
    // counts back to 0 after covering.
    BeginStencilDrawing();
    for (LONG k = 0; k < shape.partCount; ++k) {
      int64_t start = 0, end = 0;
      // A part needs two points to make a segment.
      if (!shape.Part(k, &start, &end) || end - start < 2) continue;
      double px = shape.X(start), py = shape.Y(start);
      double previous[3];
      at(start, previous);
      for (int64_t i = start + 1; i < end; ++i) {
        double current[3];
        at(i, current);
        // The comparison is in degrees because the globe positions of one place differ with
        // height.
        if (shape.X(i) == px && shape.Y(i) == py) {
          // Same place, another height: no segment; the height moves on.
          for (int c = 0; c < 3; ++c) previous[c] = current[c];
          continue;
        }
        // The result is not looked at: a segment that draws nothing, such as one that is clipped
        // away, does not stop the line.
        DrawGreatCircleSegment(WKSPointZ{previous[0], previous[1], previous[2]},
                               WKSPointZ{current[0], current[1], current[2]});
        px = shape.X(i);
        py = shape.Y(i);
        for (int c = 0; c < 3; ++c) previous[c] = current[c];
      }
    }
    EndStencilDrawing();
  }
  view->Release();
  return FAILED(hr) ? hr : S_OK;
}

// Splits the arc into n pieces, whose ends are n + 1 points. The array holds three points, so it
// has room for two pieces: 0 to 1 and 1 to 2.
HRESULT SimpleSkyvane::DrawGreatCircleSegment(WKSPointZ a, WKSPointZ b) {
  V3 pieces[3];
  const int n = drape::GreatCircleSplit(ToV3(a), ToV3(b), pieces);
  if (n == 0) return S_FALSE;
  for (int i = 0; i < n; ++i) {
    // Fresh copies for each piece, because DrawDrapedSegment writes the ends it used back into its
    // arguments. A shared middle point therefore reaches the next piece unchanged.
    WKSPointZ from{pieces[i].x, pieces[i].y, pieces[i].z};
    WKSPointZ to{pieces[i + 1].x, pieces[i + 1].y, pieces[i + 1].z};
    DrawDrapedSegment(from, to);
  }
  return S_OK;
}

// Call it between BeginStencilDrawing and EndStencilDrawing, as it does not enable the stencil
// test itself. The two points come back as BuildSegmentVolume left them.
HRESULT SimpleSkyvane::DrawDrapedSegment(WKSPointZ& aPoint, WKSPointZ& bPoint) {
  if (recordingFlagA != 0) return S_FALSE;
  const V3 observer{frame.observer[0], frame.observer[1], frame.observer[2]};
  drape::SegmentVolume volume;
  const double lineWidth = currentLineWidth;
  V3 a = ToV3(aPoint), b = ToV3(bPoint);
  if (!drape::BuildSegmentVolume(a, b, observer, frame.horizonDistance, lineWidth, terrainScale, &volume))
    return S_FALSE;
  aPoint = WKSPointZ{a.x, a.y, a.z};
  bPoint = WKSPointZ{b.x, b.y, b.z};
  V3* c = volume.corners;
  // Without the depth-clamp program the corners are kept inside the depth
  // range by moving them there in window space.
  if (!UsesDepthClampProgram()) {
    double model[16], projection[16];
    GLint viewport[4];
    glGetDoublev(GL_MODELVIEW_MATRIX, model);
    glGetDoublev(GL_PROJECTION_MATRIX, projection);
    glGetIntegerv(GL_VIEWPORT, viewport);
    for (int i = 0; i < 8; ++i) {
      double wx, wy, wz;
      if (gluProject(c[i].x, c[i].y, c[i].z, model, projection, viewport, &wx, &wy, &wz) != GL_TRUE) continue;
      if (wz >= 0.0 && wz <= 1.0) continue;
      // Window x and y are kept and just the depth is moved, so the volume covers the same pixels:
      // a depth of 1.3 becomes 1.0, and -0.2 becomes 0.0. A corner that cannot be projected stays
      // where it is.
      wz = wz > 1.0 ? 1.0 : 0.0;
      double ox, oy, oz;
      if (gluUnProject(wx, wy, wz, model, projection, viewport, &ox, &oy, &oz) == GL_TRUE) c[i] = {ox, oy, oz};
    }
  }
  // Two fans, around corners 0 and 5, of three four-sided faces each: together the six faces of
  // the volume.
  static constexpr int kFans[16] = {0, 3, 2, 1, 4, 7, 6, 3, 5, 4, 1, 2, 3, 6, 7, 4};
  const bool relative = DrawOverlayMatrixFlag() != 0;
  float vertices[16][3];
  for (int i = 0; i < 16; ++i) {
    V3 p = c[kFans[i]];
    // Subtracted before narrowing to float. Just above 1 a float steps by about 1.2e-7, which is
    // some 0.76 m on a radius of 6,378,137 m; values near the origin keep far finer steps.
    if (relative) p = p - V3{frame.coordinateOrigin[0], frame.coordinateOrigin[1], frame.coordinateOrigin[2]};
    vertices[i][0] = float(p.x);
    vertices[i][1] = float(p.y);
    vertices[i][2] = float(p.z);
  }
  glPushClientAttrib(GL_CLIENT_VERTEX_ARRAY_BIT);
  glInterleavedArrays(GL_V3F, 0, vertices);
  auto fans = [] {
    glDrawArrays(GL_TRIANGLE_FAN, 0, 8);
    glDrawArrays(GL_TRIANGLE_FAN, 8, 8);
  };
  // Counting (saturating) into the stencil buffer.
  glStencilFunc(GL_ALWAYS, 0, 0);
  glColorMask(0, 0, 0, 0);
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_CULL_FACE);
  // From inside a box the eye meets just its far walls, so one adding pass is enough: it counts
  // where terrain stands before a wall.
  if (drape::ObserverInsideVolume(volume, observer)) {
    glCullFace(GL_FRONT);
    glStencilOp(GL_KEEP, GL_INCR, GL_KEEP);
    fans();
  } else {
    // Adding must come first here because these operations saturate. Where both faces pass, 0 + 1
    // - 1 gives 0, but subtracting first would stay at 0 and then leave a false 1.
    glCullFace(GL_BACK);
    glStencilOp(GL_KEEP, GL_KEEP, GL_INCR);
    fans();
    glCullFace(GL_FRONT);
    glStencilOp(GL_KEEP, GL_KEEP, GL_DECR);
    fans();
    // The cover then draws the near walls from outside; in the other branch it goes on with the
    // far walls.
    glCullFace(GL_BACK);
  }
  // Cover: each covered pixel once, its count back to 0 for the next segment.
  glColorMask(1, 1, 1, 1);
  glEnable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glStencilFunc(GL_NOTEQUAL, 0, 0xFFFFFFFF);
  // A pixel with count 0 fails the test, and GL_REPLACE writes the reference value 0, which
  // changes nothing. A counted pixel passes and is zeroed, so overlapping walls cannot blend it
  // twice.
  glStencilOp(GL_REPLACE, GL_ZERO, GL_ZERO);
  fans();
  glPopClientAttrib();
  return S_OK;
}
