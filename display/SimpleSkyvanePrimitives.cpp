// The immediate-mode half of the display's private 3D drawing interface:
// the object model's 3D drawers and the polygon tessellator open primitives,
// give colours, textures and vertices, and close them. While the multi-LOD
// handler records a layer the vertices become independent triangles of its
// recording; otherwise they go into the display's drawing tree.
#include <algorithm>
#include <cmath>

#include "display/SimpleSkyvane.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/opengl/GL.h"
#include "render/SkyvaneTess.h"
#include "render/cachetree/GCacheTree.h"
#include "textures/GCTexture.h"

namespace {

// The threshold of the tree's default draw state from which colours carry
// depth-offset tags.
constexpr uint8_t kDefaultOffsetTagThreshold = 10;

// The names give the order of the values, so AddVertexOf must fill its array as texture, normal,
// position to match what is chosen here.
uint32_t Format(bool texture, bool normals) {
  return texture ? (normals ? kGCacheT2F_N3F_V3F : kGCacheT2F_V3F) : (normals ? kGCacheN3F_V3F : kGCacheV3F);
}

// A colour component in 0..1 as a byte, truncated; out-of-range and NaN
// components are clamped rather than converted out of range.
int ColorByte(double c) {
  // The cast truncates: 0.5 gives 127.5 and so 127, and 1.0 gives exactly 255.
  const double v = c * 255.0;
  // The negated test also catches NaN, for which every comparison is false; converting a NaN to
  // int would be undefined.
  if (!(v > 0)) return 0;
  return v >= 255 ? 255 : static_cast<int>(v);
}

// Red lies in the lowest byte and alpha in the highest: (1, 0.5, 0, 1) becomes 0xFF007FFF. Each
// byte is widened to unsigned before its shift, so an alpha of 128 or more cannot overflow a
// signed int.
uint32_t PackRgba(const double colour[4]) {
  return uint32_t(ColorByte(colour[0])) | uint32_t(ColorByte(colour[1])) << 8 | uint32_t(ColorByte(colour[2])) << 16 |
         uint32_t(ColorByte(colour[3])) << 24;
}

void Copy(MLT::TNVertex* to, const MLT::TNVertex& from, bool withColour) {
  // Saved first, because the assignment below overwrites the whole vertex, colour included.
  const uint32_t rgba = to->rgba;
  *to = from;
  if (!withColour) to->rgba = rgba;
}

}  // namespace

// Null means "not recording", whether there is no handler or it is idle. The drawing methods
// choose their path by this answer on each call, so nothing is cached here.
MLT::MLT_Handler* SimpleSkyvane::RecordingHandler() const {
  MLT::MLT_Handler* h = Handler();
  return h != nullptr && h->IsRecording() ? h : nullptr;
}

// Returns E_FAIL from the method that uses it when neither way of output is open: no layer is
// being recorded and drawMode is 0. The do/while makes it a single statement; it fits only methods
// that return an HRESULT.
#define NIMBREL_GATE()                                            \
  do {                                                            \
    if (RecordingHandler() == nullptr && drawMode == 0) return E_FAIL; \
  } while (0)

HRESULT SimpleSkyvane::CheckTessellator(LONG) {
  NIMBREL_GATE();
  return tessellator != nullptr ? S_OK : E_FAIL;
}

HRESULT SimpleSkyvane::BeginTriangles() {
  NIMBREL_GATE();
  // The modes are OpenGL's own numbers (3 line strip, 4 triangles, 5 triangle strip, 6 triangle
  // fan), since BeginPrimitive passes them to the tree's draw range as they are. 0 stands for no
  // primitive open.
  primitiveMode = 4;
  return S_OK;
}

// A polygon normal lasts for one primitive only, so it is dropped here together with the mode.
// With the mode at 0, BeginPrimitive refuses to draw into the tree until another Begin method has
// set one.
HRESULT SimpleSkyvane::EndPrimitive() {
  NIMBREL_GATE();
  primitiveMode = 0;
  hasPolygonNormal = false;
  return S_OK;
}
HRESULT SimpleSkyvane::EndTriangleStripPrimitive() { return EndPrimitive(); }
HRESULT SimpleSkyvane::EndTriangleFanPrimitive() { return EndPrimitive(); }

// OpenGL names have 32 bits, so the 64-bit name takes two levels of the name stack, low half
// first, and a third level holds 0xFFFFFFFF. The name 0x100000002 is pushed as 2, then 1. A name
// of 0 leaves the stack as it was.
HRESULT SimpleSkyvane::SetPickNames(LONGLONG name) {
  if (name == 0) return S_OK;
  // Made unsigned so that the shift for the high half brings in zeros, not copies of the sign bit.
  const uint64_t bits = static_cast<uint64_t>(name);
  glInitNames();
  glPushName(static_cast<GLuint>(bits & 0xFFFFFFFFu));
  glPushName(static_cast<GLuint>(bits >> 32));
  glPushName(0xFFFFFFFFu);
  glLoadName(0xFFFFFFFFu);
  return S_OK;
}

HRESULT SimpleSkyvane::BeginLineStrip() {
  NIMBREL_GATE();
  primitiveMode = 3;
  if (MLT::MLT_Handler* h = RecordingHandler()) {
    h->currentVertex.vertexCount = 0;
    h->currentVertex.triangleCount = 0;
  } else {
    // Unlike the triangle methods, a line strip opens its tree primitive itself, without texture
    // or normals. The mode must be set before this call, which refuses a mode of 0.
    BeginPrimitive(-1, VARIANT_FALSE, VARIANT_FALSE);
  }
  return S_OK;
}

HRESULT SimpleSkyvane::EndLineStrip() {
  if (drawMode == 0) return E_FAIL;
  return EndPrimitive();
}

// Sets only the mode and, while recording, the counters; the caller still opens the primitive with
// BeginPrimitive. On failure the former mode stays.
HRESULT SimpleSkyvane::BeginTriangleStrip() {
  if (MLT::MLT_Handler* h = RecordingHandler()) {
    h->currentVertex.vertexCount = 0;
    h->currentVertex.triangleCount = 0;
  } else if (drawMode == 0) {
    return E_FAIL;
  }
  primitiveMode = 5;
  return S_OK;
}

HRESULT SimpleSkyvane::BeginTriangleFan() {
  // The strip's checks and counter reset serve the fan too; only the mode differs, and it changes
  // only on success.
  const HRESULT hr = BeginTriangleStrip();
  if (hr == S_OK) primitiveMode = 6;
  return hr;
}

// While recording, announces the number of triangle corners to the handler; otherwise opens a
// primitive in the drawing tree, which needs a mode set by one of the Begin methods beforehand.
HRESULT SimpleSkyvane::BeginPrimitive(LONG count, VARIANT_BOOL texture, VARIANT_BOOL normals) {
  if (MLT::MLT_Handler* h = RecordingHandler()) {
    LONG corners = count;
    // A strip or fan of n vertices has n - 2 triangles, each recorded with three corners of its
    // own: 10 vertices give 24 corners, and -1 gives -9.
    if (primitiveMode == 5 || primitiveMode == 6) {
      // The corners of a strip's or fan's triangles, in wrapping 32-bit
      // arithmetic: an unknown count (-1) stays negative.
      corners = static_cast<LONG>((static_cast<uint32_t>(count) - 2u) * 3u);
    }
    h->currentVertex.vertexCount = 0;
    h->currentVertex.triangleCount = 0;
    // A nonzero answer from the handler counts as failure here.
    return h->SetVertexCount(corners, texture != 0, normals != 0) != 0 ? E_FAIL : S_OK;
  }
  if (drawMode == 0 || primitiveMode == 0 || drawTree == nullptr) return E_FAIL;
  // A pending polygon normal calls for a format with normals even when the caller gives none with
  // the vertices.
  drawTree->BeginPrimitive(Format(texture != 0, normals != 0 || hasPolygonNormal));
  drawTree->AddDrawRange(static_cast<uint32_t>(primitiveMode));
  if (hasPolygonNormal) {
    // SetPolygonNormal stored this normal already negated, as AddVertexOf negates the normals it
    // sends to the tree, so it is copied without a change of sign.
    for (int i = 0; i < 3; ++i) drawTree->currentNormal[i] = polygonNormal[i];
    drawTree->normalValid = 1;
  }
  return S_OK;
}

// Common body of the four AddVertices methods; the slot says which pointers must be present: 80
// the texture, 81 the normal, 82 both. A recorded vertex goes to the handler first and reaches the
// drawing tree only when the handler does not take it.
HRESULT SimpleSkyvane::AddVertexOf(int slot, double* position, double* texture, double* normal) {
  if (position == nullptr || ((slot == 80 || slot == 82) && texture == nullptr) ||
      ((slot == 81 || slot == 82) && normal == nullptr))
    return E_POINTER;
  if (texture != nullptr) {
    // The replacement is written into the caller's own array, so the caller sees it afterwards.
    for (int i = 0; i < 2; ++i)
      if (std::isnan(texture[i])) texture[i] = 1.0;
  }
  MLT::MLT_Handler* h = RecordingHandler();
  // Recordings hold triangles only, so the points of a line strip are accepted and dropped.
  if (h != nullptr && slot == 79 && primitiveMode == 3) return S_OK;
  const double z = TransformZ(position[2]);
  double n[3] = {0, 0, 1};
  if (normal != nullptr) {
    for (int i = 0; i < 3; ++i) n[i] = normal[i];
    // A normal of only zeros and NaNs has no direction and passes on unscaled. With a NaN in some
    // components the length is NaN, the test below fails and the values also stay as given.
    // Otherwise (0, 3, 4) becomes (0, 0.6, 0.8).
    bool blank = true;
    for (double c : n) blank = blank && (c == 0 || std::isnan(c));
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!blank && length > 0) {
      for (double& c : n) c /= length;
      if (slot == 81)
        for (int i = 0; i < 3; ++i) normal[i] = n[i];
    }
  }
  if (h != nullptr) {
    MLT::CurrentVertex& record = h->currentVertex;
    record.position[0] = position[0], record.position[1] = position[1], record.position[2] = z;
    // Entries 4 to 7 hold the current colour. The colour methods add no node while recording, so
    // this is where a changed colour takes effect.
    record.rgba = PackRgba(drawFactors + 4);
    MLT::TNVertex vertex;
    for (int i = 0; i < 3; ++i) vertex.position[i] = record.position[i];
    vertex.rgba = record.rgba;
    if (normal != nullptr) {
      for (int i = 0; i < 3; ++i) vertex.normal[i] = static_cast<float>(n[i]);
    } else {
      // Without a normal of its own the vertex takes the pending polygon normal, and failing that
      // the record's current one.
      for (int i = 0; i < 3; ++i) vertex.normal[i] = hasPolygonNormal ? polygonNormal[i] : record.normal[i];
    }
    const bool ownTexture = texture != nullptr;
    if (ownTexture) {
      vertex.texCoord[0] = static_cast<float>(texture[0]), vertex.texCoord[1] = static_cast<float>(texture[1]);
    } else {
      vertex.texCoord[0] = record.texCoord[0], vertex.texCoord[1] = record.texCoord[1];
    }
    auto emit = [&](const MLT::TNVertex& v) {
      // Without coordinates in this call, the held corners are also sent with the record's current
      // texture coordinates, not with those stored in them.
      const float* st = ownTexture ? v.texCoord : record.texCoord;
      return h->AddVertexTN(v.position, st, v.normal, v.rgba);
    };
    // The handler takes separate triangles, so two earlier corners are held and each new vertex
    // from the third on completes one. Strip vertices 1 to 4 give the triangles 1 2 3 and 3 2 4; a
    // fan gives 1 2 3 and 1 3 4.
    if (primitiveMode == 5 || primitiveMode == 6) {
      ++record.vertexCount;
      if (primitiveMode == 5) {
        if (record.vertexCount >= 3) {
          ++record.triangleCount;
          // Every other triangle of a strip turns the other way: its first
          // two corners swap so that all keep one orientation.
          if (record.triangleCount % 2 != 0) {
            emit(record.cornerA), emit(record.cornerB);
          } else {
            emit(record.cornerB), emit(record.cornerA);
          }
        }
        // The pair slides on by one vertex; this must come after both corners are emitted and
        // before cornerB is replaced.
        Copy(&record.cornerA, record.cornerB, true);
      } else {
        if (record.vertexCount >= 3) emit(record.cornerA), emit(record.cornerB);
        // The first vertex of a fan stays in cornerA for all of its triangles.
        if (record.vertexCount == 1) Copy(&record.cornerA, vertex, true);
      }
      Copy(&record.cornerB, vertex, false);
      record.cornerB.rgba = vertex.rgba;
      // The first two vertices only fill the held corners.
      if (record.vertexCount < 3) return S_OK;
    }
    if (emit(vertex)) return S_OK;
  }
  if (drawMode == 0 || drawTree == nullptr) return E_FAIL;
  // Eight is the largest case: two texture values, three of the normal and three of the position.
  double values[8];
  int k = 0;
  if (texture != nullptr) values[k++] = texture[0], values[k++] = texture[1];
  // The tree gets the normal reversed, while the handler above gets it as given.
  if (normal != nullptr) values[k++] = -n[0], values[k++] = -n[1], values[k++] = -n[2];
  values[k++] = position[0], values[k++] = position[1], values[k++] = z;
  drawTree->AddVertex(Format(texture != nullptr, normal != nullptr), values);
  return S_OK;
}

HRESULT SimpleSkyvane::AddVertices79(double* position) { return AddVertexOf(79, position, nullptr, nullptr); }
HRESULT SimpleSkyvane::AddVertices80(double* position, double* texture) {
  return AddVertexOf(80, position, texture, nullptr);
}
HRESULT SimpleSkyvane::AddVertices81(double* position, double* normal) {
  return AddVertexOf(81, position, nullptr, normal);
}
HRESULT SimpleSkyvane::AddVertices82(double* position, double* texture, double* normal) {
  // Tested here already, because the copy below reads the normal before AddVertexOf can check it.
  if (normal == nullptr) return E_POINTER;
  double copy[3] = {normal[0], normal[1], normal[2]};  // the caller's normal stays as given
  return AddVertexOf(82, position, texture, copy);
}

// ---- tessellation ----

void SimpleSkyvane::EndOpenTessPolygon() {
  // tessPolygonOpen also records that this display holds the loading lock, so the lock is left
  // once for each time it was taken. Windows requires the thread that entered a critical section
  // to leave it.
  if (!tessPolygonOpen) return;
  // Even without a tessellator the steps below must run, or the lock would stay held.
  if (tessellator != nullptr) tessellator->EndPolygon();
  tessPolygonOpen = false;
  hasPolygonNormal = false;
  LeaveCriticalSection(&MLT::MLT_Handler::m_MLT_LoadingCriticalSection);
}

HRESULT SimpleSkyvane::TessBeginPolygon(LONG contourType, VARIANT_BOOL texture, VARIANT_BOOL normals) {
  NIMBREL_GATE();
  if (tessellator == nullptr) return E_FAIL;
  // A polygon still open is ended first; its lock is not taken twice.
  if (tessPolygonOpen) {
    tessellator->EndPolygon();
  } else {
    EnterCriticalSection(&MLT::MLT_Handler::m_MLT_LoadingCriticalSection);
    tessPolygonOpen = true;
  }
  // QueryInterface hands out a counted reference, which the Release after BeginPolygon balances;
  // self stays null if the query fails.
  IUnknown* self = nullptr;
  QueryInterface(__uuidof(IDisplay), reinterpret_cast<void**>(&self));
  const bool recording = RecordingHandler() != nullptr;
  // Only VARIANT_TRUE (-1) counts as true here, while BeginPrimitive accepts any nonzero flag.
  tessellator->BeginPolygon(normals == VARIANT_TRUE, texture == VARIANT_TRUE, self, recording);
  if (self != nullptr) self->Release();
  if (hasPolygonNormal) {
    tessellator->SetNormal(polygonNormal);
    // When drawing, the normal stays pending until the polygon ends, so that a BeginPrimitive in
    // between still finds it.
    if (recording) hasPolygonNormal = false;
  }
  // The first contour is opened here, so callers use TessNextContour only for further rings.
  return TessNextContour(contourType);
}

HRESULT SimpleSkyvane::TessNextContour(LONG contourType) {
  NIMBREL_GATE();
  if (!tessPolygonOpen || tessellator == nullptr) return E_FAIL;
  // 0 is an outer ring and 1 a hole; for any other number GLU is told the kind is unknown.
  tessellator->NextContour(contourType == 0 ? GLU_EXTERIOR : contourType == 1 ? GLU_INTERIOR : GLU_UNKNOWN);
  return S_OK;
}

HRESULT SimpleSkyvane::TessEndPolygon() {
  // The lock is left whatever the gate says now: a polygon begun while
  // drawing was possible must not keep every display's tessellation and the
  // handler's loading waiting.
  if (tessPolygonOpen) {
    EndOpenTessPolygon();
    return S_OK;
  }
  NIMBREL_GATE();
  hasPolygonNormal = false;
  return S_OK;
}

// Like the three methods after it, this needs a polygon opened by TessBeginPolygon and answers
// E_FAIL without one; a null pointer is reported first.
HRESULT SimpleSkyvane::TessVertex(WKSPointZ* point) {
  NIMBREL_GATE();
  if (point == nullptr) return E_POINTER;
  if (!tessPolygonOpen) return E_FAIL;
  tessellator->AddVertexXYZ(point->X, point->Y, point->Z);
  return S_OK;
}

HRESULT SimpleSkyvane::TessVertexWithData(double* position, double* texture) {
  NIMBREL_GATE();
  if (position == nullptr || texture == nullptr) return E_POINTER;
  if (!tessPolygonOpen) return E_FAIL;
  tessellator->AddVertexTex(position, texture);
  return S_OK;
}

HRESULT SimpleSkyvane::TessVertexWithData2(double* position, double* normal) {
  NIMBREL_GATE();
  if (position == nullptr || normal == nullptr) return E_POINTER;
  if (!tessPolygonOpen) return E_FAIL;
  tessellator->AddVertexNormal(position, normal);
  return S_OK;
}

HRESULT SimpleSkyvane::TessVertexWithData3(double* position, double* texture, double* normal) {
  NIMBREL_GATE();
  if (position == nullptr || texture == nullptr || normal == nullptr) return E_POINTER;
  if (!tessPolygonOpen) return E_FAIL;
  tessellator->AddVertexNormalTex(position, texture, normal);
  return S_OK;
}

// ---- colours, line width, textures, depth offsets ----

HRESULT SimpleSkyvane::AddCurrentColorNode(bool opaque) {
  if (RecordingHandler() != nullptr) return S_OK;  // the next vertex takes the colour
  if (drawTree == nullptr) return E_FAIL;
  const double* current = drawFactors + 4;
  int rgb[3];
  // The lowest bit of each component is set to mean "no tag", at the cost of one step of colour: 0
  // becomes 1 and 254 becomes 255.
  for (int i = 0; i < 3; ++i) rgb[i] = ColorByte(current[i]) | 1;
  const uint8_t mode = GCacheTreeDrawPolygonOffsetMode();
  const uint8_t threshold = mode != 0 ? mode : kDefaultOffsetTagThreshold;
  // The level is written into the lowest bits, a cleared bit standing for 1: blue holds bit 1,
  // green bit 2, red bit 4. White at level 5 becomes (254, 255, 254). With a threshold below 9 the
  // bits stay set.
  if (threshold >= 9 && depthOffsetLevel > 0) {
    if (depthOffsetLevel & 1) rgb[2] &= ~1;
    if (depthOffsetLevel & 2) rgb[1] &= ~1;
    if (depthOffsetLevel & 4) rgb[0] &= ~1;
  }
  const int alpha = opaque ? 255 : ColorByte(current[3]);
  drawTree->AddColorNode(uint8_t(rgb[0]), uint8_t(rgb[1]), uint8_t(rgb[2]), uint8_t(alpha));
  return S_OK;
}

HRESULT SimpleSkyvane::SetColor90(double r, double g, double b) {
  // Entries 0 to 3 are factors applied to every given colour: red 0.8 with a factor of 0.5 is kept
  // as 0.4. The current alpha is not changed, though the node is written opaque.
  drawFactors[4] = r * drawFactors[0], drawFactors[5] = g * drawFactors[1], drawFactors[6] = b * drawFactors[2];
  return AddCurrentColorNode(true);
}

HRESULT SimpleSkyvane::SetColor91(double r, double g, double b, double a) {
  const double given[4] = {r, g, b, a};
  for (int i = 0; i < 4; ++i) drawFactors[4 + i] = given[i] * drawFactors[i];
  return AddCurrentColorNode(false);
}

HRESULT SimpleSkyvane::SetAlpha(double a) {
  // Red, green and blue keep their current values and go into the new node again.
  drawFactors[7] = a * drawFactors[3];
  return AddCurrentColorNode(false);
}

HRESULT SimpleSkyvane::ResetColor() {
  // The same as giving 1 for each component: the factors themselves become the current colour.
  for (int i = 0; i < 4; ++i) drawFactors[4 + i] = drawFactors[i];
  return AddCurrentColorNode(true);
}

HRESULT SimpleSkyvane::ResetAlpha() {
  drawFactors[7] = drawFactors[3];
  return AddCurrentColorNode(false);
}

HRESULT SimpleSkyvane::SetLineWidth(LONG width) {
  if (RecordingHandler() != nullptr) return S_OK;
  if (drawTree == nullptr) return E_FAIL;
  drawTree->AddFloatNode(static_cast<float>(width));
  return S_OK;
}

HRESULT SimpleSkyvane::SetTexture(LONG index) {
  // S_FALSE tells the caller that no texture was set, without being a failure.
  if (RecordingHandler() != nullptr) return S_FALSE;
  if (drawTree == nullptr) return E_FAIL;
  if (!textureTableLoaded) {
    drawTree->AddTextureNode(index);  // an OpenGL texture name of the caller's
    return S_OK;
  }
  const int64_t count = textureRecords.GetCount();
  int64_t entry = index;
  if (entry < 0 || entry >= count) {
    // Numbers past the table's own name the textures defined here since.
    const int64_t local = textureNumbering ? int64_t(runningTextureNumber) + 1 - textureTableSizeAtLoad : 0;
    entry = entry - 1 + (count - local);
  }
  // Tested again because the shifted number can still fall outside the table, and an entry inside
  // it may be empty.
  if (entry < 0 || entry >= count || textureRecords[int(entry)] == nullptr) return E_INVALIDARG;
  drawTree->AddTexture(static_cast<int>(entry), textureRecords[int(entry)]->glNames[0], 0, 0, 0, 0, 1, nullptr, 0);
  return S_OK;
}

HRESULT SimpleSkyvane::ClearDepthOffset() {
  // Takes effect with the next colour node, since the level is carried in the colour; nodes
  // already in the tree keep theirs.
  depthOffsetLevel = 0;
  return S_OK;
}

HRESULT SimpleSkyvane::SetDepthOffset(LONG level) {
  // There is no lower limit: a negative level is kept and tags nothing, as 0 does.
  depthOffsetLevel = std::min<LONG>(level, 6);
  return S_OK;
}

HRESULT SimpleSkyvane::SetDepthOffsetEight() {
  // Out of reach of SetDepthOffset, which stops at 6. None of the bits 1, 2 and 4 is set in 8, so
  // the colours are left untagged.
  depthOffsetLevel = 8;
  return S_OK;
}

HRESULT SimpleSkyvane::EnableBackFaceCulling() {
  // Concerns recordings only; otherwise the call succeeds without effect.
  if (MLT::MLT_Handler* h = RecordingHandler()) h->EnableBackFaceCulling(true);
  return S_OK;
}

// ---- values kept for the caller ----

HRESULT SimpleSkyvane::put_StoredDouble(double value) {
  storedDouble = value;
  return S_OK;
}
HRESULT SimpleSkyvane::get_StoredDouble(double* value) {
  if (value == nullptr) return E_POINTER;
  *value = storedDouble;
  return S_OK;
}
HRESULT SimpleSkyvane::put_StoredLong(LONG value) {
  storedLong = value;
  return S_OK;
}
HRESULT SimpleSkyvane::get_StoredLong(LONG* value) {
  if (value == nullptr) return E_POINTER;
  *value = storedLong;
  return S_OK;
}
HRESULT SimpleSkyvane::put_StoredLong2(LONG value) {
  storedLong2 = value;
  return S_OK;
}
HRESULT SimpleSkyvane::get_StoredLong2(LONG* value) {
  if (value == nullptr) return E_POINTER;
  *value = storedLong2;
  return S_OK;
}

#undef NIMBREL_GATE
