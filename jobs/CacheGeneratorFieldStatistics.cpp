// The statistics documents of a cooked layer: one per attribute field, built
// by the current scene writer and stored as "statistics\" + attribute key.
#include <filesystem>
#include <string>
#include <vector>

#include "i3s/SceneLayerWriter.h"
#include "jobs/CacheGenerator.h"
#include "jobs/SceneJobState.h"
#include "platform/arborell/MLTDataReadWriter.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/StringArray.h"

using nimbrel::om::Ref;

namespace {

// Reads one list element as a String and frees the BSTR it was given. A null list, a failed call
// and a null text all come back as an empty String, so a caller needs one test for "nothing here".
String Element(IStringArray* list, LONG index) {
  BSTR text = nullptr;
  if (list == nullptr || FAILED(list->get_Element(index, &text)) || text == nullptr) return String();
  String s(std::u16string_view(text, SysStringLen(text)));
  SysFreeString(text);
  return s;
}

}  // namespace

// Works in two passes over the job's fields: every statistics document is built in memory, then
// each is stored through the same current scene writer. The result reports the argument, writer
// and field table checks; a document that cannot be built or stored does not change it.
HRESULT CacheGenerator::WriteFieldStatistics(MLT::MLT_DataReadWriterParams* params, IUnknown* source) {
  if (params == nullptr || source == nullptr) return E_INVALIDARG;
  i3s::i3s2cache* writer = nimbrel::jobs::CurrentSceneLayerWriter();
  if (writer == nullptr) return static_cast<HRESULT>(0x80040365);
  Ref<IFeatureClass> table = i3s::SourceTableOf(source);
  Ref<IFields> fields;
  // A source without a feature class ends here with E_NOINTERFACE. The field table is asked for as
  // a check and is not read further; the names come from the process-wide lists below.
  const HRESULT result = table ? table->get_Fields(fields.put()) : E_NOINTERFACE;
  if (FAILED(result) || !fields) return result;

  // The fields with both a name and a key, in key order.
  std::vector<StringQuad> list;
  IStringArray* names = nimbrel::jobs::CurrentLayerFieldNames();
  IStringArray* keys = nimbrel::jobs::CurrentLayerAttributeKeys();
  if (names != nullptr && keys != nullptr) {
    LONG count = 0;
    keys->get_Count(&count);
    // Names and keys are parallel lists matched by index, and the key count drives the loop. With
    // keys "f_0", "f_1" and names "Height", "" just the pair "Height" / "f_0" is kept.
    for (LONG i = 0; i < count; ++i) {
      const String key = Element(keys, i);
      const String name = Element(names, i);
      // Member a holds the field name and d the attribute key; both passes below read them by
      // these positions.
      if (!key.IsEmpty() && !name.IsEmpty()) list.emplace_back(name.c_str(), u"", name.c_str(), key.c_str());
    }
  }
  params->fieldList = list;
  params->statisticsNames = {String(u"sum"), String(u"count"), String(u"min"),
                             String(u"max"), String(u"stddev"), String(u"var")};

  // Build every document first.
  std::vector<Ref<IJSONObject>> results;
  std::vector<StringQuad> pending;
  for (const StringQuad& field : params->fieldList) {
    if (field.a.IsEmpty() || params->statisticsNames.empty()) continue;
    // The flag is raised for this one call and lowered right after it, so that later users of the
    // shared parameters do not inherit it.
    params->rawPathFlag = 1;
    params->resourceFlags = 24;
    Ref<IJSONObject> json;
    const HRESULT hr = writer->WriteStatistics(params->source, params->storeProperties, field.a.c_str(), -1,
                                               field.d.c_str(), &params->statisticsNames, json.put(), false);
    params->rawPathFlag = 0;
    // Both lists grow together or not at all, which is what lets the second pass pair them by
    // position.
    if (hr == S_OK && json) {
      results.push_back(json);
      pending.push_back(field);
    }
  }

  // Then store them; a later document of one key replaces an earlier one.
  for (size_t i = 0; i < results.size() && !pending.empty(); ++i) {
    BString text;
    if (FAILED(results[i]->ToString(&text))) break;
    // The entry is taken off before any "continue", so a refused key uses up its own document and
    // the next pair still matches.
    const StringQuad entry = pending.front();
    pending.erase(pending.begin());
    // A key that could leave the statistics folder, or a path too long for
    // the store, is refused (never cut into another key's path).
    const std::u16string path = u"statistics\\" + std::u16string(entry.d.View());
    // The prefix has 11 characters, so a key of 116 gives a path of 127 and passes, while one of
    // 117 gives 128 and is skipped.
    if (!i3s::IsSafeKey(entry.d.c_str()) || path.size() >= 128) continue;
    params->resourceFlags = 0;
    params->nodePathFlag = 0;
    params->rawPathFlag = 1;
    // The writer receives the parameters after the flags are set, because the write that follows
    // depends on them.
    writer->SetParams(params);
    const std::string utf8 = text.ToUtf8();
    if (utf8.empty()) break;
    uint64_t written = 0;
    const HRESULT hr = writer->WriteNodeResource(path.c_str(), reinterpret_cast<const uint8_t*>(utf8.data()),
                                                 utf8.size(), nullptr, &written, false);
    params->rawPathFlag = 0;
    if (FAILED(hr)) break;
  }
  return result;
}

// Picks the folder the statistics work with: the writer's own cache folder if it exists on disk,
// otherwise the handler's local temp path, for which the attribute cache is first opened on the
// feature class. With neither folder it answers S_OK and writes nothing.
HRESULT CacheGenerator::WriteCookFieldStatistics(MLT::MLT_DataReadWriterParams* params, IUnknown* source,
                                                 IFeatureClass* featureClass) {
  i3s::i3s2cache* current = nimbrel::jobs::CurrentSceneLayerWriter();
  if (current == nullptr) return static_cast<HRESULT>(0x80040365);
  std::error_code ec;
  const String& folder = current->GetCacheFolder();
  if (!folder.IsEmpty() && std::filesystem::is_directory(folder.ToUtf8(), ec)) {
    // The result is kept before the attribute cache call, whose own outcome is not reported.
    const HRESULT result = WriteFieldStatistics(params, source);
    current->OpenAttributeCache(nullptr, folder);
    return result;
  }
  const String tempPath = handler_ != nullptr ? handler_->GetLocalTempPath() : String();
  if (tempPath.IsEmpty() || !std::filesystem::is_directory(tempPath.ToUtf8(), ec)) return S_OK;
  current->OpenAttributeCache(featureClass, tempPath);
  const HRESULT result = WriteFieldStatistics(params, source);
  current->OpenAttributeCache(nullptr, tempPath);
  return result;
}
