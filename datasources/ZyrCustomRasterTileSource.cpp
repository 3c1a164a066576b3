/*
 * Passes a layer's own tiles through to the engine. The constructor takes the provider interface
 * from the layer and derives the source's pixel size from the resolution and the projected extent,
 * recording an error when either is unusable. GetTile then asks the provider for one tile, checks
 * the array, classifies its pixels and copies them out. The provider pointer is the state they
 * share: once CleanUp has dropped it, GetTile returns -1.
 */
#include "datasources/ZyrCustomRasterTileSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "datasources/DataSourceHost.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/orbicon/DataSet.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

template <class T>
T* Query(IUnknown* object) {
  // A non-null result carries a reference that the caller must release; a null object or an
  // unsupported interface gives null.
  if (object == nullptr) return nullptr;
  T* out = nullptr;
  if (FAILED(object->QueryInterface(T::kIID, reinterpret_cast<void**>(&out)))) return nullptr;
  return out;
}

template <class T>
void Drop(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// The bytes an array's data holds (every dimension times the element size);
// 0 for an array of another element size than 1 or 4 bytes.
uint64_t DataBytes(SAFEARRAY* array) {
  const UINT size = SafeArrayGetElemsize(array);
  if (size != 1 && size != 4) return 0;
  // The product is kept in 64 bits so that large dimensions do not wrap it in 32 bits and fail the
  // size check in GetTile.
  uint64_t bytes = size;
  const UINT dims = SafeArrayGetDim(array);
  if (dims == 0) return 0;
  for (UINT i = 0; i < dims; ++i) bytes *= array->rgsabound[i].cElements;
  return bytes;
}

}  // namespace

ZyrCustomRasterTileSource::ZyrCustomRasterTileSource(bool engineFlag, bool creationFlag, IUnknown* display,
                                                     IUnknown* layer)
    : ZyrDataSource(engineFlag, creationFlag, display, layer, kReadsDirectly) {
  provider_ = Query<ILayerDrawingKind>(layer);
  if (provider_ == nullptr) {
    SetError(1, "ZyrCustomRasterTileSource: Invalid argument(s)");
    return;
  }
  SetUpSize(layer);
}

void ZyrCustomRasterTileSource::SetUpSize(IUnknown* layer) {
  double D = 0.0;
  // D stays 0 if the call leaves it alone, so a failed call also ends at the default resolution.
  provider_->get_Resolution(&D);
  // Exactly 0 means "none given"; a negative or non-finite resolution can
  // give no size either and is treated the same way.
  if (!(D > 0.0) || !std::isfinite(D)) D = kDefaultResolution;

  const DataSourceHostServices host = GetDataSourceHostServices();
  ILayerExtentSource* extentSource = Query<ILayerExtentSource>(layer);
  IEnvelope* extent = nullptr;
  if (extentSource != nullptr) extentSource->get_Extent(&extent);
  Drop(extentSource);
  if (extent == nullptr) {
    SetError(1, "ZyrCustomRasterTileSource: Bad extent");
    return;
  }
  IUnknown* globe = nullptr;
  if (display_ != nullptr && host.getGlobe != nullptr) host.getGlobe(display_, &globe);
  IGlobeScene* scene = Query<IGlobeScene>(globe);
  ISpatialReference* reference = nullptr;
  if (scene != nullptr) scene->get_SpatialReference(&reference);
  // The formula below treats width and height as degrees, so the extent is first brought into the
  // globe's reference. Without a reference it is used as it came.
  if (reference != nullptr) extent->Project(reference);
  Drop(reference);
  Drop(scene);
  Drop(globe);
  double w = 0.0, h = 0.0;
  extent->get_Width(&w);
  extent->get_Height(&h);
  Drop(extent);

  // Pixels per degree: the arc length of one degree divided by the resolution. A radius of 6378137
  // and a D of 50 give about 2226, so an extent 10 degrees wide is about 22264 pixels.
  const double p = globeRadius_ * kPi / (180.0 * D);
  double W = p * w, H = p * h;
  // An extent without width or height has no size to refine (the factory
  // would divide by it).
  if (!(W > 0.0) || !(H > 0.0) || !std::isfinite(W) || !std::isfinite(H)) {
    SetError(1, "ZyrCustomRasterTileSource: Bad extent");
    return;
  }
  // Only a clearly smaller source is refined. A longer side of 20000 gives f = 5, so D goes from
  // 50 to 10 and the side to 100000; a side of 80000 gives 1.25 and stays, and one above 100000 is
  // not reduced.
  const double f = kMaximumSide / std::max(W, H);
  if (f > 1.5) {
    D /= f;
    W *= f;
    H *= f;
  }
  IUnknown* settings = nullptr;
  if (display_ != nullptr && host.getLayerGlobeProperties != nullptr)
    host.getLayerGlobeProperties(display_, layer, &settings);
  // This comes after the refinement, so the settings receive the D that matches the final size.
  if (ILayerGlobeProperties* properties = Query<ILayerGlobeProperties>(settings)) {
    properties->put_Resolution(D);
    properties->Release();
  }
  Drop(settings);
  SetSourceSize(static_cast<int>(W + 0.5), static_cast<int>(H + 0.5), 3);
  SetHasAlpha(true);
}

ZyrCustomRasterTileSource::~ZyrCustomRasterTileSource() {
  // While this body runs the object is still of this class, so a virtual call to CleanUp reaches
  // the version below. Drop nulls the pointer, which makes the last Drop harmless after a
  // clean-up.
  if (std::this_thread::get_id() == GetThreadId()) {
    CleanUp();
  } else {
    CleanUpOnOwnerThread();
  }
  Drop(provider_);
}

void ZyrCustomRasterTileSource::CleanUp() { Drop(provider_); }

int ZyrCustomRasterTileSource::GetTile(bool /*lockFlag*/, uint8_t* buffer, int* bytes, vozDataSet* dataSet, int face,
                                       int level, int row, int column, bool* hasData, bool* uniform) {
  if (dataSet == nullptr) dataSet = dataSet_;
  if (provider_ == nullptr || dataSet == nullptr || buffer == nullptr) return -1;
  const int t = dataSet->GetTileSize();
  if (t <= 0) return -1;
  // Puts this source's keyed objects into the shared set before the provider runs.
  RefreshLayerState();
  SAFEARRAY* array = nullptr;
  if (FAILED(provider_->GetTile(t, face, level, row, column, &array))) {
    // The array belongs to this method as soon as the provider hands it over, even along with a
    // failure code, so the error paths destroy it too.
    if (array != nullptr) SafeArrayDestroy(array);
    return -1;
  }
  if (array == nullptr) return -1;
  const uint64_t count = static_cast<uint64_t>(t) * static_cast<uint64_t>(t);
  void* data = nullptr;
  // The size is tested before the data is accessed: a tile size of 256 needs at least 262144
  // bytes. A larger array passes, and its extra bytes are ignored.
  if (DataBytes(array) < count * 4 || FAILED(SafeArrayAccessData(array, &data)) || data == nullptr) {
    SafeArrayDestroy(array);
    return -1;
  }
  const auto* pixels = static_cast<const uint8_t*>(data);
  // Uniform: every value equals the next one. Has data: some value has a
  // non-zero top byte; the search stops at the first one.
  const bool same = count < 2 || std::memcmp(pixels, pixels + 4, static_cast<size_t>((count - 1) * 4)) == 0;
  bool visible = false;
  // When all pixels are equal, the first one answers for the whole tile.
  for (uint64_t i = 0; i < (same ? 1 : count) && !visible; ++i) {
    uint32_t value = 0;
    std::memcpy(&value, pixels + i * 4, 4);
    visible = value >= 0x01000000u;
  }
  std::memcpy(buffer, pixels, static_cast<size_t>(count * 4));
  // The access lock has to go first, because SafeArrayDestroy refuses a locked array.
  SafeArrayUnaccessData(array);
  SafeArrayDestroy(array);
  if (hasData != nullptr) *hasData = visible;
  if (uniform != nullptr) *uniform = same;
  if (bytes != nullptr) *bytes = static_cast<int>(count * 4);
  return 0;
}
