// libFuzzer target: texture file bytes read as a slot's levels, with each
// skip count a record may ask for.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "textures/TextureFile.h"
#include "textures/TextureLevelTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  for (int skip = 0; skip <= 5; skip += 5) {
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!file) return 0;
    TextureLevelTable* table = nullptr;
    texfile::FileLevels info;
    if (texfile::ReadExtendedFile(file, skip, 0, &table, &info) == texfile::ReadResult::kRead) {
      if (!table->LevelsFit() || table->ByteSize() != info.total || info.total > int64_t(size)) std::abort();
      volatile uint8_t sum = 0;
      for (int64_t i = 0; i < table->dataBytes; ++i) sum = uint8_t(sum + table->data[i]);
    } else if (table) {
      std::abort();
    }
    delete table;
    std::fclose(file);
  }
  return 0;
}
