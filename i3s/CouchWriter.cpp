/*
 * Maps scene layer node resources to store paths and moves their bytes through a CacheWriter. The
 * node calls pick the path, and whether it names a document, from the bits of
 * params->resourceFlags, so params must be filled in before each of them. The store is created on
 * first need and then kept, while the maintenance calls replace it with a new one. WriteResource
 * and ReadResource take a finished path and need a store that already exists. Byte counters record
 * what came in and what the store reports as written.
 */
#include "i3s/CouchWriter.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "i3s/SpkWriter.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/MemoryBlob.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/procyra/ServerMsgMgr.h"

namespace i3s {

using nimbrel::om::Ref;

namespace {

// Shared by the whole process. Each writer copies the pointer in its constructor, so a sink set
// later reaches only writers made after that. Nothing here deletes the sink.
std::atomic<ServerMsgMgr*> g_logSink{nullptr};

// Looks at bytes 1 to 3 only. Null data or fewer than 4 bytes gives false before any byte is read.
bool IsPng(const uint8_t* data, uint64_t size) {
  return data && size >= 4 && data[1] == 'P' && data[2] == 'N' && data[3] == 'G';
}

bool IsKtx2(const uint8_t* data, uint64_t size) {
  static const uint8_t magic[7] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x32, 0x30};
  return data && size >= 7 && std::memcmp(data, magic, 7) == 0;
}

}  // namespace

ServerMsgMgr* i3s2Couch::ProcessLogSink() { return g_logSink.load(); }

i3s2Couch::i3s2Couch(bool textureNames) : newTextureNames(textureNames), logSink(g_logSink.load()) {
  AllocateByteCounters();
}

i3s2Couch::~i3s2Couch() {
  store.reset();  // the document store client flushes its buffered documents
}

// An existing store is returned as it is, so withSource matters only for the call that creates it.
// A store first made by a read has no feature source, and later writes use that same store. A
// source without IFeatureLayer is passed on as null instead of failing the call.
bool i3s2Couch::EnsureStore(bool withSource) {
  if (store) return true;
  if (!params) return false;
  Ref<IUnknown> source;
  if (withSource && params->source) {
    IFeatureLayer* layer = nullptr;
    if (SUCCEEDED(params->source->QueryInterface(IFeatureLayer::kIID, reinterpret_cast<void**>(&layer))) && layer)
      source = Ref<IUnknown>(layer, false);
  }
  store = std::make_unique<CacheWriter>(params->storeProperties, source.get(), nullptr, false);
  return true;
}

// The old store is destroyed before the new one is built, so its buffered documents are flushed
// first. The new store stays in place for later calls, with no feature source and with its
// switches back at their defaults.
bool i3s2Couch::FreshStore() {
  if (!params) return false;
  store.reset();
  store = std::make_unique<CacheWriter>(params->storeProperties, nullptr, nullptr, false);
  return true;
}

// Returns 1 when the store is not a document store, which still passes SUCCEEDED. Only
// VARIANT_TRUE (-1) switches the option on; a plain 1 counts as off.
int i3s2Couch::EnableCurrentRev(VARIANT_BOOL on) {
  if (!EnsureStore(true)) return E_FAIL;
  if (store->storeType != CacheWriter::kNoSql) return 1;
  return store->couchClient.EnableCurrentRev(on == VARIANT_TRUE);
}

int i3s2Couch::EnableBufferedIO(VARIANT_BOOL on) {
  if (!EnsureStore(true)) return E_FAIL;
  if (store->storeType != CacheWriter::kNoSql) return 1;
  return store->couchClient.EnableBufferedIO(on == VARIANT_TRUE);
}

// Does not create a store: without one there is nothing to flush and the result is E_FAIL. Other
// store types report 0.
HRESULT i3s2Couch::FlushBuffer() {
  if (!store) return E_FAIL;
  if (store->storeType == CacheWriter::kNoSql) return store->couchClient.FlushDocBuffer();
  return 0;
}

HRESULT i3s2Couch::WriteNodeResource(const char16_t* nodeId, const uint8_t* data, uint64_t size, int* geometryKind,
                                     uint64_t* written, bool storeFlag) {
  if (!params || !written) return E_INVALIDARG;
  // Cannot fail at this point, because params was checked above and that is the only thing
  // EnsureStore refuses.
  EnsureStore(true);
  AllocateByteCounters();
  *written = 0;
  const std::u16string node = nodeId ? nodeId : u"";
  const std::u16string nodes = u"nodes\\" + node;
  const uint16_t f = params->resourceFlags;
  const bool cloud = store->storeType == CacheWriter::kCloud;
  std::u16string path;
  bool document = false, passThrough = false;
  int inCounter = -1, outCounter = -1;
  // A counter of -1 means the resource is not counted.
  auto grow = [&](int counter, double by) {
    if (counter >= 0) byteCounters[counter] += by;
  };
  // The first matching test wins, so the order of the branches matters. With bit 0x8 clear the
  // flags lead to textures and geometry, with it set to the documents; 0x400 is tried last in
  // either case. For example, 0x000E has both the 0xA and the 0xC pattern and is stored as
  // "shared".
  if ((f & 0x7802) != 0 && (f & 0x0008) == 0) {
    inCounter = kInputTextures;
    if (!newTextureNames) {
      path = nodes + u"\\textures\\0_0.jpg";
    } else {
      // The file name follows the content of the data, not a caller's claim. PNG changes the name
      // only under 0x800, KTX2 under each of the numbered names.
      const bool png = IsPng(data, size);
      const bool ktx2 = !png && IsKtx2(data, size);
      std::u16string name;
      if ((f & 0xA) == 0x2) {
        name = u"0.jpg";
        if ((f & 0x28) == 0x20) name = u"0_0_1.dds.gz";
        if (ktx2) name = u"1.ktx2";
      }
      // These tests replace a name chosen above, and 0x800 goes before 0x1000 and 0x2000. With
      // flags 0x0802 and PNG data the name is first 0.jpg, then 2.png. With 0x4000 alone the name
      // stays empty and nothing is stored under it.
      if ((f & 0x808) == 0x800) name = png ? u"2.png" : ktx2 ? u"5.ktx2" : u"2.jpg";
      else if ((f & 0x1008) == 0x1000) name = ktx2 ? u"6.ktx2" : u"3.jpg";
      else if ((f & 0x2008) == 0x2000) name = ktx2 ? u"7.ktx2" : u"4.jpg";
      if (!name.empty()) path = nodes + u"\\textures\\" + name;
    }
  } else if ((f & 0x28) == 0x20 || (f & 0x108) == 0x100) {
    // Texture variants are stored at once and reset the staging buffer.
    const bool dds = (f & 0x28) == 0x20;
    // This branch returns by itself, so the nodePathFlag and rawPathFlag overrides below do not
    // apply to it.
    path = nodes + (dds ? u"\\textures\\0_0_1" : u"\\textures\\0_0_2");
    if (path.size() > kMaxStorePath || size > 0x7FFFFFFF) return E_INVALIDARG;
    grow(dds ? kInputDds : kInputKtx, static_cast<double>(size));
    store->documentSwitch = false;
    const HRESULT hr = store->WriteResource(path.data(), data, static_cast<int32_t>(size), written);
    if (FAILED(hr)) return hr;
    grow(dds ? kStoredDds : kStoredKtx, static_cast<double>(*written));
    // Leaves resourceFlags at 0x000A, so the next node write goes to "shared" unless the caller
    // sets the flags again. An empty node id fails here, after the data was stored.
    return ResetStagingBuffer(nodeId, size, static_cast<uint32_t>(size));
  } else if ((f & 0x9) == 0x1) {
    inCounter = kInputGeometry;
    outCounter = kStoredGeometry;
    // Geometry goes to slot 1 for a kind above 0 or exactly -1. A null pointer, 0 or another
    // negative kind gives slot 0.
    if ((f & 0x15) == 0x15) path = nodes;
    else if (geometryKind && (*geometryKind > 0 || *geometryKind == -1)) path = nodes + u"\\geometries\\1";
    else path = nodes + u"\\geometries\\0";
  } else if ((f & 0xA) == 0xA) {
    path = nodes + u"\\shared";
    document = true, passThrough = storeFlag, inCounter = kInputShared, outCounter = cloud ? kStoredShared : -1;
  } else if ((f & 0xC) == 0xC) {
    path = nodes;
    document = true, inCounter = kInputNodeIndex, outCounter = cloud ? kStoredNodeIndex : -1;
  } else if ((f & 0x208) == 0x208) {
    // The node id is used as the complete path, without the nodes prefix. WriteNodePage relies on
    // this.
    path = node;
    document = true, passThrough = storeFlag;
  } else if ((f & 0x9) == 0x9) {
    path = nodes + u"\\features\\0";
    document = true, passThrough = storeFlag, inCounter = kInputFeatures, outCounter = cloud ? kStoredFeatures : -1;
  } else if ((f & 0x18) == 0x18) {
    path = u"layerinfo";
    document = true;
  } else if (f & 0x400) {
    path = node;
    document = true;
  }
  grow(inCounter, static_cast<double>(size));
  // Overrides the path chosen from the flags. The input is counted twice, once under its own kind
  // and once as node path.
  if (params->nodePathFlag == 1) {
    path = nodes;
    document = false;
    grow(kInputNodePath, static_cast<double>(size));
    outCounter = kStoredNodePath;
  }
  // Applied last, so it wins over nodePathFlag when both are 1.
  if (params->rawPathFlag == 1) {
    path = node;
    document = true;
  }
  // Nothing to store counts as success, with *written left at 0. The input counters have already
  // grown by then.
  if (path.empty() || data == nullptr || size == 0) return S_OK;
  // A path that does not fit is refused rather than cut into another name.
  if (path.size() > kMaxStorePath || size > 0x7FFFFFFF) return E_INVALIDARG;
  // The store reads both switches during the write and keeps them afterwards, so they have to be
  // set before each call.
  store->documentSwitch = document;
  store->passThroughFlag = passThrough;
  const HRESULT hr = store->WriteResource(path.data(), data, static_cast<int32_t>(size), written);
  if (FAILED(hr)) return hr;
  grow(outCounter, static_cast<double>(*written));
  return S_OK;
}

namespace {

// The read path of a node resource; empty when the flags name none.
std::u16string ReadPath(uint16_t f, const std::u16string& node, bool attachment, bool* document) {
  const std::u16string nodes = u"nodes\\" + node;
  *document = false;
  if ((f & 0xA) == 0x2) return nodes + u"\\textures\\0_0.jpg";
  if ((f & 0x9) == 0x1) return nodes + u"\\geometries\\0";
  *document = true;
  if ((f & 0xA) == 0xA) return nodes + u"\\shared";
  // Attachment reads test for features before the node itself. Flags 0x000D therefore give
  // features\0 for an attachment but the plain node path for a read into a buffer.
  if (attachment && (f & 0x9) == 0x9) return nodes + u"\\features\\0";
  if (f & 0x4) return nodes;
  if ((f & 0x9) == 0x9) return nodes + u"\\features\\0";
  return {};
}

}  // namespace

bool i3s2Couch::ReadNodeResource(const char16_t* nodeId, uint8_t* buffer, uint64_t* size) {
  if (!params || !EnsureStore(false)) return false;
  bool document = false;
  std::u16string path = ReadPath(params->resourceFlags, nodeId ? nodeId : u"", false, &document);
  if (path.empty()) return false;
  store->documentSwitch = document;
  // The store answers -1 for success and 0 for failure, hence the comparison with 0.
  return store->ReadResource(path.data(), buffer, size) != 0;
}

bool i3s2Couch::ReadNodeAttachment(const char16_t* nodeId, uint8_t** buffer, uint64_t* size) {
  if (!params || !EnsureStore(false)) return false;
  bool document = false;
  std::u16string path = ReadPath(params->resourceFlags, nodeId ? nodeId : u"", true, &document);
  if (path.empty()) return false;
  store->documentSwitch = document;
  return store->ReadAttachment(path.data(), buffer, size) != 0;
}

bool i3s2Couch::WriteResource(const char16_t* path, const uint8_t* data, uint64_t size) {
  if (!store || !path || size > 0x7FFFFFFF) return false;
  store->documentSwitch = false;
  // The store takes a non-const path, so it gets a private copy.
  std::u16string p = path;
  uint64_t written = 0;
  return SUCCEEDED(store->WriteResource(p.data(), data, static_cast<int32_t>(size), &written));
}

bool i3s2Couch::ReadResource(const char16_t* path, uint8_t** buffer, uint64_t* size) {
  if (!store || !path) return false;
  store->documentSwitch = false;
  std::u16string p = path;
  return store->ReadAttachment(p.data(), buffer, size) != 0;
}

HRESULT i3s2Couch::RemoveResource(const char16_t* path) {
  if (path == nullptr) return E_INVALIDARG;
  std::u16string p = path;
  if (p.size() > kMaxStorePath) return E_INVALIDARG;
  if (!EnsureStore(true)) return E_FAIL;
  return store->RemoveResource(p.data());
}

// A new store picks up the current store properties, and its client must connect before the
// database can be dropped. The previous store is gone even when this returns false.
bool i3s2Couch::DeleteStore() {
  if (!FreshStore()) return false;
  if (store->storeType != CacheWriter::kNoSql || store->databaseName.IsEmpty() || store->serverAddress.IsEmpty())
    return false;
  return SUCCEEDED(store->couchClient.Connect(store->connectionString.c_str())) &&
         SUCCEEDED(store->couchClient.DeleteDB(store->databaseName.c_str()));
}

// The path is only checked for being present. The lasting effect is on the flags, which select
// "shared" for the next node write.
HRESULT i3s2Couch::ResetStagingBuffer(const char16_t* path, uint64_t, uint32_t size) {
  if (path == nullptr || *path == 0) return E_INVALIDARG;
  const HRESULT hr = PrepareStaging(size);
  if (FAILED(hr)) return hr;
  if (params) params->resourceFlags = 0x000A;
  return S_OK;
}

bool i3s2Couch::CompactStore() {
  if (!FreshStore()) return false;
  if (params->storeProperties) {
    VARIANT v;
    VariantInit(&v);
    BString key(u"type");
    params->storeProperties->GetProperty(key, &v);
    const bool zero = (v.vt == VT_I2 && v.iVal == 0) || (v.vt == VT_I4 && v.lVal == 0);
    // A VT_I4 value passes whatever it holds, since the storeType test below decides; VT_I2 passes
    // only as 0. A property that was not filled in stays VT_EMPTY and fails. The result is taken
    // before VariantClear resets the value.
    const bool ok = v.vt == VT_I4 || zero;
    VariantClear(&v);
    if (!ok) return false;
  }
  if (store->storeType != CacheWriter::kNoSql) return false;
  return SUCCEEDED(store->couchClient.Connect(store->connectionString.c_str())) &&
         SUCCEEDED(store->couchClient.CompactCouchDB(store->databaseName.c_str()));
}

bool i3s2Couch::GetCompactionStatus(void*, char* statusText, uint64_t* progress) {
  if (!FreshStore()) return false;
  if (store->storeType != CacheWriter::kNoSql) return false;
  return SUCCEEDED(store->couchClient.Connect(store->connectionString.c_str())) &&
         SUCCEEDED(store->couchClient.GetCouchDBCompactionStatus(store->databaseName.c_str(), progress, statusText));
}

HRESULT i3s2Couch::WriteAttributes(IUnknown* source, BSTR fieldName, int fieldIndex, IOIDList* ids,
                                   const char16_t* nodeId, const char16_t* attributeKey, void*, uint8_t** buffer,
                                   uint32_t* size, bool* oid64, bool write) {
  return WriteAttributesShared(Form::kNoSql, source, fieldName, fieldIndex, ids, nodeId, attributeKey, buffer, size,
                               oid64, write);
}

HRESULT i3s2Couch::WriteStatistics(IUnknown* layer, IPropertySet*, const char16_t* fieldName, int,
                                   const char16_t* key, const std::vector<String>* options, IJSONObject** json,
                                   bool write) {
  return WriteStatisticsShared(layer, fieldName, key, options, json, write);
}

HRESULT i3s2Couch::BuildStatisticsJson(IUnknown* layer, StringQuad field, const std::vector<String>*,
                                       IJSONObject** out) {
  return BuildStatisticsJsonShared(Form::kNoSql, layer, std::move(field), out);
}

// The clone gets the naming mode, the cache folder and its own reopened attribute cache, whose
// ownership release() hands over. The params and the open store are not copied here, and the log
// sink is the current process one, not this writer's.
HRESULT i3s2Couch::Clone(MLT::MLT_DataReadWriter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* clone = new (std::nothrow) i3s2Couch(newTextureNames);
  if (!clone) return E_FAIL;
  clone->cacheFolder = cacheFolder;
  clone->attributeCache = ReopenCacheForClone().release();
  *out = clone;
  return S_OK;
}

HRESULT i3s2Couch::GetJSONFromFile(String path, IJSONObject* target) {
  // Stays E_FAIL when there is no store or no document, so those cases reach the log call below
  // too.
  HRESULT hr = E_FAIL;
  if (!store && params) EnsureStore(true);
  if (store) {
    std::u16string p(path.View());
    void* text = nullptr;
    uint64_t length = 0;
    if (store->ReadJsonDocument(p.data(), &text, &length) != 0 && text != nullptr) {
      BString wide;
      // A cloud store delivers zero-terminated UTF-16, the document store UTF-8 of the given
      // length. Mixing them up would garble the text.
      if (store->storeType == CacheWriter::kCloud)
        wide = BString(static_cast<const OLECHAR*>(text));
      else
        wide = BString(String::FromUtf8(std::string_view(static_cast<const char*>(text), length)));
      std::free(text);
      Ref<IJSONReader> reader;
      hr = PlinCreateInstance(CLSID_JSONReader, nullptr, 23, IJSONReader::kIID, reinterpret_cast<void**>(reader.put()));
      if (SUCCEEDED(hr) && reader && target) {
        hr = reader->ReadFromString(wide);
        if (SUCCEEDED(hr)) hr = target->LoadFromReader(reader.get());
      } else if (SUCCEEDED(hr)) {
        hr = E_FAIL;
      }
    }
  }
  if (FAILED(hr)) {
    const std::u16string text = u"Failed to Get From Cache File=" + std::u16string(path.View());
    LogMessage(u"i3s2Couch.GetJSONFromFile", text.c_str(), 0);
  }
  return hr;
}

bool i3s2Couch::WriteNodePage(std::string path, BSTR json) {
  std::string utf8;
  // Empty text is refused here because WriteNodeResource would report success for it without
  // storing anything.
  if (!json || !WideToUtf8(json, SysStringLen(json), utf8) || utf8.empty()) return false;
  {
    Ref<IMemoryBlobStream> packed;
    if (FAILED(GzipToBlob(reinterpret_cast<const uint8_t*>(utf8.data()), static_cast<uint32_t>(utf8.size()),
                          packed.put())))
      return false;
  }
  if (!params) return false;
  // Selects the branch that takes the path as given. Both override flags must be 0, or they would
  // replace that path or its document mode. The values stay in params after the call.
  params->resourceFlags = 0x0208;
  params->nodePathFlag = 0;
  params->rawPathFlag = 0;
  const size_t slash = path.find('\\');
  if (slash == std::string::npos) return false;
  // Everything before the first backslash is replaced: "x\3" becomes "nodepage\3".
  const String storePath = String::FromUtf8("nodepage" + path.substr(slash));
  uint64_t written = 0;
  return SUCCEEDED(WriteNodeResource(storePath.c_str(), reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(),
                                     nullptr, &written, true));
}

bool i3s2Couch::SetLogSink(ServerMsgMgr* sink) {
  g_logSink.store(sink);
  return true;
}

// Levels run opposite to the sink's: level n is sent as 3 - n with code 4057 + n, so level 1 gives
// 2 and 4058. Without a sink the result is true even for an unknown level.
bool i3s2Couch::LogMessage(const char16_t* source, const char16_t* text, int level) {
  if (!logSink) return true;
  switch (level) {
    case 0:
      logSink->log(source, text, 3, 4057);
      return true;
    case 1:
      logSink->log(source, text, 2, 4058);
      return true;
    case 2:
      logSink->log(source, text, 1, 4059);
      return true;
    default:
      return false;
  }
}

}  // namespace i3s
