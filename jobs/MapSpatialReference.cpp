/*
 * Finds the spatial reference, vertical coordinate system and datum transformations for a job,
 * from a JSON map document, a map package or a JSON fallback. ReadMapDocument parses a document
 * into a MapDocument, which then fills either a caller's record or the generator's own target
 * members; the package reader fills a record directly. Both sources also add their transformations
 * to the environment's default set, so reading has an effect beyond the returned values. For a map
 * document that happens only after it was read whole.
 */
#include "jobs/MapSpatialReference.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "jobs/CacheGenerator.h"
#include "platform/objectmodel/Json.h"
#include "platform/windows/Utf.h"

using nimbrel::om::Ref;

namespace nimbrel::jobs {
namespace {

// Holds what was parsed until the caller decides where it goes; a null reference or an empty list
// means that none could be read.
struct MapDocument {
  Ref<ISpatialReference> spatialReference;
  Ref<IVerticalCoordinateSystem> vertical;
  std::vector<Ref<IDatumTransformation>> transformations;
};

Ref<IVerticalCoordinateSystem> VerticalOf(ISpatialReference* sr) {
  Ref<IVerticalCoordinateSystem> vcs;
  Ref<IPCSVertical> pv = nimbrel::om::QueryAs<IPCSVertical>(sr);
  if (pv) pv->get_VerticalCoordinateSystem(vcs.put());
  return vcs;
}

// Steps shared by both map document readers; S_OK only when the document
// was read whole (nothing of it is used otherwise).
HRESULT ReadMapDocument(const BString& path, MapDocument* doc) {
  BSTR text = nullptr;
  HRESULT hr = ReadTextFileAsBstr(path.c_str(), &text);
  if (FAILED(hr)) return hr;
  if (text == nullptr || SysStringLen(text) == 0) {
    SysFreeString(text);
    return S_FALSE;
  }
  // Registration comes first because the object is created by its class id just below.
  nimbrel::om::RegisterJsonClasses();
  Ref<IJSONObject> json;
  hr = PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID, json.put_void());
  if (SUCCEEDED(hr)) hr = json->FromString(text);
  // Freed before the result is checked, so a parse failure does not leak the text.
  SysFreeString(text);
  if (FAILED(hr)) return hr;

  Ref<IJSONObject> definition;
  if (nimbrel::om::JsonMemberObject(json.get(), u"mapDefinition", definition.put()) != S_OK) return S_FALSE;
  Ref<IJSONArray> array;
  // The second list is read only when the first cannot be had; the two are not merged.
  if (nimbrel::om::JsonMemberArray(definition.get(), u"hVDatumTransforms", array.put()) != S_OK)
    nimbrel::om::JsonMemberArray(definition.get(), u"datumTransforms", array.put());
  // Filled separately and moved out at the end, so that an early return leaves *doc untouched.
  MapDocument read;
  if (array) {
    LONG count = 0;
    array->get_Count(&count);
    for (LONG i = 0; i < count; ++i) {
      Ref<IJSONObject> element;
      // An element that is not an object rejects the whole document, unlike an unknown
      // transformation, which is passed over.
      if (array->GetObjectAt(i, element.put()) != S_OK || !element) return E_FAIL;
      Ref<IDatumTransformation> t;
      if (nimbrel::om::TransformationFromJson(element.get(), false, t.put()) != S_OK) {
        Ref<IJSONObject> geo;
        if (nimbrel::om::JsonMemberObject(element.get(), u"geoTransformation", geo.put()) == S_OK)
          nimbrel::om::TransformationFromJson(geo.get(), true, t.put());
      }
      // An element that names no known transformation adds nothing.
      if (t) read.transformations.push_back(t);
    }
  }
  Ref<IJSONObject> sr;
  // A document without a reference still succeeds, so its transformations can be used.
  if (nimbrel::om::JsonMemberObject(definition.get(), u"spatialReference", sr.put()) == S_OK) {
    nimbrel::om::SpatialReferenceFromJson(sr.get(), read.spatialReference.put());
    if (read.spatialReference) read.vertical = VerticalOf(read.spatialReference.get());
  }
  *doc = std::move(read);
  return S_OK;
}

// Adds the transformations to the environment's defaults (direction 0): a
// geographic one to the set, any other to its vertical part.
Ref<ITransformationSet> InstallDefaults(const std::vector<Ref<IDatumTransformation>>& list) {
  Ref<ITransformationSet> set;
  // An empty list returns null without touching the defaults.
  if (list.empty() || FAILED(nimbrel::om::GetDefaultTransformationSet(set.put()))) return set;
  Ref<ITransformationSet> vertical;
  set->get_VerticalPart(vertical.put());
  for (const auto& t : list) {
    // Starts as true, so a transformation whose kind cannot be read goes to the geographic set.
    VARIANT_BOOL geographic = VARIANT_TRUE;
    t->get_IsGeographic(&geographic);
    if (geographic != VARIANT_FALSE) set->Add(t.get(), 0);
    else if (vertical) vertical->Add(t.get(), 0);
  }
  return set;
}

}  // namespace

HRESULT ReadTextFileAsBstr(const OLECHAR* path, BSTR* text) {
  if (text == nullptr) return E_POINTER;
  *text = nullptr;
  if (path == nullptr || *path == 0) return E_INVALIDARG;
  const std::string file = nimbrel::win::Utf16ToUtf8(path);
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return E_INVALIDARG;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return E_FAIL;
  }
  // Only a regular file has an st_size that tells how much to read, so directories and devices are
  // turned away.
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return E_INVALIDARG;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  // A read may return less than asked, so it is repeated. A file that shrinks meanwhile ends the
  // loop early and fails the size check below; growth past the first size is ignored.
  while (done < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done != bytes.size()) return E_FAIL;
  const std::u16string wide = nimbrel::win::Utf8ToUtf16(bytes);
  // An empty file ends here too and fails instead of giving an empty string.
  if (wide.empty()) return E_FAIL;
  *text = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  return *text ? S_OK : E_OUTOFMEMORY;
}

HRESULT ReadMapDefinitionSpatialReference(BString path, MapSpatialReference* record) {
  if (record == nullptr) return E_POINTER;
  MapDocument doc;
  const HRESULT hr = ReadMapDocument(path, &doc);
  // S_FALSE also stops here, so the record keeps its old content unless the document was read
  // whole.
  if (hr != S_OK) return hr;
  record->spatialReference = doc.spatialReference;
  record->verticalCoordinateSystem = doc.vertical;
  if (!doc.transformations.empty()) {
    record->transformationSet = InstallDefaults(doc.transformations);
    record->transformations = doc.transformations;
  }
  return S_OK;
}

void ReadPackageLayerSpatialReference(BString path, IJSONObject* fallback, MapSpatialReference* record) {
  if (record == nullptr) return;
  Ref<IMapPackage> package;
  // A package that cannot be opened returns without trying the fallback.
  if (FAILED(nimbrel::om::OpenMapPackage(path.c_str(), package.put()))) return;
  Ref<IUnknown> document;
  BString name(u"CIMPATH=layers/layers.json");
  Ref<ILayerDefinitions> defs;
  if (SUCCEEDED(package->GetDocument(name, document.put())) && document)
    defs = nimbrel::om::QueryAs<ILayerDefinitions>(document.get());
  if (defs) {
    nimbrel::om::GetDefaultTransformationSet(record->transformationSet.put());
    LONG vertical = 0, geographic = 0;
    defs->get_VerticalTransformationCount(&vertical);
    defs->get_GeographicTransformationCount(&geographic);
    // Vertical transformations take precedence: with 2 vertical and 3 geographic ones, the
    // geographic ones are not looked at.
    if (vertical > 0 && record->transformationSet) {
      Ref<ITransformationSet> part;
      record->transformationSet->get_VerticalPart(part.put());
      for (LONG i = 0; i < vertical && part; ++i) {
        Ref<IDatumTransformation> t;
        // A bad entry is skipped here, whereas ReadMapDocument gives up on one; this function has
        // no result code to report it with.
        if (FAILED(defs->get_VerticalTransformation(i, t.put())) || !t) continue;
        part->Add(t.get(), 0);
        record->transformations.push_back(t);
      }
    } else if (geographic > 0 && record->transformationSet) {
      for (LONG i = 0; i < geographic; ++i) {
        Ref<IDatumTransformation> t;
        if (FAILED(defs->get_GeographicTransformation(i, t.put())) || !t) continue;
        record->transformationSet->Add(t.get(), 0);
        record->transformations.push_back(t);
      }
    }
    defs->get_SpatialReference(record->spatialReference.put());
    if (record->spatialReference) record->verticalCoordinateSystem = VerticalOf(record->spatialReference.get());
  }
  if (record->spatialReference || fallback == nullptr) return;
  Ref<IJSONObject> sr;
  if (nimbrel::om::JsonMemberObject(fallback, u"spatialReference", sr.put()) != S_OK) return;
  nimbrel::om::SpatialReferenceFromJson(sr.get(), record->spatialReference.put());
  if (record->spatialReference) {
    record->verticalCoordinateSystem = VerticalOf(record->spatialReference.get());
    return;
  }
  // Tries two names and takes the first value of at least 1. With wkid 0 and latestWkid 3857 the
  // result is 3857; with neither it is 4326.
  auto code = [&](const char16_t* first, const char16_t* second, LONG fallbackCode) {
    LONG value = 0;
    if (nimbrel::om::JsonMemberInt(sr.get(), first, &value) == S_OK && value >= 1) return value;
    if (nimbrel::om::JsonMemberInt(sr.get(), second, &value) == S_OK && value >= 1) return value;
    return fallbackCode;
  };
  const LONG wkid = code(u"wkid", u"latestWkid", 4326);
  const LONG vcs = code(u"vcsWkid", u"latestVcsWkid", 3855);
  nimbrel::om::CreateSpatialReferenceFromCode(wkid, record->spatialReference.put());
  nimbrel::om::RegisterSpatialReferenceClasses();
  Ref<ISpatialReferenceFactory3> factory;
  // The vertical system is built from its own code and does not depend on the reference above
  // having been created.
  if (SUCCEEDED(PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_INPROC_SERVER,
                                   ISpatialReferenceFactory3::kIID, factory.put_void())))
    factory->CreateVerticalCoordinateSystem(vcs, record->verticalCoordinateSystem.put());
}

}  // namespace nimbrel::jobs

void CacheGenerator::ReadJobSpatialReference(BString mapDocumentPath, BString packagePath, IJSONObject* fallback) {
  // A map document path wins over a package, which is not tried even if the document cannot be
  // read.
  if (!mapDocumentPath.IsEmpty()) {
    ReadMapDefinition(mapDocumentPath);
  } else if (!packagePath.IsEmpty()) {
    nimbrel::jobs::MapSpatialReference record;
    nimbrel::jobs::ReadPackageLayerSpatialReference(packagePath, fallback, &record);
    // Both targets are assigned even when null, so a package that yields no reference clears
    // earlier values.
    targetSpatialReference_ = record.spatialReference;
    targetVerticalCoordinateSystem_ = record.verticalCoordinateSystem;
  }
}

HRESULT CacheGenerator::ReadMapDefinition(BString path) {
  nimbrel::jobs::MapDocument doc;
  const HRESULT hr = nimbrel::jobs::ReadMapDocument(path, &doc);
  if (hr != S_OK) return hr;
  if (doc.spatialReference) {
    targetSpatialReference_ = doc.spatialReference;
    if (doc.vertical) targetVerticalCoordinateSystem_ = doc.vertical;
  }
  // Runs even when the document has no reference. The returned set is not needed, as the additions
  // are already made.
  nimbrel::jobs::InstallDefaults(doc.transformations);
  return S_OK;
}
