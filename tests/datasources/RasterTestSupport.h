#pragma once
// Shared set-up of the raster source tests and benchmarks: real rasters from
// Debian packages (copied with world files into a scratch folder, converted
// with GDAL's own library), a stand-in display that answers the data
// source services, and GDAL's reading of a raster at a longitude and
// latitude as the independent reference.
#include <gdal.h>
#include <gtest/gtest.h>
#include <gdal_utils.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datasources/DataSourceHost.h"
#include "datasources/raster/RasterSource.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Registration.h"
#include "platform/orbicon/CubeFaces.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"

namespace rastertest {

namespace fs = std::filesystem;

inline const char* kEarthJpg = "/usr/share/xplanet/images/earth.jpg";
inline const char* kEgm96 = "/usr/share/proj/egm96_15.gtx";
inline const char* kMiriamJpg = "/usr/share/cartopy/data/raster/sample/Miriam.A2012270.2050.2km.jpg";

inline fs::path Scratch(const std::string& name) {
  fs::path p = fs::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" / "rasters" / name;
  fs::create_directories(p.parent_path());
  return p;
}

inline void WriteWorldFile(const fs::path& image, double px, double py, double x0, double y0) {
  fs::path world = image;
  world.replace_extension(".jgw");
  std::ofstream out(world);
  out.precision(17);
  out << px << "\n0\n0\n" << py << "\n" << x0 << "\n" << y0 << "\n";
}

// earth.jpg beside its world file (0.17578125 degrees a pixel).
inline std::string EarthJpeg() {
  const fs::path p = Scratch("earth.jpg");
  if (!fs::exists(p)) fs::copy_file(kEarthJpg, p);
  WriteWorldFile(p, 0.17578125, -0.17578125, -179.912109375, 89.912109375);
  return p.string();
}

// GDAL's own conversion of a raster (gdal_translate / gdalwarp arguments).
inline bool Translate(const std::string& from, const std::string& to, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GDALDatasetH src = GDALOpen(from.c_str(), GA_ReadOnly);
  if (src == nullptr) return false;
  GDALTranslateOptions* options = GDALTranslateOptionsNew(argv.data(), nullptr);
  int failed = 0;
  GDALDatasetH out = GDALTranslate(to.c_str(), src, options, &failed);
  GDALTranslateOptionsFree(options);
  if (out != nullptr) GDALClose(out);
  GDALClose(src);
  return out != nullptr && !failed;
}

inline bool Warp(const std::string& from, const std::string& to, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GDALDatasetH src = GDALOpen(from.c_str(), GA_ReadOnly);
  if (src == nullptr) return false;
  GDALWarpAppOptions* options = GDALWarpAppOptionsNew(argv.data(), nullptr);
  int failed = 0;
  GDALDatasetH out = GDALWarp(to.c_str(), nullptr, 1, &src, options, &failed);
  GDALWarpAppOptionsFree(options);
  if (out != nullptr) GDALClose(out);
  GDALClose(src);
  return out != nullptr && !failed;
}

// One whole band read or written (true on success).
inline bool BandIo(GDALRasterBandH band, GDALRWFlag rw, int w, int h, void* data, GDALDataType type) {
  return GDALRasterIO(band, rw, 0, 0, w, h, data, w, h, type, 0, 0) == CE_None;
}

// The raster read by GDAL: the value of a band at the pixel that holds a
// geographic point (the raster is in geographic degrees).
class GdalReference {
 public:
  explicit GdalReference(const std::string& path) {
    GDALAllRegister();
    ds_ = GDALOpen(path.c_str(), GA_ReadOnly);
    if (ds_ == nullptr) return;
    GDALGetGeoTransform(ds_, gt_);
    w_ = GDALGetRasterXSize(ds_);
    h_ = GDALGetRasterYSize(ds_);
    for (int b = 1; b <= GDALGetRasterCount(ds_); ++b) {
      std::vector<double> v(static_cast<size_t>(w_) * h_);
      if (!BandIo(GDALGetRasterBand(ds_, b), GF_Read, w_, h_, v.data(), GDT_Float64)) v.assign(v.size(), NAN);
      bands_.push_back(std::move(v));
    }
    int has = 0;
    noData_ = GDALGetRasterNoDataValue(GDALGetRasterBand(ds_, 1), &has);
    hasNoData_ = has != 0;
  }
  ~GdalReference() {
    if (ds_) GDALClose(ds_);
  }
  GdalReference(const GdalReference&) = delete;
  GdalReference& operator=(const GdalReference&) = delete;
  bool ok() const { return ds_ != nullptr; }
  // NaN outside the raster or for no data.
  double At(int band, double lon, double lat) const {
    const double col = std::floor((lon - gt_[0]) / gt_[1]);
    const double row = std::floor((lat - gt_[3]) / gt_[5]);
    if (col < 0 || row < 0 || col >= w_ || row >= h_) return NAN;
    const double v = bands_[band][static_cast<size_t>(row) * w_ + static_cast<size_t>(col)];
    if (hasNoData_ && v == noData_) return NAN;
    return v;
  }
  // How far the point lies from its pixel's border, in pixels (0 on it).
  double BorderDistance(double lon, double lat) const {
    const double fx = (lon - gt_[0]) / gt_[1], fy = (lat - gt_[3]) / gt_[5];
    const double dx = fx - std::floor(fx), dy = fy - std::floor(fy);
    return std::min({dx, 1 - dx, dy, 1 - dy});
  }
  const double* geoTransform() const { return gt_; }

 private:
  GDALDatasetH ds_ = nullptr;
  double gt_[6] = {};
  int w_ = 0, h_ = 0;
  std::vector<std::vector<double>> bands_;
  double noData_ = 0;
  bool hasNoData_ = false;
};

// A display as the sources see it: a COM object; the services give each
// layer its own globe properties.
class FakeDisplay final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  std::atomic<ULONG> refs{1};
  double radius = 0;  // 0: reports none
  std::map<IUnknown*, nimbrel::om::Ref<ILayerRasterizeSetting>> properties;

  ILayerRasterizeSetting* PropertiesOf(IUnknown* layer) {
    auto& p = properties[layer];
    if (!p) {
      PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, 0x17, ILayerRasterizeSetting::kIID, p.put_void());
    }
    return p.get();
  }

  static FakeDisplay* current;
  static void Install(FakeDisplay* display) {
    current = display;
    DataSourceHostServices s;
    s.getGlobeRadius = [](IUnknown*, double* r) -> HRESULT {
      if (current == nullptr || current->radius <= 0) return E_FAIL;
      *r = current->radius;
      return S_OK;
    };
    s.getLayerGlobeProperties = [](IUnknown*, IUnknown* layer, IUnknown** out) -> HRESULT {
      *out = nullptr;
      if (current == nullptr || layer == nullptr) return E_INVALIDARG;
      ILayerRasterizeSetting* p = current->PropertiesOf(layer);
      if (p == nullptr) return S_FALSE;
      p->AddRef();
      *out = p;
      return S_OK;
    };
    SetDataSourceHostServices(s);
  }
};
inline FakeDisplay* FakeDisplay::current = nullptr;

inline nimbrel::om::Ref<ILayer> OpenLayer(const std::string& path) {
  nimbrel::om::Ref<ILayer> layer;
  nimbrel::om::OpenLayerFromFile(path.c_str(), layer.put());
  return layer;
}

// A data set of the given kind and tile size (no cache folder needed).
inline std::unique_ptr<vozDataSet> MakeDataSet(int dataType, int tileSize, int dataFormat = 0) {
  auto ds = std::make_unique<vozDataSet>(nullptr, u"");
  ds->SetDataType(dataType);
  ds->SetTileSize(tileSize);
  if (dataFormat) ds->SetDataFormat(dataFormat);
  return ds;
}

// The centre of buffer sample (row from the bottom, column) of a tile, in
// the cube frame: texture pixels split the span into n, elevation samples
// step by span / (n - 1).
struct TileFrame {
  int face, gridLevel, row, column, n;
  bool elevation;
  double Span() const { return 90.0 / std::ldexp(1.0, gridLevel); }
  double Step() const { return elevation ? Span() / (n - 1) : Span() / n; }
  void Centre(int r, int c, double& x, double& y) const {
    const orbicon::FaceOrigin o = orbicon::FaceOriginOf(face);
    x = o.x0 + column * Span() + (c + 0.5) * Step();
    y = o.y0 + row * Span() + (r + 0.5) * Step();
  }
  void Geographic(int r, int c, double& lon, double& lat) const {
    double x, y;
    Centre(r, c, x, y);
    orbicon::FrameToGeographic(face, x, y, lon, lat);
  }
};

// The set-up the raster tests share: the object model's classes, GDAL, and
// the stand-in display installed as the sources' host.
struct RasterFixture : ::testing::Test {
  static void SetUpTestSuite() {
    nimbrel::om::RegisterObjectModelClasses();
    GDALAllRegister();
  }
  void SetUp() override { FakeDisplay::Install(&display); }
  void TearDown() override {
    FakeDisplay::Install(nullptr);
    SetDataSourceHostServices(DataSourceHostServices{});
  }
  FakeDisplay display;
  DataSourceManager manager;
};

}  // namespace rastertest
