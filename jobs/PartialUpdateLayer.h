#pragma once
// The scene layer document a partial update edits a cooked cache with.
//
// A job describes its layer as it did at cook time: the attribute keys and
// names, the spatial reference, the node page size. What the editor also
// needs is what the cook made of it: the geometry definitions (recorded in
// the cache's cook state) and the value type of every attribute buffer (the
// writer chose it from the source field's type). CompleteEditorLayer puts
// the two together.
#include <cstdint>
#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace nimbrel::jobs {

// A field of the source's feature class, in field order.
struct LayerField {
  std::string name;
  std::string alias;
  uint32_t typeCode = 0;  // the object model's field type
  int32_t width = 0;      // bytes; 0 when the field does not say
};

// The value type of the attribute buffer the scene writer makes for a field
// ("Int16", "Int32", "Float32", "Float64", "String", "UInt32"/"UInt64" for
// object ids of width 4/8); empty for a field that gets no buffer.
std::string FieldValueType(uint32_t typeCode, int32_t width);

// Completes *layer for the editor:
// - members of the recorded cook result (cookResult may be null) that the
//   layer lacks are copied: "geometryDefinitions", "nodePages",
//   "spatialReference";
// - "attributeStorageInfo" is laid out as the attribute cache is, entry i
//   describing field i: a field takes the entry whose "name" is its name or
//   alias (compared without letter case), other fields an empty entry; an
//   entry without "ordering" gets the ordering and value type of the buffer
//   the writer made for its field. Entries that name no field are dropped
//   (the cook wrote no buffer for them). Without fields the storage info
//   stays as it is.
void CompleteEditorLayer(rapidjson::Document* layer, const rapidjson::Value* cookResult,
                         const std::vector<LayerField>& fields);

// The "compressedAttributes" object of the first geometry buffer that has
// one; null when the layer declares none.
const rapidjson::Value* CompressedGeometryAttributes(const rapidjson::Value& layer);
// Whether the layer declares Draco-compressed geometry.
bool DeclaresDracoGeometry(const rapidjson::Value& layer);

}  // namespace nimbrel::jobs
