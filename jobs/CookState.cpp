// The cook state document of a multipatch scene layer cache: how the cache
// was cooked (active materials, root status, the cook result), so that a
// partial update continues it without renumbering what is stored.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>

#include "i3s/LayerCookResult.h"
#include "i3s/SceneLayerWriter.h"
#include "jobs/CacheGenerator.h"
#include "jobs/CookResultDefinitions.h"
#include "jobs/CookState.h"
#include "platform/arborell/MLTDataReadWriter.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/objectmodel/Json.h"
#include "platform/procyra/ServerMsgMgr.h"
#include "platform/tessaron/utl_json_parse.h"
#include "platform/windows/Utf.h"

using nimbrel::om::Ref;

namespace nimbrel::jobs {

namespace {

// Shared by WriteCookState and ReadCookState: a partial update finds the previous state only while
// both use this same path.
constexpr char16_t kCookStatePath[] = u"nodes\\FullCacheState\\default.json.gz";
constexpr uint16_t kCookStateKind = 1024;

Ref<IJSONObject> NewJson() {
  Ref<IJSONObject> json;
  // Runs before the creation below, which looks the class up by its CLSID.
  nimbrel::om::RegisterJsonClasses();
  if (FAILED(PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID, json.put_void())))
    return Ref<IJSONObject>();
  return json;
}

// Uses the buffer's size rather than a terminator, so the text is taken whole.
std::string Serialise(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// A stored document as a RapidJSON object (false when it cannot be read).
bool ReadStored(MLT::MLT_DataReadWriter* writer, const std::u16string& path, rapidjson::Document* out) {
  // The document passes through the platform's JSON object, then its text is parsed again, because
  // the code here edits RapidJSON values. Any result other than S_OK, even another success code,
  // counts as unreadable.
  Ref<IJSONObject> json = NewJson();
  if (!json || writer->GetJSONFromFile(String(std::u16string_view(path)), json.get()) != S_OK) return false;
  return i3slib::utl::parse_json_document(TextOf(json.get()), *out, 64).ok() && out->IsObject();
}

// Leaves out untouched on failure, so the caller's default stands.
bool Int32Of(const rapidjson::Value& v, int32_t* out) {
  if (!v.IsInt()) return false;
  *out = v.GetInt();
  return true;
}

}  // namespace

std::string TextOf(IJSONObject* json) {
  BSTR text = nullptr;
  std::string out;
  if (json != nullptr && SUCCEEDED(json->ToString(&text)) && text != nullptr)
    out = nimbrel::win::Utf16ToUtf8(std::u16string_view(text, SysStringLen(text)));
  SysFreeString(text);
  return out;
}

std::string CookStateText(const i3slib::i3s::LayerCookResult& cookResult, int32_t rootStatus, int32_t activeCount,
                          const int32_t* activeList) {
  // The list must hold at least this many entries when it is given. A count of 300 is cut to 256,
  // a negative one to 0.
  const int32_t count = std::clamp(activeCount, 0, kMaxActiveMaterials);
  // A record whose layer type has no name describes no cook.
  if (i3slib::i3s::to_string(cookResult.layerType).empty()) return std::string();
  rapidjson::Document config;
  // The cook result's JSON text is parsed back so that it is stored as a nested object, not as a
  // quoted string. ParseCookState accepts "cache_config" only as an object.
  if (!i3slib::utl::parse_json_document(i3slib::i3s::LayerCookResultToJson(cookResult), config, 64).ok() ||
      !config.IsObject())
    return std::string();
  rapidjson::Document d;
  d.SetObject();
  auto& a = d.GetAllocator();
  rapidjson::Value list(rapidjson::kArrayType);
  for (int32_t i = 0; i < count && activeList != nullptr; ++i) list.PushBack(activeList[i], a);
  d.AddMember("ActiveMaterialDefs", list, a);
  d.AddMember("NumActiveMaterialDefs", count, a);
  d.AddMember("RootStatus", rootStatus, a);
  // A deep copy into d's allocator, since config's values live in an allocator of its own.
  d.AddMember("cache_config", rapidjson::Value(config, a), a);
  return Serialise(d);
}

// Each member is read independently: a missing or malformed one leaves its default and does not
// spoil the others. Only a document that is no object is unreadable as a whole.
CookStateRead ParseCookState(const rapidjson::Value& d) {
  CookStateRead r;
  if (!d.IsObject()) return r;
  r.readable = true;
  auto root = d.FindMember("RootStatus");
  if (root != d.MemberEnd()) Int32Of(root->value, &r.rootStatus);
  auto count = d.FindMember("NumActiveMaterialDefs");
  auto list = d.FindMember("ActiveMaterialDefs");
  // Stays 0 when the count is missing or no integer, which the test below rejects. A count of 3
  // with a list of 2 entries gives no active materials at all, while extra entries beyond the
  // count are ignored.
  int32_t n = 0;
  // A count that the list does not hold, or above the bound, is unreadable.
  if (count != d.MemberEnd() && Int32Of(count->value, &n) && n > 0 && n <= kMaxActiveMaterials &&
      list != d.MemberEnd() && list->value.IsArray() && list->value.Size() >= static_cast<unsigned>(n)) {
    bool ok = true;
    for (int32_t i = 0; i < n && ok; ++i) {
      int32_t v = 0;
      ok = Int32Of(list->value[static_cast<unsigned>(i)], &v);
      r.activeList.push_back(v);
    }
    // One entry that is no integer drops the whole list, as a partial one would shift the
    // positions of the rest.
    if (ok) r.activeCount = n;
    else r.activeList.clear();
  }
  auto config = d.FindMember("cache_config");
  if (config != d.MemberEnd() && config->value.IsObject()) {
    r.hasConfig = true;
    // Kept as text, so the result does not depend on the document's lifetime.
    r.configText = Serialise(config->value);
  }
  return r;
}

// Previous's entries keep their places and missing ones go to the end, so nodes already stored
// stay valid. With fresh materials A, B against A, C, D and fresh geometry G against H, G, A stays
// 0, B is appended as 3 and G is 1: remap is 2, 0, 3, 1, 1.
bool MergeDefinitions(const i3slib::i3s::LayerCookResult& fresh, i3slib::i3s::LayerCookResult* previous,
                      std::vector<int32_t>* remap, int32_t* activeCount, int32_t* activeList) {
  bool changed = false;
  remap->clear();
  remap->push_back(static_cast<int32_t>(fresh.materialDefinitions.size()));
  for (size_t i = 0; i < fresh.materialDefinitions.size(); ++i) {
    auto& list = previous->materialDefinitions;
    // Searches the growing list, so two equal definitions in fresh end up at one index.
    auto it = std::find(list.begin(), list.end(), fresh.materialDefinitions[i]);
    size_t j = static_cast<size_t>(it - list.begin());
    if (it == list.end()) {
      list.push_back(fresh.materialDefinitions[i]);
      j = list.size() - 1;
      // At the bound the definition is still added and can be referred to; only its entry in the
      // active list is left out.
      if (*activeCount < kMaxActiveMaterials) activeList[(*activeCount)++] = static_cast<int32_t>(j);
      changed = true;
    } else if (j != i) {
      // Found, but at another position: nothing is added, yet the new nodes' references must be
      // renumbered.
      changed = true;
    }
    remap->push_back(static_cast<int32_t>(j));
  }
  // The geometry count follows the material entries, so a reader has to go through the first count
  // to find it.
  remap->push_back(static_cast<int32_t>(fresh.geometryDefinitions.size()));
  for (size_t i = 0; i < fresh.geometryDefinitions.size(); ++i) {
    auto& list = previous->geometryDefinitions;
    auto it = std::find(list.begin(), list.end(), fresh.geometryDefinitions[i]);
    size_t j = static_cast<size_t>(it - list.begin());
    if (it == list.end()) {
      list.push_back(fresh.geometryDefinitions[i]);
      j = list.size() - 1;
      changed = true;
    } else if (j != i) {
      changed = true;
    }
    remap->push_back(static_cast<int32_t>(j));
  }
  return changed;
}

// Walks the pages from the one holding firstNode until a page cannot be read or its nodes run out.
// The table is checked in full before any page is touched.
bool RemapNodePageDefinitions(LONG firstNode, const std::vector<int32_t>& remap, int32_t nodesPerPage,
                              MLT::MLT_DataReadWriter* writer, std::vector<std::string>* warnings) {
  if (writer == nullptr || remap.empty() || firstNode < 0) return false;
  const int32_t perPage = nodesPerPage > 0 ? nodesPerPage : 64;
  const int32_t m = remap[0];
  if (m < 0 || static_cast<size_t>(m) + 1 >= remap.size()) return false;
  // For 2, 0, 3, 1, 1 the material count is 2, so the geometry count is at index 3 and its entries
  // start at index 4. The size check then needs 2 + 2 + 1 = 5 entries.
  const int32_t g = remap[static_cast<size_t>(m) + 1];
  if (g < 0 || static_cast<size_t>(m) + 2 + static_cast<size_t>(g) > remap.size()) return false;
  bool written = false;
  int64_t node = firstNode;
  // Node 130 with 64 nodes per page starts in page 2 at index 130 - 128 = 2; nodes 128 and 129
  // belong to the earlier cook and are left alone. Later pages start at index 0.
  for (int64_t page = firstNode / perPage;; ++page) {
    rapidjson::Document d;
    // Running out of pages is the normal end of the walk, so a page that cannot be read ends it
    // without a warning.
    if (!ReadStored(writer, u"nodepage\\" + nimbrel::win::Utf8ToUtf16(std::to_string(page)) + u".json.gz", &d)) break;
    auto nodes = d.FindMember("nodes");
    if (nodes == d.MemberEnd() || !nodes->value.IsArray()) break;
    bool ended = false;
    for (int64_t i = node - page * perPage; i < perPage; ++i) {
      if (i < 0 || i >= static_cast<int64_t>(nodes->value.Size()) || !nodes->value[static_cast<unsigned>(i)].IsObject()) {
        // The last page is usually only partly filled. The flag lets it be written back before the
        // outer loop stops.
        ended = true;
        break;
      }
      rapidjson::Value& n = nodes->value[static_cast<unsigned>(i)];
      auto mesh = n.FindMember("mesh");
      if (mesh != n.MemberEnd() && mesh->value.IsObject()) {
        // Looks up the part's definition in the section of the table that begins at base. Nodes
        // without the part, or without a definition in it, are skipped silently.
        auto renumber = [&](const char* member, int32_t count, size_t base) {
          auto part = mesh->value.FindMember(member);
          if (part == mesh->value.MemberEnd() || !part->value.IsObject()) return;
          auto def = part->value.FindMember("definition");
          if (def == part->value.MemberEnd()) return;
          // This check keeps the table access below in range, since the number comes from a stored
          // document.
          if (!def->value.IsInt() || def->value.GetInt() < 0 || def->value.GetInt() >= count) {
            if (warnings != nullptr)
              warnings->push_back("node " + std::to_string(page * perPage + i) + ": " + member +
                                  " definition outside the cook's definitions, left as it is");
            return;
          }
          // The number read must still be one of the fresh cook's own: the table translates from
          // those to the merged list, so applying it twice would give wrong references.
          def->value.SetInt(remap[base + static_cast<size_t>(def->value.GetInt())]);
        };
        renumber("material", m, 1);
        // Skips the material count, the m material entries and the geometry count.
        renumber("geometry", g, static_cast<size_t>(m) + 2);
      }
      ++node;
    }
    const std::u16string wide = nimbrel::win::Utf8ToUtf16(Serialise(d));
    BString text(std::u16string_view{wide});
    // Overwritten for each page, so an earlier failed write does not show in the result.
    written = writer->WriteNodePage("nodepages\\" + std::to_string(page) + ".json.gz", text.Get());
    node = (page + 1) * perPage;
    if (ended) break;
  }
  return written;
}

}  // namespace nimbrel::jobs

using namespace nimbrel::jobs;

// Changes three fields of the caller's params, which keep these values afterwards.
void CacheGenerator::WriteCookState(MLT::MLT_DataReadWriterParams* params, const i3slib::i3s::LayerCookResult& cookResult,
                                    int32_t rootStatus, int32_t activeCount, const int32_t* activeList) {
  if (sceneWriter_ == nullptr || params == nullptr) return;
  const std::string text = CookStateText(cookResult, rootStatus, activeCount, activeList);
  // Nothing is written when the cook result has no text form, so a state stored earlier is not
  // replaced by an empty one.
  if (text.empty()) return;
  // The fields are filled in before SetParams passes them to the writer for the write that
  // follows.
  params->resourceFlags = kCookStateKind;
  params->nodePathFlag = 0;
  params->rawPathFlag = 0;
  sceneWriter_->SetParams(params);
  int kind = 0;
  uint64_t written = 0;
  sceneWriter_->WriteNodeResource(kCookStatePath, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &kind,
                                  &written, false);
}

// The pointers are both input and output: the fresh cook's values come in and are replaced only
// where the stored state offers something usable. Without a readable document an update keeps the
// fresh values.
void CacheGenerator::ReadCookState(i3slib::i3s::LayerCookResult* cookResult, LONG featureCount, LONG firstNewNode,
                                   int32_t* rootStatus, int32_t* activeCount, int32_t* activeList) {
  if (cookResult == nullptr || rootStatus == nullptr || activeCount == nullptr || activeList == nullptr) return;
  // 1. The stored document.
  CookStateRead stored;
  if (sceneWriter_ != nullptr) {
    rapidjson::Document d;
    if (ReadStored(sceneWriter_, kCookStatePath, &d)) stored = ParseCookState(d);
  }
  if (stored.readable) {
    // 0 is also what a missing or malformed root status reads as, so it does not replace the
    // caller's.
    if (stored.rootStatus != 0) *rootStatus = stored.rootStatus;
    if (stored.activeCount > 0) {
      *activeCount = stored.activeCount;
      // Up to kMaxActiveMaterials entries are copied, so the caller's array must have that room.
      // It also has to happen before the merge, which appends new materials after the stored ones.
      std::copy(stored.activeList.begin(), stored.activeList.end(), activeList);
    }
  }
  // 5. A layer without features keeps no definitions.
  if (featureCount == 0) {
    *activeCount = 0;
    // Returns before any merge; the root status taken from the stored state above is kept.
    cookResult->nodePages = i3slib::i3s::Node_pages_desc();
    cookResult->materialDefinitions.clear();
    cookResult->textureSetDefinitions.clear();
    cookResult->geometryDefinitions.clear();
    return;
  }
  // 3-4. A partial update continues the previous definitions; a full cook
  // keeps its own (its nodes refer to them).
  const bool update = !appendFIDs_.IsEmpty() || !deleteFIDs_.IsEmpty() || !modifyFIDs_.IsEmpty();
  if (!update || !stored.hasConfig) return;
  i3slib::i3s::LayerCookResult previous;
  // If the stored configuration cannot be parsed, the fresh definitions stay in place.
  if (!ParseLayerCookResult(stored.configText, &previous)) return;
  // Only appended features bring nodes that refer to the fresh definitions. Deletes and
  // modifications alone skip the merge and take over the previous lists as they are.
  if (!appendFIDs_.IsEmpty() && !cookResult->materialDefinitions.empty() && !cookResult->geometryDefinitions.empty() &&
      !previous.materialDefinitions.empty() && !previous.geometryDefinitions.empty()) {
    std::vector<int32_t> remap;
    // The node pages are rewritten only when a definition was added or has another index;
    // otherwise the new nodes' numbers already fit the previous lists.
    if (MergeDefinitions(*cookResult, &previous, &remap, activeCount, activeList)) {
      std::vector<std::string> warnings;
      RemapNodePageDefinitions(firstNewNode, remap, handler_ != nullptr ? handler_->nodesPerPage : 64, sceneWriter_,
                               &warnings);
      if (serverMsgMgr_ != nullptr)
        for (const std::string& w : warnings)
          serverMsgMgr_->log(u"CacheGenerator.RemapNodePageDefinitions", nimbrel::win::Utf8ToUtf16(w).c_str(), 2, 4058);
    }
  }
  // Previous now includes the merged additions. Only these four members are replaced; the rest of
  // the result, such as its full extent, remains the fresh cook's.
  cookResult->nodePages = previous.nodePages;
  cookResult->materialDefinitions = previous.materialDefinitions;
  cookResult->textureSetDefinitions = previous.textureSetDefinitions;
  cookResult->geometryDefinitions = previous.geometryDefinitions;
}
