/*
 * Writes polygons and multipatches as shapefile record content and supplies a stopwatch object on
 * the steady clock. ExportShape has Build assemble the whole record in memory on each call, even
 * when only the size is asked for, then reports or copies it. A static object registers the
 * stopwatch class while the program's globals are set up.
 */
#include "platform/objectmodel/ShapeExport.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/SpatialReference.h"

namespace {

using nimbrel::om::Ref;

class Stopwatch final : public IStopwatch {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IStopwatch::kIID) ? static_cast<IStopwatch*>(this) : nullptr;
  }
  HRESULT Start() override {
    std::lock_guard lock(m_mutex);
    m_start = std::chrono::steady_clock::now();
    m_started = true;
    return S_OK;
  }
  HRESULT get_ElapsedSeconds(double* s) override {
    if (!s) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *s = m_started ? std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count() : 0.0;
    return S_OK;
  }

 private:
  ~Stopwatch() = default;
  std::mutex m_mutex;
  std::chrono::steady_clock::time_point m_start;
  bool m_started = false;
};

void PutInt(std::vector<BYTE>& out, int32_t v) {
  BYTE b[4];
  std::memcpy(b, &v, 4);  // little-endian on the platforms we build for
  out.insert(out.end(), b, b + 4);
}

void PutDouble(std::vector<BYTE>& out, double v) {
  BYTE b[8];
  std::memcpy(b, &v, 8);
  out.insert(out.end(), b, b + 8);
}

// One ring of 5 points makes 128 bytes as a polygon: type 4, box 32, counts 8, start 4, points 80.
// A multipatch adds part type 4, Z range 16 and Z values 40, so 188.
bool Build(IGeometry* shape, std::vector<BYTE>& out) {
  if (!shape) return false;
  LONG type = 0;
  if (FAILED(shape->get_GeometryType(&type)) || (type != 4 && type != 9)) return false;
  std::vector<std::vector<WKSPointZ>> parts;
  if (FAILED(nimbrel::om::GetGeometryParts(shape, parts))) return false;
  size_t points = 0;
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, z0 = x0;
  double x1 = -x0, y1 = -x0, z1 = -x0;
  for (const auto& p : parts)
    for (const auto& v : p) {
      ++points;
      // The running value is the first argument: min and max keep it when the comparison with a
      // NaN is false, so a NaN coordinate leaves the box alone.
      x0 = std::min(x0, v.X), y0 = std::min(y0, v.Y), z0 = std::min(z0, v.Z);
      x1 = std::max(x1, v.X), y1 = std::max(y1, v.Y), z1 = std::max(z1, v.Z);
    }
  if (points == 0) x0 = y0 = x1 = y1 = z0 = z1 = 0;
  // 134,217,727 points of 16 bytes stay just under 2 GiB, and the counts fit the record's 32-bit
  // fields.
  if (points > 0x7FFFFFF || parts.size() > 0x7FFFFFF) return false;
  out.clear();
  PutInt(out, type == 4 ? 5 : 31);
  for (double v : {x0, y0, x1, y1}) PutDouble(out, v);
  PutInt(out, static_cast<int32_t>(parts.size()));
  PutInt(out, static_cast<int32_t>(points));
  int32_t start = 0;
  for (const auto& p : parts) {
    // A start is a point index, not a byte offset: parts of 5 and 4 points give 0 and 5.
    PutInt(out, start);
    start += static_cast<int32_t>(p.size());
  }
  if (type == 9)
    for (size_t i = 0; i < parts.size(); ++i) PutInt(out, 5);  // rings
  for (const auto& p : parts)
    for (const auto& v : p) PutDouble(out, v.X), PutDouble(out, v.Y);
  if (type == 9) {
    PutDouble(out, z0), PutDouble(out, z1);
    for (const auto& p : parts)
      for (const auto& v : p) PutDouble(out, std::isnan(v.Z) ? 0.0 : v.Z);
  }
  return true;
}

struct AutoRegister {
  AutoRegister() { nimbrel::om::RegisterShapeExportClasses(); }
} g_autoRegister;

}  // namespace

namespace nimbrel::om {

HRESULT ExportShape(IGeometry* shape, LONG flags, BYTE* buffer, LONG* size) {
  (void)flags;
  if (!size) return E_POINTER;
  std::vector<BYTE> bytes;
  if (!Build(shape, bytes)) return E_INVALIDARG;
  if (bytes.size() > 0x7FFFFFFF) return E_OUTOFMEMORY;
  if (!buffer) {
    *size = static_cast<LONG>(bytes.size());
    return S_OK;
  }
  // The capacity is tested for a negative value before the cast, which would turn it into a huge
  // size. On refusal *size keeps the caller's value, not the size needed.
  if (*size < 0 || static_cast<size_t>(*size) < bytes.size()) return E_INVALIDARG;
  std::memcpy(buffer, bytes.data(), bytes.size());
  *size = static_cast<LONG>(bytes.size());
  return S_OK;
}

void RegisterShapeExportClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<Stopwatch>(CLSID_Stopwatch);
  });
}

}  // namespace nimbrel::om
