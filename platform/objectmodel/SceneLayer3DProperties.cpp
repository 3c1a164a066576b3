/*
 * Answers the 3D settings of a scene layer with fixed values, except for the multi-LOD mode, which
 * can be set and starts at 1. The path given at creation is kept as the tree name.
 */
#include "platform/objectmodel/SceneLayer3DProperties.h"

#include "platform/com/Bstr.h"
#include "platform/objectmodel/ObjectBase.h"

namespace nimbrel::om {

class SceneLayer3DProperties final : public I3DProperties, public IMultiLODSettings {
 public:
  explicit SceneLayer3DProperties(std::u16string path) : path_(std::move(path)) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == I3DProperties::kIID) return static_cast<I3DProperties*>(this);
    if (riid == IMultiLODSettings::kIID) return static_cast<IMultiLODSettings*>(this);
    return nullptr;
  }
  HRESULT get_Illuminate(VARIANT_BOOL* on) override { return Out(on, VARIANT_TRUE); }
  HRESULT get_SmoothShading(VARIANT_BOOL* on) override { return Out(on, VARIANT_TRUE); }
  HRESULT get_DepthPriority(LONG* value) override { return Out(value, LONG(0)); }
  HRESULT get_FaceCulling(LONG* mode) override { return Out(mode, LONG(0)); }
  // The heights of a cooked layer are in its vertices already.
  HRESULT ApplyHeightScale() override { return S_OK; }
  // Any number is stored as given, without a range check, and get_MultiLODMode returns it
  // unchanged.
  HRESULT put_MultiLODMode(LONG mode) override {
    mode_ = mode;
    return S_OK;
  }
  HRESULT get_MultiLODMode(LONG* mode) override { return Out(mode, mode_); }
  // Each call allocates a new string, which the caller frees with SysFreeString.
  HRESULT get_TreeName(BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    *name = SysAllocString(path_.c_str());
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 private:
  // T is deduced from both arguments, which must therefore agree exactly; this is why the callers
  // write LONG(0).
  template <class T>
  static HRESULT Out(T* out, T value) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
  }
  std::u16string path_;
  LONG mode_ = 1;
};

// The allocation does not throw, so callers must check for null.
I3DProperties* CreateSceneLayer3DProperties(const std::u16string& path) {
  return new (std::nothrow) SceneLayer3DProperties(path);
}

}  // namespace nimbrel::om
