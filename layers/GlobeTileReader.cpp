/*
 * Gives tile access to a layer through the tile source that the layer itself provides, and saves
 * and restores that link in a stream. putref_TileSource is the central step: it stores the layer
 * and both parameters, then asks the layer for its source, and Load ends in the same call.
 * ReadTile works once a source was found and param1 is set. The layer and the source are held as
 * counted references, replaced through SetLayer and SetTileSource. param2 plays no part in
 * reading; it is stored, returned and persisted.
 */
#include "layers/GlobeTileReader.h"

#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/TileSource.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/plinthos/StreamVersion.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// The persisted version for each document release from the first on.
constexpr LONG kSaveVersions[kOrvaneVersionCount] = {-1, -1, -1, 1, 1, 1};
// Releases from this one on can hold a tile reader.
constexpr LONG kFirstSupportedRelease = velmarOrvaneVersion330;
// The fixed fields: version, param1, param2.
constexpr ULONGLONG kFixedBytes = sizeof(int16_t) + 2 * sizeof(uint32_t);
// What an object stream adds around an object's own bytes beyond a plain
// stream's class id (its record tag).
constexpr ULONGLONG kObjectFramingBytes = sizeof(uint32_t);

}  // namespace

GlobeTileReader::GlobeTileReader(IUnknown* outer) : velmar::Unknown(outer) {}

GlobeTileReader::~GlobeTileReader() {
  // Passing null to both setters releases what is held, the source before the layer that supplied
  // it.
  SetTileSource(nullptr);
  SetLayer(nullptr);
}

HRESULT GlobeTileReader::InternalQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IGlobeTileReader::kIID) return GiveInterface(static_cast<IGlobeTileReader*>(this), ppv);
  if (riid == IPersistStream::kIID) return GiveInterface(static_cast<IPersistStream*>(this), ppv);
  if (riid == IDocumentVersionSupport::kIID) return GiveInterface(static_cast<IDocumentVersionSupport*>(this), ppv);
  return Unknown::InternalQueryInterface(riid, ppv);
}

const WCHAR* GlobeTileReader::GetClassName() { return u"GlobeTileReader"; }

HRESULT GlobeTileReader::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_GlobeTileReader;
  return S_OK;
}

void GlobeTileReader::SetTileSource(IUnknown* source) {
  // The new source is counted before the old one is released, so passing the pointer already held
  // cannot destroy it in between.
  if (source != nullptr) source->AddRef();
  if (m_tileSource != nullptr) m_tileSource->Release();
  m_tileSource = source;
}

void GlobeTileReader::SetLayer(IUnknown* layer) {
  // The same layer again changes nothing, so its count stays at the one reference held here.
  if (layer == m_layer) return;
  if (layer != nullptr) layer->AddRef();
  if (m_layer != nullptr) m_layer->Release();
  m_layer = layer;
}

HRESULT GlobeTileReader::putref_TileSource(IUnknown* layer, uint32_t param1, uint32_t param2) {
  if (layer == nullptr) return E_POINTER;
  // Layer and parameters are stored before the lookup, so they stay changed when it fails, and
  // Save still writes them.
  SetLayer(layer);
  m_param1 = param1;
  m_param2 = param2;
  auto provider = QueryAs<ITileSourceProvider>(layer);
  if (!provider) return E_FAIL;
  Ref<IUnknown> object;
  const HRESULT hr = provider->get_TileSourceObject(object.put());
  if (FAILED(hr)) return hr;  // the source held before stays
  if (!object) {
    SetTileSource(nullptr);
    return E_FAIL;
  }
  // An object without IGlobeTileSource gives an empty source here: the old source is dropped and
  // the call ends in E_FAIL.
  auto source = QueryAs<IGlobeTileSource>(object.get());
  SetTileSource(source.get());
  return source ? S_OK : E_FAIL;
}

HRESULT GlobeTileReader::ReadTile(uint32_t face, uint32_t level, int32_t row, uint32_t column, VARIANT* tile) {
  if (tile == nullptr) return E_POINTER;
  if (m_tileSource == nullptr || m_param1 == kNotSet) return E_FAIL;
  // The cast relies on m_tileSource being set just from null or from an IGlobeTileSource pointer;
  // storing another interface in SetTileSource would break it.
  return static_cast<IGlobeTileSource*>(m_tileSource)->ReadTile(m_param1, face, level, row, column, tile);
}

HRESULT GlobeTileReader::get_Param1(uint32_t* param1) {
  if (param1 == nullptr) return E_POINTER;
  *param1 = m_param1;
  return S_OK;
}

HRESULT GlobeTileReader::get_Param2(uint32_t* param2) {
  if (param2 == nullptr) return E_POINTER;
  *param2 = m_param2;
  return S_OK;
}

HRESULT GlobeTileReader::Load(IStream* stream) {
  if (stream == nullptr) return E_POINTER;
  int16_t version = 0;
  HRESULT hr = PlinStreamRead(stream, &version);
  if (FAILED(hr)) return hr;
  // The version is signed, so -1 and 1 both pass and 2 is refused. The same fields are read for
  // either version.
  if (version > 1) return E_FAIL;
  uint32_t param1 = 0, param2 = 0;
  if (FAILED(hr = PlinStreamRead(stream, &param1))) return hr;
  if (FAILED(hr = PlinStreamRead(stream, &param2))) return hr;
  // Members change once the three fixed fields have been read; a stream that ends earlier leaves
  // the reader as it was.
  m_param1 = param1;
  m_param2 = param2;
  // The tile source belongs to the layer it came from: both go together.
  SetTileSource(nullptr);
  SetLayer(nullptr);
  Ref<IUnknown> layer;
  hr = LoadObject(stream, ILayerIdentity::kIID, layer.put_void());
  if (FAILED(hr)) return hr;
  // A reader saved without a layer loads as S_FALSE, with its parameters restored and no tile
  // source.
  if (!layer) return S_FALSE;
  // SetLayer takes its own reference inside this call, so the local one may end on return.
  return putref_TileSource(layer.get(), param1, param2);
}

HRESULT GlobeTileReader::Save(IStream* stream, BOOL clearDirty) {
  if (stream == nullptr) return E_POINTER;
  const LONG release = PlinStreamGetDocumentVersion(stream);
  // The table is chosen by the stream's document release, not by this object, so one reader can be
  // written as -1 to one stream and as 1 to another.
  const int16_t version = static_cast<int16_t>(PlinStreamGetSaveVersion(release, kSaveVersions));
  HRESULT hr = PlinStreamWrite(stream, version);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = PlinStreamWrite(stream, static_cast<uint32_t>(m_param1)))) return hr;
  if (FAILED(hr = PlinStreamWrite(stream, static_cast<uint32_t>(m_param2)))) return hr;
  if (FAILED(hr = SaveObject(stream, m_layer, clearDirty))) return hr;
  return S_OK;
}

// Adds up an upper size for Save. The fixed fields take 2 + 4 + 4 = 10 bytes and the framing 4.
// Without a layer a 16-byte class id is counted, giving 30; a layer that fills 100 bytes in memory
// gives 114.
HRESULT GlobeTileReader::GetSizeMax(ULARGE_INTEGER* size) {
  if (size == nullptr) return E_POINTER;
  // The layer's own bytes are measured by saving it once into memory.
  ULONGLONG layerBytes = sizeof(CLSID);
  if (m_layer != nullptr) {
    Ref<IStream> memory;
    HRESULT hr = CreateMemoryStream(memory.put());
    if (FAILED(hr)) return hr;
    // FALSE keeps this trial save from clearing the layer's dirty state, since nothing has been
    // stored for good.
    if (FAILED(hr = SaveObject(memory.get(), m_layer, FALSE))) return hr;
    STATSTG stat{};
    // STATFLAG_NONAME leaves the name out of the result, so there is no string to free.
    if (FAILED(hr = memory->Stat(&stat, STATFLAG_NONAME))) return hr;
    layerBytes = stat.cbSize.QuadPart;
  }
  size->QuadPart = kFixedBytes + kObjectFramingBytes + layerBytes;
  return S_OK;
}

// An unsupported release is not an error: the result is S_OK and the answer is in supported.
HRESULT GlobeTileReader::IsSupported(LONG release, VARIANT_BOOL* supported) {
  if (supported == nullptr) return E_POINTER;
  *supported = release >= kFirstSupportedRelease ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT GlobeTileReader::GetDefaultVersion(LONG* release) {
  if (release == nullptr) return E_POINTER;
  *release = 0;
  return S_OK;
}
