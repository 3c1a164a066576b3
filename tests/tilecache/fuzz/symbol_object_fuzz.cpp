// libFuzzer target over "sc%08x.dat" files as another process may leave
// them: the compound file, its "Symbol" stream, the object stream and the
// classes it names. Whatever the bytes, the reader answers a symbol or null.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/objectmodel/Registration.h"
#include "platform/windows/Utf.h"
#include "tests/FuzzScratchFolder.h"
#include "tilecache/SymbolObjectFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (nimbrel::om::RegisterObjectModelClasses(), true);
  (void)registered;
  const std::filesystem::path file = FuzzScratchFolder("symbol-object-fuzz") / "sc00000000.dat";
  FILE* f = std::fopen(file.string().c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  if (IUnknown* symbol = tables::LoadSymbolObjectFile(String(nimbrel::win::Utf8ToUtf16(file.string())))) {
    symbol->Release();
  }
  std::filesystem::remove(file);
  return 0;
}
