// libFuzzer target over what a cook reads back of a stored cache: the cook
// state document and the node pages whose references a partial update
// renumbers. The first byte splits the rest into the document and a node
// page, which an in-memory writer serves for every page it is asked for.
// Nothing may crash, indices outside the tables are never used, and every
// page written back is JSON again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "i3s/LayerCookResult.h"
#include "jobs/CookResultDefinitions.h"
#include "jobs/CookState.h"
#include "platform/objectmodel/Json.h"
#include "platform/tessaron/utl_json_parse.h"
#include "tests/platform/arborell/MemoryWriter.h"

namespace {

class ServedWriter : public nimbrel::test::MemoryWriter {
 public:
  explicit ServedWriter(std::shared_ptr<nimbrel::test::MemoryStore> store) : MemoryWriter(std::move(store)) {}
  std::string page;
  int reads = 0;
  HRESULT GetJSONFromFile(String, IJSONObject* target) override {
    if (++reads > 4) return E_FAIL;  // the walk goes on while pages read
    const std::u16string wide = nimbrel::win::Utf8ToUtf16(page);
    BSTR text = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    const HRESULT hr = target->FromString(text);
    SysFreeString(text);
    return hr;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  nimbrel::om::RegisterJsonClasses();
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = std::min<size_t>(data[0] * bytes.size() / 255, bytes.size());
  const std::string document = bytes.substr(0, split);

  rapidjson::Document d;
  if (i3slib::utl::parse_json_document(document, d, 64).ok()) {
    const nimbrel::jobs::CookStateRead read = nimbrel::jobs::ParseCookState(d);
    if (read.activeCount < 0 || read.activeCount > nimbrel::jobs::kMaxActiveMaterials ||
        read.activeList.size() != static_cast<size_t>(read.activeCount))
      std::abort();
    i3slib::i3s::LayerCookResult previous, fresh;
    if (read.hasConfig && ParseLayerCookResult(read.configText, &previous)) {
      fresh.materialDefinitions.resize(2);
      fresh.materialDefinitions[1].alphaCutoff = 0.5f;
      fresh.geometryDefinitions.resize(1);
      int32_t active[nimbrel::jobs::kMaxActiveMaterials] = {};
      int32_t count = nimbrel::jobs::kMaxActiveMaterials - 1;
      std::vector<int32_t> remap;
      nimbrel::jobs::MergeDefinitions(fresh, &previous, &remap, &count, active);
      if (count > nimbrel::jobs::kMaxActiveMaterials) std::abort();
    }
  }

  auto store = std::make_shared<nimbrel::test::MemoryStore>();
  ServedWriter writer(store);
  writer.page = bytes.substr(split);
  std::vector<std::string> warnings;
  nimbrel::jobs::RemapNodePageDefinitions(static_cast<LONG>(data[0] % 7), {1, 3, 2, 0, 1}, data[0] % 5, &writer,
                                          &warnings);
  for (const auto& [path, text] : store->pages) {
    rapidjson::Document page;
    if (!i3slib::utl::parse_json_document(text, page, 64).ok()) std::abort();
  }
  return 0;
}
