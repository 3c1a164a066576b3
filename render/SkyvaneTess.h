#pragma once
// SkyvaneTess: the display's polygon tessellator over GLU. It keeps every
// vertex record it is given (and every record it makes where contours
// cross) at a fixed address until the polygon ends, because GLU holds
// pointers to them, and hands the primitives GLU produces to an output
// object's 3D drawing interface. The display owns one.
#include <cstdint>
#include <vector>

#include "platform/com/ComTypes.h"

struct GLUtesselator;

class SkyvaneTess {
 public:
  // Doubles per storage chunk: a common multiple of every record size
  // (3, 5, 6 and 8), so that no record of a polygon straddles two chunks.
  static constexpr int kChunkDoubles = 720;

  SkyvaneTess();
  virtual ~SkyvaneTess();
  SkyvaneTess(const SkyvaneTess&) = delete;
  SkyvaneTess& operator=(const SkyvaneTess&) = delete;

  virtual void Reset();
  virtual bool SetProperty(uint32_t value);
  virtual void SetNormal(const float* normal);
  virtual void BeginPolygon(bool hasNormal, bool hasTexture, IUnknown* output, bool trianglesOnly);
  virtual void EnsureBegun(bool hasNormal, bool hasTexture, IUnknown* output);
  virtual void NextContour(uint32_t contourType);
  virtual void EndPolygon();
  virtual void AddVertexNormalTex(const double* position, const double* texture, const double* normal);
  virtual void AddVertexNormal(const double* position, const double* normal);
  virtual void AddVertexTex(const double* position, const double* texture);
  virtual void AddVertexPoint(const double* position);
  virtual void AddVertexXYZ(double x, double y, double z);

  // ---- read by the callbacks and by tests ----
  int32_t VertexCount() const { return count_; }
  bool HasNormal() const { return hasNormal_; }
  bool HasTexture() const { return hasTexture_; }
  bool IsOpen() const { return tess_ != nullptr; }
  size_t ChunkCount() const { return chunks_.size(); }
  const double* Chunk(size_t i) const { return chunks_[i]; }
  // Doubles per record of the open polygon (3, 5, 6 or 8).
  int RecordSize() const { return 3 + (hasTexture_ ? 2 : 0) + (hasNormal_ ? 3 : 0); }
  // A new record of the polygon's layout in the chunk storage (its doubles
  // zero or stale: the caller fills them), null when no chunk can be had.
  double* NewRecord();

  // The process-wide tessellator whose polygon is open, and the output
  // object it reports to (one counted reference).
  static SkyvaneTess* Current();
  static IUnknown* Output();

 private:
  // Stores one vertex in the polygon's layout: absent parts take defaults
  // (texture (0, 0), normal (0, 0, 1)), parts the layout lacks are dropped.
  void AddRecord(const double* position, const double* texture, const double* normal);
  // Deletes the GLU object without running its callbacks.
  void DiscardGlu();

  int32_t count_ = 0;
  bool hasNormal_ = false;
  bool hasTexture_ = false;
  GLUtesselator* tess_ = nullptr;
  std::vector<double*> chunks_;
};
