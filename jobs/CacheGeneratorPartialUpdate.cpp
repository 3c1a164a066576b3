// The cache generator's partial update: edits an existing scene layer cache
// in place with the job's change lists instead of cooking it again.
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "i3s/SceneLayerWriter.h"
#include "jobs/CacheGenerator.h"
#include "jobs/CookState.h"
#include "jobs/PartialUpdateLayer.h"
#include "jobs/i3sEditor.h"
#include "platform/arborell/MLTDataReadWriter.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GPMessages.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/SourceTable.h"
#include "platform/tessaron/utl_json_parse.h"
#include "platform/windows/Utf.h"

using nimbrel::om::Ref;

namespace {

int64_t IntegerAt(const rapidjson::Value& doc, const char* object, const char* member) {
  if (!doc.IsObject()) return 0;
  auto o = doc.FindMember(object);
  if (o == doc.MemberEnd() || !o->value.IsObject()) return 0;
  auto m = o->value.FindMember(member);
  return m != o->value.MemberEnd() && m->value.IsInt64() ? m->value.GetInt64() : 0;
}

// Where the cook keeps its state, with the cook result it made.
constexpr char16_t kCookStatePath[] = u"nodes\\FullCacheState\\default.json.gz";
constexpr int kMaxStoredDepth = 64;

std::string Serialise(const rapidjson::Value& v) {
  rapidjson::StringBuffer s;
  rapidjson::Writer<rapidjson::StringBuffer> w(s);
  v.Accept(w);
  return std::string(s.GetString(), s.GetSize());
}

std::vector<nimbrel::jobs::LayerField> FieldsOf(IFeatureClass* table) {
  std::vector<nimbrel::jobs::LayerField> out;
  Ref<IFields> fields;
  if (table == nullptr || FAILED(table->get_Fields(fields.put())) || !fields) return out;
  LONG count = 0;
  fields->get_FieldCount(&count);
  for (LONG i = 0; i < count; ++i) {
    nimbrel::jobs::LayerField f;
    Ref<IField> field;
    if (SUCCEEDED(fields->get_Field(i, field.put())) && field) {
      BString name;
      LONG type = -1;
      field->get_Name(&name);
      field->get_Type(&type);
      f.name = name.ToUtf8();
      f.typeCode = type < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(type);
      if (Ref<IFieldInfo> info = field.As<IFieldInfo>()) {
        LONG width = 0;
        BString alias;
        info->get_Length(&width);
        info->get_AliasName(&alias);
        f.width = width;
        f.alias = alias.ToUtf8();
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

void CacheGenerator::ReadNodePageTotals(i3s::i3s2cache* writer, int32_t* nodeCount, int32_t* nextResourceId) {
  const nimbrel::jobs::NodePageTotals totals =
      nimbrel::jobs::ReadNodePageTotals(nimbrel::jobs::StoreNodePageReader(writer));
  if (nodeCount) *nodeCount = totals.nodeCount;
  if (nextResourceId) *nextResourceId = totals.nextResourceId;
}

HRESULT CacheGenerator::PartialUpdate(MLT::MLT_DataReadWriterParams* params, LONG* nodeCount, LONG* nextResourceId,
                                      IFeatureClass* featureClass, String shortLayerName) {
  Ref<IFeatureClass> table(featureClass, false);  // released on return
  if (params == nullptr || sceneWriter_ == nullptr) return E_INVALIDARG;

  // Everything the job was given is checked before any node is touched: a
  // token that is no number would be read as id 0 (or a size of 0).
  std::vector<uint64_t> ids;
  std::vector<uint64_t> sizes;
  if (!nimbrel::jobs::ParseIdList(std::u16string(appendFIDs_.View()), &ids) ||
      !nimbrel::jobs::ParseIdList(std::u16string(deleteFIDs_.View()), &ids) ||
      !nimbrel::jobs::ParseIdList(std::u16string(modifyFIDs_.View()), &ids) ||
      !nimbrel::jobs::ParseIdList(std::u16string(vertexAttributeSizes_.View()), &sizes) || sizes.size() > 5)
    return E_INVALIDARG;

  int32_t count = 0, next = 0;
  ReadNodePageTotals(sceneWriter_, &count, &next);
  if (nodeCount) *nodeCount = count;
  if (nextResourceId) *nextResourceId = next;
  if (handler_) handler_->nodeNumberingStart = next;
  params->partialUpdate = 1;
  params->existingNodeCount = count;

  // Sizes not given are those of the plain geometry buffer.
  long vertexSizes[5];
  for (size_t i = 0; i < 5; ++i)
    vertexSizes[i] = i < sizes.size() && sizes[i] <= 64 ? static_cast<long>(sizes[i])
                                                        : nimbrel::jobs::kPlainVertexSizes[i];

  // The editor's layer document: the job's description of the layer,
  // completed with what the cook made of it.
  Ref<IJSONObject> description = nimbrel::om::QueryAs<IJSONObject>(object_.get());
  rapidjson::Document doc;
  doc.SetObject();
  if (description) {
    BString text;
    if (SUCCEEDED(description->ToString(&text))) {
      const std::string utf8 = nimbrel::win::Utf16ToUtf8(text.View());
      doc.Parse(utf8.c_str(), utf8.size());
      if (doc.HasParseError() || !doc.IsObject()) doc.SetObject();
    }
  }
  rapidjson::Document cookState, recorded;
  std::string stateText;
  // The stored document is outside input: its nesting is bounded.
  if (nimbrel::jobs::ReadStoreJson(sceneWriter_, kCookStatePath, &stateText) &&
      i3slib::utl::parse_json_document(stateText, cookState, kMaxStoredDepth).ok() && cookState.IsObject()) {
    const nimbrel::jobs::CookStateRead state = nimbrel::jobs::ParseCookState(cookState);
    if (state.hasConfig && !i3slib::utl::parse_json_document(state.configText, recorded, kMaxStoredDepth).ok())
      recorded.SetNull();
  }
  nimbrel::jobs::CompleteEditorLayer(&doc, recorded.IsObject() ? &recorded : nullptr, FieldsOf(table.get()));
  Ref<IJSONObject> layerDocument;
  PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID, layerDocument.put_void());
  if (layerDocument) {
    const std::u16string text = nimbrel::win::Utf8ToUtf16(Serialise(doc));
    if (FAILED(layerDocument->FromString(BString(text.c_str())))) layerDocument = Ref<IJSONObject>();
  }
  const long wkid = static_cast<long>(IntegerAt(doc, "spatialReference", "wkid"));
  const long nodesPerPage = static_cast<long>(IntegerAt(doc, "nodePages", "nodesPerPage"));
  // The handler's writer flag tells of a cook in this process; a cache
  // cooked earlier says in its geometry definitions that it holds Draco
  // geometry, which the edit must rewrite with the plain geometry.
  const bool draco = (handler_ && handler_->writerFlag != 0) || nimbrel::jobs::DeclaresDracoGeometry(doc);

  HRESULT result = S_OK;
  if (!deleteFIDs_.IsEmpty() || !modifyFIDs_.IsEmpty()) {
    const String folder = handler_ ? handler_->GetLocalTempPath() : String();
    if (!folder.IsEmpty() && table) result = sceneWriter_->OpenAttributeCache(table.get(), folder);
    bool edited = false;
    {
      nimbrel::jobs::i3sEditor editor(vertexSizes[0], vertexSizes[1], vertexSizes[2], vertexSizes[3],
                                      vertexSizes[4], layerDocument.get(), draco, wkid, nodesPerPage);
      editor.SetWriter(sceneWriter_);
      editor.deleteIds = deleteFIDs_;
      editor.modifyIds = modifyFIDs_;
      Ref<IGPMessages> messages = nimbrel::om::QueryAs<IGPMessages>(messages_);
      edited = editor.EditFeatures(messages.get(), count, BString(shortLayerName));
    }
    if (appendFIDs_.IsEmpty() && table) result = WriteFieldStatistics(params, table.get());
    if (!folder.IsEmpty()) sceneWriter_->OpenAttributeCache(nullptr, folder);
    // A worker that could not run left its nodes unedited: that is no success.
    if (!edited) result = E_FAIL;
  }
  params->existingNodeCount = 0;
  return result;
}
