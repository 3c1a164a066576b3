/*
 * Stores and reads back the resources of a scene layer, either in a CouchDB database or in cloud
 * object storage, as the "type" property given to the constructor decides. CutPath splits a
 * resource path into parts, which are joined again into a document id with underscores or into an
 * object path with the cloud separator. Binary and JSON resources take separate ways, and
 * documentSwitch can send the binary entry points down the JSON one. Reads derive the stored name
 * from the path anew, so the naming rules of writes and reads depend on each other.
 * ExportFeatureShape stands apart and fetches one feature's geometry from featureSource.
 */
#include "i3s/CacheWriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Variant.h"
#include "i3s/SceneLayerWriter.h"
#include "platform/objectmodel/CloudStorage.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ShapeExport.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/MemoryBlob.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/plinthos/String.h"

namespace i3s {

using nimbrel::om::Ref;

namespace {

// Folds ASCII letters only, so comparisons do not depend on the locale.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool SameNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool StartsNoCase(std::u16string_view a, std::u16string_view prefix) {
  return a.size() >= prefix.size() && SameNoCase(a.substr(0, prefix.size()), prefix);
}

std::u16string Join(const std::vector<std::u16string>& parts, std::u16string_view sep) {
  std::u16string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The store path's extension (after the last '.' of its last segment) taken off.
void RemoveExtension(std::u16string& path, std::u16string_view sep) {
  // Only a dot inside the last segment counts. With "/" as separator, "nodes/12/geometries/0.bin"
  // has its last segment at 20 and its dot at 21, so ".bin" goes; "a.b/c" stays whole because its
  // dot lies before the segment. A dot that opens the segment is kept too.
  size_t start = sep.empty() ? 0 : path.rfind(sep);
  start = start == std::u16string::npos ? 0 : start + sep.size();
  const size_t dot = path.rfind(u'.');
  if (dot != std::u16string::npos && dot > start) path.erase(dot);
}

// The document that holds a binary resource's attachment (named by all the
// parts): the first two parts and "_resources".
std::u16string AttachmentDocument(const PathParts& cut) {
  // The parts nodes, 12, geometries, 0 give the document "nodes_12_resources", whose attachment is
  // named "nodes_12_geometries_0". parts[0] is read unchecked, so callers must turn away an empty
  // cut first.
  return cut.parts[0] + u"_" + (cut.parts.size() > 1 ? cut.parts[1] : std::u16string()) + u"_resources";
}

bool IsImageExtension(std::u16string_view ext) {
  return SameNoCase(ext, u"jpg") || SameNoCase(ext, u"png") || SameNoCase(ext, u"ktx2");
}

// Accepts 16-bit and 32-bit integers. On false *value is untouched, so the caller's default
// stands.
bool ReadInteger(IPropertySet* set, const char16_t* name, int32_t* value) {
  VARIANT v;
  VariantInit(&v);
  BString key(name);
  bool ok = false;
  if (SUCCEEDED(set->GetProperty(key, &v))) {
    if (v.vt == VT_I2) {
      *value = v.iVal;
      ok = true;
    } else if (v.vt == VT_I4 || v.vt == VT_INT) {
      *value = v.lVal;
      ok = true;
    }
  }
  VariantClear(&v);
  return ok;
}

// When the property is missing or is not a string, out keeps what it had.
bool ReadText(IPropertySet* set, const char16_t* name, BString& out) {
  VARIANT v;
  VariantInit(&v);
  BString key(name);
  bool ok = false;
  if (SUCCEEDED(set->GetProperty(key, &v)) && v.vt == VT_BSTR) {
    out = BString(v.bstrVal);
    ok = true;
  }
  VariantClear(&v);
  return ok;
}

bool ReadBool(IPropertySet* set, const char16_t* name) {
  VARIANT v;
  VariantInit(&v);
  BString key(name);
  bool on = false;
  // VARIANT_TRUE is -1 rather than 1, so the test is against VARIANT_FALSE. A missing property
  // reads as false.
  if (SUCCEEDED(set->GetProperty(key, &v)) && v.vt == VT_BOOL) on = v.boolVal != VARIANT_FALSE;
  VariantClear(&v);
  return on;
}

// Loads text into a new JSON object through the object model's reader.
Ref<IJSONObject> LoadJson(BSTR text) {
  // Any failing step gives an empty reference, so the caller has a single test for both malformed
  // text and a class that cannot be created.
  Ref<IJSONReader> reader;
  Ref<IJSONObject> object;
  if (FAILED(PlinCreateInstance(CLSID_JSONReader, nullptr, 23, __uuidof(IJSONReader),
                                reinterpret_cast<void**>(reader.put()))) ||
      FAILED(PlinCreateInstance(CLSID_JSONObject, nullptr, 23, __uuidof(IJSONObject),
                                reinterpret_cast<void**>(object.put()))))
    return {};
  if (FAILED(reader->ReadFromString(text)) || FAILED(object->LoadFromReader(reader.get()))) return {};
  return object;
}

// Where binary data lands in a destination: 4 bytes in for a non-image
// resource smaller than the caller expected.
uint64_t Placement(bool image, uint64_t stored, uint64_t expected) { return (!image && stored < expected) ? 4 : 0; }

}  // namespace

// Under the binary rule "nodes\12\geometries\0.bin" becomes the parts nodes, 12, geometries, 0 and
// the extension "bin". The document rule drops extensions and leaves out.extension empty. Without
// splitSlash a forward slash stays inside its part.
PathParts CutPath(std::u16string_view path, CutRule rule, bool splitSlash, bool dropPrefix) {
  PathParts out;
  std::vector<std::u16string_view> tokens;
  size_t start = 0;
  // The loop runs one step past the end so that the last token is closed as well. Leading,
  // trailing and doubled separators make empty tokens, which are skipped.
  for (size_t i = 0; i <= path.size(); ++i) {
    const bool sep = i == path.size() || path[i] == u'\\' || (splitSlash && path[i] == u'/');
    if (!sep) continue;
    if (i > start) tokens.push_back(path.substr(start, i - start));
    start = i + 1;
  }
  // Dropping the prefix skips the first two tokens, so a shorter path leaves no parts at all;
  // callers have to expect that.
  for (size_t t = dropPrefix ? 2 : 0; t < tokens.size(); ++t) {
    const std::u16string_view token = tokens[t];
    // The first dot divides the token: "a.b.c" gives the part "a" and the extension "b.c".
    const size_t dot = token.find(u'.');
    if (rule == CutRule::kBinary) {
      // A token that begins with a dot has no name before it and is kept whole.
      if (dot == std::u16string_view::npos || dot < 1) {
        out.parts.emplace_back(token);
      } else {
        out.parts.emplace_back(token.substr(0, dot));
        // A later token with a dot replaces the extension, while the jpeg flag stays set once it
        // is on.
        out.extension = std::u16string(token.substr(dot + 1));
        if (SameNoCase(out.extension, u"jpg")) out.jpeg = true;
      }
      // With the prefix dropped, a "textures" part marks the resource as JPEG whatever the file's
      // own extension says.
      if (dropPrefix && SameNoCase(out.parts.back(), u"textures")) out.jpeg = true;
    } else {
      if (dot == std::u16string_view::npos) {
        out.parts.emplace_back(token);
      } else {
        const std::u16string_view part = token.substr(0, dot);
        // "default.json" names the document of its folder, so it adds no part and
        // "nodes\12\default.json" becomes nodes, 12. A bare "default" without a dot is kept.
        if (!SameNoCase(part, u"default") && !part.empty()) out.parts.emplace_back(part);
      }
    }
  }
  // Done after the loop, because a token following "textures" may have set another extension:
  // "textures\0.bin" with its prefix dropped ends as jpg.
  if (out.jpeg) out.extension = u"jpg";
  return out;
}

// A constructor has no result to return, so missing properties or a failed setup simply end it
// early. Later calls find out by testing databaseName or cloudClient.
CacheWriter::CacheWriter(IPropertySet* storeProperties, IUnknown* source, void* unused, bool dropPrefix)
    : dropPathPrefix(dropPrefix), featureSource(source) {
  (void)unused;
  // Taken before the early returns below, so the Release in the destructor is matched on every
  // path.
  if (featureSource) featureSource->AddRef();
  if (storeProperties == nullptr) return;
  int32_t type = kNoStore;
  if (!ReadInteger(storeProperties, u"type", &type)) return;
  storeType = type;
  if (storeType == kNoSql) {
    ReadText(storeProperties, u"couchdburl", serverAddress);
    ReadText(storeProperties, u"reservedbname", databaseName);
    ReadText(storeProperties, u"connectionStr", connectionString);
    // Stops at the first connection that succeeds. If none does, the writer still exists, and
    // RemoveResource, WriteResource and the reads connect again before their own requests.
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      if (SUCCEEDED(couchClient.Connect(connectionString.c_str()))) {
        couchClient.CreateDB(databaseName.c_str());
        break;
      }
    }
  } else if (storeType == kCloud) {
    const bool noGdal = ReadBool(storeProperties, u"DontUseGDAL");
    // The factory classes have to be registered before PlinCreateInstance can look one up by its
    // class id.
    nimbrel::om::RegisterCloudStorageClasses();
    Ref<ICloudStorageFactory> factory;
    if (FAILED(PlinCreateInstance(noGdal ? CLSID_CloudStorageFactoryNoGdal : CLSID_CloudStorageFactory, nullptr, 23,
                                  __uuidof(ICloudStorageFactory), reinterpret_cast<void**>(factory.put()))) ||
        !factory)
      return;
    // Without a connection string no client is made, and the cloud branches of the other methods
    // then fail on their null test.
    if (!ReadText(storeProperties, u"connectionStr", connectionString)) return;
    // No server environment is registered in this process: the client goes
    // on without one.
    cloudClient = new CloudSceneClient(nullptr);
    // Connect fills in the separator that later joins the parts of object paths, so it has to run
    // before the first read or write.
    cloudSeparator.Empty();
    cloudClient->Connect(factory.get(), connectionString.c_str(), &cloudSeparator);
  }
}

CacheWriter::~CacheWriter() {
  // The client is a member and is destroyed after this body, so documents still in its buffer can
  // be flushed here.
  if (storeType == kNoSql) couchClient.FlushDocBuffer();
  // cloudClient is null when the cloud setup stopped early; deleting null does nothing.
  if (storeType == kCloud) delete cloudClient;
  if (featureSource) featureSource->Release();
}

HRESULT CacheWriter::RemoveResource(OLECHAR* path) {
  if (path == nullptr) return E_INVALIDARG;
  // The path must be cut with the same rule and flags as in WriteResource, or the delete would
  // address another name than the one written.
  const PathParts cut = CutPath(path, CutRule::kBinary, true, dropPathPrefix);
  if (cut.parts.empty()) return E_INVALIDARG;
  if (storeType == kNoSql) {
    if (databaseName.IsEmpty()) return E_INVALIDARG;
    const std::u16string id = AttachmentDocument(cut), name = Join(cut.parts, u"_");
    const HRESULT hr = couchClient.Connect(connectionString.c_str());
    if (FAILED(hr)) return hr;
    return couchClient.DeleteAttachment(databaseName.c_str(), id.c_str(), name.c_str());
  }
  if (storeType == kCloud) {
    if (cloudClient == nullptr) return E_FAIL;
    // The object path of WriteResource: the parts joined, the extension off.
    std::u16string storePath = Join(cut.parts, cloudSeparator.View());
    RemoveExtension(storePath, cloudSeparator.View());
    return cloudClient->DeleteObject(storePath.c_str());
  }
  // Without a store there is nothing to remove, which counts as success.
  return S_OK;
}

HRESULT CacheWriter::WriteResource(OLECHAR* path, const void* data, int32_t size, uint64_t* written) {
  // *written is cleared before anything else can fail, so after an error the caller reads 0 and
  // not an old count.
  if (written == nullptr) return E_POINTER;
  *written = 0;
  // With a dropped prefix the resource stays binary even when documentSwitch is on.
  if (documentSwitch && !dropPathPrefix)
    return WriteJsonResource(path, data, static_cast<uint32_t>(size), written, passThroughFlag);
  if (path == nullptr) return E_INVALIDARG;
  PathParts cut = CutPath(path, CutRule::kBinary, true, dropPathPrefix);
  // A path without an extension is handled as plain binary data.
  if (cut.extension.empty()) cut.extension = u"bin";
  const std::u16string& ext = cut.extension;
  if (storeType == kNoSql) {
    // This header follows the jpeg flag, which a "textures" part can set, while type below follows
    // the extension. CouchDB's client takes both.
    const char16_t* header = cut.jpeg ? u"Content-Type: application/jpg"
                                      : u"Content-Type: application/octet-stream; charset=binary";
    // The test for parts has to come before AttachmentDocument, which reads the first one.
    if (databaseName.IsEmpty() || data == nullptr || size <= 0 || cut.parts.empty()) return E_INVALIDARG;
    const std::u16string id = AttachmentDocument(cut), name = Join(cut.parts, u"_");
    std::u16string type;
    if (SameNoCase(ext, u"jpg") || SameNoCase(ext, u"png")) type = u"Content-Type: image/" + ext;
    else if (SameNoCase(ext, u"ktx2")) type = u"image/ktx2";
    else type = u"Content-Type: application/octet-stream; charset=binary";
    HRESULT hr = couchClient.Connect(connectionString.c_str());
    if (FAILED(hr)) return hr;
    uint64_t stored = 0;
    hr = couchClient.AddDocumentAttachment(databaseName.c_str(), type.c_str(), header, id.c_str(), name.c_str(),
                                           static_cast<uint64_t>(size), &stored, data, u"", true);
    if (stored != 0) *written = stored;
    // Other success codes are folded into S_OK, so callers may compare with it directly.
    return FAILED(hr) ? hr : S_OK;
  }
  if (storeType == kCloud) {
    if (cloudClient == nullptr) return E_FAIL;
    if (cut.parts.empty()) return S_OK;
    const std::u16string sep(cloudSeparator.View());
    std::u16string storePath, name, type;
    // Data is compressed unless it is a jpg, png or ktx2 texture, formats that are compressed
    // already.
    bool gzip = true;
    // These flags carry what one part means for the next. For nodes, 12, geometries, 0 the first
    // part sets afterNodes, "12" turns it into afterNodeId, "geometries" sets afterGeometries, and
    // "0" gets the name "0.bin". The tests in the loop run from the deepest level up, so that a
    // flag set in one pass is not used before the next part; reordering them would break this.
    bool afterNodes = false, afterNodeId = false, afterGeometries = false, afterTextures = false,
         attributesSeen = false, inAttributes = false;
    for (size_t i = 0; i < cut.parts.size(); ++i) {
      const std::u16string& part = cut.parts[i];
      const bool last = i + 1 == cut.parts.size();
      // Attribute paths have one level more, so attributesSeen lets the field's folder pass and
      // inAttributes then names what follows. For attributes, f_1, 0 the name becomes "0.bin". The
      // flag stays on, so with deeper paths the last part wins.
      if (inAttributes) {
        name = part + u".bin";
        type = u"application/octet-stream; charset=binary";
      }
      if (afterGeometries) {
        name = part + u".bin";
        type = u"application/octet-stream; charset=binary";
        afterGeometries = false;
      }
      if (attributesSeen) {
        inAttributes = true;
        attributesSeen = false;
      }
      if (afterTextures) {
        if (SameNoCase(ext, u"jpg")) {
          type = u"image/jpeg", name = part + u".jpg", gzip = false;
        } else if (SameNoCase(ext, u"png")) {
          type = u"image/png", name = part + u".png", gzip = false;
        } else if (SameNoCase(ext, u"ktx2")) {
          type = u"image/ktx2", name = part + u".ktx2", gzip = false;
        } else {
          type = u"application/octet-stream; charset=binary", name = part + u".bin";
        }
        afterTextures = false;
      }
      if (afterNodeId) {
        if (SameNoCase(part, u"geometries")) afterGeometries = true;
        else if (SameNoCase(part, u"textures")) afterTextures = true;
        else if (SameNoCase(part, u"attributes")) attributesSeen = true;
        afterNodeId = false;
      }
      if (afterNodes) {
        afterNodeId = true;
        // A path that ends at the node id is the node's own index document.
        if (last) name = u"3dNodeIndexDocument.json";
        afterNodes = false;
      }
      if (SameNoCase(part, u"nodes")) afterNodes = true;
      if (i) storePath += sep;
      storePath += part;
    }
    RemoveExtension(storePath, sep);
    // A negative size becomes 0 before widening; as a 64-bit unsigned number -1 would be enormous.
    return cloudClient->AddDocAttachment(storePath.c_str(), static_cast<uint64_t>(size < 0 ? 0 : size), written, data,
                                         gzip, type.c_str(), name.c_str());
  }
  return S_OK;
}

HRESULT CacheWriter::WriteJsonResource(OLECHAR* path, const void* data, uint32_t size, uint64_t* written, bool flag) {
  if (written == nullptr) return E_POINTER;
  *written = 0;
  if (path == nullptr || data == nullptr) return E_INVALIDARG;
  const PathParts cut = CutPath(path, CutRule::kDocument, true, dropPathPrefix);
  BString text;
  // Size 0 does not mean empty: it says that data is zero-terminated UTF-16 text. Any other size
  // counts bytes of UTF-8.
  if (size == 0) text = BString(static_cast<const OLECHAR*>(data));
  else {
    // A terminator counted in the size is not part of the text.
    std::string_view utf8(static_cast<const char*>(data), size);
    while (!utf8.empty() && utf8.back() == '\0') utf8.remove_suffix(1);
    text = BString(String::FromUtf8(utf8));
  }
  // The text is parsed for both stores, so malformed JSON is refused before anything is written.
  // CouchDB then receives the parsed object, the cloud store the text itself.
  Ref<IJSONObject> object = LoadJson(text);
  if (!object) return E_FAIL;
  if (storeType == kNoSql) {
    if (databaseName.IsEmpty()) return E_INVALIDARG;
    if (cut.parts.empty()) return E_INVALIDARG;
    // The parts nodes, 12, shared give the id "nodes_12_shared", which ReadDocumentId builds again
    // when reading.
    const std::u16string id = Join(cut.parts, u"_");
    BString idOut, revision;
    uint64_t stored = 0;
    HRESULT hr = couchClient.AddDocument(databaseName.c_str(), id.c_str(), u"Content-Type: application/json",
                                         object.get(), &idOut, &revision, &stored, flag);
    if (FAILED(hr)) return hr;
    *written = stored;
    // A request that succeeds but stores no bytes is reported as a failure, here and in the cloud
    // branch.
    return *written > 0 ? S_OK : E_FAIL;
  }
  if (storeType == kCloud) {
    const char16_t* type = u"application/json";
    if (cloudClient == nullptr || cut.parts.empty()) return E_FAIL;
    const std::u16string sep(cloudSeparator.View());
    HRESULT hr;
    // Statistics of a field go one level deeper than their path says: with "/" as separator,
    // statistics and f_1 are stored as "statistics/f_1/0".
    if (cut.parts.size() == 2 && SameNoCase(cut.parts[0], u"statistics") && StartsNoCase(cut.parts[1], u"f_")) {
      const std::u16string storePath = cut.parts[0] + sep + cut.parts[1] + sep + u"0";
      hr = cloudClient->AddDocument(storePath.c_str(), text.c_str(), written, true, type, u"filename=0.json.gz");
    } else {
      std::u16string storePath, name;
      // Works like the flags in WriteResource, again tested from the deepest level up. For nodes,
      // 12, features, 0 the last part gets the name "0.json".
      bool afterNodes = false, afterNodeId = false, featuresSeen = false, nodeBranch = false;
      for (size_t i = 0; i < cut.parts.size(); ++i) {
        std::u16string part = cut.parts[i];
        const bool last = i + 1 == cut.parts.size();
        if (featuresSeen) {
          name = part + u".json";
          featuresSeen = false;
        }
        if (afterNodeId) {
          // A path that ends in "shared" is the node's shared resource. The file name goes to the
          // client separately and is no part of the object path, which is why ReadJsonDocument
          // strips it.
          if (last && SameNoCase(part, u"shared")) name = u"sharedResource.json";
          if (SameNoCase(part, u"features")) featuresSeen = true;
          afterNodeId = false;
        }
        if (afterNodes) {
          afterNodeId = true;
          if (last) name = u"3dNodeIndexDocument.json";
          afterNodes = false;
        }
        if (SameNoCase(part, u"nodes")) {
          afterNodes = nodeBranch = true;
        } else if (!nodeBranch && SameNoCase(part, u"nodepage")) {
          // The stored folder has the plural name, and ReadJsonDocument makes the same change.
          // part is a copy, so cut keeps the original word. Below "nodes" the word is left alone.
          part = u"nodepages";
          nodeBranch = true;
        }
        if (i) storePath += sep;
        storePath += part;
      }
      RemoveExtension(storePath, sep);
      bool gzip = true;
      // The layer description is the one document stored without compression. The whole path is
      // compared, so a deeper part of that name does not match. ReadResource and ReadJsonDocument
      // make the same exception and have to change along with this.
      if (SameNoCase(storePath, u"layerinfo")) {
        gzip = false;
        name = u"layerInfo.json";
      }
      hr = cloudClient->AddDocument(storePath.c_str(), text.c_str(), written, gzip, type, name.c_str());
    }
    if (FAILED(hr)) return hr;
    return *written > 0 ? S_OK : E_FAIL;
  }
  // Unlike a binary write, a JSON write without a store is an error.
  return E_FAIL;
}

// On success *buffer is a malloc block that the caller must release with free. On failure neither
// output is touched.
bool CacheWriter::ExportFeatureShape(uint64_t featureId, void** buffer, uint32_t* size) {
  if (featureSource == nullptr || buffer == nullptr || size == nullptr) return false;
  // Only features whose object id was entered are exported (object id 0 is
  // another feature, or none).
  auto entry = featureIds.find(featureId);
  if (entry == featureIds.end()) return false;
  Ref<IFeatureClass> table = SourceTableOf(featureSource);
  if (!table) return false;
  BString shapeField, oidField;
  table->get_ShapeFieldName(&shapeField);
  table->get_OIDFieldName(&oidField);
  Ref<IQueryFilterDefinition> filter;
  if (FAILED(PlinCreateInstance(CLSID_QueryFilterDefinition, nullptr, 23, IQueryFilterDefinition::kIID,
                                reinterpret_cast<void**>(filter.put()))) ||
      !filter)
    return false;
  // Only the geometry column is fetched, as no other value of the row is used.
  filter->put_SubFields(shapeField);
  filter->put_Option(0);
  // The query uses the object id recorded for the feature, not featureId itself. With a field
  // named OBJECTID and id 42 the clause reads "OBJECTID = 42".
  const std::u16string where =
      std::u16string(oidField.View()) + u" = " + String::FromUtf8(std::to_string(entry->second.objectId)).c_str();
  filter->put_WhereClause(BString(where.c_str()));
  filter->put_Option(3);
  // Asking for the table's own spatial reference gives the shape in the coordinates it is stored
  // in.
  Ref<ISpatialReference> sr;
  if (Ref<ILayerExtentSource> geo = nimbrel::om::QueryAs<ILayerExtentSource>(table.get())) geo->get_SpatialReference(sr.put());
  filter->putref_OutputSpatialReference(shapeField, sr.get());
  // One stopwatch for the whole process, started by the first export.
  static Ref<IStopwatch> stopwatch = [] {
    // The initializer runs once, on the first call that gets this far. If the stopwatch cannot be
    // created the reference stays empty and the progress line shows 0 seconds.
    Ref<IStopwatch> w;
    if (SUCCEEDED(PlinCreateInstance(CLSID_Stopwatch, nullptr, 23, IStopwatch::kIID, reinterpret_cast<void**>(w.put()))) &&
        w)
      w->Start();
    return w;
  }();
  // Used by the progress line alone; a failed count leaves 0 and does not stop the export.
  LONGLONG featureCount = 0;
  table->FeatureCount(nullptr, &featureCount);
  Ref<IFeatureCursor> cursor;
  if (FAILED(table->Search(filter.get(), VARIANT_FALSE, cursor.put())) || !cursor) return false;
  Ref<IFeature> feature;
  // Compared with S_OK because SUCCEEDED would also accept S_FALSE, the usual sign that no row is
  // left.
  if (cursor->NextFeature(feature.put()) != S_OK || !feature) return false;
  Ref<IGeometry> shape;
  if (FAILED(feature->get_Shape(shape.put())) || !shape) return false;
  LONG type = 0;
  if (FAILED(shape->get_GeometryType(&type)) || (type != 9 && type != 4)) return false;
  LONG bytes = 0;
  // The first call passes no buffer and just learns the size; the second one fills a block of that
  // size.
  if (FAILED(nimbrel::om::ExportShape(shape.get(), nimbrel::om::kShapeExportFlags, nullptr, &bytes)) || bytes <= 0)
    return false;
  void* out = std::malloc(static_cast<size_t>(bytes));
  if (out == nullptr) return false;
  if (FAILED(nimbrel::om::ExportShape(shape.get(), nimbrel::om::kShapeExportFlags, static_cast<BYTE*>(out), &bytes))) {
    std::free(out);
    return false;
  }
  *buffer = out;
  *size = static_cast<uint32_t>(bytes);
  double seconds = 0;
  if (stopwatch) stopwatch->get_ElapsedSeconds(&seconds);
  if (seconds < 0) seconds = 0;
  ++exportCount;
  // The first 999 exports are reported one by one, after that each thousandth and the one that
  // reaches the feature count: 1500 is silent, 2000 is printed.
  if (exportCount < 1000 || exportCount == featureCount || exportCount % 1000 == 0) {
    std::printf("PROGRESS: Exported %d features, out of %d, in %f seconds\n", exportCount,
                static_cast<int>(featureCount), seconds);
    // Output to a pipe is buffered in blocks, so without the flush a watching process would see
    // progress late.
    std::fflush(stdout);
  }
  return true;
}

namespace {

// The resource kind of a document read: the last token naming one.
std::u16string KindOf(std::u16string_view path) {
  std::u16string kind;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    // Splits at backslashes only and compares whole tokens, so "shared.json" does not name a kind.
    // The step past the end closes the last token.
    if (i < path.size() && path[i] != u'\\') continue;
    const std::u16string_view token = path.substr(start, i - start);
    for (const char16_t* k : {u"shared", u"features", u"layerinfo"})
      if (SameNoCase(token, k)) kind = k;
    start = i + 1;
  }
  return kind;
}

// Builds the id from the first two parts and the kind: nodes, 12 with kind "shared" gives
// "nodes_12_shared", with "features" "nodes_12_features_0", and without a kind "nodes_12". For the
// kinds KindOf can return, both forms give the same id.
std::u16string ReadDocumentId(const PathParts& cut, const std::u16string& kind, bool resourceForm) {
  std::u16string id;
  if (!cut.parts.empty() && !cut.parts[0].empty()) id = cut.parts[0];
  if (cut.parts.size() > 1 && !cut.parts[1].empty()) id += u"_" + cut.parts[1];
  if (resourceForm) {
    if (kind != u"layerinfo" && !kind.empty()) id += u"_" + kind;
    if (kind == u"features") id += u"_0";
  } else {
    if (kind == u"shared") id += u"_shared";
    if (kind == u"features") id += u"_features_0";
  }
  return id;
}

}  // namespace

bool CacheWriter::FetchBinary(OLECHAR* path, bool removeCloudExtension, IMemoryBlobStream** blob, bool* image) {
  // Reads split at backslashes only and drop no prefix, so their paths must come in that form,
  // whereas writes accept both slashes.
  PathParts cut = CutPath(path, CutRule::kBinary, false, false);
  if (cut.extension.empty()) cut.extension = u"bin";
  *image = IsImageExtension(cut.extension);
  // Nothing named: nothing read, and no success either.
  if (cut.parts.empty()) return false;
  if (storeType == kNoSql) {
    if (databaseName.IsEmpty()) return false;
    const std::u16string id = AttachmentDocument(cut), name = Join(cut.parts, u"_");
    return SUCCEEDED(couchClient.Connect(connectionString.c_str())) &&
           SUCCEEDED(couchClient.GetAttachment(databaseName.c_str(), id.c_str(), u"", name.c_str(), u"", blob));
  }
  if (storeType == kCloud) {
    if (cloudClient == nullptr) return false;
    std::u16string storePath = Join(cut.parts, cloudSeparator.View());
    if (removeCloudExtension) RemoveExtension(storePath, cloudSeparator.View());
    // Images were stored uncompressed by WriteResource, so the flag is the opposite of image.
    return SUCCEEDED(cloudClient->GetDocAttachment(storePath.c_str(), !*image, blob));
  }
  return false;
}

// Returns -1 for success and 0 for failure. On entry *size is the size the caller expects, on
// return the number of stored bytes. The block comes from calloc and belongs to the caller.
int32_t CacheWriter::ReadAttachment(OLECHAR* path, uint8_t** block, uint64_t* size) {
  if (documentSwitch) return ReadJsonDocument(path, reinterpret_cast<void**>(block), size);
  if (path == nullptr || size == nullptr || block == nullptr) return 0;
  Ref<IMemoryBlobStream> blob;
  bool image = false;
  if (!FetchBinary(path, false, blob.put(), &image)) return 0;
  BYTE* bytes = nullptr;
  DWORD count = 0;
  if (blob) blob->GetMemory(&bytes, &count);
  if (bytes != nullptr && count != 0) {
    // With 104 bytes expected and 100 stored, a non-image lands at offset 4 of a 106-byte block.
    // *size becomes 100 and does not count the offset. calloc zeroes the 4 bytes in front and the
    // 2 behind.
    const uint64_t at = Placement(image, count, *size);
    auto* out = static_cast<uint8_t*>(std::calloc(at + count + 2, 1));
    if (out == nullptr) return 0;
    std::memcpy(out + at, bytes, count);
    *block = out;
    *size = count;
  }
  // An empty attachment is a success too, but leaves *block and *size as they were, so the caller
  // should set them beforehand.
  return -1;
}

// The caller supplies the buffer here, and *size must hold its capacity on entry. Results are -1
// and 0 as in ReadAttachment.
int32_t CacheWriter::ReadResource(OLECHAR* path, void* buffer, uint64_t* size) {
  if (path == nullptr || size == nullptr) return 0;
  if (!documentSwitch) {
    if (buffer == nullptr) return 0;
    Ref<IMemoryBlobStream> blob;
    bool image = false;
    if (!FetchBinary(path, true, blob.put(), &image)) return 0;
    BYTE* bytes = nullptr;
    DWORD count = 0;
    if (blob) blob->GetMemory(&bytes, &count);
    if (bytes != nullptr && count != 0) {
      // With room for 100 bytes, 96 stored ones of a non-image go to offset 4 and just fit, while
      // 98 would need 102 and are refused. An image starts at 0.
      const uint64_t at = Placement(image, count, *size);
      // The stored bytes are outside input: they must fit what the caller has.
      if (at + count > *size) return 0;
      // Clears the gap, so the caller does not take old buffer content for part of the data.
      if (at) std::memset(buffer, 0, at);
      std::memcpy(static_cast<uint8_t*>(buffer) + at, bytes, count);
      *size = count;
    }
    return -1;
  }
  const PathParts cut = CutPath(path, CutRule::kDocument, false, false);
  const std::u16string kind = KindOf(path);
  if (storeType == kNoSql) {
    if (databaseName.IsEmpty() || buffer == nullptr || cut.parts.empty()) return 0;
    const std::u16string id = ReadDocumentId(cut, kind, true);
    if (FAILED(couchClient.Connect(connectionString.c_str()))) return 0;
    BString revision;
    return SUCCEEDED(couchClient.GetDocument(databaseName.c_str(), id.c_str(), u"Content-Type: application/json", u"",
                                             buffer, size, &revision))
               ? -1
               : 0;
  }
  if (storeType == kCloud) {
    if (cloudClient == nullptr || buffer == nullptr || cut.parts.empty()) return 0;
    std::u16string storePath = Join(cut.parts, cloudSeparator.View());
    RemoveExtension(storePath, cloudSeparator.View());
    // The flag tells the client whether the object is compressed, which holds for documents other
    // than the layer description.
    return SUCCEEDED(cloudClient->GetDocument(storePath.c_str(), !SameNoCase(storePath, u"layerinfo"), buffer, size))
               ? -1
               : 0;
  }
  return 0;
}

int32_t CacheWriter::ReadJsonDocument(OLECHAR* path, void** text, uint64_t* size) {
  if (path == nullptr || size == nullptr) return 0;
  const PathParts cut = CutPath(path, CutRule::kDocument, false, false);
  const std::u16string kind = KindOf(path);
  if (storeType == kNoSql) {
    if (databaseName.IsEmpty() || text == nullptr || cut.parts.empty()) return 0;
    const std::u16string id = ReadDocumentId(cut, kind, false);
    if (FAILED(couchClient.Connect(connectionString.c_str()))) return 0;
    BString revision;
    // The two stores return different text: CouchDB narrow characters, the cloud store below wide
    // ones. *text has no type to show it, so the caller must know which store is in use.
    char* out = nullptr;
    if (FAILED(couchClient.GetDocument(databaseName.c_str(), id.c_str(), u"Content-Type: application/json", u"", &out,
                                       size, &revision)))
      return 0;
    *text = out;
    return -1;
  }
  if (storeType == kCloud) {
    *size = 0;
    if (cloudClient == nullptr || text == nullptr || cut.parts.empty()) return 0;
    const std::u16string sep(cloudSeparator.View());
    std::u16string storePath;
    bool nodeBranch = false, afterNodes = false, afterNodeId = false, sharedSeen = false;
    for (size_t i = 0; i < cut.parts.size(); ++i) {
      std::u16string part = cut.parts[i];
      const bool last = i + 1 == cut.parts.size();
      // The write passed "sharedResource.json" as a file name only, so the object is found without
      // it: nodes, 12, shared, sharedResource becomes "nodes/12/shared" when the separator is "/".
      if (sharedSeen && last && SameNoCase(part, u"sharedresource")) part.clear();
      if (afterNodeId) {
        // Likewise a node's index document is stored under the node itself, so nodes, 12,
        // 3dNodeIndexDocument reads "nodes/12".
        if (last && SameNoCase(part, u"3dNodeIndexDocument")) part.clear();
        if (!last && SameNoCase(part, u"shared")) sharedSeen = true;
        afterNodeId = false;
      }
      if (afterNodes) {
        afterNodeId = true;
        afterNodes = false;
      }
      if (SameNoCase(part, u"nodes")) {
        afterNodes = nodeBranch = true;
      } else if (!nodeBranch && SameNoCase(part, u"nodepage")) {
        part = u"nodepages";
        nodeBranch = true;
      }
      // A cleared part must not leave a separator behind, or the path would end in one and miss
      // the object.
      if (!part.empty()) {
        if (!storePath.empty()) storePath += sep;
        storePath += part;
      }
    }
    OLECHAR* wide = nullptr;
    if (FAILED(cloudClient->GetDocument(storePath.c_str(), !SameNoCase(storePath, u"layerinfo"), &wide, size)))
      return 0;
    *text = wide;
    return -1;
  }
  return 0;
}

}  // namespace i3s
