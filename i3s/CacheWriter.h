#pragma once
// CacheWriter: the resource store client of a scene layer cook. It turns a
// scene layer path (nodes\12\geometries\0, nodes\12\shared, statistics\f_3,
// layerinfo ...) into the store's naming: a document id, attachment name
// and content type in a NoSQL document store, an object path, name and
// content type in a cloud scene store. Binary resources become attachments
// (objects), JSON resources documents. Store type 2 keeps nothing.
//
// Paths are cut into parts: the writes split at '\' and '/', the reads at
// '\' only. The binary rule keeps a token's text before its first '.' and
// takes the rest as the extension; the document rule keeps the text before
// the first '.' and drops a part "default" that had one.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "i3s/SphereNode.h"
#include "platform/com/ComTypes.h"
#include "platform/nexolis/CloudSceneClient.h"
#include "platform/nexolis/CouchDBClient.h"
#include "platform/plinthos/BString.h"

struct IMemoryBlobStream;
struct IPropertySet;

namespace i3s {

class CacheWriter {
 public:
  enum StoreType : int32_t { kNoSql = 0, kCloud = 1, kNoStore = 2 };
  static constexpr int kConnectAttempts = 10;

  CacheWriter(IPropertySet* storeProperties, IUnknown* featureSource, void* unused, bool dropPathPrefix);
  virtual ~CacheWriter();
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;

  // Binary resource (or, with the document switch on and no prefix drop,
  // the JSON resource). *written: the bytes the store reports.
  virtual HRESULT WriteResource(OLECHAR* path, const void* data, int32_t size, uint64_t* written);
  // JSON resource: size 0 means data is a zero-terminated UTF-16 text, else
  // size bytes of UTF-8. E_FAIL for a text that is not one JSON object.
  virtual HRESULT WriteJsonResource(OLECHAR* path, const void* data, uint32_t size, uint64_t* written, bool flag);
  // The shape of one feature in the object model's binary shape form.
  virtual bool ExportFeatureShape(uint64_t featureId, void** buffer, uint32_t* size);
  // Reads into the caller's buffer of *size bytes; -1 or 0.
  virtual int32_t ReadResource(OLECHAR* path, void* buffer, uint64_t* size);
  // Reads into a new block (malloc, freed with free()); -1 or 0.
  int32_t ReadAttachment(OLECHAR* path, uint8_t** block, uint64_t* size);
  // Reads a document's text (free()); -1 or 0.
  int32_t ReadJsonDocument(OLECHAR* path, void** text, uint64_t* size);
  // Removes a binary resource (the attachment or object a binary write of
  // the path makes); one that is not stored is success.
  HRESULT RemoveResource(OLECHAR* path);

  bool passThroughFlag = false;
  bool documentSwitch = false;
  struct FeatureRecord {
    uint32_t unused = 0;
    uint64_t objectId = 0;
  };
  std::map<uint64_t, FeatureRecord> featureIds;
  MLT::SphereNodeNamed nodeValue;  // made and destroyed with the writer
  bool dropPathPrefix = false;
  IUnknown* featureSource = nullptr;
  BString databaseName;
  BString serverAddress;
  CouchDBClient couchClient;
  CloudSceneClient* cloudClient = nullptr;
  BString cloudSeparator;
  int32_t storeType = kNoStore;
  BString connectionString;
  int32_t exportCount = 0;

 private:
  // The stored bytes of a binary resource; false when the store has none.
  bool FetchBinary(OLECHAR* path, bool removeCloudExtension, IMemoryBlobStream** blob, bool* image);
};

// How a path is cut (exposed for the tests of the naming rules).
struct PathParts {
  std::vector<std::u16string> parts;
  std::u16string extension;
  bool jpeg = false;  // binary writes: a "jpg" extension (or "textures" with the prefix drop)
};
enum class CutRule { kBinary, kDocument };
PathParts CutPath(std::u16string_view path, CutRule rule, bool splitSlash, bool dropPrefix);

}  // namespace i3s
