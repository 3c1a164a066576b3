// The data set tables against their floor, in one run: the symbol loading
// callback over 2000 compressed symbol files beside reading and inflating
// the same files with fread and zlib, and the texture table's definition of
// 1000 64 x 64 blocks (half of them repeats) beside copying and summing the
// same bytes. Prints each time and the ratio.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "display/EngineCallbacks.h"
#include "display/SimpleSkyvane.h"
#include "layers/LayerInfo.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/ByteCompressor.h"
#include "platform/objectmodel/Registration.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Utf.h"
#include "render/cachetree/GCacheTree.h"
#include "tilecache/TableFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

}  // namespace

int main() {
  nimbrel::om::RegisterObjectModelClasses();
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/nimbrel-tables-bench-XXXXXX";
  const std::filesystem::path root = mkdtemp(pattern);
  // The data set below is opened on root, while the symbol files go into this subfolder of it.
  const std::filesystem::path folder = root / "Tables";
  std::filesystem::create_directories(folder);
  const String tablesFolder(nimbrel::win::Utf8ToUtf16(folder.string()));

  // 2000 symbol files, each a tree of a colour and a square of lines.
  IByteCompressor* compressor = nullptr;
  PlinCreateInstance(CLSID_ByteCompressor, nullptr, 0x17, IByteCompressor::kIID, reinterpret_cast<void**>(&compressor));
  constexpr int kSymbols = 2000;
  for (int i = 0; i < kSymbols; ++i) {
    GCacheTree tree;
    tree.AddGroupNode();
    // The colour wraps at 256 and the float repeats every 7, so symbols 0 and 1792 agree in both.
    // Their vertices still differ, with y at 0 and 1.792.
    tree.AddColorNode(uint8_t(i), 10, 20, 255);
    tree.AddFloatNode(float(i % 7));
    tree.BeginPrimitive(kGCacheV3F);
    tree.AddDrawRange(1);
    for (int v = 0; v < 64; ++v) {
      const double p[3] = {v * 0.01, i * 0.001, 0};
      tree.AddVertex(kGCacheV3F, p);
    }
    uint32_t length = 0;
    const uint8_t* bytes = tree.Save(1.0, &length);
    tables::WriteSymbolFile(tables::EntryPath(tablesFolder, "s", uint32_t(i)), bytes, length, compressor);
  }

  // The callback, loading every symbol once.
  SimpleSkyvane* display = new SimpleSkyvane();
  vozManager manager;
  vozDataSet set(&manager, nimbrel::win::Utf8ToUtf16(root.string()).c_str());
  LayerInfo record;
  // The set keeps a pointer to a local that is destroyed before the set itself, which is why the
  // pointer is cleared at the end of main.
  set.SetInternalGlobeLayer(&record);
  gmxiDataSet data(display, &set);
  std::vector<uint16_t> ids(kSymbols);
  for (int i = 0; i < kSymbols; ++i) ids[size_t(i)] = uint16_t(i);
  auto start = Clock::now();
  // Timing covers loading alone; the cleaning call comes after the clock has been read.
  SymbolLoadingCallback(false, display, &data, kSymbols, ids.data());
  const double callback = Seconds(start);
  SymbolCleaningCallback(display, &data, kSymbols, ids.data());

  // The floor: fread and inflate of the same files.
  start = Clock::now();
  size_t inflated = 0;
  // Both buffers live outside the loop and keep their capacity, so the floor is not charged an
  // allocation for every file.
  std::vector<uint8_t> file, raw;
  for (int i = 0; i < kSymbols; ++i) {
    char name[32];
    // The name has to match what EntryPath produced for the same number: 255 gives s000000ff.dat.
    // A file that cannot be opened is skipped and is missing from the printed byte total.
    std::snprintf(name, sizeof name, "s%08x.dat", i);
    FILE* f = std::fopen((folder / name).string().c_str(), "rb");
    if (f == nullptr) continue;
    std::fseek(f, 0, SEEK_END);
    file.resize(size_t(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    // A short read empties the buffer, so the size test below drops the file.
    if (std::fread(file.data(), 1, file.size(), f) != file.size()) file.clear();
    std::fclose(f);
    // The zlib data starts at offset 16 and its unpacked length is read from offset 8, so a
    // shorter file has nothing to inflate. A file of 100 bytes passes 84 to uncompress.
    if (file.size() < 16) continue;
    uint32_t rawLength = 0;
    std::memcpy(&rawLength, file.data() + 8, 4);
    raw.resize(rawLength);
    // uncompress takes the room available in this variable and leaves the number of bytes written,
    // so the total counts real output.
    uLongf out = rawLength;
    uncompress(raw.data(), &out, file.data() + 16, uLong(file.size() - 16));
    inflated += out;
  }
  const double floor = Seconds(start);
  std::printf("symbol loading callback, %d files: %.2f ms; fread + inflate: %.2f ms (%zu bytes); ratio %.2f\n",
              kSymbols, callback * 1e3, floor * 1e3, inflated, callback / floor);

  // 1000 blocks of 64 x 64 RGBA, 500 distinct, each given twice.
  constexpr int kBlocks = 1000, kSide = 64;
  // Each block is 64 * 64 * 4 = 16,384 bytes.
  std::vector<std::vector<uint8_t>> blocks(kBlocks / 2, std::vector<uint8_t>(kSide * kSide * 4));
  uint32_t seed = 12345;
  // The generator runs on from block to block, so the contents differ, and the fixed seed makes
  // them the same in each run. The top byte is used because the low bits of such a generator
  // repeat after short periods.
  for (auto& block : blocks)
    for (uint8_t& byte : block) byte = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
  start = Clock::now();
  for (int i = 0; i < kBlocks; ++i) {
    // Block 0 is given at i = 0 and again at i = 500, so the whole second half of the loop
    // consists of repeats.
    const std::vector<uint8_t>& block = blocks[size_t(i % (kBlocks / 2))];
    LONG number = 0;
    display->DefineTextureTable(kSide, kSide, 4, LONG(block.size()), 2, block.data(), &number);
  }
  const double define = Seconds(start);
  start = Clock::now();
  // One block can add up to 255 * 134,225,920, about 3.4e10, which no longer fits in 32 bits.
  // Printing the sum keeps the compiler from dropping the copy loop.
  uint64_t sum = 0;
  std::vector<uint8_t> copy(kSide * kSide * 4);
  for (int i = 0; i < kBlocks; ++i) {
    const std::vector<uint8_t>& block = blocks[size_t(i % (kBlocks / 2))];
    std::memcpy(copy.data(), block.data(), block.size());
    for (size_t k = 0; k < copy.size(); ++k) sum += copy[k] * (k + 1);
  }
  const double copySum = Seconds(start);
  std::printf("texture table, %d blocks of %dx%d: %.2f ms (%d records); copy + sum: %.2f ms (%llu); ratio %.2f\n",
              kBlocks, kSide, kSide, define * 1e3, display->textureRecords.GetCount(), copySum * 1e3,
              static_cast<unsigned long long>(sum), define / copySum);

  // Clears the set's pointer while record still exists. Locals are destroyed in reverse order, so
  // record goes before set.
  set.SetInternalGlobeLayer(nullptr);
  compressor->Release();
  display->GetNonDelegatingUnknown()->Release();
  std::filesystem::remove_all(root);
  return 0;
}
