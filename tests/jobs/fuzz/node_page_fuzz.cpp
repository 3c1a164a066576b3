// libFuzzer target over node pages: the first byte gives a page size and a
// count of queued items (node index, feature and vertex count, 12 bytes
// each); the rest is the text of every page. Applying the items
// (EditNodePage, DeleteIDFromParent) and committing must end and not crash,
// and every written page is JSON again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <rapidjson/document.h>

#include "jobs/NodePages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const long perPage = 1 + (data[0] & 7);
  const size_t items = (data[0] >> 3) & 7;
  if (size < 1 + 12 * items) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1 + 12 * items), size - 1 - 12 * items);
  auto read = [&text](long page, std::string* out) {
    if (page > 3) return false;
    *out = text;
    return true;
  };
  nimbrel::jobs::NodePageSet pages(read);
  for (size_t i = 0; i < items; ++i) {
    uint32_t v[3];
    std::memcpy(v, data + 1 + 12 * i, 12);
    pages.EditNodePage(static_cast<long>(v[0] % 64), static_cast<long>(v[1] % 4), static_cast<long>(v[2] % 4),
                       perPage);
    pages.DeleteIDFromParent(static_cast<long>(v[1] % 64), static_cast<long>(v[2] % 64), perPage);
  }
  nimbrel::jobs::ReadNodePageTotals(read);
  nimbrel::jobs::ResourceToIndexMap map(read);
  map.GetNodeIndex(u"3", perPage);
  pages.CommitNodePages([](long, const std::string& json) {
    rapidjson::Document d;
    d.Parse(json.c_str(), json.size());
    if (d.HasParseError()) std::abort();
    return true;
  });
  return 0;
}
