// The 3D object cook's wait beside the cooker's own work: `nimbrel cook`
// of the Alpine lake prisms into a package (the job's wall time, polling
// included), then the same layer cooked by the tree library alone into a
// package (from the start of the cook to its end). The ratio shows what the
// job's ten-second polling adds; for a small layer its floor (a first wait
// of twenty seconds) dominates.
// Usage: bench_object_cook [PATH_TO_NIMBREL]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "display/SimpleSkyvane.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "i3s/SpkWriter.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Registration.h"
#include "platform/tessaron/utl_slpk_writer.h"
#include "platform/windows/Registry.h"
#include "platform/windows/Utf.h"

int main(int argc, char** argv) {
  const std::string nimbrel = argc > 1 ? argv[1] : NIMBREL_PROGRAM_PATH;
  char pattern[] = "/tmp/nimbrel-object-cook-bench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  setenv("NIMBREL_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
  nimbrel::win::ResetRegistryForTests();
  const std::string prisms = folder + "/prisms.gpkg";
  if (std::system(("/usr/bin/python3 '" + std::string(NIMBREL_SOURCE_DIR) + "/tests/host/make_prisms.py' '" + prisms +
                   "' > /dev/null 2>&1")
                      .c_str()) != 0) {
    std::fprintf(stderr, "the prisms could not be made (python3-gdal, cartopy data)\n");
    return 1;
  }

  // The job, as a user runs it.
  const auto jobStart = std::chrono::steady_clock::now();
  const int jobStatus = std::system(("cd '" + folder + "' && '" + nimbrel +
                                     "' cook --out job/prisms.slpk prisms.gpkg > job.json 2> job.txt")
                                        .c_str());
  const double jobSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - jobStart).count();
  if (jobStatus != 0) {
    std::fprintf(stderr, "nimbrel cook failed (see %s/job.txt)\n", folder.c_str());
    return 1;
  }

  // The same layer cooked by the tree library alone.
  nimbrel::om::RegisterObjectModelClasses();
  ILayer* layer = nullptr;
  if (FAILED(nimbrel::om::OpenLayerFromFile(prisms.c_str(), &layer)) || layer == nullptr) return 1;
  auto* display = new SimpleSkyvane();
  display->globeRadius = 6378137.0;
  display->wkid = 4326;
  const std::string slpk = folder + "/alone.slpk";
  auto package = i3slib::utl::Slpk_writer::create(slpk);
  i3s::i3s2Spk writer;
  MLT::MLT_DataReadWriterParams params;
  if (!package || writer.Init(nimbrel::win::Utf8ToUtf16(slpk).c_str(), package, false) < 0) return 1;
  writer.SetParams(&params);
  display->Handler()->SetMLTDataWriter(&writer);
  display->Handler()->SetMLTDataWriterParams(&params);
  const auto cookStart = std::chrono::steady_clock::now();
  if (static_cast<IMultiLODTree*>(display)->SelectCurrentLODRoot(nullptr, layer, nullptr, VARIANT_TRUE) != S_OK) return 1;
  const int cook = display->Handler()->WaitForCook();
  const double cookSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - cookStart).count();
  package->finish();
  display->Handler()->SetMLTDataWriter(nullptr);
  display->Handler()->SetMLTDataWriterParams(nullptr);
  writer.DeleteStore();
  layer->Release();

  std::printf("cook status: %d\n", cook);
  std::printf("job wall time: %.2f s\n", jobSeconds);
  std::printf("cooker time: %.3f s\n", cookSeconds);
  std::printf("job / cooker: %.1f\n", jobSeconds / std::max(cookSeconds, 1e-6));
  std::filesystem::remove_all(folder);
  return cook == 0 ? 0 : 1;
}
