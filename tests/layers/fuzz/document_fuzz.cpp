// libFuzzer target over globe documents: the input as a compound file is
// tested for being a globe document and read into a new globe; a document
// that reads must write back and read again with the same layers.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzLayer.h"
#include "layers/GMxDocument.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/DocumentParts.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeDocumentParts.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/windows/Utf.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// Turns each input into a file, reads it as a globe document and, if that gives S_OK, writes the
// globe to a second file and reads that one too. Inputs that are refused end quietly; a failed
// write, a failed second read or a change in the layer names aborts, which libFuzzer reports as a
// crash. LLVMFuzzerInitialize runs first, to register the classes and set the two paths that the
// runs share and overwrite.
std::string g_input, g_output;

std::u16string U16(const std::string& s) { return nimbrel::win::Utf8ToUtf16(s); }

// Keeps the order of the layers, so the comparison after the round trip notices a reordering too.
// A null name counts as an empty one.
std::vector<std::u16string> LayerNames(IGlobe* globe) {
  std::vector<std::u16string> names;
  Ref<IEnumLayer> layers;
  QueryAs<IGlobeLayers>(globe)->get_Layers(nullptr, VARIANT_FALSE, layers.put());
  for (Ref<ILayer> layer; layers && layers->Next(layer.put()) == S_OK;) {
    BSTR name = nullptr;
    layer->get_Name(&name);
    names.emplace_back(name ? name : u"");
    SysFreeString(name);
  }
  return names;
}

// Reads path into a new globe: the read's result.
HRESULT ReadInto(const std::string& path, Ref<IGlobeObject>* globe) {
  // A storage that is not a globe document gives S_FALSE and leaves the globe unset. Callers must
  // therefore compare with S_OK, as SUCCEEDED would let that case through.
  CGMxDocument doc;
  HRESULT hr = doc.OpenDocument(U16(path).c_str(), 1, 0, 0);
  if (FAILED(hr)) return hr;
  Ref<IStorage> storage;
  doc.GetInternalStorage(storage.put());
  int isDocument = 0;
  if (FAILED(doc.IsEngineDocumentStorage(storage.get(), &isDocument)) || !isDocument) return S_FALSE;
  PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_INPROC_SERVER, IGlobeObject::kIID, globe->put_void());
  return doc.ReadAllObjectsStorage(storage.get(), globe->get());
}

// Creates the file anew and writes the globe. The document and storage are local, so both are let
// go before the caller reads the file again.
HRESULT Write(const std::string& path, IGlobe* globe) {
  CGMxDocument doc;
  HRESULT hr = doc.OpenDocument(U16(path).c_str(), 1, 1, 0);
  if (FAILED(hr)) return hr;
  Ref<IStorage> storage;
  doc.GetInternalStorage(storage.put());
  return doc.WriteAllObjectsStorage(storage.get(), globe);
}

// Makes a small document with two layers and a bookmark for the fuzzer to start from.
void WriteSeed(const char* folder) {
  Ref<IGlobeObject> globe;
  PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_INPROC_SERVER, IGlobeObject::kIID, globe.put_void());
  for (const char16_t* name : {u"earth", u"coast"}) {
    auto* layer = new fuzz::FuzzLayer;
    layer->name = name;
    QueryAs<IGlobeLayers>(globe.get())->AddLayer(layer);
    // Gives up the creator's reference once the globe has been handed the layer.
    layer->Release();
  }
  BSTR mark = SysAllocString(u"home");
  QueryAs<IGlobeBookmarks>(globe.get())->AddBookmark(mark, 45, 10, 9000);
  SysFreeString(mark);
  const std::string seed = std::string(folder) + "/seed-document";
  // A seed already in the folder is kept as it is.
  if (access(seed.c_str(), F_OK) != 0) Write(seed, globe.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nimbrel::om::RegisterObjectStreamClasses();
  nimbrel::om::RegisterGlobeClasses();
  nimbrel::om::RegisterDocumentPartClasses();
  nimbrel::om::RegisterSpatialReferenceClasses();
  // Layers are created by class id when a document is read, so without this the FuzzLayer objects
  // that WriteSeed saves could not be loaded.
  nimbrel::om::RegisterCreatable<fuzz::FuzzLayer>(fuzz::CLSID_FuzzLayer);
  // /dev/shm is held in memory, which spares the disk two files per run. The process id in the
  // names keeps fuzzers running side by side apart.
  const std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  g_input = folder + "/nimbrel-document-fuzz-" + std::to_string(getpid()) + "-in.doc";
  g_output = folder + "/nimbrel-document-fuzz-" + std::to_string(getpid()) + "-out.doc";
  // Comes after the registrations, because the seed's globe is created by class id.
  if (const char* seeds = std::getenv("NIMBREL_FUZZ_SEED_DIR")) WriteSeed(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    // The block closes the file before it is read, and truncation keeps the tail of a longer
    // earlier input out of it.
    std::ofstream out(g_input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  Ref<IGlobeObject> globe;
  if (ReadInto(g_input, &globe) != S_OK) return 0;
  const auto names = LayerNames(globe.get());
  if (FAILED(Write(g_output, globe.get()))) std::abort();
  Ref<IGlobeObject> again;
  // The names are compared only after an S_OK read, so LayerNames is not called with the null
  // globe that S_FALSE leaves.
  if (ReadInto(g_output, &again) != S_OK || LayerNames(again.get()) != names) std::abort();
  return 0;
}
