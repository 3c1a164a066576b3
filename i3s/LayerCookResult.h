#pragma once
// The summary of a cooked scene layer, written at the end of a cook and kept
// in the cook state document ("cache_config"), from which a later cook parses
// it back to compare the existing cache with the new one.
#include <cstdint>
#include <string>
#include <vector>

#include "i3s/I3sDescriptors.h"
#include "platform/com/ComTypes.h"

struct IJSONObject;

namespace i3slib::i3s {

struct LayerCookResult {
  I3S_SERIALIZABLE(LayerCookResult)
  Full_extent_desc fullExtent;
  std::vector<Field_desc> fieldsUpdated;
  std::vector<Geometry_definition_desc> geometryDefinitions;
  std::vector<Material_desc> materialDefinitions;
  std::vector<Texture_definition_desc> textureSetDefinitions;
  Node_pages_desc nodePages;  // (1, 0, Max_screen_threshold_sq)
  Layer_type layerType = Layer_type::Mesh_3d;
  int64_t lastUpdate = 0;
  int id = 0;
  bool vertexRegions = false;
  bool vertexColors = false;
  std::string cache_name;
  std::string uuid;
  utl::Unparsed_field layerDef;  // JSON text of the layer definition
  int nodeCount = -1;

  template <class Ar>
  void serialize(Ar& ar) {
    ar & utl::nvp("id", id);
    ar & utl::nvp("layerType", utl::enum_str(layerType));
    ar & utl::opt("lastUpdate", lastUpdate, int64_t{0});
    ar & utl::opt("cache_name", cache_name, std::string());
    ar & utl::opt("uuid", uuid, std::string());
    ar & utl::opt("vertexRegions", vertexRegions, false);
    ar & utl::opt("vertexColors", vertexColors, false);
    ar & utl::opt("fullExtent", fullExtent, Full_extent_desc());
    ar & utl::opt("fieldsUpdated", utl::seq(fieldsUpdated));
    ar & utl::opt("nodePages", nodePages, Node_pages_desc());
    ar & utl::opt("materialDefinitions", utl::seq(materialDefinitions));
    ar & utl::opt("textureSetDefinitions", utl::seq(textureSetDefinitions));
    ar & utl::opt("geometryDefinitions", utl::seq(geometryDefinitions));
    ar & utl::opt("layerDef", layerDef, utl::Unparsed_field());
    ar & utl::opt("nodeCount", nodeCount, -1);
  }
  bool operator==(const LayerCookResult&) const = default;
};

// The document's UTF-8 text (defaults left out).
std::string LayerCookResultToJson(const LayerCookResult& result);

}  // namespace i3slib::i3s

// Writes the document and hands it out as a JSON object of the object model
// (a new reference on success, *out untouched on failure).
HRESULT WriteLayerCookResultJson(const i3slib::i3s::LayerCookResult& result, IJSONObject** out);

// Reads the document from UTF-8 text into *out; false when the text is not
// JSON or the archive ends in a fatal error (then *out holds what was read
// before the error).
bool ParseLayerCookResult(const std::string& json, i3slib::i3s::LayerCookResult* out);
