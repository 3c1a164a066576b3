// nimbrel doc: writes a globe document of data files (doc save) and describes
// one (doc info), through the component library's GlobeDocument class.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/DataLayers.h"
#include "host/ComponentLibrary.h"
#include "host/ViewOptions.h"
#include "display/ISkyvane3.h"
#include "framework/ClassFactory.h"
#include "layers/IGlobeDocument.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/ComRuntime.h"
#include "platform/com/Storage.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/LayerFile.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/plinthos/String.h"
#include "platform/windows/Utf.h"

namespace nimbrel::host {
namespace {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

// Start passes this class id to the library's class-object entry point. ReadGlobeDocument in
// DataLayers.cpp asks for the same id, so the two constants must stay equal.
constexpr CLSID kGlobeDocumentClass = MakeGuid("BDB85D20-0285-4E2B-BBD9-DB44638CA326");
constexpr int kViewerSize = 256;

int DocUsage() {
  std::fprintf(stderr,
               "usage: nimbrel doc save --out DOC [--lon X --lat Y --alt KM] [DATA FILE...]\n"
               "         write a globe document of the data files (a .lyr file gives the layer\n"
               "         it holds), its main view at the given place or the full view\n"
               "       nimbrel doc info DOC\n"
               "         describe a globe document: version, streams, layers, view\n");
  return 2;
}

std::u16string U16(const std::string& s) { return nimbrel::win::Utf8ToUtf16(s); }
// A null string becomes an empty one, which DocInfo relies on when a layer leaves its name unset.
std::string U8(const char16_t* s) { return s ? nimbrel::win::Utf16ToUtf8(s) : std::string(); }

// The library, a globe with its display and an offscreen main viewer, and the
// library's globe document object.
struct Session {
  Ref<IGlobeObject> globe;
  // A raw pointer that owns one reference, taken by QueryInterface in Start and released by hand
  // in the destructor.
  ISkyvane3* display = nullptr;
  Ref<ISceneViewer> viewer;
  Ref<IGlobeDocument2> document;
  // Kept after the document is made because the destructor still needs it to drop the thread's
  // instance.
  Ref<IClassFactory> documentFactory;

  // Start may have stopped at any step, so the document, display and viewer are each tested first.
  // The order matters: the document closes while its globe and display still exist, and the viewer
  // leaves the display before the display is released.
  ~Session() {
    if (document) document->Close();
    // Assigning an empty Ref drops the reference here; left to member destruction, it would go
    // only after this whole body had run.
    document = Ref<IGlobeDocument2>();
    if (display != nullptr) {
      if (viewer) display->RemoveViewer(viewer.get());
      display->Release();
    }
    viewer = Ref<ISceneViewer>();
    globe = Ref<IGlobeObject>();
    // The factory keeps one document per thread, which every display of the
    // thread holds too: with the displays gone, this thread's goes now.
    if (auto singleton = QueryAs<ISingleton>(documentFactory.get())) singleton->ReleaseInstance();
  }

  // Prints the failing step and answers false.
  bool Fail(const char* command, const char* step, HRESULT hr) {
    // The cast lets a signed HRESULT print as its usual eight hex digits, so E_FAIL shows as
    // 0x80004005.
    std::fprintf(stderr, "nimbrel doc %s: %s failed: 0x%08X\n", command, step, unsigned(hr));
    return false;
  }

  // Builds the session in dependency order: library, globe, display, viewer, document. On false,
  // whatever was already made stays in the members for the destructor to take down, so a caller
  // just returns.
  bool Start(const char* command) {
    const DllGetClassObjectFn getClassObject = LoadComponentLibrary();
    if (!getClassObject) return false;
    nimbrel::om::RegisterObjectModelClasses();
    HRESULT hr = PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_INPROC_SERVER, IGlobeObject::kIID, globe.put_void());
    if (FAILED(hr) || !globe) return Fail(command, "making the globe", FAILED(hr) ? hr : E_FAIL);
    Ref<IUnknown> made;
    if (FAILED(hr = globe->get_Display(made.put())) || !made) return Fail(command, "making the display", hr);
    if (FAILED(hr = made->QueryInterface(__uuidof(ISkyvane3), reinterpret_cast<void**>(&display))))
      return Fail(command, "making the display", hr);
    hr = nimbrel::om::CreateOffscreenViewer(kViewerSize, kViewerSize, 0, u"nimbrel doc", viewer.put());
    if (FAILED(hr) || !viewer) return Fail(command, "making the viewer", FAILED(hr) ? hr : E_FAIL);
    if (FAILED(hr = display->AddViewer(viewer.get()))) return Fail(command, "attaching the viewer", hr);
    display->putref_MainViewer(viewer.get());
    hr = getClassObject(kGlobeDocumentClass, IID_IClassFactory, documentFactory.put_void());
    if (SUCCEEDED(hr)) hr = documentFactory->CreateInstance(nullptr, IGlobeDocument2::kIID, document.put_void());
    if (FAILED(hr) || !document) return Fail(command, "making the globe document", FAILED(hr) ? hr : E_FAIL);
    // DocSave adds its layers to the globe and never to the document, so this link is what lets
    // the document count and save them.
    if (FAILED(hr = document->put_Globe(globe.get()))) return Fail(command, "handing over the globe", hr);
    return true;
  }
};

// Arguments are checked in full before the session starts. A data file that fails to open ends the
// command before SaveAs, so nothing is written for a partial list.
int DocSave(int argc, char** argv) {
  std::string out;
  bool lon = false, lat = false, alt = false;
  double longitude = 0, latitude = 0, altitude = 0;
  std::vector<std::string> files;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the following argument as the value, so a negative number such as "--lon -70" is not
    // mistaken for an option. If it is missing or no number, the chain falls through to the error
    // branch, where arg still holds the option's name for the message.
    auto next = [&](double* value) { return i + 1 < argc && ParseNumber(argv[++i], value); };
    if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg == "--lon" && next(&longitude)) {
      lon = true;
    } else if (arg == "--lat" && next(&latitude)) {
      lat = true;
    } else if (arg == "--alt" && next(&altitude)) {
      alt = true;
    } else if (!arg.empty() && arg[0] != '-') {
      files.push_back(arg);
    } else {
      std::fprintf(stderr, "nimbrel doc save: bad argument %s\n", arg.c_str());
      return DocUsage();
    }
  }
  // The place is all or nothing: with --lon and --lat but no --alt the test reads true != false
  // and shows the usage. Past this line, lon alone stands for all three.
  if (out.empty() || (lon || lat || alt) != (lon && lat && alt)) return DocUsage();

  Session session;
  if (!session.Start("save")) return 1;
  if (lon) {
    Ref<ICamera> camera;
    session.viewer->get_Camera(camera.put());
    if (auto globeCamera = QueryAs<IGlobeCamera>(camera.get()))
      globeCamera->SetObserverLatLonAlt(latitude, longitude, altitude);
    if (camera) camera->Apply();
  }
  auto layers = QueryAs<IGlobeLayers>(session.globe.get());
  for (const std::string& file : files) {
    std::error_code ec;
    // Layers are opened by absolute, normalised path: "a/../b.tif" given in /data becomes
    // /data/b.tif. Messages keep the path as typed.
    const std::string whole = std::filesystem::absolute(file, ec).lexically_normal().string();
    Ref<ILayer> layer;
    const bool layerFile = std::filesystem::path(file).extension() == ".lyr";
    // Each argument yields one layer, and prefixes such as "tiles:", which OpenDataLayers
    // understands, have no meaning here.
    const HRESULT hr = layerFile ? ReadLayerFile(whole, layer.put()) : nimbrel::om::OpenLayerFromFile(whole.c_str(), layer.put());
    if (FAILED(hr) || !layer) {
      std::fprintf(stderr, "nimbrel doc save: opening %s failed: 0x%08X\n", file.c_str(), unsigned(FAILED(hr) ? hr : E_FAIL));
      return 1;
    }
    // Fail prints and answers false; the comma discards that and returns exit status 1.
    if (FAILED(layers->AddLayer(layer.get()))) return session.Fail("save", "adding a layer", E_FAIL), 1;
  }
  BSTR path = SysAllocString(U16(std::filesystem::absolute(out).string()).c_str());
  session.document->OpenDocument(path);  // a new file does not exist yet: its path is recorded
  // This result alone decides success, as that of OpenDocument is not looked at. The path string
  // serves both calls and is freed before the test, so the failing return does not leak it.
  const HRESULT saved = session.document->SaveAs(path);
  SysFreeString(path);
  if (FAILED(saved)) return session.Fail("save", ("saving " + out).c_str(), saved), 1;
  LONG count = 0;
  session.document->get_LayerCount(&count);
  std::printf("%s: globe document with %d layers\n", out.c_str(), int(count));
  return 0;
}

// The version and the stream names of a globe document; false when the file
// is not one, and *error the storage's error when it could not be read at all.
bool DescribeFile(const std::string& file, uint16_t* version, std::string* text, std::vector<std::string>* streams,
                  HRESULT* error) {
  const std::u16string path = U16(file);
  if (StgIsStorageFile(path.c_str()) != S_OK) return false;
  Ref<IStorage> storage;
  const HRESULT opened = StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, storage.put());
  if (FAILED(opened)) {
    // A bad header or a corrupt file counts as "not a globe document", so *error stays as the
    // caller set it; other failures to open are handed back through it.
    if (opened != STG_E_INVALIDHEADER && opened != STG_E_DOCFILECORRUPT) *error = opened;
    return false;
  }
  Ref<IEnumSTATSTG> elements;
  if (FAILED(storage->EnumElements(0, nullptr, 0, elements.put())) || !elements) return false;
  STATSTG stat{};
  while (elements->Next(1, &stat, nullptr) == S_OK) {
    if (stat.type == STGTY_STREAM) streams->push_back(U8(stat.pwcsName));
    // The enumerator allocates each element's name and the caller must free it, for storages as
    // well as streams; U8 has already copied the ones kept.
    CoTaskMemFree(stat.pwcsName);
  }
  Ref<IStream> contents, stream;
  // The test is inverted on purpose: a storage that does have a "Contents" stream is turned away
  // as some other kind of document.
  if (SUCCEEDED(storage->OpenStream(u"Contents", nullptr, STGM_SHARE_EXCLUSIVE, 0, contents.put()))) return false;
  if (FAILED(storage->OpenStream(u"Version", nullptr, STGM_SHARE_EXCLUSIVE, 0, stream.put()))) return false;
  String versionText;
  // The stream holds the version text first and the 16-bit number after it, so the two reads must
  // keep this order.
  if (FAILED(versionText.Read(stream.get())) || FAILED(PlinStreamRead(stream.get(), version))) return false;
  *text = versionText.ToUtf8();
  return true;
}

int DocInfo(int argc, char** argv) {
  if (argc != 4 || argv[3][0] == '-') return DocUsage();
  const std::string file = argv[3];
  uint16_t version = 0;
  std::string versionText;
  std::vector<std::string> streams;
  HRESULT error = S_OK;
  // Runs before the session so that a wrong file is rejected without loading the library. Its
  // storage references are gone on return, before OpenDocument opens the same file.
  if (!DescribeFile(file, &version, &versionText, &streams, &error)) {
    // Still S_OK when the file was readable but is no globe document; that case is reported on
    // stdout, yet also exits with 1.
    if (FAILED(error)) {
      std::fprintf(stderr, "nimbrel doc info: opening %s failed: 0x%08X\n", file.c_str(), unsigned(error));
      return 1;
    }
    std::printf("%s: not a globe document\n", file.c_str());
    return 1;
  }
  Session session;
  if (!session.Start("info")) return 1;
  BSTR path = SysAllocString(U16(std::filesystem::absolute(file).string()).c_str());
  const HRESULT opened = session.document->OpenDocument(path);
  SysFreeString(path);
  if (FAILED(opened)) return session.Fail("info", ("opening " + file).c_str(), opened), 1;

  std::printf("%s: globe document version %u (\"%s\")\n", file.c_str(), unsigned(version), versionText.c_str());
  std::string names;
  for (const auto& s : streams) names += (names.empty() ? "" : ", ") + s;
  std::printf("streams: %s\n", names.c_str());
  LONG count = 0;
  session.document->get_LayerCount(&count);
  std::printf("layers: %d\n", int(count));
  for (LONG i = 0; i < count; ++i) {
    Ref<ILayer> layer;
    // A layer that cannot be fetched is skipped without renumbering, so the printed numbers remain
    // the document's own indexes.
    if (session.document->get_Layer(i, layer.put()) != S_OK || !layer) continue;
    BSTR name = nullptr;
    layer->get_Name(&name);
    std::printf("layer %d: %s (%s)\n", int(i), U8(name).c_str(), nimbrel::om::LayerDataPath(layer.get()).c_str());
    SysFreeString(name);
  }
  bool hasView = false;
  // The viewer has a camera whether or not the document stored a view, so the "View" stream
  // decides if its place is worth printing.
  for (const auto& s : streams) hasView = hasView || s == "View";
  Ref<ICamera> camera;
  session.viewer->get_Camera(camera.put());
  auto globeCamera = QueryAs<IGlobeCamera>(camera.get());
  double lat = 0, lon = 0, alt = 0;
  if (hasView && globeCamera && SUCCEEDED(globeCamera->GetObserverLatLonAlt(&lat, &lon, &alt)))
    std::printf("view: lon %.6f lat %.6f alt %.3f km\n", lon, lat, alt);
  else
    std::printf("view: none\n");
  return 0;
}

}  // namespace

// Exit status: 0 done, 1 a failure (or not a globe document), 2 bad arguments.
int DocCommand(int argc, char** argv) {
  // With no subcommand this is empty, matches neither name and ends in the usage text.
  const std::string what = argc > 2 ? argv[2] : "";
  if (what == "save") return DocSave(argc, argv);
  if (what == "info") return DocInfo(argc, argv);
  return DocUsage();
}

}  // namespace nimbrel::host
