// ZyrVectorSource: one drawn geometry into vertex runs of the engine's
// feature run, cut where a line or polygon crosses between the cube's face
// regions; the buffers' growth; the label text of a feature.
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "datasources/ComQuery.h"
#include "datasources/ZyrVectorSource.h"
#include "platform/objectmodel/Geometry.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr int kBisectionSteps = 16;
// A segment crosses at most this many region borders; more means a point
// the search cannot place (a chord through the centre, say).
constexpr int kMaxCrossings = 12;

struct Vertex {
  double lat, lon, h;
};

int RegionCode(double lon, double lat) {
  int q = 3;
  if (lon <= -90) q = 0;
  else if (lon <= 0) q = 1;
  else if (lon <= 90) q = 2;
  if (lat > 45) q += 4;
  else if (lat < -45) q += 8;
  return q;
}

bool InRegionBox(int code, double lon, double lat) {
  const int q = code % 4;
  if (!(lon >= -180.0 + 90.0 * q && lon <= -90.0 + 90.0 * q)) return false;
  if (code < 4) return lat >= -45 && lat <= 45;
  if (code < 8) return lat >= 45;
  return lat <= -45;
}

struct Chord {
  double x, y, z;
};

Chord ToChord(const Vertex& v, double radius) {
  const double s = 1.0 + v.h / radius;
  const double phi = v.lat * kDeg, lambda = v.lon * kDeg;
  return {s * std::cos(phi) * std::cos(lambda), s * std::cos(phi) * std::sin(lambda), s * std::sin(phi)};
}

Vertex FromChord(const Chord& p, double radius) {
  const double norm = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
  Vertex v;
  v.lon = std::atan2(p.y, p.x) / kDeg;
  v.lat = std::acos(std::sqrt(p.x * p.x + p.y * p.y) / norm) / kDeg;
  if (p.z < 0) v.lat = -v.lat;
  v.h = (norm - 1.0) * radius;
  return v;
}

bool Finite(const Vertex& v) { return std::isfinite(v.lat) && std::isfinite(v.lon) && std::isfinite(v.h); }

// One correction into -180 .. 180 (a value just outside is snapped onto the edge).
double CorrectLongitude(double x) {
  if (x < -180.0) return -180.0 - x < 1e-6 ? -180.0 : x + 360.0;
  if (x > 180.0) return x - 180.0 < 1e-6 ? 180.0 : x - 360.0;
  return x;
}

template <class I>
struct Held {
  I* p = nullptr;
  ~Held() {
    if (p) p->Release();
  }
};

}  // namespace

bool ZyrVectorSource::GrowVertexBuffers(int oldCapacity, int newCapacity) {
  if (newCapacity <= 0 || newCapacity > (std::numeric_limits<int>::max() - 48) / 3) return false;
  try {
    vertices_.resize(static_cast<size_t>(newCapacity) * 3);
    const size_t from = oldCapacity < 0 ? 0 : static_cast<size_t>(oldCapacity);
    if (labelBlocks_.size() < static_cast<size_t>(newCapacity)) labelBlocks_.resize(newCapacity, nullptr);
    // Block 0 always exists: the display's text drawing writes into it
    // whatever the data type.
    for (size_t i = allLabelBlocks_ ? from : 0; i < (allLabelBlocks_ ? labelBlocks_.size() : 1); ++i)
      if (labelBlocks_[i] == nullptr) {
        labelBlocks_[i] = ::operator new(kLabelBlockBytes);
        std::memset(labelBlocks_[i], 0, kLabelBlockBytes);
      }
  } catch (const std::bad_alloc&) {
    return false;
  }
  capacity_ = newCapacity;
  return true;
}

void ZyrVectorSource::SendRun(int count, int16_t symbolIndex, int32_t objectId) {
  if (count <= 0 || manager_ == nullptr) return;
  manager_->ProcessFeaturesAdd(count, vertices_.data(), values_, labelBlocks_.data(), symbolIndex, objectId, style_[0],
                               style_[1], style_[2], style_[3]);
}

void ZyrVectorSource::AddFeature(IUnknown* geometry, int16_t symbolIndex, int32_t objectId, const DisplayZSettings* z) {
  if (geometry == nullptr || manager_ == nullptr) return;
  // 1. Parts (a multipoint is one part: point layers never split).
  std::vector<IUnknown*> parts;
  Held<IGeometry> asGeometry{QueryFrom<IGeometry>(geometry)};
  LONG type = 0;
  if (asGeometry.p) asGeometry.p->get_GeometryType(&type);
  Held<IGeometryCollection> collection{type == 2 ? nullptr : QueryFrom<IGeometryCollection>(geometry)};
  struct PartList {
    std::vector<IUnknown*> items;
    ~PartList() {
      for (IUnknown* p : items)
        if (p) p->Release();
    }
  } owned;
  if (collection.p) {
    LONG n = 0;
    collection.p->get_GeometryCount(&n);
    for (LONG i = 0; i < n; ++i) {
      IGeometry* part = nullptr;
      if (SUCCEEDED(collection.p->get_Geometry(i, &part)) && part) owned.items.push_back(part);
    }
  } else {
    geometry->AddRef();
    owned.items.push_back(geometry);
  }
  if (owned.items.empty()) return;
  // The engine fills the runs of polygons and draws the others as lines or points.
  manager_->SetRunGeometry(type >= 0 && type <= 255 ? uint8_t(type) : uint8_t(0));
  const double R = globeRadius_;
  const bool labels = (wholeLayerRun_ || labelsByDisplay_) && featureClass_ != nullptr && labelsOn_ &&
                      labelClasses_ != nullptr && !labelClasses_->empty();
  std::vector<WKSPoint> xy;
  std::vector<double> zs;
  for (IUnknown* part : owned.items) {
    // 2. The part's vertices.
    xy.clear();
    zs.clear();
    Held<IPointCollection> points{QueryFrom<IPointCollection>(part)};
    if (points.p) {
      LONG n = 0;
      if (FAILED(points.p->get_PointCount(&n)) || n <= 0) continue;
      if (n > std::numeric_limits<int>::max() - 48) continue;
      try {
        xy.resize(static_cast<size_t>(n));
      } catch (const std::bad_alloc&) {
        continue;
      }
      if (FAILED(points.p->QueryWKSPoints(0, n, xy.data()))) continue;
      if (useFeatureZ_) {
        zs.assign(static_cast<size_t>(n), 0.0);
        for (LONG i = 0; i < n; ++i) {
          IPoint* p = nullptr;
          if (SUCCEEDED(points.p->get_Point(i, &p)) && p) {
            p->get_Z(&zs[static_cast<size_t>(i)]);
            p->Release();
          }
        }
      }
    } else {
      Held<IPoint> point{QueryFrom<IPoint>(part)};
      if (!point.p) continue;
      WKSPoint w{};
      if (FAILED(point.p->QueryCoords(&w.X, &w.Y))) continue;
      xy.push_back(w);
      if (useFeatureZ_) {
        double pz = 0;
        point.p->get_Z(&pz);
        zs.push_back(pz);
      }
    }
    const int n = static_cast<int>(xy.size());
    if (n + 48 > capacity_ && !GrowVertexBuffers(capacity_, n + 48)) return;  // the feature is skipped
    // 3-4. The runs.
    int run = 0;
    auto append = [&](const Vertex& v) {
      double* slot = &vertices_[static_cast<size_t>(run) * 3];
      slot[0] = v.lat, slot[1] = v.lon, slot[2] = v.h;
      ++run;
    };
    int prevRegion = -1;
    Vertex prev{0, 0, 0};
    for (int i = 0; i < n; ++i) {
      Vertex v;
      v.h = TransformZ(useFeatureZ_ ? zs[static_cast<size_t>(i)] : 0.0, z);
      v.lon = CorrectLongitude(xy[static_cast<size_t>(i)].X);
      v.lat = xy[static_cast<size_t>(i)].Y;
      if (v.lat < -90) v.lat = -90;
      else if (v.lat > 90) v.lat = 90;
      if (points_) {
        append(v);
        continue;
      }
      const int region = RegionCode(v.lon, v.lat);
      if (i == 0 || region == prevRegion) {
        append(v);
        prevRegion = region;
        prev = v;
        continue;
      }
      // 5-7. The crossings of the segment from prev to v. A run never holds
      // more than the vertices since the last crossing plus two.
      Vertex from = prev;
      int fromRegion = prevRegion;
      for (int crossings = 0;; ++crossings) {
        if (crossings >= kMaxCrossings || !Finite(from) || !Finite(v)) {
          append(v);
          break;
        }
        Chord a = ToChord(from, R), b = ToChord(v, R);
        for (int step = 0; step < kBisectionSteps; ++step) {
          const Chord m{(a.x + b.x) / 2, (a.y + b.y) / 2, (a.z + b.z) / 2};
          const Vertex mv = FromChord(m, R);
          if (InRegionBox(fromRegion, mv.lon, mv.lat)) a = m;
          else b = m;
        }
        const Vertex av = FromChord(a, R), bv = FromChord(b, R);
        if (!Finite(av) || !Finite(bv)) {
          append(v);
          break;
        }
        const int bRegion = RegionCode(bv.lon, bv.lat);
        if (bRegion == fromRegion) {  // no crossing found: the vertex goes on the run as it is
          append(v);
          break;
        }
        append(av);
        if (labels) WriteLabelText(objectId);
        SendRun(run, symbolIndex, objectId);
        run = 0;
        append(bv);
        from = bv;
        fromRegion = bRegion;
        if (bRegion == region) {
          append(v);
          break;
        }
      }
      prevRegion = region;
      prev = v;
    }
    // 5-6. The part's last run.
    if (run > 0) {
      if (labels) WriteLabelText(objectId);
      SendRun(run, symbolIndex, objectId);
    }
  }
}

