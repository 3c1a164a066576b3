// The helper executable: does one piece of the display's work per line of
// its standard input in a display of its own, so that a crash or hang of
// that work cannot take the host down. See cooker/HelperProcessLink.h for
// the client side.
//
//   Kilnhouse [velmarLayerAnalyzer | velmarTileCooker | velmarMLTCooker]
//
// "Test" is answered with one line, "_PAUSE!" and "_CONTINUE!" with none (as
// is a "CANCEL!" that arrives after its command ended); every other line goes
// to the display and is answered with one final line "done 0x%08X" holding
// the result. Exits with 0 at the end of the input.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "display/IMultiLODTree.h"
#include "display/ISimpleSkyvanePriv.h"
#include "helper/HelperLineReader.h"
#include "host/ComponentLibrary.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Registration.h"
#include "platform/windows/Utf.h"

namespace {

constexpr CLSID kSimpleSkyvaneClass = MakeGuid("C41A00B4-15D4-4A07-BCFB-70CB961DD594");

// One reply line, written and flushed as one piece (standard output is
// fully buffered on a pipe).
void Reply(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void ReplyResult(HRESULT hr) {
  char line[32];
  std::snprintf(line, sizeof line, "done 0x%08X\n", static_cast<unsigned>(hr));
  Reply(line);
}

bool Is(const std::string& line, const char* word) { return strcasecmp(line.c_str(), word) == 0; }

// The display, made on the first line it has to do: a client that only
// probes the helper does not wait for the library.
class HelperDisplay {
 public:
  ~HelperDisplay() {
    if (tree_) tree_->Release();
    if (priv_) priv_->Release();
  }

  HRESULT Get(ISimpleSkyvanePriv** priv, IMultiLODTree** tree) {
    if (!tried_) {
      tried_ = true;
      result_ = Make();
    }
    *priv = priv_;
    *tree = tree_;
    return result_;
  }

 private:
  HRESULT Make() {
    const auto getClassObject = nimbrel::host::LoadComponentLibrary();
    if (!getClassObject) return E_FAIL;
    nimbrel::om::RegisterObjectModelClasses();
    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(kSimpleSkyvaneClass, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || !factory) return FAILED(hr) ? hr : E_FAIL;
    hr = factory->CreateInstance(nullptr, __uuidof(ISimpleSkyvanePriv), reinterpret_cast<void**>(&priv_));
    factory->Release();
    if (FAILED(hr) || !priv_) return FAILED(hr) ? hr : E_FAIL;
    hr = priv_->QueryInterface(__uuidof(IMultiLODTree), reinterpret_cast<void**>(&tree_));
    return FAILED(hr) ? hr : S_OK;
  }

  bool tried_ = false;
  HRESULT result_ = E_FAIL;
  ISimpleSkyvanePriv* priv_ = nullptr;
  IMultiLODTree* tree_ = nullptr;
};

// A line with the "~" keyword form goes through the display's command
// operation in process (which switches the display to standard DDS files for
// the rest of the helper's life); a plain path is converted as it is, so the
// texture tables' conversions keep the display's own texture file form.
HRESULT Convert(ISimpleSkyvanePriv* priv, IMultiLODTree* tree, const std::u16string& line) {
  if (line.find(u'~') == std::u16string::npos) return priv->ConvertToDDT(line.c_str());
  BSTR command = SysAllocString(line.c_str());
  const HRESULT hr = tree->ProcessCommand(command, 1);
  SysFreeString(command);
  return hr;
}

int Usage() {
  std::fprintf(stderr, "usage: Kilnhouse [velmarLayerAnalyzer | velmarTileCooker | velmarMLTCooker]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The layer analysis inside the display talks progress with the client
  // over this process's standard input and output.
  ::setenv("NIMBREL_HELPER_PROGRESS", "1", 1);
  int mode = 1;
  if (argc == 2) {
    if (std::strcmp(argv[1], "velmarLayerAnalyzer") == 0) {
      mode = 0;
    } else if (std::strcmp(argv[1], "velmarTileCooker") == 0) {
      mode = 2;
    } else if (std::strcmp(argv[1], "velmarMLTCooker") == 0) {
      mode = 3;
    } else {
      return Usage();
    }
  } else if (argc > 2) {
    return Usage();
  }

  HelperDisplay display;
  HelperLine line;
  while (ReadHelperLine(stdin, &line)) {
    if (line.tooLong || line.hasNul) {
      ReplyResult(E_INVALIDARG);
      continue;
    }
    if (Is(line.text, "Test")) {
      Reply("ready\n");
      continue;
    }
    if (Is(line.text, "_PAUSE!") || Is(line.text, "_CONTINUE!") || Is(line.text, "CANCEL!")) continue;
    ISimpleSkyvanePriv* priv = nullptr;
    IMultiLODTree* tree = nullptr;
    HRESULT hr = display.Get(&priv, &tree);
    if (SUCCEEDED(hr)) {
      const std::u16string wide = nimbrel::win::Utf8ToUtf16(line.text);
      hr = mode == 2 ? priv->CookTile(wide.c_str()) : Convert(priv, tree, wide);
    }
    ReplyResult(hr);
  }
  return 0;
}
