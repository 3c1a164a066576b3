// ISkyvanePriv slot 76: a layer's texture cook analysis, in the helper
// process (mode 0) when it starts, else in this process. The layer travels
// as a layer file in a private folder of this process; the analysis saves
// its results back into that file, which is loaded back as the cooked layer.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "cooker/HelperProcessLink.h"
#include "display/Skyvane.h"
#include "layers/LYRDocument.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Layer.h"
#include "platform/plinthos/Installation.h"
#include "platform/windows/Files.h"
#include "platform/windows/Utf.h"

namespace {

// A folder of this process under the temporary folder, readable by its user
// only, made on first use; empty when it cannot be made. It goes when the
// process exits (every cook removes its own files first).
const std::string& PrivateCookFolder() {
  static const ProcessPrivateFolder folder("nimbrel-cook-");
  return folder.path;
}

// A name of its own in the private folder: the name's file is created
// exclusively and held until the cook ends, so no other cook takes it.
class CookFiles {
 public:
  CookFiles() : base_(VelmarOSDir::CreateExclusiveFile(PrivateCookFolder(), "layer", "")) {}
  ~CookFiles() {
    if (base_.empty()) return;
    std::remove(LayerFile().c_str());
    if (!keepTileList_) std::remove(TileList().c_str());
    std::remove(base_.c_str());
  }
  CookFiles(const CookFiles&) = delete;
  CookFiles& operator=(const CookFiles&) = delete;

  bool Made() const { return !base_.empty(); }
  std::string LayerFile() const { return base_ + ".lyr"; }
  // The analysis writes its tile list beside the layer file it was given,
  // with ".tls" appended to that file's name.
  std::string TileList() const { return LayerFile() + ".tls"; }
  // The tile list goes to the caller, who deletes it once read.
  void KeepTileList() { keepTileList_ = true; }

 private:
  std::string base_;
  bool keepTileList_ = false;
};

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The helper's final reply "done 0x%08X" as its result; E_FAIL for anything
// else.
HRESULT ReplyResult(const char* reply) {
  unsigned value = 0;
  if (std::sscanf(reply, "done 0x%8x", &value) != 1) return E_FAIL;
  return static_cast<HRESULT>(value);
}

}  // namespace

HRESULT Skyvane::CookLayerTextures(ILayer* layer, ILayer** cooked, BSTR* textureFile) {
  // 1.
  if (cooked == nullptr) return E_POINTER;
  *cooked = nullptr;
  if (textureFile != nullptr) *textureFile = nullptr;
  if (layer == nullptr) return S_FALSE;

  // 2.
  CookFiles files;
  if (!files.Made()) return E_FAIL;
  const std::u16string lyr = nimbrel::win::Utf8ToUtf16(files.LayerFile());
  HRESULT result = SaveLayerToLyrFile(layer, lyr.c_str());
  if (FAILED(result)) return result;
  std::remove(files.TileList().c_str());

  // 3.
  HelperProcessLink* textureHelper = &helperLinks[0];
  const bool paused = HelperProcessLink::WriteWord(textureHelper, "_PAUSE!\n");

  // 4.
  HelperProcessLink* analyzer = &helperLinks[1];
  if (HelperProcessLink::HasChild(analyzer) || HelperProcessLink::Start(analyzer, 0)) {
    if (!HelperProcessLink::SendCommand(analyzer, String(lyr.c_str()))) {
      result = E_FAIL;
    } else {
      for (;;) {
        if (HelperProcessLink::PollReply(analyzer, true) != 0) {
          result = analyzer->commandFailed ? E_FAIL : ReplyResult(analyzer->reply);
          break;
        }
        if (!ParseProgressLine(analyzer->reply)) {
          // Cancelled: the helper sees the end of its input at its next
          // progress answer and stops.
          result = 1;
          break;
        }
      }
    }
    HelperProcessLink::Close(analyzer);
  } else {
    result = AnalyzeLayerFile(String(lyr.c_str()));
  }

  // 5.
  if (paused) HelperProcessLink::WriteWord(textureHelper, "_CONTINUE!\n");

  // 6 and 7.
  if (result == S_OK) result = ReadLayerFile(lyr.c_str(), cooked);
  const bool tileList = Exists(files.TileList());
  if (textureFile != nullptr) {
    const std::u16string tls = tileList ? nimbrel::win::Utf8ToUtf16(files.TileList()) : std::u16string();
    *textureFile = SysAllocStringLen(tls.data(), static_cast<UINT>(tls.size()));
    if (tileList) files.KeepTileList();
  }
  return result;
}
