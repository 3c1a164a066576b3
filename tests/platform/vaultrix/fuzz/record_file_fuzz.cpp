// libFuzzer target over the record file: any bytes are opened, every record
// read, one record appended, the file opened again; every record read before
// must read the same, and the appended one as written.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/vaultrix/VFileNG.h"
#include "tests/FuzzScratchFolder.h"

namespace {

uint64_t Get(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Every id an entry header of the input names (the file's own walk of
// entries, read here independently and without checking anything else).
std::vector<int64_t> IdsNamed(const uint8_t* data, size_t size) {
  std::vector<int64_t> ids;
  if (size < 12) return ids;
  uint64_t pos = Get(data + 8, 4);
  while (pos + 16 <= size) {
    ids.push_back(static_cast<int64_t>(Get(data + pos, 8)));
    pos += 16 + Get(data + pos + 8, 4);
  }
  return ids;
}

// The records of those ids that read (absent ones left out).
std::map<int64_t, std::string> Records(VFileNG& file, const std::vector<int64_t>& ids) {
  std::map<int64_t, std::string> out;
  for (int64_t id : ids) {
    const uint32_t length = file.GetRecordLength(id);
    std::string bytes(length, '\0');
    uint32_t got = 0;
    if (file.ReadRecord(id, bytes.data(), length, &got)) out[id] = bytes.substr(0, got);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path where = FuzzScratchFolder("record-file-fuzz") / "records.bin";
  {
    std::ofstream out(where, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<int64_t> ids = IdsNamed(data, size);
  // The appended id: one the input names when it names any (a replacement),
  // else a new one.
  const int64_t appended = ids.empty() ? 42 : ids[size % ids.size()];
  ids.push_back(42);
  const std::u16string path = where.u16string();
  std::map<int64_t, std::string> before;
  {
    VFileNG file(path.c_str());
    if (!file.Open(1, true)) return 0;
    before = Records(file, ids);
    if (!file.InsertRecordWithId(appended, "appended", 8)) std::abort();
  }
  before[appended] = "appended";
  VFileNG file(path.c_str());
  if (!file.Open(0, true)) std::abort();
  if (Records(file, ids) != before) std::abort();
  return 0;
}
