/*
 * A layer's JSON is completed from a cook result and a field list, and its geometry definitions
 * are searched for compressed attributes. CompleteEditorLayer works in place and takes memory for
 * new values from the layer's own allocator, so the layer does not depend on the cook result
 * afterwards. The two geometry queries only read, and DeclaresDracoGeometry builds on the first
 * match of CompressedGeometryAttributes.
 */
#include "jobs/PartialUpdateLayer.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace nimbrel::jobs {
namespace {

bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The view points into the entry and copies nothing. An empty view stands for a missing name, and
// CompleteEditorLayer never matches it to a field.
std::string_view NameOf(const rapidjson::Value& entry) {
  if (!entry.IsObject()) return {};
  auto n = entry.FindMember("name");
  if (n == entry.MemberEnd() || !n->value.IsString()) return {};
  return std::string_view(n->value.GetString(), n->value.GetStringLength());
}

// Decides both the "String" value type and the extra byte count array, so the two stay in step.
bool IsText(uint32_t typeCode) {
  return typeCode == 4 || typeCode == 5 || typeCode == 10 || typeCode == 11 || typeCode == 12;
}

// The ordering and value member of the buffer the writer makes for a field
// (its header is the count, and for texts the byte count sum).
void AddLayout(rapidjson::Value* entry, const LayerField& field, rapidjson::Document::AllocatorType& a) {
  // A type code without a value type leaves the entry with no ordering at all.
  const std::string type = FieldValueType(field.typeCode, field.width);
  if (type.empty()) return;
  const bool text = IsText(field.typeCode);
  const char* valueMember = field.typeCode == 6 ? "objectIds" : "attributeValues";
  rapidjson::Value ordering(rapidjson::kArrayType);
  if (text) ordering.PushBack("attributeByteCounts", a);
  // StringRef stores only the pointer, which is enough for a literal; the type name below is a
  // local string and is therefore copied.
  ordering.PushBack(rapidjson::StringRef(valueMember), a);
  entry->AddMember("ordering", ordering, a);
  if (text) {
    rapidjson::Value counts(rapidjson::kObjectType);
    counts.AddMember("valueType", "UInt32", a);
    counts.AddMember("valuesPerElement", 1, a);
    entry->AddMember("attributeByteCounts", counts, a);
  }
  rapidjson::Value values(rapidjson::kObjectType);
  values.AddMember("valueType", rapidjson::Value(type.c_str(), a), a);
  values.AddMember("valuesPerElement", 1, a);
  if (text) values.AddMember("encoding", "UTF-8", a);
  entry->AddMember(rapidjson::StringRef(valueMember), values, a);
}

}  // namespace

// The width matters for code 6 alone: 8 gives UInt64, any other width UInt32.
std::string FieldValueType(uint32_t typeCode, int32_t width) {
  switch (typeCode) {
    case 0: return "Int16";
    case 1: return "Int32";
    case 2: return "Float32";
    case 3: return "Float64";
    case 6: return width == 8 ? "UInt64" : "UInt32";
    default: return IsText(typeCode) ? "String" : std::string();
  }
}

// Members the layer already has win over those of the cook result. A layer that is not a JSON
// object is replaced by an empty one first.
void CompleteEditorLayer(rapidjson::Document* layer, const rapidjson::Value* cookResult,
                         const std::vector<LayerField>& fields) {
  if (layer == nullptr) return;
  if (!layer->IsObject()) layer->SetObject();
  auto& a = layer->GetAllocator();
  if (cookResult != nullptr && cookResult->IsObject())
    for (const char* member : {"geometryDefinitions", "nodePages", "spatialReference"}) {
      auto given = cookResult->FindMember(member);
      if (given == cookResult->MemberEnd() || layer->HasMember(member)) continue;
      layer->AddMember(rapidjson::Value(member, a), rapidjson::Value(given->value, a), a);
    }

  if (fields.empty()) return;
  auto info = layer->FindMember("attributeStorageInfo");
  if (info == layer->MemberEnd() || !info->value.IsArray()) return;
  // The new array gets one entry per field, in field order. For fields A, B, C and stored entries
  // C, A it becomes A, an empty object, C: the empty object holds B's position, and stored entries
  // that match no field drop out.
  rapidjson::Value entries(rapidjson::kArrayType);
  for (const LayerField& field : fields) {
    rapidjson::Value entry(rapidjson::kObjectType);
    for (rapidjson::Value& given : info->value.GetArray()) {
      const std::string_view name = NameOf(given);
      if (name.empty() || !(SameNoCase(name, field.name) || (!field.alias.empty() && SameNoCase(name, field.alias))))
        continue;
      // Copied rather than moved, because one stored entry may match a second field, by name or by
      // alias. The first match is used.
      entry.CopyFrom(given, a);
      if (!entry.HasMember("ordering")) AddLayout(&entry, field, a);
      break;
    }
    entries.PushBack(entry, a);
  }
  info->value = entries;
}

// Definitions and buffers of the wrong shape are skipped, not treated as an end. The result points
// into the layer and must not outlive it.
const rapidjson::Value* CompressedGeometryAttributes(const rapidjson::Value& layer) {
  if (!layer.IsObject()) return nullptr;
  auto defs = layer.FindMember("geometryDefinitions");
  if (defs == layer.MemberEnd() || !defs->value.IsArray()) return nullptr;
  for (const rapidjson::Value& def : defs->value.GetArray()) {
    if (!def.IsObject()) continue;
    auto buffers = def.FindMember("geometryBuffers");
    if (buffers == def.MemberEnd() || !buffers->value.IsArray()) continue;
    for (const rapidjson::Value& b : buffers->value.GetArray()) {
      if (!b.IsObject()) continue;
      auto c = b.FindMember("compressedAttributes");
      if (c != b.MemberEnd() && c->value.IsObject()) return &c->value;
    }
  }
  return nullptr;
}

// Only the first compressed attributes found decide; later buffers are not looked at. The encoding
// name is compared without regard to case.
bool DeclaresDracoGeometry(const rapidjson::Value& layer) {
  const rapidjson::Value* c = CompressedGeometryAttributes(layer);
  if (c == nullptr) return false;
  auto encoding = c->FindMember("encoding");
  return encoding != c->MemberEnd() && encoding->value.IsString() &&
         SameNoCase(std::string_view(encoding->value.GetString(), encoding->value.GetStringLength()), "draco");
}

}  // namespace nimbrel::jobs
