// The tree build of a cook on a generated city: textured buildings
// (footprints of 4 to 12 sides on a grid of streets around a point, walls
// split into floors, roofs triangulated by the recording, a textured wall
// material with crops of the world image and a roof colour) in the
// in-memory feature class, cooked through SelectCurrentLODRoot from the
// feature scan to the finished tree. Prints per worker count the triangles,
// the tree's nodes, the seconds, triangles/s, the process's peak resident
// size (VmHWM), the ratios to the reference figures (an open-source scene
// layer converter: about 51,000 triangles/s and 629 MB for 2.8 M
// triangles) and the cook's time as a multiple of the floor any cook pays:
// reading every feature's vertices through the cursor into a flat buffer,
// measured in a child process so that it does not raise the cook's peak.
// The cook writes its tree into a scene layer package through the package
// writer (scan to finished package); the writing's share is the time after
// the last step the tree library times.
//   bench_city_cook [triangles (2800000)] [worker counts ... (the machine's)]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "display/SimpleSkyvane.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "framework/SettingsKey.h"
#include "i3s/SpkWriter.h"
#include "platform/arborell/LeafRecorder.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/MemoryFeatureClass.h"
#include "platform/objectmodel/MultiPatchSkin.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/tessaron/utl_slpk_writer.h"
#include "platform/windows/Registry.h"
#include "platform/windows/Utf.h"
#include "tests/cooker/LayerOver.h"
#include "tests/cooker/WorldImage.h"

namespace {

using nimbrel::om::MultiPatchMaterial;
using nimbrel::om::MultiPatchPartSkin;
using nimbrel::om::MultiPatchSkin;

constexpr double kReferenceRate = 51000.0;
constexpr double kReferencePeakMB = 629.0;
constexpr double kMetresPerDegree = 111319.49079327357;
constexpr double kFloor = 3.2;  // metres a floor

double PeakMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0.0;
}

// The wall textures: JPEG crops of the world image (a grey chequer when the
// image is missing).
std::vector<std::vector<uint8_t>> WallTextures(int count, int side) {
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  if (!world_image::Load(&rgb, &w, &h)) {
    w = h = side * 4;
    rgb.assign(static_cast<size_t>(w) * h * 3, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        std::memset(&rgb[(static_cast<size_t>(y) * w + x) * 3], ((x / 8 + y / 8) % 2) ? 200 : 60, 3);
  }
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < count; ++i) {
    const int x = (i * 131) % (w - side), y = (i * 71) % (h - side);
    out.push_back(world_image::EncodeJpeg(rgb.data() + (static_cast<size_t>(y) * w + x) * 3, side, side, w * 3, 80));
  }
  return out;
}

// The city: buildings on a street grid around (8.54 E, 47.37 N) until the
// triangle count is reached. Each building is one multipatch: a roof ring
// (sides - 2 triangles) and one strip per wall split into floors (2 x
// floors triangles a wall).
IFeatureClass* GenerateCity(int64_t wantedTriangles, int64_t* triangles) {
  ISpatialReference* wgs = nullptr;
  ISpatialReferenceFactory3* factory = nullptr;
  if (SUCCEEDED(PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_ALL,
                                   __uuidof(ISpatialReferenceFactory3), reinterpret_cast<void**>(&factory))) &&
      factory != nullptr) {
    factory->CreateSpatialReference(4326, &wgs);
    factory->Release();
  }
  IFeatureClass* fc = nullptr;
  nimbrel::om::CreateMemoryFeatureClass(9, wgs, u"City", &fc);
  if (wgs != nullptr) wgs->Release();
  const std::vector<std::vector<uint8_t>> walls = WallTextures(64, 32);
  std::mt19937 random(20261227);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double lon0 = 8.54, lat0 = 47.37;
  const double mx = kMetresPerDegree * std::cos(lat0 * 0.017453292519943295), my = kMetresPerDegree;
  const double block = 40.0;  // metres from street to street
  int64_t made = 0;
  *triangles = 0;
  for (int64_t ring = 0; *triangles < wantedTriangles; ++ring) {
    // Blocks in square rings around the centre.
    for (int64_t i = -ring; i <= ring && *triangles < wantedTriangles; ++i) {
      for (int64_t j = -ring; j <= ring && *triangles < wantedTriangles; ++j) {
        if (std::max(std::llabs(i), std::llabs(j)) != ring) continue;
        const double cx = i * block, cy = j * block;
        const int sides = 4 + static_cast<int>(unit(random) * 9);  // 4 .. 12
        const int floors = 2 + static_cast<int>(unit(random) * 9);
        const double radius = 8.0 + unit(random) * 8.0;
        std::vector<WKSPointZ> base;
        for (int s = 0; s < sides; ++s) {
          const double a = (s + 0.3 * unit(random)) * 2 * M_PI / sides;
          base.push_back({lon0 + (cx + radius * std::cos(a)) / mx, lat0 + (cy + radius * std::sin(a)) / my, 0.0});
        }
        auto skin = std::make_shared<MultiPatchSkin>();
        MultiPatchMaterial wall;
        wall.textureKind = 3;
        wall.texture = walls[static_cast<size_t>(made) % walls.size()];
        MultiPatchMaterial roof;
        roof.rgba = 0xFF5A6E8Cu;
        skin->materials = {wall, roof};
        std::vector<std::vector<WKSPointZ>> parts;
        const double top = floors * kFloor;
        std::vector<WKSPointZ> roofRing;
        for (const WKSPointZ& p : base) roofRing.push_back({p.X, p.Y, top});
        parts.push_back(roofRing);
        skin->parts.push_back(MultiPatchPartSkin{0, 1, {}});
        for (int s = 0; s < sides; ++s) {
          const WKSPointZ& a = base[static_cast<size_t>(s)];
          const WKSPointZ& b = base[static_cast<size_t>((s + 1) % sides)];
          std::vector<WKSPointZ> strip;
          MultiPatchPartSkin part{2, 0, {}};
          for (int f = 0; f <= floors; ++f) {
            const double z = f * kFloor;
            const float v = 1.0f - static_cast<float>(f) / floors;
            strip.push_back({a.X, a.Y, z});
            strip.push_back({b.X, b.Y, z});
            part.uv.insert(part.uv.end(), {0.0f, v, 1.0f, v});
          }
          parts.push_back(std::move(strip));
          skin->parts.push_back(std::move(part));
        }
        IGeometry* shape = nullptr;
        nimbrel::om::CreateGeometry(9, parts, true, nullptr, &shape);
        nimbrel::om::SetMultiPatchSkin(shape, skin);
        nimbrel::om::AddMemoryFeature(fc, shape, nullptr);
        shape->Release();
        *triangles += (sides - 2) + 2 * static_cast<int64_t>(sides) * floors;
        ++made;
      }
    }
  }
  return fc;
}

// The reading floor: every feature's vertices through the cursor into one
// flat buffer; seconds.
double ReadingFloor(IFeatureClass* fc) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> flat;
  IFeatureCursor* cursor = nullptr;
  fc->Search(nullptr, VARIANT_FALSE, &cursor);
  std::vector<std::vector<WKSPointZ>> parts;
  for (IFeature* f = nullptr; cursor != nullptr && cursor->NextFeature(&f) == S_OK && f != nullptr; f->Release()) {
    IGeometry* g = nullptr;
    f->get_Shape(&g);
    if (g == nullptr) continue;
    nimbrel::om::GetGeometryParts(g, parts);
    for (const auto& part : parts)
      for (const WKSPointZ& p : part) flat.insert(flat.end(), {p.X, p.Y, p.Z});
    g->Release();
  }
  if (cursor != nullptr) cursor->Release();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "reading floor: %zu values\n", flat.size());
  return seconds;
}

// The floor measured in a child process (its own copy of the city).
double ChildReadingFloor(int64_t wanted) {
  int fds[2];
  if (pipe(fds) != 0) return 0.0;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    nimbrel::om::RegisterObjectModelClasses();
    int64_t triangles = 0;
    IFeatureClass* fc = GenerateCity(wanted, &triangles);
    const double seconds = ReadingFloor(fc);
    fc->Release();
    const ssize_t written = write(fds[1], &seconds, sizeof seconds);
    _exit(written == sizeof seconds ? 0 : 1);
  }
  close(fds[1]);
  double seconds = 0.0;
  if (child < 0 || read(fds[0], &seconds, sizeof seconds) != sizeof seconds) seconds = 0.0;
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return seconds;
}

int64_t CountLiveNodes(MLT::MLT_Handler* h) {
  int64_t live = 0;
  for (int64_t id = 0; id < h->SkipNodes(0); ++id) {
    const MLT::SphereNode* n = h->GetLODNode(id);
    if (n != nullptr && n->NodeId() >= 0 && (id == 0 || n->radius > 0)) ++live;
  }
  return live;
}

// A digest of the finished tree (node records and their data blocks), so
// that two builds can be told apart; node builds on several workers need
// not give the same digest from run to run.
uint64_t TreeDigest(MLT::MLT_Handler* h) {
  uint64_t d = 1469598103934665603ull;
  auto mix = [&d](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) d = (d ^ b[i]) * 1099511628211ull;
  };
  for (int64_t id = 0; id < h->SkipNodes(0); ++id) {
    const MLT::SphereNode* n = h->GetLODNode(id);
    if (n == nullptr || n->NodeId() != id) continue;
    mix(&id, sizeof id);
    mix(&n->center, sizeof n->center);
    mix(&n->radius, sizeof n->radius);
    mix(&n->childCount, sizeof n->childCount);
    mix(&n->vertexCount, sizeof n->vertexCount);
    for (int kind : {MLT::kMeshData, MLT::kTextureData, MLT::kRegionsData}) {
      LONG size = 0;
      const uint8_t* data = nullptr;
      if (SUCCEEDED(h->GetNodeData(id, kind, &size, &data)) && data != nullptr && size > 0)
        mix(data, static_cast<size_t>(size));
    }
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t wanted = argc > 1 ? std::atoll(argv[1]) : 2800000;
  std::vector<int> workerCounts;
  for (int i = 2; i < argc; ++i) workerCounts.push_back(std::atoi(argv[i]));
  if (workerCounts.empty()) workerCounts.push_back(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));

  // A private registry and scratch folder.
  char pattern[] = "/tmp/nimbrel-city-bench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  setenv("NIMBREL_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
  nimbrel::win::ResetRegistryForTests();

  const double floorSeconds = ChildReadingFloor(wanted);

  nimbrel::om::RegisterObjectModelClasses();
  int64_t triangles = 0;
  IFeatureClass* fc = GenerateCity(wanted, &triangles);
  IFeatureLayer* layer = cook_test::LayerOver(fc, u"City", true);
  std::fprintf(stderr, "generated: %lld triangles, peak memory MB %.1f\n", static_cast<long long>(triangles), PeakMB());
  auto* display = new SimpleSkyvane();
  display->globeRadius = 6378137.0;
  display->wkid = 4326;
  IMultiLODTree* tree = static_cast<IMultiLODTree*>(display);
  int status = 0;
  for (int workers : workerCounts) {
    HKEY key = nullptr;
    if (velmar::OpenSettingsKey(&key, true) == ERROR_SUCCESS) {
      velmar::WriteRegistryDword(key, u"MLT Cooker: Number of Worker Threads", static_cast<DWORD>(workers));
      RegCloseKey(key);
    }
    const std::string slpk = folder + "/city-" + std::to_string(workers) + ".slpk";
    const auto start = std::chrono::steady_clock::now();
    auto package = i3slib::utl::Slpk_writer::create(slpk);
    i3s::i3s2Spk writer;
    MLT::MLT_DataReadWriterParams params;
    if (!package || writer.Init(nimbrel::win::Utf8ToUtf16(slpk).c_str(), package, false) < 0) {
      std::fprintf(stderr, "cannot create %s\n", slpk.c_str());
      status = 1;
      break;
    }
    writer.SetParams(&params);
    display->Handler()->SetMLTDataWriter(&writer);
    display->Handler()->SetMLTDataWriterParams(&params);
    if (tree->SelectCurrentLODRoot(nullptr, layer, nullptr, VARIANT_TRUE) != S_OK) {
      std::fprintf(stderr, "the cook did not start\n");
      status = 1;
      break;
    }
    const int cook = display->Handler()->WaitForCook();
    const bool finished = package->finish();
    display->Handler()->SetMLTDataWriter(nullptr);
    display->Handler()->SetMLTDataWriterParams(nullptr);
    writer.DeleteStore();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::error_code ignored;
    const double packageMB = static_cast<double>(std::filesystem::file_size(slpk, ignored)) / 1048576.0;
    const MLT::RecordingStatistics recorded = display->Handler()->GetRecordingStatistics();
    const double rate = static_cast<double>(triangles) / seconds;
    const double peak = PeakMB();
    // The steps' laps, as the tree library logs them ("... in: S s").
    double laps = 0;
    for (const auto& line : display->Handler()->GetLogger()->Lines()) {
      if (line.source.Str() == u"MLT::MLT_Handler.LapTimer") {
        const std::string text = nimbrel::win::Utf16ToUtf8(line.message.View());
        std::fprintf(stderr, "  %s\n", text.c_str());
        const size_t at = text.rfind(": ");
        if (at != std::string::npos) laps += std::atof(text.c_str() + at + 2);
      }
    }
    display->Handler()->GetLogger()->ClearLines();
    std::printf("workers: %d\n", workers);
    std::printf("cook status: %d\n", cook);
    std::printf("package: %s, %.1f MB\n", finished ? "finished" : "FAILED", packageMB);
    std::printf("triangles: %lld\n", static_cast<long long>(triangles));
    std::printf("recorded triangles: %lld in %lld leaves\n", static_cast<long long>(recorded.triangles),
                static_cast<long long>(recorded.leaves));
    std::printf("nodes: %lld\n", static_cast<long long>(CountLiveNodes(display->Handler())));
    std::printf("tree digest: %016llx\n", static_cast<unsigned long long>(TreeDigest(display->Handler())));
    std::printf("seconds: %.3f\n", seconds);
    std::printf("triangles/s: %.0f\n", rate);
    std::printf("peak memory MB: %.1f\n", peak);
    std::printf("writing: %.1f %% of the time\n", 100.0 * std::max(0.0, seconds - laps) / seconds);
    std::printf("triangles/s to the reference (51,000): %.2f x (goal 10 x)\n", rate / kReferenceRate);
    std::printf("peak memory to the reference (629 MB): %.2f (goal below 0.5)\n", peak / kReferencePeakMB);
    std::printf("reading floor seconds: %.3f\n", floorSeconds);
    if (floorSeconds > 0) std::printf("cook time to the reading floor: %.1f x\n", seconds / floorSeconds);
    std::fflush(stdout);
    if (cook != 0 || !finished) status = 1;
  }
  display->GetNonDelegatingUnknown()->Release();
  layer->Release();
  fc->Release();
  nimbrel::win::ResetRegistryForTests();
  std::filesystem::remove_all(folder);
  return status;
}
