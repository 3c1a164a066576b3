// The polygon tessellator: vertex records in fixed chunks, GLU's 1.1 polygon
// calls, and callbacks (without user data) that reach the tessellator and
// its output object through two process-wide values.
#include "render/SkyvaneTess.h"

#include <cstdlib>
#include <cstring>

#include "display/IDisplay3DPriv3.h"
#include "platform/opengl/GL.h"

namespace {

SkyvaneTess* g_current = nullptr;

// The output object: one counted reference, released at process exit.
struct OutputHolder {
  IUnknown* object = nullptr;
  ~OutputHolder() {
    if (object) object->Release();
    object = nullptr;
  }
};
OutputHolder g_output;

void SetOutput(IUnknown* object) {
  if (object == g_output.object) return;
  if (object) object->AddRef();
  IUnknown* previous = g_output.object;
  g_output.object = object;
  if (previous) previous->Release();
}

constexpr VARIANT_BOOL Flag(bool on) { return on ? VARIANT_TRUE : VARIANT_FALSE; }

// The output's 3D drawing interface, asked anew in each callback.
IDisplay3DPriv3* OutputInterface() {
  if (!g_output.object) return nullptr;
  void* out = nullptr;
  if (FAILED(g_output.object->QueryInterface(__uuidof(IDisplay3DPriv3), &out))) return nullptr;
  return static_cast<IDisplay3DPriv3*>(out);
}

void APIENTRY OnBegin(GLenum type) {
  SkyvaneTess* tess = g_current;
  IDisplay3DPriv3* out = OutputInterface();
  if (!tess || !out) {
    if (out) out->Release();
    return;
  }
  if (type == GL_TRIANGLES) {
    out->BeginTriangles();
  } else if (type == GL_TRIANGLE_STRIP) {
    out->BeginTriangleStrip();
  } else if (type == GL_TRIANGLE_FAN) {
    out->BeginTriangleFan();
  }
  out->BeginPrimitive(LONG(0xFFFFFFFF), Flag(tess->HasTexture()), Flag(tess->HasNormal()));
  out->Release();
}

void APIENTRY OnError(GLenum error) { (void)gluErrorString(error); }
void APIENTRY OnEnd() {}
void APIENTRY OnEdgeFlag(GLboolean) {}

// The vertex callbacks, one per record layout. The record is copied first:
// the output may change what it is handed.
void APIENTRY OnVertex3(void* data) {
  IDisplay3DPriv3* out = OutputInterface();
  if (!out || !data) {
    if (out) out->Release();
    return;
  }
  double r[3];
  std::memcpy(r, data, sizeof r);
  out->AddVertices79(r);
  out->Release();
}
void APIENTRY OnVertex5(void* data) {
  IDisplay3DPriv3* out = OutputInterface();
  if (!out || !data) {
    if (out) out->Release();
    return;
  }
  double r[5];
  std::memcpy(r, data, sizeof r);
  out->AddVertices80(r, r + 3);
  out->Release();
}
void APIENTRY OnVertex6(void* data) {
  IDisplay3DPriv3* out = OutputInterface();
  if (!out || !data) {
    if (out) out->Release();
    return;
  }
  double r[6];
  std::memcpy(r, data, sizeof r);
  out->AddVertices81(r, r + 3);
  out->Release();
}
void APIENTRY OnVertex8(void* data) {
  IDisplay3DPriv3* out = OutputInterface();
  if (!out || !data) {
    if (out) out->Release();
    return;
  }
  double r[8];
  std::memcpy(r, data, sizeof r);
  out->AddVertices82(r, r + 3, r + 5);
  out->Release();
}

// A new record where contours cross: every component (the position too) is
// interpolated from the source records with GLU's weights, the fourth weight
// recomputed in double precision. GLU hands null records (with weight 0)
// when it merges fewer than four; a null record is skipped whatever its
// weight. Without storage the result stays null (GLU then reports an error
// and ends the polygon; a null record never reaches the vertex callback).
void CombineRecords(void* data[4], GLfloat weight[4], void** result) {
  *result = nullptr;
  SkyvaneTess* tess = g_current;
  if (!tess) return;
  const int k = tess->RecordSize();
  double* record = tess->NewRecord();
  if (!record) return;
  const double w0 = weight[0], w1 = weight[1], w2 = weight[2];
  const double w3 = 1.0 - w0 - w1 - w2;
  const double* a[4] = {static_cast<const double*>(data[0]), static_cast<const double*>(data[1]),
                        static_cast<const double*>(data[2]), static_cast<const double*>(data[3])};
  for (int c = 0; c < k; ++c) {
    double v = 0.0;
    if (a[0]) v = w0 * a[0][c];
    if (a[1]) v += w1 * a[1][c];
    if (a[2] && w2 != 0.0) v += w2 * a[2][c];
    if (a[3] && w3 != 0.0) v += w3 * a[3][c];
    record[c] = v;
  }
  *result = record;
}
void APIENTRY OnCombine(GLdouble[3], void* data[4], GLfloat weight[4], void** result) {
  CombineRecords(data, weight, result);
}

using GluCallback = void(APIENTRY*)();
template <class F>
GluCallback AsGlu(F f) {
  return reinterpret_cast<GluCallback>(f);
}

}  // namespace

SkyvaneTess* SkyvaneTess::Current() { return g_current; }
IUnknown* SkyvaneTess::Output() { return g_output.object; }

SkyvaneTess::SkyvaneTess() = default;

SkyvaneTess::~SkyvaneTess() {
  Reset();
  if (g_current == this) g_current = nullptr;
}

void SkyvaneTess::DiscardGlu() {
  if (tess_) gluDeleteTess(tess_);
  tess_ = nullptr;
}

void SkyvaneTess::Reset() {
  DiscardGlu();
  count_ = 0;
  for (double* chunk : chunks_) std::free(chunk);
  chunks_.clear();
}

bool SkyvaneTess::SetProperty(uint32_t) { return true; }

void SkyvaneTess::SetNormal(const float* normal) {
  if (!tess_ || !normal) return;
  gluTessNormal(tess_, double(normal[0]), double(normal[1]), double(normal[2]));
}

void SkyvaneTess::BeginPolygon(bool hasNormal, bool hasTexture, IUnknown* output, bool trianglesOnly) {
  DiscardGlu();
  tess_ = gluNewTess();
  count_ = 0;
  hasNormal_ = hasNormal;
  hasTexture_ = hasTexture;
  SetOutput(output);
  g_current = this;
  if (!tess_) return;
  gluTessCallback(tess_, GLU_TESS_BEGIN, AsGlu(&OnBegin));
  gluTessCallback(tess_, GLU_TESS_ERROR, AsGlu(&OnError));
  gluTessCallback(tess_, GLU_TESS_END, AsGlu(&OnEnd));
  if (trianglesOnly) gluTessCallback(tess_, GLU_TESS_EDGE_FLAG, AsGlu(&OnEdgeFlag));
  GluCallback vertex = AsGlu(&OnVertex3);
  if (hasTexture && hasNormal) {
    vertex = AsGlu(&OnVertex8);
  } else if (hasNormal) {
    vertex = AsGlu(&OnVertex6);
  } else if (hasTexture) {
    vertex = AsGlu(&OnVertex5);
  }
  gluTessCallback(tess_, GLU_TESS_VERTEX, vertex);
  gluTessCallback(tess_, GLU_TESS_COMBINE, AsGlu(&OnCombine));
  gluBeginPolygon(tess_);
}

void SkyvaneTess::EnsureBegun(bool hasNormal, bool hasTexture, IUnknown* output) {
  if (!tess_) BeginPolygon(hasNormal, hasTexture, output, false);
}

void SkyvaneTess::NextContour(uint32_t contourType) {
  if (tess_) gluNextContour(tess_, GLenum(contourType));
}

void SkyvaneTess::EndPolygon() {
  if (tess_) {
    gluEndPolygon(tess_);
    gluDeleteTess(tess_);
  }
  tess_ = nullptr;
  count_ = 0;
  SetOutput(nullptr);
  g_current = nullptr;
}

double* SkyvaneTess::NewRecord() {
  const int k = RecordSize();
  const size_t i = size_t(count_) / kChunkDoubles;
  if (i >= chunks_.size()) {
    auto* chunk = static_cast<double*>(std::calloc(kChunkDoubles, sizeof(double)));
    if (!chunk) return nullptr;
    chunks_.push_back(chunk);
  }
  double* record = chunks_[i] + (size_t(count_) - i * kChunkDoubles);
  count_ += k;
  return record;
}

void SkyvaneTess::AddRecord(const double* position, const double* texture, const double* normal) {
  if (!tess_) return;
  double* record = NewRecord();
  if (!record) {
    // No storage for the vertex: the polygon ends here, unfinished, and
    // nothing of it is drawn.
    DiscardGlu();
    count_ = 0;
    SetOutput(nullptr);
    g_current = nullptr;
    return;
  }
  static constexpr double kNoTexture[2] = {0.0, 0.0};
  static constexpr double kNoNormal[3] = {0.0, 0.0, 1.0};
  double* p = record;
  std::memcpy(p, position, 3 * sizeof(double));
  p += 3;
  if (hasTexture_) {
    std::memcpy(p, texture ? texture : kNoTexture, 2 * sizeof(double));
    p += 2;
  }
  if (hasNormal_) std::memcpy(p, normal ? normal : kNoNormal, 3 * sizeof(double));
  gluTessVertex(tess_, record, record);
}

void SkyvaneTess::AddVertexNormalTex(const double* position, const double* texture, const double* normal) {
  if (position) AddRecord(position, texture, normal);
}
void SkyvaneTess::AddVertexNormal(const double* position, const double* normal) {
  if (position) AddRecord(position, nullptr, normal);
}
void SkyvaneTess::AddVertexTex(const double* position, const double* texture) {
  if (position) AddRecord(position, texture, nullptr);
}
void SkyvaneTess::AddVertexPoint(const double* position) {
  if (position) AddRecord(position, nullptr, nullptr);
}
void SkyvaneTess::AddVertexXYZ(double x, double y, double z) {
  const double position[3] = {x, y, z};
  AddRecord(position, nullptr, nullptr);
}
