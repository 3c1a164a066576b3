// The job entry of the cache generator: cancellation, the job options and
// the dispatch to the three cook paths.
#include "i3s/LayerCookResult.h"
#include "i3s/SceneWriterLogSink.h"
#include "jobs/CacheGenerator.h"
#include "jobs/CookResultDefinitions.h"
#include "jobs/JobContext.h"
#include "jobs/SceneJobState.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/JobContainer.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"
#include "platform/procyra/ServerMsgMgr.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// Shape types of the point and package cook: 1 point, 3 polyline,
// 4 polygon, 13 (bits of 0x201A).
bool IsPointCookShape(LONG shapeType) { return shapeType >= 0 && shapeType < 14 && ((0x201A >> shapeType) & 1) != 0; }

// Puts the scene writers' previous log sink back when the job entry returns.
class LogSinkScope {
 public:
  LogSinkScope() = default;
  LogSinkScope(const LogSinkScope&) = delete;
  LogSinkScope& operator=(const LogSinkScope&) = delete;
  void Set(ServerMsgMgr* sink) {
    // Only the first call remembers the sink that was in place. A second call swaps the sink
    // without overwriting that memory, so the destructor still restores the one from before the
    // job.
    if (!set_) previous_ = nimbrel::i3s::SetSceneWriterLogSink(sink);
    else nimbrel::i3s::SetSceneWriterLogSink(sink);
    set_ = true;
  }
  // A scope that was never set leaves the process's sink alone, which covers a job without a
  // message manager and one cancelled before it starts.
  ~LogSinkScope() {
    if (set_) nimbrel::i3s::SetSceneWriterLogSink(previous_);
  }

 private:
  bool set_ = false;
  ServerMsgMgr* previous_ = nullptr;
};

// Returns an empty Ref when the object cannot be created, so callers test the Ref and not an
// HRESULT.
Ref<IJSONObject> NewJsonObject() {
  Ref<IJSONObject> json;
  if (FAILED(PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID,
                                json.put_void())))
    return Ref<IJSONObject>();
  return json;
}

}  // namespace

// The order of the tests decides. Outside tile job mode a point cook shape wins even if the job
// also asks for an object cook: shape type 4 gives PointCook, while 9 has no bit in the mask and
// goes on to the next test. In tile job mode the shape is not looked at. What matches neither test
// becomes an area tile cache.
JobPath ChooseJobPath(bool tileJobMode, const JobOptionsResult& options, bool hasJobContext) {
  if (!tileJobMode && (IsPointCookShape(options.shapeType) || options.useFeatureTreeCooker))
    return JobPath::PointCook;
  if (options.objectCookJob && hasJobContext && !options.tileCacheJob) return JobPath::ObjectCook;
  return JobPath::AreaTileCache;
}

// Runs one job: parse the options, choose a path, cook, then wrap the cook result as JSON text for
// the caller. Parsing must come first, because it resets the process-wide writers and fills
// members such as featureLayer_ and layerUri_ that the cook reads.
HRESULT CacheGenerator::GenerateEx(IUnknown* container, LONG layerIndex, IEnvelope* area, LONG fromLevel,
                                   LONG toLevel, LONG deleteMode, ITrackCancel* trackCancel, BSTR options,
                                   BSTR* result) {
  Ref<IJSONObject> storeSettings = NewJsonObject();
  Ref<IJSONObject> parsedOptions = NewJsonObject();
  JobOptionsResult job;

  LogSinkScope sink;
  if (serverMsgMgr_ != nullptr) {
    // Cancellation is tested before the log sink is replaced, so a job cancelled here has touched
    // no process-wide state.
    if (serverMsgMgr_->CheckTrackCancel() == E_ABORT) return E_ABORT;
    // Every scene writer of the process logs to this job's manager while
    // the job runs.
    sink.Set(serverMsgMgr_);
  }

  const HRESULT parsed =
      ParseJobOptions(container, layerIndex, fromLevel, toLevel, options, storeSettings.get(), parsedOptions.get(), &job);
  // A cancel during parsing outranks a parse failure, so the caller sees E_ABORT and not the error
  // the parser returned.
  if (serverMsgMgr_ != nullptr && serverMsgMgr_->CheckTrackCancel() == E_ABORT) return E_ABORT;
  // Only failure codes stop the job. A success code other than S_OK, which the parser can return
  // when "id" was not read, still goes on to a cook path.
  if (FAILED(parsed)) return parsed;

  i3slib::i3s::LayerCookResult cookResult = nimbrel::jobs::NewObjectCookResult();
  cookResult.id = layerIndex;

  HRESULT hr = S_OK;
  switch (ChooseJobPath(tileJobMode_, job, static_cast<bool>(jobContext_))) {
    case JobPath::PointCook:
      hr = CookPointLayer(container, layerIndex, area, fromLevel, toLevel, deleteMode, trackCancel, options,
                          &cookResult, storeSettings.get(), job.outputFaceIndices, job.layerName);
      break;
    case JobPath::ObjectCook:
      hr = Do3DObjectCache(layerIndex, trackCancel, &cookResult, job.outputFaceIndices, job.layerName,
                           job.layerProperties.get(), parsedOptions.get(), job.partialUpdate);
      break;
    case JobPath::AreaTileCache:
      // This path answers directly: it makes no cook result and leaves the caller's result text as
      // it was.
      return GenerateTileCacheArea(area, fromLevel, toLevel, deleteMode, trackCancel, job.layerProperties.get());
  }
  if (FAILED(hr)) return hr;

  Ref<IJSONObject> json;
  hr = WriteLayerCookResultJson(cookResult, json.put());
  if (FAILED(hr)) return hr;
  // The job's answer names what it holds: {"LayerCookResult": {...}}.
  Ref<IJSONObject> answer = NewJsonObject();
  if (!answer) return E_OUTOFMEMORY;
  BSTR member = SysAllocString(u"LayerCookResult");
  hr = answer->AddObject(member, json.get());
  SysFreeString(member);
  if (FAILED(hr)) return hr;
  BSTR text = nullptr;
  hr = answer->ToString(&text);
  if (FAILED(hr)) return hr;
  if (result != nullptr) {
    // The old text is freed before it is replaced, so the caller must pass a BSTR that is null or
    // that it owns; an uninitialised one would be freed as if it were real.
    SysFreeString(*result);
    *result = text;
  } else {
    SysFreeString(text);
  }
  return S_OK;
}

// Fetches the layer, the job context and, when the context offers them, the layer's globe
// properties. A missing layer is an error, whereas a missing context is accepted and leaves the
// properties empty.
HRESULT CacheGenerator::FetchJobLayer(IUnknown* container, LONG layerIndex, Ref<ILayer>* layer, Ref<IUnknown>* context,
                                      Ref<ILayerGlobeProperties>* properties) {
  Ref<IJobContainer> jobContainer = QueryAs<IJobContainer>(container);
  if (!jobContainer) return E_INVALIDARG;
  HRESULT hr = jobContainer->get_Layer(layerIndex, layer->put());
  if (FAILED(hr)) return hr;
  if (!*layer) return E_INVALIDARG;
  hr = jobContainer->get_JobContext(context->put());
  if (FAILED(hr)) return hr;
  Ref<IUnknown> layers;
  if (*context && SUCCEEDED((*context)->QueryInterface(nimbrel::jobs::IID_JobLayerContext, layers.put_void())) &&
      layers) {
    hr = nimbrel::jobs::GetLayerGlobeProperties(layers.get(), layer->get(), properties->put());
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CacheGenerator::ParseJobOptions(IUnknown* container, LONG layerIndex, LONG fromLevel, LONG toLevel,
                                        BSTR optionsText, IJSONObject* storeSettings, IJSONObject* parsedOptions,
                                        JobOptionsResult* out) {
  // Cleared before anything can fail, so that no early return leaves the previous job's scene
  // writer as the current one.
  nimbrel::jobs::CurrentSceneLayerWriter() = nullptr;
  // A job never writes through the store writer a previous job left behind
  // (a job that failed before its last step does not delete it).
  nimbrel::jobs::SetCurrentCacheWriter(nullptr);

  Ref<ILayer> layer;
  Ref<IUnknown> context;
  HRESULT hr = FetchJobLayer(container, layerIndex, &layer, &context, &out->layerProperties);
  if (FAILED(hr)) return hr;

  featureLayer_ = QueryAs<IFeatureLayer>(layer.get());
  if (featureLayer_) {
    Ref<IFeatureClass> featureClass;
    if (SUCCEEDED(featureLayer_->get_FeatureClass(featureClass.put())) && featureClass) {
      LONG shapeType = 0;
      if (SUCCEEDED(featureClass->get_ShapeType(&shapeType))) out->shapeType = shapeType;
      // Statistics are prepared for point layers when the generator has options. The class is set
      // again only if it differs from the current one; CookPointLayer reads it for its statistics
      // step and clears it at the end.
      if (out->shapeType == 1 && options_ && nimbrel::jobs::StatisticsFeatureClass() != featureClass.get())
        nimbrel::jobs::SetStatisticsFeatureClass(featureClass.get());
    }
  }

  putref_Layer(layer.get());
  putref_LayerProperties(out->layerProperties.get());
  putref_JobContext(context.get());

  BSTR name = nullptr;
  if (SUCCEEDED(layer->get_Name(&name)) && name != nullptr) out->layerName = String(std::u16string_view(name, SysStringLen(name)));
  SysFreeString(name);

  if (parsedOptions != nullptr) {
    // Missing options are parsed as "{}", so a job without options is not logged as one with
    // unreadable JSON.
    const bool empty = optionsText == nullptr || SysStringLen(optionsText) == 0;
    BSTR braces = empty ? SysAllocString(u"{}") : nullptr;
    // A text that is not JSON is taken as one without "id"; the server log
    // says so.
    if (FAILED(parsedOptions->FromString(empty ? braces : optionsText)) && serverMsgMgr_ != nullptr)
      serverMsgMgr_->log(u"CacheGenerator.ParseJobOptions", u"The job options text could not be read as JSON.", 2,
                         4058);
    SysFreeString(braces);
  }
  // The generator can serve several jobs, so the last job's id must not survive one that has none.
  layerUri_.clear();
  BSTR id = nullptr;
  BSTR key = SysAllocString(u"id");
  hr = parsedOptions != nullptr ? parsedOptions->GetString(key, &id) : E_POINTER;
  SysFreeString(key);
  if (id != nullptr) layerUri_.assign(id, SysStringLen(id));
  SysFreeString(id);
  if (hr != S_OK) {
    // A job without "id": every flag stays clear and the shape type alone
    // decides its path.
    out->layerProperties = Ref<ILayerGlobeProperties>();
    return hr;
  }

  // An "id" that is present but empty also makes a tile cache job. The flag rules out the object
  // cook in ChooseJobPath and skips the scene writer setup below.
  out->tileCacheJob = layerUri_.empty() || tileJobMode_;
  if (!out->tileCacheJob) {
    hr = SetupSceneWriter(storeSettings, container, out->layerName, &out->partialUpdate);
    if (FAILED(hr)) return hr;
  }
  return ParseCookOptions(fromLevel, toLevel, out);
}
