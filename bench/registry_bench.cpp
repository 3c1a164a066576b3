// Opening a key of a hive file with many values in one key, and one write
// into it (each write reads the hive again): both grow with the number of
// values, linearly.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/windows/Registry.h"
#include "platform/windows/WinError.h"

namespace {

std::filesystem::path HiveFolder(int values) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("registry_bench_" + std::to_string(::getpid()) + "_" +
                                                std::to_string(values));
  std::filesystem::create_directories(folder);
  std::ofstream file(folder / "HKCU.reg");
  file << "[Software\\Many]\n";
  for (int i = 0; i < values; ++i) file << "\"Value" << i << "\"=4:2a000000\n";
  return folder;
}

void BM_OpenKeyOfManyValues(benchmark::State& state) {
  const int values = static_cast<int>(state.range(0));
  const auto folder = HiveFolder(values);
  setenv("NIMBREL_REGISTRY_DIR", folder.c_str(), 1);
  for (auto _ : state) {
    nimbrel::win::ResetRegistryForTests();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Many", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
      state.SkipWithError("open failed");
      break;
    }
    const DWORD one = 1;
    RegSetValueExW(key, u"Value0", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    RegCloseKey(key);
  }
  state.SetComplexityN(values);
  nimbrel::win::ResetRegistryForTests();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_OpenKeyOfManyValues)->RangeMultiplier(2)->Range(5000, 40000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
