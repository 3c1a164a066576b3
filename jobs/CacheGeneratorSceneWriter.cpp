// The writer set-up of a scene layer job: the job's scene writer, the
// managed NoSQL store (a fresh database, its replication on a primary and
// standby pair), the current writers and the package writer; the rest of
// the job options (cook kind, service flags, the target spatial reference).
#include <cctype>
#include <climits>
#include <filesystem>
#include <memory>

#include "i3s/CacheWriter.h"
#include "i3s/CouchWriter.h"
#include "i3s/SpkWriter.h"
#include "jobs/CacheGenerator.h"
#include "jobs/SceneJobState.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/com/Bstr.h"
#include "platform/com/Guid.h"
#include "platform/nexolis/ServiceUtilities.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GPMessages.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/LayerCookKind.h"
#include "platform/objectmodel/MapDefinitions.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/PropertyValues.h"
#include "platform/objectmodel/ServerEnvironment.h"
#include "platform/windows/Utf.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

using nimbrel::om::HasProperty;
using nimbrel::om::ReadTextProperty;
using nimbrel::om::ReadTrueProperty;

// The BString lives until the end of the function, so the key stays valid for the whole call;
// SetOption does the same.
void RemoveOption(IPropertySet* set, const char16_t* name) {
  BString key(name);
  set->RemoveProperty(key);
}

void SetOption(IPropertySet* set, const char16_t* name, const VARIANT& value) {
  BString key(name);
  set->SetProperty(key, value);
}

// Both the new property set and the store settings object get each value.
void SetText(IPropertySet* set, IJSONObject* settings, const char16_t* name, const BString& text) {
  nimbrel::om::WriteTextProperty(set, name, text);
  // A null settings object is allowed and leaves the property set as the sole target, which is how
  // FindNoSqlDataStore fills its identity set.
  if (settings) {
    BString key(name);
    BString value(text.View());
    settings->AddString(key, value);
  }
}

// The creation result is not returned: a failure shows as an empty reference, so callers test for
// that and report E_OUTOFMEMORY.
Ref<IPropertySet> NewPropertySet() {
  nimbrel::om::RegisterPropertySetClasses();
  Ref<IPropertySet> set;
  PlinCreateInstance(CLSID_PropertySet, nullptr, CLSCTX_INPROC_SERVER, IPropertySet::kIID, set.put_void());
  return set;
}

// The database name rule for one part: lower case, and every character
// other than a-z, 0-9, "$", "(", ")", "+", "-", "/" replaced by "_".
std::u16string DatabaseNamePart(std::u16string_view text) {
  // Works on UTF-16 units and writes one output unit for each input unit, so the length is kept.
  // "My Layer.1" becomes "my_layer_1", a character stored as a surrogate pair becomes two
  // underscores, and empty text stays empty.
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'$' || c == u'(' || c == u')' ||
                    c == u'+' || c == u'-' || c == u'/';
    out.push_back(ok ? c : u'_');
  }
  return out;
}

std::string Narrow(const BString& text) { return nimbrel::win::Utf16ToUtf8(text.View()); }

std::string MemberText(IJSONObject* json, const char16_t* name) { return nimbrel::om::JsonMemberUtf8(json, name); }

// The length test comes first because the loop indexes both strings with one counter. The casts to
// unsigned char are needed since tolower is undefined for negative char values.
bool SameNoCase(const std::string& a, const char* b) {
  const std::string_view bv(b);
  if (a.size() != bv.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(bv[i]))) return false;
  return true;
}

template <class I>
HRESULT Create(REFCLSID clsid, Ref<I>* out) {
  return PlinCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, I::kIID, out->put_void());
}

}  // namespace

// Counts the steps from blank to non-blank, so runs of blanks and blanks at either end add
// nothing: "3  7 12 " gives 3 and empty text gives 0. The space is the one separator; a tab or
// comma counts as part of a token.
int CountBlankSeparatedTokens(BString text) {
  int count = 0;
  bool inToken = false;
  for (char16_t c : text.View()) {
    if (c == u' ') {
      inToken = false;
    } else if (!inToken) {
      inToken = true;
      ++count;
    }
  }
  return count;
}

// The job owns sceneWriter_, and this method hands that ownership over. The shared current writer
// and the handler may hold the same raw pointer, so both are moved to the new writer before the
// old one is deleted. When there was no old writer, neither is touched and the caller has to set
// them. Passing the writer already held does nothing, which keeps it from being deleted while in
// use.
void CacheGenerator::ReplaceSceneWriter(i3s::i3s2cache* writer) {
  i3s::i3s2cache* old = sceneWriter_;
  if (old == writer) return;
  sceneWriter_ = writer;
  if (old == nullptr) return;
  i3s2cache*& current = nimbrel::jobs::CurrentSceneLayerWriter();
  // The slot is shared, so it changes just when it holds this job's old writer; a writer put there
  // by other code stays.
  if (current == old) current = writer;
  if (handler_ != nullptr && handler_->GetMLTDataWriter() == old) handler_->SetMLTDataWriter(writer);
  delete old;
}

// Passing null also clears the shared slot and the handler's pointer where they still refer to the
// deleted writer.
void CacheGenerator::ReleaseSceneWriter() { ReplaceSceneWriter(nullptr); }

// Both flags are set to false before anything can fail, so every later return leaves them defined.
// A missing manager or environment counts as success with both flags off, while a failure to reach
// the context, the server object or its configuration is passed to the caller.
HRESULT CacheGenerator::ReadServiceCookFlags(bool* useFeatureTreeCooker, bool* outputFaceIndices) {
  if (!useFeatureTreeCooker || !outputFaceIndices) return E_POINTER;
  *useFeatureTreeCooker = false;
  *outputFaceIndices = false;
  Ref<IServerEnvironmentManager> manager;
  if (FAILED(Create(CLSID_ServerEnvironmentManager, &manager))) return S_OK;
  Ref<IServerEnvironment> environment;
  if (FAILED(manager->GetEnvironment(-1, environment.put())) || !environment) return S_OK;
  Ref<IServerContext> context;
  HRESULT hr = environment->get_ServerContext(context.put());
  if (FAILED(hr)) return hr;
  Ref<IServerObject> object;
  hr = context->get_ServerObject(object.put());
  if (FAILED(hr)) return hr;
  Ref<IPropertySet> configuration;
  hr = object->get_ConfigurationProperties(configuration.put());
  if (FAILED(hr)) return hr;
  *useFeatureTreeCooker = ReadTrueProperty(configuration.get(), u"useFeatureTreeCookerFor3D");
  *outputFaceIndices = ReadTrueProperty(configuration.get(), u"outputFaceIndices");
  return S_OK;
}

// The writer type selects the path. Type 0 gets a store writer and a new managed database, type 1
// gets the store writer alone, and type 2 goes on to the package writer. Types 0 and 1 also go
// through the partial update checks, and step 5 runs for every type that gets that far. The
// options must be consumed first, because the later steps read the fields filled from them.
HRESULT CacheGenerator::SetupSceneWriter(IJSONObject* storeSettings, IUnknown*, const String& layerName,
                                         bool* partialUpdate) {
  HRESULT kept = S_OK;
  BString existingDatabase;

  // 1. The options the set-up consumes.
  if (optionPropertySet_) {
    IPropertySet* set = optionPropertySet_.get();
    ReadTextProperty(set, u"existingCouchDBName", existingDatabase);
    RemoveOption(set, u"existingCouchDBName");
    const struct {
      const char16_t* name;
      // std::addressof gives the address of the BString object itself, whatever the class does
      // with its own & operator.
      BString* field;
    } lists[] = {{u"appendFIDs", std::addressof(appendFIDs_)},
                 {u"deleteFIDs", std::addressof(deleteFIDs_)},
                 {u"modifyFIDs", std::addressof(modifyFIDs_)},
                 {u"vtxAtribSizs", std::addressof(vertexAttributeSizes_)}};
    for (const auto& l : lists) {
      ReadTextProperty(set, l.name, *l.field);
      RemoveOption(set, l.name);
    }
    // A map document path takes precedence, and msdPath is read just when it is absent. Unlike the
    // other options here, msdPath stays in the set, so a set that holds it does not become empty
    // below.
    if (HasProperty(set, u"mapxPath")) {
      ReadTextProperty(set, u"mapxPath", mapDocumentPath_, &kept);
      RemoveOption(set, u"mapxPath");
    } else {
      ReadTextProperty(set, u"msdPath", msdPath_, &kept);
    }
    LONG count = 0;
    // A set emptied by the removals is dropped, so the later tests of optionPropertySet_ treat the
    // job as having no options.
    if (SUCCEEDED(set->get_Count(&count)) && count == 0) optionPropertySet_ = Ref<IPropertySet>();
  }

  const bool writerFlag = handler_ != nullptr && handler_->writerFlag != 0;
  // 2. A NoSQL store writer for the handler.
  if (writerType_ == 0 || writerType_ == 1) {
    auto* writer = new i3s::i3s2Couch(writerFlag);
    ReplaceSceneWriter(writer);
    // ReplaceSceneWriter updates the handler just when it pointed at an old writer. On a first
    // set-up there is none, so the handler has to be given the writer here.
    if (handler_ != nullptr) handler_->SetMLTDataWriter(writer);
  }

  // 3. The managed NoSQL store.
  if (writerType_ == 0) {
    // 3.1 A fresh database: layer name, layer URI and a new GUID. Every
    // part follows the store's character rule (the URI is job input).
    std::u16string name = DatabaseNamePart(layerName.View());
    // A leading underscore or digit is overwritten, not prefixed: "2020 Roads" has become
    // "2020_roads" and now turns into "a020_roads".
    if (!name.empty() && (name[0] == u'_' || (name[0] >= u'0' && name[0] <= u'9'))) name[0] = u'a';
    GUID guid;
    HRESULT hr = CoCreateGuid(&guid);
    if (FAILED(hr)) return hr;
    std::u16string uuid;
    // Braces and hyphens are dropped and capitals lowered, which leaves the 32 hexadecimal digits
    // in the form the name rule accepts.
    for (char16_t c : nimbrel::com::GuidToString(guid)) {
      if (c == u'{' || c == u'}' || c == u'-') continue;
      uuid.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c);
    }
    uuid_ = BString(std::u16string_view(uuid));
    // Layer "City Roads" with the URI "layers/0" gives "city_roads_layers/0_" followed by the GUID
    // digits. The slash survives because the name rule permits it.
    cacheName_ = BString(std::u16string_view(name + u"_" + DatabaseNamePart(layerUri_) + u"_" + uuid));

    // 3.2 The server object and its discovery administration.
    Ref<IServerEnvironmentManager> manager;
    hr = Create(CLSID_ServerEnvironmentManager, &manager);
    if (FAILED(hr)) return hr;
    Ref<IServerEnvironment> environment;
    hr = manager->GetEnvironment(-1, environment.put());
    if (FAILED(hr)) return hr;
    // Set when environment -1 yields no server context and environment 0 is used in its place.
    // Step 3.6 then skips the primary and standby query and the replication request.
    bool fallback = false;
    Ref<IServerContext> context;
    if (FAILED(environment->get_ServerContext(context.put())) || !context) {
      fallback = true;
      environment = Ref<IServerEnvironment>();
      hr = manager->GetEnvironment(0, environment.put());
      if (FAILED(hr)) return hr;
      environment->get_ServerContext(context.put());
    }
    Ref<IServerObject> object;
    // The second attempt to get a context is not checked on its own; without a context the object
    // stays empty and the test below ends the set-up.
    if (context) context->get_ServerObject(object.put());
    Ref<IDiscoveryServerObjectAdmin> admin = QueryAs<IDiscoveryServerObjectAdmin>(object.get());
    if (!object || !admin) return E_UNEXPECTED;

    // 3.3 The store item with its connection (credentials included).
    Ref<IDataStoreItem> managed;
    // This first look-up serves to find the item's path. The item is then fetched again by that
    // path with the "useHttps" and "decrypt" options, and the second copy supplies the connection
    // details.
    hr = ServiceUtilities::GetManagedNoSqlDataStoreItem(admin.get(), managed.put());
    if (FAILED(hr)) return hr;
    BString itemPath;
    hr = managed->get_Path(&itemPath);
    if (FAILED(hr)) return hr;
    Ref<IPropertySet> itemOptions = NewPropertySet();
    if (!itemOptions) return E_OUTOFMEMORY;
    VARIANT on;
    VariantInit(&on);
    on.vt = VT_BOOL;
    on.boolVal = VARIANT_TRUE;
    SetOption(itemOptions.get(), u"useHttps", on);
    SetOption(itemOptions.get(), u"decrypt", on);
    Ref<IDataStoreItem> item;
    hr = admin->GetItem(itemPath, itemOptions.get(), item.put());
    if (FAILED(hr)) return hr;
    Ref<IJSONObject> info;
    // The comparison is with S_OK and not through FAILED, so a success code such as S_FALSE also
    // counts as no information.
    if (!item || item->get_Info(info.put()) != S_OK || !info) return E_UNEXPECTED;
    BString connection;
    hr = info->ToString(&connection);
    if (FAILED(hr)) return hr;

    // 3.4 The store settings, in a new property set and the settings object.
    Ref<IPropertySet> settings = NewPropertySet();
    if (!settings) return E_OUTOFMEMORY;
    // From here the member refers to the store settings and no longer to the job's options. Both
    // references share one set, so the values added below are visible through the member too,
    // including to the CacheWriter made in step 5.
    optionPropertySet_ = settings;
    VARIANT type;
    VariantInit(&type);
    type.vt = VT_I4;
    type.lVal = 0;
    SetOption(settings.get(), u"type", type);
    BString typeKey(u"type");
    if (storeSettings) storeSettings->AddInt32(typeKey, 0);
    // A job is a full cook when all three id lists are empty, and it then uses the new database
    // name. With modifyFIDs "4 9", for example, the settings name the existing database instead.
    const bool fullCook = appendFIDs_.IsEmpty() && deleteFIDs_.IsEmpty() && modifyFIDs_.IsEmpty();
    SetText(settings.get(), storeSettings, u"reservedbname", fullCook ? cacheName_ : existingDatabase);
    SetText(settings.get(), storeSettings, u"connectionStr", connection);
    if (!mapDocumentPath_.IsEmpty()) {
      // A compiled map beside the map document is used if it is there: "town.mapx" leads to
      // "town.msd" in the same folder. The error_code overload makes a path that cannot be
      // examined count as absent instead of throwing.
      std::filesystem::path msd(Narrow(mapDocumentPath_));
      msd.replace_extension(".msd");
      std::error_code ec;
      if (std::filesystem::is_regular_file(msd, ec))
        SetText(settings.get(), storeSettings, u"msdpath", BString(msd.string().c_str()));
    }

    // 3.5 The store's address.
    const std::string host = MemberText(info.get(), u"hostname");
    LONG port = 0;
    // Any result other than S_OK becomes a failure, so both a host name and a port are required
    // before the address is put together.
    kept = nimbrel::om::JsonMemberInt(info.get(), u"port", &port) == S_OK ? S_OK : E_UNEXPECTED;
    if (host.empty() || FAILED(kept)) return E_UNEXPECTED;
    std::string lower;
    for (char c : host) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    SetText(settings.get(), storeSettings, u"couchdburl",
            BString(("http://" + lower + ":" + std::to_string(port)).c_str()));

    // 3.6 Connects and creates the database; replication on a pair.
    auto* temporary = new i3s::CacheWriter(settings.get(), nullptr, nullptr, false);
    if (!fallback) {
      bool primaryStandby = true;
      kept = QltClientUtils::GetIsCouchDbPrimaryStandby(item.get(), &primaryStandby);
      // Replication is requested just when the query succeeds and reports a primary and standby
      // pair. A failure in either call ends the set-up.
      if (SUCCEEDED(kept) && primaryStandby) kept = FindNoSqlDataStore(admin.get(), cacheName_, messages_);
      if (FAILED(kept)) {
        delete temporary;
        return kept;
      }
    }
    delete temporary;
  }

  // 4. A partial update.
  if (writerType_ == 0 || writerType_ == 1) {
    if (!appendFIDs_.IsEmpty() || !deleteFIDs_.IsEmpty() || !modifyFIDs_.IsEmpty()) {
      // The flag is raised but not cleared here, so the caller has to initialise it. The pointer
      // may be null.
      if (partialUpdate) *partialUpdate = true;
    }
    Ref<IFeatureClass> featureClass;
    // Modified ids alone do not lead to the count, since the check below compares the appended and
    // deleted lists.
    if ((!appendFIDs_.IsEmpty() || !deleteFIDs_.IsEmpty()) && featureLayer_ &&
        SUCCEEDED(featureLayer_->get_FeatureClass(featureClass.put())) && featureClass) {
      LONGLONG features = 0;
      kept = featureClass->FeatureCount(nullptr, &features);
      if (FAILED(kept)) return kept;
      if (features > INT_MAX || features < 0) return static_cast<HRESULT>(0x80040959);
      // An id list as long as the whole feature class means that a full cook is the better choice,
      // so the job stops with a message. With 1500 features, 1500 appended ids are refused and
      // 1499 are accepted; classes of up to 1000 features are exempt. The cheap size test comes
      // first, so small classes skip the token counting.
      if (features > 1000 && (CountBlankSeparatedTokens(appendFIDs_) == features ||
                              CountBlankSeparatedTokens(deleteFIDs_) == features)) {
        Ref<IGPMessages> gp = QueryAs<IGPMessages>(messages_);
        if (gp) {
          const std::string text = "GetChanges where (nChanges = nFeatures = " + std::to_string(features) +
                                   ") -> TRY Full Cook instead of Partial Update!";
          BString b(text.c_str());
          gp->AddError(E_FAIL, b);
        }
        return E_UNEXPECTED;
      }
    }
  }

  // 5. The current writers.
  i3s2cache*& current = nimbrel::jobs::CurrentSceneLayerWriter();
  bool madeCurrent = false;
  // Reached with no writer when the type is neither 0 nor 1 and nothing was set earlier. For a
  // package job this writer is a placeholder that step 7 replaces and deletes.
  if (sceneWriter_ == nullptr) {
    sceneWriter_ = new i3s::i3s2Couch(writerFlag);
    current = sceneWriter_;
    madeCurrent = true;
  } else if (!(current != nullptr && nimbrel::jobs::CurrentCacheWriter() != nullptr)) {
    // An existing pair of scene writer and cache writer is left in place; if either half is
    // missing, this job's scene writer takes the slot.
    current = sceneWriter_;
    madeCurrent = true;
  }
  if (madeCurrent && nimbrel::jobs::CurrentCacheWriter() == nullptr)
    nimbrel::jobs::SetCurrentCacheWriter(
        new i3s::CacheWriter(optionPropertySet_.get(), featureLayer_.get(), nullptr, false));

  // 6. Other writer types set up nothing more.
  if (writerType_ != 2) return kept;

  // 7. The scene layer package.
  BString packagePath;
  bool building = false;
  if (optionPropertySet_) {
    ReadTextProperty(optionPropertySet_.get(), u"spkPath", packagePath);
    BString layerType;
    // A missing option set or layer type leaves this false, and the comparison ignores case, so
    // "Building" counts as well.
    building = ReadTextProperty(optionPropertySet_.get(), u"layerType", layerType) &&
               SameNoCase(Narrow(layerType), "building");
  }
  auto* package = new i3s::i3s2Spk();
  package->skipScratchFolder = building ? 1 : 0;
  // The current scene writer follows the replaced one to the package writer.
  ReplaceSceneWriter(package);
  HRESULT hr;
  // Both the handler and its package writer are needed for the first form. Without the package
  // writer, Init receives false even when writerFlag is true.
  if (handler_ != nullptr && handler_->packageWriter) hr = package->Init(packagePath.c_str(), handler_->packageWriter, writerFlag);
  else hr = package->Init(packagePath.c_str(), nullptr, false);
  if (FAILED(hr)) return hr;
  if (handler_ != nullptr) {
    // Needed even after the replacement above, because the handler may have held no writer or a
    // different one, and ReplaceSceneWriter leaves those cases alone.
    handler_->SetMLTDataWriter(package);
    handler_->buildingFlag = package->skipScratchFolder;
  }
  return kept;
}

// Goes beyond finding the store: it locates the primary machine and sends it the request to
// replicate the named database. The messages object may be null. A failed look-up or a wrong
// provider adds a message to it, while the later failures are reported through the return value
// alone.
HRESULT CacheGenerator::FindNoSqlDataStore(IDiscoveryServerObjectAdmin* admin, BSTR databaseName,
                                           IUnknown* messages) {
  // 1-2. The managed store item, of the server's own provider.
  Ref<IDataStoreItem> item;
  HRESULT hr = ServiceUtilities::GetManagedNoSqlDataStoreItem(admin, item.put());
  if (FAILED(hr)) {
    if (messages) nimbrel::om::AddNumberedMessage(messages, 100, 1691);
    return hr;
  }
  BString provider;
  // The result is not checked, since a provider that stays empty fails the comparison below.
  item->get_Provider(&provider);
  if (!SameNoCase(Narrow(provider), "Orvane Data Store")) {
    if (messages) nimbrel::om::AddNumberedMessage(messages, 100, 1691);
    return E_FAIL;
  }

  // 3. The primary machine.
  Ref<IJSONObject> info;
  if (item->get_Info(info.put()) != S_OK || !info) return E_UNEXPECTED;
  Ref<IJSONArray> machines;
  if (nimbrel::om::JsonMemberArray(info.get(), u"machines", machines.put()) != S_OK) return E_UNEXPECTED;
  LONG count = 0;
  machines->get_Count(&count);
  std::string adminUrl, primaryHost;
  // Takes the first machine whose role is primary, so for a standby followed by a primary the
  // second entry is used. An entry that cannot be read or has no role ends the search instead of
  // being skipped.
  for (LONG i = 0; i < count; ++i) {
    Ref<IJSONObject> machine;
    if (machines->GetObjectAt(i, machine.put()) != S_OK || !machine) break;
    const std::string role = MemberText(machine.get(), u"role");
    if (role.empty()) break;
    if (!SameNoCase(role, "PRIMARY")) continue;
    adminUrl = MemberText(machine.get(), u"adminURL");
    primaryHost = MemberText(machine.get(), u"hostname");
    // The machine's name stands in for a missing host name, as the host comparison further down
    // needs a value.
    if (primaryHost.empty()) primaryHost = MemberText(machine.get(), u"name");
    break;
  }
  // One test covers an empty machine list, a list without a primary and a primary without an admin
  // URL.
  if (adminUrl.empty()) return E_UNEXPECTED;

  // 4-5. The request and the identity it carries.
  const std::string address = adminUrl + "configNosqlDBRepl";
  Ref<IServerEnvironmentManager> lookup;
  hr = Create(CLSID_ServerEnvironmentLookup, &lookup);
  if (FAILED(hr)) return hr;
  Ref<IServerEnvironment> environment;
  if (FAILED(lookup->GetEnvironment(-1, environment.put())) || !environment) return E_UNEXPECTED;
  BString token, referer;
  // The identity is read before the decision to send it, so a failure here stops the request even
  // where the token would have been held back.
  hr = ServiceUtilities::GetCurrRequestIdentity(environment.get(), &token, &referer);
  if (FAILED(hr)) return hr;
  // The caller's token goes only to the primary machine itself, and only
  // over https unless that machine is this one.
  std::string scheme, host;
  std::string lowerPrimary;
  // The comparison with the host from the URL is exact, so capitals in the machine entry have to
  // be lowered first.
  for (char c : primaryHost) lowerPrimary.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // All conditions must hold together: the URL can be split, the machine has a host name, the two
  // hosts are equal, and the scheme is https or the host is loopback. A short name in the entry
  // does not match a fully qualified one in the URL.
  const bool trusted = nexolis::UrlSchemeAndHost(adminUrl, &scheme, &host) && !lowerPrimary.empty() &&
                       host == lowerPrimary && (scheme == "https" || nexolis::IsLoopbackHost(host));
  Ref<IPropertySet> identity = NewPropertySet();
  if (!identity) return E_OUTOFMEMORY;
  // When the test fails, the request still goes out, but with an empty identity set.
  if (trusted) {
    SetText(identity.get(), nullptr, u"externalToken", token);
    SetText(identity.get(), nullptr, u"externalReferer", referer);
  }
  nexolis::AdminConnection connection;
  // The connection is opened with the identity first, then given the admin URL, and just then used
  // to send.
  hr = connection.Open(identity.get());
  if (FAILED(hr)) return hr;
  hr = connection.SetAdminUrl(adminUrl);
  if (FAILED(hr)) return hr;

  // 6. The replication request; its reply is not read.
  const std::string database = databaseName ? nimbrel::win::Utf16ToUtf8(std::u16string_view(
                                                  databaseName, SysStringLen(databaseName)))
                                            : std::string();
  hr = connection.SendRequest(address, {{"f", "json"}, {"database", database}});
  // Other success codes are folded into S_OK, so the caller sees either a failure or plain
  // success.
  return FAILED(hr) ? hr : S_OK;
}

// The caller must have filled shapeType and tileCacheJob in the result, because both steer the
// steps below. The return value is that of reading the service flags; the outcome of reading the
// spatial reference is not part of it.
HRESULT CacheGenerator::ParseCookOptions(LONG fromLevel, LONG toLevel, JobOptionsResult* out) {
  // 8. The object cook flag from the cook kind.
  LONG kind = 0;
  // Without the interface the kind stays 0, which matches none of the values tested below, so the
  // object cook flag is false.
  Ref<ILayerCookKind> cookKind = QueryAs<ILayerCookKind>(layerProperties_.get());
  if (cookKind) cookKind->get_CookKind(&kind);
  // Kind -1 is enough by itself. Kinds 2, 4 and 5 also need tile job mode off, both levels at -1
  // and a layer URI; a job for levels 0 to 5 with kind 2 therefore gives false.
  out->objectCookJob = kind == -1 || (!tileJobMode_ && fromLevel == -1 && toLevel == -1 && !layerUri_.empty() &&
                                      (kind == 2 || kind == 4 || kind == 5));
  // 9. The service flags.
  const HRESULT hr = ReadServiceCookFlags(&out->useFeatureTreeCooker, &out->outputFaceIndices);
  // 10. The point and package cook reads its own map document.
  const LONG shape = out->shapeType;
  // The mask has bits 1, 3, 4 and 13 set, so exactly those shape values pass: 0x201A shifted right
  // by 13 is 1, while shifted by 2 it is even and fails. The range test must come first, because a
  // shift by a negative or too large count is undefined.
  const bool pointShape = shape >= 0 && shape < 14 && ((0x201A >> shape) & 1) != 0;
  // Area mode turns this early return off. The flags are already stored in the result at this
  // point, so leaving here loses none of them.
  if (!areaMode_ && (pointShape || out->useFeatureTreeCooker)) return hr;
  // 11. The target spatial reference.
  if (writerType_ == 2) {
    BString packagePath;
    if (options_) {
      BString key(u"spkPath");
      options_->GetString(key, &packagePath);
    }
    std::u16string definition(packagePath.View());
    // A separator is added just when one is missing, and either slash counts: "out/pkg" and
    // "out/pkg/" both lead to "out/pkg/Test.msd". An empty package path gives the bare file name.
    if (!definition.empty() && definition.back() != u'/' && definition.back() != u'\\') definition += u'/';
    definition += u"Test.msd";
    ReadJobSpatialReference(BString(), BString(std::u16string_view(definition)), nullptr);
  } else if (!out->tileCacheJob) {
    // Makes the shared cache writer if there is none, with the same arguments as step 5 of
    // SetupSceneWriter; an existing one is kept.
    if (nimbrel::jobs::CurrentCacheWriter() == nullptr)
      nimbrel::jobs::SetCurrentCacheWriter(
          new i3s::CacheWriter(optionPropertySet_.get(), featureLayer_.get(), nullptr, false));
    // The job object goes along as JSON beside the two paths, of which SetupSceneWriter reads one
    // or the other from the options.
    Ref<IJSONObject> fallback = QueryAs<IJSONObject>(object_.get());
    ReadJobSpatialReference(mapDocumentPath_, msdPath_, fallback.get());
  }
  return hr;
}
