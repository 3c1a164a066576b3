// libFuzzer target over the selection record walks (the element queries'
// walk and the selection's pick-phase walk): the input is the buffer's
// words, the first word the record count the pass would report. The
// display owns one live record (kind 7 when the count's top bit is set, so
// that its items go through the container redirection); every other pair of
// names is a stray address and must never be dereferenced.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "overlays/LocateRecords.h"
#include "overlays/SelectionRecords.h"
#include "platform/orbicon/DataSet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static int display = 0;
  static gmxiDataSet known(&display);
  static gmxiDataSet feature(&display);
  std::vector<uint32_t> words((size - 4) / 4);
  uint32_t head = 0;
  std::memcpy(&head, data, 4);
  if (!words.empty()) std::memcpy(words.data(), data + 4, words.size() * 4);
  known.SetKind((head & 0x80000000u) ? 7 : 0);
  const int64_t count = static_cast<int32_t>(head & 0x7FFFFFFFu) - 8;
  // The word 0x5A5A5A5A and the one after it become the known record's address.
  const auto address = reinterpret_cast<uintptr_t>(&known);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == 0x5A5A5A5Au) {
      words[i] = static_cast<uint32_t>(address & 0xFFFFFFFFu);
      words[i + 1] = static_cast<uint32_t>(uint64_t(address) >> 32);
    }
  }
  const DataSetRecordLookup lookup = LiveRecordsOf(&display);
  const auto candidates = WalkQueryRecords(words.data(), words.size(), count, lookup);
  for (const QueryCandidate& c : candidates)
    if (c.dataSet != &known || c.index < 0 || !(c.zmin >= 0 && c.zmin < 1)) std::abort();
  const PickPhaseRecords picked = WalkPickPhaseRecords(
      words.data(), words.size(), count, lookup, [&](gmxiDataSet* record, int32_t id, gmxiDataSet** to, int32_t* fid) {
        if (record != &known) std::abort();
        if (id % 3 != 0) return false;
        *to = &feature;
        *fid = id / 3;
        return true;
      });
  for (const PickedItem& item : picked.items) {
    if (item.id < 0) std::abort();
    if (item.dataSet != &known && item.dataSet != &feature) std::abort();
  }
  // The locates' reading: hits only of the known record, draped ids turned back.
  const LocateRecords located = DecodeLocateRecords(words.data(), words.size(), count, lookup);
  for (const LocateCandidate& c : located.candidates)
    if (c.dataSet != &known || (c.draped && c.element < 0)) std::abort();
  size_t names = 0;
  for (const PickClassRecord& node : picked.nodes) names += node.names.size() + 1;
  if (names > words.size()) std::abort();
  return 0;
}
