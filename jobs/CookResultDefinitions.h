#pragma once
// What a cooked multipatch layer's result declares: its texture sets,
// materials, geometry layouts, node page description and full extent,
// derived from the statistics the tree library leaves after a cook. The
// active material list that goes with it is bounded (kMaxActiveMaterials).
#include <cstdint>
#include <string>
#include <vector>

#include "i3s/LayerCookResult.h"

namespace MLT {
struct MLT_CookStatistics;
}

namespace nimbrel::jobs {

inline constexpr int kMaxActiveMaterials = 256;

// The cook result a 3D object job starts from: id -1, layer type 7 (no
// layer type of the scene layer library: such a record is never written),
// node count -1 and node pages of 1 node with the default metric.
i3slib::i3s::LayerCookResult NewObjectCookResult();

// Builds the definitions into result (appended) from the statistics; the
// statistics' channel set indices and per-material tables are set on the
// way. textureEncoding: the store description's "textureEncoding" strings,
// or null when it has none (then no texture sets are made). rootStatus,
// activeCount and activeList (kMaxActiveMaterials entries) receive the
// root status and the active materials for the cook state.
void BuildCookDefinitions(MLT::MLT_CookStatistics& statistics, const std::vector<std::string>* textureEncoding,
                          i3slib::i3s::LayerCookResult* result, int32_t* rootStatus, int32_t* activeCount,
                          int32_t* activeList);

}  // namespace nimbrel::jobs
