// libFuzzer target over the zip object's extraction: any bytes, written as
// a cache folder's "config.zip", are extracted into that folder or refused,
// and nothing may appear beside the folder or as a link inside it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/ZipArchive.h"
#include "platform/windows/Utf.h"
#include "tests/FuzzScratchFolder.h"

namespace fs = std::filesystem;

namespace {

BSTR Text(const fs::path& p) { return SysAllocString(nimbrel::win::Utf8ToUtf16(p.string()).c_str()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbrel::om::RegisterObjectModelClasses();  // once per process
  const fs::path outer = FuzzScratchFolder("nimbrel-zip-extract");
  const fs::path folder = outer / "cache";
  std::error_code error;
  fs::remove_all(folder, error);
  fs::create_directories(folder);
  const fs::path archive = folder / "config.zip";
  if (FILE* file = std::fopen(archive.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  nimbrel::om::Ref<IZipArchive> zip;
  if (FAILED(PlinCreateInstance(CLSID_ZipArchive, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IZipArchive),
                                zip.put_void())))
    std::abort();
  BSTR path = Text(archive), target = Text(folder);
  if (zip->Open(path) == S_OK) zip->ExtractAll(target);
  zip->Close();
  SysFreeString(path);
  SysFreeString(target);
  // Only the folder stands in the scratch folder, and it holds no link.
  for (const auto& entry : fs::directory_iterator(outer))
    if (entry.path() != folder) std::abort();
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_symlink()) std::abort();
  fs::remove_all(folder, error);
  return 0;
}
