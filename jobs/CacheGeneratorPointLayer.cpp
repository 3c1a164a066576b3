// The point and package cook: writers by writer type, target spatial
// reference and vertical scale, the point scene layer build through the
// scene layer library, the scene layer document read back and completed, the
// cook result, the layer information and the statistics.
//
// spkPath is the job's output folder everywhere: a trailing separator is
// added once, so that the package writer's folder part, the scratch folder
// "spkScratch" and the map definition "Test.msd" all lie in that folder.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "i3s/CacheWriter.h"
#include "i3s/CouchWriter.h"
#include "i3s/LayerCookResult.h"
#include "i3s/SceneLayerWriter.h"
#include "i3s/SpkWriter.h"
#include "jobs/CacheGenerator.h"
#include "jobs/MapSpatialReference.h"
#include "jobs/PointFeatureSource.h"
#include "jobs/PointSceneLayer.h"
#include "jobs/SceneJobState.h"
#include "platform/arborell/I3sExporter.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/com/ClassRegistry.h"
#include "platform/fresk3d/geo/GeoEngine.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GPMessages.h"
#include "platform/objectmodel/JobContainer.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/PropertyValues.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/StringArray.h"
#include "platform/plinthos/ConversionErrors.h"
#include "platform/tessaron/psl_point_layer.h"
#include "platform/windows/Utf.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace nimbrel::jobs {
namespace {


// Lowers both texts byte by byte, which keeps their length, so the start offset means the same in
// the lowered copy. An offset past the end finds nothing.
bool ContainsNoCase(const std::string& text, const std::string& part, size_t from) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string t = lower(text);
  const size_t at = t.find(lower(part), from);
  return at != std::string::npos;
}

// The lengths are compared first, so the loop cannot run past the end of either text.
bool EqualsNoCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Adds the size before and after storing to a pair of byte counters of the current scene writer,
// and does nothing when there is none. CookPointLayer hands the same counters to the layer
// information, so that writer must be current before the build starts.
void AddCounters(int inputIndex, int storedIndex, double input, uint64_t stored) {
  i3s2cache* writer = CurrentSceneLayerWriter();
  double* counters = nullptr;
  if (writer == nullptr || !writer->GetByteCounters(&counters) || counters == nullptr) return;
  counters[inputIndex] += input;
  counters[storedIndex] += static_cast<double>(stored);
}

// A count other than zero stores the given bytes and leaves the wide text unused; a count of zero
// stores the wide text. The path is copied into a local string because the writer takes a pointer
// to a mutable buffer.
HRESULT WriteJson(const std::string& received, const std::u16string& text, const char* bytes, uint32_t count,
                  uint64_t* written) {
  ::i3s::CacheWriter* writer = CurrentCacheWriter();
  if (writer == nullptr) return E_FAIL;
  std::u16string path = nimbrel::win::Utf8ToUtf16(received);
  if (count != 0) return writer->WriteJsonResource(path.data(), bytes, count, written, false);
  return writer->WriteJsonResource(path.data(), text.c_str(), 0, written, false);
}

}  // namespace

// Stores one text resource of the layer build through the current cache writer and counts its
// bytes. The path with backslashes is used for comparing alone; the store gets the path as
// received.
HRESULT StoreWriterPutFile(const char* path, const char* text, int count) {
  if (path == nullptr || text == nullptr || count < 0) return E_INVALIDARG;
  const std::string received(path);
  std::string work = received;
  for (char& c : work)
    if (c == '/') c = '\\';
  // The layer's root documents are accepted without being stored, so the builder goes on as if
  // they were written. "layers/0/default.json" matches once its slashes are turned.
  if (EqualsNoCase(work, "layers\\0\\default.json") || EqualsNoCase(work, "default.json")) return S_OK;
  const std::string body(text, static_cast<size_t>(count));
  uint64_t written = 0;
  // Other documents of this name are parsed before they are stored, so malformed JSON is refused.
  // The search starts at offset 1 and, unlike the test above, is case-sensitive.
  if (work.size() > 1 && work.find("default.json", 1) != std::string::npos) {
    rapidjson::Document doc;
    doc.Parse(body.c_str(), body.size());
    if (doc.HasParseError()) return E_INVALIDARG;
    // A document with feature data is stored as the bytes received, while the size counted as
    // input is that of its re-serialised form. One with a missing or empty "featureData" takes the
    // general way below.
    if (doc.IsObject() && doc.HasMember("featureData") && doc["featureData"].IsArray() &&
        !doc["featureData"].Empty()) {
      rapidjson::StringBuffer sb;
      rapidjson::Writer<rapidjson::StringBuffer> w(sb);
      doc.Accept(w);
      const std::string again(sb.GetString(), sb.GetSize());
      const HRESULT hr = WriteJson(received, nimbrel::win::Utf8ToUtf16(again), body.data(),
                                   static_cast<uint32_t>(count), &written);
      if (SUCCEEDED(hr)) AddCounters(::i3s::kInputNodeIndex, ::i3s::kStoredNodeIndex, static_cast<double>(again.size()), written);
      return hr;
    }
  }
  // The zero count passed next makes WriteJson store this wide text.
  const std::u16string wide = nimbrel::win::Utf8ToUtf16(body);
  const HRESULT hr = WriteJson(received, wide, nullptr, 0, &written);
  // Only successful writes are counted, so the totals describe what the store really took.
  if (SUCCEEDED(hr)) {
    // "\features\" is looked for in the path as received.
    if (received.size() > 1 && ContainsNoCase(received, "\\features\\", 1))
      AddCounters(::i3s::kInputFeatures, ::i3s::kStoredFeatures, static_cast<double>(body.size()), written);
    else
      AddCounters(::i3s::kInputNodeIndex, ::i3s::kStoredNodeIndex, static_cast<double>(body.size()), written);
  }
  return hr;
}

// Turns the HRESULT into the builder's convention of 1 for success and 0 for failure. The context
// argument is not needed, since the writer is found through the process-wide state.
int StoreWriterJsonCallback(void*, const char* path, const char* text, int count) {
  return StoreWriterPutFile(path, text, count) >= 0 ? 1 : 0;
}

// Stores one binary resource and answers 1 or 0. An empty resource may come with a null pointer;
// null with a positive count is refused.
int StoreWriterBinaryCallback(void*, const char* path, const char* bytes, int count) {
  ::i3s::CacheWriter* writer = CurrentCacheWriter();
  if (writer == nullptr || path == nullptr || count < 0 || (bytes == nullptr && count > 0)) return 0;
  std::u16string wide = nimbrel::win::Utf8ToUtf16(path);
  uint64_t written = 0;
  const HRESULT hr = writer->WriteResource(wide.data(), bytes, count, &written);
  if (FAILED(hr)) return 0;
  std::string work = path;
  for (char& c : work)
    if (c == '/') c = '\\';
  // Only attribute buffers are counted here; other binaries are stored without touching the
  // counters. "nodes/3/attributes/f_0/0.bin" qualifies, because its slashes were turned before the
  // search.
  if (work.size() > 1 && ContainsNoCase(work, "\\attributes\\", 1))
    AddCounters(::i3s::kInputNodePath, ::i3s::kStoredNodePath, static_cast<double>(count), written);
  return 1;
}

// Appends the files below root/relative to the package, one folder level per call. Entry names
// start at the relative part: with relative "resources", a file "a.png" becomes "resources/a.png".
// Entries appended before a failure are not taken back here, so the caller must treat false as a
// failed build.
bool CopyScratchFolderToStore(const String& root, const String& relative, i3slib::utl::Slpk_writer* writer) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(root.ToUtf8()) / relative.ToUtf8();
  std::error_code ec;
  // A layer without this folder has nothing to copy, and that counts as success. The status is
  // that of the link itself, so a linked folder is not entered.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return true;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string child = relative.ToUtf8() + "/" + name;
    // Links are not followed here either: a link is neither a regular file nor a folder, so it
    // ends in the last branch and fails the copy.
    const fs::file_status st = it->symlink_status(ec);
    if (fs::is_regular_file(st)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // An empty file fails the copy, and so does one that could not be opened, because it too
      // yields no bytes.
      if (bytes.empty() || writer == nullptr) return false;
      std::string entry = child;
      for (char& c : entry)
        if (c == '\\') c = '/';
      // A refused append means an entry the package lacks: the copy fails.
      if (!writer->append(entry, bytes.data(), static_cast<int>(bytes.size()), 1, 1)) return false;
    } else if (fs::is_directory(st)) {
      // The root stays the same while the relative part grows, which keeps the entry names
      // complete at every depth.
      if (!CopyScratchFolderToStore(root, String(nimbrel::win::Utf8ToUtf16(child)), writer)) return false;
    } else {
      return false;
    }
  }
  // A listing error ends the loop just as the last entry does; the error code tells the two apart.
  return !ec;
}

// Gives metres per height unit, signed by the direction of the vertical system. A projected
// reference in feet with direction -1 gives -0.3048; a reference that is not projected starts from
// 1.
double VerticalUnitFactor(ISpatialReference* sr, IVerticalCoordinateSystem* vcs) {
  double f = 1.0;
  if (Ref<IProjectedCoordinateSystem> pcs = QueryAs<IProjectedCoordinateSystem>(sr)) {
    Ref<ILinearUnit> unit;
    double m = 0;
    // The secondary (z) unit first; the reference's own unit wins.
    if (SUCCEEDED(pcs->get_ZUnit(unit.put())) && unit && SUCCEEDED(unit->get_MetersPerUnit(&m))) f = m;
    if (SUCCEEDED(pcs->get_CoordinateUnit(unit.put())) && unit && SUCCEEDED(unit->get_MetersPerUnit(&m))) f = m;
  }
  LONG direction = 1;
  // A failed call or a direction other than 1 and -1 falls back to 1, so the factor cannot become
  // zero or be scaled through the direction.
  if (vcs != nullptr && (FAILED(vcs->get_Direction(&direction)) || (direction != 1 && direction != -1)))
    direction = 1;
  return direction * f;
}

// Completes the stored scene layer document with what the job's layer description knows. Some
// members are taken over from the description, others only fill gaps. The caller's text is
// replaced at the very end, so on failure it is unchanged.
HRESULT CompleteSceneLayerDocument(std::string* document, const std::string& description) {
  if (document == nullptr) return E_POINTER;
  rapidjson::Document doc, desc;
  doc.Parse(document->c_str(), document->size());
  if (doc.HasParseError() || !doc.IsObject()) return E_INVALIDARG;
  desc.Parse(description.c_str(), description.size());
  if (desc.HasParseError() || !desc.IsObject()) return E_INVALIDARG;
  auto& a = doc.GetAllocator();
  // A document may name a member twice: every copy goes, or a store's "_id"
  // would be handed on.
  auto remove = [&](const char* name) {
    while (doc.RemoveMember(name)) {
    }
  };
  remove("_id");
  remove("_rev");
  auto has = [](const rapidjson::Value& v, const char* name) { return v.HasMember(name); };
  // Removing first keeps the member single. Name and value are cloned with the target document's
  // allocator, because a rapidjson document must own the memory of what is added to it.
  auto copy = [&](const char* name, const rapidjson::Value& value) {
    remove(name);
    doc.AddMember(rapidjson::Value(name, a), rapidjson::Value(value, a), a);
  };
  // The job's "id" replaces the one in the document, as "popupInfo" does below; the members after
  // these two are added only where the document has none.
  if (has(desc, "id") && desc["id"].IsInt()) copy("id", desc["id"]);
  bool popup = false;
  if (has(desc, "popupInfo") && desc["popupInfo"].IsObject()) copy("popupInfo", desc["popupInfo"]), popup = true;
  // "disablePopup" is taken over only together with a popup description from the same source.
  if (popup && has(desc, "disablePopup") && desc["disablePopup"].IsBool()) copy("disablePopup", desc["disablePopup"]);
  if (!has(doc, "spatialReference") && has(desc, "spatialReference") && desc["spatialReference"].IsObject())
    copy("spatialReference", desc["spatialReference"]);
  if (!has(doc, "ZFactor") && has(desc, "ZFactor") && desc["ZFactor"].IsInt()) copy("ZFactor", desc["ZFactor"]);
  // Both texts are present afterwards: the document's own value wins, then a string from the
  // description, then an empty string.
  for (const char* text : {"description", "copyrightText"}) {
    if (has(doc, text)) continue;
    const rapidjson::Value empty("");
    if (has(desc, text) && desc[text].IsString()) copy(text, desc[text]);
    else copy(text, empty);
  }
  // A negative id is left out, so a reader of the document sees no associated layer.
  if (!has(doc, "associatedLayerID") && has(desc, "associatedLayerID") && desc["associatedLayerID"].IsInt() &&
      desc["associatedLayerID"].GetInt() >= 0)
    copy("associatedLayerID", desc["associatedLayerID"]);
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  doc.Accept(w);
  document->assign(sb.GetString(), sb.GetSize());
  return S_OK;
}

}  // namespace nimbrel::jobs

namespace {

// Returns an empty Ref when creation fails. CreatePointSceneLayer answers that with E_INVALIDARG
// and ExtractSceneLayerDocument with E_OUTOFMEMORY.
Ref<IJSONObject> NewJson() {
  Ref<IJSONObject> json;
  PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID, json.put_void());
  return json;
}

Ref<IPropertySet> NewPropertySet() {
  Ref<IPropertySet> set;
  PlinCreateInstance(CLSID_PropertySet, nullptr, CLSCTX_INPROC_SERVER, IPropertySet::kIID, set.put_void());
  return set;
}

// A null object gives an empty text, so callers can ask options_ without testing it first.
BString JsonText(IJSONObject* json, const char16_t* name) {
  BString value;
  if (json != nullptr) json->GetString(BString(name), &value);
  return value;
}

// The job output folder with one trailing separator.
std::u16string AsFolder(const BString& path) {
  // "out" becomes "out/", while "out\" and "out/" stay as they are. An empty path stays empty,
  // since a lone separator would name the root folder.
  std::u16string p(path.View());
  if (!p.empty() && p.back() != u'/' && p.back() != u'\\') p += u'/';
  return p;
}

// Only a dot after the last separator counts as the start of an extension. "maps/city.mapx"
// becomes "maps/city.msd", and "maps.v2/city" becomes "maps.v2/city.msd" without losing part of
// the folder name.
std::u16string ReplaceExtension(std::u16string path, const char16_t* extension) {
  const size_t slash = path.find_last_of(u"/\\");
  const size_t dot = path.rfind(u'.');
  if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)) path.resize(dot);
  return path + extension;
}

// Only the path is lowered, so the extension must be given in lower case. A path shorter than the
// extension is answered before the index could underflow.
bool HasExtensionNoCase(const std::u16string& path, const char* extension) {
  const std::string p = nimbrel::win::Utf16ToUtf8(path);
  const size_t n = std::strlen(extension);
  if (p.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(p[p.size() - n + i])) != extension[i]) return false;
  return true;
}

bool SameTextNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Parameters that outlive the call that hands them to a writer.
MLT::MLT_DataReadWriterParams* KeepParams(std::vector<std::shared_ptr<MLT::MLT_DataReadWriterParams>>* kept,
                                          IPropertySet* properties, IUnknown* layer) {
  // Each set of parameters has its own allocation, so the address a writer was given stays valid
  // while the vector grows. The list may be cleared only after the writer that uses it has been
  // replaced.
  kept->push_back(std::make_shared<MLT::MLT_DataReadWriterParams>(properties, layer, nullptr, nullptr));
  return kept->back().get();
}

// A null object, a failed call and a code of zero or less all become -1, so "no code" is a single
// value that can be compared.
LONG FactoryCode(ISpatialReferenceInfo* info) {
  LONG code = -1;
  if (info == nullptr || FAILED(info->get_FactoryCode(&code)) || code <= 0) return -1;
  return code;
}

Ref<ISpatialReferenceVerticalOption> VerticalOption() {
  Ref<ISpatialReferenceVerticalOption> option;
  PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_INPROC_SERVER,
                     ISpatialReferenceVerticalOption::kIID, option.put_void());
  return option;
}

// The environment's vertical option set for the point build and put back
// however the build returns.
class VerticalOptionScope {
 public:
  // The old value is read before it is overwritten. If the environment object cannot be created,
  // constructor and destructor both do nothing and the build runs with the option as it is.
  VerticalOptionScope() : option_(VerticalOption()) {
    if (!option_) return;
    option_->get_VerticalTransformation(&saved_);
    option_->put_VerticalTransformation(VARIANT_TRUE);
  }
  ~VerticalOptionScope() {
    if (option_) option_->put_VerticalTransformation(saved_);
  }
  VerticalOptionScope(const VerticalOptionScope&) = delete;
  VerticalOptionScope& operator=(const VerticalOptionScope&) = delete;

 private:
  Ref<ISpatialReferenceVerticalOption> option_;
  VARIANT_BOOL saved_ = VARIANT_FALSE;
};

// Returns an empty Ref for a reference without a vertical system, which FactoryCode then maps to
// -1.
Ref<IVerticalCoordinateSystem> VerticalOf(ISpatialReference* sr) {
  Ref<IVerticalCoordinateSystem> vcs;
  if (Ref<IPCSVertical> v = QueryAs<IPCSVertical>(sr)) v->get_VerticalCoordinateSystem(vcs.put());
  return vcs;
}

}  // namespace

// Sets the factor that turns the layer's height unit into the target's; CreatePointSceneLayer
// passes it to the build. It is reset to 1 first, so a job that lacks either reference does not
// reuse the last job's scale.
double CacheGenerator::ComputeVerticalScale() {
  verticalScale_ = 1.0;
  if (!layerSpatialReference_ || !targetSpatialReference_) return verticalScale_;
  const LONG vl = FactoryCode(layerVerticalCoordinateSystem_.get());
  const LONG vt = FactoryCode(targetVerticalCoordinateSystem_.get());
  const LONG sl = FactoryCode(layerSpatialReference_.get());
  const LONG st = FactoryCode(targetSpatialReference_.get());
  // Scaling is needed when the vertical codes differ, or when neither side has one and the
  // horizontal codes differ. Two references sharing a vertical code keep 1 whatever their
  // horizontal codes are.
  if (vl != vt || (vl == -1 && sl != st)) {
    const double a = nimbrel::jobs::VerticalUnitFactor(layerSpatialReference_.get(), layerVerticalCoordinateSystem_.get());
    const double b =
        nimbrel::jobs::VerticalUnitFactor(targetSpatialReference_.get(), targetVerticalCoordinateSystem_.get());
    // A layer in feet with a target in metres gives 0.3048 / 1 = 0.3048, and opposite directions
    // make the scale negative. A zero target factor would divide by zero, so the scale then stays
    // 1.
    if (b != 0) verticalScale_ = a / b;
  }
  return verticalScale_;
}

// Reads the scene layer document back from the store, completes it from the job's description and
// hands it out. On success the caller owns the object in out; on failure out is null, as it is
// cleared first.
HRESULT CacheGenerator::ExtractSceneLayerDocument(BSTR description, BSTR spatialReferenceText, IJSONObject** out,
                                                  bool faceIndexFlag, String layerName) {
  if (out != nullptr) *out = nullptr;
  if (sceneWriter_ == nullptr) return E_FAIL;
  ::i3s::CacheWriter* store = nimbrel::jobs::CurrentCacheWriter();
  // Documents may still wait in the client's buffer, so they are flushed before the read below
  // looks for one of them.
  if (writerType_ == 0 && store != nullptr && store->storeType == ::i3s::CacheWriter::kNoSql)
    store->couchClient.FlushDocBuffer();
  // The writer keeps the pointer it gets from SetParams, so these parameters go into the kept list
  // and not on the stack.
  MLT::MLT_DataReadWriterParams& params = *KeepParams(&pointParams_, optionPropertySet_.get(), nullptr);
  MLT::MLT_DataReadWriterParams::CopyText(params.spatialReferenceText, spatialReferenceText != nullptr ? spatialReferenceText : u"");
  MLT::MLT_DataReadWriterParams::CopyText(params.layerName, layerName.c_str());
  MLT::MLT_DataReadWriterParams::CopyText(params.layerUri, layerUri_.c_str());
  params.faceIndexFlag = faceIndexFlag ? 1 : 0;
  sceneWriter_->SetParams(&params);
  Ref<IJSONObject> document = NewJson();
  // The resource name depends on the writer type: type 0 reads the full "default.json.gz" path,
  // the others the bare resource.
  HRESULT hr = document ? sceneWriter_->GetJSONFromFile(String(writerType_ == 0 ? u"nodes\\3dscenelayerjson\\default.json.gz"
                                                                                 : u"nodes\\3dscenelayerjson"),
                                                         document.get())
                        : E_OUTOFMEMORY;
  if (FAILED(hr)) return hr;
  // The stored copy is deleted only after it has been read above. A failed connection is passed
  // over, and the document already in memory is still completed and returned.
  if (writerType_ == 0 && !cacheName_.IsEmpty() && store != nullptr) {
    // The publishing side keeps the document in the cook result instead.
    if (SUCCEEDED(store->couchClient.Connect(store->serverAddress.c_str())))
      store->couchClient.DeleteDocument(cacheName_.c_str(), u"nodes_3dscenelayerjson");
  }
  BString text;
  hr = document->ToString(&text);
  if (FAILED(hr)) return hr;
  std::string completed = text.ToUtf8();
  // A null description counts as an empty object; the document then gains no more than the empty
  // default texts.
  hr = nimbrel::jobs::CompleteSceneLayerDocument(&completed,
                                                 description != nullptr ? nimbrel::win::Utf16ToUtf8(std::u16string_view(description, SysStringLen(description)))
                                                                         : std::string("{}"));
  if (FAILED(hr)) return hr;
  hr = document->FromString(BString(completed.c_str()));
  if (FAILED(hr)) return hr;
  // Detaching hands the reference to the caller, so the local Ref does not release it on return.
  if (out != nullptr) *out = document.detach();
  return S_OK;
}

namespace {
// Takes the length from the BSTR itself, and turns null into an empty string.
std::string Utf8Of(BSTR s) { return s != nullptr ? nimbrel::win::Utf16ToUtf8(std::u16string_view(s, SysStringLen(s))) : std::string(); }
}  // namespace

// Builds the point layer: checks the input, reads the target reference, picks a package writer,
// describes the source and runs the library's build. CookPointLayer must have set the current
// writers and the vertical scale before, because the store callbacks find their writers through
// the process-wide state.
HRESULT CacheGenerator::CreatePointSceneLayer(IUnknown* container, LONG layerIndex, IEnvelope*, LONG, LONG, LONG,
                                              ITrackCancel* trackCancel, BSTR optionsText,
                                              i3slib::i3s::LayerCookResult* cookResult, LONG* outNodeCount) {
  Ref<IJobContainer> jobs = QueryAs<IJobContainer>(container);
  if (!jobs) return E_INVALIDARG;
  Ref<ILayer> layer;
  HRESULT hr = jobs->get_Layer(layerIndex, layer.put());
  if (FAILED(hr)) return hr;
  Ref<IFeatureLayer> featureLayer = QueryAs<IFeatureLayer>(layer.get());
  Ref<ISpatialReference> layerSr;
  if (Ref<ILayerExtentSource> geo = QueryAs<ILayerExtentSource>(layer.get())) geo->get_SpatialReference(layerSr.put());
  if (!featureLayer || !layerSr) return E_INVALIDARG;

  const BString spkPath = JsonText(options_.get(), u"spkPath");
  Ref<IJSONObject> layerJson = NewJson();
  // The options must be readable JSON here. ParseJobOptions merely logs a text it cannot read, so
  // such a job gets this far and is refused at this point.
  if (!layerJson || optionsText == nullptr || FAILED(layerJson->FromString(optionsText))) return E_INVALIDARG;

  // Target spatial reference: read for its transformations.
  nimbrel::jobs::MapSpatialReference target;
  const std::u16string spk(spkPath.View());
  // The source of the target reference follows the writer type: a map or package definition named
  // by the path for 0 and 1, "Test.msd" in the output folder for 2. A path with another extension
  // leaves the target empty, and another writer type is not implemented.
  if (writerType_ == 0 || writerType_ == 1) {
    if (HasExtensionNoCase(spk, ".mapx")) nimbrel::jobs::ReadMapDefinitionSpatialReference(spkPath, &target);
    else if (HasExtensionNoCase(spk, ".msd")) nimbrel::jobs::ReadPackageLayerSpatialReference(spkPath, layerJson.get(), &target);
  } else if (writerType_ == 2) {
    nimbrel::jobs::ReadPackageLayerSpatialReference(BString(std::u16string_view(AsFolder(spkPath) + u"Test.msd")),
                                                    nullptr, &target);
  } else {
    return E_NOTIMPL;
  }

  // The engine's descriptions of the layer's and the target's references;
  // the target's is made for the engine's sake and not used further.
  const std::shared_ptr<i3slib::geo::GeoEngine3> engine = Fresk3D::createStandAloneGeoEngine(nullptr);
  const std::shared_ptr<i3slib::geo::SRDesc> layerDescription = engine->create_spatial_reference(layerSr.get());
  const std::shared_ptr<i3slib::geo::SRDesc> targetDescription =
      engine->create_spatial_reference(target.spatialReference.get());
  (void)targetDescription;

  // Lives until the method returns, so each exit below puts the environment's option back.
  const VerticalOptionScope verticalOption;

  // The definition expression is job input: it is used as a where clause
  // and nothing more.
  std::string where;
  {
    BString w;
    // Anything but S_OK leaves the clause empty, which means no filter and skips the check below.
    if (layerJson->GetString(BString(u"definitionExpression"), &w) == S_OK) where = w.ToUtf8();
  }
  // An unusable clause is refused before a writer exists, so nothing has to be abandoned.
  if (!where.empty() && !i3slib::IsUsableWhereClause(where)) return E_INVALIDARG;

  std::shared_ptr<i3slib::utl::Slpk_writer> writer;
  // Tells who ends the writer: one created here is finished or abandoned below, while the
  // handler's package writer is used and left open.
  bool owned = false;
  std::u16string scratch;
  if (writerType_ == 0 || writerType_ == 1) {
    writer = i3slib::psl::create_couch_store_writer(nimbrel::jobs::StoreWriterJsonCallback,
                                                    nimbrel::jobs::StoreWriterBinaryCallback);
    owned = true;
  } else {
    if (handler_ != nullptr) writer = handler_->packageWriter;
    BString layerType;
    const bool hasLayerType = optionPropertySet_ &&
                              nimbrel::om::ReadTextProperty(optionPropertySet_.get(), u"layerType", layerType);
    // Scratch files lie in the output folder itself when the job names a layer type, otherwise in
    // its "spkScratch" folder: "out" becomes "out/spkScratch". For store writers the path stays
    // empty, which later skips the resource copy.
    scratch = AsFolder(spkPath);
    if (!hasLayerType) scratch += u"spkScratch";
  }
  // A package job without a handler, or whose handler holds no package writer, ends here.
  if (!writer) return E_FAIL;

  i3slib::Tracker_gp tracker(QueryAs<IGPMessages>(messages_).get(), trackCancel);
  // The layer's codes as it carries them; a layer without a code gets its
  // whole description from the engine, which identifies the text.
  i3slib::geo::SRDesc description;
  description.wkid = FactoryCode(layerSr.get());
  description.vcsWkid = FactoryCode(VerticalOf(layerSr.get()).get());
  // FactoryCode gives -1 for a reference without a code, so this test catches it and takes the
  // engine's description. If the engine has none either, the codes stay at -1.
  if (description.wkid < 1) {
    if (layerDescription) description = *layerDescription;
  } else {
    BString wkt;
    if (SUCCEEDED(layerSr->ExportToWKT(&wkt))) description.wkt = wkt.ToUtf8();
    // The layer carries one code for each system, so the latest codes are set to the same values.
    description.latestWkid = description.wkid;
    description.latestVcsWkid = description.vcsWkid;
  }

  std::vector<BString> names;
  Ref<IStringArray> nameList, keyList;
  Ref<IFeatureClass> featureClass;
  featureLayer->get_FeatureClass(featureClass.put());
  // Without attribute information the name list stays empty and the build still runs. The
  // process-wide field lists then remain as they were.
  if (SUCCEEDED(i3s::ReadAttributeStorageInfo(featureClass.get(), layerJson.get(), nameList.put(), keyList.put())) &&
      nameList) {
    LONG n = 0;
    nameList->get_Count(&n);
    for (LONG i = 0; i < n; ++i) {
      BString name;
      nameList->get_Element(i, &name);
      names.push_back(name);
    }
    // WriteFieldStatistics reads these two lists after the build, so they must be set here and
    // stay set until the cook's last step.
    nimbrel::jobs::SetCurrentLayerFields(nameList.get(), keyList.get());
  }

  // The length comes from the BSTR; the text was already checked for null where the options were
  // parsed.
  const std::u16string optionsWide(optionsText, SysStringLen(optionsText));
  i3slib::Point_feature_source_impl source(featureLayer.get(), description, optionsWide, names,
                                           BString(std::u16string_view(timeInfo_)));
  i3slib::psl::Build_report report;
  bool ok = i3slib::psl::create_point_scene_layer(Utf8Of(optionsText), source, writer, 1, &tracker, verticalScale_,
                                                  &report);
  // The scratch resources join the package after the build and only if it succeeded. A copy that
  // fails turns the whole build into a failure.
  if (ok && !scratch.empty()) ok = nimbrel::jobs::CopyScratchFolderToStore(String(scratch), String(u"resources"), writer.get());
  if (owned) {
    // Finishing can itself fail, so its answer decides the result. A failed build is abandoned,
    // not finished.
    if (ok) ok = writer->finish();
    else writer->abandon();
  }
  if (!ok) return E_FAIL;
  if (cookResult != nullptr) {
    cookResult->layerType = i3slib::i3s::Layer_type::Point;
    cookResult->nodeCount = report.node_count;
    cookResult->vertexColors = false;
  }
  // The count is handed out separately because the cook result is optional and the layer
  // information needs the number too.
  if (outNodeCount != nullptr) *outNodeCount = report.node_count;
  return S_OK;
}

// Cooks a point or package layer in a fixed order: count the features, read the references,
// install the writers, compute the scale, build the layer, fill the cook result, then write layer
// information and statistics. Each step relies on members or process-wide objects set by an
// earlier one, and the last step clears those objects.
HRESULT CacheGenerator::CookPointLayer(IUnknown* container, LONG layerIndex, IEnvelope* area, LONG fromLevel,
                                       LONG toLevel, LONG deleteMode, ITrackCancel* trackCancel, BSTR optionsText,
                                       i3slib::i3s::LayerCookResult* cookResult, IJSONObject*, bool writerFlag,
                                       const String& layerName) {
  using nimbrel::jobs::CurrentCacheWriter;
  using nimbrel::jobs::CurrentSceneLayerWriter;
  // 1. Feature class and count.
  Ref<IFeatureClass> featureClass;
  // Without a feature class both values stay 0, so the point build below is skipped.
  LONGLONG count64 = 0;
  LONG shapeType = 0;
  if (featureLayer_ && SUCCEEDED(featureLayer_->get_FeatureClass(featureClass.put())) && featureClass) {
    HRESULT hr = featureClass->FeatureCount(nullptr, &count64);
    if (FAILED(hr)) return hr;
    // The count is narrowed to 32 bits below: 2147483647 still passes, 2147483648 is logged and
    // ends the job before any writer is made.
    if (count64 > INT32_MAX) {
      LogCountConversionError(count64);
      return static_cast<HRESULT>(0x80040959);
    }
    featureClass->get_ShapeType(&shapeType);
  }
  const LONG featureCount = static_cast<LONG>(count64);

  // 2-3. Layer spatial reference and its text.
  layerSpatialReference_ = Ref<ISpatialReference>();
  // Both references are cleared first, so a layer that offers none does not go on with those of
  // the previous job.
  layerVerticalCoordinateSystem_ = Ref<IVerticalCoordinateSystem>();
  if (Ref<ILayerExtentSource> geo = QueryAs<ILayerExtentSource>(layer_.get()))
    geo->get_SpatialReference(layerSpatialReference_.put());
  BString srText;
  if (layerSpatialReference_) {
    layerSpatialReference_->ExportToWKT(&srText);
    layerVerticalCoordinateSystem_ = VerticalOf(layerSpatialReference_.get());
  }

  // 4. Writers.
  if (writerType_ == 0 || writerType_ == 1) {
    auto* couch = new i3s::i3s2Couch(handler_ != nullptr && handler_->writerFlag != 0);
    // The old writer may hold parameters of the previous point cook.
    ReplaceSceneWriter(couch);
    pointParams_.clear();  // no writer holds them any more
    // This is the same object as sceneWriter_ under a process-wide name, through which the store
    // callbacks and the statistics reach it.
    CurrentSceneLayerWriter() = couch;
    nimbrel::jobs::SetCurrentCacheWriter(
        new i3s::CacheWriter(optionPropertySet_.get(), featureLayer_.get(), nullptr, true));
    ReadJobSpatialReference(mapDocumentPath_, msdPath_, QueryAs<IJSONObject>(object_.get()).get());
  } else if (writerType_ == 2) {
    const BString spkPath = JsonText(options_.get(), u"spkPath");
    auto* package = new i3s::i3s2Spk();
    BString layerType;
    // The flag for "building" is looked at again before the build, where it makes the options
    // carry the layer type "Point".
    if (optionPropertySet_ && nimbrel::om::ReadTextProperty(optionPropertySet_.get(), u"layerType", layerType) &&
        SameTextNoCase(layerType.ToUtf8(), "building"))
      package->skipScratchFolder = 1;
    const std::u16string folder = AsFolder(spkPath);
    // The package is handed over only after it is initialised. On failure it is deleted here and
    // the generator keeps its previous scene writer.
    const int hr = package->Init(folder.c_str(), nullptr, false);
    if (hr < 0) {
      delete package;
      return hr;
    }
    ReplaceSceneWriter(package);
    pointParams_.clear();  // no writer holds them any more
    CurrentSceneLayerWriter() = package;
    // Made after the list was cleared, since the new writer keeps this pointer.
    MLT::MLT_DataReadWriterParams& packageParams = *KeepParams(&pointParams_, optionPropertySet_.get(), nullptr);
    ReadJobSpatialReference(BString(), BString(std::u16string_view(folder + u"Test.msd")), nullptr);
    MLT::MLT_DataReadWriterParams::CopyText(packageParams.spatialReferenceText, srText.c_str());
    MLT::MLT_DataReadWriterParams::CopyText(packageParams.layerName, layerName.c_str());
    MLT::MLT_DataReadWriterParams::CopyText(packageParams.layerUri, layerUri_.c_str());
    packageParams.writerFlag = writerFlag ? 1 : 0;
    package->SetParams(&packageParams);
  }

  // 5. Heights of a layer and a target that both have a vertical system go
  // through the vertical transformation from now on.
  if (layerVerticalCoordinateSystem_ && targetVerticalCoordinateSystem_)
    if (Ref<ISpatialReferenceVerticalOption> option = VerticalOption())
      option->put_VerticalTransformation(VARIANT_TRUE);

  // 6. Vertical scale.
  ComputeVerticalScale();

  // 7. Point layers.
  Ref<IJSONObject> sceneDocument;
  // Stays 0 for shapes that are not built below, and the layer information then reports no cooked
  // nodes.
  LONG nodeCount = 0;
  // Only shape type 1 runs the build. The other shapes go straight on to the cook result and the
  // layer information.
  if (shapeType == 1) {
    const BString spkPath = JsonText(options_.get(), u"spkPath");
    if (!mapDocumentPath_.IsEmpty() || !spkPath.IsEmpty()) {
      // The map document wins over the package path. The chosen path is written back as "spkPath",
      // because CreatePointSceneLayer reads the target reference from that option.
      const BString& path = !mapDocumentPath_.IsEmpty() ? mapDocumentPath_ : spkPath;
      Ref<IJSONObject> options = options_ ? options_ : NewJson();
      auto* package = dynamic_cast<i3s::i3s2Spk*>(sceneWriter_);
      if (package != nullptr && package->skipScratchFolder) options->AddString(BString(u"layerType"), BString(u"Point"));
      options->AddString(BString(u"spkPath"), path);
      put_Properties(!mapDocumentPath_.IsEmpty() ? 1 : 0, options.get());
    } else if (!msdPath_.IsEmpty() && options_) {
      options_->AddString(BString(u"spkPath"), msdPath_);
    }
    if (!mapDocumentPath_.IsEmpty()) {
      // "maps/city.mapx" leads to "maps/city.msd"; the option is added only if such a file exists
      // beside the map document.
      const std::u16string msd = ReplaceExtension(std::u16string(mapDocumentPath_.View()), u".msd");
      std::error_code ec;
      if (std::filesystem::is_regular_file(nimbrel::win::Utf16ToUtf8(msd), ec) && options_)
        options_->AddString(BString(u"msdpath"), BString(std::u16string_view(msd)));
    }
    // After a mode-0 install of the options the package keeps its writer type.
    const HRESULT hr = CreatePointSceneLayer(container, layerIndex, area, fromLevel, toLevel, deleteMode, trackCancel,
                                             optionsText, cookResult, &nodeCount);
    // This return comes before the release step, so the current writers stay set until
    // ParseJobOptions clears them for the next job.
    if (FAILED(hr)) return hr;
    const BString& documentPath = !mapDocumentPath_.IsEmpty() ? mapDocumentPath_ : msdPath_;
    // Reading the document back needs a store writer and a document path. The call's result is not
    // used: on failure sceneDocument stays empty, and the next step tests for that.
    if ((writerType_ == 0 || writerType_ == 1) && CurrentCacheWriter() != nullptr && sceneWriter_ != nullptr &&
        !documentPath.IsEmpty())
      ExtractSceneLayerDocument(optionsText, srText, sceneDocument.put(), writerFlag, layerName);
  }

  // 8. Cook result.
  if (cookResult != nullptr) {
    cookResult->layerType = i3slib::i3s::Layer_type::Point;
    if (writerType_ == 0 && !uuid_.IsEmpty()) {
      cookResult->cache_name = cacheName_.ToUtf8();
      cookResult->uuid = uuid_.ToUtf8();
    }
    if (writerType_ == 0 || writerType_ == 1) {
      // Only writer type 1 puts the document read back above into the cook result, and only if
      // that read succeeded.
      if (writerType_ == 1 && sceneDocument) {
        BString text;
        if (SUCCEEDED(sceneDocument->ToString(&text))) cookResult->layerDef.raw = text.ToUtf8();
      }
      // Whole seconds times 1000 give a time in milliseconds with second precision: 5 seconds
      // become 5000.
      if (shapeType == 1)
        cookResult->lastUpdate = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() *
                                 1000;
      // Falls back to 64 nodes per page when there is no handler to ask.
      cookResult->nodePages.nodesPerPage = handler_ != nullptr ? handler_->nodesPerPage : 64;
      cookResult->nodePages.lodSelectionMetricType = i3slib::i3s::Lod_metric_type::Max_screen_threshold_sq;
      i3slib::i3s::Geometry_definition_desc definition;
      definition.topology = i3slib::i3s::Mesh_topology::Triangle;
      i3slib::i3s::Geometry_buffer_desc buffer;
      buffer.offset = 0;
      // The plain attributes are all marked as not set, so the definition describes its data
      // through the compressed attributes below: position and feature index.
      for (auto* a : {&buffer.position, &buffer.normal, &buffer.uv0, &buffer.uv1, &buffer.color, &buffer.uvRegion,
                      &buffer.featureId, &buffer.faceRange}) {
        a->type = i3slib::i3s::Type::Not_set;
        a->component = 1;
        a->binding = i3slib::i3s::VB_Binding::Per_vertex;
      }
      buffer.compressedAttributes.encoding = i3slib::i3s::Compressed_geometry_format::Draco;
      buffer.compressedAttributes.attributes = {i3slib::i3s::Compressed_mesh_attribute::Position,
                                                i3slib::i3s::Compressed_mesh_attribute::Feature_index};
      definition.geometryBuffers.push_back(buffer);
      cookResult->geometryDefinitions.push_back(definition);
    }
  }

  HRESULT result = S_OK;
  // 9-12. Layer information.
  MLT::MLT_DataReadWriterParams& infoParams = *KeepParams(&pointParams_, optionPropertySet_.get(), layer_.get());
  if (i3s2cache* current = CurrentSceneLayerWriter()) {
    Ref<IPropertySet> properties = NewPropertySet();
    if (properties) {
      nimbrel::om::WriteTextProperty(properties.get(), u"URI", BString(std::u16string_view(layerUri_)));
      nimbrel::om::WriteTextProperty(properties.get(), u"layerType", BString(u"Point"));
    }
    MLT::MLT_DataReadWriterParams::CopyText(infoParams.layerName, layerName.c_str());
    MLT::MLT_DataReadWriterParams::CopyText(infoParams.layerUri, layerUri_.c_str());
    infoParams.featureCount = featureCount;
    infoParams.cookedNodeCount = nodeCount;
    double* counters = nullptr;
    // The counters were filled by the store callbacks during the build, so they can be read only
    // now. They stay null if the writer has none.
    current->GetByteCounters(&counters);
    Ref<IJSONObject> info;
    i3sExporter::GenerateI3SLayerInfo(properties.get(), &infoParams, counters, info.put());
    // The information is generated for each writer type but stored here for types 0 and 1 alone.
    if ((writerType_ == 0 || writerType_ == 1) && info) {
      BString text;
      info->ToString(&text);
      const std::string utf8 = text.ToUtf8();
      // Without the layer information kind the store writer would write
      // nothing and still answer success.
      infoParams.resourceFlags = 0x0018;
      current->SetParams(&infoParams);
      uint64_t written = 0;
      result = current->WriteNodeResource(u"0", reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), nullptr,
                                          &written, false);
      // A failed write ends the job without statistics. The two current writers are cleared here,
      // because the release step at the end is not reached.
      if (FAILED(result)) {
        nimbrel::jobs::SetCurrentCacheWriter(nullptr);
        CurrentSceneLayerWriter() = nullptr;
        return result;
      }
    }
    // 13. Statistics: the builder wrote every field's statistics document with
    // the layer; the statistics writer adds its documents for the fields the
    // layer description names (into the store, or the package's scratch folder).
    if (nimbrel::jobs::StatisticsFeatureClass() != nullptr && nimbrel::jobs::CurrentLayerFieldNames() != nullptr) {
      // Takes back the layer information kind set above, so that it does not carry over to the
      // statistics.
      infoParams.resourceFlags = 0;
      current->SetParams(&infoParams);
      String tempPath = handler_ != nullptr ? handler_->GetLocalTempPath() : String();
      std::error_code ec;
      // The writer's own cache folder is preferred over the temp path, for which the attribute
      // cache must first be opened. If neither is a folder, the statistics are skipped and the
      // earlier result stands.
      if (!current->GetCacheFolder().IsEmpty() && std::filesystem::is_directory(current->GetCacheFolder().ToUtf8(), ec)) {
        result = WriteFieldStatistics(&infoParams, nimbrel::jobs::StatisticsFeatureClass());
        current->OpenAttributeCache(nullptr, current->GetCacheFolder());
      } else if (!tempPath.IsEmpty() && std::filesystem::is_directory(tempPath.ToUtf8(), ec)) {
        current->OpenAttributeCache(featureClass.get(), tempPath);
        result = WriteFieldStatistics(&infoParams, nimbrel::jobs::StatisticsFeatureClass());
        current->OpenAttributeCache(nullptr, tempPath);
      }
    }
    // The scene writer drops its hold on the package writer only now, after the last document was
    // written.
    if (auto* package = dynamic_cast<i3s::i3s2Spk*>(current)) package->packageWriter.reset();
  }

  // 15. Release the job's process-wide objects.
  nimbrel::jobs::SetStatisticsFeatureClass(nullptr);
  // Cleared after the statistics, which read both lists, so that the next job cannot pick up this
  // layer's fields.
  nimbrel::jobs::SetCurrentLayerFields(nullptr, nullptr);
  // Only the process-wide pointer goes. The generator keeps sceneWriter_ and pointParams_ until
  // the next point cook replaces them, so the parameters the writer points to stay alive.
  CurrentSceneLayerWriter() = nullptr;
  targetSpatialReference_ = Ref<ISpatialReference>();
  targetVerticalCoordinateSystem_ = Ref<IVerticalCoordinateSystem>();
  layerSpatialReference_ = Ref<ISpatialReference>();
  layerVerticalCoordinateSystem_ = Ref<IVerticalCoordinateSystem>();
  nimbrel::jobs::SetCurrentCacheWriter(nullptr);
  // Carries the outcome of the last step that set it: the statistics if they ran, otherwise the
  // layer information write.
  return result;
}
