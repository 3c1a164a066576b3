// Points and polygons drawn at once during a frame. A draped polygon lies on
// whatever terrain the engine drew: each ring, lifted onto the unit globe and
// clipped at the horizon, is extruded into a prism from below the ground to
// far above it, counted into the stencil buffer (front and back faces in
// opposite directions) and covered in the current colour where the count is
// not zero.
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "display/SimpleSkyvane.h"
#include "framework/GlExtensions.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/opengl/GL.h"
#include "render/DrapeGeometry.h"
#include "render/OriginRelative.h"
#include "render/graphics/GCVertices.h"

using drape::V3;

namespace {

// Size in bytes of each scratch buffer: 0x100000 is 1,048,576.
constexpr uint32_t kScratchBytes = 0x100000;

void Vertex(const V3& v) { glVertex3d(v.x, v.y, v.z); }

// The prism's pieces: vertex 2i is the lower, 2i + 1 the upper point of ring point i.
void TopCap(const std::vector<V3>& prism) {
  // The upper points sit at odd indices and are taken in ring order. On a concave ring some
  // triangles of the fan fold back and face the other way, so their counts cancel and the shape
  // stays exact.
  glBegin(GL_TRIANGLE_FAN);
  for (size_t i = 1; i < prism.size(); i += 2) Vertex(prism[i]);
  glEnd();
}
void BottomCap(const std::vector<V3>& prism) {
  glBegin(GL_TRIANGLE_FAN);
  // The lower points run backwards, so this cap faces down where the top one faces up. With 8
  // entries the indices are 6, 4, 2, 0; testing i >= 2 before subtracting keeps the unsigned i
  // from wrapping.
  for (size_t i = prism.size(); i >= 2; i -= 2) Vertex(prism[i - 2]);
  glEnd();
}
void Sides(const std::vector<V3>& prism) {
  const size_t m = prism.size() / 2;
  for (size_t i = 0; i < m; ++i) {
    // The modulo closes the ring: with 4 points, side 3 joins point 3 to point 0.
    const size_t j = (i + 1) % m;
    glBegin(GL_TRIANGLE_STRIP);
    Vertex(prism[2 * i]);
    Vertex(prism[2 * j]);
    Vertex(prism[2 * i + 1]);
    Vertex(prism[2 * j + 1]);
    glEnd();
  }
}
// Counting depth failures needs a closed volume, hence the optional bottom. When passes are
// counted it is left out, as it lies below the ground.
void Prism(const std::vector<V3>& prism, bool bottom) {
  TopCap(prism);
  if (bottom) BottomCap(prism);
  Sides(prism);
}

}  // namespace

// Converts degrees and a height in the unit of globeRadius to a position on a sphere of radius 1.
// Longitude 0 lies along +X and the north pole on +Z: (90, 0, 0) gives (0, 1, 0), and a height of
// one radius doubles the vector.
void SimpleSkyvane::GlobePosition(double longitude, double latitude, double height, double out[3]) const {
  const double lon = longitude * (M_PI / 180.0), lat = latitude * (M_PI / 180.0);
  // A radius that is zero or negative is replaced, since s divides by it.
  const double R = globeRadius > 0 ? globeRadius : 6378137.0;
  const double s = (R + height) / R;
  out[0] = std::cos(lat) * std::cos(lon) * s;
  out[1] = std::cos(lat) * std::sin(lon) * s;
  out[2] = std::sin(lat) * s;
}

bool SimpleSkyvane::EnsureScratchBuffers() {
  // scratchSize doubles as the "already allocated" mark. It is set last, after both allocations
  // succeeded, so a failed call leaves the members as they were and a later call tries again.
  if (scratchSize != 0) return true;
  void* a = std::malloc(kScratchBytes);
  void* b = std::malloc(kScratchBytes);
  if (!a || !b) {
    std::free(a);
    std::free(b);
    return false;
  }
  scratchBuffers[0] = a;
  scratchBuffers[1] = b;
  scratchSize = kScratchBytes;
  return true;
}

HRESULT SimpleSkyvane::DrawLonLatPoint(IPoint* point) {
  if (!point) return E_INVALIDARG;
  double x = 0, y = 0, z = 0;
  point->get_X(&x);
  point->get_Y(&y);
  point->get_Z(&z);
  // A NaN height would spread to all three coordinates through the scale factor, so such a point
  // goes to height 0.
  if (std::isnan(z)) z = 0;
  double p[3];
  GlobePosition(x, y, z, p);
  glEnable(GL_POINT_SMOOTH);
  glHint(GL_POINT_SMOOTH_HINT, GL_NICEST);
  // In origin-relative drawing the origin is taken off in double precision, before the coordinates
  // reach the GL.
  if (DrawOverlayMatrixFlag() != 0) {
    for (int i = 0; i < 3; ++i) p[i] -= frame.coordinateOrigin[i];
  }
  glBegin(GL_POINTS);
  glVertex3d(p[0], p[1], p[2]);
  glEnd();
  return S_OK;
}

// Reads the geometry's points as longitude and latitude and fills its parts one by one. The result
// is that of the last part filled, or of reading the shape when none was.
HRESULT SimpleSkyvane::DrawDrapedPolygon(IUnknown* geometry) {
  if (recordingFlagA != 0) return S_FALSE;
  if (!geometry) return E_INVALIDARG;
  IVertexArray* view = nullptr;
  if (FAILED(geometry->QueryInterface(__uuidof(IVertexArray), reinterpret_cast<void**>(&view))) || !view)
    return E_FAIL;
  if (!EnsureScratchBuffers()) {
    view->Release();
    return E_OUTOFMEMORY;
  }
  HRESULT hr = S_OK;
  {
    // The inner block ends the life of shape before view is released below.
    const drape::ShapeBuffer shape(view, scratchBuffers[0], scratchSize);
    hr = shape.result;
    if (shape.Usable()) {
      for (LONG k = 0; k < shape.partCount; ++k) {
        // A part out of order or beyond the points is not drawn.
        int64_t start = 0, end = 0;
        if (!shape.Part(k, &start, &end)) continue;
        std::vector<double> pairs;
        pairs.reserve(size_t(end - start) * 2);
        // Interleaved as FillDrapedPolygonPart reads them: point i has its longitude at 2i and its
        // latitude at 2i + 1. Heights are left out because the ring is placed at height 0.
        for (int64_t i = start; i < end; ++i) pairs.insert(pairs.end(), {shape.X(i), shape.Y(i)});
        hr = FillDrapedPolygonPart(int32_t(end - start), pairs.data());
      }
    }
  }
  view->Release();
  return hr;
}

HRESULT SimpleSkyvane::FillDrapedPolygonPart(int32_t count, const double* lonLat) {
  if (recordingFlagA != 0) return S_FALSE;
  if (!lonLat) return E_INVALIDARG;
  if (count < 2) return S_FALSE;
  std::vector<V3> ring;
  ring.reserve(size_t(count) - 1);
  // The last pair is not read, because Sides joins the last corner to the first by itself. A
  // closed square of 5 pairs gives 4 corners.
  for (int32_t i = 0; i + 1 < count; ++i) {
    const double lon = lonLat[2 * i], lat = lonLat[2 * i + 1];
    if (std::isnan(lon) || std::isnan(lat)) continue;  // a point with no place adds no corner
    double p[3];
    GlobePosition(lon, lat, 0.0, p);
    ring.push_back({p[0], p[1], p[2]});
  }
  return DrapeRing(ring);
}

// Drapes one ring of globe positions. count goes in as the number of records offered and comes out
// as the number consumed, including the empty position that ended the ring. With 9 offered from
// record 0 and record 4 empty, it comes back as 5 and the caller resumes at record 5. The early
// returns leave it unchanged.
HRESULT SimpleSkyvane::DrawDrapedPolygonVolume(int32_t firstVertex, int32_t* count, GCVertices* container) {
  if (recordingFlagA != 0 || recordingFlagB != 0) return S_FALSE;
  if (!container) return E_INVALIDARG;
  if (!count) return E_POINTER;
  // A range beyond the container's records (raw records from a host) is cut
  // to what the container holds.
  const int32_t held = std::max<int32_t>(0, std::min(container->count, container->capacity));
  if (firstVertex < 0 || firstVertex >= held || *count < 3) return S_FALSE;
  // The sum is formed in 64 bits, so a huge count cannot overflow before it is cut to held.
  const int32_t end = int32_t(std::min<int64_t>(int64_t(firstVertex) + *count, held));
  if (end - firstVertex < 3) return S_FALSE;
  if (!container->points && !container->vertices) return S_FALSE;
  std::vector<V3> ring;
  int32_t used = 0;
  for (int32_t i = firstVertex; i < end; ++i) {
    const WKSPointZ& q = container->points ? container->points[i] : container->vertices[i].globe;
    // Counted before the test for an empty position, so that the caller steps over the separator
    // too.
    ++used;
    if (q.IsEmpty()) break;
    ring.push_back({q.X, q.Y, q.Z});
  }
  *count = used;
  return DrapeRing(ring);
}

// Takes corners in globe coordinates. The two early returns come before any GL state is touched;
// past them the function runs to the restoring steps at its end.
HRESULT SimpleSkyvane::DrapeRing(std::vector<drape::V3>& points) {
  const V3 observer{frame.observer[0], frame.observer[1], frame.observer[2]};
  std::vector<V3> clipped;
  if (!drape::ClipRingAtHorizon(points, observer, frame.horizonDistance, &clipped)) return S_FALSE;
  if (clipped.empty()) return S_FALSE;

  // 6. The prism, 0.9 and 2.0 times the ring's points on the unit sphere.
  const bool relative = DrawOverlayMatrixFlag() != 0;
  const V3 origin{frame.coordinateOrigin[0], frame.coordinateOrigin[1], frame.coordinateOrigin[2]};
  std::vector<V3> prism;
  prism.reserve(clipped.size() * 2);
  for (const V3& p : clipped) {
    const V3 u = drape::Unit(p);
    // The offsets are added along the radius, not multiplied: a corner at radius 1.01 spans 0.91
    // to 2.01.
    V3 lower = p - u * 0.1, upper = p + u * 1.0;
    // The origin comes off last, because Unit needs vectors from the globe's centre.
    if (relative) {
      lower = lower - origin;
      upper = upper - origin;
    }
    prism.push_back(lower);
    prism.push_back(upper);
  }
  // 7. Its box; the observer inside it (bounds included) counts depth-fail.
  V3 lo{1e30, 1e30, 1e30}, hi{-1e30, -1e30, -1e30};
  for (const V3& v : prism) {
    lo = {std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
    hi = {std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
  }
  // The eye must be in the same coordinates as the prism, or the box test below would compare
  // unlike values.
  const V3 eye = relative ? observer - origin : observer;
  // The box is larger than the prism, so an eye beside the prism may count as inside. Depth-fail
  // counting still gives the right count there, whereas depth-pass counting would miss front faces
  // lying behind the eye.
  const bool inside = eye.x >= lo.x && eye.x <= hi.x && eye.y >= lo.y && eye.y <= hi.y && eye.z >= lo.z &&
                      eye.z <= hi.z;

  // 8. State.
  glPushAttrib(0xFFFFF);
  // Read before the changes below, because step 12 uses these values to decide what to switch back
  // on.
  const bool textureOn = glIsEnabled(GL_TEXTURE_2D) != 0;
  const bool lightingOn = glIsEnabled(GL_LIGHTING) != 0;
  const bool depthOn = glIsEnabled(GL_DEPTH_TEST) != 0;
  if (textureOn) glDisable(GL_TEXTURE_2D);
  if (lightingOn) glDisable(GL_LIGHTING);
  glDepthMask(GL_FALSE);
  glDepthFunc(GL_LEQUAL);
  glPolygonOffset(0.0f, 0.0f);
  const bool program = UsesDepthClampProgram() && glBindProgramARB;
  if (program) {
    glEnable(GL_FRAGMENT_PROGRAM_ARB);
    glBindProgramARB(GL_FRAGMENT_PROGRAM_ARB, depthClampProgramId);
  }
  glDisable(GL_LIGHTING);
  glDisable(GL_CULL_FACE);
  const bool clamp = hasNvDepthClamp != 0;
  // With clamping, fragments beyond the near or far plane are kept instead of clipped, so the caps
  // are not cut open.
  if (clamp) glEnable(GL_DEPTH_CLAMP_NV);
  glEnable(GL_STENCIL_TEST);
  // Two-sided stencil counts both faces in a single drawing. The function pointers are tested
  // along with the flags, and the ATI way is chosen just when the EXT one is not available.
  const bool ext = hasTwoSidedStencil != 0 && glActiveStencilFaceEXT;
  const bool ati = !ext && hasAtiSeparateStencil != 0 && glStencilOpSeparateATI && glStencilFuncSeparateATI;
  if (ext) glEnable(GL_STENCIL_TEST_TWO_SIDE_EXT);
  glClear(GL_STENCIL_BUFFER_BIT);
  glDepthMask(GL_FALSE);
  // The prism is compared with the depths already drawn but writes neither depth nor colour;
  // counting must leave the picture as it is.
  glDepthFunc(GL_LESS);
  glColorMask(0, 0, 0, 0);
  glEnable(GL_DEPTH_TEST);

  // 10. Depth-fail counting needs the far cap: without depth clamping the
  // projection moves the far plane out of reach when it is close.
  bool replacedProjection = false;
  double savedProjection[16];
  if (inside && !clamp) {
    glGetDoublev(GL_PROJECTION_MATRIX, savedProjection);
    // A matrixScale of 0 is taken as 1, as the frustum values are divided by it.
    const double s = frame.matrixScale != 0 ? frame.matrixScale : 1.0;
    const double l = frame.narrow[0] / s, r = frame.narrow[1] / s, b = frame.narrow[2] / s, t = frame.narrow[3] / s;
    const double n = frame.narrow[4] / s, f = frame.narrow[5] / s;
    double m[16] = {0};
    m[0] = 2 * n / (r - l);
    m[5] = 2 * n / (t - b);
    m[8] = (r + l) / (r - l);
    m[9] = (t + b) / (t - b);
    m[11] = -1;
    // Below 0.13 the far plane is dropped. Depth at distance d becomes 0.999 - 1.999 n / d: -1 at
    // the near plane and approaching 0.999 far away, so it does not reach the clipping limit of 1.
    if (f >= 0.13) {
      m[10] = -(f + n) / (f - n);
      m[14] = -2 * f * n / (f - n);
    } else {
      m[10] = -0.999;
      m[14] = -1.999 * n;
    }
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glLoadMatrixd(m);
    glMatrixMode(GL_MODELVIEW);
    replacedProjection = true;
  }

  // 9. Counting: (stencil fail, depth fail, depth pass) for back and front faces.
  const GLenum backFail = inside ? GL_INCR_WRAP : GL_KEEP, backPass = inside ? GL_KEEP : GL_DECR_WRAP;
  // Where terrain lies within the prism, the front face passes and the back face fails: either
  // method counts 1. Where terrain lies behind the prism both faces pass, giving +1 - 1 or
  // nothing, so 0. The wrapping operations make the order of faces irrelevant, since 0 - 1 + 1
  // returns to 0.
  const GLenum frontFail = inside ? GL_DECR_WRAP : GL_KEEP, frontPass = inside ? GL_KEEP : GL_INCR_WRAP;
  if (ext) {
    // Stencil operation, mask and function apply to the active face, so they are set once for back
    // and once for front.
    glActiveStencilFaceEXT(GL_BACK);
    glStencilOp(GL_KEEP, backFail, backPass);
    glStencilMask(0xFFFFFFFF);
    glStencilFunc(GL_ALWAYS, 0, 0xFFFFFFFF);
    glActiveStencilFaceEXT(GL_FRONT);
    glStencilOp(GL_KEEP, frontFail, frontPass);
    glStencilMask(0xFFFFFFFF);
    glStencilFunc(GL_ALWAYS, 0, 0xFFFFFFFF);
    Prism(prism, inside);
  } else if (ati) {
    glStencilOpSeparateATI(GL_BACK, GL_KEEP, backFail, backPass);
    glStencilOpSeparateATI(GL_FRONT, GL_KEEP, frontFail, frontPass);
    glStencilFuncSeparateATI(GL_ALWAYS, GL_ALWAYS, 0, 0xFFFFFFFF);
    Prism(prism, inside);
  } else {
    // One face at a time, culling the other.
    glStencilFunc(GL_ALWAYS, 0, 0xFFFFFFFF);
    glEnable(GL_CULL_FACE);
    // Culling front faces leaves the back ones to draw, and the reverse. In both branches the
    // adding pass comes first.
    if (inside) {
      glCullFace(GL_FRONT);
      glStencilOp(GL_KEEP, GL_INCR_WRAP, GL_KEEP);
      Prism(prism, true);
      glCullFace(GL_BACK);
      glStencilOp(GL_KEEP, GL_DECR_WRAP, GL_KEEP);
      Prism(prism, true);
    } else {
      glCullFace(GL_BACK);
      glStencilOp(GL_KEEP, GL_KEEP, GL_INCR_WRAP);
      Prism(prism, false);
      glCullFace(GL_FRONT);
      glStencilOp(GL_KEEP, GL_KEEP, GL_DECR_WRAP);
      Prism(prism, false);
    }
  }

  // 11. Cover: the box, where the count is not zero.
  glDepthFunc(GL_LEQUAL);
  glColorMask(1, 1, 1, 1);
  glEnable(GL_BLEND);
  if (ext) {
    // The stencil test is also kept per face, so both get the same one before the box is drawn.
    for (GLenum face : {GL_FRONT, GL_BACK}) {
      glActiveStencilFaceEXT(face);
      glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
      glStencilFunc(GL_NOTEQUAL, 0, 0xFFFFFFFF);
    }
  } else if (ati) {
    glStencilOpSeparateATI(GL_FRONT, GL_KEEP, GL_KEEP, GL_KEEP);
    glStencilOpSeparateATI(GL_BACK, GL_KEEP, GL_KEEP, GL_KEEP);
    glStencilFuncSeparateATI(GL_NOTEQUAL, GL_NOTEQUAL, 0, 0xFFFFFFFF);
  } else {
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    glStencilFunc(GL_NOTEQUAL, 0, 0xFFFFFFFF);
  }
  // Drawing one side of a convex box touches a pixel at most once, so a translucent colour is
  // blended once.
  glEnable(GL_CULL_FACE);
  // From inside, the near walls are behind the eye, so the far walls are drawn, without a depth
  // test because terrain may stand before them.
  if (inside) {
    glCullFace(GL_FRONT);
    glDisable(GL_DEPTH_TEST);
  } else {
    glCullFace(GL_BACK);
    glEnable(GL_DEPTH_TEST);
  }
  const float X = float(hi.x), Y = float(hi.y), Z = float(hi.z), x = float(lo.x), y = float(lo.y), z = float(lo.z);
  // Two fans around opposite corners, (X, y, z) and (x, Y, Z), of three faces each, make up the
  // six faces.
  const float box[16][3] = {{X, y, z}, {x, y, z}, {x, Y, z}, {X, Y, z}, {X, Y, Z}, {X, y, Z}, {x, y, Z}, {x, y, z},
                            {x, Y, Z}, {X, Y, Z}, {X, Y, z}, {x, Y, z}, {x, y, z}, {x, y, Z}, {X, y, Z}, {X, Y, Z}};
  // glInterleavedArrays changes the client's array pointers and enables; the matching pop gives
  // them back.
  glPushClientAttrib(GL_CLIENT_VERTEX_ARRAY_BIT);
  glInterleavedArrays(GL_V3F, 0, box);
  glDrawArrays(GL_TRIANGLE_FAN, 0, 8);
  glDrawArrays(GL_TRIANGLE_FAN, 8, 8);
  glPopClientAttrib();

  // 12. Restore.
  glStencilFunc(GL_ALWAYS, 0, 0);
  if (ext) glDisable(GL_STENCIL_TEST_TWO_SIDE_EXT);
  glDisable(GL_STENCIL_TEST);
  if (program) {
    glBindProgramARB(GL_FRAGMENT_PROGRAM_ARB, 0);
    glDisable(GL_FRAGMENT_PROGRAM_ARB);
  }
  if (depthOn) {
    glEnable(GL_DEPTH_TEST);
  } else {
    glDisable(GL_DEPTH_TEST);
  }
  if (textureOn) glEnable(GL_TEXTURE_2D);
  if (lightingOn) glEnable(GL_LIGHTING);
  // glPopAttrib does not bring back matrix contents, so the projection is reloaded by hand.
  if (replacedProjection) {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glLoadMatrixd(savedProjection);
    glMatrixMode(GL_MODELVIEW);
  }
  if (clamp) glDisable(GL_DEPTH_CLAMP_NV);
  glDepthMask(GL_TRUE);
  // Leaves zero counts behind for the next user of the stencil buffer.
  glClear(GL_STENCIL_BUFFER_BIT);
  glPopAttrib();
  return S_OK;
}
