// Tiles per second of the custom raster tile source's pass-through (the
// provider's array scanned and copied into the engine's buffer) beside a
// plain memcpy of the same bytes, and their ratio.
//
//   bench_custom_tile [tiles]
//
// The provider hands out one fixed 256 x 256 tile of opaque, varied pixels
// (the scan stops at the second pixel) as a new array each time, as a
// provider must; a second run serves a uniform tile, which is scanned whole.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "datasources/ZyrCustomRasterTileSource.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/Registration.h"
#include "platform/orbicon/DataSet.h"

namespace {

constexpr int kTile = 256;

class FixedProvider final : public ILayerDrawingKind, public ILayerExtentSource {
 public:
  explicit FixedProvider(std::vector<uint32_t> pixels) : pixels_(std::move(pixels)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == ILayerDrawingKind::kIID)
      *ppv = static_cast<ILayerDrawingKind*>(this);
    else if (riid == ILayerExtentSource::kIID)
      *ppv = static_cast<ILayerExtentSource*>(this);
    else
      return E_NOINTERFACE;
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT get_DrawingFlags(LONG* f) override { return *f = 2, S_OK; }
  HRESULT put_DrawingFlags(LONG) override { return S_OK; }
  HRESULT get_Resolution(double* r) override { return *r = 0.0, S_OK; }
  HRESULT GetTile(LONG, LONG, LONG, LONG, LONG, SAFEARRAY** tile) override {
    *tile = NewArray();
    return *tile ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT get_SpatialReference(ISpatialReference** sr) override { return *sr = nullptr, S_FALSE; }
  HRESULT get_Extent(IEnvelope** e) override { return nimbrel::om::CreateEnvelope(0, 0, 10, 10, nullptr, e); }

  SAFEARRAY* NewArray() const {
    SAFEARRAY* a = SafeArrayCreateVector(VT_UI4, 0, static_cast<ULONG>(pixels_.size()));
    void* data = nullptr;
    if (a == nullptr || FAILED(SafeArrayAccessData(a, &data))) return a;
    std::memcpy(data, pixels_.data(), pixels_.size() * 4);
    SafeArrayUnaccessData(a);
    return a;
  }

 private:
  std::vector<uint32_t> pixels_;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Run(const char* name, std::vector<uint32_t> pixels, int tiles) {
  FixedProvider provider(std::move(pixels));
  ZyrCustomRasterTileSource source(false, false, nullptr, static_cast<ILayerDrawingKind*>(&provider));
  vozDataSet dataSet(nullptr, u"");
  dataSet.SetTileSize(kTile);
  std::vector<uint8_t> buffer(kTile * kTile * 4);
  int bytes = 0;
  bool hasData = false, uniform = false;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < tiles; ++i) {
    if (source.GetTile(false, buffer.data(), &bytes, &dataSet, 0, 8, i & 255, i >> 8, &hasData, &uniform) != 0) {
      std::fprintf(stderr, "bench_custom_tile: the tile failed\n");
      std::exit(1);
    }
  }
  const double source_s = Seconds(start);
  // The same bytes copied out of a new array each time, without the source.
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < tiles; ++i) {
    SAFEARRAY* a = provider.NewArray();
    void* data = nullptr;
    SafeArrayAccessData(a, &data);
    std::memcpy(buffer.data(), data, buffer.size());
    SafeArrayUnaccessData(a);
    SafeArrayDestroy(a);
  }
  const double copy_s = Seconds(start);
  std::printf("%-24s source %10.0f tiles/s   memcpy %10.0f tiles/s   ratio %.3f  (hasData=%d uniform=%d)\n", name,
              tiles / source_s, tiles / copy_s, copy_s / source_s, hasData, uniform);
}

}  // namespace

int main(int argc, char** argv) {
  const int tiles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4000;
  nimbrel::om::RegisterObjectModelClasses();
  std::vector<uint32_t> varied(kTile * kTile);
  for (size_t i = 0; i < varied.size(); ++i) varied[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
  std::printf("custom tile pass-through, %d tiles of %d x %d\n", tiles, kTile, kTile);
  Run("varied opaque tile", varied, tiles);
  Run("uniform opaque tile", std::vector<uint32_t>(kTile * kTile, 0xFF336699u), tiles);
  return 0;
}
