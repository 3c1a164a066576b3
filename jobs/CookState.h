#pragma once
// The cook state document in its parts: its text, its reading (stored
// documents are outside input: every member is checked and the active
// material list bounded), the merge of a partial update's definitions into
// the previous cook's, and the renumbering of the new nodes' references.
#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

#include "i3s/LayerCookResult.h"
#include "platform/com/ComTypes.h"

namespace MLT {
class MLT_DataReadWriter;
}

struct IJSONObject;

namespace nimbrel::jobs {

// A JSON object's text as UTF-8 (empty when it gives none).
std::string TextOf(IJSONObject* json);

// The document: "ActiveMaterialDefs", "NumActiveMaterialDefs",
// "RootStatus", "cache_config" in this order (empty when the cook result
// cannot be written).
std::string CookStateText(const i3slib::i3s::LayerCookResult& cookResult, int32_t rootStatus, int32_t activeCount,
                          const int32_t* activeList);

struct CookStateRead {
  bool readable = false;  // the document is an object
  int32_t rootStatus = 0;
  int32_t activeCount = 0;  // 0: none readable
  std::vector<int32_t> activeList;
  bool hasConfig = false;
  std::string configText;  // "cache_config" as JSON text
};
CookStateRead ParseCookState(const rapidjson::Value& document);

// Merges fresh's material and geometry definitions into previous's lists;
// remap receives M, M entries, G, G entries (the merged index of each of
// fresh's definitions). New materials join the active list (bounded). True
// when any reference changes.
bool MergeDefinitions(const i3slib::i3s::LayerCookResult& fresh, i3slib::i3s::LayerCookResult* previous,
                      std::vector<int32_t>* remap, int32_t* activeCount, int32_t* activeList);

// Renumbers the material and geometry definitions of the nodes from
// firstNode on in the stored node pages ("nodepage\N.json.gz"), writing
// each page back as "nodepages\N.json.gz". A definition outside the
// table's range stays as it is and adds a warning. The result of the last
// page write (false when none).
bool RemapNodePageDefinitions(LONG firstNode, const std::vector<int32_t>& remap, int32_t nodesPerPage,
                              MLT::MLT_DataReadWriter* writer, std::vector<std::string>* warnings);

}  // namespace nimbrel::jobs
