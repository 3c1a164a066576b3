#pragma once
// The extension objects attached to a layer, as ILayerExtensions hands them
// out: classes answering that interface forward to one of these.
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

namespace nimbrel::om {

class LayerExtensionList {
 public:
  HRESULT Count(LONG* n) const { return n ? (*n = static_cast<LONG>(items_.size()), S_OK) : E_POINTER; }
  HRESULT Get(LONG i, IUnknown** e) const {
    if (e == nullptr) return E_POINTER;
    *e = nullptr;
    if (i < 0 || static_cast<size_t>(i) >= items_.size()) return E_INVALIDARG;
    items_[i].CopyTo(e);
    return S_OK;
  }
  HRESULT Add(IUnknown* e) {
    if (e == nullptr) return E_POINTER;
    items_.emplace_back(e);
    return S_OK;
  }
  HRESULT Remove(LONG i) {
    if (i < 0 || static_cast<size_t>(i) >= items_.size()) return E_INVALIDARG;
    items_.erase(items_.begin() + i);
    return S_OK;
  }
  std::vector<Ref<IUnknown>>& Items() { return items_; }

 private:
  std::vector<Ref<IUnknown>> items_;
};

}  // namespace nimbrel::om
