// Commands per second through the helper link (the handshake, the smallest
// command, answered by the helper executable of the build tree) beside the
// same number of line round trips through a plain pipe to `cat`, measured in
// the same run: the protocol's own overhead. Then the layer analysis's
// features per second on the GSHHS lakes, in this process and through the
// helper (mode 0, every progress line answered), beside a plain cursor walk
// over the same layer (each run scans: its symbol cache folder is new).
//   bench_helper_link [round trips]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "cooker/HelperProcessLink.h"
#include "display/SimpleSkyvane.h"
#include "layers/LYRDocument.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Registration.h"
#include "platform/windows/Utf.h"
#include "platform/windows/Files.h"
#include "platform/windows/Handles.h"
#include "platform/windows/Processes.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Round trips of "Test\n" through cat; -1 when cat cannot be started.
double CatRoundTrips(int count) {
  HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr, inWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, nullptr, 512) || !CreatePipe(&inRead, &inWrite, nullptr, 512)) return -1;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = outWrite;
  char16_t commandLine[] = u"cat";
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessW(nullptr, commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  CloseHandle(inRead);
  CloseHandle(outWrite);
  double rate = -1;
  if (started) {
    char reply[1025];
    const auto begin = std::chrono::steady_clock::now();
    int done = 0;
    for (; done < count; ++done) {
      DWORD n = 0;
      if (!WriteFile(inWrite, "Test\n", 5, &n, nullptr) || !ReadFile(outRead, reply, 1024, &n, nullptr) || n == 0) break;
    }
    rate = done / Seconds(begin);  // round trips per second
    CloseHandle(inWrite);
    inWrite = nullptr;
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  if (inWrite) CloseHandle(inWrite);
  CloseHandle(outRead);
  return rate;
}

constexpr const char* kLakes = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";

// Features per second of a plain walk over the layer's cursor (each shape
// fetched), and the feature count.
double CursorWalk(ILayer* layer, long* features) {
  *features = 0;
  auto featureLayer = nimbrel::om::QueryAs<IFeatureLayer>(layer);
  nimbrel::om::Ref<IFeatureCursor> cursor;
  const auto begin = std::chrono::steady_clock::now();
  if (!featureLayer || FAILED(featureLayer->Search(nullptr, VARIANT_FALSE, cursor.put())) || !cursor) return -1;
  for (;;) {
    nimbrel::om::Ref<IFeature> feature;
    if (cursor->NextFeature(feature.put()) != S_OK || !feature) break;
    nimbrel::om::Ref<IGeometry> shape;
    feature->get_Shape(shape.put());
    ++*features;
  }
  return *features / Seconds(begin);
}

// Features per second of the analysis of the layer file, in this process
// (display given) or through the helper; each run in a new cache folder.
double Analysis(const std::filesystem::path& lyr, const std::filesystem::path& data, SimpleSkyvane* display,
                long features) {
  std::filesystem::remove_all(data);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  HRESULT hr = E_FAIL;
  const auto begin = std::chrono::steady_clock::now();
  if (display != nullptr) {
    hr = display->AnalyzeLayerFile(String::FromUtf8(lyr.string()));
  } else {
    HelperProcessLink link{};
    if (HelperProcessLink::Start(&link, 0) && HelperProcessLink::SendCommand(&link, String::FromUtf8(lyr.string()))) {
      while (HelperProcessLink::PollReply(&link, true) == 0) {
      }
      hr = std::strcmp(link.reply, "done 0x00000000\n") == 0 ? S_OK : E_FAIL;
    }
    HelperProcessLink::Close(&link);
  }
  const double seconds = Seconds(begin);
  return hr == S_OK ? features / seconds : -1;
}

void AnalyzerRows() {
  if (!std::filesystem::exists(kLakes)) {
    std::printf("layer analysis: %s missing (python-cartopy-data)\n", kLakes);
    return;
  }
  nimbrel::om::RegisterObjectModelClasses();
  char pattern[] = "/tmp/nimbrel-analysis-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  const std::filesystem::path folder = pattern;
  const std::filesystem::path lyr = folder / "lakes.lyr";
  nimbrel::om::Ref<ILayer> layer;
  nimbrel::om::OpenLayerFromFile(kLakes, layer.put());
  long features = 0;
  const double walk = CursorWalk(layer.get(), &features);
  SaveLayerToLyrFile(layer.get(), nimbrel::win::Utf8ToUtf16(lyr.string()).c_str());
  auto* display = new SimpleSkyvane();
  const double inProcess = Analysis(lyr, folder / "data-a", display, features);
  display->GetNonDelegatingUnknown()->Release();
  const double helper = Analysis(lyr, folder / "data-b", nullptr, features);
  std::printf("cursor walk: %ld features, %.0f features/s\n", features, walk);
  std::printf("layer analysis in process: %.0f features/s\n", inProcess);
  std::printf("layer analysis through the helper: %.0f features/s\n", helper);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  if (!std::getenv("NIMBREL_INSTALL_DIR")) setenv("NIMBREL_INSTALL_DIR", NIMBREL_BINARY_DIR, 1);
  HelperProcessLink link{};
  if (!HelperProcessLink::Start(&link, 1)) {
    std::fprintf(stderr, "bench_helper_link: the helper does not start (build Kilnhouse)\n");
    return 1;
  }
  const auto begin = std::chrono::steady_clock::now();
  int done = 0;
  for (; done < count; ++done) {
    if (!HelperProcessLink::SendCommand(&link, u"Test")) break;
    while (HelperProcessLink::PollReply(&link, true) == 0) {
    }
  }
  const double linkRate = done / Seconds(begin);
  HelperProcessLink::Close(&link);
  const double catRate = CatRoundTrips(count);
  std::printf("helper link: %d commands, %.0f commands/s\n", done, linkRate);
  std::printf("plain pipe to cat: %d round trips, %.0f round trips/s\n", count, catRate);
  if (catRate > 0) std::printf("ratio link/pipe: %.2f\n", linkRate / catRate);
  AnalyzerRows();
  return 0;
}
