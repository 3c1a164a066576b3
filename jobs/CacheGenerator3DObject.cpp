// The 3D object cook of the cache generator: a multipatch layer cooked by
// the multi-LOD tree library on the display that serves the layer, polled
// until the library's threads are done, then described in the cook result.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cwctype>
#include <mutex>
#include <thread>

#include "i3s/LayerCookResult.h"
#include "i3s/SceneLayerWriter.h"
#include "i3s/SpkWriter.h"
#include "jobs/CacheGenerator.h"
#include "jobs/CookResultDefinitions.h"
#include "jobs/CookSleep.h"
#include "jobs/CookState.h"
#include "jobs/JobContext.h"
#include "jobs/PartialUpdateGeometry.h"
#include "jobs/SceneJobState.h"
#include "layers/DisplayCalls.h"
#include "platform/arborell/MLTDataReadWriter.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GPMessages.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Layer3DProperties.h"
#include "platform/objectmodel/LayerCookKind.h"
#include "platform/objectmodel/MapDefinitions.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/StringArray.h"
#include "platform/plinthos/ConversionErrors.h"
#include "platform/procyra/ServerMsgMgr.h"
#include "platform/tessaron/utl_json_parse.h"
#include "platform/windows/Utf.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace nimbrel::jobs {

namespace {

void RealSleep(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Function-local, so the hook exists from the first call on, whatever the order in which statics
// are set up. Atomic, because one thread may swap the hook while another is about to sleep through
// it.
std::atomic<CookSleepHook>& SleepHook() {
  static std::atomic<CookSleepHook> hook{&RealSleep};
  return hook;
}

}  // namespace

// Returns the hook that was in place, so the caller can put it back later. Null selects the real
// sleep, which keeps the stored pointer non-null and lets CookSleep call it unchecked.
CookSleepHook SetCookSleepHook(CookSleepHook hook) { return SleepHook().exchange(hook != nullptr ? hook : &RealSleep); }

void CookSleep(uint32_t milliseconds) { SleepHook().load()(milliseconds); }

}  // namespace nimbrel::jobs

namespace {

constexpr char16_t kSource[] = u"CacheGenerator.Do3DObjectCache";
// Answered by Do3DObjectCache when the feature count does not fit the range 0 to INT_MAX.
constexpr HRESULT kCountTooLarge = static_cast<HRESULT>(0x80040959);

// The multi-LOD tree callbacks of the display, reached by their slots (the
// jobs stay below the display).
constexpr IID kMultiLODTreeIID = MakeGuid("31156412-6614-4523-8028-9028E8318CE3");
// The slot numbers belong to the interface queried with kMultiLODTreeIID. They hold only for a
// pointer obtained through that id, and the arguments of each CallSlot must match the slot.
constexpr int kSelectCurrentLODRootSlot = 11;
constexpr int kAddLayerSlot = 21;
constexpr int kSetSceneLayerJSONSlot = 46;

// Progress messages of every cook of the process go out one at a time.
std::mutex& ProgressMessageMutex() {
  static std::mutex m;
  return m;
}

// Folds A to Z only and leaves other characters as they are, so "MLT_RootName" becomes
// "mlt_rootname". Used for comparing, not for display.
std::u16string Lower(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

// A status text from the job context as one printable line.
std::u16string Printable(std::u16string_view text) {
  std::u16string out(text);
  // Each control character becomes one space, so the length stays the same: a carriage return and
  // line feed between two words turn into two spaces.
  for (char16_t& c : out)
    if (c < 0x20 || c == 0x7F) c = u' ';
  return out;
}

std::u16string Widen(const std::string& utf8) { return nimbrel::win::Utf8ToUtf16(utf8); }

// An object that does not answer IGPMessages drops the message silently. The string is made before
// the lock is taken and freed after it, so the lock covers only the AddMessage call.
void AddProgressMessage(IUnknown* messages, const std::u16string& text) {
  Ref<IGPMessages> gp = QueryAs<IGPMessages>(messages);
  if (!gp) return;
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  {
    std::lock_guard<std::mutex> hold(ProgressMessageMutex());
    gp->AddMessage(b);
  }
  SysFreeString(b);
}

// Whether the object (a layer) or one of its extensions answers the
// multi-LOD settings; the one that does.
Ref<IMultiLODSettings> MultiLODSettingsOf(IUnknown* layer) {
  // The object itself goes before its extensions; among those the first in index order that
  // answers is taken. The result is null when none does.
  Ref<IMultiLODSettings> settings = QueryAs<IMultiLODSettings>(layer);
  if (settings) return settings;
  Ref<ILayerExtensions> extensions = QueryAs<ILayerExtensions>(layer);
  if (!extensions) return settings;
  // Stays 0 when the count cannot be read, so the loop below does not run.
  LONG count = 0;
  extensions->get_ExtensionCount(&count);
  for (LONG i = 0; i < count && !settings; ++i) {
    Ref<IUnknown> extension;
    if (SUCCEEDED(extensions->get_Extension(i, extension.put())) && extension)
      settings = QueryAs<IMultiLODSettings>(extension.get());
  }
  return settings;
}

// The strings of the store description's "textureEncoding" array (false
// when it has none).
bool ReadTextureEncoding(const rapidjson::Document& store, std::vector<std::string>* out) {
  // FindMember may only be called on a JSON object, so any other root is turned away first.
  if (!store.IsObject()) return false;
  auto it = store.FindMember("textureEncoding");
  if (it == store.MemberEnd() || !it->value.IsArray()) return false;
  // Entries that are not strings are passed over. An empty array still gives true with nothing
  // added, which the caller tells apart from a missing array.
  for (const auto& e : it->value.GetArray())
    if (e.IsString()) out->emplace_back(e.GetString(), e.GetStringLength());
  return true;
}

// The appended features become the feature layer's new selection, which the
// cook then draws alone (the features already cooked stay as they are in the
// cache), and the feature class's stored extent grows to cover them, so that
// the tree's bounds hold the new features. Ids without a feature are left
// out.
HRESULT SelectAppendedFeatures(IFeatureLayer* featureLayer, IFeatureClass* featureClass,
                               const std::vector<uint64_t>& ids) {
  if (featureLayer == nullptr || featureClass == nullptr) return S_OK;
  Ref<ISelectionSet> selected;
  HRESULT hr = featureClass->CreateSelectionSet(selected.put());
  if (FAILED(hr) || !selected) return FAILED(hr) ? hr : E_FAIL;
  Ref<ILayerExtentSource> geo = QueryAs<ILayerExtentSource>(featureClass);
  Ref<IEnvelope> stored;
  if (geo) geo->get_Extent(stored.put());
  // NaN marks a bound that is not known. fmin and fmax return the other operand when one is NaN,
  // so without a stored extent the first feature's box becomes the start: fmin(NaN, 5) is 5.
  double copy[6] = {NAN, NAN, NAN, NAN, NAN, NAN};  // x, y, z minimum; x, y, z maximum
  if (stored) {
    stored->get_XMin(&copy[0]), stored->get_YMin(&copy[1]), stored->get_ZMin(&copy[2]);
    stored->get_XMax(&copy[3]), stored->get_YMax(&copy[4]), stored->get_ZMax(&copy[5]);
  }
  double grown[6];
  std::copy(std::begin(copy), std::end(copy), std::begin(grown));
  LONG found = 0;
  for (const uint64_t id : ids) {
    // GetFeature takes a signed id; a larger value would turn negative in the cast and ask for a
    // different feature.
    if (id > static_cast<uint64_t>(LLONG_MAX)) continue;
    Ref<IFeature> feature;
    if (FAILED(featureClass->GetFeature(static_cast<LONGLONG>(id), feature.put())) || !feature) continue;
    if (selected->Add(static_cast<LONGLONG>(id)) != S_OK) continue;  // listed twice
    ++found;
    Ref<IEnvelope> box;
    // The feature stays selected and counted even when its box cannot be read; it just adds
    // nothing to the extent.
    if (FAILED(feature->get_Extent(box.put())) || !box) continue;
    double b[6];
    box->get_XMin(&b[0]), box->get_YMin(&b[1]), box->get_ZMin(&b[2]);
    box->get_XMax(&b[3]), box->get_YMax(&b[4]), box->get_ZMax(&b[5]);
    // Minimums only go down and maximums only go up: a stored x range of 0 to 10 and a box from 8
    // to 12 give 0 to 12.
    for (int i = 0; i < 3; ++i) grown[i] = std::fmin(grown[i], b[i]);
    for (int i = 3; i < 6; ++i) grown[i] = std::fmax(grown[i], b[i]);
  }
  if (Ref<ISelectionOnly> only = QueryAs<ISelectionOnly>(selected.get())) only->put_SelectionOnly(VARIANT_TRUE);
  Ref<ILayerSelection> selection = QueryAs<ILayerSelection>(featureLayer);
  if (!selection) return E_NOINTERFACE;
  hr = selection->putref_SelectionSet(selected.get());
  if (FAILED(hr)) return hr;

  // NaN is unequal even to itself, so a plain comparison would report two unknown bounds as a
  // change. Here two NaNs are equal, and NaN against a number differs.
  auto differs = [](double a, double b) { return std::isnan(a) != std::isnan(b) || (!std::isnan(a) && a != b); };
  // Nothing is written when no id was found or the x and y bounds came out as they were. With a
  // stored x range of 0 to 10, a box from 2 to 8 changes nothing, while one from 8 to 12 moves
  // index 3 from 10 to 12 and goes on to the write.
  if (found == 0 || !(differs(copy[0], grown[0]) || differs(copy[1], grown[1]) || differs(copy[3], grown[3]) ||
                      differs(copy[4], grown[4])))
    return S_OK;
  Ref<IFeatureClassStoredExtent> target = QueryAs<IFeatureClassStoredExtent>(featureClass);
  if (!target) return S_OK;  // a class whose extent is always made from its features
  Ref<ISpatialReference> sr;
  if (geo) geo->get_SpatialReference(sr.put());
  Ref<IEnvelope> extent;
  // The envelope is created from x and y alone, so the z range is put in separately before it is
  // stored.
  hr = nimbrel::om::CreateEnvelope(grown[0], grown[1], grown[3], grown[4], sr.get(), extent.put());
  if (FAILED(hr) || !extent) return FAILED(hr) ? hr : E_FAIL;
  extent->put_ZMin(grown[2]);
  extent->put_ZMax(grown[5]);
  return target->put_StoredExtent(extent.get());
}

}  // namespace

using namespace nimbrel::jobs;

// Drops the text up to and including each of the first two dots: "a.b.Trees" and "b.Trees" both
// give "Trees", "a.b.c.d" gives "c.d", and a name without a dot comes back whole.
std::u16string ShortLayerName(std::u16string_view name) {
  std::u16string_view rest = name;
  for (int i = 0; i < 2; ++i) {
    const size_t dot = rest.find(u'.');
    if (dot == std::u16string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return std::u16string(rest);
}

// On success the caller owns the text and must free it with SysFreeString. On every failure past
// the null check the text is null, so a caller may ignore the result and test the pointer instead,
// as Do3DObjectCache does.
HRESULT CacheGenerator::GetLayerSpatialReferenceText(BSTR* text) {
  if (text == nullptr) return E_POINTER;
  *text = nullptr;
  Ref<ILayerExtentSource> geo = QueryAs<ILayerExtentSource>(layer_.get());
  Ref<ISpatialReference> sr;
  if (!geo || FAILED(geo->get_SpatialReference(sr.put())) || !sr) return E_FAIL;
  BSTR wkt = nullptr;
  if (FAILED(sr->ExportToWKT(&wkt)) || wkt == nullptr) {
    // A failing export may still have set the string; SysFreeString accepts null, so one call
    // covers both cases.
    SysFreeString(wkt);
    return E_FAIL;
  }
  *text = wkt;
  return S_OK;
}

// Hands the job layer to the display's tree through the first member that has multi-LOD settings,
// and returns the root name, the tree and the settings object. The caller owns all three. When no
// member qualifies or the job context has no tree, the answer is still S_OK with null outputs, so
// the caller must test the tree pointer.
HRESULT CacheGenerator::PrepareMultiLODLayer(ILayer* jobLayer, BSTR* rootName, IUnknown** tree, IUnknown** subLayer) {
  if (rootName == nullptr || tree == nullptr || subLayer == nullptr) return E_POINTER;
  *rootName = nullptr;
  *tree = nullptr;
  *subLayer = nullptr;
  if (jobLayer == nullptr) return E_INVALIDARG;
  // The members of a group layer; a layer that is no group stands for
  // itself, so that a plain multipatch layer cooks as well.
  std::vector<Ref<ILayer>> members;
  if (Ref<ILayerGroupMembers> group = QueryAs<ILayerGroupMembers>(jobLayer)) {
    LONG count = 0;
    group->get_Count(&count);
    for (LONG i = 0; i < count; ++i) {
      Ref<ILayer> member;
      if (SUCCEEDED(group->get_Layer(i, member.put())) && member) members.push_back(member);
    }
  } else {
    members.emplace_back(jobLayer);
  }
  Ref<IUnknown> engine;
  // Without a job context the engine stays null, and the loop below then passes over every member.
  if (jobContext_) jobContext_->QueryInterface(kMultiLODTreeIID, engine.put_void());
  for (const Ref<ILayer>& member : members) {
    Ref<IMultiLODSettings> settings = MultiLODSettingsOf(member.get());
    if (!settings || !engine) continue;
    // 1. The tree mode from the layer's tree fields.
    if (featureLayer_) {
      // The fields come from the generator's own feature layer, not from the member in hand.
      // Without a feature layer the mode keeps the value it has.
      Ref<IFeatureClass> featureClass;
      if (FAILED(featureLayer_->get_FeatureClass(featureClass.put())) || !featureClass) return E_FAIL;
      static const char16_t* const kTreeFields[] = {u"MLT_RootName", u"MLT_Level",   u"MLT_Parent",
                                                    u"MLT_NumChildren", u"MLT_Radius", u"MLT_CenterX",
                                                    u"MLT_CenterY", u"MLT_CenterZ", u"MLT_ScreenThreshold"};
      int found = 0;
      Ref<IFields> fields;
      if (SUCCEEDED(featureClass->get_Fields(fields.put())) && fields) {
        LONG n = 0;
        fields->get_FieldCount(&n);
        std::vector<std::u16string> names;
        for (LONG i = 0; i < n; ++i) {
          Ref<IField> field;
          BSTR name = nullptr;
          if (SUCCEEDED(fields->get_Field(i, field.put())) && field && SUCCEEDED(field->get_Name(&name)) && name)
            names.push_back(Lower(std::u16string_view(name, SysStringLen(name))));
          SysFreeString(name);
        }
        // Both sides are folded by Lower, so the case in which the data source reports its field
        // names does not matter.
        for (const char16_t* wanted : kTreeFields)
          if (std::find(names.begin(), names.end(), Lower(wanted)) != names.end()) ++found;
      }
      // Mode 1 needs all nine tree fields; with eight of them, or when the fields cannot be read,
      // the mode is 2.
      settings->put_MultiLODMode(found == 9 ? 1 : 2);
    }
    // 2-3. The layer goes to the display's tree with its description.
    IUnknown* subject = settings.get();
    // The whole job layer is passed, which may be the group, with the settings object of the
    // chosen member beside it. The layer is added before its description is set.
    velmar::display_calls::CallSlot(engine.get(), kAddLayerSlot, static_cast<IUnknown*>(jobLayer), subject,
                                    static_cast<IUnknown*>(nullptr));
    BSTR name = nullptr;
    settings->get_TreeName(&name);
    velmar::display_calls::CallSlot(engine.get(), kSetSceneLayerJSONSlot, name, object_.get());
    *rootName = name;
    *tree = engine.get();
    (*tree)->AddRef();
    *subLayer = subject;
    // The local references to the engine and the settings are released on return, so each raw
    // output pointer needs a reference of its own.
    subject->AddRef();
    return S_OK;
  }
  return S_OK;
}

// Runs one cook from start to finish: prepares the layer and the writer parameters, edits the
// existing cache for a partial update, starts the tree, polls the handler until its threads are
// done, and then fills cookResult. The order matters: the handler must hold the parameters before
// anything cooks, and the result reads values that the cook leaves in them.
HRESULT CacheGenerator::Do3DObjectCache(LONG layerIndex, ITrackCancel* trackCancel,
                                        i3slib::i3s::LayerCookResult* cookResult, bool outputFaceIndices,
                                        const String& layerName, ILayerGlobeProperties* layerProperties,
                                        IJSONObject* parsedOptions, bool partialUpdate) {
  if (cookResult == nullptr) return E_POINTER;
  auto log = [this](const char16_t* format, int type, int code, long long value) {
    if (serverMsgMgr_ != nullptr) serverMsgMgr_->logV(kSource, format, type, code, value);
  };
  // Logs the failure and gives the same code back, so that a way out can be written as one return
  // statement.
  auto fail = [&](HRESULT hr) {
    log(u"Cook Cache (Step 2 Of 4) : Cook Features hr=%1!d! FAILURE.", 1, 4059, static_cast<long long>(hr));
    return hr;
  };

  // 1. The feature class, its shape type and the layer's name.
  Ref<IFeatureClass> featureClass;
  // Stays 0 without a feature class, so the cook state part of step 13 is then skipped.
  LONG shapeType = 0;
  if (featureLayer_ && SUCCEEDED(featureLayer_->get_FeatureClass(featureClass.put())) && featureClass)
    featureClass->get_ShapeType(&shapeType);
  std::u16string jobLayerName;
  if (layer_) {
    BSTR name = nullptr;
    if (SUCCEEDED(layer_->get_Name(&name)) && name != nullptr) jobLayerName.assign(name, SysStringLen(name));
    SysFreeString(name);
  }

  // 2. The display that serves the layer's tree.
  BString rootName;
  Ref<IUnknown> tree, subLayer;
  {
    BSTR root = nullptr;
    const HRESULT hr = PrepareMultiLODLayer(layer_.get(), &root, tree.put(), subLayer.put());
    // The name is copied and freed before the result is tested, so the failing way out leaks
    // nothing.
    rootName = BString(root != nullptr ? std::u16string_view(root, SysStringLen(root)) : std::u16string_view());
    SysFreeString(root);
    if (FAILED(hr)) return fail(hr);
  }

  // 3. The layer properties; a cook that cannot start is a failure.
  LONG kind = 0;
  // Properties that do not answer ILayerCookKind leave kind at 0, which the test below rejects
  // with E_INVALIDARG.
  Ref<ILayerCookKind> cookKind = QueryAs<ILayerCookKind>(layerProperties);
  if (cookKind) {
    VARIANT_BOOL cooked = VARIANT_FALSE;
    if (SUCCEEDED(cookKind->get_SceneCooked(&cooked)) && cooked == VARIANT_FALSE) cookKind->put_SceneCooked(VARIANT_TRUE);
    cookKind->get_CookKind(&kind);
  }
  if (kind != 4 && kind != -1) return fail(E_INVALIDARG);
  // PrepareMultiLODLayer succeeds even when it found nothing to cook with; a null tree is how that
  // shows.
  if (!tree) return fail(E_NOINTERFACE);
  if (handler_ == nullptr) return fail(E_UNEXPECTED);

  // 4. The feature count.
  HRESULT kept = S_OK;
  // The writer parameters hold a LONG, so the 64-bit count is checked before it is narrowed. A
  // count of 3000000000 is above 2147483647: it is logged and ends the cook with kCountTooLarge
  // instead of wrapping to a negative number.
  LONG featureCount = 0;
  if (featureClass) {
    LONGLONG count64 = 0;
    kept = featureClass->FeatureCount(nullptr, &count64);
    if (SUCCEEDED(kept) && (count64 > INT_MAX || count64 < 0)) {
      LogCountConversionError(count64);
      kept = kCountTooLarge;
    }
    if (FAILED(kept)) {
      log(u"Before EditAndOrCook - Feature Service feature count hr = %1!d! FAILURE.", 1, 4059,
          static_cast<long long>(kept));
      return kept;
    }
    featureCount = static_cast<LONG>(count64);
    log(u"Before EditAndOrCook - Feature Service feature count == %1!d! SUCCESS.", 3, 4057, featureCount);
  }

  // 5. The attribute storage info of the layer description.
  Ref<IStringArray> names, keys;
  if (parsedOptions != nullptr) {
    const HRESULT hr = i3s::ReadAttributeStorageInfo(featureClass.get(), parsedOptions, names.put(), keys.put());
    if (FAILED(hr)) return fail(hr);
  }
  SetCurrentLayerFields(names.get(), keys.get());

  // 6. The writer parameters.
  auto params = std::make_unique<MLT::MLT_DataReadWriterParams>(optionPropertySet_.get(), layer_.get(), names.get(),
                                                                keys.get());
  {
    BSTR srText = nullptr;
    // The result is ignored on purpose: a layer without a readable spatial reference gives null
    // here and cooks with an empty text.
    GetLayerSpatialReferenceText(&srText);
    MLT::MLT_DataReadWriterParams::CopyText(params->spatialReferenceText, srText != nullptr ? srText : u"");
    SysFreeString(srText);
  }
  MLT::MLT_DataReadWriterParams::CopyText(params->layerName, layerName.c_str());
  MLT::MLT_DataReadWriterParams::CopyText(params->layerUri, layerUri_.c_str());
  params->faceIndexFlag = outputFaceIndices ? 1 : 0;
  params->featureCount = featureCount;
  if (hasTimeInfo_) params->timeInfo = BString(std::u16string_view(timeInfo_));
  params->writerFlag = handler_->writerFlag;
  // The handler gets a plain pointer while this function keeps ownership, so the pointer must be
  // taken back before the function ends.
  handler_->SetMLTDataWriterParams(params.get());
  if ((writerType_ == 0 || writerType_ == 1) && sceneWriter_ != nullptr) sceneWriter_->SetParams(params.get());
  // The parameters go when the cook is over, whatever the way out.
  struct ParamsRelease {
    MLT::MLT_Handler* handler;
    i3s::i3s2cache* writer;
    MLT::MLT_DataReadWriterParams* params;
    ~ParamsRelease() {
      // Locals are destroyed in reverse order, so this runs while params still exists. The
      // comparison leaves parameters alone that were set on the handler in the meantime.
      if (handler->GetMLTDataWriterParams() == params) handler->SetMLTDataWriterParams(nullptr);
    }
  } release{handler_, sceneWriter_, params.get()};

  // 7. The short name.
  const String shortName(std::u16string_view(ShortLayerName(jobLayerName)));

  // 8. A partial update edits the existing cache first.
  LONG nodeCount = 0;
  if (partialUpdate) {
    LONG nextResource = 0;
    // The update releases the feature class it is given: it gets a reference
    // of its own.
    if (featureClass) featureClass->AddRef();
    const HRESULT hr = PartialUpdate(params.get(), &nodeCount, &nextResource, featureClass.get(), shortName);
    if (FAILED(hr)) {
      log(u"Partial Update (Step 2 Of 4) : EditExistingCache %1!d! FAILURE.", 1, 4059, static_cast<long long>(hr));
      // Returned directly, since the failure has just been logged under its own step and fail
      // would log it again as a feature cook.
      return hr;
    }
    log(u"Partial Update (Step 2 Of 4) : EditExistingCache %1!d! SUCCESS.", 3, 4057, static_cast<long long>(hr));
    kept = hr;
  }
  // Taken before the cook's own nodes are added: if the partial update reports 120 nodes, the new
  // ones count from 120. A full cook starts at 0.
  const LONG firstNewNode = nodeCount;

  // 9. The cook.
  bool started = false;
  // A full cook always gets here. A partial update does so only when there are ids to append;
  // otherwise the edit above was all the work, and started stays false.
  if (!partialUpdate || !appendFIDs_.IsEmpty()) {
    if (!appendFIDs_.IsEmpty()) {
      std::vector<uint64_t> ids;
      // The list is parsed completely before the selection is touched, so a malformed list leaves
      // the layer as it was.
      if (!ParseIdList(std::u16string(appendFIDs_.View()), &ids)) return fail(E_INVALIDARG);
      const HRESULT hr = SelectAppendedFeatures(featureLayer_.get(), featureClass.get(), ids);
      if (FAILED(hr)) return fail(hr);
    }
    // Works on the very pointer that PrepareMultiLODLayer got through kMultiLODTreeIID, as the
    // slot number requires. The call only starts the cook; the loop in step 10 waits for its end.
    HRESULT hr = velmar::display_calls::CallSlot(tree.get(), kSelectCurrentLODRootSlot, rootName.Get(),
                                                 static_cast<IUnknown*>(layer_.get()),
                                                 static_cast<IUnknown*>(trackCancel), VARIANT_BOOL(VARIANT_TRUE));
    if (FAILED(hr)) return fail(hr);
    started = true;
  }

  // 10. The wait, with the job's progress relayed.
  CookSleep(kCookPollMilliseconds);
  if (started) {
    LONG lastPercent = 0;
    std::u16string lastStatus;
    Ref<IJobCookProgress> progress = QueryAs<IJobCookProgress>(jobContext_.get());
    bool cooking = true;
    while (cooking) {
      CookSleep(kCookPollMilliseconds);
      // Asked before the progress is read, so the round that finds the cook finished still relays
      // the last percentage and status. Each continue below goes back to the loop condition and
      // cannot keep a finished cook waiting.
      cooking = handler_->IsCookingNow();
      if (messages_ == nullptr || !progress) continue;
      BSTR status = nullptr;
      LONG percent = 0;
      // A failed reading costs only this round's messages; the cook itself goes on and is asked
      // again next time.
      if (FAILED(progress->GetCookProgress(&status, &percent))) {
        SysFreeString(status);
        continue;
      }
      const std::u16string text =
          Printable(status != nullptr ? std::u16string_view(status, SysStringLen(status)) : std::u16string_view());
      SysFreeString(status);
      // A negative percentage is shown as 0.
      const LONG shown = std::max<LONG>(percent, 0);
      const std::u16string prefix =
          u"INFO:::Layer name: " + shortName.Str() + u", Layer ID: " + Widen(std::to_string(layerIndex)) + u", ";
      // Only changes are reported, and 0 counts as already shown: readings of -1, 0, 35, 35, 100
      // give messages for 35 and 100.
      if (shown != lastPercent) {
        AddProgressMessage(messages_, prefix + u"Completed " + Widen(std::to_string(shown)) + u" percent.");
        lastPercent = shown;
      }
      // A change in the case of A to Z alone is not news. Since the last status starts empty, an
      // empty first status sends nothing.
      if (Lower(text) != Lower(lastStatus)) {
        AddProgressMessage(messages_, prefix + text);
        lastStatus = text;
      }
    }
  }

  // 11. The cook's status.
  const int status = handler_->GetCookStatus();
  // With kCookNone nothing is logged and the steps below still run.
  if (status != MLT::kCookNone) {
    if (status == MLT::kCookCompleted) {
      log(u"Cook Cache (Step 2 Of 4) : Cook Features hr=%1!d! SUCCESS.", 3, 4057, static_cast<long long>(kept));
    } else {
      // A cancelled cook is reported as E_ABORT; a status that this chain does not name ends as
      // E_FAIL.
      const HRESULT hr = status == MLT::kCookCancelled     ? E_ABORT
                         : status == MLT::kCookOutOfMemory ? static_cast<HRESULT>(0x8007001D)
                                                           : E_FAIL;
      // This way out does not reach step 14, so the threads are cleaned up here.
      handler_->CleanupThreads();
      return fail(hr);
    }
  }

  // 12. The job's node count.
  if (handler_->HasCookStatistics())
    nodeCount += static_cast<LONG>(std::min<int64_t>(handler_->GetCookStatistics()->nodeCount, INT_MAX));

  // 13. The cook result.
  if (CurrentCacheWriter() != nullptr || writerType_ == 2) {
    // An empty id leaves the result's uuid as the caller set it.
    if (!uuid_.IsEmpty()) cookResult->uuid = uuid_.ToUtf8();
    cookResult->vertexRegions = params->vertexRegionFlag != 0;
    VARIANT_BOOL objectLayer = VARIANT_FALSE;
    // The flag starts as false, so properties that cannot answer give a Mesh_IM layer.
    if (cookKind) cookKind->get_ObjectLayerType(&objectLayer);
    cookResult->layerType =
        objectLayer != VARIANT_FALSE ? i3slib::i3s::Layer_type::Mesh_3d : i3slib::i3s::Layer_type::Mesh_IM;
    cookResult->nodeCount = params->cookedNodeCount;
    if (shapeType == 9) {
      cookResult->lastUpdate = static_cast<int64_t>(handler_->GetHistoricMoment());
      // These three pass through the calls below in order: built from the statistics, handed to
      // ReadCookState, then written by WriteCookState. Without statistics they arrive there as
      // zeros. The list goes along as a bare pointer, so the callees must keep to
      // kMaxActiveMaterials entries.
      int32_t rootStatus = 0, activeCount = 0;
      int32_t activeList[kMaxActiveMaterials] = {};
      if (handler_->writerFlag != 0 && handler_->HasCookStatistics())
        BuildCookResultDefinitions(cookResult, &rootStatus, &activeCount, activeList);
      ReadCookState(cookResult, featureCount, firstNewNode, &rootStatus, &activeCount, activeList);
      WriteCookState(params.get(), *cookResult, rootStatus, activeCount, activeList);
    }
    if (writerType_ == 2) {
      // CurrentSceneLayerWriter returns a reference, so this assignment sets the shared current
      // writer. One that is already set is kept.
      if (CurrentSceneLayerWriter() == nullptr) CurrentSceneLayerWriter() = sceneWriter_;
      Ref<IJSONObject> json;
      const HRESULT hr = WriteLayerCookResultJson(*cookResult, json.put());
      if (FAILED(hr)) return fail(hr);
      // The statistics of the layer's own features: the statistics feature
      // class of the job set-up is only ever a point layer's.
      if (featureClass) WriteCookFieldStatistics(params.get(), featureClass.get(), featureClass.get());
      // Comes last, after the result and the field statistics, because packageWriter is gone from
      // here on. A writer of another type, or none, makes the cast null and is left alone.
      if (auto* package = dynamic_cast<i3s::i3s2Spk*>(CurrentSceneLayerWriter())) package->packageWriter.reset();
    }
  }

  // 14. The end of the cook.
  SetCurrentCacheWriter(nullptr);
  // The parameters are still set on the handler at this point; ParamsRelease takes them back only
  // when the function returns.
  handler_->CleanupThreads();
  return S_OK;
}

// Brings the store's list of texture encodings up to date with what the handler writes, then has
// the definitions built from the cook statistics. The statistics are dereferenced without a test,
// so the caller must have checked HasCookStatistics. Every early return leaves the outputs as they
// were, which for Do3DObjectCache means zeros.
void CacheGenerator::BuildCookResultDefinitions(i3slib::i3s::LayerCookResult* cookResult, int32_t* rootStatus,
                                                int32_t* activeCount, int32_t* activeList) {
  Ref<IJSONObject> object = QueryAs<IJSONObject>(object_.get());
  Ref<IJSONObject> store;
  if (!object || nimbrel::om::JsonMemberObject(object.get(), u"store", store.put()) != S_OK || !store) return;
  MLT::MLT_CookStatistics& statistics = *handler_->GetCookStatistics();
  rapidjson::Document description;
  if (!i3slib::utl::parse_json_document(TextOf(store.get()), description, 64).ok() || !description.IsObject())
    return;
  std::vector<std::string> encodings;
  // Kept apart from the list itself, since an array that is present but empty may still be added
  // to, while a missing one is not created.
  const bool hasEncodings = ReadTextureEncoding(description, &encodings);
  // The encodings the handler writes besides the store's own.
  const bool anyKtx2 = std::any_of(std::begin(handler_->ktx2Switches), std::end(handler_->ktx2Switches),
                                   [](uint8_t s) { return s != 0; });
  // One switch that is on is enough for the encoding to be listed.
  const bool anyPng = std::any_of(std::begin(handler_->pngSwitches), std::end(handler_->pngSwitches),
                                  [](uint8_t s) { return s != 0; });
  if (hasEncodings) {
    bool changed = false;
    auto& array = description["textureEncoding"];
    // With "image/jpeg" in the store, a ktx2 switch on and the png switches off, the list becomes
    // "image/jpeg", "image/ktx2".
    for (auto [on, name] : {std::pair{anyKtx2, "image/ktx2"}, std::pair{anyPng, "image/png"}}) {
      // A name already in the list is not added again, so cooking the same store repeatedly does
      // not make the array grow.
      if (!on || std::find(encodings.begin(), encodings.end(), name) != encodings.end()) continue;
      // Passing the allocator copies the name into the document. The local list gets the same
      // name, so both stay equal for the definitions built below.
      array.PushBack(rapidjson::Value(name, description.GetAllocator()), description.GetAllocator());
      encodings.emplace_back(name);
      changed = true;
    }
    if (changed) {
      // The description is written back only if an encoding was added; otherwise the store's text
      // is left untouched.
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      description.Accept(writer);
      const std::u16string wide = nimbrel::win::Utf8ToUtf16(std::string(buffer.GetString(), buffer.GetSize()));
      BString text(std::u16string_view{wide});
      // The store goes back into the layer object only when it accepted the new text.
      if (SUCCEEDED(store->FromString(text.Get()))) object->AddObject(BString(u"store").Get(), store.get());
    }
  }
  // A null list tells the builder that the store has no encoding array, as opposed to an empty
  // one.
  nimbrel::jobs::BuildCookDefinitions(statistics, hasEncodings ? &encodings : nullptr, cookResult, rootStatus,
                                      activeCount, activeList);
}
