// libFuzzer target over tile service replies of symbol and texture files:
// the first byte chooses the walker and the count of listed numbers, the
// rest is the reply. Files land in a scratch "Tables" folder and nowhere
// else; the folder is emptied after each run.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/objectmodel/ZipArchive.h"
#include "platform/windows/Utf.h"
#include "tests/FuzzScratchFolder.h"
#include "tilecache/TableFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool registered = (nimbrel::om::RegisterZipArchiveClass(), true);
  (void)registered;
  const std::filesystem::path& root = FuzzScratchFolder("reply-walk-fuzz");
  const std::filesystem::path folder = root / "Tables";
  std::filesystem::create_directories(folder);
  const String tables(nimbrel::win::Utf8ToUtf16(folder.string()));
  std::vector<uint32_t> numbers;
  for (uint32_t i = 0; i < uint32_t(data[0] & 0x3F); ++i) numbers.push_back(i * 7);
  if (data[0] & 0x80) {
    const int written = tables::WriteSymbolReply(data + 1, size - 1, numbers, tables);
    if (written < 0 || size_t(written) > numbers.size()) std::abort();
  } else {
    const tables::TextureReply reply = tables::WriteTextureReply(data + 1, size - 1, numbers, tables);
    int last = -1;
    for (int position : reply.delivered) {
      if (position <= last || size_t(position) >= numbers.size()) std::abort();
      last = position;
    }
  }
  // Nothing beside the folder.
  for (const auto& entry : std::filesystem::directory_iterator(root))
    if (entry.path() != folder) std::abort();
  std::filesystem::remove_all(folder);
  return 0;
}
