/*
 * Gathers what a tile source needs from its display and manages its lifetime. The constructor asks
 * the host services for the globe radius, the keyed objects and the layer's record, keeping the
 * defaults where a service is absent or fails. RefreshLayerState later adds the private keyed
 * objects to the shared set, and CleanUpOnOwnerThread routes the virtual CleanUp to the thread
 * that owns the source. Block, separately, holds a buffer that is either the engine's or its own.
 */
#include "datasources/ZyrDataSource.h"
#include "datasources/ComQuery.h"

#include <cstdlib>
#include <thread>

#include "datasources/DataSourceHost.h"
#include "layers/LayerInfo.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/Globe.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/objectmodel/OverlayObject.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/SpatialReferencePrepare.h"

// ---- Block ----

Block::~Block() {
  if (ownsBuffer && buffer != nullptr) std::free(buffer);
}

void Block::Install(uint8_t* engineBuffer, int capacity) {
  // The old buffer is freed here only if this block allocated it; an engine buffer is just
  // forgotten.
  if (ownsBuffer && buffer != nullptr) std::free(buffer);
  bufferCapacity = capacity;
  if (engineBuffer != nullptr) {
    buffer = engineBuffer;
    ownsBuffer = 0;
    return;
  }
  // The block's own buffer starts zeroed. A capacity of zero or less leaves it null although
  // ownsBuffer is set, which is why the frees also test the pointer.
  buffer = capacity > 0 ? static_cast<uint8_t*>(std::calloc(static_cast<size_t>(capacity), 1)) : nullptr;
  ownsBuffer = 1;
}

// ---- ZyrDataSource ----

namespace {

// A persistable object is cloned through a memory stream; any other is shared.
IUnknown* CloneOrShare(IUnknown* object) {
  IPersistStream* persist = QueryFrom<IPersistStream>(object);
  if (persist == nullptr) {
    object->AddRef();
    return object;
  }
  // The query only tests whether the object can be persisted; SaveObject is given the object
  // itself.
  persist->Release();
  IStream* stream = nullptr;
  IUnknown* clone = nullptr;
  if (SUCCEEDED(CreateMemoryStream(&stream)) && SUCCEEDED(SaveObject(stream, object))) {
    // Saving leaves the position behind the written bytes, so the stream must be rewound before
    // the load.
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    LoadObject(stream, IID_IUnknown, reinterpret_cast<void**>(&clone));
  }
  if (stream != nullptr) stream->Release();
  // A failure at any step falls back to sharing. Either way the caller receives exactly one
  // reference to release.
  if (clone == nullptr) {
    object->AddRef();
    return object;
  }
  return clone;
}

// Every pair of one set added to another.
void CopyPairs(IKeyedObjectSet* from, IKeyedObjectSet* to, bool clone) {
  if (from == nullptr || to == nullptr) return;
  // Restarts the enumeration, since an earlier pass may have left it at the end.
  from->Reset();
  LONG key = 0;
  IUnknown* object = nullptr;
  while (from->Next(&key, &object) == S_OK) {
    if (object != nullptr) {
      IUnknown* kept = clone ? CloneOrShare(object) : object;
      // The loop releases both kept and object. When they are the same pointer without cloning,
      // this extra reference keeps the second release from taking one that belongs to someone
      // else.
      if (!clone) kept->AddRef();
      to->Add(key, kept);
      kept->Release();
      object->Release();
    }
    // Cleared so that the released pointer cannot be used again if Next returns without setting
    // it.
    object = nullptr;
  }
}

bool SameObject(IUnknown* a, IUnknown* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a == b) return true;
  // COM guarantees one IUnknown pointer per object, while its other interface pointers may differ,
  // so only these two can be compared. Two nulls do not count as the same object.
  IUnknown* ia = QueryFrom<IUnknown>(a);
  IUnknown* ib = QueryFrom<IUnknown>(b);
  const bool same = ia != nullptr && ia == ib;
  if (ia != nullptr) ia->Release();
  if (ib != nullptr) ib->Release();
  return same;
}

}  // namespace

ZyrDataSource::ZyrDataSource(bool engineFlag, bool creationFlag, IUnknown* display, IUnknown* layer, int32_t sourceKind)
    : vozDataSource(engineFlag), sourceKind_(sourceKind), creationFlag_(creationFlag ? 1 : 0), display_(display) {
  if (display_ != nullptr) display_->AddRef();
  PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, 0x17, IID_IUnknown,
                     reinterpret_cast<void**>(&spatialReferenceFactory_));
  PlinCreateInstance(CLSID_KeyedObjectSet, nullptr, 0x17, IID_IUnknown, reinterpret_cast<void**>(&keyedObjectSet_));
  engineManager_ = nullptr;
  // Set before the early return below, so a source without a display still has a usable radius;
  // the host's value replaces it only when it is positive.
  globeRadius_ = kDefaultGlobeRadius;
  flagBytes_[0] = flagBytes_[1] = 0;
  if (display_ == nullptr) return;
  const DataSourceHostServices host = GetDataSourceHostServices();
  if (host.getGlobeRadius != nullptr) {
    double radius = 0;
    if (SUCCEEDED(host.getGlobeRadius(display_, &radius)) && radius > 0) globeRadius_ = radius;
  }
  // A private copy of the globe's keyed objects (persistable ones cloned).
  IUnknown* globe = nullptr;
  if (host.getGlobe != nullptr && SUCCEEDED(host.getGlobe(display_, &globe)) && globe != nullptr) {
    IKeyedObjectSetSource* source = QueryFrom<IKeyedObjectSetSource>(globe);
    IKeyedObjectSet* globeSet = nullptr;
    if (source != nullptr) source->get_KeyedObjects(&globeSet);
    IKeyedObjectSet* own = QueryFrom<IKeyedObjectSet>(keyedObjectSet_);
    // Cloning here keeps later changes to the globe's persistable objects out of this source's
    // set; objects that cannot be cloned remain shared.
    CopyPairs(globeSet, own, true);
    if (own != nullptr) own->Release();
    if (globeSet != nullptr) globeSet->Release();
    if (source != nullptr) source->Release();
    globe->Release();
  }
  // The display's record of the layer: by pointer or by COM identity.
  LayerInfo* const* records = nullptr;
  int count = 0;
  if (layer != nullptr && host.getLayerRecords != nullptr && host.getLayerRecords(display_, &records, &count)) {
    for (int i = 0; i < count; ++i) {
      LayerInfo* record = records[i];
      if (record != nullptr && (record->layer == layer || SameObject(record->layer, layer))) {
        // The first match wins. The record and its data set are stored without taking a reference,
        // so the destructor does not release them.
        layerRecord_ = record;
        dataSet_ = record->dataSet;
        break;
      }
    }
  }
}

ZyrDataSource::~ZyrDataSource() {
  ReleaseSelectionSlots();
  ReleaseMember(keyedObjectSet_);
  ReleaseMember(spatialReferenceFactory_);
  ReleaseMember(overlayObject_);
  ReleaseMember(display_);
}

void ZyrDataSource::ReleaseMember(IUnknown*& member) {
  if (member != nullptr) member->Release();
  member = nullptr;
}

int ZyrDataSource::RenderTile(bool, vozDataSet*, int, int, int, int, Block*) { return -1; }
bool ZyrDataSource::QueryFlag() { return false; }
int ZyrDataSource::BuildLabels(void*, bool, void*) { return 0; }

void ZyrDataSource::RefreshLayerState() {
  IKeyedObjectSetSource* factory = QueryFrom<IKeyedObjectSetSource>(spatialReferenceFactory_);
  if (factory == nullptr) return;
  IKeyedObjectSet* processSet = nullptr;
  factory->get_KeyedObjects(&processSet);
  IKeyedObjectSet* own = QueryFrom<IKeyedObjectSet>(keyedObjectSet_);
  // Shares the objects instead of cloning them, so repeated refreshes create no new copies.
  // CopyPairs accepts null sets, so neither query needs a check of its own.
  CopyPairs(own, processSet, false);
  if (own != nullptr) own->Release();
  if (processSet != nullptr) processSet->Release();
  factory->Release();
}

void ZyrDataSource::CleanUpOnOwnerThread() {
  if (std::this_thread::get_id() == GetThreadId()) {
    CleanUp();
    return;
  }
  // A false result from the host means the job was not taken, and CleanUp then runs on the calling
  // thread.
  const DataSourceHostServices host = GetDataSourceHostServices();
  // The GL thread runs a job posted from itself at once (it would otherwise
  // wait for itself); without a GL thread the clean-up runs here.
  if (host.runOnGLThread == nullptr || !host.runOnGLThread(this, 1, nullptr)) CleanUp();
}

void ZyrDataSource::ResetOverlayObject() {
  const DataSourceHostServices host = GetDataSourceHostServices();
  // Looks first for the display's existing overlay object and creates one only if there is none,
  // handing it to the display so that both use the same object. The pointer is kept, so later
  // calls go straight to the reset.
  if (overlayObject_ == nullptr && display_ != nullptr) {
    if (host.getOverlayObject != nullptr) host.getOverlayObject(display_, &overlayObject_);
    if (overlayObject_ == nullptr &&
        SUCCEEDED(PlinCreateInstance(CLSID_OverlayObject, nullptr, 0x17, IID_IUnknown,
                                     reinterpret_cast<void**>(&overlayObject_))) &&
        host.putOverlayObject != nullptr) {
      host.putOverlayObject(display_, overlayObject_);
    }
  }
  if (overlayObject_ == nullptr) return;
  IOverlayObject* overlay = nullptr;
  if (SUCCEEDED(overlayObject_->QueryInterface(__uuidof(IOverlayObject), reinterpret_cast<void**>(&overlay)))) {
    overlay->Reset();
    overlay->put_CheckInterval(0);
    overlay->Release();
  }
}

void PrepareSpatialReference(ISpatialReference* sr) {
  if (sr == nullptr) return;
  // The pointer is typed as IUnknown but is really the interface asked for, so each cast below
  // must name the same interface as its query. A non-null result holds a reference to release.
  auto query = [sr](REFIID iid) {
    IUnknown* p = nullptr;
    sr->QueryInterface(iid, reinterpret_cast<void**>(&p));
    return p;
  };
  // An interface that the reference does not support is skipped without an error.
  if (auto* mode = static_cast<ISpatialReferencePrepareMode*>(query(__uuidof(ISpatialReferencePrepareMode)))) {
    mode->put_PrepareMode(0);
    mode->Release();
  }
  // The two SetDefaults calls sit inside this branch: without the value interface neither is
  // tried, while each of them is independent of the other.
  if (auto* value = static_cast<ISpatialReferencePrepareValue*>(query(__uuidof(ISpatialReferencePrepareValue)))) {
    value->put_PrepareValue(-1);
    value->Release();
    if (auto* third =
            static_cast<ISpatialReferenceDefaultsA*>(query(__uuidof(ISpatialReferenceDefaultsA)))) {
      third->SetDefaults();
      third->Release();
    }
    if (auto* fourth =
            static_cast<ISpatialReferenceDefaultsB*>(query(__uuidof(ISpatialReferenceDefaultsB)))) {
      fourth->SetDefaults();
      fourth->Release();
    }
  }
}
