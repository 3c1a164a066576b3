// libFuzzer target over the map readers of a scene layer job: the bytes are
// written once as a map document and once as a map service definition
// package, and both readers go through them (with a fallback object).
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "jobs/CacheGenerator.h"
#include "jobs/MapSpatialReference.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/MapDefinitions.h"
#include "platform/objectmodel/Registration.h"
#include "platform/windows/Utf.h"
#include "tests/FuzzScratchFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool registered = (nimbrel::om::RegisterObjectModelClasses(), true);
  (void)registered;
  const std::filesystem::path& folder = FuzzScratchFolder("map-definition-fuzz");
  const std::filesystem::path file = folder / "map";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const BString path(file.string().c_str());
  {
    nimbrel::jobs::MapSpatialReference record;
    nimbrel::jobs::ReadMapDefinitionSpatialReference(path, &record);
  }
  nimbrel::om::Ref<IJSONObject> fallback;
  PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID, fallback.put_void());
  BSTR text = SysAllocString(u"{\"spatialReference\":{\"latestWkid\":3857}}");
  fallback->FromString(text);
  SysFreeString(text);
  {
    nimbrel::jobs::MapSpatialReference record;
    nimbrel::jobs::ReadPackageLayerSpatialReference(path, fallback.get(), &record);
  }
  // The defaults would otherwise grow with every run.
  nimbrel::om::ClearDefaultTransformations();
  return 0;
}
