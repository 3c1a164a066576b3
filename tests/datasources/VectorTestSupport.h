#pragma once
// What the feature source tests share: a display that hands every geometry a
// layer draws to the display's current feature source, the feature tile
// files parsed back, and layers derived with ogr2ogr.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "RasterTestSupport.h"
#include "datasources/DataSourceHost.h"
#include "datasources/ZyrVectorSource.h"
#include "platform/objectmodel/Globe.h"
#include "tests/platform/objectmodel/RecordingDisplay.h"

namespace vectortest {

namespace fs = std::filesystem;

inline constexpr const char* kLakes = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";
inline constexpr const char* kCoast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

// The display double: its drawing operations feed the current source (as
// the system's display does for tile features); it has a globe with a
// drawing extent and answers the draw extent from it.
class FeedingDisplay final : public omtest::RecordingDisplay {
 public:
  FeedingDisplay() {
    nimbrel::om::CreateGlobe(globe.put());
    AddRef();  // lives on the test's stack
  }
  ZyrVectorSource* current = nullptr;
  DisplayZSettings z;
  nimbrel::om::Ref<IGlobeObject> globe;
  std::map<IUnknown*, nimbrel::om::Ref<ILayerRasterizeSetting>> properties;
  int renderLocks = 0, renderUnlocks = 0;
  // The generation services: the cook's answer, the tiles asked for, the
  // progress calls (cancel from the given call on; 0 never), the heartbeat.
  HRESULT cookResult = E_NOTIMPL;
  nimbrel::om::Ref<IUnknown> cookedLayer;
  std::u16string tileListPath;
  std::vector<std::array<int, 4>> generated;  // face, level, row, column
  bool generateAnswer = true;
  unsigned long cancelAt = 0, progressCalls = 0;
  int heartbeatDepth = 0;
  LONG drawFlags = 0;
  bool drewWithSourceCurrent = true;

  void OnDrawn(LONG, IGeometry* g) override {
    if (current == nullptr) drewWithSourceCurrent = false;
    else current->AddFeature(g, 0, parameter, &z);
  }
  HRESULT get_DrawExtent(IEnvelope** e) override {
    if (!e) return E_POINTER;
    return globe.As<IGlobeScene>()->get_Extent(e);
  }
  ILayerRasterizeSetting* PropertiesOf(IUnknown* layer) {
    auto& p = properties[layer];
    if (!p) PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, 0x17, ILayerRasterizeSetting::kIID, p.put_void());
    return p.get();
  }

  static FeedingDisplay*& Current() {
    static FeedingDisplay* d = nullptr;
    return d;
  }
  void Install() {
    Current() = this;
    DataSourceHostServices s;
    s.getGlobe = [](IUnknown*, IUnknown** out) -> HRESULT {
      *out = nullptr;
      if (!Current()) return E_FAIL;
      Current()->globe.CopyTo(reinterpret_cast<IGlobeObject**>(out));
      return S_OK;
    };
    s.getLayerGlobeProperties = [](IUnknown*, IUnknown* layer, IUnknown** out) -> HRESULT {
      *out = nullptr;
      if (!Current() || !layer) return E_INVALIDARG;
      ILayerRasterizeSetting* p = Current()->PropertiesOf(layer);
      p->AddRef();
      *out = p;
      return S_OK;
    };
    s.putRenderLock = [](IUnknown*, bool hold) -> HRESULT {
      ++(hold ? Current()->renderLocks : Current()->renderUnlocks);
      return S_OK;
    };
    s.putDrawFlags = [](IUnknown*, LONG flags) -> HRESULT { return Current()->drawFlags = flags, S_OK; };
    s.exchangeVectorSource = [](IUnknown*, ZyrVectorSource* source) -> ZyrVectorSource* {
      ZyrVectorSource* old = Current()->current;
      Current()->current = source;
      return old;
    };
    s.suspendHeartbeat = [](IUnknown*, bool suspend) -> HRESULT {
      Current()->heartbeatDepth += suspend ? 1 : -1;
      return S_OK;
    };
    s.cookLayerTextures = [](IUnknown*, vozDataSet*, IUnknown*, IUnknown** cooked, BSTR* list) -> HRESULT {
      FeedingDisplay* d = Current();
      d->cookedLayer.CopyTo(cooked);
      *list = d->tileListPath.empty() ? nullptr : SysAllocString(d->tileListPath.c_str());
      return d->cookResult;
    };
    s.generateTile = [](IUnknown*, vozDataSet*, int face, int level, int row, int col) -> bool {
      Current()->generated.push_back({face, level, row, col});
      return Current()->generateAnswer;
    };
    s.cachingProgress = [](IUnknown*, vozDataSet*, unsigned long, unsigned long) -> bool {
      FeedingDisplay* d = Current();
      ++d->progressCalls;
      return d->cancelAt == 0 || d->progressCalls < d->cancelAt;
    };
    SetDataSourceHostServices(s);
  }
  ~FeedingDisplay() override {
    if (Current() == this) {
      Current() = nullptr;
      SetDataSourceHostServices(DataSourceHostServices{});
    }
  }
};

struct TileRun {
  int16_t symbol = 0;
  int32_t id = 0;
  float style[4] = {};
  std::vector<double> vertices;  // (lat, lon, h) triples
  std::u16string label;
};

// The records of a feature tile payload ("OVT1" ...); false when malformed.
inline bool ParsePayload(const uint8_t* p, size_t n, std::vector<TileRun>& runs) {
  auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, p + at, 4); return v; };
  if (n < 8 || std::memcmp(p, "OVT1", 4) != 0) return false;
  const uint32_t count = u32(4);
  size_t at = 8;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 8 > n) return false;
    const uint8_t kind = p[at];
    TileRun r;
    std::memcpy(&r.symbol, p + at + 2, 2);
    std::memcpy(&r.id, p + at + 4, 4);
    at += 8;
    if (kind != 1) return false;
    if (at + 24 > n) return false;
    const uint32_t nv = u32(at);
    std::memcpy(r.style, p + at + 4, 16);
    const uint32_t lb = u32(at + 20);
    at += 24;
    if (at + size_t(nv) * 24 + lb > n) return false;
    r.vertices.resize(size_t(nv) * 3);
    std::memcpy(r.vertices.data(), p + at, size_t(nv) * 24);
    at += size_t(nv) * 24;
    r.label.assign(reinterpret_cast<const char16_t*>(p + at), lb / 2);
    at += lb;
    runs.push_back(std::move(r));
  }
  return true;
}

// Every feature tile file under a data path: path -> runs.
inline std::map<std::string, std::vector<TileRun>> ReadTileFiles(const fs::path& root) {
  std::map<std::string, std::vector<TileRun>> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(orbicon::ReadWholeFile(e.path().string(), bytes));
    std::vector<TileRun> runs;
    if (bytes.size() >= 4) {
      EXPECT_TRUE(ParsePayload(bytes.data() + 4, bytes.size() - 4, runs)) << e.path();
    }
    out[fs::relative(e.path(), root).string()] = std::move(runs);
  }
  return out;
}

// A layer derived from a data file by ogr2ogr (arguments after the output
// and input); empty when ogr2ogr is missing or fails.
inline std::string Derive(const std::string& name, const std::string& input, const std::string& arguments) {
  const fs::path out = rastertest::Scratch("vector/" + name + ".shp");
  if (fs::exists(out)) return out.string();
  const std::string command = "ogr2ogr -q " + arguments + " '" + out.string() + "' '" + input + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0 || !fs::exists(out)) return {};
  return out.string();
}

}  // namespace vectortest
