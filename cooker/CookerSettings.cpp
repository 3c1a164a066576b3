/*
 * Loads the cooker's tuning values from the registry into variables shared by the whole process,
 * and fills in the values that the registry lacks. Each read method opens the settings key, hands
 * it to the helpers with a name and a variable, and closes it; if the key does not open, the
 * variables keep what they hold. The two texture calculations do not touch the registry, so a
 * caller that wants the stored maximum texture size in MaxTextureEdge has to run ReadPass first.
 */
#include "cooker/CookerSettings.h"

#include <algorithm>
#include <cmath>

#include "cooker/containers/RegionKey.h"
#include "framework/SettingsKey.h"
#include "platform/plinthos/Numbers.h"
#include "platform/plinthos/String.h"

namespace cooker {
namespace {

// One DWORD: a REG_DWORD of four bytes replaces the variable; anything
// else writes the variable back.
void ReadDword(HKEY key, const char16_t* name, int32_t* variable) {
  DWORD value = 0;
  if (velmar::ReadRegistryDword(key, name, &value)) {
    *variable = static_cast<int32_t>(value);
  } else {
    velmar::WriteRegistryDword(key, name, static_cast<DWORD>(*variable));
  }
}

void WriteText(HKEY key, const char16_t* name, const String& text) {
  // The byte count includes the terminating null at two bytes per character: "5.0 %" is stored as
  // 12 bytes.
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.Length() + 1) * 2));
}

void ReadEffort(HKEY key, const char16_t* name, float* effort) {
  DWORD type = 0;
  DWORD stored = 0;
  DWORD size = sizeof(stored);
  // The type has to be tested besides the size, because a one-character string with its null also
  // fills four bytes. A stored number 60 sets the effort to 60 and is replaced by the text "60 %".
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&stored), &size) == ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof(stored)) {
    *effort = static_cast<float>(stored);
    RegDeleteValueW(key, name);
    String text;
    text.Format(u"%d %%", static_cast<int>(stored));
    WriteText(key, name, text);
    return;
  }
  String text;
  if (velmar::ReadRegistryText(key, name, &text, 256)) {
    double value = 0;
    StringToValue(text.c_str(), value);
    *effort = static_cast<float>(value);
    return;
  }
  String current;
  // Efforts below 1 get a second decimal: 5 is written as "5.0 %" and 0.25 as "0.25 %".
  current.Format(*effort >= 1.0f ? u"%3.1f %%" : u"%3.2f %%", static_cast<double>(*effort));
  WriteText(key, name, current);
}

}  // namespace

int32_t CookerSettings::TextureToClusterCap(int32_t maxTexturePixels) {
  // The square root is taken of a positive value only.
  if (maxTexturePixels <= 0) return 0;
  // For 16777216 pixels the side is 4096 and the cap 2048.
  const int side = static_cast<int>(std::sqrt(static_cast<double>(maxTexturePixels)));
  return RoundToPowerOfTwo(side) / 2;
}

int32_t CookerSettings::MaxTextureEdge() {
  if (maxTextureSize <= 0) return 4096;
  // The side is cut to a whole number and not rounded to a power of two: 10000000 pixels give
  // 3162.
  return std::max(1, static_cast<int>(std::sqrt(static_cast<double>(maxTextureSize))));
}

void CookerSettings::ReadPass() {
  HKEY key = nullptr;
  if (velmar::OpenSettingsKey(&key, true) != ERROR_SUCCESS) return;
  ReadDword(key, u"MLT Cooker: maximum triangles to cluster", &maxTrianglesToCluster);
  ReadDword(key, u"MLT Cooker: maximum clustering distance for city data", &maxClusteringDistanceCity);
  ReadDword(key, u"MLT Cooker: maximum texture size [pixels]", &maxTextureSize);
  DWORD value = 0;
  if (velmar::ReadRegistryDword(key, u"MLT Cooker: max. texture to cluster", &value)) {
    maxTextureToCluster = static_cast<int32_t>(value);
    // The cap depends on maxTextureSize, so that value must be read earlier in the pass. Only the
    // variable is lowered; the registry keeps the larger number.
    const int32_t cap = TextureToClusterCap(maxTextureSize);
    if (maxTextureToCluster > cap) maxTextureToCluster = cap;
  } else {
    velmar::WriteRegistryDword(key, u"MLT Cooker: max. texture to cluster", static_cast<DWORD>(maxTextureToCluster));
  }
  ReadDword(key, u"MLT Cooker: minimum node count that needs LODs", &minNodeCountForLODs);
  ReadDword(key, u"MLT Cooker: maximum root-children node count", &maxRootChildren);
  ReadEffort(key, u"MLT Cooker: ETC2 EFFORT param[%]", &etc2Effort);
  ReadDword(key, u"MLT Cooker: ETC2 maximum number of threads", &etc2MaxThreads);
  RegCloseKey(key);
}

void CookerSettings::ReadInteriorNodeSettings(bool jobType2, uint8_t* multiThread) {
  HKEY key = nullptr;
  if (velmar::OpenSettingsKey(&key, true) != ERROR_SUCCESS) return;
  ReadDword(key, u"MLT Cooker: maximum triangles in node", &maxTrianglesInNode);
  // Both job types share one registry value but keep separate variables. If it is missing, the job
  // type that runs first writes its own count, and the other reads that later.
  uint32_t& threads = jobType2 ? workerThreadsJobType2 : workerThreadsOtherJobs;
  const char16_t* name = u"MLT Cooker: Number of Worker Threads";
  DWORD value = 0;
  if (velmar::ReadRegistryDword(key, name, &value)) {
    // The comparison is unsigned, so 0xFFFFFFFF becomes 64. A stored 0 or 1 is kept as it is and
    // switches multiThread off, if the caller passed one.
    threads = value > 64u ? 64u : value;
    if (threads < 2 && multiThread != nullptr) *multiThread = 0;
  } else {
    velmar::WriteRegistryDword(key, name, threads);
  }
  RegCloseKey(key);
}

bool CookerSettings::ReadOutputDDS() {
  HKEY key = nullptr;
  if (velmar::OpenSettingsKey(&key, true) == ERROR_SUCCESS) {
    // The helper works on a signed variable, so the setting goes through a copy; any nonzero value
    // counts as on.
    int32_t value = static_cast<int32_t>(outputDDS);
    ReadDword(key, u"MLT Cooker: output DDS", &value);
    outputDDS = static_cast<uint32_t>(value);
    RegCloseKey(key);
  }
  return outputDDS != 0;
}

// Repeats the initial values of the header, so a changed default must be changed in both places.
// The registry is left alone, and a later read brings stored values back.
void CookerSettings::ResetForTests() {
  maxTrianglesToCluster = 4999;
  maxClusteringDistanceCity = 100;
  maxTextureSize = 16777216;
  maxTextureToCluster = 2048;
  minNodeCountForLODs = 3;
  maxRootChildren = 31;
  etc2Effort = 5.0f;
  etc2MaxThreads = 8;
  maxTrianglesInNode = 19999;
  workerThreadsJobType2 = 8;
  workerThreadsOtherJobs = 4;
  outputDDS = 1;
}

}  // namespace cooker
