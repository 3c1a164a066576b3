// nimbrel cook: a scene layer from a data file, through the cache
// generator's job entry, into a scene layer package, a NoSQL document store
// or a cloud scene store.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "display/ISkyvane3.h"
#include "host/ComponentLibrary.h"
#include "host/ComQuery.h"
#include "host/DataLayers.h"
#include "host/SignalTracker.h"
#include "jobs/GlobeTileGenerator.h"
#include "jobs/JobContext.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GPMessages.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/JobContainer.h"
#include "platform/objectmodel/LayerCookKind.h"
#include "platform/objectmodel/SceneLayer3DProperties.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/plinthos/BString.h"
#include "platform/tessaron/utl_slpk_writer.h"
#include "platform/windows/Utf.h"

namespace nimbrel::host {

namespace {

// Turns a command line into one cook job: the arguments are parsed and checked, the cloud secret
// is merged into the connection, and only then is the component library loaded. From it come a
// display, the data file's first layer and the cache generator, tied together by a job container.
// The chosen output decides what the generator is told: a package writer and folder, a folder
// alone, or a property set with store settings. The layer description built here travels as the
// options text of the build call. Progress and errors go to standard error, so that standard
// output carries just the result.
constexpr CLSID kCacheGeneratorClass = MakeGuid("DF70D84E-D556-454F-B416-E926A2BFF410");
constexpr CLSID kSkyvaneClass = MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F85B");

// Returns 2 so that a caller can print the usage and leave in one statement; failures after the
// arguments are accepted return 1 instead.
int CookUsage() {
  std::fprintf(stderr,
               "usage: nimbrel cook --out FILE.slpk [--id URI] [--map FILE.mapx | --msd FILE.msd]\n"
               "                    [--where CLAUSE] DATA_FILE\n"
               "       nimbrel cook --folder DIR [--id URI] DATA_FILE\n"
               "       nimbrel cook --couchdb URL --db NAME [--id URI] [--map FILE.mapx | --msd FILE.msd]\n"
               "                    [--where CLAUSE] DATA_FILE\n"
               "       nimbrel cook --cloud CONNECTION [--secret-file FILE] [--id URI] [--where CLAUSE] DATA_FILE\n"
               "       nimbrel cook --couchdb URL --db NAME [--append IDS] [--delete IDS] [--modify IDS]\n"
               "                    [--vertex-sizes \"S0 S1 S2 S3 S4\"] DATA_FILE\n"
               "  update the existing cache NAME in place: IDS is a blank-separated list of the\n"
               "  object ids of appended, deleted or modified features.\n"
               "  cook the scene layer of DATA_FILE's features (points, or 3D objects for\n"
               "  multipatch features) into a scene layer package, a folder (--folder, 3D\n"
               "  objects only), a NoSQL document store database or a cloud scene store. CONNECTION is the\n"
               "  store's JSON connection without its secret key, which comes from the\n"
               "  environment variable NIMBREL_CLOUD_SECRET or the file --secret-file names.\n"
               "  The cook result is printed on standard output.\n");
  return 2;
}

// An empty string means the option was not given, so an option given an empty value counts as
// absent in the checks that follow.
struct CookArgs {
  std::string out, folder, couchdb, db, cloud, secretFile, id, map, msd, where, data;
  std::string appendIds, deleteIds, modifyIds, vertexSizes;  // change lists of an existing cache
};

// The job's geoprocessing messages, printed on standard error as they come;
// on a terminal the completion messages redraw one progress bar instead.
class PrintedMessages final : public IGPMessages {
 public:
  // Answers for two interfaces and clears the caller's pointer for others. No count is raised
  // here, in keeping with the fixed counts below.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IGPMessages::kIID) {
      *ppv = static_cast<IGPMessages*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constants because the object is a local variable of the command: no Release may
  // ever delete it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT AddMessage(BSTR text) override { return Print(0, text); }
  HRESULT AddWarning(BSTR text) override { return Print(1, text); }
  HRESULT AddError(LONG, BSTR text) override { return Print(2, text); }
  // The count covers each message received, including those that merely redrew the progress bar.
  HRESULT get_Count(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    *count = count_;
    return S_OK;
  }
  // Messages are printed and then dropped, only their number is kept, so there is no index that
  // could be answered.
  HRESULT GetMessage(LONG, LONG*, LONG*, BSTR*) override { return E_INVALIDARG; }
  // Moves off the bar's line so that the next text starts on a line of its own. The flag is
  // cleared, so a second call prints nothing; both Print and the command's end of build rely on
  // that.
  void EndBar() {
    if (barShown_) std::fputc('\n', stderr);
    barShown_ = false;
  }

 private:
  // The first parameter tells messages, warnings and errors apart, but the printed text is the
  // same for the three.
  HRESULT Print(int, BSTR text) {
    ++count_;
    // The length comes from the BSTR itself, not from a search for a terminator; a null text is
    // printed as an empty line.
    const std::string line =
        text != nullptr ? nimbrel::win::Utf16ToUtf8(std::u16string_view(text, SysStringLen(text))) : std::string();
    // Starts at -1 so that a line that is no completion message fails the test below. Off a
    // terminal the scan is skipped, and completion messages are printed as ordinary lines.
    int percent = -1;
    if (tty_ && std::sscanf(line.c_str(), "INFO:::Completed %d percent.", &percent) == 1 && percent >= 0) {
      const int width = 40;
      // Integer division rounds down: 37 percent gives 37 * 40 / 100 = 14 marks and leaves 26
      // blanks, so the bar is full only at 100.
      const int filled = percent * width / 100;
      // The carriage return goes back to the start of the line and no newline follows, so the next
      // completion message overwrites this one. The precision cuts the 40 marks down to the filled
      // part, and the padded empty string supplies the blanks.
      std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
                   width - filled, "", percent);
      std::fflush(stderr);
      barShown_ = true;
      return S_OK;
    }
    // An ordinary message may arrive while a bar is on the line; without this it would be appended
    // to the bar.
    EndBar();
    std::fprintf(stderr, "%s\n", line.c_str());
    return S_OK;
  }
  LONG count_ = 0;
  // Descriptor 2 is standard error, the stream the messages go to; standard output may be
  // redirected without losing the bar.
  bool tty_ = isatty(2) != 0;
  bool barShown_ = false;
};

BString Bstr(const std::string& utf8) { return BString(utf8.c_str()); }

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Unsigned, because with a signed char the bytes of multi-byte UTF-8 characters would be
  // negative and be caught by the control character test.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20) {
      // An escape takes six characters and a terminator, which fits in eight.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Types without a case of their own, 4 for instance, are described as strings. Type 7 does not get
// here, as the caller skips it.
const char* FieldTypeName(LONG type) {
  switch (type) {
    case 0: return "velmarFieldTypeSmallInteger";
    case 1: return "velmarFieldTypeInteger";
    case 2: return "velmarFieldTypeSingle";
    case 3: return "velmarFieldTypeDouble";
    case 5: return "velmarFieldTypeDate";
    case 6: return "velmarFieldTypeOID";
    default: return "velmarFieldTypeString";
  }
}

// The layer description of a data file's layer, the same on every run:
// its fields (the geometry left out) with attribute storage keys
// "f_<field index>", its spatial reference and node pages of 64 nodes.
std::string LayerDescription(ILayer* layer, const CookArgs& args) {
  // The two lists grow in step, one entry each per described field. Each object on the way to the
  // fields may be null: the count then stays 0 and both lists come out empty, while the rest of
  // the description is still written.
  std::string fields, storage;
  IFeatureLayer* featureLayer = Query<IFeatureLayer>(layer);
  IFeatureClass* fc = nullptr;
  if (featureLayer != nullptr) featureLayer->get_FeatureClass(&fc);
  IFields* list = nullptr;
  if (fc != nullptr) fc->get_Fields(&list);
  LONG count = 0;
  if (list != nullptr) list->get_FieldCount(&count);
  for (LONG i = 0; i < count; ++i) {
    IField* field = nullptr;
    if (FAILED(list->get_Field(i, &field)) || field == nullptr) continue;
    BString name;
    // Remains -1 if the type is not delivered, and the field is then left out by the test below.
    LONG type = -1;
    field->get_Name(&name);
    field->get_Type(&type);
    field->Release();
    // Type 7 is the geometry.
    if (type == 7 || type < 0) continue;
    const std::string n = JsonString(name.ToUtf8());
    // One test serves both lists, since they are empty or filled together.
    if (!fields.empty()) fields += ",", storage += ",";
    fields += "{\"name\":" + n + ",\"type\":\"" + FieldTypeName(type) + "\",\"alias\":" + n + "}";
    // The key uses the position in the full field list, with skipped fields counted. With an id at
    // 0, a geometry at 1 and a name at 2, the keys are f_0 and f_2. Numbering only the described
    // fields would shift the later keys.
    storage += "{\"key\":\"f_" + std::to_string(i) + "\",\"name\":" + n + "}";
  }
  std::string sr;
  if (ILayerExtentSource* geo = Query<ILayerExtentSource>(layer)) {
    ISpatialReference* ref = nullptr;
    if (SUCCEEDED(geo->get_SpatialReference(&ref)) && ref != nullptr) {
      LONG code = 0;
      ref->get_FactoryCode(&code);
      // A reference without a positive factory code adds nothing, and the description then has no
      // spatialReference member at all.
      if (code > 0) sr = "{\"wkid\":" + std::to_string(code) + ",\"latestWkid\":" + std::to_string(code) + "}";
      ref->Release();
    }
    geo->Release();
  }
  ReleaseIf(list);
  ReleaseIf(fc);
  ReleaseIf(featureLayer);
  // The layer is named after the file without folder and extension: data/trees.shp gives trees.
  std::string name = std::filesystem::path(args.data).stem().string();
  std::string text = "{\"id\":" + JsonString(args.id) + ",\"name\":" + JsonString(name) + ",\"fields\":[" + fields +
                     "],\"attributeStorageInfo\":[" + storage + "],\"nodePages\":{\"nodesPerPage\":64}";
  if (!sr.empty()) text += ",\"spatialReference\":" + sr;
  // The --where clause reaches the cook only through this member of the description.
  if (!args.where.empty()) text += ",\"definitionExpression\":" + JsonString(args.where);
  return text + "}";
}

void SetValue(IPropertySet* set, const char16_t* name, VARIANT value) { set->SetProperty(BString(name), value); }
// The variant holds its own copy of the string, which VariantClear frees after the property is
// set. SetInt needs no such step, as an integer variant owns nothing.
void SetText(IPropertySet* set, const char16_t* name, const std::string& text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = Bstr(text).Copy();
  SetValue(set, name, v);
  VariantClear(&v);
}
void SetInt(IPropertySet* set, const char16_t* name, LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  SetValue(set, name, v);
}

// A named secret file takes precedence, and if it is unreadable or its first line is empty the
// environment is not tried. False means there is no usable secret; the caller reports it.
bool ReadSecret(const CookArgs& args, std::string* secret) {
  if (!args.secretFile.empty()) {
    std::ifstream in(args.secretFile, std::ios::binary);
    if (!in) return false;
    // Only the first line counts. getline removes the newline, but a file with CRLF line ends
    // leaves a carriage return, which would become part of the key if it were not stripped below.
    std::getline(in, *secret);
    while (!secret->empty() && (secret->back() == '\r' || secret->back() == '\n' || secret->back() == ' '))
      secret->pop_back();
    return !secret->empty();
  }
  const char* env = std::getenv("NIMBREL_CLOUD_SECRET");
  // A variable that is set but empty is treated like one that is not set.
  if (env == nullptr || *env == 0) return false;
  *secret = env;
  return true;
}

}  // namespace

// Returns the exit code: 0 after a finished cook, 1 when a step fails, 2 for a usage problem or a
// request for help.
int CookCommand(int argc, char** argv) {
  CookArgs args;
  // The first two arguments are the program and the command word.
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves the loop's own index past it, so the
    // value is not read again as an option or data file. It is taken as it stands, even with a
    // leading dash.
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--out") ok = value(&args.out);
    else if (a == "--folder") ok = value(&args.folder);
    else if (a == "--couchdb") ok = value(&args.couchdb);
    else if (a == "--db") ok = value(&args.db);
    else if (a == "--cloud") ok = value(&args.cloud);
    else if (a == "--secret-file") ok = value(&args.secretFile);
    else if (a == "--id") ok = value(&args.id);
    else if (a == "--map") ok = value(&args.map);
    else if (a == "--msd") ok = value(&args.msd);
    else if (a == "--where") ok = value(&args.where);
    else if (a == "--append") ok = value(&args.appendIds);
    else if (a == "--delete") ok = value(&args.deleteIds);
    else if (a == "--modify") ok = value(&args.modifyIds);
    else if (a == "--vertex-sizes") ok = value(&args.vertexSizes);
    else if (a == "--help" || a == "-h") return CookUsage();
    else if (!a.empty() && a[0] == '-') {
      // A data file whose name starts with a dash also ends here; it can be given with a folder in
      // front, as in ./-name.
      std::fprintf(stderr, "nimbrel cook: unknown option %s\n", a.c_str());
      return CookUsage();
    } else if (args.data.empty()) args.data = a;
    else {
      std::fprintf(stderr, "nimbrel cook: one data file only (%s)\n", a.c_str());
      return CookUsage();
    }
    // False only when an option that takes a value was the last argument.
    if (!ok) {
      std::fprintf(stderr, "nimbrel cook: %s needs a value\n", a.c_str());
      return CookUsage();
    }
  }
  // Each test adds 0 or 1, so --out together with --folder gives 2 and no output option gives 0;
  // both are refused.
  const int outputs = !args.out.empty() + !args.folder.empty() + !args.couchdb.empty() + !args.cloud.empty();
  if (args.data.empty() || outputs != 1) {
    std::fprintf(stderr, "nimbrel cook: give a data file and exactly one of --out, --folder, --couchdb, --cloud\n");
    return CookUsage();
  }
  if (!args.couchdb.empty() && args.db.empty()) {
    std::fprintf(stderr, "nimbrel cook: --couchdb needs --db NAME\n");
    return CookUsage();
  }
  // Vertex sizes count as a change list here: they too need an existing NoSQL cache.
  const bool changeLists =
      !args.appendIds.empty() || !args.deleteIds.empty() || !args.modifyIds.empty() || !args.vertexSizes.empty();
  if (changeLists && args.couchdb.empty()) {
    std::fprintf(stderr, "nimbrel cook: change lists update a NoSQL cache: give --couchdb URL --db NAME\n");
    return CookUsage();
  }
  // "12 15" passes and "12,15" is refused because of the comma. An empty list has no offending
  // character and passes.
  for (const std::string* list : {&args.appendIds, &args.deleteIds, &args.modifyIds, &args.vertexSizes})
    if (list->find_first_not_of("0123456789 \t") != std::string::npos) {
      std::fprintf(stderr, "nimbrel cook: \"%s\" is not a blank-separated list of numbers\n", list->c_str());
      return CookUsage();
    }
  if (!args.map.empty() && !args.msd.empty()) {
    std::fprintf(stderr, "nimbrel cook: --map and --msd exclude each other\n");
    return CookUsage();
  }
  if (!args.cloud.empty() && (!args.map.empty() || !args.msd.empty())) {
    std::fprintf(stderr, "nimbrel cook: --cloud takes no map document\n");
    return CookUsage();
  }
  // The filesystem calls below take this error code instead of throwing; a path that cannot be
  // examined is simply not a regular file.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(args.data, ec)) {
    std::fprintf(stderr, "nimbrel cook: %s: no such data file\n", args.data.c_str());
    return 1;
  }
  for (const std::string* doc : {&args.map, &args.msd})
    if (!doc->empty() && !std::filesystem::is_regular_file(*doc, ec)) {
      std::fprintf(stderr, "nimbrel cook: %s: no such map document\n", doc->c_str());
      return 1;
    }
  // The default id is the data file's name without extension. It has to be set before the layer
  // description is built, which writes it out.
  if (args.id.empty()) args.id = std::filesystem::path(args.data).stem().string();
  std::string cloudConnection;
  if (!args.cloud.empty()) {
    IJSONObject* json = nullptr;
    PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID,
                       reinterpret_cast<void**>(&json));
    if (json == nullptr || FAILED(json->FromString(Bstr(args.cloud)))) {
      ReleaseIf(json);
      std::fprintf(stderr, "nimbrel cook: the --cloud connection is not a JSON object\n");
      return 1;
    }
    BString given;
    // S_OK means the text on the command line already has such a member. It is refused rather than
    // overwritten.
    if (json->GetString(BString(u"secretAccessKey"), &given) == S_OK) {
      json->Release();
      std::fprintf(stderr, "nimbrel cook: the --cloud connection must not hold the secret key; set "
                           "NIMBREL_CLOUD_SECRET or use --secret-file\n");
      return 1;
    }
    std::string secret;
    if (!ReadSecret(args, &secret)) {
      json->Release();
      std::fprintf(stderr, "nimbrel cook: no secret key: set NIMBREL_CLOUD_SECRET or use --secret-file FILE\n");
      return 1;
    }
    // From here on the connection text contains the secret key, so it should stay out of messages.
    json->AddString(BString(u"secretAccessKey"), Bstr(secret));
    BString text;
    json->ToString(&text);
    cloudConnection = text.ToUtf8();
    json->Release();
  }

  const DllGetClassObjectFn getClassObject = LoadComponentLibrary();
  if (!getClassObject) return 1;
  // Makes an object through the library's class factory. The factory is released at once; the
  // object belongs to the caller. If no factory arrives, out is not written, which is why callers
  // test both the result and their pointer.
  auto create = [&](REFCLSID clsid, REFIID iid, void** out) {
    IClassFactory* factory = nullptr;
    HRESULT made = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(made) && factory) {
      made = factory->CreateInstance(nullptr, iid, out);
      factory->Release();
    }
    return made;
  };

  // Releases what the job holds on every return path, null members being skipped. The order
  // matters: the generator and container go before the layer and display they work with.
  struct Held {
    IUnknown* display = nullptr;
    ILayer* layer = nullptr;
    IJobContainer* container = nullptr;
    IGlobeTileGenerator3* generator = nullptr;
    IPropertySet* store = nullptr;
    IJSONObject* options = nullptr;
    ~Held() {
      ReleaseIf(generator);
      ReleaseIf(container);
      ReleaseIf(store);
      ReleaseIf(options);
      ReleaseIf(layer);
      ReleaseIf(display);
    }
  } held;
  auto fail = [](const char* step, HRESULT code) {
    std::fprintf(stderr, "nimbrel cook: %s failed: 0x%08X\n", step, unsigned(code));
    return 1;
  };
  HRESULT hr = create(kSkyvaneClass, __uuidof(ISkyvane3), reinterpret_cast<void**>(&held.display));
  if (FAILED(hr) || held.display == nullptr) return fail("creating the display", hr);

  std::vector<ILayer*> layers;
  hr = OpenDataLayers(args.data, getClassObject, &layers);
  // Success with no layers is a failure too and is shown as E_FAIL; layers delivered before an
  // error still have to be released.
  if (FAILED(hr) || layers.empty()) {
    for (ILayer* l : layers) l->Release();
    std::fprintf(stderr, "nimbrel cook: %s: cannot open the data (0x%08X)\n", args.data.c_str(),
                 unsigned(FAILED(hr) ? hr : E_FAIL));
    return 1;
  }
  // Only the first layer is cooked. Its reference passes to held, and the others are released
  // here.
  held.layer = layers[0];
  for (size_t i = 1; i < layers.size(); ++i) layers[i]->Release();
  bool multipatch = false;
  if (IFeatureLayer* fl = Query<IFeatureLayer>(held.layer)) {
    IFeatureClass* fc = nullptr;
    LONG shape = 0;
    if (SUCCEEDED(fl->get_FeatureClass(&fc)) && fc != nullptr) fc->get_ShapeType(&shape);
    ReleaseIf(fc);
    fl->Release();
    // Shape type 9 is multipatch. If the shape cannot be read it stays 0, and the layer is cooked
    // without the 3D object setup.
    multipatch = shape == 9;
  } else {
    std::fprintf(stderr, "nimbrel cook: %s: not a feature file\n", args.data.c_str());
    return 1;
  }
  if (!args.folder.empty() && !multipatch) {
    std::fprintf(stderr, "nimbrel cook: --folder takes a multipatch (3D object) data file\n");
    return 1;
  }
  if (multipatch) {
    // A multipatch layer is cooked as a 3D object layer: its globe
    // properties ask for that cook, its 3D properties name its tree.
    ILayerExtensions* extensions = Query<ILayerExtensions>(held.layer);
    ILayerGlobeProperties* properties = nullptr;
    PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_INPROC_SERVER, ILayerGlobeProperties::kIID,
                       reinterpret_cast<void**>(&properties));
    ILayerCookKind* kind = Query<ILayerCookKind>(properties);
    I3DProperties* tree =
        nimbrel::om::CreateSceneLayer3DProperties(nimbrel::win::Utf8ToUtf16(std::filesystem::path(args.data).stem().string()));
    // One test covers the whole preparation: Query accepts a null object, so properties that could
    // not be made show up as a null kind.
    if (extensions == nullptr || kind == nullptr || tree == nullptr) {
      ReleaseIf(extensions), ReleaseIf(properties), ReleaseIf(kind), ReleaseIf(tree);
      return fail("preparing the 3D object layer", E_FAIL);
    }
    kind->put_CookKind(4);
    kind->put_ObjectLayerType(VARIANT_TRUE);
    extensions->AddExtension(properties);
    extensions->AddExtension(tree);
    kind->Release();
    tree->Release();
    properties->Release();
    extensions->Release();
  }

  nimbrel::om::CreateJobContainer(&held.container);
  if (held.container == nullptr) return fail("making the job container", E_FAIL);
  held.container->AddLayer(held.layer);
  // The display is the job's context, so it must exist before the container is filled.
  held.container->putref_JobContext(held.display);
  hr = create(kCacheGeneratorClass, IGlobeTileGenerator3::kIID, reinterpret_cast<void**>(&held.generator));
  if (FAILED(hr) || held.generator == nullptr) return fail("creating the cache generator", hr);
  PrintedMessages messages;
  // Printing messages is optional: a generator without this interface still cooks, only silently.
  if (IGlobeTileGeneratorStatus1* status = Query<IGlobeTileGeneratorStatus1>(held.generator)) {
    status->putref_Messages(&messages);
    status->Release();
  }
  // This reference is not in held, so each return between here and its Release further down must
  // release it by hand.
  IGlobeTileGeneratorImpl* impl = Query<IGlobeTileGeneratorImpl>(held.generator);
  if (impl == nullptr) return fail("reaching the generator's options", E_NOINTERFACE);

  // The display's multi-LOD tree handler holds the package writer.
  MLT::MLT_Handler* handler = nullptr;
  {
    IUnknown* engine = nullptr;
    void* h = nullptr;
    // The handler comes back as a plain pointer without a reference to release. It may stay null,
    // which matters only for a package, where it is tested.
    if (SUCCEEDED(held.display->QueryInterface(nimbrel::jobs::IID_JobEngineContext, reinterpret_cast<void**>(&engine))) &&
        engine != nullptr && SUCCEEDED(nimbrel::jobs::GetMultiLODHandler(engine, &h)))
      handler = static_cast<MLT::MLT_Handler*>(h);
    ReleaseIf(engine);
  }

  PlinCreateInstance(CLSID_PropertySet, nullptr, CLSCTX_INPROC_SERVER, IPropertySet::kIID,
                     reinterpret_cast<void**>(&held.store));
  PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID,
                     reinterpret_cast<void**>(&held.options));
  if (held.store == nullptr || held.options == nullptr) {
    impl->Release();
    return fail("making the job options", E_FAIL);
  }
  // Set only for --out; after the build it also tells whether there is a package to finish or
  // abandon.
  std::shared_ptr<i3slib::utl::Slpk_writer> package;
  std::filesystem::path outFile;
  if (!args.out.empty()) {
    if (handler == nullptr) {
      impl->Release();
      return fail("reaching the display's tree handler", E_NOINTERFACE);
    }
    // Made absolute so that a bare name such as city.slpk has a parent folder, needed for the
    // output and scratch paths.
    outFile = std::filesystem::absolute(args.out, ec);
    std::filesystem::create_directories(outFile.parent_path(), ec);
    package = i3slib::utl::Slpk_writer::create(outFile.string());
    if (!package) {
      impl->Release();
      std::fprintf(stderr, "nimbrel cook: %s: cannot create the package\n", args.out.c_str());
      return 1;
    }
    // The writer has to be in place before the build starts; it is shared, and the handler's share
    // is taken back after the build.
    handler->packageWriter = package;
    // The job's output folder is the package's folder.
    std::string folder = outFile.parent_path().string() + "/";
    held.options->AddString(BString(u"spkPath"), Bstr(folder));
    impl->put_Properties(0, held.options);
  } else if (!args.folder.empty()) {
    // Writer type 2 without a package: the tree is staged under the folder.
    std::filesystem::create_directories(args.folder, ec);
    std::string folder = std::filesystem::absolute(args.folder, ec).string();
    // The folder setting ends in a slash, as in the package case; one already there is not
    // doubled.
    if (folder.empty() || folder.back() != '/') folder += "/";
    held.options->AddString(BString(u"spkPath"), Bstr(folder));
    impl->put_Properties(0, held.options);
  } else {
    // Writer type 1 first, then the store settings the store writer reads
    // (whose "type" is the store's kind).
    SetInt(held.store, u"type", 1);
    impl->putref_PropertySet(held.store);
    if (!args.couchdb.empty()) {
      // Replaces the writer type 1 set before the hand-over: 0 is the document store, and the
      // cloud branch sets 1.
      SetInt(held.store, u"type", 0);
      SetText(held.store, u"couchdburl", args.couchdb);
      SetText(held.store, u"reservedbname", args.db);
      SetText(held.store, u"connectionStr", args.couchdb);
    } else {
      SetInt(held.store, u"type", 1);
      SetText(held.store, u"connectionStr", cloudConnection);
    }
  }
  // These go into the same property set as the store settings. A list that was not given leaves no
  // key at all, rather than an empty one.
  if (!args.appendIds.empty()) SetText(held.store, u"appendFIDs", args.appendIds);
  if (!args.deleteIds.empty()) SetText(held.store, u"deleteFIDs", args.deleteIds);
  if (!args.modifyIds.empty()) SetText(held.store, u"modifyFIDs", args.modifyIds);
  if (!args.vertexSizes.empty()) SetText(held.store, u"vtxAtribSizs", args.vertexSizes);
  if (!args.map.empty()) SetText(held.store, u"mapxPath", std::filesystem::absolute(args.map, ec).string());
  if (!args.msd.empty()) SetText(held.store, u"msdPath", std::filesystem::absolute(args.msd, ec).string());
  impl->Release();

  const std::string description = LayerDescription(held.layer, args);
  // The same text fills the job's object for multipatch layers and is passed to the build call for
  // all layers.
  BString options = Bstr(description);
  if (multipatch) {
    // The job's object: the layer description with the store's texture
    // encodings, which the cook completes and declares.
    IJSONObject* object = nullptr;
    PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID,
                       reinterpret_cast<void**>(&object));
    IJSONObject* store = nullptr;
    PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID,
                       reinterpret_cast<void**>(&store));
    IGlobeTileGeneratorEx* ex = Query<IGlobeTileGeneratorEx>(held.generator);
    // The null tests come first, as the parsing calls need live objects. If any part fails, the
    // cook goes on without the job's object.
    if (object != nullptr && store != nullptr && ex != nullptr && SUCCEEDED(object->FromString(options)) &&
        SUCCEEDED(store->FromString(Bstr("{\"textureEncoding\":[\"image/jpeg\"]}")))) {
      object->AddObject(BString(u"store"), store);
      ex->putref_Object(object);
    }
    ReleaseIf(ex), ReleaseIf(store), ReleaseIf(object);
  }
  // The build may hand back a string, which this function then owns: each return below frees it
  // first, and SysFreeString accepts null.
  BSTR result = nullptr;
  // SIGINT or SIGTERM cancels the build; the package is then abandoned.
  signal(SIGINT, OnStopSignal);
  signal(SIGTERM, OnStopSignal);
  SignalTracker tracker;
  hr = held.generator->GenerateEx(held.container, 0, nullptr, -1, -1, 0, &tracker, options, &result);
  // A bar that is still shown would otherwise share its line with the error or shell output that
  // follows.
  messages.EndBar();
  if (package) {
    // The handler lives in the display and would keep the writer beyond this job. It is not null
    // here, since a package is created only after that test.
    handler->packageWriter.reset();
    bool finished = false;
    if (SUCCEEDED(hr)) finished = package->finish();
    else package->abandon();
    // The scratch folder of the package job is the cook's own.
    std::filesystem::remove_all(outFile.parent_path() / "spkScratch", ec);
    // Covers a cook that succeeded with a package that did not. If the cook itself failed, the
    // package was abandoned and the report below gives the cook's code.
    if (SUCCEEDED(hr) && !finished) {
      SysFreeString(result);
      std::fprintf(stderr, "nimbrel cook: %s: the package could not be finished\n", args.out.c_str());
      return 1;
    }
  }
  if (FAILED(hr)) {
    SysFreeString(result);
    std::fprintf(stderr, "nimbrel: cook failed: 0x%08X\n", unsigned(hr));
    return 1;
  }
  // Copied out before the string is freed. Without a result an empty JSON object is printed, so a
  // successful cook still writes one line.
  const std::string text =
      result != nullptr ? nimbrel::win::Utf16ToUtf8(std::u16string_view(result, SysStringLen(result))) : "{}";
  SysFreeString(result);
  std::printf("%s\n", text.c_str());
  return 0;
}

}  // namespace nimbrel::host
