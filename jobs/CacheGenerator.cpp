/*
 * Holds the settings and the life cycle of a COM object that generates cache tiles. The setters
 * store layer, job context, options and resume position; GenerateTiles and GenerateInArea pass
 * through Generate, which ends in GenerateEx. Tile bytes arrive through Write and go to the first
 * block claim, if one is held. The engine pointers are borrowed from the job context, so both are
 * replaced and released together. ReleaseJobObjects is the teardown shared by the destructor and
 * Exit.
 */
#include "jobs/CacheGenerator.h"

#include <cstdlib>
#include <filesystem>
#include <new>

#include "jobs/JobContext.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/procyra/ServerMsgMgr.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// Hands out a held reference (E_POINTER for a null out pointer).
template <class I>
HRESULT HandOutHeld(const Ref<I>& held, I** out) {
  if (out == nullptr) return E_POINTER;
  // The result is S_OK even when nothing is held, so callers have to look at the pointer as well.
  held.CopyTo(out);
  return S_OK;
}

}  // namespace

CacheGenerator::CacheGenerator(IUnknown* outer) : velmar::Unknown(outer) {
  areaPieces_.reserve(8);
}

CacheGenerator::~CacheGenerator() {
  ReleaseJobObjects();
  // A block tile still claimed belongs to a write that did not finish: its
  // claim goes with it, so no partial tile is left.
  ReleaseBlockFiles(16, S_OK);
}

HRESULT CacheGenerator::ReleaseBlockFiles(int count, HRESULT result) {
  // At most 16 claims exist, enough for a block of 4 x 4 tiles. The given result is passed through
  // unchanged, so a failing caller can clean up and return in one statement.
  for (int i = 0; i < count && i < 16; ++i) blockClaims_[i].Abandon();
  return result;
}

const WCHAR* CacheGenerator::GetClassName() { return u"CacheGenerator"; }

// Creatable classes of the library answer their class id (hosts and the
// registration rely on it).
HRESULT CacheGenerator::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = CLSID_CacheGenerator;
  return S_OK;
}

HRESULT CacheGenerator::InternalQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  // An older interface id is answered with the pointer of its extended interface, which holds only
  // while the extended one derives from the older. Ids not listed here go to the base class.
  if (riid == IGlobeTileGeneratorStatus1::kIID || riid == IGlobeTileGeneratorStatus::kIID)
    return GiveInterface(static_cast<IGlobeTileGeneratorStatus1*>(this), ppv);
  if (riid == IGlobeTileGeneratorEx::kIID) return GiveInterface(static_cast<IGlobeTileGeneratorEx*>(this), ppv);
  if (riid == IGlobeTileGenerator3::kIID || riid == IGlobeTileGenerator::kIID)
    return GiveInterface(static_cast<IGlobeTileGenerator3*>(this), ppv);
  if (riid == IGlobeTileGeneratorImpl::kIID) return GiveInterface(static_cast<IGlobeTileGeneratorImpl*>(this), ppv);
  return velmar::Unknown::InternalQueryInterface(riid, ppv);
}

// Takes the bytes of the claimed tile. True does not prove that they were stored: data for another
// tile is dropped and still reported as success. A null name skips both name checks and goes to
// the claimed tile.
bool CacheGenerator::Write(const char16_t* name, const void* buffer, int size) {
  if (name != nullptr) {
    size_t n = 0;
    while (name[n] != 0) ++n;
    // Refuses names with a three-character extension, such as "a.bin", where the dot is the fourth
    // character from the end. This comes before the claim is looked at.
    if (n >= 4 && name[n - 4] == u'.') return false;
  }
  if (size < 0) return false;
  // With no tile claimed there is nowhere to put data, so only an empty write succeeds.
  if (!blockClaims_[0].Claimed()) return size == 0;
  // The engine also writes the other tiles a feature run reaches (the
  // processing tile, its other levels); they are each made under their own
  // claim when the walk comes to them, so only the claimed tile is taken.
  if (name != nullptr &&
      std::filesystem::path(orbicon::PathToUtf8(name)).lexically_normal() !=
          std::filesystem::path(blockClaims_[0].TilePath()).lexically_normal())
    return true;
  return size == 0 || blockClaims_[0].Write(buffer, static_cast<size_t>(size));
}

// ---- status ----

HRESULT CacheGenerator::putref_Messages(IUnknown* messages) {
  messages_ = messages;
  return S_OK;
}

HRESULT CacheGenerator::put_ServerMsgMgr(ServerMsgMgr* manager) {
  serverMsgMgr_ = manager;
  // A manager without messages, or a null one, leaves the messages set earlier in place.
  if (manager != nullptr && manager->messages() != nullptr) putref_Messages(manager->messages());
  return S_OK;
}

// ---- object ----

HRESULT CacheGenerator::get_Object(IUnknown** object) {
  // With no object held the out pointer is left untouched and the result is still S_OK, so callers
  // should start with a null pointer.
  if (object != nullptr && object_) object_.CopyTo(object);
  return S_OK;
}

HRESULT CacheGenerator::putref_Object(IUnknown* object) {
  // Unlike the layer and the job context, the object cannot be cleared by passing null.
  if (object == nullptr) return E_POINTER;
  object_ = Ref<IUnknown>(object);
  return S_OK;
}

// ---- accessors ----

HRESULT CacheGenerator::get_Layer(ILayer** layer) { return HandOutHeld(layer_, layer); }

HRESULT CacheGenerator::putref_Layer(ILayer* layer) {
  layer_ = Ref<ILayer>(layer);
  // Runs even when the same layer is set again, so that cache objects kept from the previous layer
  // are not used with the new one.
  ReleaseCacheObjects();
  return S_OK;
}

HRESULT CacheGenerator::get_LayerProperties(ILayerGlobeProperties** properties) {
  return HandOutHeld(layerProperties_, properties);
}

HRESULT CacheGenerator::putref_LayerProperties(ILayerGlobeProperties* properties) {
  layerProperties_ = Ref<ILayerGlobeProperties>(properties);
  return S_OK;
}

HRESULT CacheGenerator::get_JobContext(IUnknown** context) { return HandOutHeld(jobContext_, context); }

HRESULT CacheGenerator::putref_JobContext(IUnknown* context) {
  jobContext_ = Ref<IUnknown>(context);
  // The engine manager, codec and handler are borrowed from the context and
  // valid only while it is held: a context without the engine interface
  // leaves none of the previous context's behind.
  engineManager_ = nullptr;
  codecLibrary_ = nullptr;
  handler_ = nullptr;
  Ref<IUnknown> engine;
  if (context != nullptr && SUCCEEDED(context->QueryInterface(nimbrel::jobs::IID_JobEngineContext, engine.put_void())) &&
      engine) {
    vozManager* manager = nullptr;
    DataLibrary* library = nullptr;
    void* handler = nullptr;
    // Each pointer is fetched on its own, and a failed call leaves just that member null. Users
    // must therefore test the one they need, not merely that a context is set.
    if (SUCCEEDED(nimbrel::jobs::GetEngineManager(engine.get(), &manager))) engineManager_ = manager;
    if (SUCCEEDED(nimbrel::jobs::GetDataLibrary(engine.get(), &library))) codecLibrary_ = library;
    if (SUCCEEDED(nimbrel::jobs::GetMultiLODHandler(engine.get(), &handler)))
      handler_ = static_cast<MLT::MLT_Handler*>(handler);
  }
  return S_OK;
}

HRESULT CacheGenerator::get_ResumePosition(LONG* face, LONG* level, LONG* row, LONG* column) {
  // All four pointers are tested before the first store, so a failing call writes nothing.
  if (face == nullptr || level == nullptr || row == nullptr || column == nullptr) return E_POINTER;
  *face = resumeFace_;
  *level = resumeLevel_;
  *row = resumeRow_;
  *column = resumeColumn_;
  return S_OK;
}

HRESULT CacheGenerator::put_ResumePosition(LONG face, LONG level, LONG row, LONG column) {
  resumeFace_ = face;
  resumeLevel_ = level;
  resumeRow_ = row;
  resumeColumn_ = column;
  return S_OK;
}

HRESULT CacheGenerator::get_TilesPerCall(LONG* tiles) {
  if (tiles == nullptr) return E_POINTER;
  *tiles = tilesPerCall_;
  return S_OK;
}

HRESULT CacheGenerator::put_TilesPerCall(LONG tiles) {
  // Zero and negative counts are refused and the previous value stays.
  if (tiles < 1) return E_INVALIDARG;
  tilesPerCall_ = tiles;
  return S_OK;
}

HRESULT CacheGenerator::get_TilesDone(LONG* tiles) {
  if (tiles == nullptr) return E_POINTER;
  *tiles = tilesDone_;
  return S_OK;
}

HRESULT CacheGenerator::put_TimeInfo(BSTR timeInfo) {
  // Null and empty text differ here: null means no time info, while an empty string sets
  // hasTimeInfo_ with an empty text.
  if (timeInfo == nullptr) {
    timeInfo_.clear();
    hasTimeInfo_ = false;
  } else {
    // The length comes from the BSTR, so zero characters inside the text are kept.
    timeInfo_.assign(timeInfo, SysStringLen(timeInfo));
    hasTimeInfo_ = true;
  }
  return S_OK;
}

HRESULT CacheGenerator::Exit() {
  // std::exit does not unwind the stack or destroy objects on the heap, so the job objects are
  // released by hand first. The call does not return to its caller.
  ReleaseJobObjects();
  std::exit(0);
}

// ---- generation entries ----

HRESULT CacheGenerator::Generate(IUnknown* container, LONG layerIndex, IEnvelope* area, LONG fromLevel,
                                 LONG toLevel, LONG deleteMode, ITrackCancel* trackCancel) {
  // The mode is set before GenerateEx runs and is not reset here afterwards.
  tileJobMode_ = true;
  BSTR result = nullptr;
  BSTR empty = SysAllocString(u"");
  const HRESULT hr =
      GenerateEx(container, layerIndex, area, fromLevel, toLevel, deleteMode, trackCancel, empty, &result);
  SysFreeString(empty);
  // The result text is not passed on. SysFreeString accepts null, so no test is needed when none
  // was set.
  SysFreeString(result);
  return hr;
}

HRESULT CacheGenerator::GenerateTiles(IUnknown* container, LONG layerIndex, IEnvelope* area, LONG fromLevel,
                                      LONG toLevel, ITrackCancel* trackCancel) {
  return Generate(container, layerIndex, area, fromLevel, toLevel, 0, trackCancel);
}

HRESULT CacheGenerator::GenerateInArea(IUnknown* container, LONG layerIndex, IGeometry* geometry, LONG fromLevel,
                                       LONG toLevel, LONG deleteMode, ITrackCancel* trackCancel) {
  // No geometry means no work, which counts as success.
  if (geometry == nullptr) return S_OK;
  Ref<IEnvelope> envelope = QueryAs<IEnvelope>(geometry);
  // A geometry that is itself an envelope is used directly. Any other shape is kept in
  // areaGeometry_, and its bounding envelope is what Generate receives.
  const bool areaCall = !envelope;
  if (areaCall) {
    PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_INPROC_SERVER, IEnvelope::kIID, envelope.put_void());
    // Generate has no parameter for the shape, so the mode and the geometry must be stored before
    // it is called.
    areaMode_ = true;
    areaGeometry_ = Ref<IGeometry>(geometry);
    if (envelope) geometry->QueryEnvelope(envelope.get());
  }
  const HRESULT hr = Generate(container, layerIndex, envelope.get(), fromLevel, toLevel, deleteMode, trackCancel);
  // Reset on success and on failure alike, so that a later plain Generate is not taken for an area
  // call.
  areaMode_ = false;
  // Success codes other than S_OK, such as S_FALSE, are reported as S_OK.
  return FAILED(hr) ? hr : S_OK;
}

// ---- options ----

HRESULT CacheGenerator::put_Properties(LONG mode, IJSONObject* options) {
  options_ = Ref<IJSONObject>(options);
  // A writer type of 1 is not changed by mode, and its property set is added to. For the others
  // mode 1 gives 0, any other mode gives 2, and a new set keeps options of an earlier call from
  // lingering.
  if (writerType_ != 1) {
    writerType_ = mode == 1 ? 0u : 2u;
    optionPropertySet_ = Ref<IPropertySet>();
    if (FAILED(PlinCreateInstance(CLSID_PropertySet, nullptr, CLSCTX_INPROC_SERVER, IPropertySet::kIID,
                                  optionPropertySet_.put_void())) ||
        !optionPropertySet_) {
      optionPropertySet_ = Ref<IPropertySet>();
      return E_FAIL;
    }
  }
  // The second test matters for writer type 1, which skips the creation above and may have no set.
  if (options == nullptr || !optionPropertySet_) return S_OK;
  LONG count = 0;
  if (FAILED(options->get_MemberCount(&count))) return S_OK;
  for (LONG i = 0; i < count; ++i) {
    BSTR name = nullptr;
    VARIANT value;
    VariantInit(&value);
    if (SUCCEEDED(options->GetMember(i, &name, &value))) optionPropertySet_->SetProperty(name, value);
    // Name and value are freed in each round, also after a failed GetMember; their initialization
    // above is what makes that valid.
    SysFreeString(name);
    VariantClear(&value);
  }
  return S_OK;
}

HRESULT CacheGenerator::putref_PropertySet(IPropertySet* properties) {
  // The set is held by reference, so options that put_Properties adds under writer type 1 appear
  // in the caller's object too.
  optionPropertySet_ = Ref<IPropertySet>(properties);
  if (properties == nullptr) return S_OK;
  VARIANT value;
  VariantInit(&value);
  BSTR name = SysAllocString(u"type");
  if (SUCCEEDED(properties->GetProperty(name, &value))) {
    // Only 16- and 32-bit integers are read; any other kind leaves writerType_ as it was. A stored
    // 1 makes later put_Properties calls keep this set.
    if (value.vt == VT_I2) writerType_ = static_cast<unsigned>(static_cast<LONG>(value.iVal));
    else if (value.vt == VT_I4) writerType_ = static_cast<unsigned>(value.lVal);
  }
  SysFreeString(name);
  VariantClear(&value);
  return S_OK;
}

// ---- life cycle ----

void CacheGenerator::ReleaseJobObjects() {
  // The scene writer and the cache objects go first, while the job context is still held and the
  // engine pointers borrowed from it are valid.
  ReleaseSceneWriter();
  ReleaseCacheObjects();
  jobContext_ = Ref<IUnknown>();
  // Nulled together with the context, since nothing keeps their targets alive for this object any
  // longer.
  engineManager_ = nullptr;
  codecLibrary_ = nullptr;
  handler_ = nullptr;
  layer_ = Ref<ILayer>();
  layerProperties_ = Ref<ILayerGlobeProperties>();
  areaPieces_.clear();
  // clear keeps the capacity, so this asks for the memory back as well.
  areaPieces_.shrink_to_fit();
}
