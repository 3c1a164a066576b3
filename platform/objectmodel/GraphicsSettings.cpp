/*
 * Answers two texture settings from process-wide values, so every settings object reports the same
 * and a change shows at once in objects that already exist. The objects hold no settings of their
 * own. RegisterGraphicsSettingsClass makes the class creatable by its ID.
 */
#include "platform/objectmodel/GraphicsSettings.h"

#include <atomic>
#include <mutex>

#include "platform/objectmodel/ObjectBase.h"

namespace nimbrel::om {
namespace {

// Atomic because objects on different threads may read while the setter writes. The two are stored
// separately, so a reader can see one new value beside one old.
std::atomic<bool> g_compressed{true};
std::atomic<LONG> g_mode{1};

class GraphicsSettings final : public IGraphicsSettings {
 public:
  NIMBREL_OM_UNKNOWN
  HRESULT get_CompressedTextures(VARIANT_BOOL* value) override {
    if (!value) return E_POINTER;
    *value = g_compressed ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  // Placeholders hold slots 4 to 21, keeping the next method at slot 22, where binary callers
  // expect it.
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  NIMBREL_OM_RESERVED(10)
  NIMBREL_OM_RESERVED(11)
  NIMBREL_OM_RESERVED(12)
  NIMBREL_OM_RESERVED(13)
  NIMBREL_OM_RESERVED(14)
  NIMBREL_OM_RESERVED(15)
  NIMBREL_OM_RESERVED(16)
  NIMBREL_OM_RESERVED(17)
  NIMBREL_OM_RESERVED(18)
  NIMBREL_OM_RESERVED(19)
  NIMBREL_OM_RESERVED(20)
  NIMBREL_OM_RESERVED(21)
  HRESULT get_TextureCompressionMode(LONG* mode) override {
    if (!mode) return E_POINTER;
    *mode = g_mode;
    return S_OK;
  }
  NIMBREL_OM_RESERVED(23)
  NIMBREL_OM_RESERVED(24)
  HRESULT PrepareLayerData(VARIANT_BOOL) override { return S_OK; }

 private:
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == __uuidof(IGraphicsSettings)) return static_cast<IGraphicsSettings*>(this);
    return nullptr;
  }
};

}  // namespace

void RegisterGraphicsSettingsClass() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<GraphicsSettings>(CLSID_GraphicsSettings); });
}

void SetGraphicsSettingsForTests(bool compressedTextures, LONG compressionMode) {
  g_compressed = compressedTextures;
  g_mode = compressionMode;
}

}  // namespace nimbrel::om
