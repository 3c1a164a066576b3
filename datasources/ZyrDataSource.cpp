#include "datasources/ZyrDataSource.h"

#include <cstdlib>
#include <thread>

#include "datasources/DataSourceHost.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/OverlayObject.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/SpatialReferencePrepare.h"

// ---- Block ----

Block::~Block() {
  if (ownsBuffer && buffer != nullptr) std::free(buffer);
}

void Block::Install(uint8_t* engineBuffer, int capacity) {
  if (ownsBuffer && buffer != nullptr) std::free(buffer);
  bufferCapacity = capacity;
  if (engineBuffer != nullptr) {
    buffer = engineBuffer;
    ownsBuffer = 0;
    return;
  }
  buffer = capacity > 0 ? static_cast<uint8_t*>(std::calloc(static_cast<size_t>(capacity), 1)) : nullptr;
  ownsBuffer = 1;
}

// ---- ZyrDataSource ----

ZyrDataSource::ZyrDataSource(bool engineFlag, bool creationFlag, IUnknown* display, IUnknown* layer, int32_t sourceKind)
    : vozDataSource(engineFlag), sourceKind_(sourceKind), creationFlag_(creationFlag ? 1 : 0), display_(display) {
  (void)layer;
  if (display_ != nullptr) display_->AddRef();
  PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, 0x17, IID_IUnknown,
                     reinterpret_cast<void**>(&spatialReferenceFactory_));
  engineManager_ = nullptr;
  globeRadius_ = kDefaultGlobeRadius;
  flagBytes_[0] = flagBytes_[1] = 0;
  const DataSourceHostServices host = GetDataSourceHostServices();
  if (display_ != nullptr && host.getGlobeRadius != nullptr) {
    double radius = 0;
    if (SUCCEEDED(host.getGlobeRadius(display_, &radius)) && radius > 0) globeRadius_ = radius;
  }
}

ZyrDataSource::~ZyrDataSource() {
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

void ZyrDataSource::RefreshLayerState() {}

void ZyrDataSource::CleanUpOnOwnerThread() {
  if (std::this_thread::get_id() == GetThreadId()) {
    CleanUp();
    return;
  }
  const DataSourceHostServices host = GetDataSourceHostServices();
  // The GL thread runs a job posted from itself at once (it would otherwise
  // wait for itself); without a GL thread the clean-up runs here.
  if (host.runOnGLThread == nullptr || !host.runOnGLThread(this, 1, nullptr)) CleanUp();
}

void ZyrDataSource::ResetOverlayObject() {
  const DataSourceHostServices host = GetDataSourceHostServices();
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
  auto query = [sr](REFIID iid) {
    IUnknown* p = nullptr;
    sr->QueryInterface(iid, reinterpret_cast<void**>(&p));
    return p;
  };
  if (auto* mode = static_cast<ISpatialReferencePrepareMode*>(query(__uuidof(ISpatialReferencePrepareMode)))) {
    mode->put_PrepareMode(0);
    mode->Release();
  }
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
