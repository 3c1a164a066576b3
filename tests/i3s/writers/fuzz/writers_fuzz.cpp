// libFuzzer target over the scene writers' outside inputs. The first byte
// chooses what the rest feeds:
//   0: a layer document for ReadAttributeStorageInfo (with its key check);
//   1: a gzip stream for GunzipToBlob;
//   2: a file below the work folder read by the package writer's GetJSONFromFile;
//   3: an unterminated document for WriteNodeResource in text mode.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "../FakeTable.h"
#include "i3s/SpkWriter.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/MemoryBlob.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/StringArray.h"
#include "platform/windows/Utf.h"

namespace {

using nimbrel::om::Ref;

// Feeds each input to one of four reading or writing paths and traps when a returned list breaks a
// rule. The shared state is built on the first input and then kept, so later inputs reuse the same
// table, writer and parameters, and a mode has to set the parameters it depends on itself. The
// folder name carries the process id, so that processes running side by side do not overwrite each
// other's files.
struct Shared {
  std::string folder;
  Ref<writertest::FakeTable> table;
  std::unique_ptr<i3s::i3s2Spk> writer;
  MLT::MLT_DataReadWriterParams params;
  Shared() {
    nimbrel::om::RegisterObjectModelClasses();
    const char* work = std::getenv("FUZZ_WORK");
    folder = std::string(work ? work : "/tmp") + "/writers_fuzz_" + std::to_string(getpid());
    table = Ref<writertest::FakeTable>(new writertest::FakeTable(), false);
    table->fields = {{u"OID", 6, 4, {}}, {u"name", 4, 32, {}}, {u"level", 1, 4, {}}};
    table->datasetName = u"lakes";
    writer = std::make_unique<i3s::i3s2Spk>();
    writer->skipScratchFolder = 1;
    writer->Init(nimbrel::win::Utf8ToUtf16(folder + "/layer.slpk").c_str(), nullptr, false);
    writer->SetParams(&params);
  }
};

Shared& State() {
  static Shared s;
  return s;
}

template <class I>
Ref<I> Make(REFCLSID clsid) {
  Ref<I> p;
  PlinCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, I::kIID, p.put_void());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Shared& s = State();
  // The modulo gives every first byte a mode: 6 runs mode 2. The byte is not passed on, so size
  // may be 0 from here.
  const uint8_t mode = data[0] % 4;
  ++data, --size;
  switch (mode) {
    case 0: {
      Ref<IJSONObject> doc = Make<IJSONObject>(CLSID_JSONObject);
      const std::u16string text = nimbrel::win::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
      BString b(text.c_str());
      if (!doc || doc->FromString(b) != S_OK) return 0;
      // A list that the call does not return stays null and counts as length 0.
      IStringArray *names = nullptr, *keys = nullptr;
      const HRESULT hr = i3s::ReadAttributeStorageInfo(static_cast<IFeatureClass*>(s.table.get()), doc.get(), &names, &keys);
      LONG n = 0, k = 0;
      if (names) names->get_Count(&n);
      if (keys) keys->get_Count(&k);
      // Equal lengths are demanded of a successful call only; the key check below runs on whatever
      // list came back.
      if (SUCCEEDED(hr) && n != k) __builtin_trap();  // the lists stay parallel
      for (LONG i = 0; keys && i < k; ++i) {
        BSTR key = nullptr;
        keys->get_Element(i, &key);
        if (!i3s::IsSafeKey(key)) __builtin_trap();
        SysFreeString(key);
      }
      if (names) names->Release();
      if (keys) keys->Release();
      break;
    }
    case 1: {
      Ref<IMemoryBlobStream> in = Make<IMemoryBlobStream>(CLSID_MemoryBlobStream);
      in->ImportFromMemory(data, static_cast<DWORD>(size));
      Ref<IMemoryBlobStream> out;
      i3s::GunzipToBlob(in.get(), out.put());
      break;
    }
    case 2: {
      const std::string path = s.folder + "/doc.json.gz";
      // Opening with "wb" cuts off the input before, so a longer earlier one leaves no tail
      // behind.
      if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
      }
      Ref<IJSONObject> doc = Make<IJSONObject>(CLSID_JSONObject);
      s.writer->GetJSONFromFile(String(u"doc.json.gz"), doc.get());
      break;
    }
    default: {
      // An exact copy, so that any read past size is seen.
      std::vector<uint8_t> exact(data, data + size);
      // Set on each run, because params outlives the input and the writer holds its address.
      s.params.resourceFlags = 0x000C;
      s.params.nodePathFlag = 0;
      s.params.rawPathFlag = 0;
      uint64_t written = 0;
      // An empty input is passed as a null pointer with size 0, which makes that case the same on
      // each run.
      s.writer->WriteNodeResource(u"1", exact.empty() ? nullptr : exact.data(), exact.size(), nullptr, &written, false);
      break;
    }
  }
  return 0;
}
